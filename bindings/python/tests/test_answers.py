"""The answers users came for, in Python as the command gives them on the
bundled example: the chosen start, the null and its diagnostic, the
concordant list with its FDRs, replication in r of J, the labels; and the
refusals."""

import json
import os
import re
import subprocess
import warnings
from pathlib import Path

import numpy as np
import pytest

import exlatent

pd = pytest.importorskip("pandas")

EXAMPLE = Path(os.environ.get("EXLATENT_SOURCE_DIR", Path(__file__).parents[3])) / "examples" \
    / "example.tsv"


def example():
    return pd.read_csv(EXAMPLE, sep="\t", index_col=0).drop(columns="truth")


def run_command(out, *options, data=EXAMPLE):
    """The command's fit of the example (or of `data`) into out: its summary."""
    command = os.environ.get("EXLATENT_COMMAND")
    if not command:
        pytest.skip("EXLATENT_COMMAND is not set (run through ctest with the command built)")
    done = subprocess.run([command, "fit", str(data), "--out", str(out), *options],
                          check=True, capture_output=True, text=True)
    return done.stdout


def tsv(path, index_col=0):
    # Doubles read back exactly (pandas' default parser rounds the last digit).
    return pd.read_csv(path, sep="\t", index_col=index_col, keep_default_na=False,
                       float_precision="round_trip")


def assert_same_table(ours, theirs):
    """The same rows in the same order, the same text, the same doubles (the
    command writes each double in its shortest form, which reads back
    exactly)."""
    assert list(ours.index) == list(theirs.index)
    assert list(ours.columns) == list(theirs.columns)
    for column in ours.columns:
        if theirs[column].dtype == object:
            assert list(ours[column]) == list(theirs[column]), column
        else:
            assert np.array_equal(ours[column].to_numpy(np.float64),
                                  theirs[column].to_numpy(np.float64)), column


@pytest.fixture(scope="module")
def command_fit(tmp_path_factory):
    out = tmp_path_factory.mktemp("example")
    summary = run_command(out, "--fdr", "0.05", "--replicated", "2")
    return out, summary


@pytest.fixture(scope="module")
def python_fit():
    x = example()
    return x, exlatent.fit(x)


def test_fit_starts_fits_and_labels_as_the_command(command_fit, python_fit):
    out, summary = command_fit
    x, result = python_fit
    params = json.loads((out / "params.json").read_text())
    # The same start chosen: the summary names it where it is not the
    # quantile rule, and the fits from it agree to the bit.
    choice = result.start_choice
    said = re.search(r"started from class placement (.+) with non-diagonal mass (\S+): the best of "
                     r"(\d+) candidate starts after (\d+) iterations on (\d+) subjects "
                     r"\(log-likelihood (\S+) there; the quantile rule (\S+)\)", summary)
    assert said, summary
    assert said.groups() == (choice.placement, f"{choice.nondiagonal_mass:g}",
                             str(len(choice.candidates)), str(choice.iterations),
                             str(choice.subjects),
                             f"{choice.candidates[choice.chosen]['loglik']:.4f}",
                             f"{choice.candidates[0]['loglik']:.4f}")
    assert result.loglik == params["loglik"] and result.iterations == params["iterations"]
    assert np.array_equal(result.params.mu, params["means"])
    # The command's default null, fitted per dimension.
    assert result.null == params["null"]["model"] == "empirical"
    assert np.array_equal(result.null_mean, params["null"]["means"])
    assert np.array_equal(result.null_sd, params["null"]["sds"])
    # Labels: the class names and every subject's pattern as subjects.tsv has them.
    assert result.class_names == params["class_names"] == ["down", "null", "up"]
    assert_same_table(result.subjects(), tsv(out / "subjects.tsv").drop(columns="truth"))
    model = exlatent.ExchangeableMixture().fit(x)
    assert list(model.predict(x)) == list(result.pattern_names())
    assert model.loglik_ == result.loglik and model.start_choice_ == result.start_choice
    assert np.array_equal(model.start_choice_.start.mu, result.start_choice.start.mu)
    assert np.array_equal(model.null_means_, result.null_mean)


def test_concordant_and_replicated_lists_are_the_commands(command_fit, python_fit):
    out, _ = command_fit
    x, result = python_fit
    concordant = result.concordant(x, fdr=0.05)
    assert_same_table(concordant, tsv(out / "concordant.tsv"))
    assert len(concordant) == 104 and concordant["running_fdr"].iloc[-1] <= 0.05
    assert_same_table(result.replicated(x, 2, level=0.05), tsv(out / "replicated.tsv"))
    model = exlatent.ExchangeableMixture().fit(x)
    assert_same_table(model.concordant(x), concordant)
    # An array gives a record array numbered by row, the same numbers.
    listed = result.concordant(x.to_numpy(), fdr=0.05)
    assert np.array_equal(x.index[listed.subject], concordant.index)
    assert np.array_equal(listed.running_fdr, concordant["running_fdr"])
    assert list(listed.direction) == list(concordant["direction"])


def test_replication_in_r_of_j_as_the_command(tmp_path, python_fit):
    # The command lists at one R a run: its posteriors for R = 1, 3 and 4
    # are the columns of the Python's N x J table.
    x, result = python_fit
    c = result.concordance(x)
    assert c.replicated.shape == (len(x), 4)
    for r in (1, 3, 4):
        run_command(tmp_path / str(r), "--replicated", str(r), "--quiet")
        theirs = tsv(tmp_path / str(r) / "replicated.tsv")
        assert_same_table(c.replicated_list(r, 0.05), theirs)
        rows = x.index.get_indexer(theirs.index)
        assert np.array_equal(c.replicated[rows, r - 1], theirs["posterior"].to_numpy())
    # Non-null in at least r of J falls as r grows; r = 1 holds every
    # concordant subject.
    assert np.all(np.diff(c.replicated, axis=1) <= 0)
    assert np.all(c.replicated[:, 0] >= c.up + c.down - 1e-12)


def test_choosing_k_gives_the_commands_models_table(tmp_path):
    x = example()
    for select in ("icl", "bic"):
        run_command(tmp_path / select, "--classes", "2:4", "--select", select, "--fdr", "0.05",
                    "--quiet")
        theirs = tsv(tmp_path / select / "models.tsv", index_col=None)
        result = exlatent.fit(x, classes=range(2, 5), select=select)
        assert_same_table(result.models, theirs)
        assert list(result.models["K"]) == [2, 3, 4] and len(result.class_names) == 3
        # The kept fit is the command's, with its answers.
        params = json.loads((tmp_path / select / "params.json").read_text())
        assert (params["classes"], result.loglik) == (3, params["loglik"])
        assert_same_table(result.concordant(x), tsv(tmp_path / select / "concordant.tsv"))
    model = exlatent.ExchangeableMixture(n_classes=[2, 3, 4]).fit(x.to_numpy())
    assert model.n_classes_ == 3 and model.loglik_ == result.loglik
    assert np.array_equal(model.models_.icl, result.models["icl"])


def test_missing_cells_answer_as_the_command(tmp_path):
    # Cells missing at random, NA in the command's table, NaN in Python's:
    # the same fit, lists and patterns.
    x = example()
    x = x.mask(np.random.default_rng(5).random(x.shape) < 0.05)
    data = tmp_path / "missing.tsv"
    x.to_csv(data, sep="\t", na_rep="NA")
    run_command(tmp_path / "out", "--fdr", "0.05", "--replicated", "3", "--quiet", data=data)
    result = exlatent.fit(x)
    out = tmp_path / "out"
    assert_same_table(result.concordant(x), tsv(out / "concordant.tsv"))
    assert_same_table(result.replicated(x, 3), tsv(out / "replicated.tsv"))
    assert_same_table(result.subjects(), tsv(out / "subjects.tsv"))
    assert set(result.replicated(x, 3)["observed"]) >= {3, 4}


def test_class_names_given_by_the_user_label_as_the_command(tmp_path):
    x = example()
    run_command(tmp_path, "--class-names", "low,mid,high", "--fdr", "0.05", "--quiet")
    result = exlatent.fit(x, class_names=["low", "mid", "high"])
    assert_same_table(result.subjects(), tsv(tmp_path / "subjects.tsv").drop(columns="truth"))
    assert set(result.pattern_names()) >= {"mid.mid.mid.mid", "high.high.high.high"}
    model = exlatent.ExchangeableMixture(class_names=("low", "mid", "high")).fit(x)
    assert list(model.predict(x)) == list(tsv(tmp_path / "subjects.tsv")["pattern"])


def test_null_fit_and_its_advice():
    # A null that is wider and shifted, fitted with the N(0, 1) null: the
    # signed classes take it up, and the advice says to fit it.
    rng = np.random.default_rng(3)
    n = 4000
    signed = rng.random(n) < 0.1
    x = np.where(signed[:, None], rng.choice([-3.0, 3.0], n)[:, None], 0.3) \
        + rng.normal(0, 1, (n, 3)) * np.where(signed[:, None], 1.0, 1.25)
    theoretical = exlatent.fit(x, null="theoretical")
    diagnosis = theoretical.null_fit(x)
    assert theoretical.null == "theoretical" and np.array_equal(theoretical.null_sd, [1, 1, 1])
    assert not diagnosis.fits and diagnosis.misfit.all()
    assert "fit again with null='empirical'" in diagnosis.advice
    assert diagnosis.table(frame=False).dimension.tolist() == ["d1", "d2", "d3"]
    empirical = exlatent.fit(x, null="empirical")
    assert empirical.null == "empirical"
    assert np.all(np.abs(empirical.null_mean - 0.3) < 0.1)
    assert np.all(np.abs(empirical.null_sd - 1.25) < 0.1)
    assert empirical.null_fit(x).absorbed.sum() == 0
    assert len(theoretical.concordant(x)) > 2 * len(empirical.concordant(x))


@pytest.mark.parametrize("options,answer,message", [
    # No class coded 0: nothing to measure concordance against (the API's words).
    ({"signs": None}, "concordant", "no class is coded 0 \\(null\\) on dimension 1"),
    ({"classes": 2, "signs": (-1, 1)}, "concordant", "no class is coded 0 \\(null\\) on dimension 1"),
    ({"classes": 4}, "replicated", "no class is coded 0 \\(null\\) on dimension 1"),
    ({"signs": None}, "null_fit", "no class is coded 0 \\(null\\) on dimension 1"),
])
def test_answers_need_a_null_class(options, answer, message):
    x = example().to_numpy()[:400]
    result = exlatent.fit(x, **options)
    call = {"concordant": lambda: result.concordant(x),
            "replicated": lambda: result.replicated(x, 2),
            "null_fit": lambda: result.null_fit(x)}[answer]
    with pytest.raises(ValueError, match=message):
        call()


@pytest.mark.parametrize("call,message", [
    (lambda x: exlatent.fit(x, null="fitted"), "null must be None, 'theoretical' or 'empirical'"),
    (lambda x: exlatent.fit(x, numerics="exact", null="empirical"), "empirical"),
    (lambda x: exlatent.fit(x, signs=None, null="empirical"), "empirical"),
    (lambda x: exlatent.fit(x, class_names=["a", "a", "b"]), "class"),
    (lambda x: exlatent.fit(x, class_names="abc"), "class_names must be a sequence"),
    (lambda x: exlatent.fit(x).concordant(x, fdr=1.5), "between 0 and 1"),
    (lambda x: exlatent.fit(x).replicated(x, 5), "r must be a whole number from 1 to the 4"),
    (lambda x: exlatent.fit(x).concordance(x, replication=False).replicated_list(1),
     "replication was not computed"),
    (lambda x: exlatent.fit(x, classes=range(2, 4), select="aic"), "select must be 'icl' or 'bic'"),
    (lambda x: exlatent.fit(x, classes=[]), "is empty"),
    (lambda x: exlatent.fit(x, classes=[3, 1]), "classes"),
    (lambda x: exlatent.fit(x, classes=range(2, 4), signs=(-1, 0, 1)), "not one list of codes"),
    (lambda x: exlatent.fit(x, classes=range(2, 4), class_names=["a", "b"]), "class_names"),
    (lambda x: exlatent.fit(x, classes=range(2, 4), start=exlatent.default_start(x)),
     "start gives one K"),
    (lambda x: exlatent.ExchangeableMixture(n_classes=range(2, 4), class_names=["a", "b"]).fit(x),
     "class_names"),
])
def test_refusals(call, message):
    with pytest.raises(ValueError, match=message):
        call(example().to_numpy()[:400])


def test_a_fit_without_mass_while_subjects_differ_warns_as_the_command():
    """5 % of the subjects up on dimension 1 only, the rest on diagonal
    patterns: parameters with no mass off the diagonal are likely a poor
    optimum, in the library's words; the bundled example's fit is not."""
    g = np.random.default_rng(3)
    n = 3000
    u = g.random(n)
    kind = np.where(u < 0.05, -1, np.where(u < 0.85, 0, np.where(u < 0.95, 1, 2)))
    mean = np.repeat((3.0 * np.where(kind == 2, 0, kind))[:, None], 4, axis=1)
    mean[kind == 2, 0] = 3.0
    x = mean + g.standard_normal((n, 4))
    start = exlatent.Params(pi_diag=np.array([0.05, 0.85, 0.1 - 1e-9]), delta=0.0,
                            mu=np.tile([-3.0, 0.0, 3.0], (4, 1)), sigma2=np.ones((4, 3)),
                            nondiagonal_mass=1e-9)
    with pytest.warns(exlatent.PoorOptimumWarning) as said:
        exlatent.fit(x, start=start, max_iter=0)
    message = str(said[0].message)
    assert message.startswith("the non-diagonal mass is 1e-09, yet ")
    assert "likely a poor optimum: try starts=10" in message
    assert said[0].filename == __file__  # told at the caller's line
    model = exlatent.ExchangeableMixture()
    with warnings.catch_warnings():
        warnings.simplefilter("error", exlatent.PoorOptimumWarning)
        model.fit(example())
    assert not model.diagonal_check_["poor_optimum"]


def test_a_heavy_tailed_null_is_advised_and_split_as_the_command(tmp_path):
    """Null z-scores with t(4) tails: one fitted normal null leaves too many
    null cells in the tails, in the command's words with this package's
    remedy, and null_classes=2 fits the command's --null-classes 2 bit for
    bit (the same codes, start, product background and lists)."""
    g = np.random.default_rng(5)
    n = 3000
    values = g.standard_t(4, (n, 3)) / np.sqrt(2)
    signed = g.random(n)
    values[signed < 0.05] += 3
    values[(signed >= 0.05) & (signed < 0.1)] -= 3
    x = pd.DataFrame(values, index=pd.Index([f"s{i}" for i in range(n)], name="id"),
                     columns=["d1", "d2", "d3"])
    data = tmp_path / "t4.tsv"
    x.to_csv(data, sep="\t", float_format="%.17g")
    x = tsv(data)
    summary = run_command(tmp_path / "one", "--fdr", "0.05", data=data)
    said = [line for line in summary.splitlines() if line.startswith("heavy tails:")]
    assert len(said) == 1
    advice = exlatent.fit(x).null_fit(x).advice
    assert said[0].replace("; try --null-classes 2", "; try null_classes=2") in advice.splitlines()

    run_command(tmp_path / "two", "--null-classes", "2", "--fdr", "0.05", "--quiet", data=data)
    two = exlatent.fit(x, null_classes=2)
    assert two.class_names == ["down", "null", "null_wide", "up"] and two.background == "product"
    assert_same_table(two.concordant(x), tsv(tmp_path / "two" / "concordant.tsv"))
    assert_same_table(two.subjects(), tsv(tmp_path / "two" / "subjects.tsv"))
    with pytest.raises(ValueError, match="needs null='empirical'"):
        exlatent.fit(x, null_classes=2, null="theoretical")
