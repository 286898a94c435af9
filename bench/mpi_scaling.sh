#!/bin/bash
# exlatent-mpi scaling on one machine, mpirun --oversubscribe standing in for
# a cluster: a simulated table of N subjects x J dimensions in 8 shards,
# fitted for a fixed number of iterations with R ranks x T threads, every
# configuration run REPEAT times in turn (interleaved, so that the machine's
# load falls on all alike). Prints per run: seconds per iteration (from the
# progress lines, first iteration excluded), bytes each rank sends per
# reduction, peak resident memory per rank.
# Usage: bench/mpi_scaling.sh BUILD_DIR WORK_DIR [N J REPEAT]
set -euo pipefail
build=$1 work=$2 n=${3:-4000000} j=${4:-20} repeat=${5:-3}
exlatent=$build/tools/exlatent/exlatent mpi=$build/tools/exlatent/exlatent-mpi
export OMPI_ALLOW_RUN_AS_ROOT=1 OMPI_ALLOW_RUN_AS_ROOT_CONFIRM=1
mkdir -p "$work" && cd "$work"
if [ ! -e shard8.tsv ]; then
  "$exlatent" simulate -n "$n" -j "$j" --seed 1 -o whole.tsv
  # Eight shards, each with the header: split the rows (split -n l/8 cuts
  # at line ends only, and needs a file), then put the header back in front
  # of each piece.
  tail -n +2 whole.tsv > rows && split -n l/8 -d -a 1 rows rows. && rm rows
  for i in 0 1 2 3 4 5 6 7; do { head -n 1 whole.tsv; cat "rows.$i"; } > "shard$((i + 1)).tsv"; rm "rows.$i"; done
  rm whole.tsv
fi
shards=(shard1.tsv shard2.tsv shard3.tsv shard4.tsv shard5.tsv shard6.tsv shard7.tsv shard8.tsv)
iterations=8
echo "ranks threads run seconds_per_iteration bytes_sent_per_reduction_per_rank peak_rss_mib_per_rank"
for run in $(seq "$repeat"); do
  for config in "1 1" "2 1" "4 1" "1 4" "2 2" "4 2"; do
    set -- $config
    r=$1 t=$2
    mpirun -n "$r" --oversubscribe --bind-to none "$mpi" fit "${shards[@]}" --out "out_${r}_${t}" --threads "$t" \
      --max-iter "$iterations" --tol 0 --progress --traffic 2> log > /dev/null
    awk -v r="$r" -v t="$t" -v run="$run" '
      /^iteration/ { it = $2; s = $(NF - 1); if (it == 1) t1 = s; last = s; lastit = it }
      /bytes sent per reduction/ { for (i = 1; i <= NF; ++i) if ($i == "bytes") b = $(i - 1); mem = $(NF - 1); if (mem > peak) peak = mem }
      END { printf "%d %d %d %.3f %s %s\n", r, t, run, (last - t1) / (lastit - 1), b, peak }' log
  done
done
