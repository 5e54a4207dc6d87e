#!/usr/bin/env bash
# One desktop for one running copy of the application: an Xvfb server, a tray
# host and private D-Bus session and system buses. Once all of them run it
# prints
#   DISPLAY=:N
#   DBUS_SESSION_BUS_ADDRESS=unix:path=...
#   DBUS_SYSTEM_BUS_ADDRESS=unix:path=...
#   READY
# on standard output and keeps them running until its standard input closes
# or it receives SIGTERM; then it stops them and removes its files.
#
# The environment chooses the tray host:
#   NOOKLING_TEST_TRAY=trayer       (the default) trayer, an XEmbed system tray
#                                   along the top edge, right-aligned, 24 pixels
#                                   high; ready once its window is mapped.
#   NOOKLING_TEST_TRAY=xfce4-panel  xfce4-panel with its status tray plugin
#                                   (xfce-panel.sh): StatusNotifierItems and
#                                   XEmbed icons in a 26-pixel panel along the
#                                   top edge; ready once its window is mapped and
#                                   it owns org.kde.StatusNotifierWatcher with a
#                                   host registered.
#   NOOKLING_TEST_TRAY=lxqt-panel   lxqt-panel with its status notifier plugin
#                                   (tray-host-lxqt-panel.sh): StatusNotifierItems
#                                   only, in a 26-pixel panel along the top edge;
#                                   ready as xfce4-panel is.
#   NOOKLING_TEST_TRAY=sway-waybar  a Wayland session instead of Xvfb: headless sway
#                                   with Xwayland, and waybar's tray module as the
#                                   StatusNotifierItem host in a 26-pixel bar along
#                                   the top edge (sway-session.sh); ready as
#                                   xfce4-panel is. It also prints
#                                   WAYLAND_DISPLAY= and XDG_RUNTIME_DIR= lines.
#   NOOKLING_TEST_TRAY=none         no tray host at all.
#   NOOKLING_TEST_TRAY_DELAY=SECONDS   (default 0; fractions allowed) READY comes
#                                   without waiting for the tray host, which starts
#                                   that many seconds later, as a tray host that
#                                   comes after the application would.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
# Nothing of the caller's own desktop reaches this one: its display, buses,
# login session and desktop settings.
# shellcheck source=isolate-desktop.sh
source "$here/isolate-desktop.sh"

tray=${NOOKLING_TEST_TRAY:-trayer}
tray_delay=${NOOKLING_TEST_TRAY_DELAY:-0}
case $tray in
  trayer | none) ;;
  xfce4-panel)
    # shellcheck source=xfce-panel.sh
    source "$here/xfce-panel.sh"
    ;;
  lxqt-panel)
    # shellcheck source=tray-host-lxqt-panel.sh
    source "$here/tray-host-lxqt-panel.sh"
    ;;
  sway-waybar)
    # shellcheck source=sway-session.sh
    source "$here/sway-session.sh"
    ;;
  *)
    echo "desktop.sh: NOOKLING_TEST_TRAY must be trayer, xfce4-panel, lxqt-panel, sway-waybar or none, not '$tray'" >&2
    exit 1
    ;;
esac
[[ $tray_delay =~ ^[0-9]+([.][0-9]+)?$ ]] ||
  { echo "desktop.sh: NOOKLING_TEST_TRAY_DELAY must be a number of seconds, not '$tray_delay'" >&2; exit 1; }

# Waits up to TRIES twentieths of a second for COMMAND to succeed while the
# process PID runs; otherwise says that NAME did not start, with its LOG.
wait_started() { # NAME PID LOG TRIES COMMAND...
  local name=$1 pid=$2 log=$3 tries=$4
  shift 4
  for _ in $(seq "$tries"); do
    "$@" && return 0
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.05
  done
  "$@" && return 0
  echo "desktop.sh: $name did not start" >&2
  cat "$log" >&2
  return 1
}
# Whether a StatusNotifierWatcher is on the session bus with a host
# registered.
sni_host_ready() {
  dbus-send --session --print-reply=literal --reply-timeout=2000 \
    --dest=org.kde.StatusNotifierWatcher /StatusNotifierWatcher org.freedesktop.DBus.Properties.Get \
    string:org.kde.StatusNotifierWatcher string:IsStatusNotifierHostRegistered 2>/dev/null | grep -q true
}
# The panels run in sessions of their own (setsid), as they may start helper
# processes. Whether a process of the session that PID leads still runs
# (zombies, which may wait long for a parent to collect them, do not count):
session_runs() { # PID
  # shellcheck disable=SC2009 # pgrep cannot leave zombies out.
  ps -o stat= -s "$1" 2>/dev/null | grep -qv '^Z'
}
# Stops what the session that PID leads runs: SIGTERM to the leader, which
# ends its own children; after 3 s SIGKILL to whatever of it is left.
stop_session() { # PID
  kill -TERM "$1" 2>/dev/null || true
  for _ in $(seq 60); do
    session_runs "$1" || return 0
    sleep 0.05
  done
  echo "desktop.sh: killing what is left of process group $1" >&2
  kill -KILL -- "-$1" 2>/dev/null || true
}

tmp=$(mktemp -d)
cleanup() {
  [[ -n "${tray_pid:-}" ]] && kill "$tray_pid" 2>/dev/null || true
  case $tray in
    xfce4-panel) xfce_stop ;;
    lxqt-panel) lxqt_stop ;;
    sway-waybar) sway_stop ;;
  esac
  [[ -n "${bus_pid:-}" ]] && kill "$bus_pid" 2>/dev/null || true
  [[ -n "${system_bus_pid:-}" ]] && kill "$system_bus_pid" 2>/dev/null || true
  [[ -n "${xvfb_pid:-}" ]] && kill "$xvfb_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 0' TERM INT

# Xvfb picks a free display and writes its number to the given descriptor.
start_xvfb() {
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
}
# The Wayland session brings its own X server (Xwayland).
[[ $tray == sway-waybar ]] || start_xvfb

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

if [[ $tray == sway-waybar ]]; then
  mkdir -m 700 "$tmp/home"
  sway_start || exit 1
fi

# trayer (GTK 2) reads its theme from a home folder: an empty one of its own.
[[ -d "$tmp/home" ]] || mkdir -m 700 "$tmp/home"
start_tray() {
  HOME=$tmp/home XDG_CONFIG_HOME=$tmp/home/.config XDG_DATA_HOME=$tmp/home/.local/share \
    XDG_CACHE_HOME=$tmp/home/.cache trayer --edge top --align right --widthtype request --height 24 --transparent false \
    >>"$tmp/trayer.log" 2>&1 &
  tray_pid=$!
}
# The tray is ready once its panel window is mapped; a tray that died on the
# way is started again.
start_trayer() {
  start_tray
  for _ in $(seq 200); do
    xwininfo -name panel >/dev/null 2>&1 && break
    if ! kill -0 "$tray_pid" 2>/dev/null; then
      echo "desktop.sh: trayer exited, starting it again" >&2
      start_tray
    fi
    sleep 0.05
  done
  xwininfo -name panel >/dev/null 2>&1 || { echo "desktop.sh: no tray" >&2; cat "$tmp/trayer.log" >&2; return 1; }
}
# Starts the chosen tray host and waits until it is ready.
start_tray_host() {
  case $tray in
    trayer) start_trayer ;;
    xfce4-panel) xfce_start ;;
    lxqt-panel) lxqt_start ;;
    sway-waybar) waybar_start ;;
    none) ;;
  esac
}

# Waits SECONDS (fractions allowed) while watching standard input as the
# loop at the end does: false once it closes. It reads in slices of a tenth
# of a second, since bash runs the SIGTERM trap only once a timed read ends.
wait_reading() { # SECONDS
  local now end status
  end=$((${EPOCHREALTIME//[!0-9]/} + $(awk -v s="$1" 'BEGIN { printf "%d", s * 1000000 }')))
  while :; do
    now=${EPOCHREALTIME//[!0-9]/}
    ((now < end)) || return 0
    status=0
    read -r -t "$(awk -v us="$((end - now))" 'BEGIN { printf "%.3f", (us < 100000 ? us : 100000) / 1000000 }')" _ ||
      status=$?
    ((status == 0 || status > 128)) || return 1 # end of input
  done
}

delayed=$(awk -v s="$tray_delay" 'BEGIN { print (s > 0) ? "yes" : "no" }')
if [[ $delayed == no ]]; then
  start_tray_host || exit 1
fi

echo "DISPLAY=$DISPLAY"
echo "DBUS_SESSION_BUS_ADDRESS=$DBUS_SESSION_BUS_ADDRESS"
echo "DBUS_SYSTEM_BUS_ADDRESS=$DBUS_SYSTEM_BUS_ADDRESS"
if [[ $tray == sway-waybar ]]; then
  echo "WAYLAND_DISPLAY=$WAYLAND_DISPLAY"
  echo "XDG_RUNTIME_DIR=$XDG_RUNTIME_DIR"
fi
echo "READY"

# A tray host that comes late starts now, in the background of the desktop
# that is already in use; if it fails, the desktop goes on without it.
if [[ $delayed == yes ]]; then
  wait_reading "$tray_delay" || exit 0
  start_tray_host || echo "desktop.sh: the tray host ($tray) did not start" >&2
fi

# Until the caller closes standard input (or ends this script).
while read -r _; do :; done
