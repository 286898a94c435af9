"""Runs a fit in the plain C++ test host (bindings/testing/fit_host.cpp) and
reads its results, for bit-for-bit comparisons."""

import os
import subprocess
from dataclasses import dataclass
from pathlib import Path

import numpy as np


@dataclass
class HostFit:
    converged: int
    iterations: int
    loglik: float
    history: np.ndarray
    pi_diag: np.ndarray
    delta: float
    mu: np.ndarray
    sigma2: np.ndarray
    posterior: np.ndarray
    stdout: bytes


def run(tmp_path, mode, x, n_class, order="e", signs=None, start=None, max_iter=500,
        tol=1e-8):
    """mode "api" (exlatent::fit, default start when start is None) or
    "driver" (the exported driver found by name in libexlatent.so)."""
    n_subj, n_dim = x.shape
    n_pattern = int(float(n_class) ** float(n_dim))
    codes = np.zeros((n_dim, n_class), np.int32) if signs is None else np.asarray(signs, np.int32)
    header = np.array([1 if order == "m" else 0, n_subj, n_class, n_dim,
                       0 if signs is None else 1, max_iter, 0 if start is None else 1], np.int32)
    parts = [header.tobytes(), np.float64(tol).tobytes(),
             np.ascontiguousarray(x, np.float64).tobytes(), np.ascontiguousarray(codes).tobytes()]
    if start is not None:
        parts += [np.asarray(start[k], np.float64).tobytes()
                  for k in ("pi_diag", "delta", "mu", "sigma2")]
        if order == "m":
            parts.append(np.asarray(start["posterior"], np.float64).tobytes())
    case, out = Path(tmp_path) / f"case-{mode}.bin", Path(tmp_path) / f"out-{mode}.bin"
    case.write_bytes(b"".join(parts))
    host = os.environ["EXLATENT_FIT_HOST"]
    command = [host, "api", str(case), str(out)] if mode == "api" else \
        [host, "driver", os.environ["EXLATENT_LIBRARY"], str(case), str(out)]
    done = subprocess.run(command, capture_output=True, check=True)

    data = out.read_bytes()
    ints = np.frombuffer(data[:12], np.int32)
    reals = np.frombuffer(data[12:], np.float64)
    n_history = int(ints[2])
    at = 0

    def take(n):
        nonlocal at
        at += n
        return reals[at - n:at].copy()

    loglik = take(1)[0]
    history = take(n_history)
    pi_diag = take(n_class)
    delta = take(1)[0]
    mu = take(n_dim * n_class).reshape(n_dim, n_class)
    sigma2 = take(n_dim * n_class).reshape(n_dim, n_class)
    posterior = take(n_subj * n_pattern).reshape(n_subj, n_pattern)
    return HostFit(int(ints[0]), int(ints[1]), loglik, history, pi_diag, delta, mu, sigma2,
                   posterior, done.stdout)
