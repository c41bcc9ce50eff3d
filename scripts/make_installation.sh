#!/usr/bin/env bash
# Lays out the example installation (examples/installation) in a folder that stands for drive C:
#   scripts/make_installation.sh DEST [SETUPCOPY32]
# DEST gets ZarvoDcs\ (ZDcs.ini, dcs_copy.ini, setupcopy32.ini, templates) and Mira2000\ (the HMI
# project: parameter file, HMI text database, studio project database, text file, preset
# definition databases built from the SQL scripts in examples/installation/databases) and
# Brandchange\ (the parameter module's ZPH.ini and its recipe database Recipe.mdb). Templates
# left by an earlier run (d*.xls) are
# dated back, as they would be on a running line. With SETUPCOPY32 the program is copied into
# ZarvoDcs\, its program directory.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
SRC="$ROOT/examples/installation"
DEST=${1:?usage: make_installation.sh DEST [SETUPCOPY32]}
mkdir -p "$DEST"
cp -r "$SRC/c/." "$DEST/"
mkdir -p "$DEST/Mira2000/Program" "$DEST/Mira2000/ZarvoDefs"
build_db() { # sql file, database
  rm -f "$2"
  sqlite3 "$2" < "$1" > /dev/null
}
build_db "$SRC/databases/Mira2000.sql" "$DEST/Mira2000/Program/Mira2000.mdb"
build_db "$SRC/databases/Mira2000vws.sql" "$DEST/Mira2000/Program/Mira2000.vws"
build_db "$SRC/databases/ZarvoDefs.sql" "$DEST/Mira2000/ZarvoDefs/ZarvoDefs.mdb"
build_db "$SRC/databases/Presets.sql" "$DEST/Mira2000/ZarvoDefs/Presets.mdb"
mkdir -p "$DEST/Brandchange"
build_db "$SRC/databases/Recipe.sql" "$DEST/Brandchange/Recipe.mdb"
# Everything was written a while ago; the templates of the last run before the rest.
find "$DEST" -type f -exec touch -d '2026-01-05 06:00:00' {} +
find "$DEST/ZarvoDcs" -maxdepth 1 -iname 'd*.xls' -exec touch -d '2026-01-02 06:00:00' {} +
if [ $# -ge 2 ]; then
  cp "$2" "$DEST/ZarvoDcs/"
fi
