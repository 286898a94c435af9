"""libexlatent.so, which the package carries, with typed prototypes of the
ten functions of exlatent.h. Every argument is an address: scalars as ctypes pointers (pass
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


def _locate():
    """libexlatent.so: EXLATENT_LIBRARY when set, else the copy that the
    package carries beside this file."""
    if os.environ.get("EXLATENT_LIBRARY"):
        path = Path(os.environ["EXLATENT_LIBRARY"])
        if not path.is_file():
            raise OSError(f"EXLATENT_LIBRARY={path} does not name a file")
        return path
    path = Path(__file__).resolve().parent / "libexlatent.so"
    if not path.is_file():
        raise OSError(f"cannot find libexlatent.so beside {Path(__file__).parent}: the package "
                      f"is incomplete (install it with pip or cmake --install), or set "
                      f"EXLATENT_LIBRARY to the library's path")
    return path


def _typed(library, table):
    for name, (restype, argtypes) in table.items():
        function = getattr(library, name)
        function.restype = restype
        function.argtypes = argtypes
    return library


_library = None


def library():
    """libexlatent with typed prototypes of its ten functions."""
    global _library
    if _library is None:
        path = _locate()
        _library = _typed(ctypes.CDLL(str(path)), LIBRARY_FUNCTIONS)
        _library.path = path
    return _library
