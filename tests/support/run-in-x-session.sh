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

trayer --edge top --align right --widthtype request --height 24 --transparent false \
  >"$tmp/trayer.log" 2>&1 &
tray_pid=$!
# Wait until the tray owns the system tray selection of screen 0.
for _ in $(seq 100); do
  if xprop -root _NET_SUPPORTING_WM_CHECK >/dev/null 2>&1 || xwininfo -root -tree 2>/dev/null | grep -qi trayer; then
    break
  fi
  sleep 0.05
done

export QT_QPA_PLATFORM=xcb
unset WAYLAND_DISPLAY
status=0
dbus-run-session -- "$@" || status=$?
exit "$status"
