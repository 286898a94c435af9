#!/usr/bin/env python3
# alternate.py ROUNDS CPU name=binary ... -- args: runs each binary in turn, ROUNDS times, pinned to
# CPU (taskset), each with the same args (a factorised_kernels command line); prints the medians over
# the rounds of every (binary, shape, kernel) figure, and their minima.
import subprocess, sys, statistics, collections, os
R = int(sys.argv[1]); cpu = sys.argv[2]
i = sys.argv.index('--'); bins = [a.split('=', 1) for a in sys.argv[3:i]]; args = sys.argv[i+1:]
res = collections.defaultdict(list); cols = None
print("load before:", open('/proc/loadavg').read().strip())
for r in range(R):
    for name, b in bins:
        out = subprocess.run(['taskset', '-c', cpu, b] + args, capture_output=True, text=True).stdout.splitlines()
        cols = out[1].split()[1:-4] if cols is None else cols
        for line in out[2:]:
            f = line.split()
            for c, v in zip(cols, f[1:1+len(cols)]): res[(name, f[0], c)].append(float(v))
print("load after:", open('/proc/loadavg').read().strip())
shapes = sorted({k[1] for k in res}, key=lambda s: [int(x) for x in s.split(':')][::-1])
for c in cols:
    print(f"## {c}  (median of {R} runs, each a median of the program's own reps)")
    print("%-14s" % "N:J:K" + "".join("%10s" % n for n, _ in bins))
    for s in shapes:
        print("%-14s" % s + "".join("%10.3f" % statistics.median(res[(n, s, c)]) for n, _ in bins) + "   min:" + "".join("%8.3f" % min(res[(n, s, c)]) for n, _ in bins))
