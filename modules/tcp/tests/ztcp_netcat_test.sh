#!/usr/bin/env bash
# The TCP module's server as outside clients see it: netcat (netcat-openbsd) and socat send
# requests as plain bytes, with and without their NUL, and read the replies.
#
#   ztcp_netcat_test.sh ZTCP_SERVE
set -uo pipefail
SERVE=$1
for tool in nc socat xxd; do
  if ! command -v "$tool" >/dev/null; then echo "FAIL: $tool is missing (scripts/packages.txt)"; exit 1; fi
done
coproc SRV { "$SERVE" 'S.M!a' 'A' 'S.M!b' 'B'; }
read -r -t 10 -u "${SRV[0]}" word PORT || { echo "FAIL: no server"; exit 1; }
[ "$word" = port ] || { echo "FAIL: $word $PORT"; exit 1; }
failed=0

hex() { printf '%b' "$1" | xxd -p | tr -d '\n'; }
check() { # name expected-hex actual-hex
  if [ "$2" = "$3" ]; then echo "ok   $1"; else echo "FAIL $1"; echo "     expected $2"; echo "     got      $3"; failed=1; fi
}
ask_nc() { printf '%b' "$1" | nc -q1 127.0.0.1 "$PORT" | xxd -p | tr -d '\n'; }
ask_socat() { printf '%b' "$1" | socat -t1 - "TCP:127.0.0.1:$PORT" | xxd -p | tr -d '\n'; }

PARAMS=$(hex 'timeout=5000\tlinkmode=0\ttranspose=0\torder=0\tordercolumn=-1')ea00
check "getparameter without NUL" "$PARAMS" "$(ask_nc 'getparameter')"
check "getparameter with NUL" "$PARAMS" "$(ask_nc 'getparameter\0')"
check "two requests in one write" "$PARAMS$PARAMS" "$(ask_nc 'getparameter\0getparameter\0')"
check "NULs behind a request" "$PARAMS" "$(ask_nc 'getparameter\0\0\0')"
check "getdata of two items" "$(hex 'A\t\nB\t\n')ea00" "$(ask_socat 'getdata S.M!a,b')"
check "one byte 03 closes without a reply" "" "$(ask_socat '\003')"
got=$(ask_socat '\003\003')
check "03 03 is an unknown command" "e9" "${got:0:2}"
check "VERSION alone is unknown" "e9" "$(ask_nc 'VERSION' | head -c2)"
printf 'senddata S.M!x 1,5~abc~-2\0' | nc -q1 127.0.0.1 "$PORT" >/dev/null
echo written >&"${SRV[1]}"
read -r -t 10 -u "${SRV[0]}" line
check "senddata values and types" "$(hex 'written 1 [5:1.5;8:abc;8:-2;]')" "$(hex "$line")"

exec {SRV[1]}>&-
wait "$SRV_PID" 2>/dev/null
exit $failed
