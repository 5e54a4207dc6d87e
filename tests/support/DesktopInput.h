#pragma once

#include <QImage>
#include <QPoint>
#include <QRect>
#include <QStringList>

// A person's hands and eyes on the test's desktop: real pointer and key
// input, and what the screen shows, as the desktop takes them. On the X11
// desktops xdotool (XTEST) and the X server's picture of the screen; in the
// Wayland session (sway) a mouse on the compositor's seat (wl-pointer, named
// by NOOKLING_TEST_WL_POINTER), keys through its virtual keyboard (wtype) and
// the compositor's own picture (grim), which holds the bar and the overlays
// that Xwayland's root window does not.
namespace DesktopInput {

bool isWayland();

// Moves the pointer to `at` (global coordinates).
void move(const QPoint &at);
// Moves to `at` and clicks `button` (1 left, 2 middle, 3 right).
void click(const QPoint &at, int button = 1);
// Presses and releases the named keys one after another (X keysym names:
// "Escape", "Down", "Return", "Tab", ...).
bool keys(const QStringList &names);
// Types `text` as key presses.
bool type(const QString &text);
// The screen's pixels in `area`, as shown now.
QImage screen(const QRect &area);

} // namespace DesktopInput
