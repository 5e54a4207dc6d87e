#pragma once

#include <QImage>
#include <QPoint>
#include <QRect>
#include <QStringList>

class QWidget;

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
// Waits until the screen shows `window` as it draws itself, as a person
// waits to see a menu before choosing in it. In the Wayland session a window
// Qt counts as visible reaches the compositor a little later, and a pointer
// that arrives before it goes to what was there. Immediate on X11.
bool waitUntilShown(QWidget *window, int timeoutMs = 5000);

} // namespace DesktopInput
