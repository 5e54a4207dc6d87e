#pragma once

// Whether the display blends translucent windows. On X11 that takes a
// compositing manager (the owner of the _NET_WM_CM_S<screen> selection);
// without one, window opacity is ignored and transparent pixels show black.
// Other platforms (Wayland, offscreen) always blend.
struct _XDisplay;

namespace Compositing {
bool isActive();
// The X display, when windows are X11 windows; null otherwise.
_XDisplay *x11Display();
}
