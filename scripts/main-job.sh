#!/usr/bin/env bash
# The main job that ./run starts, given the release build directory: the example line
# (examples/installation) runs a shift change under the HMI runtime.
#
#   main-job.sh BUILD [RATE]     RATE: plant seconds per real second (default 1)
#   DCS_LINE_WORK=DIR            work folder instead of BUILD/work: a new or empty folder, or one
#                                an earlier run made (each run deletes and remakes it; a folder
#                                with other files is left as it is and the job stops)
#   DCS_LINE_SHOW=1              the service's and TraceView's windows on the display ($DISPLAY)
#                                instead of headless
#   DCS_LINE_SERVICE=inproc      the in-process service ZDcs.so ("ZDcs.Service.1") inside the
#                                HMI runtime instead of the program ZDcsExe (the ZTcp part, which
#                                asks ZDcsExe through ZDas, is then left out)
#   DCS_LINE_SCENARIO=FILE       another scenario in place of the project's line.vws, played from
#   DCS_LINE_START=TIME          the plant time TIME ("YYYY-MM-DD hh:mm:ss", default
#                                "2026-03-02 13:57:00"); the checker works it out the same way
#   DCS_LINE_ZTCP=0              leaves out the ZTcp part
#
# The installation is laid out fresh in $BUILD/work/installation, which stands for drive C
# (C:\ZarvoDcs with setupcopy32, ZDcsExe and ZDcs.ini; C:\Mira2000 with the HMI project); the
# registry, the data directory and the COM runtime directory live beside it, so nothing outside
# the work folder is touched. setupcopy32 runs twice: the first run copies INI values into
# ZDcs.ini, builds the preset text list and fills the templates; the second finds everything up
# to date. Then the servers are registered and the HMI runtime plays the line's project
# (C:\Mira2000\Runtime\line.ini) on a plant clock that starts on Monday 2 March 2026 13:57:00:
# it starts ZDcsExe through COM, plays the PLC side until 14:01:30 and stops the service. Last,
# scripts/check_line.py compares the result files with what the scenario makes of them. While the
# line plays, scripts/line_progress.py shows the runtime's progress lines readable; at the end it
# sums up: the result files and their names' meaning, the errors the service listed, the verdict.
set -euo pipefail
BUILD=$(cd "$1" && pwd)
RATE=${2:-1}
ROOT=$(cd "$(dirname "$0")/.." && pwd)
# The deliverables (programs and server libraries) of a build land in its bin folder.
PROGRAM="$BUILD/bin/setupcopy32"
REGSVR="$BUILD/bin/dcs-regsvr"
SERVICE="$BUILD/bin/ZDcsExe"
RUNTIME="$BUILD/bin/hmiruntime"
SERVICE_KIND=${DCS_LINE_SERVICE:-exe}
case "$SERVICE_KIND" in
  exe) ;;
  inproc) SERVICE="$BUILD/bin/ZDcs.so" ;;
  *) echo "main job: DCS_LINE_SERVICE is exe or inproc, not '$SERVICE_KIND'"; exit 1 ;;
esac
for f in "$PROGRAM" "$REGSVR" "$SERVICE" "$RUNTIME" "$BUILD/bin/TraceView"; do
  if [ ! -x "$f" ]; then echo "main job: $f is not built"; exit 1; fi
done

WORK=${DCS_LINE_WORK:-$BUILD/work}   # the end-to-end test gives its own folder
INST="$WORK/installation"
# The work folder is made afresh at each run, but only a folder this job made is deleted: one
# with its mark, or one that an earlier run left before there was a mark (the job's own entries
# only). Another folder, even one given by mistake, stays as it is; an empty one is used.
WORK_MARK=.main-job-work
WORK_ENTRIES=" data registry run installation before.txt after.txt ZDcs.ini.before hmiruntime.out zdas line-trace check.txt "
work_made_here() {
  local entry
  [ -f "$WORK/$WORK_MARK" ] && return 0
  [ -d "$WORK/installation" ] && [ -d "$WORK/registry" ] && [ -d "$WORK/run" ] || return 1
  while IFS= read -r -d '' entry; do
    case "$WORK_ENTRIES" in *" ${entry##*/} "*) ;; *) return 1 ;; esac
  done < <(find "$WORK" -mindepth 1 -maxdepth 1 -print0)
}
if [ -L "$WORK" ] || { [ -e "$WORK" ] && [ ! -d "$WORK" ]; }; then
  echo "main job: the work folder $WORK is no folder (a link or a file); it is left as it is" >&2
  exit 1
elif [ -d "$WORK" ] && [ -n "$(find "$WORK" -mindepth 1 -maxdepth 1 -print -quit)" ]; then
  if ! work_made_here; then
    echo "main job: $WORK holds files this job did not make (no $WORK_MARK in it); it is left as it is:" \
      "give DCS_LINE_WORK an empty or a new folder, or remove that one yourself" >&2
    exit 1
  fi
  rm -rf "$WORK"
fi
mkdir -p "$WORK"
echo "made by scripts/main-job.sh, which deletes and remakes this folder at each run" > "$WORK/$WORK_MARK"
mkdir -p "$WORK/data" "$WORK/registry" "$WORK/run"
chmod 700 "$WORK/run"
export DCS_DATA_DIR="$WORK/data"
export DCS_REGISTRY_DIR="$WORK/registry"
export DCS_COM_RUNTIME_DIR="$WORK/run"
export DCS_DRIVE_C="$INST"
unset ZarvoDcsDir VisuDir Alarms Warnings Rejects FileID MaxPresets || true

"$ROOT/scripts/make_installation.sh" "$INST" "$PROGRAM"
# The parameter module ZPH in C:\Brandchange and the unit program of its EXE units in Units.
if [ -f "$BUILD/bin/ZPH.so" ] && [ -f "$BUILD/bin/zphtestunit" ]; then
  mkdir -p "$INST/Brandchange/Units"
  cp "$BUILD/bin/ZPH.so" "$INST/Brandchange/"
  cp "$BUILD/bin/zphtestunit" "$INST/Brandchange/Units/"
fi

# The support servers setupcopy32 creates through COM.
for server in ZXls ZVisuMdb ZPresetsMdb; do
  lib="$BUILD/bin/$server.so"
  if [ ! -f "$lib" ]; then echo "main job: the support server $server is not built"; exit 1; fi
  "$REGSVR" "$lib"
done

# TraceView, started through COM by the service's first trace line, stays while its window is
# open; this run ends it (its own program file in the work folder, nothing else), so that it
# writes the last lines of its log.
stop_traceview() {
  local pid
  for pid in $(pgrep -f "^$INST/ZarvoDcs/TraceView" || true); do
    kill -TERM "$pid" 2>/dev/null || true
  done
  for _ in $(seq 50); do
    pgrep -f "^$INST/ZarvoDcs/TraceView" >/dev/null || break
    sleep 0.1
  done
}

snapshot() { # listing of every file with its time and size
  (cd "$INST" && find . -type f ! -name setupcopy32.log -printf '%TY-%Tm-%Td %TH:%TM:%.2TS  %8s  %p\n' | sort -k4)
}

run_setupcopy() { # label
  local before="$WORK/before.txt" after="$WORK/after.txt" rc=0
  snapshot > "$before"
  cp "$INST/ZarvoDcs/ZDcs.ini" "$WORK/ZDcs.ini.before"
  echo "== $1: C:\\ZarvoDcs\\setupcopy32"
  (cd "$INST/ZarvoDcs" && ./setupcopy32) || rc=$?
  echo "== exit code: $rc"
  snapshot > "$after"
  echo "== files created, written or deleted:"
  awk 'NR == FNR { b[$4] = $1 " " $2 " " $3; next }
       { a[$4] = $1 " " $2 " " $3
         if (!($4 in b)) print "   created: " $4; else if (b[$4] != a[$4]) print "   written: " $4 }
       END { for (p in b) if (!(p in a)) print "   deleted: " p }' "$before" "$after" | sort -k2
  echo "== ZDcs.ini changes:"
  local changes
  changes=$(diff -U0 <(tr -d '\r' < "$WORK/ZDcs.ini.before") <(tr -d '\r' < "$INST/ZarvoDcs/ZDcs.ini") \
    | sed -n '3,$p' || true)
  if [ -n "$changes" ]; then printf '%s\n' "$changes" | sed 's/^/   /'; else echo "   (none)"; fi
  return "$rc"
}

run_setupcopy "first run"
echo "== C:\\ZarvoDcs\\PresetTextList.txt:"
tr -d '\r' < "$INST/ZarvoDcs/PresetTextList.txt" | sed 's/^/   /'
echo "== C:\\ZarvoDcs\\d700.xls as python3-xlrd reads it (some cells of both sheets):"
/usr/bin/python3 - "$INST/ZarvoDcs/d700.xls" <<'PY'
import sys, xlrd
book = xlrd.open_workbook(sys.argv[1])
for sheet in book.sheets():
    cells = ['B1', 'C1', 'D1', 'B8', 'E30', 'E36', 'E56', 'I60', 'I86', 'I108']
    def value(name):
        col = ord(name[0]) - 65
        row = int(name[1:]) - 1
        return str(sheet.cell_value(row, col)).rstrip()
    print('   %-8s ' % sheet.name + ' | '.join('%s %s' % (c, value(c)) for c in cells))
PY
run_setupcopy "second run"

# The line: ZDcsExe (or ZDcs.so) and TraceView beside setupcopy32 (the service starts
# setupcopy32 from its own folder and finds ZDcs.ini there), the servers registered, the
# runtime's project played.
cp "$SERVICE" "$BUILD/bin/TraceView" "$INST/ZarvoDcs/"
mkdir -p "$INST/ZarvoDcs/Backup"
# Trace flag 4: the service sends every error it lists to TraceView, which logs it
# (C:\ZarvoDcs\TraceView_1.log); check_line.py reads the errors there.
sed -i 's/^DebugLevel=[^\r]*/DebugLevel=4/' "$INST/ZarvoDcs/ZDcs.ini"
echo "== registering the servers"
CHECK_OPTIONS=()
if [ "$SERVICE_KIND" = inproc ]; then
  "$REGSVR" "$INST/ZarvoDcs/ZDcs.so"
  # The project starts the in-process service in place of the program.
  sed -i 's/^Components=ZDcsExe\.DcsServiceItf\.1/Components=ZDcs.Service.1/' "$INST/Mira2000/Runtime/line.ini"
  CHECK_OPTIONS+=(--inproc)
else
  "$INST/ZarvoDcs/ZDcsExe" /RegServer
fi
"$INST/ZarvoDcs/TraceView" /RegServer
"$RUNTIME" /RegServer
LINE_START=${DCS_LINE_START:-2026-03-02 13:57:00}
if [ -n "${DCS_LINE_SCENARIO:-}" ]; then cp "$DCS_LINE_SCENARIO" "$INST/Mira2000/Runtime/line.vws"; fi
export DCS_CLOCK_START="$LINE_START"
export DCS_CLOCK_RATE="$RATE"
DCS_CLOCK_ANCHOR=$(date +%s.%N)
export DCS_CLOCK_ANCHOR
export TZ=${TZ:-UTC}
# Headless unless asked: DCS_LINE_SHOW=1 keeps the display, and the service's and TraceView's
# windows appear on it (minimised at start).
if [ "${DCS_LINE_SHOW:-0}" != 1 ]; then unset DISPLAY WAYLAND_DISPLAY QT_QPA_PLATFORM || true; fi
PROJECT="$INST/Mira2000/Runtime/line.ini"
echo "== C:\\Mira2000\\Runtime\\line.ini: hmiruntime plays the line from $LINE_START (rate $RATE)"
echo "   while it plays, every 10 plant seconds: plant time, the shift, and per machine its status"
echo "   and its good and bad counts as the PLC counts them (the project's Progress= variables)"
# The runtime's console goes to hmiruntime.out; line_progress.py shows its progress lines readable.
set +e
"$RUNTIME" "$PROJECT" 2>&1 | /usr/bin/python3 "$ROOT/scripts/line_progress.py" follow --installation "$INST" \
  --out "$WORK/hmiruntime.out"
statuses=("${PIPESTATUS[@]}")
set -e
rc=${statuses[0]}
echo "== C:\\Mira2000\\Runtime\\line.log, the runtime's calls to the service:"
sed 's/^/   /' "$INST/Mira2000/Runtime/line.log" 2>/dev/null || cat "$WORK/hmiruntime.out"
echo "== hmiruntime exit code: $rc"
stop_traceview
check=0
set +e
/usr/bin/python3 "$ROOT/scripts/check_line.py" --installation "$INST" --rate "$RATE" --start "$LINE_START" \
  "${CHECK_OPTIONS[@]}" \
  | tee "$WORK/check.txt"
check=${PIPESTATUS[0]}
set -e
summary() { # extra lines
  local extra=() line
  for line in "$@"; do extra+=(--extra "$line"); done
  local errors="$INST/ZarvoDcs"
  [ -d "$WORK/line-trace" ] && errors="$WORK/line-trace"
  /usr/bin/python3 "$ROOT/scripts/line_progress.py" summary --installation "$INST" --checks "$WORK/check.txt" \
    --errors-dir "$errors" --play-status "$rc" --out-hint "$WORK/hmiruntime.out" "${extra[@]}" || true
}
if [ "$rc" -ne 0 ]; then summary; echo "main job: hmiruntime failed ($rc)"; exit 1; fi
if [ "$check" -ne 0 ]; then summary; echo "main job: the line's checks failed"; exit 1; fi
if [ "$SERVICE_KIND" = inproc ] || [ "${DCS_LINE_ZTCP:-1}" = 0 ]; then summary; echo "main job: ok"; exit 0; fi

# ---------------------------------------------------------------------------------------------
# ZTcp: the data server ZDas with its TCP module, beside the example installation's service
# (ZDcsExe, started through COM by ZDas); netcat asks ZDas for a live value over TCP: the
# service's connection as ZDas holds it (SYSTEM!SERVERS; ZTCP_ITEM names another). The TCP port
# is a free one.
ztcp_answered() { # a reply that is neither empty nor an error (first byte E9)
  [ -n "$1" ] && [ "$(printf '%s' "$1" | head -c1 | od -An -tx1 | tr -d ' ')" != e9 ]
}
ztcp_main() {
  local dir="$WORK/zdas" port reply host rc=0 pid item=${ZTCP_ITEM:-SYSTEM!SERVERS}
  mkdir -p "$dir" "$WORK/line-trace"
  # The line's trace logs go aside: this part's errors are checked on their own.
  find "$INST/ZarvoDcs" -maxdepth 1 -name 'TraceView_*.log' -exec mv -t "$WORK/line-trace/" {} +
  cp "$BUILD/bin/ZDas" "$BUILD/bin/ZTcp.so" "$BUILD/bin/ZTcp_1033.txt" "$INST/ZarvoDcs/ZDas_1033.txt" "$dir/"
  [ -x "$INST/ZarvoDcs/ZDcsExe" ] || cp "$BUILD/bin/ZDcsExe" "$INST/ZarvoDcs/"
  "$INST/ZarvoDcs/ZDcsExe" /RegServer >/dev/null
  "$REGSVR" "$dir/ZTcp.so" >/dev/null
  host=$(hostname | tr '[:lower:]' '[:upper:]')
  port=$(/usr/bin/python3 -c 'import random, socket
for p in random.sample(range(10000, 16000), 200):
    s = socket.socket()
    try: s.bind(("127.0.0.1", p)); print(p); break
    except OSError: pass')
  printf '[setup]\nLanguage=1033\nDebugLevel=0\nPingInterval=60\n[ServerList]\n1=%s=1\n[InterfaceList]\n1=Ztcp.ZarvoExtItf=1\n[ZTCP]\nTCP_Port=%s\nBindAddress=127.0.0.1\n' \
    "$host" "$port" > "$dir/ZDas.ini"
  echo "== ZDas with ZTcp on 127.0.0.1:$port beside C:\\ZarvoDcs\\ZDcsExe"
  (cd "$dir" && exec ./ZDas) >"$dir/ZDas.out" 2>&1 &
  pid=$!
  reply=""
  for _ in $(seq 25); do
    reply=$(printf 'getdata %s\0' "$item" | nc -q1 127.0.0.1 "$port" 2>/dev/null | tr -d '\000\352' || true)
    if ztcp_answered "$reply"; then break; fi
    sleep 0.2
  done
  echo "== printf 'getdata $item\\0' | nc -q1 127.0.0.1 $port (cells end in <TAB>):"
  printf '%s\n' "$reply" | sed 's/\t/<TAB>/g; s/^/   /' | head -15
  if ! ztcp_answered "$reply"; then rc=1; fi
  kill -INT "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  # COM started ZDcsExe for ZDas; with no HMI runtime to stop it, this run ends it (its own
  # program file in the work folder, nothing else).
  local svc
  for svc in $(pgrep -f "^$INST/ZarvoDcs/ZDcsExe" || true); do
    kill -TERM "$svc" 2>/dev/null || true
  done
  for _ in $(seq 50); do
    pgrep -f "^$INST/ZarvoDcs/ZDcsExe" >/dev/null || break
    sleep 0.1
  done
  stop_traceview
  # The service started by the data server lists no error the scenario does not provoke.
  /usr/bin/python3 "$ROOT/scripts/check_line.py" --installation "$INST" --errors-only || rc=1
  return "$rc"
}
# The data server's part runs on the real clock.
unset DCS_CLOCK_START DCS_CLOCK_RATE DCS_CLOCK_ANCHOR
if ! ztcp_main; then
  summary "Data server: ZDas with ZTcp gave no answer over TCP, or the service it started listed errors"
  echo "main job: ZDas with ZTcp gave no answer, or the service listed errors"
  exit 1
fi
summary "Data server: ZDas answered over TCP with the service's values (ZTcp), and the service it started listed no error"
echo "main job: ok"
