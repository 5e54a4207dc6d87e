#pragma once

#include <QList>
#include <QString>

#include <functional>

// One entry of a menu as a tray host shows it when it draws the menu itself:
// text, a separator or a submenu. Built from the application's own menus, so
// both show the same entries in the same order.
struct MenuEntry
{
    enum class Kind { Action, Separator, Submenu };
    enum class Toggle { None, Checkmark, Radio };

    Kind kind = Kind::Action;
    // Plain text, shown as it is.
    QString label;
    bool enabled = true;
    Toggle toggle = Toggle::None;
    bool checked = false;
    // A submenu's entries.
    QList<MenuEntry> children;
    // What choosing the entry does; nothing for a disabled one.
    std::function<void()> activate;
};
