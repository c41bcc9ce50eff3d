#!/usr/bin/env bash
# Builds the example databases from their SQL scripts into a directory (default: the current
# one): ZarvoDefs.mdb with Presets700.mdb and Presets800.mdb (the project directory written
# into ZarvoDefs.mdb is that directory), and the HMI text database VisuTexts.mdb.
# The files are SQLite databases under the names the system gives them.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
out=${1:-.}
mkdir -p "$out"
out=$(cd "$out" && pwd)
for name in ZarvoDefs Presets700 Presets800 VisuTexts; do
  rm -f "$out/$name.mdb" "$out/$name.mdb-wal" "$out/$name.mdb-shm"
  sqlite3 "$out/$name.mdb" < "$here/$name.sql" > /dev/null
done
sqlite3 "$out/ZarvoDefs.mdb" "UPDATE PROJECT SET project_path = '${out//\'/\'\'}';"
echo "example databases in $out"
