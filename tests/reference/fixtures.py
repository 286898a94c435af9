"""Reads the fit cases of tests/data (*.in) and writes what the reference
model expects of them: the trace (*.trace, byte for byte) and the returned
values (*.out, as 16-digit hex bit patterns).

    python3 tests/reference/fixtures.py tests/data
"""

import pathlib
import struct
import sys

import exlatent_ref as ref

INT_KEYS = {"n_subj", "n_class", "n_dim", "start_level", "constrain", "max_iter", "sign_code"}
SCALAR_KEYS = {"n_subj", "n_class", "n_dim", "start_level", "constrain", "max_iter", "tol",
               "delta", "driver"}


def read_case(path):
    case = {}
    for line in pathlib.Path(path).read_text().splitlines():
        line = line.split("#", 1)[0].split()
        if not line:
            continue
        key, values = line[0], line[1:]
        if key in ("driver", "nan_sign"):
            case[key] = values[0]
            continue
        conv = int if key in INT_KEYS else float
        values = [conv(v) for v in values]
        case[key] = values[0] if key in SCALAR_KEYS else values
    n_pattern = ref.n_pattern_of(case["n_class"], case["n_dim"])
    case.setdefault("ez", [0.0] * (case["n_subj"] * n_pattern))
    case["pattern"] = [0] * case["n_dim"]
    return case


def hex_of(v):
    return "%016x" % struct.unpack("<Q", struct.pack("<d", v))[0]


def run_case(case):
    """Runs the case's driver on it in place; returns the trace."""
    return getattr(ref, case["driver"])(case)


def outcome_text(case):
    lines = ["converged %d" % case["converged"], "loglik " + hex_of(case["loglik"]),
             "delta " + hex_of(case["delta"])]
    for key in ("pi_diag", "mu", "sigma2", "ez"):
        lines.append(key + " " + " ".join(hex_of(v) for v in case[key]))
    return "\n".join(lines) + "\n"


def main(directory):
    for source in sorted(pathlib.Path(directory).glob("*.in")):
        case = read_case(source)
        trace = run_case(case)
        source.with_suffix(".trace").write_text(trace)
        source.with_suffix(".out").write_text(outcome_text(case))
        print("%s: %d trace lines, converged %d" % (source.name, trace.count("\n"),
                                                     case["converged"]))


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else pathlib.Path(__file__).parents[1] / "data")
