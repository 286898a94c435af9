"""Checks of the arguments' types, which the compiled module cannot phrase:
every problem is a ValueError naming the argument. The C++ API checks the
values themselves, with its own messages."""

import numbers

import numpy as np

def numerics(value):
    if value not in ("factorised", "exact"):
        raise ValueError(f"numerics must be 'factorised' or 'exact', not {value!r}")
    return value


def whole_number(value, name, minimum, maximum=2**31 - 1):
    if isinstance(value, bool) or not isinstance(value, numbers.Integral) \
            or not minimum <= value <= maximum:
        raise ValueError(f"{name} must be a whole number from {minimum} to {maximum}, "
                         f"not {value!r}")
    return int(value)


def tolerance(value):
    if isinstance(value, bool) or not isinstance(value, numbers.Real):
        raise ValueError(f"tol must be a real number, not {value!r}")
    return float(value)


def iteration_cap(value, maximum=2**31 - 2):
    """A whole number the API's int takes; the API checks its range."""
    if isinstance(value, bool) or not isinstance(value, numbers.Integral):
        raise ValueError(f"max_iter must be a whole number from 0 to {maximum}, not {value!r}")
    if value > maximum:
        raise ValueError(f"max_iter = {value}: must be at most {maximum}")
    return int(max(value, -2**31))


def sign_codes(signs, n_class, n_dim):
    """The J x K int32 codes, or None for the unconstrained fit."""
    if signs is None:
        return None
    codes = np.asarray(signs)
    if codes.dtype == object or not (np.issubdtype(codes.dtype, np.integer)
                                     or np.issubdtype(codes.dtype, np.floating)) \
            or not np.all(np.isfinite(codes)) or np.any(codes != np.round(codes)):
        raise ValueError("signs must hold whole numbers: -1 (mean <= 0), 0 (mean 0, "
                         "variance 1), 1 (mean >= 0)")
    # Range-checked before the cast to int32, which would wrap 2**32 to 0.
    outside = np.argwhere((codes != -1) & (codes != 0) & (codes != 1))
    if len(outside):
        at = tuple(int(i) for i in outside[0])
        value = codes[at]
        raise ValueError(f"signs{list(at)} = {value.item()!r}: sign codes are -1 (mean <= 0), "
                         f"0 (mean 0, variance 1) and 1 (mean >= 0)")
    if codes.ndim == 1:
        if codes.shape[0] != n_class:
            raise ValueError(f"signs has {codes.shape[0]} code(s) but classes = {n_class}: "
                             f"give one code per class, a (dimensions, classes) array, or "
                             f"None for no constraints")
        codes = np.tile(codes, (n_dim, 1))
    elif codes.shape != (n_dim, n_class):
        raise ValueError(f"signs has shape {codes.shape}; it must be (dimensions, classes) = "
                         f"{(n_dim, n_class)}")
    return np.ascontiguousarray(codes, dtype=np.int32)


def real_array(value, label, shape):
    """A float64 copy (the library writes it) of `value`, named `label` in errors."""
    array = np.asarray(value)
    if array.dtype == object or not (np.issubdtype(array.dtype, np.floating)
                                     or np.issubdtype(array.dtype, np.integer)):
        raise ValueError(f"{label} must hold real numbers, not {array.dtype}")
    if array.shape != shape:
        raise ValueError(f"{label} has shape {array.shape}, expected {shape}")
    array = np.array(array, dtype=np.float64, order="C")
    if not np.all(np.isfinite(array)):
        raise ValueError(f"{label} has non-finite values")
    return array


def reals(value, label):
    """A float64 array (C-contiguous) of `value`, named `label` in errors."""
    array = np.asarray(value)
    if array.dtype == object or not (np.issubdtype(array.dtype, np.floating)
                                     or np.issubdtype(array.dtype, np.integer)):
        raise ValueError(f"{label} must hold real numbers, not {array.dtype}")
    return np.ascontiguousarray(array, dtype=np.float64)
