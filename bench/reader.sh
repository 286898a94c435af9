#!/usr/bin/env bash
# The command's table reader beside the floor of reading the same file:
# `wc -l` on the plain file and `zcat` on its gzip copy, alternated, the
# median of each; then the peak memory of reading alone and of a whole
# `exlatent fit` of the file, and that fit's time.
#
#   bench/reader.sh [BUILD_DIR] [ROUNDS]     (default build/bench, 5)
#
# The 10^6 x 20 table (178 MB, as `exlatent simulate` writes it) is made once
# under $TMPDIR (or /tmp); FILE=... reads another table instead.
set -euo pipefail
build=${1:-build/bench}
rounds=${2:-5}
exe=$build/tools/exlatent/exlatent
reader=$build/bench/read_table
file=${FILE:-${TMPDIR:-/tmp}/exlatent-reader-1e6x20.tsv}
[ -f "$file" ] || "$exe" simulate -n 1000000 -j 20 --seed 1 -o "$file"
[ -f "$file.gz" ] || gzip -1 -c "$file" >"$file.gz"
bytes=$(stat -c %s "$file")

# Wall seconds of one run of a command, its output discarded.
seconds() {
  local start=$EPOCHREALTIME
  "$@" >/dev/null 2>&1
  echo "$EPOCHREALTIME - $start" | bc -l
}
median() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

declare -A runs
for ((r = 0; r < rounds; r++)); do
  runs[wc]+="$(seconds wc -l "$file") "
  runs[read]+="$(seconds "$reader" "$file" 1) "
  runs[zcat]+="$(seconds sh -c "zcat '$file.gz' >/dev/null") "
  runs[readgz]+="$(seconds "$reader" "$file.gz" 1) "
done
printf '%s: %d bytes, %d rounds, medians\n' "$file" "$bytes" "$rounds"
for k in wc read zcat readgz; do
  m=$(tr ' ' '\n' <<<"${runs[$k]}" | grep . | median)
  printf '  %-8s %7.3f s  %6.0f MB/s\n' "$k" "$m" "$(echo "$bytes / $m / 1000000" | bc -l)"
done

peak() { /usr/bin/time -v "$@" 2>&1 >/dev/null | awk -F: '/Maximum resident/ { printf "%.0f MB", $2 / 1000 }'; }
echo "  peak memory, reading alone: $(peak "$reader" "$file" 1)"
out=$(mktemp -d)
start=$EPOCHREALTIME
echo "  peak memory, exlatent fit:  $(peak "$exe" fit "$file" --quiet --out "$out")"
echo "  exlatent fit, all cores:    $(echo "$EPOCHREALTIME - $start" | bc -l | xargs printf '%.2f') s"
rm -rf "$out"
