"""Compares the built libexlatent.so, called through ctypes as a host calls
it, with the independent model in exlatent_ref.py on randomised inputs: every
returned value and every written array bit for bit, every trace byte for byte.

    python3 tests/reference/test_against_library.py path/to/libexlatent.so
"""

import ctypes
import os
import random
import struct
import sys
import tempfile
import unittest

import exlatent_ref as ref

LIB = None
LIBC = ctypes.CDLL(None)
I, D = ctypes.c_int, ctypes.c_double
SEED = 20261222


def bits(v):
    return struct.unpack("<Q", struct.pack("<d", v))[0]


def nan_free_sign(v):
    """Bits of v, with the sign of a NaN cleared. Where two NaNs meet in one
    operation x86 passes on one of them, chosen by the compiler's operand
    order rather than by the arithmetic, so a degenerate fit's NaN signs are
    not part of what the library fixes."""
    b = bits(v)
    return b & 0x7FFFFFFFFFFFFFFF if v != v else b


def ints(values):
    return (I * max(1, len(values)))(*values)


def reals(values):
    return (D * max(1, len(values)))(*values)


def byref_int(v):
    return ctypes.byref(I(v))


def byref_real(v):
    return ctypes.byref(D(v))


def declare(lib):
    ip, dp = ctypes.POINTER(I), ctypes.POINTER(D)
    lib.index_of.restype = I
    for name in ("prod_of", "fkeltpart1_k", "nest_of_fkeltpart2_k", "nest_of_mu_jj_num_k",
                 "nest_of_mu_jj_den_k", "nest_of_sigma_jj_num_k"):
        getattr(lib, name).restype = D
    for name in ("nest_ez_k", "em_zorn_kelt_exchange", "em_zorn_kelt_exchange_me"):
        getattr(lib, name).restype = None
    del ip, dp


def captured(call):
    """Runs call() with file descriptor 1 sent to a temporary file; returns
    the bytes the library wrote there."""
    sys.stdout.flush()
    saved = os.dup(1)
    with tempfile.TemporaryFile() as sink:
        os.dup2(sink.fileno(), 1)
        try:
            call()
            LIBC.fflush(None)
        finally:
            os.dup2(saved, 1)
            os.close(saved)
        sink.seek(0)
        return sink.read()


class Model:
    """Random observations and parameters of one model size."""

    def __init__(self, rng, n_subj, n_class, n_dim, degenerate=False):
        self.N, self.K, self.J = n_subj, n_class, n_dim
        self.NP = ref.n_pattern_of(n_class, n_dim)
        self.x = [rng.uniform(-3, 3) for _ in range(n_subj * n_dim)]
        self.mu = [rng.uniform(-2, 2) for _ in range(n_dim * n_class)]
        self.sigma2 = [rng.uniform(0.2, 2.5) for _ in range(n_dim * n_class)]
        self.pi_diag = [rng.uniform(0.05, 0.5) for _ in range(n_class)]
        self.delta = rng.uniform(0.001, 0.1)
        if degenerate:
            # One subject so far from every mean that all its densities
            # underflow to 0, and an observation equal to a mean.
            s = rng.randrange(n_subj)
            for j in range(n_dim):
                self.x[s * n_dim + j] = rng.choice([-1.0, 1.0]) * 1e3
            self.x[rng.randrange(n_subj * n_dim)] = self.mu[0]

    def table(self, rng):
        return [rng.uniform(0, 1) for _ in range(self.N * self.NP)]


class BuildingBlocks(unittest.TestCase):
    def setUp(self):
        self.rng = random.Random(SEED)

    def models(self, count):
        for i in range(count):
            K, J = self.rng.randint(1, 4), self.rng.randint(1, 4)
            yield Model(self.rng, self.rng.randint(1, 4), K, J, degenerate=(i % 3 == 0))

    def random_prefix(self, m):
        level = self.rng.randint(1, m.J + 1)
        pattern = [self.rng.randrange(m.K) for _ in range(m.J)]
        return level, pattern

    def test_index_of(self):
        for _ in range(300):
            K, J = self.rng.randint(1, 7), self.rng.randint(1, 8)
            L = self.rng.randint(1, J)
            p = [self.rng.randrange(K) for _ in range(J)]
            self.assertEqual(LIB.index_of(byref_int(K), byref_int(L), ints(p)),
                             ref.index_of(K, L, p))

    def test_prod_of(self):
        for m in self.models(120):
            sigma2 = list(m.sigma2)
            if self.rng.random() < 0.2:  # outside the model: zero or negative variance
                sigma2[self.rng.randrange(len(sigma2))] = self.rng.choice([0.0, -0.5])
            subj, L = self.rng.randint(1, m.N), self.rng.randint(1, m.J)
            p = [self.rng.randrange(m.K) for _ in range(m.J)]
            got = LIB.prod_of(byref_int(m.N), byref_int(m.K), byref_int(m.J), byref_int(subj),
                              byref_int(L), ints(p), reals(m.x), reals(m.mu), reals(sigma2))
            want = ref.prod_of(m.N, m.K, m.J, subj, L, p, m.x, m.mu, sigma2)
            self.assertEqual(bits(got), bits(want), (got, want))

    def test_likelihood_parts(self):
        for m in self.models(80):
            subj = self.rng.randint(1, m.N)
            got = LIB.fkeltpart1_k(byref_int(m.N), byref_int(m.K), byref_int(m.J),
                                   byref_int(subj), reals(m.pi_diag), byref_real(m.delta),
                                   reals(m.x), reals(m.mu), reals(m.sigma2))
            want = ref.fkeltpart1_k(m.N, m.K, m.J, subj, m.pi_diag, m.delta, m.x, m.mu, m.sigma2)
            self.assertEqual(bits(got), bits(want))

            level, p = self.random_prefix(m)
            cp = ints(p)
            got = LIB.nest_of_fkeltpart2_k(byref_int(m.N), byref_int(m.K), byref_int(m.J),
                                           byref_int(subj), byref_int(level), cp, reals(m.x),
                                           reals(m.mu), reals(m.sigma2))
            want = ref.nest_of_fkeltpart2_k(m.N, m.K, m.J, subj, level, p, m.x, m.mu, m.sigma2)
            self.assertEqual(bits(got), bits(want))
            self.assertEqual(list(cp)[:m.J], p)

    def test_posterior_row(self):
        for m in self.models(60):
            subj = self.rng.randint(1, m.N)
            level, p = self.random_prefix(m)
            ez = m.table(self.rng)
            cp, cez = ints(p), reals(ez)
            LIB.nest_ez_k(byref_int(m.N), byref_int(m.K), byref_int(m.J), byref_int(subj),
                          byref_int(level), cp, cez, reals(m.pi_diag), byref_real(m.delta),
                          reals(m.x), reals(m.mu), reals(m.sigma2))
            ref.nest_ez_k(m.N, m.K, m.J, subj, level, p, ez, m.pi_diag, m.delta, m.x, m.mu,
                          m.sigma2)
            self.assertEqual([bits(v) for v in cez], [bits(v) for v in ez])
            self.assertEqual(list(cp)[:m.J], p)

    def test_cell_sums(self):
        names = ("nest_of_mu_jj_num_k", "nest_of_mu_jj_den_k", "nest_of_sigma_jj_num_k")
        for m in self.models(80):
            ez = m.table(self.rng)
            for name in names:
                subj = self.rng.randint(1, m.N)
                level, p = self.random_prefix(m)
                dim = self.rng.randint(1, m.J)
                cls = self.rng.randrange(m.K)
                if level <= dim and self.rng.random() < 0.15:
                    cls = self.rng.choice([-1, m.K])  # matches no class at dim
                cp = ints(p)
                got = getattr(LIB, name)(
                    byref_int(m.N), byref_int(m.K), byref_int(m.J), byref_int(subj),
                    byref_int(level), byref_int(dim), byref_int(cls), cp, reals(ez),
                    reals(m.pi_diag), reals(m.x), reals(m.mu), reals(m.sigma2))
                want = getattr(ref, name)(m.N, m.K, m.J, subj, level, dim, cls, p, ez,
                                          m.pi_diag, m.x, m.mu, m.sigma2)
                self.assertEqual(bits(got), bits(want), name)
                self.assertEqual(list(cp)[:m.J], p, name)


class Formatter(unittest.TestCase):
    def test_lf_matches_the_c_library(self):
        snprintf = LIBC.snprintf
        buf = ctypes.create_string_buffer(512)
        values = [0.0, -0.0, -1e-9, 1e-9, 0.5, -2.5, 1.0000005, 2.0000005, 123456.7890125,
                  1e300, -1e300, 5e-324, ref.INF, -ref.INF, ref.DEFAULT_NAN, -ref.DEFAULT_NAN]
        rng = random.Random(SEED + 2)
        values += [rng.uniform(-1e6, 1e6) for _ in range(200)]
        for v in values:
            snprintf(buf, 512, b"%lf", D(v))
            self.assertEqual(ref.fmt_lf(v), buf.value.decode(), repr(v))


class Drivers(unittest.TestCase):
    def setUp(self):
        self.rng = random.Random(SEED + 1)

    def random_fit(self, maximisation_first, constrain, degenerate):
        rng = self.rng
        m = Model(rng, rng.randint(1, 6), rng.randint(2, 3), rng.randint(2, 3), degenerate)
        a = {"n_subj": m.N, "n_class": m.K, "n_dim": m.J, "start_level": 1,
             "pattern": [rng.randrange(m.K) for _ in range(m.J)],
             "ez": m.table(rng) if maximisation_first else [rng.uniform(-1, 1)] * (m.N * m.NP),
             "pi_diag": m.pi_diag, "delta": m.delta, "x": m.x, "mu": m.mu, "sigma2": m.sigma2,
             "loglik": 0.0, "tol": rng.choice([0.0, -1.0, 1e-4, 0.05, 2.0]),
             "constrain": constrain,
             "sign_code": [rng.choice([-1, 0, 1, 2, -5]) for _ in range(m.J * m.K)],
             "max_iter": rng.choice([-1, 0, 1, 2, 4, 6]), "converged": 99}
        return a

    def run_both(self, a, maximisation_first):
        c = {k: (ints(v) if k in ("pattern", "sign_code") else reals(v))
             for k, v in a.items() if isinstance(v, list)}
        loglik, delta, converged = D(a["loglik"]), D(a["delta"]), I(a["converged"])
        fn = LIB.em_zorn_kelt_exchange_me if maximisation_first else LIB.em_zorn_kelt_exchange
        trace = captured(lambda: fn(
            byref_int(a["n_subj"]), byref_int(a["n_class"]), byref_int(a["n_dim"]),
            byref_int(a["start_level"]), c["pattern"], c["ez"], c["pi_diag"],
            ctypes.byref(delta), c["x"], c["mu"], c["sigma2"], ctypes.byref(loglik),
            byref_real(a["tol"]), byref_int(a["constrain"]), c["sign_code"],
            byref_int(a["max_iter"]), ctypes.byref(converged)))
        want = (ref.em_zorn_kelt_exchange_me if maximisation_first
                else ref.em_zorn_kelt_exchange)(a)
        self.assertEqual(trace.decode().replace("-nan", "nan"), want.replace("-nan", "nan"))
        self.assertEqual(converged.value, a["converged"])
        self.assertEqual(nan_free_sign(loglik.value), nan_free_sign(a["loglik"]))
        self.assertEqual(nan_free_sign(delta.value), nan_free_sign(a["delta"]))
        for key in ("pi_diag", "mu", "sigma2", "ez"):
            self.assertEqual([nan_free_sign(v) for v in c[key]][:len(a[key])],
                             [nan_free_sign(v) for v in a[key]], key)

    def test_drivers_both_orders_both_modes(self):
        for maximisation_first in (False, True):
            for constrain in (-2, 0, 1, 3):
                for trial in range(12):
                    with self.subTest(me=maximisation_first, constrain=constrain, trial=trial):
                        a = self.random_fit(maximisation_first, constrain, degenerate=trial % 4 == 3)
                        self.run_both(a, maximisation_first)


def main():
    global LIB
    if len(sys.argv) < 2:
        sys.exit("usage: test_against_library.py path/to/libexlatent.so")
    LIB = ctypes.CDLL(os.path.abspath(sys.argv.pop(1)))
    declare(LIB)
    unittest.main(verbosity=1)


if __name__ == "__main__":
    main()
