#!/usr/bin/env bash
# Builds and runs the animation benchmark on an X server of its own with a
# tray host (the same desktop the tests use).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${NOOKLING_BUILD_DIR:-$root/build}
"$root/scripts/install-deps" --tests
"$root/scripts/build"
"$root/tests/support/run-in-x-session.sh" "$build/bench/animation_bench"
