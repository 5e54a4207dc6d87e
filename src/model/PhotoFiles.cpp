/*
 * Moves large byte arrays off the heap into read-only mappings of files named by an MD5 of their
 * content. keep() looks in the process-wide registry first, then for a file already on disk, then
 * writes one, and it registers a mapping only after comparing it with the caller's bytes. The
 * other calls recognise a mapping by its data address and size. One mutex guards the registry, and
 * entries are never taken out, so the addresses stay valid until the process ends.
 */
#include "PhotoFiles.h"

#include "model/PrivateFiles.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QHash>
#include <QSet>

#include <cstring>
#include <mutex>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

struct Mapping
{
    const char *data = nullptr;
    qsizetype size = 0;
};

struct Registry
{
    std::mutex mutex;
    // By the file's path.
    QHash<QString, Mapping> byPath;
    // Each mapping's path, by its address.
    QHash<const char *, QString> byData;
    qint64 total = 0;
};

Registry &registry()
{
    static Registry instance;
    return instance;
}

} // namespace

QString PhotoFiles::fileNameFor(const QByteArray &bytes)
{
    // Only a name to find the file by: the content is compared before a file
    // is used, so a collision costs a heap copy, never a wrong photo.
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Md5).toHex()) +
           QStringLiteral(".photo");
}

namespace {

void evict(const Mapping &mapping)
{
    // The mapping is read-only and backed by a file, so dropping its pages loses nothing: the next
    // read faults them in again at the same address.
    madvise(const_cast<char *>(mapping.data), size_t(mapping.size), MADV_DONTNEED);
}

bool holds(const Mapping &mapping, const QByteArray &bytes)
{
    // The sizes are compared first, so memcmp never reads past the end of the shorter side.
    const bool same = mapping.size == bytes.size() &&
                      std::memcmp(mapping.data, bytes.constData(), size_t(bytes.size())) == 0;
    evict(mapping); // the comparison read every page
    return same;
}

// A file of exactly `size` bytes, ours and regular, mapped read-only.
const char *mapFile(const QString &path, qsizetype size)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return nullptr;
    struct stat info
    {
    };
    void *data = MAP_FAILED;
    // The size must match exactly, because touching a mapped page that lies wholly beyond the end
    // of the file raises SIGBUS.
    if (fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == geteuid() &&
        info.st_size == size)
        data = mmap(nullptr, size_t(size), PROT_READ, MAP_PRIVATE, fd, 0);
    ::close(fd);
    return data == MAP_FAILED ? nullptr : static_cast<const char *>(data);
}

// The path of the mapping `bytes` is, or an empty one. Called locked.
QString pathOf(const Registry &r, const QByteArray &bytes)
{
    // The lookup goes by address, so a detached copy of the bytes is not found. The size check
    // turns away a shorter array that starts at the same address.
    const QString path = r.byData.value(bytes.constData());
    return !path.isEmpty() && r.byPath.value(path).size == bytes.size() ? path : QString();
}

} // namespace

namespace PhotoFiles {

QByteArray keep(const QByteArray &bytes, const QString &folder)
{
    // isMapped() takes the registry's mutex, which is not recursive, so this test has to come
    // before the lock below.
    if (bytes.size() < minimumSize || folder.isEmpty() || isMapped(bytes))
        return bytes;
    const QString path = QDir::cleanPath(folder) + u'/' + fileNameFor(bytes);
    Registry &r = registry();
    std::lock_guard lock(r.mutex);
    if (const auto found = r.byPath.constFind(path); found != r.byPath.constEnd())
        return holds(*found, bytes) ? QByteArray::fromRawData(found->data, found->size) : bytes;
    // A photo that brings the total exactly to the limit still fits: one of 65,536 bytes is mapped
    // while the total is at most 536,805,376.
    if (r.total + bytes.size() > maximumMappedBytes || !makePrivateFolder(folder))
        return bytes;

    // A file of that name was written whole by an earlier run: used when it
    // holds these bytes, else written again.
    const char *data = mapFile(path, bytes.size());
    Mapping mapping{data, bytes.size()};
    // A rejected file is unmapped and written anew. The new file replaces the old one under the
    // same name, so it needs a mapping of its own.
    if (!data || !holds(mapping, bytes)) {
        if (data)
            munmap(const_cast<char *>(data), size_t(bytes.size()));
        if (!writePrivateFile(path, bytes) || !(data = mapFile(path, bytes.size())))
            return bytes;
        mapping.data = data;
        if (!holds(mapping, bytes)) {
            munmap(const_cast<char *>(data), size_t(bytes.size()));
            return bytes;
        }
    }
    r.byPath.insert(path, mapping);
    r.byData.insert(mapping.data, path);
    r.total += mapping.size;
    // fromRawData() does not copy: the result points into the mapping, which is why a registered
    // mapping must never be unmapped.
    return QByteArray::fromRawData(mapping.data, mapping.size);
}

bool isMapped(const QByteArray &bytes)
{
    Registry &r = registry();
    std::lock_guard lock(r.mutex);
    return !pathOf(r, bytes).isEmpty();
}

void release(const QByteArray &bytes)
{
    if (isMapped(bytes))
        evict({bytes.constData(), bytes.size()});
}

void evictAll()
{
    Registry &r = registry();
    std::lock_guard lock(r.mutex);
    for (const Mapping &mapping : std::as_const(r.byPath))
        evict(mapping);
}

void removeFileOf(const QByteArray &bytes)
{
    QString path;
    {
        Registry &r = registry();
        std::lock_guard lock(r.mutex);
        path = pathOf(r, bytes);
    }
    // Unlinking leaves the mapped content readable, and the registry entry stays, so keep() still
    // answers with this mapping for equal bytes.
    if (!path.isEmpty())
        QFile::remove(path);
}

void removeUnused(const QString &folder, const QList<QByteArray> &used)
{
    const QString prefix = QDir::cleanPath(folder) + u'/';
    QSet<QString> keptPaths;
    {
        Registry &r = registry();
        std::lock_guard lock(r.mutex);
        // Bytes on the heap add an empty path, which matches no file name below.
        for (const QByteArray &bytes : used)
            keptPaths.insert(pathOf(r, bytes));
    }
    const QStringList names = QDir(folder).entryList({QStringLiteral("*.photo")}, QDir::Files);
    for (const QString &name : names)
        if (!keptPaths.contains(prefix + name))
            QFile::remove(prefix + name);
}

qint64 residentBytes()
{
    QSet<quintptr> starts;
    {
        Registry &r = registry();
        std::lock_guard lock(r.mutex);
        for (const Mapping &mapping : std::as_const(r.byPath))
            starts.insert(quintptr(mapping.data));
    }
    // The process's own count of each mapping's resident pages.
    QFile smaps(QStringLiteral("/proc/self/smaps"));
    if (!smaps.open(QIODevice::ReadOnly))
        return -1;
    qint64 resident = 0;
    bool ours = false;
    for (const QByteArray &line : smaps.readAll().split('\n')) {
        const qsizetype dash = line.indexOf('-');
        // A header line starts with an address range, so its dash comes before its first space;
        // field lines lack that. For a mapping of ours, "Rss: 128 kB" adds 128 * 1024 = 131,072
        // bytes.
        if (dash > 0 && line.indexOf(' ') > dash) {
            ours = starts.contains(quintptr(line.left(dash).toULongLong(nullptr, 16)));
        } else if (ours && line.startsWith("Rss:")) {
            resident += line.mid(4).trimmed().split(' ').value(0).toLongLong() * 1024;
        }
    }
    return resident;
}

} // namespace PhotoFiles
