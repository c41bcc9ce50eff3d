#!/usr/bin/env bash
# dcs-regsvr without a library prints its usage and fails; a library that cannot be loaded
# fails with exit code 1 and its reason.
set -u
REGSVR=$1
fail=0
for args in "" "-u" "/u -u"; do
  # shellcheck disable=SC2086
  err=$("$REGSVR" $args 2>&1 >/dev/null); rc=$?
  if [ "$rc" -ne 2 ]; then echo "dcs-regsvr $args: exit code $rc, not 2"; fail=1; fi
  case "$err" in
    usage:\ dcs-regsvr*) ;;
    *) echo "dcs-regsvr $args: no usage on stderr: '$err'"; fail=1 ;;
  esac
done
dir=$(mktemp -d); trap 'rm -rf "$dir"' EXIT
err=$(DCS_REGISTRY_DIR="$dir" "$REGSVR" "$dir/missing.so" 2>&1 >/dev/null); rc=$?
if [ "$rc" -ne 1 ]; then echo "dcs-regsvr missing.so: exit code $rc, not 1"; fail=1; fi
case "$err" in
  *missing.so*) ;;
  *) echo "dcs-regsvr missing.so: the library is not named: '$err'"; fail=1 ;;
esac
exit $fail
