"""scikit-learn's estimator checks, where they apply.

They run on ExchangeableMixture(n_classes=2, signs=None): the default, three
classes of which the middle one is fixed at mean 0 and variance 1, models
z-scores, and on the checks' uniform draws from [0, 3) it breaks down. Skipped,
and why:
- check_estimators_dtypes: its integer copies of the data hold three values,
  so a class takes one value and its variance becomes 0 (FitBreakdown).
- check_fit2d_1sample: one subject makes every variance 0 (FitBreakdown, the
  API's numerical breakdown; the check accepts success or ValueError only).
- check_dtype_object: a cell that is not a number is a ValueError naming the
  cell; the check wants numpy's TypeError message.
The checks that compare predict's output as numbers (pickling, subset and
order invariance, idempotence) run on a subclass whose predict gives each
pattern as its index: ExchangeableMixture.predict names patterns with strings.
"""

import warnings

import numpy as np
import pytest

import exlatent

sklearn_checks = pytest.importorskip("sklearn.utils.estimator_checks")

SKIPPED = {"check_estimators_dtypes", "check_fit2d_1sample", "check_dtype_object"}
NUMERIC_PREDICT = {"check_estimators_pickle", "check_methods_sample_order_invariance",
                   "check_methods_subset_invariance", "check_fit_idempotent"}


class PatternIndex(exlatent.ExchangeableMixture):
    def predict(self, X):
        classes = self.predict_classes(X)
        n_class = self.n_classes
        return classes @ (n_class ** np.arange(classes.shape[1])[::-1])


def checks():
    for estimator, check in sklearn_checks.check_estimator(
            exlatent.ExchangeableMixture(n_classes=2, signs=None), generate_only=True):
        name = getattr(check, "func", check).__name__
        if name in SKIPPED:
            continue
        if name in NUMERIC_PREDICT:
            estimator = PatternIndex(n_classes=2, signs=None)
        yield pytest.param(estimator, check, id=name)


@pytest.mark.parametrize("estimator,check", list(checks()))
def test_sklearn_check(estimator, check):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", exlatent.ConvergenceWarning)
        check(estimator)


def test_clone_and_pipeline():
    from sklearn.base import clone
    from sklearn.pipeline import make_pipeline
    from sklearn.preprocessing import StandardScaler

    model = exlatent.ExchangeableMixture(n_classes=4, signs=None, max_iter=50)
    copy = clone(model)
    assert copy.get_params() == model.get_params() and copy is not model
    rng = np.random.default_rng(2)
    x = rng.normal(size=(300, 4)) * [1, 2, 3, 4] + [0, 10, 20, 30]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", exlatent.ConvergenceWarning)
        pipeline = make_pipeline(StandardScaler(), exlatent.ExchangeableMixture()).fit(x)
    assert pipeline.predict_proba(x).shape == (300, 4)
    assert np.isfinite(pipeline.score(x))
