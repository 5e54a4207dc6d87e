# shellcheck shell=bash
# Sourced by desktop.sh when NOOKLING_TEST_TRAY=sway-waybar: a Wayland session
# instead of Xvfb. sway runs headless (one 1280x800 output, rendered in
# software, no input devices but the virtual ones tests create) with Xwayland
# started at once; waybar, with its tray module alone, is the bar along the
# top edge and the StatusNotifierItem host (it owns
# org.kde.StatusNotifierWatcher on the session bus and registers as a host).
#
# sway refuses to run as root: for root it runs in a user namespace of its own
# where it is user 1000 (the files it makes are still the caller's). Its
# sockets and Xwayland's are reachable from outside as usual.
#
# Needs from desktop.sh: $tmp, sni_host_ready, wait_started and stop_session. Sets
# WAYLAND_DISPLAY, DISPLAY and XDG_RUNTIME_DIR, sway_pid, waybar_pid and
# pointer_pid. NOOKLING_TEST_WL_POINTER names the tests' pointer tool.
# shellcheck disable=SC2154 # tmp is desktop.sh's.

sway_width=1280
sway_height=800

sway_write_config() {
  cat >"$tmp/sway.conf" <<CONF
output HEADLESS-1 resolution ${sway_width}x${sway_height} position 0 0 bg #3c5a78 solid_color
xwayland force
exec env > "$tmp/sway-env.part" && mv "$tmp/sway-env.part" "$tmp/sway-env"
CONF
  mkdir -p "$tmp/waybar"
  cat >"$tmp/waybar/config" <<'CONF'
{ "layer": "top", "position": "top", "height": 26, "spacing": 4,
  "modules-left": [], "modules-center": [], "modules-right": ["tray"],
  "tray": { "icon-size": 22, "spacing": 4 } }
CONF
  # The same panel colour as the X11 panels of the other desktops.
  cat >"$tmp/waybar/style.css" <<'CONF'
* { border: none; border-radius: 0; min-height: 0; }
window#waybar { background: #202830; }
#tray { padding: 0 4px; }
CONF
}

sway_start() {
  local runtime=$tmp/runtime
  mkdir -m 700 "$runtime" || return 1
  sway_write_config
  local -a namespace=()
  ((EUID == 0)) && namespace=(unshare -U --map-user=1000 --map-group=1000)
  env HOME="$tmp/home" XDG_RUNTIME_DIR="$runtime" WLR_BACKENDS=headless WLR_HEADLESS_OUTPUTS=1 \
    WLR_LIBINPUT_NO_DEVICES=1 WLR_RENDERER=pixman \
    setsid "${namespace[@]}" sway -c "$tmp/sway.conf" >>"$tmp/sway.log" 2>&1 &
  sway_pid=$!
  wait_started sway "$sway_pid" "$tmp/sway.log" 300 test -s "$tmp/sway-env" || return 1
  # A full path: the socket is found whatever XDG_RUNTIME_DIR a test sets
  # for the application's own files.
  WAYLAND_DISPLAY=$runtime/$(sed -n 's/^WAYLAND_DISPLAY=//p' "$tmp/sway-env")
  DISPLAY=$(sed -n 's/^DISPLAY=//p' "$tmp/sway-env")
  XDG_RUNTIME_DIR=$runtime
  export WAYLAND_DISPLAY DISPLAY XDG_RUNTIME_DIR
  # A mouse stays plugged in (the tests' pointer tool, when CTest names it),
  # so that clients keep the seat's pointer between the tests' moves.
  if [[ -n "${NOOKLING_TEST_WL_POINTER:-}" ]]; then
    mkfifo "$tmp/pointer-hold"
    "$NOOKLING_TEST_WL_POINTER" "$sway_width" "$sway_height" hold <"$tmp/pointer-hold" >>"$tmp/sway.log" 2>&1 &
    pointer_pid=$!
    # Whatever starts after this must not inherit the descriptor (5>&-), or
    # closing it would not end the pointer.
    exec 5>"$tmp/pointer-hold"
  fi
  # Xwayland answers once it runs.
  wait_started Xwayland "$sway_pid" "$tmp/sway.log" 200 xwayland_answers
}

xwayland_answers() {
  xdpyinfo >/dev/null 2>&1
}

waybar_start() {
  env HOME="$tmp/home" XDG_CONFIG_HOME="$tmp/home/.config" GDK_BACKEND=wayland \
    GSETTINGS_BACKEND=memory GIO_USE_VFS=local NO_AT_BRIDGE=1 GTK_A11Y=none \
    setsid waybar -c "$tmp/waybar/config" -s "$tmp/waybar/style.css" >>"$tmp/waybar.log" 2>&1 5>&- &
  waybar_pid=$!
  wait_started waybar "$waybar_pid" "$tmp/waybar.log" 300 sni_host_ready
}

sway_stop() {
  [[ -n "${pointer_pid:-}" ]] && { exec 5>&-; wait "$pointer_pid" 2>/dev/null || true; }
  [[ -n "${waybar_pid:-}" ]] && stop_session "$waybar_pid"
  [[ -n "${sway_pid:-}" ]] && stop_session "$sway_pid"
  waybar_pid= sway_pid= pointer_pid=
}
