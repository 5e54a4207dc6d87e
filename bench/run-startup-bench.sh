#!/usr/bin/env bash
# Start-up: from exec to the first icon docked in the tray, for Nookling with
# 20 friends (a throwaway home and embedded store, onboarding done) and for
# the smallest Qt tray program (bench/idle_tray.cpp) as the baseline, taken
# in turn on one X server of their own with trayer (startup_bench.cpp).
#
#   bench/run-startup-bench.sh [--rounds N] [--friends N] [--no-build]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${NOOKLING_BUILD_DIR:-$root/build}
rounds=10
friends=20
build_first=true
while [[ $# -gt 0 ]]; do
  case $1 in
    --rounds) rounds=$2; shift 2 ;;
    --friends) friends=$2; shift 2 ;;
    --no-build) build_first=false; shift ;;
    *) echo "usage: $0 [--rounds N] [--friends N] [--no-build]" >&2; exit 2 ;;
  esac
done

if [[ -z "${NOOKLING_STARTUP_BENCH_INSIDE:-}" ]]; then
  if [[ $build_first == true ]]; then
    "$root/scripts/install-deps" --tests
    [[ -f "$build/build.ninja" ]] ||
      cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=${CMAKE_BUILD_TYPE:-RelWithDebInfo} >/dev/null
    cmake --build "$build" --target nookling idle_tray startup_bench
  fi
  NOOKLING_STARTUP_BENCH_INSIDE=1 exec "$root/tests/support/run-in-x-session.sh" \
    "$0" --rounds "$rounds" --friends "$friends" --no-build
fi

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
# shellcheck source=bench-home.sh
source "$root/bench/bench-home.sh"
make_bench_home "$tmp/home" "$friends" "$root/tests/data"
home=$tmp/home
nookling_env "$home" "$tmp/backend.sqlite3"
"$build/bench/startup_bench" --rounds "$rounds" \
  "Nookling, $friends friends=${nookling_env_command[*]@Q} '$build/src/nookling' >/dev/null 2>&1" \
  "minimal tray program=env HOME='$home' XDG_RUNTIME_DIR='$home/run' '$build/bench/idle_tray' >/dev/null 2>&1"
