#!/usr/bin/env bash
# Runs fuzz targets for a chosen time each and merges what they reach into fuzz/corpus/<target>,
# so that the short runs of ./test start from there.
#
#   scripts/fuzz-long.sh [-m minutes | -s seconds] [-j jobs] [-b build-dir] [-n] [-k KB] [target ...]
#
#   -m  minutes per target (default 10); -s the same in seconds
#   -j  targets run at once (default 3)
#   -b  build directory of the sanitizer build with -DDCS_FUZZ=ON (default build/asan)
#   -n  no merge: leave fuzz/corpus/ as it is
#   -k  size budget of a merged corpus in KB (default 256)
#   targets: default every target the build lists in fuzz-targets.txt
#
# Each target runs from a copy of its committed corpus; afterwards libFuzzer's -merge=1 adds to
# fuzz/corpus/<target> only the inputs that reach coverage the committed ones do not; a corpus
# that grows past the budget is cut down to libFuzzer's smallest covering set of it (the files
# git holds there stay), then to its smallest added inputs. A crash, time-out or memory blow-up
# is kept under <build-dir>/fuzz-findings/<target>/ and makes the script fail. One summary line
# per target goes to stdout and to <build-dir>/fuzz-findings/summary.txt.
# Extra libFuzzer flags: FUZZ_ARGS="-use_value_profile=1".
# shellcheck disable=SC2317 # the functions run through xargs
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
# The leak reports that are no leak of the project's code (see the file).
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$ROOT/fuzz/lsan-suppressions.txt}
SECONDS_EACH=600
JOBS=3
BUILD=build/asan
MERGE=1
BUDGET_KB=256
while getopts "m:s:j:b:nk:h" opt; do
  case $opt in
    m) SECONDS_EACH=$((OPTARG * 60)) ;;
    s) SECONDS_EACH=$OPTARG ;;
    j) JOBS=$OPTARG ;;
    b) BUILD=$OPTARG ;;
    n) MERGE=0 ;;
    k) BUDGET_KB=$OPTARG ;;
    *) sed -n '2,20p' "$0"; exit 2 ;;
  esac
done
shift $((OPTIND - 1))
# libFuzzer takes a time of 0 as "no limit".
[ "$SECONDS_EACH" -gt 0 ] 2>/dev/null || { echo "the time per target must be positive" >&2; exit 2; }
case $BUILD in /*) ;; *) BUILD=$ROOT/$BUILD ;; esac

if [ $# -gt 0 ]; then
  TARGETS=("$@")
else
  [ -f "$BUILD/fuzz-targets.txt" ] || { echo "no $BUILD/fuzz-targets.txt: configure with -DDCS_FUZZ=ON" >&2; exit 2; }
  mapfile -t TARGETS < <(grep -v '^$' "$BUILD/fuzz-targets.txt")
fi
for t in "${TARGETS[@]}"; do
  [ -x "$BUILD/fuzz/$t" ] || { echo "$BUILD/fuzz/$t is not built" >&2; exit 2; }
done

FINDINGS=$BUILD/fuzz-findings
mkdir -p "$FINDINGS"
: >"$FINDINGS/summary.txt"

corpus_bytes() {
  find "$1" -type f -printf '%s\n' | awk '{ n += $1 } END { print n + 0 }'
}

# Cuts fuzz/corpus/<target> down to the budget: the committed files stay, the others are
# replaced by libFuzzer's minimal covering set of the whole, then dropped largest first.
trim_corpus() {
  local name=$1 bin=$2 root=$3 work=$4 budget=$5 findings=$6
  local dir=$root/fuzz/corpus/$name keep=$work/keep min=$work/min f size
  [ "$(corpus_bytes "$dir")" -le "$budget" ] && return 0
  git -C "$root" ls-files -- "fuzz/corpus/$name" | sed 's|.*/||' >"$keep" 2>/dev/null || : >"$keep"
  mkdir -p "$min"
  (cd "$work" && "$bin" -merge=1 -timeout=10 -rss_limit_mb=2048 "$min" "$dir" >>"$findings/$name/merge.txt" 2>&1) ||
    return 0
  for f in "$dir"/*; do
    grep -qxF "$(basename "$f")" "$keep" || rm -f "$f"
  done
  cp -n "$min"/* "$dir"/ 2>/dev/null || true
  size=$(corpus_bytes "$dir")
  while [ "$size" -gt "$budget" ]; do
    f=$(find "$dir" -type f -printf '%s %f\n' | sort -rn | awk '{ print $2 }' | grep -vxF -f "$keep" | head -n1)
    [ -n "$f" ] || break
    size=$((size - $(stat -c %s "$dir/$f")))
    rm -f "$dir/$f"
  done
}

run_one() {
  local name=$1 secs=$2 root=$3 build=$4 merge=$5 findings=$6 budget=$7
  local bin=$build/fuzz/$name work corpus log found=ok
  work=$(mktemp -d "${TMPDIR:-/tmp}/fuzz-long-$name.XXXXXX")
  corpus=$work/corpus
  mkdir -p "$corpus" "$findings/$name"
  [ -d "$root/fuzz/corpus/$name" ] && cp -r "$root/fuzz/corpus/$name/." "$corpus/"
  log=$findings/$name/log.txt
  local started=$SECONDS ran
  # shellcheck disable=SC2086
  if ! (cd "$work" && "$bin" -max_total_time="$secs" -timeout=10 -rss_limit_mb=2048 \
          -print_final_stats=1 -artifact_prefix="$findings/$name/" ${FUZZ_ARGS:-} "$corpus" >"$log" 2>&1); then
    found=$(grep -m1 -oE "ERROR: (libFuzzer|AddressSanitizer|UndefinedBehaviorSanitizer|LeakSanitizer): [a-z-]+|runtime error|deadly signal|out-of-memory|timeout" "$log" || echo failed)
  fi
  ran=$((SECONDS - started))
  local execs cov0 cov1 added=0
  execs=$(grep -oE "stat::number_of_executed_units: [0-9]+" "$log" | grep -oE "[0-9]+$" || echo "?")
  cov0=$(grep -m1 -oE "INITED cov: [0-9]+" "$log" | grep -oE "[0-9]+$" || echo "?")
  cov1=$(grep -oE "^#[0-9]+[[:space:]]+[A-Z]+[[:space:]]+cov: [0-9]+" "$log" | tail -n1 | grep -oE "[0-9]+$" || echo "?")
  if [ "$merge" = 1 ]; then
    mkdir -p "$root/fuzz/corpus/$name"
    local before after
    before=$(find "$root/fuzz/corpus/$name" -type f | wc -l)
    (cd "$work" && "$bin" -merge=1 -timeout=10 -rss_limit_mb=2048 "$root/fuzz/corpus/$name" "$corpus" \
        >"$findings/$name/merge.txt" 2>&1) || echo "$name: merge failed, see $findings/$name/merge.txt" >&2
    trim_corpus "$name" "$bin" "$root" "$work" "$budget" "$findings"
    after=$(find "$root/fuzz/corpus/$name" -type f | wc -l)
    added=$((after - before))
  fi
  rm -rf "$work"
  local line
  line=$(printf '%-26s %5ss  execs %-11s cov %s -> %s  corpus %+d  %s' \
    "$name" "$ran" "$execs" "$cov0" "$cov1" "$added" "$found")
  echo "$line"
  echo "$line" >>"$findings/summary.txt"
  [ "$found" = ok ]
}
export -f corpus_bytes trim_corpus run_one

status=0
printf '%s\n' "${TARGETS[@]}" |
  xargs -P "$JOBS" -I{} bash -c 'run_one "$@"' _ {} "$SECONDS_EACH" "$ROOT" "$BUILD" "$MERGE" "$FINDINGS" "$((BUDGET_KB * 1024))" || status=1
if [ $status -ne 0 ]; then
  echo "findings under $FINDINGS (crash-*, timeout-*, oom-*, leak-*; logs in <target>/log.txt)" >&2
fi
exit $status
