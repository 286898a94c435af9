"""The answers of a fit, from the C++ API: which start it chose, how the null
class fits each dimension, concordance with an error rate, replication in r
of J dimensions, and the table of models when several numbers of classes
were fitted.

Tables come back as the package's other answers do: a pandas data frame
indexed by the subjects (or dimensions) when the data were a frame, else a
numpy record array whose "subject" field is the row number, from 0."""

from dataclasses import dataclass, field

import numpy as np

from . import _checks, _core


def table(columns, index=None, index_name="subject"):
    """A table of equal-length columns (a dict, in order): a data frame
    indexed by `index` when it is given (the data were a frame; the column
    `index_name` is then the index), else a record array whose first field
    is `index_name` (the row numbers unless the columns hold it; no such
    field when index_name is None)."""
    if index is not None:
        import pandas as pd
        columns = {k: v for k, v in columns.items() if k != index_name}
        frame = pd.DataFrame(columns, index=index)
        if frame.index.name is None and index_name is not None:
            frame.index.name = index_name
        return frame
    names = [k for k in columns if k != index_name]
    arrays = [np.asarray(columns[k]) for k in names]
    if index_name is not None:
        n = len(next(iter(columns.values()))) if columns else 0
        rows = columns.get(index_name)
        arrays.insert(0, np.arange(n) if rows is None else np.asarray(rows))
        names.insert(0, index_name)
    return np.rec.fromarrays(arrays, names=names)


def _rows(index, picks):
    """The subjects at `picks` (row numbers): the frame's labels, or None."""
    return None if index is None else index[np.asarray(picks, dtype=np.intp)]


@dataclass
class StartChoice:
    """How the default start was chosen: each candidate start (its class
    placement, non-diagonal mass, the log-likelihood after `iterations`
    iterations on `subjects` subjects, and how that short run ended), in the
    order they were tried, which of them the fit started from, and its
    starting values (a Params)."""
    candidates: list
    chosen: int
    subjects: int
    iterations: int
    start: object = field(default=None, repr=False, compare=False)

    @property
    def placement(self):
        """The chosen candidate's class placement ("quantiles", "tails 0.05", ...)."""
        return self.candidates[self.chosen]["placement"]

    @property
    def nondiagonal_mass(self):
        """The chosen candidate's starting non-diagonal mass."""
        return self.candidates[self.chosen]["nondiagonal_mass"]

    def table(self):
        """One row per candidate: placement, nondiagonal_mass, loglik, ending."""
        keys = ("placement", "nondiagonal_mass", "loglik", "ending")
        return table({k: [c[k] for c in self.candidates] for k in keys}, index_name="candidate")


def start_choice(core, params):
    return StartChoice(list(core["candidates"]), int(core["chosen"]), int(core["subjects"]),
                       int(core["iterations"]), params)


_NULL_FIELDS = ("mean", "sd", "implied_mean", "implied_sd", "tail_share", "cells", "central_mean",
                "central_sd", "model_central_mean", "model_central_sd", "nearest_signed",
                "central_cells", "central_nonnull", "misfit", "absorbed")


# The remedy of a finding, as this package spells it.
_REMEDIES = {"": "", "empirical_null": "; fit again with null='empirical'",
             "two_null_classes": "; try null_classes=2"}


@dataclass
class NullFit:
    """How each dimension's null class (the classes coded 0) describes the
    cells the fit gives it, weighting every cell by its null posterior:
    the null of the fit (mean, sd), the weighted moments of its cells
    (implied_mean, implied_sd), their share beyond 1.96 sd (tail_share, 0.05
    expected), the median and spread of the data against the fitted model's
    (central_*, model_central_*), the nearest signed class in null sd
    (nearest_signed) and the share of the central cells called signed
    (central_nonnull). misfit and absorbed per dimension are the API's
    verdict; advice says what to do about a misfit (None when every
    dimension fits)."""
    dimensions: list
    null: str
    values: dict = field(repr=False)
    # The library's findings, (statement, remedy) pairs (null_fit_advice).
    findings: list = field(default_factory=list, repr=False)

    def __getattr__(self, name):
        values = self.__dict__.get("values")
        if values is not None and name in values:
            return values[name]
        raise AttributeError(f"{type(self).__name__} has no attribute {name!r}")

    @property
    def fits(self):
        """True when the null fits every dimension."""
        return not bool(np.any(self.values["misfit"]))

    @property
    def advice(self):
        """What the findings mean and what to do, in the library's words as
        the command's summary gives them, with this package's spelling of
        the remedy; None when nothing is amiss."""
        if not self.findings:
            return None
        return "\n".join(statement + _REMEDIES[remedy] for statement, remedy in self.findings)

    def table(self, frame=None):
        """One row per dimension, every field a column; a data frame indexed
        by the dimension names when frame is True (by default when pandas
        is importable)."""
        if frame is None:
            try:
                import pandas  # noqa: F401
                frame = True
            except ImportError:
                frame = False
        columns = {k: self.values[k] for k in _NULL_FIELDS}
        if frame:
            import pandas as pd
            return table(columns, pd.Index(self.dimensions, name="dimension"))
        return table({"dimension": np.array(self.dimensions, dtype=object), **columns},
                     index_name="dimension")


def null_fit(data, params, codes, null, dimensions, threads=0):
    dimensions = [str(d) for d in dimensions]
    values = _core.null_fit(data, params, codes, threads, dimensions, null)
    return NullFit(dimensions, null, {k: values[k] for k in _NULL_FIELDS},
                   [tuple(a) for a in values["advice"]])


class Concordance:
    """Concordance with an error rate at fitted parameters.

    up[s], down[s]: the posterior that every observed dimension of subject s
    is in a class coded 1 (coded -1); local_fdr[s] = 1 - up - down, the
    posterior that calling it concordant is false; direction[s]: 1 up, -1
    down (the likelier), 0 nothing observed. order: the subjects by
    increasing local FDR; running_fdr[i]: the Bayesian FDR (mean local FDR)
    of the list of the first i + 1 of them. replicated (N, J), when asked
    for: replicated[s, r - 1] is the posterior that s is non-null in at
    least r of its observed dimensions (observed[s])."""

    def __init__(self, core, index=None):
        self._core = core
        self.index = index
        for name in ("up", "down", "local_fdr", "direction", "order", "running_fdr", "observed",
                     "replicated"):
            setattr(self, name, getattr(core, name))

    def __repr__(self):
        return (f"Concordance({len(self.up)} subjects, {self.list_size(0.05)} concordant at "
                f"FDR 0.05)")

    def list_size(self, fdr=0.05):
        """The size of the largest list (the first of `order`) whose Bayesian
        FDR is at most `fdr`."""
        return self._core.list_size(_level(fdr, "fdr"))

    def concordant(self, fdr=0.05):
        """The concordant subjects at a Bayesian FDR of `fdr`, most
        concordant first: subject, direction ("up" or "down"), posterior
        (of that direction), local_fdr, running_fdr."""
        n = self.list_size(fdr)
        picks = self.order[:n]
        up = self.direction[picks] > 0
        return table({"subject": picks if self.index is None else _rows(self.index, picks),
                      "direction": np.where(up, "up", "down"),
                      "posterior": np.where(up, self.up[picks], self.down[picks]),
                      "local_fdr": self.local_fdr[picks],
                      "running_fdr": self.running_fdr[:n]},
                     index=_rows(self.index, picks))

    def replicated_list(self, r, level=0.05):
        """The subjects non-null in at least r of their observed dimensions,
        listed while the Bayesian FDR of the list stays at most `level`:
        subject, observed, posterior, local_fdr, running_fdr."""
        if self.replicated is None:
            raise ValueError("replication was not computed: ask concordance(..., replication=True)")
        n_dim = self.replicated.shape[1]
        if isinstance(r, bool) or not isinstance(r, (int, np.integer)) or not 1 <= r <= n_dim:
            raise ValueError(f"r must be a whole number from 1 to the {n_dim} dimensions, not {r!r}")
        posterior = self.replicated[:, r - 1]
        local_fdr = 1.0 - posterior
        order, running, n = _core.ranked_list(local_fdr, _level(level, "level"))
        picks = order[:n]
        return table({"subject": picks if self.index is None else _rows(self.index, picks),
                      "observed": self.observed[picks],
                      "posterior": posterior[picks],
                      "local_fdr": local_fdr[picks],
                      "running_fdr": running[:n]},
                     index=_rows(self.index, picks))


def _level(value, name):
    level = float(_checks.reals(value, name))
    if not 0 < level < 1:
        raise ValueError(f"{name}: the level must be between 0 and 1, not {value!r}")
    return level


def concordance(data, params, codes, replication=True, threads=0, index=None):
    return Concordance(_core.concordance(data, params, codes, replication, threads), index)


MODEL_COLUMNS = ("K", "loglik", "free_parameters", "bic", "icl", "aic", "iterations", "ending")


def models_table(rows, frame=False):
    """The models table, one row per K fitted, from the API's rows: a data
    frame when frame is True (the data were one), else a record array."""
    columns = {k: np.array([row[k] for row in rows]) for k in MODEL_COLUMNS}
    if frame:
        import pandas as pd
        return pd.DataFrame(columns)
    return table(columns, index_name=None)
