#!/usr/bin/env bash
# Checks that a benchmark program starts and ends cleanly: `--help` prints the benchmark
# options and exits with 0, and a short run (each benchmark for a moment; the arguments given
# after the program are added, e.g. a filter to the benchmarks that are quick) exits with 0 and
# reports no failed benchmark.
#
#   scripts/bench-runs.sh PROGRAM [ARGUMENTS OF THE SHORT RUN ...]
#
# Registered as the test <benchmark>_runs of every benchmark (dcs_bench in cmake/Dcs.cmake).
set -u
program=$1
shift
log=$(mktemp)
trap 'rm -f "$log"' EXIT

if ! "$program" --help >"$log" 2>&1; then
  echo "$program --help: exit code $?"; cat "$log"; exit 1
fi
if ! grep -q -- '--benchmark_filter' "$log"; then
  echo "$program --help: no usage"; cat "$log"; exit 1
fi

"$program" --benchmark_min_time=0.001 "$@" >"$log" 2>&1
rc=$?
if [ "$rc" -ne 0 ]; then
  echo "$program $*: exit code $rc"; tail -n 40 "$log"; exit 1
fi
if grep -q 'ERROR OCCURRED' "$log"; then
  echo "$program $*: a benchmark failed"; grep 'ERROR OCCURRED' "$log"; exit 1
fi
echo "$program: --help and a short run ok"
