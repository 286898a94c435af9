#!/usr/bin/env bash
# Fits under competing load with 1 thread, the automatic count (0) and 2, 4,
# 8 threads, and prints the median wall time of each as a table. Builds
# nothing: it runs an `exlatent` command that is already built.
#
#   bench/load/thread_rows.sh [EXLATENT]
#
# EXLATENT defaults to build/bench/tools/exlatent/exlatent, else
# build/default/tools/exlatent/exlatent. Environment:
#   REPS     repetitions of every fit (default 3), interleaved over the
#            thread counts so that a change of the machine's load falls on
#            all of them alike
#   ROWS     which rows to run, of: idle cpus4 busy (default all three)
#   SHAPES   which problems, of: exact factorised (default both)
#   THREADS  the explicit counts beside 0 (default "1 2 4 8")
#
# Rows: idle (as started), cpus4 (taskset -c to the first 4 CPUs of this
# process's affinity mask), busy (half of this process's CPUs taken by busy
# loops that the script starts and ends, each bounded by `timeout`).
# Problems: (N, K, J) = (20000, 3, 6) with --numerics exact --tol 0
# --max-iter 50, and (100000, 3, 20) with --numerics factorised, skipped
# while the command refuses that mode.
set -euo pipefail
cd "$(dirname "$0")/../.."

exe=${1:-}
if [ -z "$exe" ]; then
  for candidate in build/bench/tools/exlatent/exlatent build/default/tools/exlatent/exlatent; do
    if [ -x "$candidate" ]; then exe=$candidate; break; fi
  done
fi
if [ -z "$exe" ] || [ ! -x "$exe" ]; then
  echo "thread_rows.sh: no built exlatent command; build the bench or default preset first" >&2
  exit 2
fi
reps=${REPS:-3}
rows=${ROWS:-idle cpus4 busy}
shapes=${SHAPES:-exact factorised}
counts="0 ${THREADS:-1 2 4 8}"

work=$(mktemp -d "${TMPDIR:-/tmp}/exlatent_thread_rows.XXXXXX")
busy_pids=()
stop_busy() {
  for pid in "${busy_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${busy_pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  busy_pids=()
}
cleanup() {
  stop_busy
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# The CPUs of this process's affinity mask, one per line ("0-3,8" -> 0 1 2 3 8).
allowed_cpus() {
  local list range
  list=$(awk '/^Cpus_allowed_list:/ {print $2}' /proc/self/status)
  for range in ${list//,/ }; do
    if [[ $range == *-* ]]; then seq "${range%-*}" "${range#*-}"; else echo "$range"; fi
  done
}
mapfile -t cpus < <(allowed_cpus)
four=$(printf '%s\n' "${cpus[@]:0:4}" | paste -sd, -)

now_ns() { date +%s%N; }

# Prints the seconds one fit takes, or "refused" if the command refuses it.
time_fit() {
  local data=$1 threads=$2 prefix=$3 start end
  shift 3
  start=$(now_ns)
  if ! $prefix "$exe" fit "$data" "$@" --threads "$threads" --quiet --out "$work/out" \
      >/dev/null 2>"$work/err"; then
    echo refused
    return
  fi
  end=$(now_ns)
  awk -v ns=$((end - start)) 'BEGIN { printf "%.3f", ns / 1e9 }'
}

median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# The busy loops of the busy row: half of this process's CPUs, each loop
# bounded to an hour in case the script itself is killed.
start_busy() {
  local n=$(( ${#cpus[@]} / 2 )) i
  for ((i = 0; i < n; ++i)); do
    timeout 3600 sh -c 'while :; do :; done' &
    busy_pids+=($!)
  done
}

run_shape() {
  local shape=$1 data n k j
  local -a args
  case $shape in
    exact) n=20000 k=3 j=6 args=(--numerics exact --tol 0 --max-iter 50) ;;
    factorised) n=100000 k=3 j=20 args=(--numerics factorised --tol 0 --max-iter 50) ;;
  esac
  data=$work/sim_${n}_${k}_${j}.tsv
  [ -f "$data" ] || "$exe" simulate --subjects $n --dims $j --classes $k --seed 1 -o "$data"
  if [ "$shape" = factorised ] &&
      ! "$exe" fit "$data" --numerics factorised --max-iter 0 --quiet --out "$work/probe" \
        >/dev/null 2>&1; then
    echo "($n, $k, $j) $shape: skipped, the command refuses --numerics factorised"
    echo
    return
  fi

  printf '(N, K, J) = (%s, %s, %s), %s, %s reps, medians in seconds\n\n' $n $k $j "${args[*]}" "$reps"
  local header="| row | CPUs |" rule="|---|---|" t
  for t in $counts; do
    if [ "$t" = 0 ]; then header+=" 0 (default) |"; else header+=" $t |"; fi
    rule+="---|"
  done
  echo "$header default / 1 | default / best |"
  echo "$rule---|---|"

  local row prefix visible
  for row in $rows; do
    prefix="" visible=${#cpus[@]}
    case $row in
      cpus4) prefix="taskset -c $four" visible=$(echo "$four" | tr , '\n' | wc -l) ;;
      busy) start_busy ;;
    esac
    declare -A times=()
    local r
    for ((r = 0; r < reps; ++r)); do
      for t in $counts; do times[$t]+="$(time_fit "$data" "$t" "$prefix" "${args[@]}") "; done
    done
    [ "$row" = busy ] && stop_busy
    local line="| $row | $visible" best="" value one def
    for t in $counts; do
      value=$(printf '%s\n' ${times[$t]} | median)
      line+=" | $value"
      [ "$t" = 0 ] && def=$value
      [ "$t" = 1 ] && one=$value
      if [ "$t" != 0 ] && { [ -z "$best" ] || awk -v a="$value" -v b="$best" 'BEGIN { exit !(a < b) }'; }; then
        best=$value
      fi
    done
    echo "$line | $(awk -v d="$def" -v o="$one" 'BEGIN { printf "%.2f", d / o }') | $(awk -v d="$def" -v b="$best" 'BEGIN { printf "%.2f", d / b }') |"
    unset times
  done
  echo
}

echo "exlatent: $exe; this process may use ${#cpus[@]} CPUs; load average $(cut -d' ' -f1-3 /proc/loadavg)"
echo
for shape in $shapes; do run_shape "$shape"; done
