#!/bin/bash
# exlatent-mpi on a table cut into shards: with 1, 2 and 3 ranks every output
# byte and the screen summary equal those of exlatent fit on the whole file
# (but the data file's name in params.json and the picture's title), ranked
# lists, ranges of K, a scale mixture null and the picture included; and the refusals: shards whose headers differ, a missing shard,
# a bad cell in one rank's rows, an identifier in two shards, more ranks than
# blocks, a rank that is gone and a rank that hangs.
# Usage: shards.sh EXLATENT EXLATENT_MPI MPIEXEC WORKDIR
set -u
exlatent=$1 mpi=$2 mpiexec=$3 work=$4
rm -rf "$work" && mkdir -p "$work" && cd "$work" || exit 1
# OpenMPI refuses root unless told; ranks are not bound to cores, so that
# they share whatever CPUs there are.
export OMPI_ALLOW_RUN_AS_ROOT=1 OMPI_ALLOW_RUN_AS_ROOT_CONFIRM=1 OMPI_MCA_rmaps_base_oversubscribe=1
# Under the sanitizers, leaks are not looked for in the MPI runs: OpenMPI
# keeps allocations of plugins it has unloaded at exit, which no suppression
# can name (the command's own code runs leak-checked in unit.SharedFit).
mpi_env=(env "ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0")
run_mpi() { local n=$1; shift; "$mpiexec" -n "$n" --oversubscribe --bind-to none "${mpi_env[@]}" "$mpi" "$@"; }
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# Cuts a table into shards at the given row counts, each with the header.
shard() {
  local table=$1 prefix=$2; shift 2
  local from=2 i=0
  for rows in "$@"; do
    i=$((i + 1))
    { head -n 1 "$table"; sed -n "${from},$((from + rows - 1))p" "$table"; } > "$prefix$i.tsv"
    from=$((from + rows))
  done
}

# Every output of two runs the same, params.json but for the data's name.
same_outputs() {
  local a=$1 b=$2 what=$3
  for f in "$a"/*; do
    name=$(basename "$f")
    if [ "$name" = params.json ]; then
      cmp -s <(grep -v '"file":' "$f") <(grep -v '"file":' "$b/$name") || fail "$what: $name differs"
    else
      cmp -s "$f" "$b/$name" || fail "$what: $name differs"
    fi
  done
  [ "$(ls "$a")" = "$(ls "$b")" ] || fail "$what: files $(ls "$a" | tr '\n' ' ') vs $(ls "$b" | tr '\n' ' ')"
}

# The screen summaries of two runs the same, but for the data's and the
# output directory's names.
same_summary() {
  local a=$1 b=$2 what=$3
  local names=(-e '1s/^[^:]*:/DATA:/' -e 's/^wrote [^:]*:/wrote OUT:/' -e 's/; picture .*$//')
  cmp -s <(sed "${names[@]}" "$a") <(sed "${names[@]}" "$b") ||
    fail "$what: the summary differs: $(diff "$a" "$b" | head -n 6)"
}

# Two pictures the same, but for the data's name in the title.
same_picture() {
  cmp -s <(sed 's/exlatent fit of [^<]*</exlatent fit of DATA</' "$1") \
    <(sed 's/exlatent fit of [^<]*</exlatent fit of DATA</' "$2") || fail "$3: the picture differs"
}

# 1000 subjects (8 blocks, the last short), with identifiers and truth; a
# few cells missing. Shards of 300, 1 and 699 rows: edges inside blocks.
# Subjects 10 and 900 have the values of subject 350, the most concordant:
# three equal local FDRs on three ranks, which the lists rank by subject.
"$exlatent" simulate -n 1000 -j 4 --seed 3 -o whole.tsv || exit 1
awk 'BEGIN { FS = OFS = "\t" } NR == 351 { v = $2 "\t" $3 "\t" $4 "\t" $5 } { rows[NR] = $0 }
     END { for (i = 1; i <= NR; i++) { $0 = rows[i]
             if (i == 11 || i == 901) { split(v, c, "\t"); $2 = c[1]; $3 = c[2]; $4 = c[3]; $5 = c[4] }
             if (i > 1 && i % 37 == 0) $3 = "NA"
             print } }' whole.tsv > t.tsv && mv t.tsv whole.tsv
shard whole.tsv part 300 1 699
# Every output, the ranked lists and the screen summary among them.
options=(--threads 1 --max-iter 40 --marginals --posterior --fdr 0.1 --replicated 2)
"$exlatent" fit whole.tsv --out single "${options[@]}" --plot single.svg > summary_single || exit 1
[ "$(grep -c . single/concordant.tsv)" -gt 10 ] || fail "the fixture lists too few concordant subjects"
for n in 1 2 3; do
  run_mpi "$n" fit part1.tsv part2.tsv part3.tsv --out "mpi$n" "${options[@]}" --plot "mpi$n.svg" > "summary$n" \
    2> "err$n" || fail "$n ranks: status $? ($(cat "err$n"))"
  same_outputs single "mpi$n" "$n ranks"
  same_summary summary_single "summary$n" "$n ranks"
  same_picture single.svg "mpi$n.svg" "$n ranks"
done
# A range of K without a null class: models.tsv, the kept fit, the
# summary's most probable subjects of all ranks, and the picture's colours
# by every subject's diagonal posteriors.
classes=(--threads 1 --max-iter 25 --classes 2:4 --signs none)
"$exlatent" fit whole.tsv --out single_k "${classes[@]}" --plot single_k.svg > summary_single_k || exit 1
for n in 1 2 3; do
  run_mpi "$n" fit part1.tsv part2.tsv part3.tsv --out "mpi_k$n" "${classes[@]}" --plot "mpi_k$n.svg" \
    > "summary_k$n" 2> "err_k$n" || fail "--classes, $n ranks: status $? ($(cat "err_k$n"))"
  same_outputs single_k "mpi_k$n" "--classes 2:4, $n ranks"
  same_summary summary_single_k "summary_k$n" "--classes 2:4, $n ranks"
  same_picture single_k.svg "mpi_k$n.svg" "--classes 2:4, $n ranks"
done
# The other order and the product background, with two threads a rank.
other=(--order m --background both --threads 2 -q --max-iter 30)
"$exlatent" fit whole.tsv --out single_m "${other[@]}" || exit 1
run_mpi 3 fit part1.tsv part2.tsv part3.tsv --out mpi_m "${other[@]}" || fail "--order m: status $?"
same_outputs single_m mpi_m "--order m, --background both"
# A scale mixture null: the null split in two, its start spread, the
# product background and the mixture's null diagnostic alike.
mixture=(--threads 1 --max-iter 30 --null-classes 2 --fdr 0.1)
"$exlatent" fit whole.tsv --out single_n "${mixture[@]}" > summary_single_n || exit 1
run_mpi 2 fit part1.tsv part2.tsv part3.tsv --out mpi_n "${mixture[@]}" > summary_n 2> err_n ||
  fail "--null-classes 2: status $? ($(cat err_n))"
same_outputs single_n mpi_n "--null-classes 2"
same_summary summary_single_n summary_n "--null-classes 2"
grep -q '"null_wide"' mpi_n/params.json || fail "--null-classes 2: no class null_wide in params.json"

# Without an identifier column the lists and per-subject files number the
# subjects in the whole table; the summary names a row by its shard and line.
for i in 1 2 3; do cut -f 2- "part$i.tsv" > "noid$i.tsv"; done
cut -f 2- whole.tsv > noid.tsv
noid=(--threads 1 --max-iter 30 --fdr 0.1 --replicated 2)
"$exlatent" fit noid.tsv --out single_noid -q "${noid[@]}" || exit 1
run_mpi 3 fit noid1.tsv noid2.tsv noid3.tsv --out mpi_noid "${noid[@]}" > summary_noid 2> err_noid ||
  fail "no identifiers: status $? ($(cat err_noid))"
same_outputs single_noid mpi_noid "no identifiers"
grep -q '^  noid3.tsv:50 ' summary_noid || fail "no identifiers: the summary does not name subject 350 by its shard and line"

# More ranks than blocks: the others wait, said once.
head -n 201 whole.tsv > small.tsv
shard small.tsv small 120 80
"$exlatent" fit small.tsv --out single_small -q --threads 1 || exit 1
run_mpi 4 fit small1.tsv small2.tsv --out mpi_small -q --threads 1 2> err_small || fail "4 ranks, 2 blocks: status $?"
same_outputs single_small mpi_small "4 ranks, 2 blocks"
[ "$(grep -c 'wait for the others' err_small)" = 1 ] || fail "4 ranks, 2 blocks: note: $(cat err_small)"

# Refusals: status 1, one message naming the place, and no output directory.
refused() {
  local what=$1 expected=$2; shift 2
  run_mpi 3 fit "$@" --out refused -q > out 2> err
  local status=$?
  [ "$status" = 1 ] || fail "$what: status $status, not 1"
  grep -q -- "$expected" err || fail "$what: no '$expected' in: $(cat err)"
  [ "$(grep -c 'exlatent-mpi' err)" = 1 ] || fail "$what: not one message: $(cat err)"
  [ ! -e refused ] || [ -z "$(ls refused)" ] || fail "$what: outputs left: $(ls refused)"
}
sed '1s/\t[^\t]*$/\tother/' part3.tsv > renamed.tsv
refused "different headers" "renamed.tsv:1:[0-9]*: the header differs from that of the first shard" \
  part1.tsv part2.tsv renamed.tsv
refused "a missing shard" "absent.tsv" part1.tsv absent.tsv part3.tsv
awk 'BEGIN { FS = OFS = "\t" } NR == 500 { $2 = "x1" } { print }' part3.tsv > bad.tsv
refused "a bad cell" "bad.tsv:500:2: 'x1' is not a number" part1.tsv part2.tsv bad.tsv

# An identifier in two shards, on ranks 0 and 2: refused as the reader
# refuses it in one file, or kept and noted once.
awk 'BEGIN { FS = OFS = "\t" } NR == 400 { $1 = "s2" } { print }' part3.tsv > dup3.tsv
refused "an identifier in two shards" "identifier 's2' is on line 3 of part1.tsv and line 400 of dup3.tsv: subjects need distinct identifiers" \
  part1.tsv part2.tsv dup3.tsv
run_mpi 3 fit part1.tsv part2.tsv dup3.tsv --out dup -q --allow-duplicate-ids 2> err || fail "--allow-duplicate-ids: status $?"
[ "$(grep -c "identifier 's2' is on line 3 of part1.tsv and line 400 of dup3.tsv; kept" err)" = 1 ] ||
  fail "--allow-duplicate-ids: not one note: $(cat err)"

# What exlatent-mpi does not do, refused with the reason.
for case in "--numerics exact|the exact engine's bits come from one process" \
            "--trace t.txt|the trace is the exact engine's" "--plot part2.tsv|is a shard of the data"; do
  run_mpi 2 fit part1.tsv part2.tsv part3.tsv ${case%%|*} --out refused -q 2> err
  status=$?
  [ "$status" = 2 ] || fail "${case%%|*}: status $status, not 2"
  grep -q -- "${case#*|}" err || fail "${case%%|*}: no '${case#*|}' in: $(cat err)"
done

# A rank that hangs without dying: the others stop waiting after
# --mpi-timeout and end the job with a message.
EXLATENT_TEST_MPI_STALL=1:60 run_mpi 3 fit part1.tsv part2.tsv part3.tsv --out hung -q --mpi-timeout 2 > out 2> err
status=$?
[ "$status" != 0 ] || fail "a rank that hangs: status 0"
grep -q "no answer from the other ranks within 2 s" err || fail "a rank that hangs: no message: $(cat err)"
[ ! -e hung/params.json ] || fail "a rank that hangs: outputs written"

# A rank that is gone: the job ends with a failure rather than waiting.
cat > dies.sh <<EOS
#!/bin/bash
[ "\${OMPI_COMM_WORLD_RANK:-0}" = 1 ] && exit 3
exec "$mpi" "\$@"
EOS
chmod +x dies.sh
"$mpiexec" -n 2 --oversubscribe --bind-to none "${mpi_env[@]}" ./dies.sh fit part1.tsv part2.tsv part3.tsv --out dead -q > out 2> err
status=$?
[ "$status" != 0 ] || fail "a rank that is gone: status 0"
[ ! -e dead/params.json ] || fail "a rank that is gone: outputs written"

[ "$failures" = 0 ] && echo "all shard checks passed"
exit $((failures > 0))
