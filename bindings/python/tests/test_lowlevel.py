"""The ten library functions through their typed ctypes prototypes."""

import ctypes
import math

import numpy as np
import pytest

import exlatent


def i(value):
    return ctypes.byref(ctypes.c_int(value))


def r(value):
    return ctypes.byref(ctypes.c_double(value))


@pytest.fixture
def model(data):
    params = exlatent.default_start(data, 3, None)
    return data, params


def test_index_of_reads_a_pattern_as_a_base_k_number():
    lib = exlatent.lib()
    for pattern, expected in [((2, 0, 1), 19), ((0, 0, 0), 0), ((1, 1, 1), 13), ((2, 2, 2), 26)]:
        assert lib.index_of(i(3), i(3), np.array(pattern, np.int32)) == expected


def test_prototypes_reject_wrong_arrays():
    lib = exlatent.lib()
    with pytest.raises(ctypes.ArgumentError):
        lib.index_of(i(3), i(3), np.array([2, 0, 1], np.int64))
    with pytest.raises(ctypes.ArgumentError):
        lib.index_of(i(3), i(3), np.array([2, 9, 0, 9, 1], np.int32)[::2])
    with pytest.raises(ctypes.ArgumentError):
        lib.prod_of(i(1), i(3), i(2), i(1), i(2), np.zeros(2, np.int32),
                    np.zeros(2, np.float32), np.zeros(6), np.ones(6))


def test_pattern_density_is_the_product_of_normal_densities(model):
    x, p = model
    lib = exlatent.lib()
    mu, sigma2 = p.mu.ravel(), p.sigma2.ravel()
    pattern = np.array([2, 0], np.int32)
    got = lib.prod_of(i(len(x)), i(3), i(2), i(5), i(2), pattern, x, mu, sigma2)
    expected = 1.0
    for j, k in enumerate(pattern):
        xv, m, v = x[4, j], mu[j * 3 + k], sigma2[j * 3 + k]
        e = math.exp(-((((xv - m) * 0.5) * (xv - m)) / v))
        expected = e / math.sqrt(v * 6.2831853) if j == 0 else (e * expected) / math.sqrt(
            v * 6.2831853)
    assert got == expected


def test_likelihood_parts_give_the_fits_starting_loglik(model):
    x, p = model
    lib = exlatent.lib()
    n_subj = len(x)
    mu, sigma2 = p.mu.ravel(), p.sigma2.ravel()
    loglik = 0.0
    for s in range(1, n_subj + 1):
        diagonal = lib.fkeltpart1_k(i(n_subj), i(3), i(2), i(s), p.pi_diag, r(p.delta), x, mu,
                                    sigma2)
        pattern = np.zeros(2, np.int32)
        pattern_sum = lib.nest_of_fkeltpart2_k(i(n_subj), i(3), i(2), i(s), i(1), pattern, x,
                                               mu, sigma2)
        assert np.array_equal(pattern, [2, 2])
        loglik = loglik + math.log(diagonal + p.delta * pattern_sum)
    result = exlatent.fit(x, 3, None, start=p, max_iter=0, numerics="exact")
    assert result.loglik_history[0] == loglik


def test_posterior_rows_and_diagonal_correction_give_the_first_table(model):
    x, p = model
    lib = exlatent.lib()
    n_subj = len(x)
    mu, sigma2 = p.mu.ravel(), p.sigma2.ravel()
    ez = np.zeros((n_subj, 9))
    for s in range(1, n_subj + 1):
        lib.nest_ez_k(i(n_subj), i(3), i(2), i(s), i(1), np.zeros(2, np.int32), ez, p.pi_diag,
                      r(p.delta), x, mu, sigma2)
        lik = lib.fkeltpart1_k(i(n_subj), i(3), i(2), i(s), p.pi_diag, r(p.delta), x, mu,
                               sigma2) + p.delta * lib.nest_of_fkeltpart2_k(
            i(n_subj), i(3), i(2), i(s), i(1), np.zeros(2, np.int32), x, mu, sigma2)
        for k in range(3):
            diagonal = np.full(2, k, np.int32)
            q = lib.index_of(i(3), i(2), diagonal)
            density = lib.prod_of(i(n_subj), i(3), i(2), i(s), i(2), diagonal, x, mu, sigma2)
            ez[s - 1, q] = density * p.pi_diag[k] / lik
    first = exlatent.fit(x, 3, None, start=p, max_iter=1, numerics="exact")
    assert ez.tobytes() == first.posterior.tobytes()


def test_cell_sums_add_up_over_a_posterior_row(model):
    x, p = model
    lib = exlatent.lib()
    ez = exlatent.fit(x, 3, None, start=p, max_iter=1, numerics="exact").posterior
    pi_diag, mu, sigma2 = p.pi_diag, p.mu.ravel(), p.sigma2.ravel()
    n = i(len(x))
    pattern = np.zeros(2, np.int32)
    # Dimension 2 held at class 1: the patterns (k, 1) of subject 3.
    den = lib.nest_of_mu_jj_den_k(n, i(3), i(2), i(3), i(1), i(2), i(1), pattern, ez, pi_diag, x,
                                  mu, sigma2)
    num = lib.nest_of_mu_jj_num_k(n, i(3), i(2), i(3), i(1), i(2), i(1), pattern, ez, pi_diag, x,
                                  mu, sigma2)
    var = lib.nest_of_sigma_jj_num_k(n, i(3), i(2), i(3), i(1), i(2), i(1), pattern, ez, pi_diag,
                                     x, mu, sigma2)
    # Each level adds its classes' subtotals in class order, from 0.0.
    e = [float(v) for v in ez[2, [1, 4, 7]]]
    xv = float(x[2, 1])
    d = xv - float(mu[1 * 3 + 1])
    assert den == (e[0] + e[1]) + e[2]
    assert num == (e[0] * xv + e[1] * xv) + e[2] * xv
    assert var == ((e[0] * d) * d + (e[1] * d) * d) + (e[2] * d) * d


def test_drivers_are_callable_by_name(model):
    x, p = model
    lib = exlatent.lib()
    converged = ctypes.c_int(7)
    lib.em_zorn_kelt_exchange(i(len(x)), i(1), i(2), i(1), np.zeros(2, np.int32),
                              np.zeros(len(x) * 9), p.pi_diag.copy(), r(p.delta), x,
                              p.mu.copy(), p.sigma2.copy(), r(0.0), r(1e-8), i(0),
                              np.zeros(6, np.int32), i(5), ctypes.byref(converged))
    # One class is outside the drivers' preconditions: rejected, nothing run.
    assert converged.value == -1
