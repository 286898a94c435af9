"""Runs a fit and the model at its parameters in the plain C++ program on the
API (api_host.cpp) and reads its results, for bit-for-bit comparisons."""

import os
import subprocess
from pathlib import Path
from types import SimpleNamespace

import numpy as np


def run(tmp_path, x, n_class, numerics="factorised", signs=None, max_iter=500, tol=1e-8,
        product=False, starts=1, seed=0):
    """signs: None or the (J, K) codes."""
    x = np.ascontiguousarray(x, np.float64)
    n_subj, n_dim = x.shape
    codes = np.zeros((n_dim, n_class), np.int32) if signs is None else np.asarray(signs, np.int32)
    head = np.array([1 if numerics == "factorised" else 0, n_subj, n_dim, n_class,
                     0 if signs is None else 1, max_iter, 1 if product else 0, starts], np.int32)
    case, out = Path(tmp_path) / "api-case.bin", Path(tmp_path) / "api-out.bin"
    case.write_bytes(head.tobytes() + np.uint64(seed).tobytes() + np.float64(tol).tobytes()
                     + x.tobytes() + np.ascontiguousarray(codes).tobytes())
    subprocess.run([os.environ["EXLATENT_API_HOST"], str(case), str(out)], check=True)
    data = out.read_bytes()
    at = 0

    def take(dtype, n):
        nonlocal at
        values = np.frombuffer(data, dtype, n, at).copy()
        at += values.nbytes
        return values

    r = SimpleNamespace()
    r.loglik, r.bic, r.aic, r.mass, r.delta = take(np.float64, 5)
    r.iterations, r.converged, n_history = (int(v) for v in take(np.int32, 3))
    r.history = take(np.float64, n_history)
    r.pi_diag = take(np.float64, n_class)
    r.mu = take(np.float64, n_dim * n_class).reshape(n_dim, n_class)
    r.sigma2 = take(np.float64, n_dim * n_class).reshape(n_dim, n_class)
    r.background_weights = take(np.float64, n_class)
    r.subject_loglik = take(np.float64, n_subj)
    r.best_posterior = take(np.float64, n_subj)
    r.diagonal = take(np.float64, n_subj * n_class).reshape(n_subj, n_class)
    r.best_pattern = take(np.int32, n_subj * n_dim).reshape(n_subj, n_dim)
    n_marginals = n_subj * n_dim * n_class if numerics == "factorised" else 0
    r.marginals = take(np.float64, n_marginals).reshape(n_subj, n_dim, n_class) \
        if n_marginals else None
    assert at == len(data), "the host wrote more than expected"
    return r
