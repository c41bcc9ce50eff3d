#!/usr/bin/env bash
# The main job that ./run starts, given the release build directory: the installation copy tool
# setupcopy32 brings the example installation (examples/installation) up to date, as the
# collection service has it do at every start.
#
# The installation is laid out fresh in $BUILD/work/installation, which stands for drive C
# (C:\ZarvoDcs with setupcopy32, C:\Mira2000 with the HMI project); the registry and the data
# directory live beside it, so nothing outside the work folder is touched. setupcopy32 runs
# twice: the first run copies INI values into ZDcs.ini, builds the preset text list and fills the
# templates; the second finds everything up to date. What changed is listed after each run.
set -euo pipefail
BUILD=$(cd "$1" && pwd)
ROOT=$(cd "$(dirname "$0")/.." && pwd)
# The deliverables (programs and server libraries) of a build land in its bin folder.
PROGRAM="$BUILD/bin/setupcopy32"
REGSVR="$BUILD/bin/dcs-regsvr"
for f in "$PROGRAM" "$REGSVR"; do
  if [ ! -x "$f" ]; then echo "main job: $f is not built"; exit 1; fi
done

WORK="$BUILD/work"
INST="$WORK/installation"
rm -rf "$WORK"
mkdir -p "$WORK/data" "$WORK/registry"
export DCS_DATA_DIR="$WORK/data"
export DCS_REGISTRY_DIR="$WORK/registry"
export DCS_DRIVE_C="$INST"
unset ZarvoDcsDir VisuDir Alarms Warnings Rejects FileID MaxPresets || true

"$ROOT/scripts/make_installation.sh" "$INST" "$PROGRAM"

# The support servers setupcopy32 creates through COM.
for server in ZXls ZVisuMdb ZPresetsMdb; do
  lib="$BUILD/bin/$server.so"
  if [ ! -f "$lib" ]; then echo "main job: the support server $server is not built"; exit 1; fi
  "$REGSVR" "$lib"
done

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
