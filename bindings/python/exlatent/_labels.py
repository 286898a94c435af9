"""Names of classes and patterns, and the default sign codes: every name the
package gives a class or a pattern comes from here."""

import numpy as np

from . import _core


def default_class_signs(n_classes):
    """The default sign codes of n_classes classes, one per class: -1, 0, 1
    for three classes (down, null, up), None (no constraints) otherwise."""
    return (-1, 0, 1) if n_classes == 3 else None


def class_names(params, codes):
    """One name per class, in class order."""
    return [str(k) for k in range(np.size(params["pi_diag"]))]


def pattern_names(best_pattern, names):
    """Each row of classes (N, J) as its classes' names, dimension 1 first:
    digits for up to ten classes ("2202"), else dot-separated."""
    separator = "" if len(names) <= 10 else "."
    return np.array([separator.join(names[k] for k in row) for row in best_pattern],
                    dtype=object)
