#!/usr/bin/env bash
# Runs a command inside a desktop of its own (desktop.sh: an Xvfb server, a
# tray host and private D-Bus session and system buses), all stopped
# afterwards. NOOKLING_TEST_TRAY and NOOKLING_TEST_TRAY_DELAY, passed on to
# desktop.sh, choose the tray host and when it starts (see desktop.sh).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
# The command sees that desktop only, none of the caller's.
# shellcheck source=isolate-desktop.sh
source "$here/isolate-desktop.sh"
coproc desktop {
  NOOKLING_TEST_TRAY=${NOOKLING_TEST_TRAY:-trayer} NOOKLING_TEST_TRAY_DELAY=${NOOKLING_TEST_TRAY_DELAY:-0} \
    "$here/desktop.sh"
}
ready=false
while read -r line <&"${desktop[0]}"; do
  case $line in
    DISPLAY=* | DBUS_SESSION_BUS_ADDRESS=* | DBUS_SYSTEM_BUS_ADDRESS=* | WAYLAND_DISPLAY=* | XDG_RUNTIME_DIR=*) export "${line?}" ;;
    READY) ready=true; break ;;
  esac
done
[[ $ready == true ]] || { echo "run-in-x-session: no desktop" >&2; exit 1; }

export QT_QPA_PLATFORM=xcb
status=0
"$@" || status=$?
# Closing its input ends the desktop.
desktop_pid=$desktop_PID
exec {desktop[1]}>&-
wait "$desktop_pid" 2>/dev/null || true
exit "$status"
