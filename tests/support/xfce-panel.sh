# shellcheck shell=bash
# Sourced by desktop.sh when NOOKLING_TEST_TRAY=xfce4-panel: xfce4-panel as the
# tray host, whose status tray plugin hosts StatusNotifierItems (it owns
# org.kde.StatusNotifierWatcher on the session bus and registers itself as a
# host there) and XEmbed icons alike.
#
# The panel and its configuration daemon xfconfd run on the desktop's private
# session bus, with a home of their own under $tmp (desktop.sh's folder) and
# no configuration of the machine's: xfce-panel.xml beside this file is the
# panel's whole xfconf channel (one panel along the top edge with the tray
# plugin alone). Without a window manager, as -d tells the panel not to wait
# for one. The panel runs the tray plugin in a child process (wrapper-2.0),
# so the panel and xfconfd each lead a session of their own, and are stopped
# with whatever runs in it.
#
# Needs from desktop.sh: $tmp, $here, DISPLAY, DBUS_SESSION_BUS_ADDRESS,
# sni_host_ready, wait_started and stop_session. Sets xfce_panel_pid and xfconfd_pid.
# shellcheck disable=SC2154 # tmp and here are desktop.sh's.

xfce_home() { echo "$tmp/xfce-home"; }

# The environment of the panel and xfconfd: their own home and settings.
# (Given through env(1), not a function, so that $! is the process itself.)
xfce_environment() {
  local home
  home=$(xfce_home)
  xfce_vars=(HOME="$home" XDG_CONFIG_HOME="$home/.config" XDG_CONFIG_DIRS="$home/config-dirs"
    XDG_DATA_HOME="$home/.local/share" XDG_CACHE_HOME="$home/.cache" XDG_RUNTIME_DIR="$home/runtime"
    GDK_BACKEND=x11 GSETTINGS_BACKEND=memory GIO_USE_VFS=local NO_AT_BRIDGE=1 GTK_A11Y=none)
}

xfce_bus_has() { # NAME
  dbus-send --session --print-reply=literal --reply-timeout=2000 --dest=org.freedesktop.DBus \
    /org/freedesktop/DBus org.freedesktop.DBus.NameHasOwner "string:$1" 2>/dev/null | grep -q true
}

xfce_start_xfconfd() {
  local home xfconfd
  home=$(xfce_home)
  mkdir -m 700 "$home" "$home/runtime" || return 1
  mkdir -p "$home/.config/xfce4/xfconf/xfce-perchannel-xml" "$home/config-dirs" \
    "$home/.local/share" "$home/.cache" || return 1
  cp "$here/xfce-panel.xml" "$home/.config/xfce4/xfconf/xfce-perchannel-xml/xfce4-panel.xml" || return 1

  # The private bus activates nothing, so xfconfd, which the panel reads its
  # channel from, is started here, before the panel.
  xfconfd=$(compgen -G '/usr/lib/*/xfce4/xfconf/xfconfd' | head -n1 || true)
  [[ -n "$xfconfd" ]] || xfconfd=/usr/lib/xfce4/xfconf/xfconfd
  [[ -x "$xfconfd" ]] || { echo "desktop.sh: no xfconfd (install xfconf)" >&2; return 1; }
  xfce_environment
  env "${xfce_vars[@]}" setsid "$xfconfd" >>"$tmp/xfconfd.log" 2>&1 &
  xfconfd_pid=$!
  wait_started xfconfd "$xfconfd_pid" "$tmp/xfconfd.log" 200 xfce_bus_has org.xfce.Xfconf
}

xfce_start_panel() {
  env "${xfce_vars[@]}" setsid xfce4-panel --disable-wm-check --sm-client-disable >>"$tmp/xfce4-panel.log" 2>&1 &
  xfce_panel_pid=$!
}

# Ready: the panel's window is mapped, and the tray plugin owns the watcher
# and has registered as its host.
xfce_ready() {
  xdotool search --onlyvisible --name '^xfce4-panel$' >/dev/null 2>&1 && sni_host_ready
}

# Starts xfconfd and the panel and waits (up to 30 s) until the panel is ready;
# a panel that died on the way is started again.
xfce_start() {
  xfce_start_xfconfd || return 1
  xfce_start_panel
  local deadline=$((SECONDS + 30))
  while ((SECONDS < deadline)); do
    xfce_ready && return 0
    if ! kill -0 "$xfce_panel_pid" 2>/dev/null; then
      echo "desktop.sh: xfce4-panel exited, starting it again" >&2
      xfce_start_panel
    fi
    sleep 0.05
  done
  echo "desktop.sh: xfce4-panel did not become ready" >&2
  cat "$tmp/xfce4-panel.log" >&2
  return 1
}

# The panel (with its plugin processes) first, then xfconfd, which saves the
# channel as it quits: both are gone before $tmp is removed.
xfce_stop() {
  if [[ -n "${xfce_panel_pid:-}" ]]; then stop_session "$xfce_panel_pid"; fi
  if [[ -n "${xfconfd_pid:-}" ]]; then stop_session "$xfconfd_pid"; fi
}
