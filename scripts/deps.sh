#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the examples need
# (scripts/packages.txt, one package a line). Idempotent: apt-get runs only when a package is missing.
set -euo pipefail
LIST="$(dirname "$0")/packages.txt"
mapfile -t PKGS < <(grep -v '^\s*\(#\|$\)' "$LIST" | sort -u)
missing=()
for p in "${PKGS[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  echo "Installing: ${missing[*]}"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}"
fi
