#!/usr/bin/env python3
"""One EM iteration of the factorised model written with numpy, for the
comparison in bench/README.md: the same per-dimension recursion as the
engine (normalised factors, prefix and suffix products of "all in class k"
and "not all in class k", the non-diagonal posteriors of every cell from
them), vectorised over the subjects, the exchangeable (uniform) background.

Data as bench_factorised.cpp draws it: N subjects, half on a diagonal
pattern, the rest on a uniform one, class means -2.5, 0, 3, unit noise; start
at means -2, 0, 2, variances 1.5, diagonal weights 1/6, non-diagonal mass
1/2. One iteration is the median of REPS timed iterations after one
untimed. Run it on one thread:

  env -u OPENBLAS_CORETYPE -u OPENBLAS_L2_SIZE OMP_NUM_THREADS=1 \
      OPENBLAS_NUM_THREADS=1 /usr/bin/python3 bench/numpy_factorised.py [N J REPS]
"""
import statistics
import sys
import time

import numpy as np

K = 3
MEANS = np.array([-2.5, 0.0, 3.0])


def make_table(n, J, rng):
    diagonal = rng.random(n) < 0.5
    kd = rng.integers(0, K, n)
    classes = np.where(diagonal[:, None], kd[:, None], rng.integers(0, K, (n, J)))
    return MEANS[classes] + rng.standard_normal((n, J))


def iteration(x, pi, mass, mu, s2):
    n, J = x.shape
    lf = -0.5 * np.log(2 * np.pi * s2)[None] - (x[:, :, None] - mu[None]) ** 2 / (2 * s2[None])  # n J K
    top = lf.max(axis=2, keepdims=True)
    u = np.exp(lf - top)
    total = u.sum(axis=2, keepdims=True)
    g = u / total
    log_g = (top[:, :, 0] + np.log(total[:, :, 0] / K)).sum(axis=1)
    others = 1.0 - g  # the sum of the other classes' factors (within rounding)
    pre_a = np.empty_like(g)
    pre_n = np.empty_like(g)
    a = np.ones((n, K))
    m = np.zeros((n, K))
    for j in range(J):
        pre_a[:, j], pre_n[:, j] = a, m
        m = m + a * others[:, j]
        a = a * g[:, j]
    nd_sum = (g[:, J - 1] * pre_n[:, J - 1]).sum(axis=1)
    log_prior = np.log(mass) - np.log1p(-float(K) ** (1 - J))
    log_nd = log_prior + log_g + np.log(nd_sum)
    diag = np.log(pi)[None] + lf.sum(axis=1)  # n K
    terms = np.concatenate([diag, log_nd[:, None]], axis=1)
    t = terms.max(axis=1, keepdims=True)
    e = np.exp(terms - t)
    s = e.sum(axis=1, keepdims=True)
    loglik = float((t[:, 0] + np.log(s[:, 0])).sum())
    post = e / s
    inner = post[:, K] / nd_sum
    cell = np.empty_like(g)
    a = np.ones((n, K))
    m = np.zeros((n, K))
    for j in range(J - 1, -1, -1):
        cell[:, j] = inner[:, None] * g[:, j] * (pre_n[:, j] + pre_a[:, j] * m)
        m = m + a * others[:, j]
        a = a * g[:, j]
    w = post[:, None, :K] + cell  # n J K
    w0 = w.sum(axis=0)
    new_mu = (w * x[:, :, None]).sum(axis=0) / w0
    new_s2 = (w * (x[:, :, None] - new_mu[None]) ** 2).sum(axis=0) / w0
    return loglik, post[:, :K].mean(axis=0), post[:, K].mean(), new_mu, new_s2


def main():
    n, J, reps = (int(a) for a in (sys.argv[1:] + ["100000", "20", "5"][len(sys.argv) - 1:]))
    x = make_table(n, J, np.random.default_rng(42))
    params = (np.full(K, 0.5 / K), 0.5, np.tile([-2.0, 0.0, 2.0], (J, 1)), np.full((J, K), 1.5))
    per = []
    for r in range(reps + 1):
        t0 = time.perf_counter()
        out = iteration(x, *params)
        if r > 0:
            per.append(time.perf_counter() - t0)
        params = out[1:]
    med = statistics.median(per)
    print(f"numpy factorised, N={n} J={J} K={K}: {med * 1e3:.1f} ms per iteration (median of {reps}), "
          f"{med * 1e9 / (n * J * K):.1f} ns per N*J*K cell")


if __name__ == "__main__":
    main()
