#!/usr/bin/env bash
# Builds and runs the document store benchmark on both engines: the embedded
# store in a temporary file, and a throwaway PostgreSQL server on 127.0.0.1.
#   bench/run-backend-bench.sh [--writes N] [--listeners N] [--rounds N]
# and the poke benchmark (sendPoke to incomingPoke) with its default count, or
# NOOKLING_BENCH_POKES pokes.
#   bench/run-backend-bench.sh --curve
# instead measures PostgreSQL alone at 10, 100 and 1000 listening friends, and
# with 1000 idle online clients (a server allowing 2300 connections).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${NOOKLING_BUILD_DIR:-$root/build}
"$root/scripts/install-deps" --tests
"$root/scripts/build"
curve=0
if [[ ${1:-} == --curve ]]; then
  curve=1
  export NOOKLING_TEST_POSTGRES_MAX_CONNECTIONS=2300
fi
cluster=$(mktemp -d /tmp/nookling-bench-XXXXXX)
rmdir "$cluster"
trap '"$root/tests/support/postgres-fixture.sh" stop "$cluster" >/dev/null 2>&1 || true' EXIT
"$root/tests/support/postgres-fixture.sh" start "$cluster" "$build/src/nookling-backend-setup"
url=$(sed -n 's/^NOOKLING_TEST_POSTGRES_URL=//p' "$cluster/env")

pokes=${NOOKLING_BENCH_POKES:-1000}

if ((curve)); then
  for listeners in 10 100 1000; do
    echo "== PostgreSQL, $listeners listening friends"
    NOOKLING_BACKEND_URL="$url" "$build/bench/backend_bench" --writes 20 --listeners "$listeners" \
      --rounds 30
  done
  echo "== PostgreSQL, 1000 idle online clients"
  NOOKLING_BACKEND_URL="$url" "$build/bench/backend_bench" --writes 100 --listeners 10 \
    --rounds 30 --idle 1000
  exit 0
fi

echo "== embedded (SQLite)"
env -u NOOKLING_BACKEND_URL "$build/bench/backend_bench" "$@"
env -u NOOKLING_BACKEND_URL "$build/bench/poke_bench" --pokes "$pokes"
env -u NOOKLING_BACKEND_URL "$build/bench/flood_bench"
echo "== networked (PostgreSQL on loopback)"
NOOKLING_BACKEND_URL="$url" "$build/bench/backend_bench" "$@"
NOOKLING_BACKEND_URL="$url" "$build/bench/poke_bench" --pokes "$pokes"
NOOKLING_BACKEND_URL="$url" "$build/bench/flood_bench"
