"""Loading the shared libraries and the typed prototypes of their functions.

libexlatent exports the ten functions of exlatent.h; exlatent_bindings.so
adds the whole-fit and default-start routines that the Python fit calls.
Every argument is an address: scalars as ctypes pointers (pass
``ctypes.byref(ctypes.c_int(3))``), arrays as C-contiguous numpy arrays of
float64 or int32, which ctypes checks before every call.
"""

import ctypes
import os
from pathlib import Path

import numpy as np
from numpy.ctypeslib import ndpointer

_INT = ctypes.POINTER(ctypes.c_int)
_REAL = ctypes.POINTER(ctypes.c_double)
_INTS = ndpointer(dtype=np.int32, flags="C_CONTIGUOUS")
_REALS = ndpointer(dtype=np.float64, flags="C_CONTIGUOUS")
_INTS_OUT = ndpointer(dtype=np.int32, flags=("C_CONTIGUOUS", "WRITEABLE"))
_REALS_OUT = ndpointer(dtype=np.float64, flags=("C_CONTIGUOUS", "WRITEABLE"))

# Parameter lists of exlatent.h, in order.
_CELL_SUM = [_INT, _INT, _INT, _INT, _INT, _INT, _INT, _INTS_OUT, _REALS, _REALS, _REALS,
             _REALS, _REALS]
_DRIVER = [_INT, _INT, _INT, _INT, _INTS_OUT, _REALS_OUT, _REALS_OUT, _REAL, _REALS,
           _REALS_OUT, _REALS_OUT, _REAL, _REAL, _INT, _INTS, _INT, _INT]
LIBRARY_FUNCTIONS = {
    "index_of": (ctypes.c_int, [_INT, _INT, _INTS]),
    "prod_of": (ctypes.c_double, [_INT, _INT, _INT, _INT, _INT, _INTS, _REALS, _REALS, _REALS]),
    "fkeltpart1_k": (ctypes.c_double,
                     [_INT, _INT, _INT, _INT, _REALS, _REAL, _REALS, _REALS, _REALS]),
    "nest_of_fkeltpart2_k": (ctypes.c_double,
                             [_INT, _INT, _INT, _INT, _INT, _INTS_OUT, _REALS, _REALS, _REALS]),
    "nest_ez_k": (None, [_INT, _INT, _INT, _INT, _INT, _INTS_OUT, _REALS_OUT, _REALS, _REAL,
                         _REALS, _REALS, _REALS]),
    "nest_of_mu_jj_num_k": (ctypes.c_double, _CELL_SUM),
    "nest_of_mu_jj_den_k": (ctypes.c_double, _CELL_SUM),
    "nest_of_sigma_jj_num_k": (ctypes.c_double, _CELL_SUM),
    "em_zorn_kelt_exchange": (None, _DRIVER),
    "em_zorn_kelt_exchange_me": (None, _DRIVER),
}
BINDINGS_FUNCTIONS = {
    # host_shims.h
    "exlatent_host_fit": (None, [_INT, _INT, _INT, _REALS, _INT, _INT, _INTS, _INT, _REAL,
                                 _INT, _INT, _REALS_OUT, _REAL, _REALS_OUT, _REALS_OUT,
                                 _REALS_OUT, _REAL, _INT, _INT, _REALS_OUT, _INT, _INT, _INT,
                                 _REAL, _REAL, _INT, ctypes.c_char_p, _INT]),
    "exlatent_host_default_start": (None, [_INT, _INT, _INT, _REALS, _INTS, _INT, _REALS_OUT,
                                           _REAL, _REALS_OUT, _REALS_OUT, _INT,
                                           ctypes.c_char_p, _INT]),
    "exlatent_host_posterior": (None, [_INT, _INT, _INT, _REALS, _INT, _INTS, _REALS, _REAL,
                                       _REALS, _REALS, _REALS_OUT, _INT, ctypes.c_char_p,
                                       _INT]),
    "exlatent_host_fit_factorised": (None, [
        _INT, _INT, _INT, _REALS, _INT, _INT, _INTS, _INT, _REAL, _INT, _INT, _INT,
        _REALS_OUT, _REAL, _REAL, _REAL, _REALS_OUT, _REALS_OUT, _REALS_OUT, _REAL, _INT, _INT,
        _REALS_OUT, _INT, _INT, _INT, _REAL, _REAL, _INTS_OUT, _REALS_OUT, _REALS_OUT, _INT,
        _REALS_OUT, _INT, _REALS_OUT, _INT, ctypes.c_char_p, _INT]),
    "exlatent_host_posterior_factorised": (None, [
        _INT, _INT, _INT, _REALS, _REALS, _REAL, _REALS, _REALS, _INT, _REALS, _INT,
        _REALS_OUT, _REAL, _INTS_OUT, _REALS_OUT, _REALS_OUT, _INT, _REALS_OUT, _INT,
        _REALS_OUT, _INT, ctypes.c_char_p, _INT]),
    "exlatent_host_dimension_class_label": (None, [ctypes.c_char_p, _INT, _INT,
                                                   ctypes.c_char_p, _INT]),
}


def _build_tree_candidates(name):
    root = Path(__file__).resolve().parents[3]
    build = root / "build"
    found = [build / "default" / name, build / "default" / "bindings" / name]
    if build.is_dir():
        found += sorted(build.glob(f"*/{name}")) + sorted(build.glob(f"*/bindings/{name}"))
    return found


def _locate(variable, name, near=None):
    """The path in `variable`, else `name` next to `near`, else in the build tree."""
    if os.environ.get(variable):
        path = Path(os.environ[variable])
        if not path.is_file():
            raise OSError(f"{variable}={path} does not name a file")
        return path
    candidates = []
    if near is not None:
        candidates += [near.parent / name, near.parent / "bindings" / name]
    candidates += _build_tree_candidates(name)
    for path in candidates:
        if path.is_file():
            return path
    raise OSError(f"cannot find {name}: build the project (cmake --preset default && "
                  f"cmake --build --preset default) or set {variable} to its path")


def _typed(library, table):
    for name, (restype, argtypes) in table.items():
        function = getattr(library, name)
        function.restype = restype
        function.argtypes = argtypes
    return library


_library = None
_bindings = None


def library():
    """libexlatent with typed prototypes of its ten functions."""
    global _library
    if _library is None:
        path = _locate("EXLATENT_LIBRARY", "libexlatent.so")
        _library = _typed(ctypes.CDLL(str(path)), LIBRARY_FUNCTIONS)
        _library.path = path
    return _library


def bindings():
    """exlatent_bindings.so with typed prototypes of its routines."""
    global _bindings
    if _bindings is None:
        path = _locate("EXLATENT_BINDINGS_LIBRARY", "exlatent_bindings.so",
                       near=library().path)
        _bindings = _typed(ctypes.CDLL(str(path)), BINDINGS_FUNCTIONS)
    return _bindings
