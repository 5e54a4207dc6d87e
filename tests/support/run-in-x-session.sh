#!/usr/bin/env bash
# Runs a command inside a desktop of its own (desktop.sh: an Xvfb server, the
# trayer tray host and private D-Bus session and system buses), all stopped
# afterwards.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
# The command sees that desktop only, none of the caller's.
# shellcheck source=isolate-desktop.sh
source "$here/isolate-desktop.sh"
coproc desktop { "$here/desktop.sh"; }
ready=false
while read -r line <&"${desktop[0]}"; do
  case $line in
    DISPLAY=* | DBUS_SESSION_BUS_ADDRESS=* | DBUS_SYSTEM_BUS_ADDRESS=*) export "${line?}" ;;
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
