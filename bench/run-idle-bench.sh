#!/usr/bin/env bash
# What a running Nookling costs while nothing happens: CPU share and wake-ups
# per thread, and resident memory, beside the smallest Qt tray program (bench/idle_tray.cpp) as the
# baseline, and that program again with a 0.5 s timer that does nothing (the
# activity monitor's pointer sample must wake that often), all on one X server of their own (Xvfb, the trayer tray host and
# a private session bus, as the tests use).
#
# Nookling starts with 20 friends (real pictures, backend ids, so one profile
# listener each) in a throwaway home and embedded store, onboarding done. Both
# programs settle for 60 s; then CPU time (utime + stime of /proc/PID/stat,
# and the nanoseconds of every thread's schedstat) and context switches per
# thread (/proc/PID/task/*/status) are read before and after 120 s. A
# voluntary switch is the thread going to sleep (on a timer, a poll, a reply),
# so each one is followed by a wake-up; nonvoluntary switches are preemptions,
# which depend on how busy the machine is. Both are shown; their sum is the
# figure the issue tracker used.
#
#   bench/run-idle-bench.sh [--settle S] [--measure S] [--friends N] [--no-build]
# NOOKLING_BENCH_PHOTOS names another folder of PNG pictures for the friends
# (tests/data by default: photos of 0.5-0.8 MB).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${NOOKLING_BUILD_DIR:-$root/build}
settle=60
measure=120
friends=20
build_first=true
while [[ $# -gt 0 ]]; do
  case $1 in
    --settle) settle=$2; shift 2 ;;
    --measure) measure=$2; shift 2 ;;
    --friends) friends=$2; shift 2 ;;
    --no-build) build_first=false; shift ;;
    *) echo "usage: $0 [--settle S] [--measure S] [--friends N] [--no-build]" >&2; exit 2 ;;
  esac
done

if [[ -z "${NOOKLING_IDLE_BENCH_INSIDE:-}" ]]; then
  if [[ $build_first == true ]]; then
    "$root/scripts/install-deps" --tests
    [[ -f "$build/build.ninja" ]] ||
      cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=${CMAKE_BUILD_TYPE:-RelWithDebInfo} >/dev/null
    cmake --build "$build" --target nookling idle_tray
  fi
  NOOKLING_IDLE_BENCH_INSIDE=1 exec "$root/tests/support/run-in-x-session.sh" \
    "$0" --settle "$settle" --measure "$measure" --friends "$friends" --no-build
fi

tmp=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

home=$tmp/home
# shellcheck source=bench-home.sh
source "$root/bench/bench-home.sh"
make_bench_home "$home" "$friends" "${NOOKLING_BENCH_PHOTOS:-$root/tests/data}"

nookling_env "$home" "$tmp/backend.sqlite3"
"${nookling_env_command[@]}" "$build/src/nookling" >"$tmp/nookling.log" 2>&1 &
pids+=($!)
nookling=$!
env HOME="$home" XDG_RUNTIME_DIR="$home/run" "$build/bench/idle_tray" >"$tmp/tray.log" 2>&1 &
pids+=($!)
tray=$!
# The same program waking every 0.5 s for nothing, as often as the activity
# monitor's pointer sample: the floor that timer alone sets.
env HOME="$home" XDG_RUNTIME_DIR="$home/run" "$build/bench/idle_tray" --tick-ms 500 \
  >"$tmp/ticking.log" 2>&1 &
pids+=($!)
ticking=$!

echo "Nookling ($friends friends) and the baseline tray program: settling for $settle s"
sleep "$settle"
for pid in "$nookling" "$tray" "$ticking"; do
  kill -0 "$pid" 2>/dev/null || { echo "a program ended early:" >&2; cat "$tmp"/*.log >&2; exit 1; }
done

# One line per thread: tid name voluntary nonvoluntary cpu-ns, then the
# process's utime + stime in clock ticks.
sample() {
  local pid=$1 task
  local comm switches ns
  for task in /proc/"$pid"/task/*; do
    # A thread may end while it is read (an idle pool thread expiring).
    comm=$(tr ' ' '_' <"$task/comm" 2>/dev/null) &&
      switches=$(awk '/^voluntary_ctxt_switches/ { v = $2 } /^nonvoluntary_ctxt_switches/ { n = $2 }
                      END { print v, n }' "$task/status" 2>/dev/null) &&
      ns=$(cut -d' ' -f1 "$task/schedstat" 2>/dev/null) &&
      [[ -n $switches && -n $ns ]] || continue
    printf '%s %s %s %s\n' "${task##*/}" "$comm" "$switches" "$ns"
  done
  # Fields 14 and 15 after the parenthesised command name.
  printf 'process %s\n' "$(sed 's/.*) //' /proc/"$pid"/stat | awk '{ print $12 + $13 }')"
}

sample "$nookling" >"$tmp/nookling.before"
sample "$tray" >"$tmp/tray.before"
sample "$ticking" >"$tmp/ticking.before"
echo "measuring for $measure s"
sleep "$measure"
sample "$nookling" >"$tmp/nookling.after"
sample "$tray" >"$tmp/tray.after"
sample "$ticking" >"$tmp/ticking.after"

report() {
  local title=$1 name=$2
  echo
  echo "== $title"
  python3 - "$tmp/$name.before" "$tmp/$name.after" "$measure" "$(getconf CLK_TCK)" <<'PY'
import sys
def read(path):
    threads, ticks = {}, 0
    for line in open(path):
        parts = line.split()
        if parts[0] == "process":
            ticks = int(parts[1])
        else:
            threads[parts[0]] = (parts[1], int(parts[2]), int(parts[3]), int(parts[4]))
    return threads, ticks
before, ticks_before = read(sys.argv[1])
after, ticks_after = read(sys.argv[2])
seconds, hz = float(sys.argv[3]), int(sys.argv[4])
total_voluntary = total_preempted = total_ns = 0
rows = []
for tid, (name, voluntary, preempted, ns) in after.items():
    b = before.get(tid, (name, 0, 0, 0))
    voluntary, preempted = (voluntary - b[1]) / seconds, (preempted - b[2]) / seconds
    cpu = ns - b[3]
    total_voluntary += voluntary
    total_preempted += preempted
    total_ns += cpu
    rows.append((name, tid, voluntary, preempted, cpu))
print("CPU (utime+stime): %.3f %% of one core" % (100.0 * (ticks_after - ticks_before) / hz / seconds))
print("CPU (threads' schedstat): %.4f %% of one core" % (100.0 * total_ns / 1e9 / seconds))
print("context switches: %.2f/s voluntary (wake-ups) + %.2f/s preempted" % (total_voluntary, total_preempted))
print("  %-18s %7s  %10s  %10s  %12s" % ("thread", "tid", "wake-ups", "preempted", "CPU"))
for name, tid, voluntary, preempted, cpu in sorted(rows, key=lambda r: -r[2]):
    print("  %-18s %7s  %8.2f/s  %8.2f/s  %9.3f ms" % (name, tid, voluntary, preempted, cpu / 1e6))
PY
}
report "Nookling, $friends friends" nookling
report "baseline: minimal Qt tray program" tray
report "baseline with a 0.5 s timer that does nothing" ticking

# Resident memory after the measurement: all of it (VmRSS), and its
# proportional share (Pss: pages shared with other processes, the libraries
# both programs map, counted by share).
memory() { awk -v key="$2:" '$1 == key { print $2 }' "/proc/$1/${3:-status}"; }
echo
echo "== resident memory"
awk -v friends="$friends" -v n="$(memory "$nookling" VmRSS)" -v np="$(memory "$nookling" Pss smaps_rollup)" \
  -v t="$(memory "$tray" VmRSS)" -v tp="$(memory "$tray" Pss smaps_rollup)" 'BEGIN {
  printf "  Nookling, %d friends: %6.1f MB (Pss %.1f MB)\n", friends, n / 1024, np / 1024
  printf "  minimal tray program: %6.1f MB (Pss %.1f MB)\n", t / 1024, tp / 1024
  printf "  ratio: %.2f x\n", n / t
}'
