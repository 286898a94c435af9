"""exlatent.fit: a whole EM fit from numpy input."""

import ctypes
import math
import sys
from dataclasses import dataclass

import numpy as np

from . import _checks
from ._native import bindings

_MESSAGE_SIZE = 512
# Factorised fits return the posterior table only up to this many entries
# (128 MB); beyond it the per-subject summaries and marginals stand in.
_TABLE_LIMIT = 2**24


class FitBreakdown(RuntimeError):
    """A subject likelihood became 0 or not finite during the fit."""


def _raise_on_status(status, message, during_fit=False):
    text = message.value.decode("utf-8", "replace")
    if status.value == 0:
        return
    if status.value == 1:
        raise ValueError(text)
    if status.value == 2:
        raise MemoryError(text)
    if status.value == 3:
        if during_fit:
            text = f"the fit broke down: {text}; try other starting values"
        raise FitBreakdown(text)
    raise RuntimeError(text)


@dataclass
class Params:
    """pi_diag (K,), delta, mu and sigma2 (J, K): rows are dimensions.

    nondiagonal_mass is the prior mass of all K**J - K non-diagonal patterns
    together, (K**J - K) * delta: factorised fits work with it, since delta
    underflows to 0 at large J; None means "derive it from delta".
    background_weights (K,), summing to 1, is the product background of
    background="product" fits; None is the exchangeable prior.
    """
    pi_diag: np.ndarray
    delta: float
    mu: np.ndarray
    sigma2: np.ndarray
    nondiagonal_mass: float = None
    background_weights: np.ndarray = None

    def mass(self):
        """nondiagonal_mass, or (K**J - K) * delta when it is None."""
        if self.nondiagonal_mass is not None:
            return float(self.nondiagonal_mass)
        return _mass_of_delta(self.delta, len(self.pi_diag), np.shape(self.mu)[0])


def _mass_of_delta(delta, n_class, n_dim):
    delta = float(delta)
    if delta == 0:
        return 0.0
    # K**J is exact as a Python integer; its logarithm where it leaves the doubles.
    count = n_class**n_dim - n_class
    try:
        return delta * float(count)
    except OverflowError:
        return math.exp(math.log(delta) + math.log(count))


@dataclass
class FitResult:
    """A fit. posterior is the (N, K**J) table (exact numerics: of the last
    iteration; factorised: at the fitted parameters, and None beyond 2**24
    entries). Factorised fits also hold the per-subject summaries at the
    fitted parameters (pattern, best_posterior, diagonal), log10_delta (finite
    where params.delta underflows to 0), and with marginals=True the
    per-dimension class posteriors marginals[s, j, k]."""
    params: Params
    posterior: np.ndarray        # (N, K**J), columns in pattern-index order, or None
    loglik: float                # log-likelihood of params
    loglik_history: np.ndarray   # [0] the start, [i] after iteration i
    iterations: int
    converged: bool
    n_free_parameters: int
    bic: float
    aic: float
    numerics: str = "exact"
    log10_delta: float = None
    pattern: np.ndarray = None         # (N, J) classes of the most probable pattern
    best_posterior: np.ndarray = None  # (N,) its posterior
    diagonal: np.ndarray = None        # (N, K) posterior of each diagonal pattern
    marginals: np.ndarray = None       # (N, J, K) with marginals=True

    def marginal_labels(self, dimension_names=None):
        """The names of the J * K per-dimension posterior columns, dimension by
        dimension ("<dimension>:<class>", the C++ API's labels); dimensions are
        named d1 .. dJ unless dimension_names gives them."""
        n_dim, n_class = np.shape(self.params.mu)
        names = dimension_names or [f"d{j + 1}" for j in range(n_dim)]
        if len(names) != n_dim:
            raise ValueError(f"dimension_names has {len(names)} names for {n_dim} dimensions")
        return [dimension_class_label(str(name), k) for name in names for k in range(n_class)]

    def diagonal_posterior(self):
        """(N, K): the posterior of each subject's diagonal patterns."""
        if self.diagonal is not None:
            return self.diagonal
        n_class = self.params.pi_diag.shape[0]
        n_dim = self.params.mu.shape[0]
        # The diagonal pattern of class k has index k * (1 + K + ... + K**(J-1)).
        step = sum(n_class**i for i in range(n_dim))
        return self.posterior[:, [k * step for k in range(n_class)]]

    def predict(self, x):
        """(N, K**J): the posterior table of the subjects of x under params."""
        return posterior(x, self.params, numerics=self.numerics)

    def best_pattern(self):
        """(N, J): the classes of each subject's most probable pattern."""
        if self.pattern is not None:
            return self.pattern
        n_class = self.params.pi_diag.shape[0]
        n_dim = self.params.mu.shape[0]
        index = np.argmax(self.posterior, axis=1)
        return np.stack([(index // n_class**(n_dim - 1 - j)) % n_class
                         for j in range(n_dim)], axis=1).astype(np.int32)


def _int(value):
    return ctypes.byref(ctypes.c_int(value))


def dimension_class_label(dimension, class_index):
    """The C++ API's name of the per-dimension posterior column of class
    `class_index` on the dimension named `dimension`: "<dimension>:<class>"."""
    name = str(dimension).encode("utf-8")
    label = ctypes.create_string_buffer(len(name) + 32)
    bindings().exlatent_host_dimension_class_label(
        name, _int(len(name)), _int(int(class_index)), label, _int(len(label)))
    return label.value.decode("utf-8")


def default_start(x, classes=3, signs=(-1, 0, 1)):
    """The library's deterministic starting values for `classes` classes on x
    (NaN cells are left out of its quantiles and variances)."""
    data = _checks.observations(x, missing_allowed=True)
    n_subj, n_dim = data.shape
    n_class = _checks.whole_number(classes, "classes", 2)
    codes = _checks.sign_codes(signs, n_class, n_dim)
    pi_diag = np.zeros(n_class)
    delta = ctypes.c_double(0.0)
    mu = np.zeros((n_dim, n_class))
    sigma2 = np.zeros((n_dim, n_class))
    status = ctypes.c_int(0)
    message = ctypes.create_string_buffer(_MESSAGE_SIZE)
    bindings().exlatent_host_default_start(
        _int(n_subj), _int(n_class), _int(n_dim), data,
        codes if codes is not None else np.zeros((n_dim, n_class), np.int32),
        _int(0 if codes is None else 1), pi_diag, ctypes.byref(delta), mu, sigma2,
        ctypes.byref(status), message, _int(_MESSAGE_SIZE))
    _raise_on_status(status, message)
    # exlatent::default_start puts half the prior mass off the diagonal.
    return Params(pi_diag, delta.value, mu, sigma2, nondiagonal_mass=0.5)


def posterior(x, params, numerics="exact"):
    """The posterior table (N, K**J) of the subjects of x under params, as an
    expectation step of an unconstrained fit computes it; with
    numerics="factorised" by the factorised engine (NaN cells allowed, at most
    2**24 entries)."""
    _checks.numerics(numerics)
    data = _checks.observations(x, missing_allowed=numerics == "factorised")
    n_subj, n_dim = data.shape
    pi_diag = np.ravel(_checks.real_array(params.pi_diag, "params.pi_diag",
                                          np.shape(params.pi_diag)))
    n_class = pi_diag.shape[0]
    if np.shape(params.mu) != (n_dim, n_class):
        raise ValueError(f"x has {n_dim} column(s) but params.mu has shape "
                         f"{np.shape(params.mu)}; it must be (dimensions, classes)")
    mu = _checks.real_array(params.mu, "params.mu", (n_dim, n_class))
    sigma2 = _checks.real_array(params.sigma2, "params.sigma2", (n_dim, n_class))
    if numerics == "factorised":
        answers = _factorised_answers(data, params, mu, sigma2, 0, marginals=False, table=True)
        return answers["posterior"]
    return _posterior_table(data, pi_diag, params.delta, mu, sigma2, None)


def _factorised_answers(data, params, mu, sigma2, threads, marginals, table):
    """Summaries (and marginals, the table) of the subjects of data at params."""
    n_subj, n_dim = data.shape
    pi_diag = np.array(np.ravel(params.pi_diag), dtype=np.float64)
    n_class = pi_diag.shape[0]
    n_pattern = n_class**n_dim
    if table and n_subj * n_pattern > _TABLE_LIMIT:
        raise ValueError(f"the posterior table of {n_subj} subjects x {n_pattern} patterns is too "
                         f"large (limit {_TABLE_LIMIT} entries); use the summaries or marginals")
    weights = params.background_weights
    background = np.zeros(n_class) if weights is None else \
        _checks.real_array(weights, "params.background_weights", (n_class,))
    out = {"subject_loglik": np.zeros(n_subj), "pattern": np.zeros((n_subj, n_dim), np.int32),
           "best_posterior": np.zeros(n_subj), "diagonal": np.zeros((n_subj, n_class)),
           "marginals": np.zeros((n_subj, n_dim, n_class)) if marginals else np.zeros(1),
           "posterior": np.zeros((n_subj, n_pattern)) if table else np.zeros(1)}
    loglik = ctypes.c_double(0.0)
    status = ctypes.c_int(0)
    message = ctypes.create_string_buffer(_MESSAGE_SIZE)
    bindings().exlatent_host_posterior_factorised(
        _int(n_subj), _int(n_class), _int(n_dim), data, pi_diag,
        ctypes.byref(ctypes.c_double(params.mass())), mu, sigma2,
        _int(0 if weights is None else 1), background, _int(threads), out["subject_loglik"],
        ctypes.byref(loglik), out["pattern"], out["best_posterior"], out["diagonal"],
        _int(1 if marginals else 0), out["marginals"], _int(1 if table else 0), out["posterior"],
        ctypes.byref(status), message, _int(_MESSAGE_SIZE))
    _raise_on_status(status, message)
    out["loglik"] = loglik.value
    return out


def _posterior_table(data, pi_diag, delta, mu, sigma2, codes):
    """The table of the expectation step of the mode of codes (None:
    unconstrained) under checked parameters."""
    n_subj, n_dim = data.shape
    n_class = pi_diag.shape[0]
    n_pattern = _checks.pattern_count(n_subj, n_class, n_dim)
    ez = np.zeros((n_subj, n_pattern))
    status = ctypes.c_int(0)
    message = ctypes.create_string_buffer(_MESSAGE_SIZE)
    sign_code = codes if codes is not None else np.zeros((n_dim, n_class), np.int32)
    bindings().exlatent_host_posterior(
        _int(n_subj), _int(n_class), _int(n_dim), data, _int(0 if codes is None else 1),
        sign_code, pi_diag, ctypes.byref(ctypes.c_double(delta)), mu, sigma2, ez,
        ctypes.byref(status), message, _int(_MESSAGE_SIZE))
    _raise_on_status(status, message)
    return ez


def _start_values(start, data, n_class, codes, order, n_pattern):
    n_subj, n_dim = data.shape
    if start is None:
        params = default_start(data, n_class, codes)
        posterior = None
        if order == "m":
            posterior = _posterior_table(data, params.pi_diag, params.delta, params.mu,
                                         params.sigma2, codes)
        start = {"pi_diag": params.pi_diag, "delta": params.delta, "mu": params.mu,
                 "sigma2": params.sigma2, "posterior": posterior}
    elif isinstance(start, Params):
        start = vars(start)
    if not hasattr(start, "keys"):
        raise ValueError("start must be None, a Params or a mapping of starting values")
    missing = [k for k in ("pi_diag", "delta", "mu", "sigma2") if k not in start]
    if missing:
        raise ValueError(f"start lacks {', '.join(missing)}")
    pi_diag = _checks.real_array(start["pi_diag"], "start['pi_diag']", (n_class,))
    delta = float(_checks.real_array(start["delta"], "start['delta']", ()))
    mu = _checks.real_array(start["mu"], "start['mu']", (n_dim, n_class))
    sigma2 = _checks.real_array(start["sigma2"], "start['sigma2']", (n_dim, n_class))
    if np.any(sigma2 <= 0):
        raise ValueError("start['sigma2'] must be positive")
    if codes is not None and delta == 0:
        raise ValueError("start['delta'] must not be 0 when signs are given")
    ez = np.zeros((n_subj, n_pattern))
    if order == "m":
        if start.get("posterior") is None:
            raise ValueError("order 'm' starts from a posterior table: give start['posterior']")
        ez = _checks.real_array(start["posterior"], "start['posterior']", (n_subj, n_pattern))
        if ez.sum() == 0:
            raise ValueError("start['posterior'] must not sum to 0")
    return pi_diag, delta, mu, sigma2, ez


def fit(x, classes=3, signs=(-1, 0, 1), order="e", start=None, max_iter=500, tol=1e-8,
        threads=0, trace=False, numerics="factorised", background="uniform", marginals=False):
    """Fits the exchangeable latent-class model to x (subjects x dimensions) by EM.

    numerics: "factorised" (the default) computes the EM steps from
    per-dimension products, O(N J K) per iteration, for any number of
    dimensions, with NaN cells in x as missing (integrated out) and no
    underflow for subjects far from every class; it agrees with "exact" to
    about 1e-12 relative, not bit for bit. "exact" gives the exported drivers'
    bits (and their trace) by enumerating the K**J patterns. background
    (factorised only): "uniform", the exchangeable prior, or "product", which
    also fits K background class weights. marginals (factorised only): also
    return the per-dimension class posteriors, result.marginals (N, J, K).

    signs: None (no constraints), one code per class, or a (dimensions, classes)
    array; -1 keeps a mean <= 0, 1 keeps it >= 0, 0 fixes the cell at mean 0 and
    variance 1. order: "e" starts every iteration with the expectation step, "m"
    with the maximisation step, from start["posterior"]. start: None for the
    library's default starting values, a Params, or a mapping with pi_diag,
    delta, mu, sigma2 (and posterior for order "m"). threads: worker threads,
    0 (the default) to choose them from the CPUs this process may use (its
    affinity mask and cgroup CPU quota), any other count as given; the result
    does not depend on it. trace: print the drivers'
    trace on standard output (exact numerics only).
    """
    _checks.numerics(numerics)
    if background not in ("uniform", "product"):
        raise ValueError(f"background must be 'uniform' or 'product', not {background!r}")
    if not isinstance(marginals, bool):
        raise ValueError(f"marginals must be True or False, not {marginals!r}")
    if not isinstance(trace, bool):
        raise ValueError(f"trace must be True or False, not {trace!r}")
    if numerics == "factorised":
        if trace:
            raise ValueError("trace needs numerics='exact': factorised numerics have no trace")
        return _fit_factorised(x, classes, signs, order, start, max_iter, tol, threads, background,
                               marginals)
    if background != "uniform":
        raise ValueError("background='product' needs numerics='factorised'")
    if marginals:
        raise ValueError("marginals needs numerics='factorised'")
    data = _checks.observations(x)
    n_subj, n_dim = data.shape
    n_class = _checks.whole_number(classes, "classes", 2)
    if order not in ("e", "m"):
        raise ValueError(f"order must be 'e' or 'm', not {order!r}")
    n_pattern = _checks.pattern_count(n_subj, n_class, n_dim)
    codes = _checks.sign_codes(signs, n_class, n_dim)
    max_iter = _checks.iteration_cap(max_iter)
    tol = _checks.tolerance(tol)
    threads = _checks.whole_number(threads, "threads", 0, 4096)
    if not isinstance(trace, bool):
        raise ValueError(f"trace must be True or False, not {trace!r}")
    pi_diag, delta, mu, sigma2, ez = _start_values(start, data, n_class, codes, order,
                                                   n_pattern)

    delta_c = ctypes.c_double(delta)
    loglik = ctypes.c_double(0.0)
    converged = ctypes.c_int(0)
    iterations = ctypes.c_int(0)
    # The whole history up to a million iterations; beyond, its beginning (a
    # cap of 10**9 must not take 8 GB up front).
    history = np.zeros(min(max_iter, 10**6) + 2)
    history_length = ctypes.c_int(0)
    n_free = ctypes.c_int(0)
    bic = ctypes.c_double(0.0)
    aic = ctypes.c_double(0.0)
    status = ctypes.c_int(0)
    message = ctypes.create_string_buffer(_MESSAGE_SIZE)
    sign_code = codes if codes is not None else np.zeros((n_dim, n_class), np.int32)
    if trace:
        sys.stdout.flush()  # Python's buffered output first, then the trace
    bindings().exlatent_host_fit(
        _int(n_subj), _int(n_class), _int(n_dim), data, _int(1 if order == "m" else 0),
        _int(0 if codes is None else 1), sign_code, _int(max_iter),
        ctypes.byref(ctypes.c_double(tol)), _int(threads), _int(1 if trace else 0),
        pi_diag, ctypes.byref(delta_c), mu, sigma2, ez, ctypes.byref(loglik),
        ctypes.byref(converged), ctypes.byref(iterations), history, _int(history.size),
        ctypes.byref(history_length), ctypes.byref(n_free), ctypes.byref(bic),
        ctypes.byref(aic), ctypes.byref(status), message, _int(_MESSAGE_SIZE))
    _raise_on_status(status, message, during_fit=True)
    return FitResult(
        params=Params(pi_diag, delta_c.value, mu, sigma2), posterior=ez, loglik=loglik.value,
        loglik_history=history[:history_length.value], iterations=iterations.value,
        converged=converged.value == 1, n_free_parameters=n_free.value, bic=bic.value,
        aic=aic.value)


def _factorised_start(start, data, n_class, codes):
    n_dim = data.shape[1]
    if start is None:
        start = default_start(data, n_class, codes)
    if isinstance(start, Params):
        start = vars(start)
    if not hasattr(start, "keys"):
        raise ValueError("start must be None, a Params or a mapping of starting values")
    has_mass = start.get("nondiagonal_mass") is not None
    missing = [k for k in ("pi_diag", "mu", "sigma2") if k not in start]
    if not has_mass and "delta" not in start:
        missing.insert(0, "delta")
    if missing:
        raise ValueError(f"start lacks {', '.join(missing)}"
                         + (" (give delta or nondiagonal_mass)" if "delta" in missing else ""))
    pi_diag = _checks.real_array(start["pi_diag"], "start['pi_diag']", (n_class,))
    mu = _checks.real_array(start["mu"], "start['mu']", (n_dim, n_class))
    sigma2 = _checks.real_array(start["sigma2"], "start['sigma2']", (n_dim, n_class))
    if np.any(sigma2 <= 0):
        raise ValueError("start['sigma2'] must be positive")
    if has_mass:
        mass = float(_checks.real_array(start["nondiagonal_mass"], "start['nondiagonal_mass']", ()))
    else:
        delta = float(_checks.real_array(start["delta"], "start['delta']", ()))
        mass = _mass_of_delta(delta, n_class, n_dim)
    if codes is not None and mass == 0:
        raise ValueError("the start's non-diagonal mass must not be 0 when signs are given")
    weights = start.get("background_weights")
    if weights is not None:
        weights = _checks.real_array(weights, "start['background_weights']", (n_class,))
    return pi_diag, mass, mu, sigma2, weights


def _fit_factorised(x, classes, signs, order, start, max_iter, tol, threads, background,
                    marginals):
    data = _checks.observations(x, missing_allowed=True)
    n_subj, n_dim = data.shape
    n_class = _checks.whole_number(classes, "classes", 2)
    if order not in ("e", "m"):
        raise ValueError(f"order must be 'e' or 'm', not {order!r}")
    codes = _checks.sign_codes(signs, n_class, n_dim)
    max_iter = _checks.iteration_cap(max_iter)
    tol = _checks.tolerance(tol)
    threads = _checks.whole_number(threads, "threads", 0, 4096)
    pi_diag, mass, mu, sigma2, weights = _factorised_start(start, data, n_class, codes)
    if background == "uniform":
        weights = None  # the exchangeable prior
    n_pattern = n_class**n_dim
    table = n_subj * n_pattern <= _TABLE_LIMIT

    mass_c = ctypes.c_double(mass)
    delta = ctypes.c_double(0.0)
    log10_delta = ctypes.c_double(0.0)
    background_weights = np.zeros(n_class) if weights is None else np.array(weights)
    loglik = ctypes.c_double(0.0)
    converged = ctypes.c_int(0)
    iterations = ctypes.c_int(0)
    history = np.zeros(min(max_iter, 10**6) + 2)
    history_length = ctypes.c_int(0)
    n_free = ctypes.c_int(0)
    bic = ctypes.c_double(0.0)
    aic = ctypes.c_double(0.0)
    pattern = np.zeros((n_subj, n_dim), np.int32)
    best_posterior = np.zeros(n_subj)
    diagonal = np.zeros((n_subj, n_class))
    marginal = np.zeros((n_subj, n_dim, n_class)) if marginals else np.zeros(1)
    ez = np.zeros((n_subj, n_pattern)) if table else np.zeros(1)
    status = ctypes.c_int(0)
    message = ctypes.create_string_buffer(_MESSAGE_SIZE)
    sign_code = codes if codes is not None else np.zeros((n_dim, n_class), np.int32)
    bindings().exlatent_host_fit_factorised(
        _int(n_subj), _int(n_class), _int(n_dim), data, _int(1 if order == "m" else 0),
        _int(0 if codes is None else 1), sign_code, _int(max_iter),
        ctypes.byref(ctypes.c_double(tol)), _int(threads),
        _int(1 if background == "product" else 0), _int(0 if weights is None else 1),
        pi_diag, ctypes.byref(mass_c), ctypes.byref(delta), ctypes.byref(log10_delta), mu,
        sigma2, background_weights, ctypes.byref(loglik), ctypes.byref(converged),
        ctypes.byref(iterations), history, _int(history.size), ctypes.byref(history_length),
        ctypes.byref(n_free), ctypes.byref(bic), ctypes.byref(aic), pattern, best_posterior,
        diagonal, _int(1 if marginals else 0), marginal, _int(1 if table else 0), ez,
        ctypes.byref(status), message, _int(_MESSAGE_SIZE))
    _raise_on_status(status, message, during_fit=True)
    params = Params(pi_diag, delta.value, mu, sigma2, nondiagonal_mass=mass_c.value,
                    background_weights=background_weights if background == "product" else None)
    return FitResult(
        params=params, posterior=ez if table else None, loglik=loglik.value,
        loglik_history=history[:history_length.value], iterations=iterations.value,
        converged=converged.value == 1, n_free_parameters=n_free.value, bic=bic.value,
        aic=aic.value, numerics="factorised", log10_delta=log10_delta.value, pattern=pattern,
        best_posterior=best_posterior, diagonal=diagonal,
        marginals=marginal if marginals else None)
