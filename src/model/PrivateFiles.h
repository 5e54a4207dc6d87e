#pragma once

#include <QByteArray>
#include <QString>

// What Nookling keeps about its user is readable by the user alone: its
// folders 0700, its files 0600, whatever the umask, and also when an older
// version left them with wider modes.

// Creates `path` with any missing parents and narrows the folder itself to
// 0700. Only a real folder owned by this user is changed; a symbolic link or
// someone else's folder is left as it is. False when no folder could be had.
bool makePrivateFolder(const QString &path);

// Narrows an existing file to 0600 (a real file owned by this user; nothing
// when it is absent, a link or someone else's).
void makePrivateFile(const QString &path);

// The same for an open file, such as the temporary file of a QSaveFile before
// it takes the old file's place.
void makePrivateFile(int fileDescriptor);

// Writes `data` to `path` as a private file that takes its name only once
// whole (QSaveFile), replacing what was there. False when it could not.
bool writePrivateFile(const QString &path, const QByteArray &data);
