"""Bad input to exlatent.fit raises a ValueError that says what is wrong."""

import os
import re
import subprocess
import sys

import numpy as np
import pytest

import exlatent


def good_start(data, order="e"):
    p = exlatent.default_start(data, 3, (-1, 0, 1))
    start = {"pi_diag": p.pi_diag, "delta": p.delta, "mu": p.mu, "sigma2": p.sigma2}
    if order == "m":
        start["posterior"] = np.full((len(data), 9), 1.0 / 9)
    return start


def with_text(data):
    bad = data.astype(object)
    bad[2, 1] = "n/a"
    return bad


def with_nan(data):
    bad = data.copy()
    bad[3, 1] = np.nan
    return bad


BAD_X = [
    (lambda d: d[:, 0], "2-dimensional"),
    (lambda d: d[None], "2-dimensional"),
    (lambda d: d[:, :1], "at least 2 dimensions"),
    (lambda d: d[:0], "no rows"),
    (with_nan, "non-finite value.*row 3, column 1"),
    (lambda d: d.astype(complex), "real numbers"),
    (lambda d: d.astype(str), "real numbers"),
    (lambda d: with_text(d), r"row 2, column 1 holds 'n/a'"),
]


@pytest.mark.parametrize("make,message", BAD_X)
def test_bad_observations(data, make, message):
    with pytest.raises(ValueError, match=message):
        exlatent.fit(make(data), numerics="exact")


BAD_OPTIONS = [
    ({"classes": 1}, "classes must be a whole number from 2"),
    ({"classes": 2.5}, "classes must be a whole number"),
    ({"classes": True}, "classes must be a whole number"),
    ({"classes": 2, "signs": (-1, 0, 1)}, "signs has 3 code.*classes = 2"),
    ({"signs": "some"}, "signs must be 'auto', None"),
    ({"signs": (-1, 0.5, 1)}, "whole numbers"),
    ({"signs": np.zeros((3, 3))}, r"shape \(3, 3\).*\(2, 3\)"),
    ({"order": "x"}, "order must be 'e' or 'm'"),
    # The C++ API's refusals, word for word.
    ({"max_iter": -1}, "^max_iter = -1: must be 0 or more$"),
    ({"tol": float("nan")}, "^tol = nan: must be a number >= 0 and finite$"),
    ({"tol": "1e-8"}, "tol must be a real number"),
    ({"max_iter": 2**31}, "^max_iter = 2147483648: must be at most 2147483646$"),
    ({"tol": float("inf")}, "^tol = inf: must be a number >= 0 and finite$"),
    ({"tol": -1e-3}, "^tol = -0.001: must be a number >= 0 and finite$"),
    # Codes are checked before the cast to int32, which wraps 2**32 to 0.
    ({"signs": np.array([2**32, 0, 1])}, r"^signs\[0\] = 4294967296: sign codes are -1"),
    ({"signs": (-1, 0, 2)}, r"^signs\[2\] = 2: sign codes are -1"),
    ({"signs": np.array([[1, 0, -1], [1, -2, 1]])}, r"^signs\[1, 1\] = -2: sign codes"),
    ({"threads": -2}, "threads must be a whole number from 0 to 4096, not -2"),
    ({"trace": 1}, "trace must be True or False"),
    ({"start": {"pi_diag": [0.2] * 3}}, "start lacks delta, mu, sigma2"),
    ({"start": [1, 2]}, "start must be None, a Params or a mapping"),
]


@pytest.mark.parametrize("options,message", BAD_OPTIONS)
def test_bad_options(data, options, message):
    with pytest.raises(ValueError, match=message):
        exlatent.fit(data, **options)


def test_bad_starting_values(data):
    for key, value, message in [
        ("mu", np.zeros((3, 2)), r"start\['mu'\] has shape \(3, 2\), expected \(2, 3\)"),
        # The C++ API's refusals, with its messages.
        ("sigma2", -np.ones((2, 3)), r"^sigma2\[dim 1, class 0\] = -1: variances must be "
                                     r"positive and finite$"),
        ("pi_diag", [0.1, np.inf, 0.1], r"^pi_diag\[class 1\] = inf: weights must be finite"),
        ("delta", 0.0, "constrained mode divides by delta, which must not be 0"),
    ]:
        start = good_start(data)
        start[key] = value
        with pytest.raises(ValueError, match=message):
            exlatent.fit(data, start=start)


def test_maximisation_first_needs_a_usable_table(data):
    start = good_start(data)
    with pytest.raises(ValueError, match="give start\\['posterior'\\]"):
        exlatent.fit(data, order="m", start=start, numerics="exact")
    start = good_start(data, "m")
    start["posterior"] = np.zeros((len(data), 9))
    with pytest.raises(ValueError, match="must not sum to 0"):
        exlatent.fit(data, order="m", start=start, numerics="exact")
    # A check that only the library makes comes back with its message.
    start["posterior"] = np.full((len(data), 9), 1.0 / 9)
    start["posterior"][5, 2] = -1.0
    with pytest.raises(ValueError, match="posterior|negative"):
        exlatent.fit(data, order="m", start=start, numerics="exact")


def test_too_many_patterns(data):
    wide = np.tile(data, (1, 12))
    with pytest.raises(MemoryError, match=r"^K\^J = 8\^24 patterns overflow 64 bits$") as caught:
        exlatent.fit(wide, classes=8, signs=None, numerics="exact")
    # The API's fields: factorised numerics enumerate no patterns.
    error = caught.value
    assert isinstance(error, exlatent.ResourceError)
    assert (error.resource, error.field, error.part) == ("pattern_count", "numerics", "")
    assert error.needed == pytest.approx(8.0 ** 24)
    assert error.available == pytest.approx(2.0 ** 64)


# The API's refusals carry its fields as attributes: the field by the API's
# name, where in it (counted from 0) and what it clashes with.
@pytest.mark.parametrize("spoil,options,field,where,other", [
    (lambda s: s["sigma2"].__setitem__((1, 2), -1.0), {}, "sigma2", (None, 1, 2), ""),
    (lambda s: s["pi_diag"].__setitem__(2, np.inf), {}, "pi_diag", (None, None, 2), ""),
    (lambda s: s.__setitem__("delta", 0.0), {"numerics": "exact"}, "delta", (None, None, None),
     "sign_codes"),
    (lambda s: None, {"tol": float("inf")}, "tol", (None, None, None), ""),
])
def test_refusals_carry_their_fields(data, spoil, options, field, where, other):
    start = good_start(data)
    start = {key: np.array(value, dtype=float) if key != "delta" else value for key, value in start.items()}
    spoil(start)
    with pytest.raises(exlatent.InvalidInputError) as caught:
        exlatent.fit(data, start=start, **options)
    error = caught.value
    assert isinstance(error, ValueError)
    assert error.field == field
    assert (error.subject, error.dimension, error.class_index) == where
    assert error.other_field == other
    assert "::" not in str(error)


def test_missing_library_is_named(monkeypatch, tmp_path):
    from exlatent import _native
    monkeypatch.setattr(_native, "_library", None)
    monkeypatch.setenv("EXLATENT_LIBRARY", str(tmp_path / "nothing.so"))
    with pytest.raises(OSError, match="EXLATENT_LIBRARY=.*does not name a file"):
        _native.library()


# A fit on more threads than the memory allows is refused before it takes
# any of it, with the library's message: run in a child interpreter whose
# address space is what it maps now and 100 MiB more (16 MiB of rows a
# worker beside its 8 MiB stack; the 32 MiB posterior table).
MEMORY_CHILD = r"""
import resource, sys
import numpy as np
import exlatent
x = np.random.default_rng(3).normal(size=(64, 16))
with open("/proc/self/statm") as statm:
    mapped = int(statm.read().split()[0]) * resource.getpagesize()
room = mapped + (100 << 20)
resource.setrlimit(resource.RLIMIT_AS, (room, room))
try:
    exlatent.fit(x, classes=2, signs=None, max_iter=1, threads=8, numerics="exact")
except MemoryError as e:
    print(e)
    print(e.resource, e.field, e.threads, e.threads_that_fit, e.needed > e.available)
    sys.exit(0)
sys.exit(3)
"""


@pytest.mark.skipif("asan" in os.environ.get("LD_PRELOAD", ""),
                    reason="the sanitizer's shadow memory needs an unlimited address space")
def test_threads_beyond_the_memory_are_refused():
    done = subprocess.run([sys.executable, "-P", "-c", MEMORY_CHILD], capture_output=True, text=True)
    assert done.returncode == 0, done.stdout + done.stderr
    message, facts = done.stdout.strip().split("\n")
    assert re.match(r"cannot start 8 worker threads for the fit: it needs .* more than the .* "
                    r"left under the address-space limit \(RLIMIT_AS\); \d would fit$",
                    message), done.stdout
    assert re.match(r"^address_space threads 8 \d True$", facts), facts
