#!/usr/bin/env bash
# Runs a command inside a desktop of its own: an Xvfb server, the trayer tray
# host and a private D-Bus session bus, all stopped afterwards.
set -euo pipefail

tmp=$(mktemp -d)
cleanup() {
  [[ -n "${tray_pid:-}" ]] && kill "$tray_pid" 2>/dev/null || true
  [[ -n "${xvfb_pid:-}" ]] && kill "$xvfb_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

# Xvfb picks a free display and writes its number to the given descriptor.
exec 3>"$tmp/display"
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp >"$tmp/xvfb.log" 2>&1 &
xvfb_pid=$!
for _ in $(seq 100); do
  [[ -s "$tmp/display" ]] && break
  sleep 0.05
done
exec 3>&-
[[ -s "$tmp/display" ]] || { echo "Xvfb did not start" >&2; cat "$tmp/xvfb.log" >&2; exit 1; }
export DISPLAY=":$(head -n1 "$tmp/display")"

start_tray() {
  trayer --edge top --align right --widthtype request --height 24 --transparent false \
    >>"$tmp/trayer.log" 2>&1 &
  tray_pid=$!
}
# The tray is ready once its panel window is mapped; a tray that died on the
# way is started again.
start_tray
for attempt in $(seq 200); do
  xwininfo -name panel >/dev/null 2>&1 && break
  if ! kill -0 "$tray_pid" 2>/dev/null; then
    echo "run-in-x-session: trayer exited, starting it again" >&2
    start_tray
  fi
  sleep 0.05
done
xwininfo -name panel >/dev/null 2>&1 || { echo "run-in-x-session: no tray" >&2; cat "$tmp/trayer.log" >&2; }

export QT_QPA_PLATFORM=xcb
unset WAYLAND_DISPLAY
status=0
dbus-run-session -- "$@" || status=$?
if [[ $status -ne 0 ]]; then
  echo "run-in-x-session: the command failed ($status); tray host log:" >&2
  cat "$tmp/trayer.log" >&2
fi
exit "$status"
