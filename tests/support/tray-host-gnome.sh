#!/usr/bin/env bash
# Tries Nookling's tray items under GNOME Shell, whose AppIndicator extension
# (package gnome-shell-extension-appindicator, uuid ubuntu-appindicators@ubuntu.com)
# owns org.kde.StatusNotifierWatcher, registers itself as its host and draws
# each StatusNotifierItem as an icon in the top bar, with the item's exported
# com.canonical.dbusmenu menu as a GNOME popup menu.
#
# Usage:
#   tray-host-gnome.sh [COMMAND [ARG...]]
#       Builds a desktop of its own, as desktop.sh does (an Xvfb server and
#       private D-Bus session and system buses, NOOKLING_TEST_TRAY=none), makes
#       GNOME Shell its window manager, compositor and top bar (X11 session
#       mode: gnome-shell --x11 --replace --sm-disable) with the extension
#       enabled, waits until the watcher has a host, and runs COMMAND there
#       with DISPLAY, DBUS_SESSION_BUS_ADDRESS, DBUS_SYSTEM_BUS_ADDRESS and
#       QT_QPA_PLATFORM=xcb set, as run-in-x-session.sh does. Everything is
#       stopped and removed afterwards; the exit status is COMMAND's.
#       Without a COMMAND it starts Nookling (NOOKLING_BINARY, by default
#       build/src/nookling) there with a throwaway profile, prints the display
#       and what to click, and waits until Nookling exits or Ctrl-C.
#   tray-host-gnome.sh --real-session
#       For a person in a real GNOME session: checks that the extension is
#       installed and enabled there (gnome-extensions list --enabled) and that
#       the watcher has a host, then starts Nookling with a throwaway profile on
#       that session and prints what to click. Nothing of the session changes.
#
# It installs nothing: when a package is missing it prints the apt-get line to
# run and exits with status 2.
#
# What GNOME does with the items (extension 46 on GNOME Shell 43):
#   - a left click opens the item's menu (after the double-click time), not
#     the popover: an item that exports a menu gets Activate on a double
#     click only;
#   - a double click sends Activate: Nookling's popover opens under the top
#     bar, at the right edge of the screen below the icon;
#   - a middle click sends SecondaryActivate: Nookling's own menu opens
#     below the icon;
#   - a right click opens the exported menu, drawn by GNOME under the icon
#     (checkable items show no box while unchecked); Escape closes it, and
#     its items reach Nookling (Quit ends it).
# The extension may drop an item a second or two after it appeared when the
# item registers under a well-known name (org.kde.StatusNotifierItem-PID-N):
# it follows that name's owner, and when the owner's answer arrives after the
# first reading of the item's properties it clears Id and Menu and fails
# reading them again ("While initalizing proxy for ...: Error: Argument two
# may not be null" in GNOME Shell's log; see NOOKLING_GNOME_LOG); the icon
# then goes for good. Nookling registers its items under their connections'
# unique names, which the extension lists as ":1.N@/StatusNotifierItem" and
# keeps (6 starts out of 6; 8 of 19 were dropped under the well-known name).
#
# GNOME Shell starts in the overview; this script leaves it before the
# command starts. Run as root, GNOME shows a "Logged in as a privileged user"
# banner at the top centre for a few seconds after it starts.
#
# Timings on a 2-core machine without a GPU (llvmpipe): the watcher has a host
# about 2 s after GNOME Shell starts and the command starts after about 5.5 s;
# Nookling's item is registered about 0.6-0.8 s after Nookling starts, its
# menu is drawn about 0.5 s after a click and the popover about 1 s after a
# double click.
#
# Environment:
#   NOOKLING_BINARY      the Nookling to start without a COMMAND (default
#                        build/src/nookling of this checkout).
#   NOOKLING_GNOME_LOG   if set, GNOME Shell's output is copied to this file
#                        when the script ends.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
uuid=ubuntu-appindicators@ubuntu.com
extension_dir=/usr/share/gnome-shell/extensions/$uuid
nookling=${NOOKLING_BINARY:-$repo/build/src/nookling}

mode=nested
if [[ ${1:-} == --real-session ]]; then
  mode=real
  shift
  (($# == 0)) || { echo "tray-host-gnome.sh: --real-session takes no command" >&2; exit 1; }
elif [[ ${1:-} == -h || ${1:-} == --help ]]; then
  sed -n '2,/^set -euo/p' "$0" | sed -e '$d' -e 's/^# \{0,1\}//'
  exit 0
fi

# The packages this needs, by the command or file that shows each is there.
missing=()
need_command() { # COMMAND PACKAGE
  command -v "$1" >/dev/null 2>&1 || missing+=("$2")
}
need_command gnome-shell gnome-shell
[[ -f $extension_dir/metadata.json ]] || missing+=(gnome-shell-extension-appindicator)
need_command dbus-send dbus-bin
if [[ $mode == nested ]]; then
  need_command Xvfb xvfb
  need_command dbus-daemon dbus-daemon
  need_command xdotool xdotool
  need_command xwininfo x11-utils
fi
if ((${#missing[@]})); then
  echo "tray-host-gnome.sh: missing packages; install them with" >&2
  echo "  apt-get install -y --no-install-recommends ${missing[*]}" >&2
  exit 2
fi

# Whether a StatusNotifierWatcher is on the session bus with a host
# registered (the same test as desktop.sh's).
sni_host_ready() {
  dbus-send --session --print-reply=literal --reply-timeout=2000 \
    --dest=org.kde.StatusNotifierWatcher /StatusNotifierWatcher org.freedesktop.DBus.Properties.Get \
    string:org.kde.StatusNotifierWatcher string:IsStatusNotifierHostRegistered 2>/dev/null | grep -q true
}

# A throwaway profile for Nookling under FOLDER: its own home, settings, data
# and runtime folder.
nookling_profile() { # FOLDER
  mkdir -p "$1/home/.config" "$1/home/.local/share" "$1/home/.cache"
  mkdir -m 700 "$1/runtime"
  profile=(HOME="$1/home" XDG_CONFIG_HOME="$1/home/.config" XDG_DATA_HOME="$1/home/.local/share"
    XDG_CACHE_HOME="$1/home/.cache" XDG_RUNTIME_DIR="$1/runtime")
}

print_what_to_click() {
  cat <<'EOF'
Nookling's icon is in GNOME's top bar, left of the system menu (top right).
  - double click it: Nookling's popover opens under the top bar;
    double click again to close it;
  - left click it once: GNOME opens Nookling's menu (the extension opens the
    menu of an item that has one, and activates it on a double click only);
  - right click it: the same menu, drawn by GNOME; Escape closes it;
  - middle click it: SecondaryActivate (Nookling's own menu, below the icon);
If the icon goes away a second or two after it appeared, the extension has
dropped the item (see "may drop an item" at the top of this script).
  - Quit in the menu ends Nookling and its icon goes away.
EOF
}

tmp=$(mktemp -d)

if [[ $mode == real ]]; then
  trap 'rm -rf "$tmp"' EXIT
  [[ -n ${DISPLAY:-}${WAYLAND_DISPLAY:-} && -n ${DBUS_SESSION_BUS_ADDRESS:-} ]] ||
    { echo "tray-host-gnome.sh: run --real-session inside your GNOME session (no display or session bus here)" >&2; exit 1; }
  if ! gnome-extensions list --enabled 2>/dev/null | grep -qx "$uuid"; then
    echo "tray-host-gnome.sh: the extension $uuid is not enabled; enable it with" >&2
    echo "  gnome-extensions enable $uuid" >&2
    echo "(after installing it, GNOME may first need a new login to see it)" >&2
    exit 1
  fi
  sni_host_ready ||
    { echo "tray-host-gnome.sh: no org.kde.StatusNotifierWatcher with a host on the session bus" >&2; exit 1; }
  [[ -x $nookling ]] || { echo "tray-host-gnome.sh: no Nookling at $nookling (set NOOKLING_BINARY)" >&2; exit 1; }
  nookling_profile "$tmp/nookling"
  print_what_to_click
  echo "Starting $nookling with a throwaway profile in $tmp/nookling; quit it from its menu or press Ctrl-C."
  status=0
  env "${profile[@]}" "$nookling" || status=$?
  exit "$status"
fi

# The nested desktop sees nothing of the caller's.
# shellcheck source=isolate-desktop.sh
source "$here/isolate-desktop.sh"

# Whether a process of the session that PID leads still runs (zombies do not
# count); stopping it: SIGTERM to the leader, after 3 s SIGKILL to the group.
session_runs() { # PID
  # shellcheck disable=SC2009 # pgrep cannot leave zombies out.
  ps -o stat= -s "$1" 2>/dev/null | grep -qv '^Z'
}
stop_session() { # PID
  kill -TERM "$1" 2>/dev/null || true
  for _ in $(seq 60); do
    session_runs "$1" || return 0
    sleep 0.05
  done
  kill -KILL -- "-$1" 2>/dev/null || true
}

cleanup() {
  [[ -n ${nookling_pid:-} ]] && stop_session "$nookling_pid"
  [[ -n ${shell_pid:-} ]] && stop_session "$shell_pid"
  if [[ -n ${desktop_pid:-} ]]; then
    # Closing its input ends the desktop.
    [[ -n ${desktop_in:-} ]] && exec {desktop_in}>&-
    wait "$desktop_pid" 2>/dev/null || true
  fi
  [[ -n ${NOOKLING_GNOME_LOG:-} && -f $tmp/gnome-shell.log ]] && cp "$tmp/gnome-shell.log" "$NOOKLING_GNOME_LOG"
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# Xvfb and the private buses, without a tray host of desktop.sh's own.
coproc desktop { NOOKLING_TEST_TRAY=none NOOKLING_TEST_TRAY_DELAY=0 "$here/desktop.sh"; }
# shellcheck disable=SC2154 # desktop_PID and desktop come from coproc.
desktop_pid=$desktop_PID
desktop_in=${desktop[1]}
ready=false
while read -r line <&"${desktop[0]}"; do
  case $line in
    DISPLAY=* | DBUS_SESSION_BUS_ADDRESS=* | DBUS_SYSTEM_BUS_ADDRESS=*) export "${line?}" ;;
    READY) ready=true; break ;;
  esac
done
[[ $ready == true ]] || { echo "tray-host-gnome.sh: no desktop" >&2; exit 1; }

# GNOME Shell's home: settings in a key file (no dconf service on the private
# bus), with the extension enabled and the welcome tour and the screen lock
# notice already seen.
shell_home=$tmp/gnome-home
mkdir -p "$shell_home/.config/glib-2.0/settings" "$shell_home/.local/share/gnome-shell" "$shell_home/.cache"
mkdir -m 700 "$shell_home/runtime"
cat >"$shell_home/.config/glib-2.0/settings/keyfile" <<EOF
[org/gnome/shell]
enabled-extensions=['$uuid']
disable-user-extensions=false
welcome-dialog-last-shown-version='999'
EOF
touch "$shell_home/.local/share/gnome-shell/lock-warning-shown"

env HOME="$shell_home" XDG_CONFIG_HOME="$shell_home/.config" XDG_DATA_HOME="$shell_home/.local/share" \
  XDG_CACHE_HOME="$shell_home/.cache" XDG_RUNTIME_DIR="$shell_home/runtime" \
  GSETTINGS_BACKEND=keyfile XDG_CURRENT_DESKTOP=GNOME XDG_SESSION_TYPE=x11 NO_AT_BRIDGE=1 \
  setsid gnome-shell --x11 --replace --sm-disable >"$tmp/gnome-shell.log" 2>&1 &
shell_pid=$!
# GNOME Shell 43 may crash as SIGTERM stops it: its end is not reported.
disown "$shell_pid"

shell_failed() { # MESSAGE
  echo "tray-host-gnome.sh: $1" >&2
  tail -n 40 "$tmp/gnome-shell.log" >&2
  exit 1
}
deadline=$((SECONDS + 60))
until sni_host_ready; do
  session_runs "$shell_pid" || shell_failed "gnome-shell exited"
  ((SECONDS < deadline)) || shell_failed "no StatusNotifierWatcher with a host after 60 s"
  sleep 0.1
done

# GNOME Shell opens the overview, which covers the windows, as it finishes
# starting (and logs "GNOME Shell started" then); once it has, leave the
# overview and wait until it stays closed.
deadline=$((SECONDS + 30))
until grep -q 'GNOME Shell started' "$tmp/gnome-shell.log"; do
  session_runs "$shell_pid" || shell_failed "gnome-shell exited"
  ((SECONDS < deadline)) || shell_failed "GNOME Shell did not finish starting within 30 s"
  sleep 0.1
done
overview_active() {
  dbus-send --session --print-reply=literal --reply-timeout=2000 --dest=org.gnome.Shell /org/gnome/Shell \
    org.freedesktop.DBus.Properties.Get string:org.gnome.Shell string:OverviewActive 2>/dev/null | grep -q true
}
closed=0
deadline=$((SECONDS + 10))
while ((closed < 3 && SECONDS < deadline)); do
  if overview_active; then
    closed=0
    # (A Set sent without waiting for the reply is ignored.)
    dbus-send --session --print-reply --reply-timeout=2000 --dest=org.gnome.Shell /org/gnome/Shell \
      org.freedesktop.DBus.Properties.Set string:org.gnome.Shell string:OverviewActive variant:boolean:false \
      >/dev/null 2>&1 || xdotool key Escape
  else
    closed=$((closed + 1))
  fi
  sleep 0.2
done
((closed >= 3)) || echo "tray-host-gnome.sh: the overview is still open" >&2

export QT_QPA_PLATFORM=xcb
if (($#)); then
  status=0
  "$@" || status=$?
  exit "$status"
fi

[[ -x $nookling ]] || { echo "tray-host-gnome.sh: no Nookling at $nookling (set NOOKLING_BINARY)" >&2; exit 1; }
nookling_profile "$tmp/nookling"
env "${profile[@]}" setsid "$nookling" >"$tmp/nookling.log" 2>&1 &
nookling_pid=$!
disown "$nookling_pid"
echo "GNOME Shell runs on DISPLAY=$DISPLAY with its own session bus:"
echo "  DBUS_SESSION_BUS_ADDRESS=$DBUS_SESSION_BUS_ADDRESS"
echo "Look at it with: DISPLAY=$DISPLAY import -window root shot.png"
echo "Click with, e.g.: DISPLAY=$DISPLAY xdotool mousemove 1210 15 click --repeat 2 --delay 80 1"
print_what_to_click
echo "Waiting until Nookling exits (Ctrl-C ends everything)."
while session_runs "$nookling_pid"; do sleep 0.2; done
nookling_pid=
