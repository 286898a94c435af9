"""exlatent: EM for an exchangeable latent-class model with normal observations.

    import exlatent
    result = exlatent.fit(x, classes=3)      # x: subjects x dimensions, NaN = missing
    result.params.mu, result.best_pattern(), result.bic

Fits use factorised numerics by default (any number of dimensions, missing
cells); numerics="exact" gives the exported drivers' bits.

The ten functions of the C library, with typed ctypes prototypes, are on
``exlatent.lib()``. The shared libraries are found through the environment
variables EXLATENT_LIBRARY (libexlatent.so) and EXLATENT_BINDINGS_LIBRARY
(exlatent_bindings.so), else in the project's build tree.
"""

from ._fit import (FitBreakdown, FitResult, Params, default_start, dimension_class_label, fit,
                   posterior)
from ._native import library as lib

__all__ = ["fit", "default_start", "posterior", "dimension_class_label", "FitResult",
           "FitBreakdown", "Params", "lib"]
