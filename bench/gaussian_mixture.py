#!/usr/bin/env python3
"""One EM iteration of a general diagonal Gaussian mixture with one component
per class pattern (K^J components: 729 at K = 3, J = 6), for the factorised
engine's comparison in bench/README.md.

Data as bench_factorised.cpp draws it: N subjects, half on a diagonal pattern,
the rest on a uniform one, class means -2.5, 0, 3, unit noise. The mixture
starts at the patterns' means (no k-means), unit variances, equal weights;
one iteration is (fit of 1 + I iterations - fit of 1) / I, tol = 0, the
median of REPS runs. Run it on one thread:

  env -u OPENBLAS_CORETYPE -u OPENBLAS_L2_SIZE OMP_NUM_THREADS=1 \
      OPENBLAS_NUM_THREADS=1 /usr/bin/python3 bench/gaussian_mixture.py [N J I REPS]
"""
import itertools
import statistics
import sys
import time
import warnings

import numpy as np
from sklearn.exceptions import ConvergenceWarning
from sklearn.mixture import GaussianMixture

K = 3
MEANS = np.array([-2.5, 0.0, 3.0])


def make_table(n, J, rng):
    diagonal = rng.random(n) < 0.5
    kd = rng.integers(0, K, n)
    classes = np.where(diagonal[:, None], kd[:, None], rng.integers(0, K, (n, J)))
    return MEANS[classes] + rng.standard_normal((n, J))


def seconds_of_fit(x, means, iterations):
    n_comp, J = means.shape
    gm = GaussianMixture(n_components=n_comp, covariance_type="diag", max_iter=iterations, tol=0.0,
                         weights_init=np.full(n_comp, 1.0 / n_comp), means_init=means,
                         precisions_init=np.ones((n_comp, J)), reg_covar=1e-6)
    t0 = time.perf_counter()
    gm.fit(x)
    return time.perf_counter() - t0


def main():
    n, J, extra, reps = (int(a) for a in (sys.argv[1:] + ["2000", "6", "10", "5"][len(sys.argv) - 1:]))
    warnings.simplefilter("ignore", ConvergenceWarning)
    x = make_table(n, J, np.random.default_rng(42))
    means = np.array([[MEANS[k] for k in p] for p in itertools.product(range(K), repeat=J)])
    per = []
    for _ in range(reps):
        one = seconds_of_fit(x, means, 1)
        more = seconds_of_fit(x, means, 1 + extra)
        per.append(max(0.0, (more - one) / extra))
    med = statistics.median(per)
    print(f"GaussianMixture diag, N={n} J={J} components={K ** J}: "
          f"{med * 1e3:.2f} ms per iteration (median of {reps}), "
          f"{med * 1e9 / (n * J * K):.0f} ns per N*J*K cell")


if __name__ == "__main__":
    main()
