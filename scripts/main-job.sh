#!/usr/bin/env bash
# The main job that ./run starts, given the release build directory.
# Today: the platform demo, which shows the automation types at work (variant conversions,
# dates, arrays, code pages) as the system's programs will use them.
set -euo pipefail
BUILD=$1
DEMO="$BUILD/examples/dcs-demo"
if [ ! -x "$DEMO" ]; then
  echo "main job: no demo program built yet ($DEMO)"; exit 1
fi
echo "main job: $DEMO"
exec "$DEMO"
