# shellcheck shell=bash
# Sourced by the scripts that build a desktop for a test (desktop.sh,
# run-in-x-session.sh): forgets everything that leads to the caller's own
# desktop session, so that neither the test nor what it starts finds the
# machine's display, D-Bus buses or login session, or follows that desktop's
# theme, scaling and accessibility modules. tests/CMakeLists.txt clears the
# same variables for every test that CTest runs. NOOKLING_TEST_TRAY and
# NOOKLING_TEST_TRAY_DELAY, which choose the desktop's tray host, are kept.
unset DISPLAY WAYLAND_DISPLAY XAUTHORITY \
  DBUS_SESSION_BUS_ADDRESS DBUS_SYSTEM_BUS_ADDRESS DBUS_STARTER_ADDRESS DBUS_STARTER_BUS_TYPE \
  XDG_SESSION_ID XDG_SESSION_TYPE XDG_SESSION_CLASS XDG_SESSION_DESKTOP XDG_CURRENT_DESKTOP \
  XDG_SEAT XDG_VTNR DESKTOP_SESSION SESSION_MANAGER \
  KDE_FULL_SESSION KDE_SESSION_VERSION GNOME_DESKTOP_SESSION_ID \
  QT_QPA_PLATFORMTHEME QT_STYLE_OVERRIDE QT_SCALE_FACTOR QT_SCREEN_SCALE_FACTORS \
  QT_AUTO_SCREEN_SCALE_FACTOR QT_ENABLE_HIGHDPI_SCALING QT_FONT_DPI QT_IM_MODULE \
  QT_ACCESSIBILITY QT_LINUX_ACCESSIBILITY_ALWAYS_ON \
  GTK_MODULES GTK2_RC_FILES GTK_THEME GTK_IM_MODULE
