"""exlatent.ExchangeableMixture: the model as a scikit-learn style estimator,
on the compiled module. A scikit-learn BaseEstimator when scikit-learn is
importable (get_params, set_params, clone, pipelines), without requiring it."""

import inspect
import math
import numbers

import numpy as np

from . import _answers, _checks, _core, _data, _labels
from ._fit import (ConvergenceWarning, _class_names, _class_range, _fit_classes, _has_null_class,
                   _null, _params, _raise_breakdown, _signs, _warn_cap,
                   _warn_poor_optimum)

try:
    from sklearn.base import BaseEstimator as _Base
except ImportError:  # scikit-learn is optional
    class _Base:
        """get_params and set_params of the constructor's arguments, and a repr
        naming those that differ from their defaults."""

        @classmethod
        def _parameter_names(cls):
            return [p for p in inspect.signature(cls.__init__).parameters if p != "self"]

        def get_params(self, deep=True):
            return {name: getattr(self, name) for name in self._parameter_names()}

        def set_params(self, **params):
            names = self._parameter_names()
            for name, value in params.items():
                if name not in names:
                    raise ValueError(f"invalid parameter {name!r} for {type(self).__name__}: "
                                     f"the parameters are {', '.join(names)}")
                setattr(self, name, value)
            return self

        def __repr__(self):
            defaults = inspect.signature(type(self).__init__).parameters
            changed = [f"{name}={value!r}" for name, value in self.get_params().items()
                       if not _same(value, defaults[name].default)]
            return f"{type(self).__name__}({', '.join(changed)})"


def _same(a, b):
    try:
        return bool(a == b) and type(a) is type(b)
    except (TypeError, ValueError):
        return False


class NotFittedError(ValueError, AttributeError):
    """A method that needs a fitted model was called before fit."""


try:
    from sklearn.exceptions import NotFittedError  # noqa: F811 (the same role)
except ImportError:
    pass


def _seed(random_state):
    """A 64-bit seed from random_state: an int as it is, a RandomState or
    Generator drawn from, None from numpy's global generator."""
    if random_state is None:
        return int(np.random.randint(0, 2**32, dtype=np.uint64)) << 32 \
            | int(np.random.randint(0, 2**32, dtype=np.uint64))
    if isinstance(random_state, (numbers.Integral, np.integer)) \
            and not isinstance(random_state, bool):
        if not 0 <= random_state < 2**64:
            raise ValueError(f"random_state must be from 0 to 2**64 - 1, not {random_state}")
        return int(random_state)
    if isinstance(random_state, np.random.RandomState):
        return int(random_state.randint(0, 2**32, dtype=np.uint64)) << 32 \
            | int(random_state.randint(0, 2**32, dtype=np.uint64))
    if isinstance(random_state, np.random.Generator):
        return int(random_state.integers(0, 2**64, dtype=np.uint64))
    raise ValueError(f"random_state must be None, a whole number, a numpy RandomState or "
                     f"Generator, not {random_state!r}")


class ExchangeableMixture(_Base):
    """The exchangeable latent-class model with normal observations, fitted
    by EM: on each of J dimensions a subject is in one of n_classes classes;
    a diagonal pattern (the same class on every dimension) has its own
    weight, the other patterns share the rest.

    n_classes: K. signs: "auto" (the library's default codes for K), None
    (no constraints), one code per class or a (dimensions, classes) array: -1
    keeps a mean <= 0, 1 keeps it >= 0, 0 fixes mean 0 and variance 1.
    numerics: "factorised" (any J, NaN cells as missing) or "exact" (the
    exported drivers' bits, small J). background: "uniform", "product"
    (factorised: also fits K background class weights) or "both" (a fit
    under each, the lower BIC kept; background_ says which). n_init: starts, the
    first from the chosen default start, the others perturbations seeded
    from random_state; the best is kept. max_iter, tol: the iteration cap and
    the convergence tolerance on the log-likelihood. threads: 0 chooses them
    from the CPUs available; the results do not depend on it. null:
    "theoretical", "empirical" or None, the command's default (empirical
    with factorised numerics and a class coded 0). class_names: one name
    per class instead of the library's. A fit starts where the command's
    does: the best of the library's candidate starts (start_choice_).
    n_classes=range(2, 6) (or any sequence) fits every K as the command's
    --classes A:B does and keeps the lowest `select` ("icl" or "bic");
    models_ is the table of every K, n_classes_ the K kept.

    Fitted attributes: weights_ (K diagonal weights), nondiagonal_mass_,
    background_ (the prior kept: "uniform" or "product"),
    means_ and variances_ (J, K), background_weights_ (K, or None),
    n_iter_, converged_, loglik_, sign_codes_ (J, K, or None), class_names_,
    n_classes_, models_ (None for one K), null_ ("theoretical" or "empirical"), null_means_ and null_sds_ (J, the
    fitted null; None without a class coded 0), start_choice_,
    n_features_in_ (and feature_names_in_ for a frame with string column
    names). A data frame's index and column names are carried into the
    results. Memory does not grow with K**J: no posterior table is made.
    Ctrl-C ends a fit within one iteration with KeyboardInterrupt.
    """

    def __init__(self, n_classes=3, signs="auto", numerics="factorised", background="uniform",
                 n_init=1, random_state=None, max_iter=500, tol=1e-8, threads=0, null=None,
                 class_names=None, select="icl"):
        self.n_classes = n_classes
        self.signs = signs
        self.numerics = numerics
        self.background = background
        self.n_init = n_init
        self.random_state = random_state
        self.max_iter = max_iter
        self.tol = tol
        self.threads = threads
        self.null = null
        self.class_names = class_names
        self.select = select

    # Fitting.

    def _checked(self):
        several = _class_range(self.n_classes)
        n_class = several if several is not None else \
            _checks.whole_number(self.n_classes, "n_classes", 2)
        _checks.numerics(self.numerics)
        if self.background not in ("uniform", "product", "both"):
            raise ValueError(f"background must be 'uniform', 'product' or 'both', "
                             f"not {self.background!r}")
        n_init = _checks.whole_number(self.n_init, "n_init", 1)
        max_iter = _checks.iteration_cap(self.max_iter)
        tol = _checks.tolerance(self.tol)
        threads = _checks.whole_number(self.threads, "threads", 0, 4096)
        return n_class, n_init, max_iter, tol, threads

    def _codes(self, n_class, n_dim):
        return _signs(self.signs, n_class, n_dim)

    def fit(self, X, y=None):
        """Fits the model to X (subjects x dimensions; a numpy array, a list of
        rows or a pandas data frame). y is ignored. Returns self."""
        n_class, n_init, max_iter, tol, threads = self._checked()
        table = _data.table(X, "X", missing_allowed=self.numerics == "factorised")
        data = table.values
        n_dim = data.shape[1]
        seed = _seed(self.random_state) if n_init > 1 else 0
        null = _null(self.null)
        names = _class_names(self.class_names)
        if self.select not in ("icl", "bic"):
            raise ValueError(f"select must be 'icl' or 'bic', not {self.select!r}")
        self.models_ = None
        if isinstance(n_class, list):
            if names:
                raise ValueError(f"n_classes={self.n_classes!r} fits several K; class_names "
                                 f"names the classes of one K")
            if not isinstance(self.signs, str) and self.signs is not None:
                raise ValueError(f"n_classes={self.n_classes!r} takes each K's default sign codes "
                                 f"(signs='auto') or signs=None, not one list of codes")
            r, choice, models = _fit_classes(data, n_class, self.signs, self.numerics, max_iter,
                                             tol, threads, self.background, n_init, seed, False,
                                             null, None, self.select)
            self.models_ = _answers.models_table(models, frame=table.index is not None)
            n_class = len(r["params"]["pi_diag"])
            codes = self._codes(n_class, n_dim)
        else:
            codes = self._codes(n_class, n_dim)
            chosen = _core.choose_start(data, n_class, codes, self.numerics, self.background,
                                        null, tol, threads)
            choice = _answers.start_choice(chosen, _params(dict(chosen["start"])))
            start = chosen["start"]
            if self.background == "uniform":
                start["background_weights"] = None
            r = _core.fit(data, start, self.numerics, False, codes, max_iter, tol, threads,
                          self.background, n_init, seed, False, False, None, None, null)
            _raise_breakdown(r["breakdown"], during_fit=True)
        self.n_classes_ = n_class
        p = r["params"]
        self._params = p
        self.diagonal_check_ = _warn_poor_optimum(data, p, stacklevel=3)
        self.weights_ = p["pi_diag"]
        self.nondiagonal_mass_ = p["mass"]
        self.means_ = p["mu"]
        self.variances_ = p["sigma2"]
        self.background_weights_ = p["background_weights"]
        self.n_iter_ = r["iterations"]
        self.converged_ = r["converged"]
        self.loglik_ = r["loglik"]
        self.background_ = r["background"]
        self.loglik_history_ = r["loglik_history"]
        self.sign_codes_ = codes
        self.n_free_parameters_ = r["n_free_parameters"]
        self.n_features_in_ = n_dim
        self._columns = table.columns
        if table.columns is not None and all(isinstance(c, str) for c in table.columns):
            self.feature_names_in_ = np.array(table.columns, dtype=object)
        elif hasattr(self, "feature_names_in_"):
            del self.feature_names_in_
        self.class_names_ = _labels.class_names(p, codes, names)
        self.null_ = r["null"]
        self.start_choice_ = choice
        self.null_means_ = self.null_sds_ = None
        if _has_null_class(codes):
            fitted = _core.null_fit(data, p, codes, threads)
            self.null_means_, self.null_sds_ = fitted["mean"], fitted["sd"]
        if r["ending"] == "iteration cap" and max_iter > 0:
            _warn_cap(max_iter, tol)
        return self

    # Answers at the fitted parameters.

    def _fitted(self):
        if not hasattr(self, "_params"):
            raise NotFittedError(f"this {type(self).__name__} is not fitted yet: call fit first")

    def _table(self, X):
        self._fitted()
        return _data.table(X, "X", missing_allowed=self.numerics == "factorised",
                           n_dims=self.n_features_in_, columns=self._columns
                           if _data._is_frame(X) and self._columns is not None else None)

    def _evaluate(self, table, summaries=False, marginals=False):
        threads = _checks.whole_number(self.threads, "threads", 0, 4096)
        e = _core.evaluate(table.values, self._params, self.numerics, self.sign_codes_, threads,
                           summaries, False, marginals)
        _raise_breakdown(e["breakdown"], during_fit=False)
        return e

    def _carry(self, table, values, columns=None, name=None):
        """values with the frame's index (and columns) when X was a frame."""
        if table.index is None:
            return values
        import pandas as pd
        if values.ndim == 1:
            return pd.Series(values, index=table.index, name=name)
        return pd.DataFrame(values, index=table.index, columns=columns)

    def predict(self, X):
        """Each subject's most probable pattern, named by its classes'
        names, dimension 1 first ("down.null.up")."""
        table = self._table(X)
        e = self._evaluate(table, summaries=True)
        labels = _labels.pattern_names(e["subjects"]["best_pattern"], self.class_names_)
        return self._carry(table, labels, name="pattern")

    def predict_classes(self, X):
        """(N, J): the classes (0 .. K-1) of each subject's most probable
        pattern."""
        table = self._table(X)
        e = self._evaluate(table, summaries=True)
        classes = e["subjects"]["best_pattern"].astype(np.intp)
        return self._carry(table, classes, columns=table.columns)

    def predict_proba(self, X):
        """(N, K + 1): the posterior of each diagonal pattern (class k on
        every dimension), and in the last column that of all the others
        ("not diagonal"); rows sum to 1."""
        table = self._table(X)
        diagonal = self._evaluate(table, summaries=True)["subjects"]["diagonal"]
        rest = np.clip(1.0 - diagonal.sum(axis=1), 0.0, 1.0)
        proba = np.column_stack([diagonal, rest])
        return self._carry(table, proba, columns=list(self.class_names_) + ["not diagonal"])

    def marginals(self, X):
        """The per-dimension class posteriors P(subject in class k on
        dimension j): (N, J, K) for an array; for a data frame, a frame of J *
        K columns named "<dimension>:<class>". Computed by the factorised
        engine at the fitted parameters (NaN cells get what the other
        dimensions and the prior give them)."""
        table = self._table(X)
        values = self._evaluate(table, marginals=True)["marginals"]
        if table.index is None:
            return values
        n_subj, n_dim, n_class = values.shape
        columns = [_core.dimension_class_label(name, k)
                   for name in table.dimension_names() for k in range(n_class)]
        return self._carry(table, values.reshape(n_subj, n_dim * n_class), columns=columns)

    def _loglik(self, table):
        e = self._evaluate(table)
        return e["loglik"], e["subject_loglik"]

    def score_samples(self, X):
        """(N,): each subject's log-likelihood under the fitted model."""
        table = self._table(X)
        return self._carry(table, self._loglik(table)[1], name="loglik")

    def score(self, X, y=None):
        """The mean log-likelihood of the subjects of X."""
        table = self._table(X)
        return self._loglik(table)[0] / table.values.shape[0]

    def _criterion(self, X, per_parameter):
        table = self._table(X)
        n_subj = table.values.shape[0]
        penalty = per_parameter(n_subj) * self.n_free_parameters_
        return -2.0 * self._loglik(table)[0] + penalty

    def bic(self, X):
        """-2 log-likelihood of X + the free parameters x log N."""
        return self._criterion(X, math.log)

    def aic(self, X):
        """-2 log-likelihood of X + 2 x the free parameters."""
        return self._criterion(X, lambda n: 2.0)

    def sample(self, n_samples=1):
        """n_samples subjects drawn from the fitted model, seeded from
        random_state: (X, patterns), both (n_samples, J), patterns the
        classes each subject was drawn from."""
        self._fitted()
        n = _checks.whole_number(n_samples, "n_samples", 1, 2**62)
        values, patterns = _core.simulate(n, self._params, _seed(self.random_state))
        return values, patterns.astype(np.intp)

    # Answers measured against the null class (a class coded 0).

    def null_fit(self, X):
        """How each dimension's null class fits the subjects of X at the
        fitted parameters: a NullFit (its table, misfit and absorbed flags,
        and advice when it misfits)."""
        table = self._table(X)
        threads = _checks.whole_number(self.threads, "threads", 0, 4096)
        return _answers.null_fit(table.values, self._params, self.sign_codes_, self.null_,
                                 table.dimension_names(), threads)

    def concordance(self, X, replication=True):
        """Concordance with an error rate for the subjects of X: a
        Concordance (up, down, local_fdr, direction, order, running_fdr and,
        with replication, the (N, J) posteriors of non-null in at least r
        dimensions)."""
        table = self._table(X)
        threads = _checks.whole_number(self.threads, "threads", 0, 4096)
        return _answers.concordance(table.values, self._params, self.sign_codes_, replication,
                                    threads, table.index)

    def concordant(self, X, fdr=0.05):
        """The subjects of X concordant at a Bayesian FDR of `fdr`, most
        concordant first: subject, direction, posterior, local_fdr,
        running_fdr (a data frame indexed by subject for a frame)."""
        return self.concordance(X, replication=False).concordant(fdr)

    def replicated(self, X, r, level=0.05):
        """The subjects of X non-null in at least r of their observed
        dimensions at a Bayesian FDR of `level`: subject, observed,
        posterior, local_fdr, running_fdr."""
        return self.concordance(X, replication=True).replicated_list(r, level)

    def _more_tags(self):
        return {"allow_nan": self.numerics == "factorised", "requires_y": False}
