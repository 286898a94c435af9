"""exlatent.fit, exlatent.posterior and exlatent.default_start: the C++ API's
fit and evaluation on numpy arrays, a thin layer over the compiled module
that exlatent.ExchangeableMixture uses too."""

import sys
import warnings
from dataclasses import dataclass

import numpy as np

from . import _answers, _checks, _core, _data, _labels


class FitBreakdown(RuntimeError):
    """A subject likelihood or a parameter stopped being usable: `what` says
    where, `subject` (counted from 0, None for a parameter) and `iteration`
    (0 = the starting pass) are the API's fields."""

    def __init__(self, message, what=None, subject=None, iteration=None):
        super().__init__(message)
        self.what = what if what is not None else message
        self.subject = subject
        self.iteration = iteration


class ConvergenceWarning(UserWarning):
    """A fit stopped at its iteration cap before it converged."""


try:  # scikit-learn's, when it is there, so that its filters apply
    from sklearn.exceptions import ConvergenceWarning  # noqa: F811
except ImportError:
    pass


class PoorOptimumWarning(UserWarning):
    """A fit that put no mass off the diagonal while subjects are, each
    dimension read on its own, clearly in different classes: likely a poor
    optimum (the library's diagonal_check, as the command's summary warns)."""


def _warn_poor_optimum(data, params, stacklevel=4):
    """Warns, and returns the library's check of the fit's diagonal."""
    check = _core.diagonal_check(data, params)
    if check["poor_optimum"]:
        warnings.warn(check["statement"] + ": try starts=10 or a start= with a larger "
                      "nondiagonal_mass", PoorOptimumWarning, stacklevel=stacklevel)
    return check


def _warn_cap(max_iter, tol):
    warnings.warn(f"the fit stopped at its iteration cap, max_iter={max_iter}, before the "
                  f"log-likelihood changed by less than tol={tol:g}; raise max_iter or tol",
                  ConvergenceWarning, stacklevel=3)


def _raise_breakdown(breakdown, during_fit):
    if breakdown is None:
        return
    text = breakdown["what"]
    if during_fit:
        text = f"the fit broke down: {text}; try other starting values"
    raise FitBreakdown(text, breakdown["what"], breakdown["subject"], breakdown["iteration"])


@dataclass
class Params:
    """pi_diag (K,), delta, mu and sigma2 (J, K): rows are dimensions.

    nondiagonal_mass is the prior mass of all K**J - K non-diagonal patterns
    together, (K**J - K) * delta: factorised fits work with it, since delta
    underflows to 0 at large J; None means "derive it from delta".
    background_weights (K,), summing to 1, is the product background of
    background="product" fits; None is the exchangeable prior.
    """
    pi_diag: np.ndarray
    delta: float
    mu: np.ndarray
    sigma2: np.ndarray
    nondiagonal_mass: float = None
    background_weights: np.ndarray = None

    def mass(self):
        """nondiagonal_mass, or (K**J - K) * delta when it is None."""
        if self.nondiagonal_mass is not None:
            return float(self.nondiagonal_mass)
        return _core.mass_of_delta(float(self.delta), len(self.pi_diag), np.shape(self.mu)[0])


def _params(core):
    return Params(core["pi_diag"], core["delta"], core["mu"], core["sigma2"],
                  nondiagonal_mass=core["nondiagonal_mass"],
                  background_weights=core["background_weights"])


def _core_params(params, label="params", n_class=None, n_dim=None):
    """The mapping the compiled module reads, from a Params or a mapping; with
    n_class and n_dim, its arrays' shapes checked (the API reads them flat)."""
    if isinstance(params, Params):
        params = vars(params)
    if not hasattr(params, "keys"):
        raise ValueError(f"{label} must be None, a Params or a mapping of starting values")
    missing = [k for k in ("pi_diag", "mu", "sigma2") if k not in params]
    if params.get("nondiagonal_mass") is None and "delta" not in params:
        missing.insert(0, "delta")
    if missing:
        raise ValueError(f"{label} lacks {', '.join(missing)}"
                         + (" (give delta or nondiagonal_mass)" if "delta" in missing else ""))
    out = {}
    for key in ("pi_diag", "mu", "sigma2", "background_weights"):
        value = params.get(key)
        out[key] = None if value is None else _checks.reals(value, f"{label}['{key}']")
    for key in ("delta", "nondiagonal_mass"):
        value = params.get(key)
        out[key] = None if value is None else float(_checks.reals(value, f"{label}['{key}']"))
    if n_class is not None:
        shapes = {"pi_diag": (n_class,), "mu": (n_dim, n_class), "sigma2": (n_dim, n_class),
                  "background_weights": (n_class,)}
        for key, shape in shapes.items():
            if out[key] is not None and out[key].shape != shape:
                raise ValueError(f"{label}['{key}'] has shape {out[key].shape}, expected {shape}")
    return out


@dataclass
class FitResult:
    """A fit. posterior is the (N, K**J) table when it was kept (exact
    numerics by default: of the last iteration; factorised with
    keep_posterior=True: at the fitted parameters), else None. pattern,
    best_posterior and diagonal summarise every subject's posterior
    (factorised: at the fitted parameters; exact: of the last iteration's
    table); log10_delta is finite where params.delta underflows to 0; with
    marginals=True, marginals[s, j, k] are the per-dimension class
    posteriors."""
    params: Params
    posterior: np.ndarray        # (N, K**J), columns in pattern-index order, or None
    loglik: float                # log-likelihood of params
    loglik_history: np.ndarray   # [0] the start, [i] after iteration i
    iterations: int
    converged: bool
    n_free_parameters: int
    bic: float
    aic: float
    numerics: str = "exact"
    log10_delta: float = None
    pattern: np.ndarray = None         # (N, J) classes of the most probable pattern
    best_posterior: np.ndarray = None  # (N,) its posterior
    diagonal: np.ndarray = None        # (N, K) posterior of each diagonal pattern
    marginals: np.ndarray = None       # (N, J, K) with marginals=True
    ending: str = None                 # "converged" or "iteration cap"
    starts: list = None                # one report per start
    threads: int = None                # the worker threads the fit ran on
    signs: np.ndarray = None           # the (J, K) codes it ran with, or None
    background: str = None             # the prior it ran under: "uniform" or "product"
    backgrounds: list = None           # background="both": each prior's fit, uniform first
    null: str = "theoretical"          # the null class: "theoretical" (N(0, 1)) or "empirical"
    null_mean: np.ndarray = None       # (J,) the fitted null's mean on each dimension, or None
    null_sd: np.ndarray = None         # (J,) and its standard deviation (no class coded 0: None)
    start_choice: object = None        # how the default start was chosen (a StartChoice), or None
    class_names: list = None           # one name per class, as every interface names them
    models: object = None              # classes=range: the models table, one row per K
    index: object = None               # the data frame's index, or None
    dimension_names: list = None       # the data frame's column names, or d1 .. dJ

    def _codes(self):
        return None if self.signs is None else np.asarray(self.signs, np.int32)

    def _table(self, x):
        n_dim = np.shape(self.params.mu)[0]
        return _data.table(x, "x", missing_allowed=True, n_dims=n_dim)

    def pattern_names(self):
        """(N,): each subject's most probable pattern by its classes' names,
        dimension 1 first ("down.null.up"), as the command's subjects.tsv
        writes it."""
        if self.pattern is None:
            return None
        return _labels.pattern_names(self.pattern, self.class_names)

    def subjects(self):
        """The command's subjects.tsv as a table: each subject's most
        probable pattern (named), its posterior, and the posterior of each
        diagonal pattern (diagonal_<class name>)."""
        columns = {"pattern": self.pattern_names(), "posterior": self.best_posterior}
        for k, name in enumerate(self.class_names):
            columns[f"diagonal_{name}"] = self.diagonal[:, k]
        return _answers.table(columns, index=self.index)

    def null_fit(self, x, threads=0):
        """How each dimension's null class fits the subjects of x (the data
        of the fit, or others) at the fitted parameters: a NullFit, with its
        advice when it misfits. Refused (ValueError) without a class coded 0."""
        t = self._table(x)
        return _answers.null_fit(t.values, _core_params(self.params), self._codes(), self.null,
                                 t.dimension_names(), _threads(threads))

    def concordance(self, x, replication=True, threads=0):
        """Concordance with an error rate for the subjects of x at the fitted
        parameters (a Concordance: local FDRs, the ranked list and its
        running FDR, and with replication the r-of-J posteriors). Refused
        (ValueError) without a class coded 0."""
        t = self._table(x)
        return _answers.concordance(t.values, _core_params(self.params), self._codes(),
                                    _flag(replication, "replication"), _threads(threads), t.index)

    def concordant(self, x, fdr=0.05):
        """The subjects of x concordant at a Bayesian FDR of `fdr`, most
        concordant first, as the command's concordant.tsv: subject,
        direction, posterior, local_fdr, running_fdr."""
        return self.concordance(x, replication=False).concordant(fdr)

    def replicated(self, x, r, level=0.05):
        """The subjects of x non-null in at least r of their observed
        dimensions, listed while the list's Bayesian FDR stays at most
        `level`, as the command's replicated.tsv: subject, observed,
        posterior, local_fdr, running_fdr."""
        return self.concordance(x, replication=True).replicated_list(r, level)

    def marginal_labels(self, dimension_names=None):
        """The names of the J * K per-dimension posterior columns, dimension by
        dimension ("<dimension>:<class>", the C++ API's labels); dimensions are
        named d1 .. dJ unless dimension_names gives them."""
        n_dim, n_class = np.shape(self.params.mu)
        names = dimension_names or [f"d{j + 1}" for j in range(n_dim)]
        if len(names) != n_dim:
            raise ValueError(f"dimension_names has {len(names)} names for {n_dim} dimensions")
        return [dimension_class_label(str(name), k) for name in names for k in range(n_class)]

    def diagonal_posterior(self):
        """(N, K): the posterior of each subject's diagonal patterns."""
        return self.diagonal

    def predict(self, x):
        """(N, K**J): the posterior table of the subjects of x under params."""
        return posterior(x, self.params, numerics=self.numerics)

    def best_pattern(self):
        """(N, J): the classes of each subject's most probable pattern."""
        return self.pattern


def dimension_class_label(dimension, class_index):
    """The C++ API's name of the per-dimension posterior column of class
    `class_index` on the dimension named `dimension`: "<dimension>:<class>"."""
    if isinstance(class_index, bool) or not isinstance(class_index, (int, np.integer)) \
            or class_index < 0:
        raise ValueError(f"class_index must be a whole number from 0, not {class_index!r}")
    return _core.dimension_class_label(str(dimension), int(class_index))


def _signs(signs, n_class, n_dim):
    """The (J, K) codes of `signs`: "auto" is the library's default codes for
    n_class classes."""
    if isinstance(signs, str):
        if signs != "auto":
            raise ValueError(f"signs must be 'auto', None, one code per class or a "
                             f"(dimensions, classes) array, not {signs!r}")
        signs = _labels.default_class_signs(n_class)
    return _checks.sign_codes(signs, n_class, n_dim)


def default_start(x, classes=3, signs="auto"):
    """The library's deterministic starting values for `classes` classes on x
    (NaN cells are left out of its quantiles and variances)."""
    data = _data.table(x, "x", missing_allowed=True).values
    n_class = _checks.whole_number(classes, "classes", 2)
    codes = _signs(signs, n_class, data.shape[1])
    return _params(_core.default_start(data, n_class, codes))


def posterior(x, params, numerics="exact", signs=None, threads=0):
    """The posterior table (N, K**J) of the subjects of x under params, as an
    expectation step computes it (unconstrained unless signs are given); with
    numerics="factorised" by the factorised engine (NaN cells allowed)."""
    _checks.numerics(numerics)
    data = _data.table(x, "x", missing_allowed=numerics == "factorised").values
    n_class = np.size(params.pi_diag if isinstance(params, Params) else params["pi_diag"])
    mu_shape = np.shape(params.mu if isinstance(params, Params) else params["mu"])
    if mu_shape != (data.shape[1], n_class):
        raise ValueError(f"x has {data.shape[1]} column(s) but params.mu has shape "
                         f"{mu_shape}; it must be (dimensions, classes)")
    core = _core_params(params, "params", n_class, data.shape[1])
    codes = _checks.sign_codes(signs, n_class, data.shape[1])
    threads = _checks.whole_number(threads, "threads", 0, 4096)
    answers = _core.evaluate(data, core, numerics, codes, threads, summaries=True,
                             keep_posterior=True, marginals=False)
    _raise_breakdown(answers["breakdown"], during_fit=False)
    return answers["posterior"]


def _threads(threads):
    return _checks.whole_number(threads, "threads", 0, 4096)


def _flag(value, name):
    if not isinstance(value, bool):
        raise ValueError(f"{name} must be True or False, not {value!r}")
    return value


def fit(x, classes=3, signs="auto", order="e", start=None, max_iter=500, tol=1e-8,
        threads=0, trace=False, numerics="factorised", background=None, marginals=False,
        starts=1, seed=0, keep_posterior=None, progress=None, null=None, class_names=None,
        select="icl", null_classes=1):
    """Fits the exchangeable latent-class model to x (subjects x dimensions) by EM.

    numerics: "factorised" (the default) computes the EM steps from
    per-dimension products, O(N J K) per iteration, for any number of
    dimensions, with NaN cells in x as missing (integrated out) and no
    underflow for subjects far from every class; it agrees with "exact" to
    about 1e-12 relative, not bit for bit. "exact" gives the exported drivers'
    bits (and their trace) by enumerating the K**J patterns. background
    (factorised only): "uniform", the exchangeable prior, "product", which
    also fits K background class weights, or "both": a fit under each, the
    lower BIC kept (result.background says which; result.backgrounds holds
    each one's loglik, bic, iterations and ending). marginals (factorised only): also
    return the per-dimension class posteriors, result.marginals (N, J, K).

    signs: "auto" (the library's default codes for `classes`: -1, 0, 1 for
    three), None (no constraints), one code per class, or a (dimensions,
    classes) array; -1 keeps a mean <= 0, 1 keeps it >= 0, 0 fixes the cell at mean 0 and
    variance 1. order: "e" starts every iteration with the expectation step, "m"
    with the maximisation step, from start["posterior"] (exact numerics; by
    default the table of one expectation step at the start). start: None for
    the command's default start (the best of the library's candidate starts
    after a short run each; result.start_choice says which), a Params (e.g.
    exlatent.default_start(x), the quantile rule alone), or a mapping with
    pi_diag, delta (or nondiagonal_mass), mu, sigma2. starts, seed: several starts, the
    others seeded perturbations of the first; the best is kept. threads:
    worker threads, 0 (the default) to choose them from the CPUs this process
    may use, any other count as given; the result does not depend on it.
    trace: print the drivers' trace on standard output (exact numerics only).
    keep_posterior: return the N x K**J table (result.posterior); by default
    with exact numerics (as the drivers return it) and not with factorised
    ones, whose memory then does not grow with K**J. progress: called as
    progress(start, iteration, loglik) after every likelihood pass.

    null: the classes coded 0, "theoretical" (fixed at N(0, 1)) or
    "empirical" (factorised numerics: each dimension's null mean and
    variance fitted, the signed classes kept below and above it); None
    (the default) is the command's: empirical with factorised numerics and
    a class coded 0, else theoretical. result.null_mean and result.null_sd
    give the fitted null; result.null_fit(x) how well it fits.
    null_classes: with 2 or more, the class coded 0 is repeated that many
    times (classes grows by null_classes - 1): under the empirical null they
    share each dimension's mean with variances of their own, a normal scale
    mixture whose heavier tails fit z-scores that a normal null does not
    (null_fit(x).advice says when); named null, null_wide, ... by spread. It
    is fitted under the product background unless background= says
    otherwise (background's default is "uniform" otherwise).
    class_names: one name per class, in class order, instead of the
    library's (down, null, up; class0, ...).

    classes=range(2, 6) (or any sequence): a fit for every K, each with its
    default sign codes (or signs=None), default null (or null=) and chosen
    default start; the one with the lowest criterion `select` ("icl", the
    default: BIC plus twice the classification entropy, or "bic") is
    returned, with result.models the table of every K (K, loglik,
    free_parameters, bic, icl, aic, iterations, ending).

    The answers at the fit: result.concordant(x, fdr=0.05) (the concordant
    subjects with their local and running FDRs), result.replicated(x, r)
    (non-null in at least r dimensions), result.concordance(x) (all of it),
    result.subjects() (patterns named as the command names them).

    Ctrl-C (SIGINT) ends the fit within one iteration with KeyboardInterrupt.
    """
    _checks.numerics(numerics)
    null_classes = _checks.whole_number(null_classes, "null_classes", 1)
    if background is None:
        background = "product" if null_classes > 1 else "uniform"
    if background not in ("uniform", "product", "both"):
        raise ValueError(f"background must be 'uniform', 'product' or 'both', not {background!r}")
    _flag(marginals, "marginals")
    _flag(trace, "trace")
    if keep_posterior is None:
        keep_posterior = numerics == "exact"
    _flag(keep_posterior, "keep_posterior")
    if numerics == "factorised" and trace:
        raise ValueError("trace needs numerics='exact': factorised numerics have no trace")
    if numerics == "exact":
        if background != "uniform":
            raise ValueError(f"background={background!r} needs numerics='factorised'")
        if marginals:
            raise ValueError("marginals needs numerics='factorised'")
    if progress is not None and not callable(progress):
        raise ValueError(f"progress must be callable, not {progress!r}")
    t = _data.table(x, "x", missing_allowed=numerics == "factorised")
    data = t.values
    n_dim = data.shape[1]
    several = _class_range(classes)
    if order not in ("e", "m"):
        raise ValueError(f"order must be 'e' or 'm', not {order!r}")
    max_iter = _checks.iteration_cap(max_iter)
    tol = _checks.tolerance(tol)
    threads = _threads(threads)
    starts = _checks.whole_number(starts, "starts", 1)
    seed = _checks.whole_number(seed, "seed", 0, 2**64 - 1)
    null = _null(null)
    names = _class_names(class_names)
    if select not in ("icl", "bic"):
        raise ValueError(f"select must be 'icl' or 'bic', not {select!r}")
    if several is not None:
        for given, what in ((start is not None, "start gives one K"),
                            (null_classes > 1, "null_classes splits the null of one K"),
                            (not isinstance(signs, str) and signs is not None,
                             "it takes each K's default sign codes (signs='auto') or signs=None, "
                             "not one list of codes"),
                            (trace, "trace follows one fit"),
                            (bool(names), "class_names names the classes of one K"),
                            (order != "e", "each K is fitted in order 'e'")):
            if given:
                raise ValueError(f"classes={classes!r} fits each K from its default start; {what}")
        r, choice, models = _fit_classes(data, several, signs, numerics, max_iter, tol, threads,
                                         background, starts, seed, keep_posterior, null, progress,
                                         select)
        codes = _signs(signs, len(r["params"]["pi_diag"]), n_dim)
        result = _result(r, t, codes, numerics, threads, marginals, names, choice, r["posterior"])
        result.models = _answers.models_table(models, frame=t.index is not None)
        return result
    n_class = _checks.whole_number(classes, "classes", 2)
    if null_classes > 1:
        signs, n_class = _null_mixture(signs, n_class, null_classes, numerics, null, start)
    codes = _signs(signs, n_class, n_dim)

    table = None
    choice = None
    if start is None:
        # The command's default start: the best of the API's candidates.
        chosen = _core.choose_start(data, n_class, codes, numerics, background, null, tol, threads)
        core = chosen["start"]
        choice = _answers.start_choice(chosen, _params(dict(core)))
        if codes is not None and null != "theoretical" and np.count_nonzero(codes == 0) > n_dim:
            # Several fitted null classes would stay alike from alike starts.
            core = _core.spread_null_classes(core, codes)
    else:
        core = _core_params(start, "start", n_class, n_dim)
        if numerics == "exact" and order == "m":
            given = start.get("posterior") if hasattr(start, "get") else None
            if given is None:
                raise ValueError("order 'm' starts from a posterior table: "
                                 "give start['posterior']")
            table = _checks.reals(given, "start['posterior']")
            if table.sum() == 0:
                raise ValueError("start['posterior'] must not sum to 0")
    if numerics == "exact" and order == "m" and table is None:
        # The table of one expectation step at the starting values.
        table = _core.evaluate(data, core, "exact", codes, threads, summaries=True,
                               keep_posterior=True, marginals=False)["posterior"]
    if background == "uniform":
        core["background_weights"] = None  # the exchangeable prior
    if trace:
        sys.stdout.flush()  # Python's buffered output first, then the trace
    r = _core.fit(data, core, numerics, order == "m", codes, max_iter, tol, threads,
                  background, starts, seed, keep_posterior, trace, table, progress, null)
    _raise_breakdown(r["breakdown"], during_fit=True)
    if r["ending"] == "iteration cap" and max_iter > 0:
        _warn_cap(max_iter, tol)
    posterior_table = r["posterior"]
    if numerics == "exact" and posterior_table is None and keep_posterior and order == "m":
        posterior_table = table  # no iteration: the table it started from
    return _result(r, t, codes, numerics, threads, marginals, names, choice, posterior_table)


def _null_mixture(signs, n_class, null_classes, numerics, null, start):
    """The class codes and K of null_classes=: the one class coded 0 of
    `signs` repeated, as the command's --null-classes repeats it."""
    what = f"null_classes={null_classes}"
    if numerics != "factorised":
        raise ValueError(f"{what} needs numerics='factorised': exact numerics fix the null at N(0, 1)")
    if null == "theoretical":
        raise ValueError(f"{what} fits the null's classes: it needs null='empirical', not "
                         f"'theoretical'")
    if start is not None:
        raise ValueError(f"{what}: start gives every class; give signs with the null's 0 repeated "
                         f"instead")
    if signs is None:
        raise ValueError(f"{what} splits the class coded 0; signs=None has none")
    if isinstance(signs, str):
        _signs(signs, n_class, 1)  # refuses any text but "auto"
        signs = _labels.default_class_signs(n_class)
        if signs is None:
            raise ValueError(f"{what} splits the class coded 0; {n_class} classes have no default "
                             f"codes: give signs with one 0")
    codes = np.asarray(signs)
    if codes.ndim != 1:
        raise ValueError(f"{what} takes one code per class, not a (dimensions, classes) array")
    mixed = _core.null_mixture_signs([int(c) for c in codes], null_classes)
    return tuple(mixed), len(mixed)


def _class_range(classes):
    """The numbers of classes of classes=range(2, 6) (or any sequence of
    whole numbers), or None for one number."""
    if isinstance(classes, (int, np.integer)) or isinstance(classes, (str, bytes)) \
            or not hasattr(classes, "__iter__"):
        return None
    several = [_checks.whole_number(k, "classes", 2) for k in classes]
    if not several:
        raise ValueError(f"classes={classes!r} is empty: give one number of classes or several")
    return several


def _fit_classes(data, several, signs, numerics, max_iter, tol, threads, background, starts, seed,
                 keep_posterior, null, progress, select):
    """Each K of `several` fitted as the command's --classes A:B fits it:
    the kept fit, its start choice and the models table's rows."""
    n_dim = data.shape[1]
    codes = [_signs(signs, k, n_dim) for k in several]
    out = _core.fit_classes(data, several, codes, numerics, max_iter, tol, threads, background,
                            starts, seed, keep_posterior, null, progress, select)
    if out["broken"] is not None:
        b = out["fit"]["breakdown"]
        raise FitBreakdown(f"the fit of {out['broken']} classes broke down: {b['what']}; try "
                           f"other numbers of classes", b["what"], b["subject"], b["iteration"])
    r = out["fit"]
    if r["ending"] == "iteration cap" and max_iter > 0:
        _warn_cap(max_iter, tol)
    chosen = out["start_choice"]
    choice = _answers.start_choice(chosen, _params(dict(chosen["start"])))
    return r, choice, out["rows"]


def _null(null):
    """The null of `null=`: "" for the library's default."""
    if null is None:
        return ""
    if null not in ("theoretical", "empirical"):
        raise ValueError(f"null must be None, 'theoretical' or 'empirical', not {null!r}")
    return null


def _class_names(names):
    if names is None:
        return []
    if isinstance(names, str) or not all(isinstance(n, str) for n in names):
        raise ValueError(f"class_names must be a sequence of names (strings), not {names!r}")
    return list(names)


def _has_null_class(codes):
    return codes is not None and bool(np.all(np.any(np.asarray(codes) == 0, axis=1)))


def _result(r, t, codes, numerics, threads, marginals, names, choice, posterior_table=None):
    """The FitResult of the compiled module's fit `r` of the table t."""
    data = t.values
    params = _params(r["params"])
    answers = r["subjects"]
    marginal = None
    if marginals:
        marginal = _core.evaluate(data, r["params"], "factorised", None, threads,
                                  summaries=False, keep_posterior=False,
                                  marginals=True)["marginals"]
    labels = _core.class_names(r["params"], codes, names)
    _warn_poor_optimum(data, r["params"], stacklevel=4)
    null_mean = null_sd = None
    if _has_null_class(codes):
        fitted = _core.null_fit(data, r["params"], codes, threads)
        null_mean, null_sd = fitted["mean"], fitted["sd"]
    return FitResult(
        params=params, posterior=posterior_table, loglik=r["loglik"],
        loglik_history=r["loglik_history"], iterations=r["iterations"],
        converged=r["converged"], n_free_parameters=r["n_free_parameters"], bic=r["bic"],
        aic=r["aic"], numerics=numerics, log10_delta=r["params"]["log10_delta"],
        pattern=answers["best_pattern"].astype(np.int32) if len(answers["best_posterior"])
        else None,
        best_posterior=answers["best_posterior"], diagonal=answers["diagonal"],
        marginals=marginal, ending=r["ending"], starts=r["starts"], threads=r["threads"],
        signs=codes, background=r["background"], backgrounds=r["backgrounds"] or None,
        null=r["null"], null_mean=null_mean, null_sd=null_sd, start_choice=choice,
        class_names=list(labels), index=t.index, dimension_names=t.dimension_names())
