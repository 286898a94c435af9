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
