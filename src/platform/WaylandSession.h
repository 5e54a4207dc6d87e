#pragma once

#include <QString>

// How the application sits in a Wayland session.
//
// In a Wayland session the application's windows go through Xwayland when
// the session has it (choosePlatform() decides so before the toolkit
// starts): there windows can be placed and popups stay popups, where Wayland
// lets no window place itself, turns a menu without a parent window into a
// window of its own and gives no pointer position. What Xwayland cannot do
// (overlays above the panels that let clicks through, idle time, the pointer
// over other programs) goes over a connection of our own (WaylandConnection).
namespace WaylandSession {

// Before the QApplication exists: picks Xwayland ("xcb") in a Wayland session
// that has it, unless QT_QPA_PLATFORM already names a platform. Returns the
// line for the debug log ("Display: ..."), empty outside Wayland sessions.
QString choosePlatform();

// Whether this is a Wayland session (WAYLAND_DISPLAY is set).
bool isActive();

// Whether the application's windows are on Xwayland in a Wayland session.
bool onXwayland();

// Whether overlays can go on the compositor's layer shell (above the panels,
// letting clicks through): sway and other wlroots-based compositors, KWin.
bool hasLayerShell();

// Whether the compositor decides where Xwayland's managed windows go
// whatever position they ask for (sway and the other wlroots-based
// compositors centre them). Windows that must sit beside an item are then
// placed outside its management. False outside Xwayland, under KWin (which
// also offers the layer shell), and where our own connection fails.
bool compositorPlacesWindows();

} // namespace WaylandSession
