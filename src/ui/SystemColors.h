#pragma once

#include <QColor>
#include <QPalette>

// The fixed palette the application draws with, whatever the desktop theme:
// the system colours of a dark appearance.
namespace SystemColors {
inline QColor red()
{
    return QColor(0xFF, 0x45, 0x3A);
}
inline QColor orange()
{
    return QColor(0xFF, 0x9F, 0x0A);
}
inline QColor yellow()
{
    return QColor(0xFF, 0xD6, 0x0A);
}
inline QColor green()
{
    return QColor(0x30, 0xD1, 0x58);
}
inline QColor blue()
{
    return QColor(0x0A, 0x84, 0xFF);
}
inline QColor purple()
{
    return QColor(0xBF, 0x5A, 0xF2);
}
inline QColor gray()
{
    return QColor(0x98, 0x98, 0x9D);
}
inline QColor accent()
{
    return blue();
}
inline QColor windowBackground()
{
    return QColor(0x1E, 0x1E, 0x1E);
}
inline QColor label()
{
    return QColor(0xFF, 0xFF, 0xFF, 0xD8);
}
inline QColor secondaryLabel()
{
    return QColor(0xEB, 0xEB, 0xF5, 0x99);
}
// Strong enough for 4.5:1 on windowBackground(), as secondary text is.
inline QColor tertiaryLabel()
{
    return QColor(0xEB, 0xEB, 0xF5, 0x8C);
}
inline QColor quaternaryLabel()
{
    return QColor(0xEB, 0xEB, 0xF5, 0x2D);
}

// A dark palette for the popover and its children.
QPalette darkPalette();
} // namespace SystemColors
