#pragma once

#include <QString>

// Moving a downloaded AppImage into ~/Applications, where it is meant to live.
// Development builds and installed packages are never moved.
namespace AppImageMove {

// Whether to offer the move: only for an AppImage (`appImagePath` is the
// value of $APPIMAGE) that is not already inside ~/Applications.
bool shouldOffer(const QString &appImagePath, const QString &homeDir);

// "~/Applications/Nookling.AppImage".
QString destination(const QString &homeDir);

// Replaces whatever is at `to` with the file at `from` (renamed, or copied and
// removed across file systems), keeping it executable. On failure `from` is
// left where it was and `error` says why.
bool move(const QString &from, const QString &to, QString *error);

} // namespace AppImageMove
