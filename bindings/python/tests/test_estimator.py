"""exlatent.ExchangeableMixture: the same bits as the C++ API, its answers'
shapes and labels, pandas in and out, and the warnings and errors a user
meets."""

import itertools
import pickle
import re
import warnings

import numpy as np
import pytest

import exlatent
from tests.conftest import three_groups


def same_bits(a, b):
    a, b = np.asarray(a, np.float64), np.asarray(b, np.float64)
    return a.shape == b.shape and a.tobytes() == b.tobytes()


def partial_sharing(seed, n_subj=400, n_dim=6):
    rng = np.random.default_rng(seed)
    diagonal = rng.random(n_subj) < 0.7
    classes = np.where(diagonal[:, None], rng.choice(3, n_subj, p=[0.2, 0.6, 0.2])[:, None],
                       rng.choice(3, (n_subj, n_dim), p=[0.1, 0.8, 0.1]))
    return np.array([-3.0, 0.0, 3.0])[classes] + rng.normal(0, 1, (n_subj, n_dim))


def with_missing(x, seed=4, share=0.05):
    x = x.copy()
    x[np.random.default_rng(seed).random(x.shape) < share] = np.nan
    return x


CASES = [
    # id, data, estimator options, the host's (classes, signs per class, numerics, product)
    ("factorised", partial_sharing(1), {}, (3, (-1, 0, 1), "factorised", False)),
    ("product", partial_sharing(2), {"background": "product"},
     (3, (-1, 0, 1), "factorised", True)),
    ("missing", with_missing(partial_sharing(3)), {}, (3, (-1, 0, 1), "factorised", False)),
    ("unconstrained_starts", partial_sharing(4, n_dim=4),
     {"n_classes": 2, "n_init": 3, "random_state": 11, "max_iter": 60},
     (2, None, "factorised", False)),
    ("exact", three_groups(n_per_group=30, n_dim=3), {"numerics": "exact"},
     (3, (-1, 0, 1), "exact", False)),
]


@pytest.mark.parametrize("name,x,options,host_case", CASES, ids=[c[0] for c in CASES])
def test_estimator_equals_the_cpp_api(api_host, name, x, options, host_case):
    n_class, signs, numerics, product = host_case
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", exlatent.ConvergenceWarning)
        model = exlatent.ExchangeableMixture(**options).fit(x)
    codes = None if signs is None else np.tile(signs, (x.shape[1], 1))
    ref = api_host(x, n_class, numerics, codes, max_iter=options.get("max_iter", 500),
                   product=product, starts=options.get("n_init", 1),
                   seed=options.get("random_state", 0))
    assert same_bits(model.weights_, ref.pi_diag)
    assert same_bits(model.means_, ref.mu)
    assert same_bits(model.variances_, ref.sigma2)
    assert same_bits(model.nondiagonal_mass_, ref.mass)
    assert same_bits(model.loglik_, ref.loglik)
    assert same_bits(model.loglik_history_, ref.history)
    assert (model.n_iter_, model.converged_) == (ref.iterations, bool(ref.converged))
    if product:
        assert same_bits(model.background_weights_, ref.background_weights)
    else:
        assert model.background_weights_ is None
    # The answers at the fitted parameters.
    assert same_bits(model.score_samples(x), ref.subject_loglik)
    assert same_bits(model.bic(x), ref.bic)
    assert same_bits(model.aic(x), ref.aic)
    assert np.array_equal(model.predict_classes(x), ref.best_pattern)
    proba = model.predict_proba(x)
    assert same_bits(proba[:, :n_class], ref.diagonal)
    if ref.marginals is not None:
        assert same_bits(model.marginals(x), ref.marginals)


def test_answers_shapes_and_meaning():
    x = partial_sharing(5)
    model = exlatent.ExchangeableMixture().fit(x)
    n_subj, n_dim = x.shape
    proba = model.predict_proba(x)
    assert proba.shape == (n_subj, 4)
    assert np.all(proba >= 0) and np.allclose(proba.sum(axis=1), 1.0, atol=1e-12)
    marginals = model.marginals(x)
    assert marginals.shape == (n_subj, n_dim, 3)
    assert np.allclose(marginals.sum(axis=2), 1.0, atol=1e-12)
    assert np.all((marginals >= 0) & (marginals <= 1))
    # A subject whose best pattern is diagonal has its classes everywhere in
    # predict, and the names follow predict_classes.
    classes = model.predict_classes(x)
    labels = model.predict(x)
    assert labels.shape == (n_subj,)
    names = model.class_names_
    assert names == ["down", "null", "up"]
    assert list(labels[:5]) == [".".join(names[k] for k in row) for row in classes[:5]]
    assert np.isclose(model.score(x) * n_subj, model.score_samples(x).sum(), rtol=1e-12)
    # Subjects of a pattern of all "up" are most likely up on every dimension.
    up = np.flatnonzero(np.all(classes == 2, axis=1))
    assert len(up) > 20 and np.all(np.argmax(proba[up], axis=1) == 2)
    # A refit from the same data gives the same bits; a pickled model the
    # same answers.
    again = exlatent.ExchangeableMixture().fit(x)
    assert same_bits(again.means_, model.means_)
    restored = pickle.loads(pickle.dumps(model))
    assert same_bits(restored.predict_proba(x), proba)


def test_pandas_index_and_column_names_are_carried():
    pd = pytest.importorskip("pandas")
    x = partial_sharing(6, n_subj=200, n_dim=3)
    frame = pd.DataFrame(x, columns=["liver", "kidney", "brain"],
                         index=pd.Index([f"gene{i}" for i in range(len(x))], name="gene"))
    model = exlatent.ExchangeableMixture().fit(frame)
    assert list(model.feature_names_in_) == ["liver", "kidney", "brain"]
    on_array = exlatent.ExchangeableMixture().fit(x)
    assert same_bits(model.means_, on_array.means_)

    labels = model.predict(frame)
    assert isinstance(labels, pd.Series) and labels.index.equals(frame.index)
    proba = model.predict_proba(frame)
    assert list(proba.columns) == list(model.class_names_) + ["not diagonal"]
    assert proba.index.equals(frame.index)
    assert same_bits(proba.to_numpy(), on_array.predict_proba(x))
    marginals = model.marginals(frame)
    assert list(marginals.columns[:4]) == ["liver:0", "liver:1", "liver:2", "kidney:0"]
    assert marginals.index.equals(frame.index)
    assert same_bits(marginals.to_numpy(), on_array.marginals(x).reshape(len(x), 9))
    scores = model.score_samples(frame)
    assert scores.index.equals(frame.index) and same_bits(scores, on_array.score_samples(x))
    # Columns in another order are refused, naming both orders.
    with pytest.raises(ValueError, match=r"columns \['kidney', 'liver', 'brain'\]; the model "
                                         r"was fitted on \['liver', 'kidney', 'brain'\]"):
        model.predict(frame[["kidney", "liver", "brain"]])


def bad_frames():
    pd = pytest.importorskip("pandas")
    x = three_groups(n_dim=3)
    index = [f"s{i}" for i in range(len(x))]

    def frame(**changes):
        f = pd.DataFrame(x, columns=["a", "b", "c"], index=index)
        for column, values in changes.items():
            f[column] = values
        return f
    text = list(x[:, 1])
    text[4] = "n/a"
    integers = pd.array([1, 2, None] + [3] * (len(x) - 3), dtype="Int64")
    nan_b = x[:, 1].copy()
    nan_b[7] = np.nan
    inf_c = x[:, 2].copy()
    inf_c[2] = np.inf
    return [
        ("text", frame(b=text), {}, r"^X column 'b' is not numeric \(object\): row 's4' "
                                    r"holds 'n/a'$"),
        ("nullable", frame(c=integers), {},
         r"^X column 'c' has the nullable type Int64: convert it"),
        ("boolean", frame(a=np.arange(len(x)) % 2 == 0), {}, r"X column 'a' is not numeric"),
        ("missing_exact", frame(b=nan_b), {"numerics": "exact"},
         r"1 non-finite value\(s\), the first at row 's7', column 'b'; numerics='factorised' "
         r"takes NaN"),
        ("infinite", frame(c=inf_c), {}, r"the first at row 's2', column 'c'$"),
    ]


BAD_ARRAYS = [
    ("one_dimensional", lambda x: x[:, 0], {}, "X must be 2-dimensional"),
    ("one_column", lambda x: x[:, :1], {}, "the model needs at least 2 dimensions"),
    ("no_rows", lambda x: x[:0], {}, "X has no rows"),
    ("text_cell", lambda x: np.where(np.arange(x.size).reshape(x.shape) == 7, "?", x)
     .astype(object), {}, "real numbers"),
    ("missing_exact", lambda x: np.where(np.arange(x.size).reshape(x.shape) == 5, np.nan, x),
     {"numerics": "exact"}, r"row 2, column 1; numerics='factorised' takes NaN"),
]


@pytest.mark.parametrize("name,make,options,message", BAD_ARRAYS, ids=[b[0] for b in BAD_ARRAYS])
def test_bad_arrays_are_refused_naming_the_cell(name, make, options, message):
    with pytest.raises(ValueError, match=message):
        exlatent.ExchangeableMixture(**options).fit(make(three_groups(n_dim=2)))


def test_bad_frames_are_refused_naming_the_column_or_cell():
    for name, frame, options, message in bad_frames():
        with pytest.raises(ValueError, match=message):
            exlatent.ExchangeableMixture(**options).fit(frame)


def test_new_data_of_another_width_is_refused():
    model = exlatent.ExchangeableMixture().fit(three_groups(n_dim=3))
    with pytest.raises(ValueError, match=r"X has 2 column\(s\); the model was fitted on 3"):
        model.predict_proba(three_groups(n_dim=2))
    with pytest.raises(exlatent.NotFittedError, match="not fitted yet"):
        exlatent.ExchangeableMixture().predict(three_groups())


@pytest.mark.parametrize("options,message", [
    ({"n_classes": 1}, "n_classes must be a whole number from 2"),
    ({"signs": "down"}, "signs must be 'auto', None"),
    ({"signs": (-1, 1)}, r"signs has 2 code\(s\) but classes = 3"),
    ({"numerics": "fast"}, "numerics must be 'factorised' or 'exact'"),
    ({"background": "mixed"}, "background must be 'uniform', 'product' or 'both'"),
    ({"n_init": 0}, "n_init must be a whole number from 1"),
    ({"random_state": "x", "n_init": 2}, "random_state must be None, a whole number"),
    # The C++ API's refusals, with its messages.
    ({"tol": -1.0}, r"^tol = -1: must be a number >= 0 and finite$"),
    ({"max_iter": -3}, r"^max_iter = -3: must be 0 or more$"),
    ({"numerics": "exact", "background": "product"}, "^the product background needs factorised numerics"),
])
def test_bad_parameters_are_refused_at_fit(options, message):
    with pytest.raises(ValueError, match=message):
        exlatent.ExchangeableMixture(**options).fit(three_groups())


def test_the_apis_refusal_carries_its_fields():
    with pytest.raises(exlatent.InvalidInputError) as caught:
        exlatent.ExchangeableMixture(numerics="exact", background="product").fit(three_groups())
    assert (caught.value.field, caught.value.other_field) == ("background", "numerics")


def test_a_fit_at_its_iteration_cap_warns_and_says_so():
    x = partial_sharing(7)
    with pytest.warns(exlatent.ConvergenceWarning, match="max_iter=3"):
        model = exlatent.ExchangeableMixture(max_iter=3).fit(x)
    assert model.n_iter_ == 3 and not model.converged_
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        model = exlatent.ExchangeableMixture().fit(x)
    assert model.converged_ and model.n_iter_ < 500


def test_parameters_repr_and_version():
    model = exlatent.ExchangeableMixture(n_classes=4, signs=None)
    assert repr(model) == "ExchangeableMixture(n_classes=4, signs=None)"
    assert repr(exlatent.ExchangeableMixture()) == "ExchangeableMixture()"
    params = model.get_params()
    assert params["n_classes"] == 4 and params["numerics"] == "factorised"
    assert model.set_params(max_iter=20, tol=1e-6) is model and model.max_iter == 20
    # A fitted model's repr stays one short line.
    model.set_params(max_iter=500).fit(partial_sharing(8, n_subj=100))
    assert "\n" not in repr(model) and len(repr(model)) < 80
    assert re.fullmatch(r"\d+\.\d+\.\d+", exlatent.__version__)


def test_sample_draws_from_the_fitted_model():
    x = partial_sharing(9, n_subj=600)
    model = exlatent.ExchangeableMixture(random_state=3).fit(x)
    drawn, patterns = model.sample(4000)
    assert drawn.shape == (4000, x.shape[1]) and patterns.shape == (4000, x.shape[1])
    again, _ = model.sample(4000)
    assert same_bits(drawn, again)  # the same seed, the same subjects
    # Refitted on its own draws the model finds its means again.
    refit = exlatent.ExchangeableMixture().fit(drawn)
    assert np.allclose(refit.means_, model.means_, atol=0.25)
    # The diagonal share of the draws is that of the weights.
    diagonal = np.all(patterns == patterns[:, :1], axis=1).mean()
    assert abs(diagonal - model.weights_.sum()) < 0.05


def test_fourteen_dimensions_fit_without_a_table():
    # 3**14 = 4,782,969 patterns: a table of these 3,000 subjects would take
    # 115 GB. The fit and every answer work in memory linear in N * J * K.
    rng = np.random.default_rng(14)
    n_subj, n_dim = 3000, 14
    classes = rng.choice(3, n_subj, p=[0.15, 0.7, 0.15])
    x = np.array([-2.5, 0.0, 2.5])[classes][:, None] + rng.normal(0, 1, (n_subj, n_dim))
    model = exlatent.ExchangeableMixture(max_iter=200).fit(x)
    proba = model.predict_proba(x)
    assert proba.shape == (n_subj, 4)
    assert np.mean(np.argmax(proba[:, :3], axis=1) == classes) > 0.95
    assert model.marginals(x).shape == (n_subj, n_dim, 3)
    assert np.isfinite(model.bic(x))


@pytest.mark.parametrize("n_classes,codes,names", [
    (3, (-1, 0, 1), ["down", "null", "up"]),
    (5, (-1, -1, 0, 1, 1), ["strong_down", "down", "null", "up", "strong_up"]),
    (4, None, ["class0", "class1", "class2", "class3"]),
])
def test_auto_signs_and_names_are_the_librarys(n_classes, codes, names):
    x = partial_sharing(12, n_subj=300, n_dim=3)
    model = exlatent.ExchangeableMixture(n_classes=n_classes, max_iter=30).fit(x)
    assert exlatent.default_class_signs(n_classes) == codes
    expected = None if codes is None else np.tile(codes, (3, 1))
    assert np.array_equal(model.sign_codes_, expected) if codes else model.sign_codes_ is None
    assert model.class_names_ == names
    assert set(model.predict(x)) <= {".".join(p) for p in
                                     itertools.product(names, repeat=3)}
    # The functional fit takes the same codes by default.
    assert np.array_equal(exlatent.fit(x, classes=n_classes, max_iter=30).params.mu, model.means_)


def test_functional_fit_matches_the_estimator():
    x = partial_sharing(10)
    model = exlatent.ExchangeableMixture().fit(x)
    result = exlatent.fit(x)
    assert same_bits(result.params.mu, model.means_)
    assert same_bits(result.loglik_history, model.loglik_history_)
    assert result.posterior is None  # no table unless asked for
    assert same_bits(result.diagonal, model.predict_proba(x)[:, :3])


WITHOUT_SKLEARN = r"""
import sys, warnings
sys.modules["sklearn"] = None   # as if scikit-learn were not installed
import numpy as np
import exlatent
model = exlatent.ExchangeableMixture(n_classes=4, signs=None, max_iter=2)
assert repr(model) == "ExchangeableMixture(n_classes=4, signs=None, max_iter=2)", repr(model)
assert model.get_params()["threads"] == 0
assert model.set_params(max_iter=3) is model and model.max_iter == 3
try:
    model.set_params(classes=3)
    raise SystemExit("set_params took an unknown name")
except ValueError as e:
    assert "invalid parameter 'classes'" in str(e)
with warnings.catch_warnings(record=True) as caught:
    warnings.simplefilter("always")
    model.fit(np.random.default_rng(1).normal(size=(100, 3)))
assert [w.category for w in caught] == [exlatent.ConvergenceWarning]
assert issubclass(exlatent.ConvergenceWarning, UserWarning)
print("ok")
"""


def test_the_estimator_works_without_scikit_learn():
    import subprocess
    import sys
    done = subprocess.run([sys.executable, "-P", "-c", WITHOUT_SKLEARN], capture_output=True,
                          text=True)
    assert done.stdout.strip() == "ok", done.stdout + done.stderr


def test_fits_on_several_python_threads_give_the_serial_bits():
    # The GIL is released during a fit: fits on other threads run meanwhile,
    # each with its own result.
    from concurrent.futures import ThreadPoolExecutor
    data = [partial_sharing(seed, n_subj=300) for seed in range(20, 24)]
    serial = [exlatent.ExchangeableMixture(threads=1).fit(x).means_ for x in data]
    with ThreadPoolExecutor(4) as pool:
        parallel = list(pool.map(lambda x: exlatent.ExchangeableMixture(threads=1).fit(x).means_,
                                 data))
    assert all(same_bits(a, b) for a, b in zip(serial, parallel))
