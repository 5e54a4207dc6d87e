#pragma once

#include <QString>

// Makes `path` (and missing parents) a directory that only this user can enter:
// an existing path must be a real directory owned by this user, not a link, and
// is set to mode 0700. Returns false when that cannot be had.
bool ensurePrivateDirectory(const QString &path);

// The base for per-user private folders: $XDG_RUNTIME_DIR when it is set and
// exists, the XDG cache folder otherwise.
QString privateBaseDirectory();
