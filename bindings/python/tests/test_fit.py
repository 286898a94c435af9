"""exlatent.fit against the C++ API and the exported drivers, bit for bit."""

import numpy as np
import pytest

import exlatent
from tests.conftest import three_groups


def same_bits(a, b):
    a, b = np.asarray(a, np.float64), np.asarray(b, np.float64)
    return a.shape == b.shape and a.tobytes() == b.tobytes()


def assert_same_fit(result, ref):
    assert same_bits(result.params.pi_diag, ref.pi_diag)
    assert same_bits(result.params.delta, ref.delta)
    assert same_bits(result.params.mu, ref.mu)
    assert same_bits(result.params.sigma2, ref.sigma2)
    assert same_bits(result.posterior, ref.posterior)
    assert same_bits(result.loglik, ref.loglik)
    assert result.converged == bool(ref.converged)


def explicit_start(x, n_class, signs, order):
    """A start unlike the default one, with a posterior table for order m."""
    params = exlatent.default_start(x, n_class, signs)
    start = {"pi_diag": params.pi_diag * 0.9, "delta": params.delta * 1.1,
             "mu": params.mu * 0.8, "sigma2": params.sigma2 * 1.5}
    if order == "m":
        start["posterior"] = exlatent.fit(x, n_class, signs, "e", start, max_iter=1,
                                          numerics="exact").posterior
    return start


CASES = [
    # order, classes, signs, dimensions, iteration cap
    ("e", 3, (-1, 0, 1), 2, 300),
    ("e", 3, None, 2, 12),
    ("m", 3, (-1, 0, 1), 2, 300),
    ("m", 3, None, 3, 12),
    ("e", 2, (-1, 1), 3, 12),
]


@pytest.mark.parametrize("order,n_class,signs,n_dim,max_iter", CASES)
def test_default_start_fit_equals_the_cpp_api(host, order, n_class, signs, n_dim, max_iter):
    x = three_groups(n_dim=n_dim)
    if order == "m":
        start = explicit_start(x, n_class, signs, order)
        result = exlatent.fit(x, n_class, signs, order, start, max_iter=max_iter, numerics="exact")
        codes = None if signs is None else np.tile(signs, (n_dim, 1))
        ref = host("api", x, n_class, order, codes, start, max_iter=max_iter)
    else:
        # The host starts from the library's quantile rule, default_start.
        start = exlatent.default_start(x, n_class, signs)
        result = exlatent.fit(x, n_class, signs, order, start, max_iter=max_iter,
                              numerics="exact")
        codes = None if signs is None else np.tile(signs, (n_dim, 1))
        ref = host("api", x, n_class, order, codes, None, max_iter=max_iter)
    assert_same_fit(result, ref)
    assert same_bits(result.loglik_history, ref.history)
    assert result.iterations == ref.iterations


@pytest.mark.parametrize("order,n_class,signs,n_dim,max_iter", CASES)
def test_fit_equals_the_exported_driver_and_prints_its_trace(host, capfd, order, n_class,
                                                             signs, n_dim, max_iter):
    x = three_groups(n_dim=n_dim)
    start = explicit_start(x, n_class, signs, order)
    codes = None if signs is None else np.tile(signs, (n_dim, 1))
    capfd.readouterr()
    result = exlatent.fit(x, n_class, signs, order, start, max_iter=max_iter, trace=True,
                          numerics="exact")
    printed = capfd.readouterr().out.encode()
    ref = host("driver", x, n_class, order, codes, start, max_iter=max_iter)
    assert_same_fit(result, ref)
    assert printed == ref.stdout
    assert len(printed) > 0


def test_quiet_fit_prints_nothing_and_matches_the_traced_one(capfd, data):
    capfd.readouterr()
    quiet = exlatent.fit(data, max_iter=30, numerics="exact")
    assert capfd.readouterr().out == ""
    traced = exlatent.fit(data, max_iter=30, trace=True, numerics="exact")
    assert capfd.readouterr().out != ""
    assert same_bits(quiet.posterior, traced.posterior)
    assert same_bits(quiet.params.mu, traced.params.mu)


def test_result_summaries(data):
    result = exlatent.fit(data, max_iter=200, numerics="exact")
    n_subj, n_dim = data.shape
    assert result.posterior.shape == (n_subj, 27 // 3 ** (3 - n_dim))
    # History: the start, then one entry per iteration, ending at the fit's value.
    assert len(result.loglik_history) == result.iterations + 1
    assert result.loglik_history[-1] == result.loglik
    # Three weights and 2 x 3 cells, of which the code-0 column is fixed.
    assert result.n_free_parameters == 3 + 2 * (6 - 2)
    assert result.aic == -2.0 * result.loglik + 2.0 * 11
    diag = result.diagonal_posterior()
    assert np.array_equal(diag, result.posterior[:, [0, 4, 8]])
    best = result.best_pattern()
    assert best.shape == (n_subj, n_dim)
    index = best[:, 0] * 3 + best[:, 1]
    assert np.array_equal(index, np.argmax(result.posterior, axis=1))
    # The groups at -2 and 2 land on the diagonal patterns of classes 0 and 2.
    assert np.mean(best[:12] == 0) > 0.8 and np.mean(best[24:36] == 2) > 0.8


def test_threads_do_not_change_the_fit(data):
    one = exlatent.fit(data, max_iter=40, threads=1)
    # The automatic count, a few, and far more than the CPUs (used as given).
    for threads in (0, 3, 64):
        many = exlatent.fit(data, max_iter=40, threads=threads)
        assert same_bits(one.posterior, many.posterior)
        assert same_bits(one.loglik_history, many.loglik_history)


def test_inputs_are_not_modified(data):
    start = explicit_start(data, 3, (-1, 0, 1), "m")
    copies = {k: np.array(v, copy=True) for k, v in start.items()}
    x = data.copy()
    exlatent.fit(data, order="m", start=start, max_iter=5)
    assert np.array_equal(data, x)
    for k, v in copies.items():
        assert np.array_equal(np.asarray(start[k]), v)


def test_lists_and_integer_arrays_are_accepted(data):
    as_list = exlatent.fit(np.rint(data * 10).astype(np.int64).tolist(), max_iter=10)
    as_ints = exlatent.fit(np.rint(data * 10).astype(np.int32), max_iter=10)
    assert same_bits(as_list.posterior, as_ints.posterior)


def test_posterior_of_new_subjects_is_the_expectation_step(data):
    start = exlatent.default_start(data, 3, None)
    at_start = exlatent.fit(data, 3, None, start=start, max_iter=0, numerics="exact")
    first = exlatent.fit(data, 3, None, start=start, max_iter=1, numerics="exact")
    assert same_bits(at_start.predict(data), first.posterior)
    assert same_bits(exlatent.posterior(data[5:9], start), first.posterior[5:9])


def test_posterior_of_new_subjects_reports_what_it_cannot_compute(data):
    fitted = exlatent.fit(data, max_iter=20, numerics="exact")
    with pytest.raises(ValueError, match=r"x has 3 column\(s\) but params.mu has shape"):
        fitted.predict(np.ones((4, 3)))
    far = np.vstack([data[:3], [[1e6, 1e6]]])
    with pytest.raises(exlatent.FitBreakdown, match="likelihood of subject 4 is 0"):
        fitted.predict(far)


@pytest.mark.parametrize("signs", [(-1, 0, 1), None])
def test_order_m_default_start_is_the_first_table_of_an_order_e_fit(signs):
    # Without a start, order m sets out from the table that the first
    # expectation step makes from the chosen default start.
    x = three_groups(n_dim=2)
    by_default = exlatent.fit(x, 3, signs, "m", max_iter=12, numerics="exact")
    params = by_default.start_choice.start
    start = {"pi_diag": params.pi_diag, "delta": params.delta, "mu": params.mu,
             "sigma2": params.sigma2,
             "posterior": exlatent.fit(x, 3, signs, "e", params, max_iter=1, tol=0.0,
                                       numerics="exact").posterior}
    explicit = exlatent.fit(x, 3, signs, "m", start, max_iter=12, numerics="exact")
    assert same_bits(by_default.posterior, explicit.posterior)
    assert same_bits(by_default.params.mu, explicit.params.mu)
    assert same_bits(by_default.loglik_history, explicit.loglik_history)
    n = x.shape[0]
    assert by_default.bic == -2.0 * by_default.loglik + by_default.n_free_parameters * np.log(n)


@pytest.mark.parametrize("change,message", [
    ({"delta": 0.05}, r"pi_diag and delta give a prior mass of 1\.2 \(the weights plus 6 x delta\), not 1"),
    ({"nondiagonal_mass": 0.5}, r"pi_diag and nondiagonal_mass give a prior mass of 1\.4, not 1"),
])
def test_a_start_whose_prior_does_not_sum_to_one_is_refused(data, change, message):
    start = {"pi_diag": [0.3, 0.3, 0.3], "delta": 0.1 / 6, "mu": [[-2, 0, 2]] * 2,
             "sigma2": [[1, 1, 1]] * 2}
    start.update(change)
    with pytest.raises(ValueError, match=message):
        exlatent.fit(data[:, :2], start=start)


def test_a_column_too_spread_for_its_variance_is_refused():
    x = np.array([[1.0, 1e308], [2.0, -1e308], [0.0, 1e308]])
    with pytest.raises(ValueError, match="dimension 2: values up to 1e\\+308 in magnitude are too far apart"):
        exlatent.fit(x)
