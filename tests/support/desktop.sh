#!/usr/bin/env bash
# One desktop for one running copy of the application: an Xvfb server, the
# trayer tray host and a private D-Bus session bus. Once all three run it
# prints
#   DISPLAY=:N
#   DBUS_SESSION_BUS_ADDRESS=unix:path=...
#   READY
# on standard output and keeps them running until its standard input closes
# or it receives SIGTERM; then it stops them and removes its files.
set -euo pipefail

tmp=$(mktemp -d)
cleanup() {
  [[ -n "${tray_pid:-}" ]] && kill "$tray_pid" 2>/dev/null || true
  [[ -n "${bus_pid:-}" ]] && kill "$bus_pid" 2>/dev/null || true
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

# The bus listens in this private folder only.
dbus-daemon --session --nofork --address="unix:dir=$tmp" --print-address=4 \
  4>"$tmp/bus-address" >"$tmp/dbus.log" 2>&1 &
bus_pid=$!
for _ in $(seq 200); do
  [[ -s "$tmp/bus-address" ]] && break
  sleep 0.05
done
[[ -s "$tmp/bus-address" ]] || { echo "desktop.sh: dbus-daemon did not start" >&2; cat "$tmp/dbus.log" >&2; exit 1; }

start_tray() {
  trayer --edge top --align right --widthtype request --height 24 --transparent false \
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
echo "DBUS_SESSION_BUS_ADDRESS=$(head -n1 "$tmp/bus-address")"
echo "READY"

# Until the caller closes standard input (or ends this script).
while read -r _; do :; done
