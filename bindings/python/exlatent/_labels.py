"""Names of classes and patterns, and the default sign codes, from the C++
API's one labelling function: the same strings as the command and R."""

import numpy as np

from . import _core


def default_class_signs(n_classes):
    """The default sign codes of n_classes classes, one per class (three:
    -1, 0, 1 for down, null, up; five: -1, -1, 0, 1, 1), or None where the
    library has none (an even number of classes: no class sits in the
    middle)."""
    codes = _core.default_class_signs(int(n_classes))
    return None if codes is None else tuple(codes)


def class_names(params, codes, user_names=()):
    """One name per class, in class order: user_names when given (checked by
    the library), else "down", "null", "up"; "class0", ... without codes,
    ordered by their means."""
    return list(_core.class_names(params, codes, list(user_names)))


def pattern_names(best_pattern, names):
    """Each row of classes (N, J) as its classes' names joined by '.',
    dimension 1 first ("down.null.up")."""
    return np.array(_core.pattern_names(best_pattern, names), dtype=object)
