"""exlatent: EM for an exchangeable latent-class model with normal observations.

    import exlatent
    model = exlatent.ExchangeableMixture(n_classes=3).fit(x)   # x: subjects x dimensions
    model.predict(x), model.predict_proba(x), model.means_, model.bic(x)

    result = exlatent.fit(x, classes=3)      # the same fit as a function
    result.params.mu, result.best_pattern(), result.bic

Fits use factorised numerics by default (any number of dimensions, NaN cells
as missing); numerics="exact" gives the exported drivers' bits. pandas data
frames are read as they are, their index and column names carried into the
results. A fit runs without the GIL; Ctrl-C ends it within one iteration
with KeyboardInterrupt.

The ten functions of the C library, with typed ctypes prototypes, are on
``exlatent.lib()`` (the package carries libexlatent.so; EXLATENT_LIBRARY
names another).
"""

from . import _core
from ._errors import InvalidInputError, ResourceError
from ._estimator import ConvergenceWarning, ExchangeableMixture, NotFittedError
from ._fit import (FitBreakdown, FitResult, Params, PoorOptimumWarning, default_start,
                   dimension_class_label, fit, posterior)
from ._labels import default_class_signs
from ._native import library as lib

__version__ = _core.version()

__all__ = ["ExchangeableMixture", "ConvergenceWarning", "NotFittedError", "fit", "default_start",
           "posterior", "dimension_class_label", "default_class_signs", "FitResult",
           "FitBreakdown", "PoorOptimumWarning", "InvalidInputError", "ResourceError", "Params",
           "lib", "__version__"]
