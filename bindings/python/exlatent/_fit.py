"""exlatent.fit: a whole EM fit from numpy input."""

import ctypes
import sys
from dataclasses import dataclass

import numpy as np

from . import _checks
from ._native import bindings

_MESSAGE_SIZE = 512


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
    """pi_diag (K,), delta, mu and sigma2 (J, K): rows are dimensions."""
    pi_diag: np.ndarray
    delta: float
    mu: np.ndarray
    sigma2: np.ndarray


@dataclass
class FitResult:
    params: Params
    posterior: np.ndarray        # (N, K**J), columns in pattern-index order
    loglik: float                # log-likelihood of params
    loglik_history: np.ndarray   # [0] the start, [i] after iteration i
    iterations: int
    converged: bool
    n_free_parameters: int
    bic: float
    aic: float

    def diagonal_posterior(self):
        """(N, K): the posterior of each subject's diagonal patterns."""
        n_class = self.params.pi_diag.shape[0]
        n_dim = self.params.mu.shape[0]
        # The diagonal pattern of class k has index k * (1 + K + ... + K**(J-1)).
        step = sum(n_class**i for i in range(n_dim))
        return self.posterior[:, [k * step for k in range(n_class)]]

    def predict(self, x):
        """(N, K**J): the posterior table of the subjects of x under params."""
        return posterior(x, self.params)

    def best_pattern(self):
        """(N, J): the classes of each subject's most probable pattern."""
        n_class = self.params.pi_diag.shape[0]
        n_dim = self.params.mu.shape[0]
        index = np.argmax(self.posterior, axis=1)
        return np.stack([(index // n_class**(n_dim - 1 - j)) % n_class
                         for j in range(n_dim)], axis=1).astype(np.int32)


def _int(value):
    return ctypes.byref(ctypes.c_int(value))


def default_start(x, classes=3, signs=(-1, 0, 1)):
    """The library's deterministic starting values for `classes` classes on x."""
    data = _checks.observations(x)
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
    return Params(pi_diag, delta.value, mu, sigma2)


def posterior(x, params):
    """The posterior table (N, K**J) of the subjects of x under params, as an
    expectation step of an unconstrained fit computes it."""
    data = _checks.observations(x)
    n_subj, n_dim = data.shape
    pi_diag = np.ravel(_checks.real_array(params.pi_diag, "params.pi_diag",
                                          np.shape(params.pi_diag)))
    n_class = pi_diag.shape[0]
    if np.shape(params.mu) != (n_dim, n_class):
        raise ValueError(f"x has {n_dim} column(s) but params.mu has shape "
                         f"{np.shape(params.mu)}; it must be (dimensions, classes)")
    mu = _checks.real_array(params.mu, "params.mu", (n_dim, n_class))
    sigma2 = _checks.real_array(params.sigma2, "params.sigma2", (n_dim, n_class))
    return _posterior_table(data, pi_diag, params.delta, mu, sigma2, None)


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
        threads=0, trace=False):
    """Fits the exchangeable latent-class model to x (subjects x dimensions) by EM.

    signs: None (no constraints), one code per class, or a (dimensions, classes)
    array; -1 keeps a mean <= 0, 1 keeps it >= 0, 0 fixes the cell at mean 0 and
    variance 1. order: "e" starts every iteration with the expectation step, "m"
    with the maximisation step, from start["posterior"]. start: None for the
    library's default starting values, a Params, or a mapping with pi_diag,
    delta, mu, sigma2 (and posterior for order "m"). threads: worker threads,
    0 (the default) to choose them from the CPUs this process may use (its
    affinity mask and cgroup CPU quota), any other count as given; the result
    does not depend on it. trace: print the drivers'
    trace on standard output.
    """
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
