"""exlatent.fit with factorised numerics (the default): agreement with exact
numerics, missing cells, the per-dimension posteriors, large J."""

import numpy as np
import pytest

import exlatent
from tests.conftest import three_groups


def relative(a, b):
    a, b = np.asarray(a, np.float64), np.asarray(b, np.float64)
    return np.max(np.abs(a - b) / np.maximum(np.maximum(np.abs(a), np.abs(b)), 1e-300))


@pytest.mark.parametrize("order,signs,n_dim", [("e", (-1, 0, 1), 2), ("e", None, 3),
                                               ("m", (-1, 0, 1), 3), ("m", None, 2)])
def test_factorised_agrees_with_exact(order, signs, n_dim):
    x = three_groups(n_per_group=60, n_dim=n_dim)
    start = exlatent.default_start(x, 3, signs)
    exact_start = {"pi_diag": start.pi_diag, "delta": start.delta, "mu": start.mu,
                   "sigma2": start.sigma2}
    if order == "m":
        exact_start["posterior"] = exlatent.fit(x, 3, signs, "e", exact_start, max_iter=1,
                                                tol=0.0, numerics="exact").posterior
    exact = exlatent.fit(x, 3, signs, order, exact_start, max_iter=30, tol=0.0, numerics="exact")
    # The N(0, 1) null of exact numerics (a factorised fit's default with a
    # class coded 0 fits the null).
    factorised = exlatent.fit(x, 3, signs, order, start, max_iter=30, tol=0.0,
                              keep_posterior=True, null="theoretical")
    assert factorised.numerics == "factorised"
    for name in ("pi_diag", "mu", "sigma2"):
        assert relative(getattr(factorised.params, name), getattr(exact.params, name)) < 1e-10
    # Exact numerics take the mass as 1 minus the diagonal weights, which loses
    # digits when it is small: the two agree to rounding on the scale of 1.
    assert abs(factorised.params.mass() - exact.params.mass()) < 1e-12
    assert relative(factorised.loglik_history, exact.loglik_history) < 1e-10
    # Its table and summaries are at the fitted parameters.
    at_fit = exlatent.posterior(x, exact.params)
    assert np.max(np.abs(factorised.posterior - at_fit)) < 1e-10
    assert np.array_equal(factorised.best_pattern(), np.stack(
        [(np.argmax(at_fit, axis=1) // 3**(n_dim - 1 - j)) % 3 for j in range(n_dim)], axis=1))


def test_missing_cells_and_marginals():
    x = three_groups(n_dim=3)
    x[[0, 5, 30], [1, 2, 0]] = np.nan
    result = exlatent.fit(x, marginals=True, max_iter=50, keep_posterior=True)
    n_subj = x.shape[0]
    assert result.marginals.shape == (n_subj, 3, 3)
    assert np.allclose(result.marginals.sum(axis=2), 1.0, atol=1e-12)
    # The marginals are the table's sums over the other dimensions.
    table = result.posterior.reshape(n_subj, 3, 3, 3)
    assert np.allclose(result.marginals[:, 0, :], table.sum(axis=(2, 3)), atol=1e-12)
    assert np.allclose(result.marginals[:, 2, :], table.sum(axis=(1, 2)), atol=1e-12)
    assert result.marginal_labels(["a", "b", "c"])[:4] == ["a:0", "a:1", "a:2", "b:0"]
    assert exlatent.dimension_class_label("liver", 2) == "liver:2"
    # Exact numerics refuse the missing cell and say where it reads.
    with pytest.raises(ValueError, match="row 0, column 1; numerics='factorised' takes NaN"):
        exlatent.fit(x, numerics="exact")


def test_threads_give_the_same_bits():
    x = three_groups(n_dim=4)
    one = exlatent.fit(x, max_iter=20, threads=1, marginals=True)
    many = exlatent.fit(x, max_iter=20, threads=5, marginals=True)
    assert one.loglik_history.tobytes() == many.loglik_history.tobytes()
    assert one.params.mu.tobytes() == many.params.mu.tobytes()
    assert one.marginals.tobytes() == many.marginals.tobytes()


def test_seven_hundred_dimensions_where_delta_underflows():
    rng = np.random.default_rng(3)
    n_subj, n_dim = 120, 700
    classes = rng.choice([0, 1, 2], n_subj, p=[0.2, 0.6, 0.2])
    x = (np.array([-3.0, 0.0, 3.0])[classes][:, None] + rng.normal(0, 1, (n_subj, n_dim)))
    x[rng.random(x.shape) < 0.05] = np.nan
    result = exlatent.fit(x, max_iter=10)
    assert np.isfinite(result.loglik)
    assert result.params.delta == 0.0
    assert result.params.nondiagonal_mass > 0 and np.isfinite(result.log10_delta)
    assert result.posterior is None
    best = result.best_pattern()
    assert best.shape == (n_subj, n_dim)
    assert np.mean(np.all(best == classes[:, None], axis=1)) > 0.95
    # The fitted parameters start another fit from where this one ended.
    again = exlatent.fit(x, start=result.params, max_iter=0)
    assert again.loglik == result.loglik


def partial_sharing(seed, n_subj=600, n_dim=12):
    """Three quarters of the subjects on a diagonal pattern, the rest drawn
    per dimension from a background that is mostly null, a few down or up."""
    rng = np.random.default_rng(seed)
    diagonal = rng.random(n_subj) < 0.75
    classes = np.where(diagonal[:, None],
                       rng.choice(3, n_subj, p=[0.15, 0.7, 0.15])[:, None],
                       rng.choice(3, (n_subj, n_dim), p=[0.08, 0.8, 0.12]))
    return np.array([-3.0, 0.0, 3.0])[classes] + rng.normal(0, 1, (n_subj, n_dim))


def test_product_background_fits_its_weights_and_wins_on_bic():
    x = partial_sharing(21)
    uniform = exlatent.fit(x, max_iter=300)
    product = exlatent.fit(x, max_iter=300, background="product")
    assert uniform.params.background_weights is None
    weights = product.params.background_weights
    assert weights.shape == (3,) and np.all(weights > 0)
    assert abs(weights.sum() - 1.0) < 1e-12
    assert weights[1] > 0.6
    assert product.n_free_parameters == uniform.n_free_parameters + 2
    assert product.bic < uniform.bic
    # The fitted weights start another fit from where this one ended.
    again = exlatent.fit(x, start=product.params, max_iter=0, background="product")
    assert again.loglik == product.loglik


def test_both_backgrounds_keep_the_lower_bic_and_report_each_fit():
    x = partial_sharing(21)
    # One start for all three (the chosen default start depends on the prior).
    start = exlatent.default_start(x)
    uniform = exlatent.fit(x, start=start, max_iter=300)
    product = exlatent.fit(x, start=start, max_iter=300, background="product")
    both = exlatent.fit(x, start=start, max_iter=300, background="both")
    assert both.background == "product"
    assert [b["background"] for b in both.backgrounds] == ["uniform", "product"]
    assert [b["loglik"] for b in both.backgrounds] == [uniform.loglik, product.loglik]
    assert [b["bic"] for b in both.backgrounds] == [uniform.bic, product.bic]
    assert both.bic == product.bic and both.loglik == product.loglik
    assert np.array_equal(both.params.background_weights, product.params.background_weights)
    assert uniform.background == "uniform" and uniform.backgrounds is None
    model = exlatent.ExchangeableMixture(background="both", max_iter=300).fit(x)
    by_default = exlatent.fit(x, max_iter=300, background="both")
    assert model.background_ == by_default.background == "product"
    assert model.loglik_ == by_default.loglik


@pytest.mark.parametrize("options,message", [
    ({"trace": True}, "trace needs numerics='exact'"),
    ({"numerics": "exact", "background": "product"}, "needs numerics='factorised'"),
    ({"numerics": "exact", "marginals": True}, "marginals needs numerics='factorised'"),
    ({"numerics": "scaled"}, "numerics must be 'factorised' or 'exact'"),
    ({"numerics": "exact", "background": "both"}, "background='both' needs numerics='factorised'"),
    ({"background": "mixed"}, "background must be 'uniform', 'product' or 'both'"),
])
def test_refusals(data, options, message):
    with pytest.raises(ValueError, match=message):
        exlatent.fit(data, **options)


@pytest.mark.parametrize("class_index,label", [(0, "liver:0"), (2**31, "liver:2147483648"),
                                               (2**32 + 1, "liver:4294967297"),
                                               (np.int64(7), "liver:7")])
def test_dimension_class_label_keeps_the_whole_class_number(class_index, label):
    assert exlatent.dimension_class_label("liver", class_index) == label


@pytest.mark.parametrize("class_index", [-1, 2.0, True, 2**64])
def test_dimension_class_label_refuses_what_is_not_a_class(class_index):
    with pytest.raises((ValueError, TypeError)):
        exlatent.dimension_class_label("liver", class_index)
