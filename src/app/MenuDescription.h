#pragma once

#include "platform/MenuEntry.h"

#include <QList>

class QMenu;

// The entries of a menu as a tray host draws them itself, read from the menu
// the application shows: plain entries, check marks, separators and
// submenus as they are; an entry drawn by a widget of its own becomes the
// texts it shows (disabled) and the buttons it holds (named by their text or
// accessible name). Choosing an entry does what the menu's entry does. The
// entries refer to `menu`, which must outlive them.
QList<MenuEntry> describeMenu(const QMenu *menu);
