"""Subjects x dimensions tables from numpy arrays, lists and pandas data
frames: a C-contiguous float64 array (the input itself where it is one), and
the frame's index and column names. A cell or column that cannot be used is
a ValueError naming it."""

from dataclasses import dataclass

import numpy as np


@dataclass
class Table:
    values: np.ndarray   # (N, J) float64, C-contiguous; NaN = missing
    index: object = None     # the frame's index, or None
    columns: list = None     # the frame's column names, or None

    def dimension_names(self):
        if self.columns is not None:
            return [str(c) for c in self.columns]
        return [f"d{j + 1}" for j in range(self.values.shape[1])]


def _is_frame(x):
    module = type(x).__module__
    return module.startswith("pandas") and hasattr(x, "columns") and hasattr(x, "dtypes")


def _where(name, row, column, table_index=None, columns=None):
    """'row 3, column 1', with a frame's labels: "row 'r3', column 'liver'"."""
    r = f"row {table_index[row]!r}" if table_index is not None else f"row {row}"
    c = f"column {columns[column]!r}" if columns is not None else f"column {column}"
    return f"{r}, {c}"


def _frame_values(x, name):
    import pandas as pd

    for column, dtype in x.dtypes.items():
        if isinstance(dtype, pd.api.extensions.ExtensionDtype) \
                and not isinstance(dtype, (pd.CategoricalDtype, pd.DatetimeTZDtype)) \
                and pd.api.types.is_numeric_dtype(dtype):
            raise ValueError(
                f"{name} column {column!r} has the nullable type {dtype}: convert it with "
                f".astype('float64') (its missing values become NaN)")
        if pd.api.types.is_bool_dtype(dtype) or not pd.api.types.is_numeric_dtype(dtype):
            cells = x[column]
            bad = None
            for row, value in zip(x.index, cells):
                if not _real_number(value):
                    bad = (row, value)
                    break
            where = f": row {bad[0]!r} holds {bad[1]!r}" if bad is not None else ""
            raise ValueError(f"{name} column {column!r} is not numeric ({dtype}){where}")
    return np.ascontiguousarray(x.to_numpy(dtype=np.float64))


def _real_number(value):
    return isinstance(value, (int, float, np.integer, np.floating)) \
        and not isinstance(value, (bool, np.bool_))


def table(x, name="X", missing_allowed=True, n_dims=None, columns=None):
    """The table of x. missing_allowed: NaN cells are missing (factorised
    numerics), else refused naming the first. n_dims, columns: the
    dimensions a fitted model expects (by count, and by name for a frame)."""
    index = names = None
    if _is_frame(x):
        if columns is not None and list(map(str, x.columns)) != list(map(str, columns)):
            raise ValueError(f"{name} has the columns {list(x.columns)}; the model was fitted "
                             f"on {list(columns)}")
        index, names = x.index, list(x.columns)
        array = _frame_values(x, name)
    elif type(x).__module__.startswith("scipy.sparse"):
        raise ValueError(f"{name} is a sparse matrix: exlatent reads a dense table "
                         f"({name}.toarray())")
    else:
        array = np.asarray(x)
        if array.dtype == object and array.ndim == 2:
            for (row, column), value in np.ndenumerate(array):
                if not _real_number(value):
                    raise ValueError(f"{name} must hold real numbers: "
                                     f"{_where(name, row, column)} holds {value!r}")
            array = array.astype(np.float64)
        if array.dtype == object or array.dtype == bool or not (
                np.issubdtype(array.dtype, np.floating) or np.issubdtype(array.dtype, np.integer)):
            kind = " (Complex data not supported)" if np.iscomplexobj(array) else ""
            raise ValueError(f"{name} must hold real numbers, not {array.dtype}{kind}")
    if array.ndim != 2:
        raise ValueError(f"{name} must be 2-dimensional (subjects x dimensions), "
                         f"not {array.ndim}-dimensional. Reshape your data to one row per "
                         f"subject")
    n_subj, n_dim = array.shape
    if n_subj < 1:
        raise ValueError(f"{name} has no rows (subjects)")
    if n_dims is not None and n_dim != n_dims:
        raise ValueError(f"{name} has {n_dim} column(s); the model was fitted on {n_dims}")
    if n_dim < 2:
        raise ValueError(f"{name} has {n_dim} feature(s) (shape={array.shape}) while a minimum "
                         f"of 2 is required: the model needs at least 2 dimensions (columns)")
    # A view where x is C-contiguous float64 already.
    array = np.ascontiguousarray(array, dtype=np.float64)
    bad = np.isinf(array) if missing_allowed else ~np.isfinite(array)
    if bad.any():
        where = np.argwhere(bad)
        s, j = where[0]
        hint = ("; numerics='factorised' takes NaN as a missing cell"
                if np.isnan(array[s, j]) else "")
        raise ValueError(f"{name} has {len(where)} non-finite value(s), the first at "
                         f"{_where(name, s, j, index, names)}{hint}")
    return Table(array, index, names)
