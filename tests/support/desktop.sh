#!/usr/bin/env bash
# One desktop for one running copy of the application: an Xvfb server, the
# trayer tray host and private D-Bus session and system buses. Once all of
# them run it prints
#   DISPLAY=:N
#   DBUS_SESSION_BUS_ADDRESS=unix:path=...
#   DBUS_SYSTEM_BUS_ADDRESS=unix:path=...
#   READY
# on standard output and keeps them running until its standard input closes
# or it receives SIGTERM; then it stops them and removes its files.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
# Nothing of the caller's own desktop reaches this one: its display, buses,
# login session and desktop settings.
# shellcheck source=isolate-desktop.sh
source "$here/isolate-desktop.sh"

tmp=$(mktemp -d)
cleanup() {
  [[ -n "${tray_pid:-}" ]] && kill "$tray_pid" 2>/dev/null || true
  [[ -n "${bus_pid:-}" ]] && kill "$bus_pid" 2>/dev/null || true
  [[ -n "${system_bus_pid:-}" ]] && kill "$system_bus_pid" 2>/dev/null || true
  [[ -n "${xvfb_pid:-}" ]] && kill "$xvfb_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 0' TERM INT

# Xvfb picks a free display and writes its number to the given descriptor.
exec 3>"$tmp/display"
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp >"$tmp/xvfb.log" 2>&1 &
xvfb_pid=$!
for _ in $(seq 200); do
  [[ -s "$tmp/display" ]] && break
  sleep 0.05
done
exec 3>&-
[[ -s "$tmp/display" ]] || { echo "desktop.sh: Xvfb did not start" >&2; cat "$tmp/xvfb.log" >&2; exit 1; }
export DISPLAY=":$(head -n1 "$tmp/display")"

# Each bus listens in a private folder only, with a configuration that names
# no service directories: nothing installed on the machine (a notification
# daemon, say) is activated on it, only what the test starts itself.
start_bus() { # NAME CONFIG
  mkdir -m 700 "$tmp/$1"
  dbus-daemon --config-file="$here/$2" --nofork --address="unix:dir=$tmp/$1" --print-address=4 \
    4>"$tmp/$1-address" >"$tmp/$1.log" 2>&1 &
}
wait_for_bus() { # NAME
  for _ in $(seq 200); do
    [[ -s "$tmp/$1-address" ]] && return 0
    sleep 0.05
  done
  echo "desktop.sh: dbus-daemon ($1) did not start" >&2
  cat "$tmp/$1.log" >&2
  exit 1
}
start_bus session-bus session-bus.conf
bus_pid=$!
start_bus system-bus system-bus.conf
system_bus_pid=$!
wait_for_bus session-bus
wait_for_bus system-bus
DBUS_SESSION_BUS_ADDRESS=$(head -n1 "$tmp/session-bus-address")
DBUS_SYSTEM_BUS_ADDRESS=$(head -n1 "$tmp/system-bus-address")
export DBUS_SESSION_BUS_ADDRESS DBUS_SYSTEM_BUS_ADDRESS

# trayer (GTK 2) reads its theme from a home folder: an empty one of its own.
mkdir -m 700 "$tmp/home"
start_tray() {
  HOME=$tmp/home XDG_CONFIG_HOME=$tmp/home/.config XDG_DATA_HOME=$tmp/home/.local/share \
    XDG_CACHE_HOME=$tmp/home/.cache trayer --edge top --align right --widthtype request --height 24 --transparent false \
    >>"$tmp/trayer.log" 2>&1 &
  tray_pid=$!
}
# The tray is ready once its panel window is mapped; a tray that died on the
# way is started again.
start_tray
for _ in $(seq 200); do
  xwininfo -name panel >/dev/null 2>&1 && break
  if ! kill -0 "$tray_pid" 2>/dev/null; then
    echo "desktop.sh: trayer exited, starting it again" >&2
    start_tray
  fi
  sleep 0.05
done
xwininfo -name panel >/dev/null 2>&1 || { echo "desktop.sh: no tray" >&2; cat "$tmp/trayer.log" >&2; exit 1; }

echo "DISPLAY=$DISPLAY"
echo "DBUS_SESSION_BUS_ADDRESS=$DBUS_SESSION_BUS_ADDRESS"
echo "DBUS_SYSTEM_BUS_ADDRESS=$DBUS_SYSTEM_BUS_ADDRESS"
echo "READY"

# Until the caller closes standard input (or ends this script).
while read -r _; do :; done
