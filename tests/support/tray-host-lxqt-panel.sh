# shellcheck shell=bash
# Sourced by desktop.sh when NOOKLING_TEST_TRAY=lxqt-panel: lxqt-panel as the
# tray host, with its status notifier plugin, which owns
# org.kde.StatusNotifierWatcher on the session bus and registers itself as a
# host there (StatusNotifierItems only: no XEmbed tray).
#
# It runs on the desktop's private session bus, with a home of its own under
# $tmp and none of the machine's configuration: tray-host-lxqt-panel.conf
# beside this file is its whole panel.conf. No window manager is needed.
#
# Needs from desktop.sh: $tmp, $here, DISPLAY, DBUS_SESSION_BUS_ADDRESS,
# sni_host_ready and stop_session. Sets lxqt_panel_pid.
# shellcheck disable=SC2154 # tmp and here are desktop.sh's.

lxqt_start_panel() {
  local home=$tmp/lxqt-home
  env HOME="$home" XDG_CONFIG_HOME="$home/.config" XDG_CONFIG_DIRS="$home/config-dirs" \
    XDG_DATA_HOME="$home/.local/share" XDG_CACHE_HOME="$home/.cache" XDG_RUNTIME_DIR="$home/runtime" \
    QT_QPA_PLATFORM=xcb setsid lxqt-panel >>"$tmp/lxqt-panel.log" 2>&1 &
  lxqt_panel_pid=$!
}

# Ready: the panel's window is mapped, and the plugin owns the watcher and
# has registered as its host.
lxqt_ready() {
  xdotool search --onlyvisible --name '^LXQt Panel$' >/dev/null 2>&1 && sni_host_ready
}

# Starts the panel and waits (up to 30 s) until it is ready; a panel that died
# on the way is started again.
lxqt_start() {
  local home=$tmp/lxqt-home
  mkdir -m 700 "$home" "$home/runtime" || return 1
  mkdir -p "$home/.config/lxqt" "$home/config-dirs" "$home/.local/share" "$home/.cache" || return 1
  cp "$here/tray-host-lxqt-panel.conf" "$home/.config/lxqt/panel.conf" || return 1
  lxqt_start_panel
  local deadline=$((SECONDS + 30))
  while ((SECONDS < deadline)); do
    lxqt_ready && return 0
    if ! kill -0 "$lxqt_panel_pid" 2>/dev/null; then
      echo "desktop.sh: lxqt-panel exited, starting it again" >&2
      lxqt_start_panel
    fi
    sleep 0.05
  done
  echo "desktop.sh: lxqt-panel did not become ready" >&2
  cat "$tmp/lxqt-panel.log" >&2
  return 1
}

lxqt_stop() {
  if [[ -n "${lxqt_panel_pid:-}" ]]; then stop_session "$lxqt_panel_pid"; fi
}
