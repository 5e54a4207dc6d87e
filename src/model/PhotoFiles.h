#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

// Friends' photos are large (hundreds of kilobytes each) and their bytes are
// read only when a picture is made or the list is written. Rather than keep
// them on the heap for as long as the friend is listed, a photo is written
// once to a file named after its content, in a private folder, and its bytes
// are handed out as a read-only mapping of that file. Pages that are read
// come from the file; evictAll() drops them from the process again, so a
// photo costs memory only while it is read.
//
// Mappings stay for the life of the process, since copies of the bytes may
// be held anywhere; their total is bounded (maximumMappedBytes), beyond which
// photos stay on the heap. removeUnused() removes the files no friend uses.
// The files are never changed once named: a file whose content is not what
// its name promises is not used.
namespace PhotoFiles {

// Smaller photos stay on the heap: a mapping costs a page at least.
constexpr qsizetype minimumSize = 64 * 1024;
constexpr qint64 maximumMappedBytes = qint64(512) * 1024 * 1024;

// Bytes equal to `bytes`: a mapping of a file in `folder` when `bytes` is at
// least minimumSize and the file can be had, else `bytes` itself. Safe to
// call from any thread.
QByteArray keep(const QByteArray &bytes, const QString &folder);

// Whether `bytes` is one of the mappings keep() handed out.
bool isMapped(const QByteArray &bytes);

// Drops the pages of `bytes` from the process when it is one of the
// mappings; nothing otherwise.
void release(const QByteArray &bytes);

// Drops every mapping's pages from the process; the next read takes them
// from the file (or the system's cache of it) again.
void evictAll();

// Removes the file behind `bytes` when it is one of the mappings (a friend
// and its photo leave the list). The mapping stays whole for whoever still
// holds the bytes.
void removeFileOf(const QByteArray &bytes);

// Removes the files in `folder` that none of `used` is a mapping of.
void removeUnused(const QString &folder, const QList<QByteArray> &used);

// The name of the file `bytes` are kept in, in any folder: found by it again
// in later runs.
QString fileNameFor(const QByteArray &bytes);

// How much of the mappings is resident in the process.
qint64 residentBytes();

} // namespace PhotoFiles
