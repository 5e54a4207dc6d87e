#!/usr/bin/env bash
# Builds and runs the animation benchmark on an X server of its own, once
# with the XEmbed tray host (trayer) and once with a StatusNotifierItem host
# (bench/sni-host.py), which also reports how fast it fetched the icons.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${NOOKLING_BUILD_DIR:-$root/build}
"$root/scripts/install-deps" --tests
"$root/scripts/build"
echo "== XEmbed tray"
"$root/tests/support/run-in-x-session.sh" "$build/bench/animation_bench"
echo "== StatusNotifierItem host"
report=$(mktemp)
trap 'rm -f "$report"' EXIT
"$root/tests/support/run-in-x-session.sh" bash -c \
  "'$root/bench/sni-host.py' >'$report' & host=\$!; sleep 1; '$build/bench/animation_bench'; kill \$host; wait"
grep -v '^ready' "$report"
