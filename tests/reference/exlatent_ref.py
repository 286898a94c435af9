"""An independent model of the exlatent library, written from the model's
definition: the eight building blocks and both EM drivers, with the trace.

Plain Python floats are IEEE doubles and the arithmetic below is done one
operation at a time in the order the model fixes, so every value matches the
library bit for bit. Python raises where IEEE arithmetic gives inf or NaN
(x / 0.0, math.exp overflow, math.sqrt and math.log of negatives); the helpers
below return what the C library returns on x86-64 instead, including the sign
of the default NaN, which glibc's printf shows as "-nan".

Arrays are lists; `pattern` is a list that the recursive functions overwrite
in place, as the library does with the caller's array. Counts are Python ints.
"""

import math
import struct

INF = math.inf
# The NaN that x86-64 produces for 0/0, inf-inf, sqrt(-1): sign bit set.
DEFAULT_NAN = struct.unpack("<d", struct.pack("<Q", 0xFFF8000000000000))[0]
TWO_PI_8 = 6.2831853


# ---------------------------------------------------------------- IEEE helpers

def div(a, b):
    if b != 0.0:
        return a / b
    if a != a:
        return a
    if a == 0.0:
        return DEFAULT_NAN
    return math.copysign(INF, a) * math.copysign(1.0, b)


def exp(v):
    try:
        return math.exp(v)
    except OverflowError:
        return INF


def sqrt(v):
    if v < 0.0:
        return DEFAULT_NAN
    return math.sqrt(v)


def log(v):
    if v == 0.0:
        return -INF
    if v < 0.0:
        return DEFAULT_NAN
    return math.log(v)


def fmt_lf(v):
    """printf("%lf") as glibc writes it."""
    if v != v:
        return "-nan" if math.copysign(1.0, v) < 0.0 else "nan"
    if v in (INF, -INF):
        return "inf" if v > 0 else "-inf"
    return "%f" % v


def n_pattern_of(n_class, n_dim):
    return int(math.pow(float(n_class), float(n_dim)))


# ------------------------------------------------------------ building blocks

def index_of(n_class, n_dim, pattern):
    """Base-K number of pattern[0..L-1], L = n_dim, first digit most significant."""
    if n_dim == 1:
        return pattern[0]
    return index_of(n_class, n_dim - 1, pattern) * n_class + pattern[n_dim - 1]


def _factor(xv, m, v):
    q = div(((xv - m) * 0.5) * (xv - m), v)
    return exp(-q), sqrt(v * TWO_PI_8)


def prod_of(n_subj, n_class, n_dim, subj, level, pattern, x, mu, sigma2):
    """Density over the first `level` dimensions, built from dimension 1 up."""
    j = level
    k = pattern[j - 1]
    e, s = _factor(x[(subj - 1) * n_dim + (j - 1)], mu[(j - 1) * n_class + k],
                   sigma2[(j - 1) * n_class + k])
    if j == 1:
        return div(e, s)
    p = prod_of(n_subj, n_class, n_dim, subj, j - 1, pattern, x, mu, sigma2)
    return div(e * p, s)


def fkeltpart1_k(n_subj, n_class, n_dim, subj, pi_diag, delta, x, mu, sigma2):
    own = [0] * n_dim
    total = 0.0
    for k in range(n_class):
        for j in range(n_dim):
            own[j] = k
        w = pi_diag[k] - delta
        d = prod_of(n_subj, n_class, n_dim, subj, n_dim, own, x, mu, sigma2)
        total = d * w + total
    return total


def nest_of_fkeltpart2_k(n_subj, n_class, n_dim, subj, level, pattern, x, mu, sigma2):
    if level > n_dim:
        return prod_of(n_subj, n_class, n_dim, subj, n_dim, pattern, x, mu, sigma2)
    total = 0.0
    for i in range(n_class):
        pattern[level - 1] = i
        r = nest_of_fkeltpart2_k(n_subj, n_class, n_dim, subj, level + 1, pattern, x, mu, sigma2)
        total = r + total
    return total


def nest_ez_k(n_subj, n_class, n_dim, subj, level, pattern, ez, pi_diag, delta, x, mu, sigma2,
              _parts=None):
    """Writes row subj of ez. _parts, when given, is (D, S) already formed for
    this subject: the same values the leaf would form again."""
    n_pattern = n_pattern_of(n_class, n_dim)
    if level > n_dim:
        if _parts is None:
            d_part = fkeltpart1_k(n_subj, n_class, n_dim, subj, pi_diag, delta, x, mu, sigma2)
            s_sum = nest_of_fkeltpart2_k(n_subj, n_class, n_dim, subj, 1, [0] * n_dim, x, mu,
                                         sigma2)
        else:
            d_part, s_sum = _parts
        d = prod_of(n_subj, n_class, n_dim, subj, n_dim, pattern, x, mu, sigma2)
        m = index_of(n_class, n_dim, pattern)
        ez[(subj - 1) * n_pattern + m] = div(delta * d, delta * s_sum + d_part)
        return
    for i in range(n_class):
        pattern[level - 1] = i
        nest_ez_k(n_subj, n_class, n_dim, subj, level + 1, pattern, ez, pi_diag, delta, x, mu,
                  sigma2, _parts)


def _cell_sum(leaf, n_class, n_dim, level, dim, cls, pattern):
    if level > n_dim:
        return leaf()
    total = 0.0
    for k in range(n_class):
        if level == dim and k != cls:
            continue
        pattern[level - 1] = k
        r = _cell_sum(leaf, n_class, n_dim, level + 1, dim, cls, pattern)
        total = r + total
    return total


def _posterior_at(n_class, n_dim, subj, pattern, ez):
    return ez[(subj - 1) * n_pattern_of(n_class, n_dim) + index_of(n_class, n_dim, pattern)]


def nest_of_mu_jj_num_k(n_subj, n_class, n_dim, subj, level, dim, cls, pattern, ez, pi_diag,
                        x, mu, sigma2):
    def leaf():
        return _posterior_at(n_class, n_dim, subj, pattern, ez) * x[(subj - 1) * n_dim + dim - 1]
    return _cell_sum(leaf, n_class, n_dim, level, dim, cls, pattern)


def nest_of_mu_jj_den_k(n_subj, n_class, n_dim, subj, level, dim, cls, pattern, ez, pi_diag,
                        x, mu, sigma2):
    def leaf():
        return _posterior_at(n_class, n_dim, subj, pattern, ez)
    return _cell_sum(leaf, n_class, n_dim, level, dim, cls, pattern)


def nest_of_sigma_jj_num_k(n_subj, n_class, n_dim, subj, level, dim, cls, pattern, ez, pi_diag,
                           x, mu, sigma2):
    def leaf():
        e = _posterior_at(n_class, n_dim, subj, pattern, ez)
        dev = x[(subj - 1) * n_dim + dim - 1] - mu[(dim - 1) * n_class + cls]
        return (e * dev) * dev
    return _cell_sum(leaf, n_class, n_dim, level, dim, cls, pattern)


# -------------------------------------------------------------------- drivers

class _Fit:
    """State of one driver call: the host's arrays (lists, written in place),
    the scratch arrays and the trace lines."""

    def __init__(self, a):
        self.a = a
        self.N, self.K, self.J = a["n_subj"], a["n_class"], a["n_dim"]
        self.NP = n_pattern_of(self.K, self.J)
        self.constrained = a["constrain"] >= 1
        self.lik = [0.0] * self.N
        self.trace = []
        self.S = 0.0

    def out(self, text):
        self.trace.append(text)

    def likelihood_pass(self):
        a = self.a
        a["loglik"] = 0.0
        for s in range(1, self.N + 1):
            for j in range(self.J):
                a["pattern"][j] = 0
            d = fkeltpart1_k(self.N, self.K, self.J, s, a["pi_diag"], a["delta"], a["x"],
                             a["mu"], a["sigma2"])
            p = nest_of_fkeltpart2_k(self.N, self.K, self.J, s, a["start_level"], a["pattern"],
                                     a["x"], a["mu"], a["sigma2"])
            lik = d + a["delta"] * p
            self.lik[s - 1] = lik
            ll = log(lik)
            a["loglik"] = a["loglik"] + ll
            if not self.constrained:
                self.out("%d %s %s \n" % (s, fmt_lf(lik), fmt_lf(ll)))

    def posterior_pass(self):
        a = self.a
        for s in range(1, self.N + 1):
            for j in range(self.J):
                a["pattern"][j] = 0
            parts = (fkeltpart1_k(self.N, self.K, self.J, s, a["pi_diag"], a["delta"], a["x"],
                                  a["mu"], a["sigma2"]),
                     nest_of_fkeltpart2_k(self.N, self.K, self.J, s, 1, [0] * self.J, a["x"],
                                          a["mu"], a["sigma2"]))
            nest_ez_k(self.N, self.K, self.J, s, a["start_level"], a["pattern"], a["ez"],
                      a["pi_diag"], a["delta"], a["x"], a["mu"], a["sigma2"], parts)

    def diagonal_correction(self):
        a, ez = self.a, self.a["ez"]
        for s in range(1, self.N + 1):
            for k in range(self.K):
                pat = [k] * self.J
                a["pattern"][:] = pat
                q = (s - 1) * self.NP + index_of(self.K, self.J, pat)
                if self.constrained:
                    ez[q] = div(ez[q] * a["pi_diag"][k], a["delta"])
                else:
                    d = prod_of(self.N, self.K, self.J, s, self.J, pat, a["x"], a["mu"],
                                a["sigma2"])
                    ez[q] = div(d * a["pi_diag"][k], self.lik[s - 1])

    def weight_update(self):
        a, ez = self.a, self.a["ez"]
        t = 0.0
        for v in ez[:self.N * self.NP]:
            t = t + v
        for k in range(self.K):
            pat = [k] * self.J
            a["pattern"][:] = pat
            q = index_of(self.K, self.J, pat)
            acc = 0.0
            for s in range(1, self.N + 1):
                acc = acc + ez[(s - 1) * self.NP + q]
            a["pi_diag"][k] = div(acc, t)
            self.out("%d %s \n" % (k, fmt_lf(a["pi_diag"][k])))
        ssum = 0.0
        for k in range(self.K):
            ssum = ssum + a["pi_diag"][k]
        self.S = ssum
        if self.constrained:
            self.out("%s \n" % fmt_lf(ssum))

    def delta_update(self):
        self.a["delta"] = div(1.0 - self.S, float(self.NP - self.K))
        if self.constrained:
            self.out("%s \n" % fmt_lf(self.a["delta"]))

    def _cells(self, numerator, target):
        a = self.a
        for j in range(1, self.J + 1):
            for k in range(self.K):
                big_a, big_b = 0.0, 0.0
                for s in range(1, self.N + 1):
                    p_num, p_den = [0] * self.J, [0] * self.J
                    num = numerator(self.N, self.K, self.J, s, a["start_level"], j, k, p_num,
                                    a["ez"], a["pi_diag"], a["x"], a["mu"], a["sigma2"])
                    den = nest_of_mu_jj_den_k(self.N, self.K, self.J, s, a["start_level"], j, k,
                                              p_den, a["ez"], a["pi_diag"], a["x"], a["mu"],
                                              a["sigma2"])
                    big_a = big_a + num
                    big_b = big_b + den
                    if not self.constrained:
                        self.out("%d %d %d %s %s\n" % (j, k, s, fmt_lf(num), fmt_lf(den)))
                cell = (j - 1) * self.K + k
                a[target][cell] = div(big_a, big_b)
                if not self.constrained:
                    self.out("%d %d %s %s %s \n" % (j, k, fmt_lf(big_a), fmt_lf(big_b),
                                                    fmt_lf(a[target][cell])))

    def mean_update(self):
        self._cells(nest_of_mu_jj_num_k, "mu")

    def variance_update(self):
        self._cells(nest_of_sigma_jj_num_k, "sigma2")

    def sign_step(self):
        a = self.a
        for i in range(self.J * self.K):
            code = a["sign_code"][i]
            if code == -1 and a["mu"][i] > 0.0:
                a["mu"][i] = 0.0
            if code == 0:
                a["mu"][i] = 0.0
                a["sigma2"][i] = 1.0
            if code == 1 and a["mu"][i] < 0.0:
                a["mu"][i] = 0.0

    def final_report(self):
        a = self.a
        for k in range(self.K):
            self.out("%d %s \n" % (k, fmt_lf(a["pi_diag"][k])))
        self.out("%s \n" % fmt_lf(a["delta"]))
        for i in range(self.J * self.K):
            self.out("%d %s %s \n" % (i, fmt_lf(a["mu"][i]), fmt_lf(a["sigma2"][i])))


def _run(a, maximisation_first):
    f = _Fit(a)
    keep_going = 1
    f.likelihood_pass()
    if f.constrained:
        f.out("%s \n" % fmt_lf(a["loglik"]))
    counter = 0
    while keep_going > 0 and counter < a["max_iter"]:
        if f.constrained:
            f.out("%d \n" % counter)
        if not maximisation_first:
            f.posterior_pass()
            f.diagonal_correction()
        f.weight_update()
        f.delta_update()
        f.mean_update()
        f.variance_update()
        if maximisation_first:
            f.posterior_pass()
            f.diagonal_correction()
        if f.constrained:
            f.sign_step()
        previous = a["loglik"]
        f.likelihood_pass()
        if a["tol"] > abs(a["loglik"] - previous):
            keep_going = 0
        counter = counter + 1
    a["converged"] = 1 if counter < a["max_iter"] else 0
    if not math.isfinite(a["loglik"]):
        a["converged"] = 0
    f.final_report()
    return "".join(f.trace)


def em_zorn_kelt_exchange(a):
    """Runs the expectation-first fit on the dict `a` (keys named as the
    driver's parameters; lists are written in place, loglik and converged
    are set). Returns the trace text."""
    return _run(a, maximisation_first=False)


def em_zorn_kelt_exchange_me(a):
    """The maximisation-first fit, from the posterior table a["ez"]."""
    return _run(a, maximisation_first=True)
