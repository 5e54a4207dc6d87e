#pragma once

#include <QtGui/qwindowdefs.h>

// Asks the window manager to leave a native window out of taskbars, pagers
// and task switchers (X11: _NET_WM_STATE_SKIP_TASKBAR and _SKIP_PAGER, set on
// the unmapped window, which Qt keeps when it maps it). Nothing elsewhere.
void setSkipTaskbar(WId window);
