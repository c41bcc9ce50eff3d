#!/usr/bin/env bash
# Checks the server libraries of a build: each exports its entry points and nothing else, and
# loads into the smallest host (dcs-regsvr, which binds every symbol at load) and registers.
#   check_exports.sh REGSVR LIBRARY...
set -euo pipefail
REGSVR=$1
shift
ALLOWED="DllCanUnloadNow DllGetClassObject DllRegisterServer DllUnregisterServer"

libs=("$@")

failed=0
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for lib in "${libs[@]}"; do
  exports=$(nm -D --defined-only "$lib" | awk '{ print $3 }' | sed 's/@.*//' | sort -u)
  extra=$(comm -23 <(printf '%s\n' "$exports") <(printf '%s\n' $ALLOWED | sort -u))
  missing=$(comm -13 <(printf '%s\n' "$exports") <(printf '%s\n' $ALLOWED | sort -u))
  if [ -n "$extra" ]; then
    echo "$lib exports $(printf '%s\n' "$extra" | wc -l) symbols beyond its entry points, e.g.:"
    printf '%s\n' "$extra" | head -10 | sed 's/^/    /'
    failed=1
  fi
  if [ -n "$missing" ]; then
    echo "$lib lacks the entry points: $missing"
    failed=1
  fi
  if ! DCS_REGISTRY_DIR="$work/registry" DCS_DATA_DIR="$work/data" "$REGSVR" "$lib" > "$work/out.txt" 2>&1; then
    echo "$lib does not load and register in $REGSVR:"
    sed 's/^/    /' "$work/out.txt"
    failed=1
  fi
  echo "checked: $lib"
done
exit $failed
