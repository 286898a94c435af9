"""Ctrl-C during a fit: SIGINT from a timer thread ends a fit that would run
for hours with KeyboardInterrupt, within about one iteration of the signal.
Each case runs in a child interpreter, so that a signal arriving late cannot
stop the test session."""

import subprocess
import sys

import pytest

CHILD = r"""
import os, signal, sys, threading, time
import numpy as np
import exlatent

how = sys.argv[1]
rng = np.random.default_rng(1)
x = rng.normal(size=(20000, 12))
x[:4000] += 2.0
seen = []          # iterations reported by the progress callback
at_signal = []     # how many had been reported when the signal went


def interrupt():
    # The fit runs without the GIL, so this thread runs while it goes.
    while len(seen) < 3 and how == "callback":
        time.sleep(0.01)
    time.sleep(0.2)
    at_signal.append(len(seen))
    os.kill(os.getpid(), signal.SIGINT)


threading.Thread(target=interrupt, daemon=True).start()
try:
    if how == "callback":
        exlatent.fit(x, max_iter=10**7, tol=0.0,
                     progress=lambda start, iteration, loglik: seen.append(iteration))
    elif how == "estimator":
        exlatent.ExchangeableMixture(max_iter=10**7, tol=0.0).fit(x)
    else:
        exlatent.fit(x, max_iter=10**7, tol=0.0, numerics="exact", keep_posterior=False,
                     signs=None, classes=2, starts=2)
except KeyboardInterrupt:
    print("interrupted", at_signal[0], len(seen))
    sys.exit(0)
print("the fit ended without KeyboardInterrupt")
sys.exit(1)
"""


@pytest.mark.parametrize("how", ["callback", "estimator", "exact"])
def test_sigint_ends_a_long_fit_with_keyboard_interrupt(how):
    # A guard against a hang, not a measurement: uninterrupted, each of
    # these fits would run for hours.
    done = subprocess.run([sys.executable, "-P", "-c", CHILD, how], capture_output=True,
                          text=True, timeout=900)
    assert done.returncode == 0, done.stdout + done.stderr
    word, at_signal, seen = done.stdout.split()
    assert word == "interrupted"
    if how == "callback":
        # The callback saw at most the iteration running when the signal came
        # and the one whose end checked for it.
        assert int(seen) - int(at_signal) <= 2


# Ctrl-C during an evaluation (predict, marginals, score): the evaluation's
# own callback, called after every round of subjects, checks for signals.
EVALUATION_CHILD = r"""
import os, signal, sys, threading, time
import numpy as np
import exlatent
from exlatent import _core

how = sys.argv[1]
rng = np.random.default_rng(2)
if how == "rounds":
    # The callback itself sends the signal at its first round: it must end
    # the evaluation at the next check, long before its last round.
    x = rng.normal(size=(1 << 20, 4))
    x[: 1 << 18] += 2.0
    est = exlatent.ExchangeableMixture(max_iter=3).fit(x[:5000])
    args = (x, est._params, "factorised", est.sign_codes_, 0, True, False, True)
    every = []
    _core.evaluate(*args, progress=every.append)
    seen = []

    def progress(round_):
        seen.append(round_)
        if round_ == 1:
            os.kill(os.getpid(), signal.SIGINT)

    try:
        _core.evaluate(*args, progress=progress)
    except KeyboardInterrupt:
        print("interrupted", len(seen), len(every))
        sys.exit(0)
else:
    # The estimator's predict in exact numerics over 3^9 patterns a subject:
    # uninterrupted it would take minutes; a timer thread sends the signal.
    x = rng.normal(size=(100000, 9))
    x[:20000] += 2.0
    est = exlatent.ExchangeableMixture(numerics="exact", max_iter=2).fit(x[:300])

    def interrupt():
        time.sleep(0.3)
        os.kill(os.getpid(), signal.SIGINT)

    threading.Thread(target=interrupt, daemon=True).start()
    try:
        est.predict(x)
    except KeyboardInterrupt as e:
        # Raised from inside the evaluation, not by Python once it returned.
        import traceback
        print("interrupted", len(traceback.extract_tb(e.__traceback__)), 0)
        sys.exit(0)
print("the evaluation ended without KeyboardInterrupt")
sys.exit(1)
"""


@pytest.mark.parametrize("how", ["rounds", "predict"])
def test_sigint_ends_a_long_evaluation_with_keyboard_interrupt(how):
    # A guard against a hang, not a measurement.
    done = subprocess.run([sys.executable, "-P", "-c", EVALUATION_CHILD, how], capture_output=True,
                          text=True, timeout=900)
    assert done.returncode == 0, done.stdout + done.stderr
    word, seen, every = done.stdout.split()
    assert word == "interrupted"
    if how == "rounds":
        # The round that sent the signal and at most the next one, of the
        # many the whole evaluation makes.
        assert int(seen) <= 2
        assert int(every) > 20
    else:
        # Frames below the child's own: predict's, down to the evaluation.
        assert int(seen) > 1
