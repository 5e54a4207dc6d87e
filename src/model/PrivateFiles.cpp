/*
 * Creates folders and files and narrows their modes to the owner alone. The path-based calls share
 * narrow(), while writePrivateFile() narrows its temporary file through the descriptor, before any
 * data is in it.
 */
#include "model/PrivateFiles.h"

#include <QDir>
#include <QFile>
#include <QSaveFile>

#include <sys/stat.h>
#include <unistd.h>

namespace {

void narrow(const QString &path, bool folder, mode_t mode)
{
    const QByteArray native = QFile::encodeName(path);
    struct stat info
    {
    };
    // lstat describes a link itself, not its target, so a link fails the type test below and never
    // reaches chmod, which would follow it.
    if (::lstat(native.constData(), &info) != 0 || info.st_uid != ::getuid())
        return;
    if (folder ? !S_ISDIR(info.st_mode) : !S_ISREG(info.st_mode))
        return;
    // The mask drops the file type bits: 0100644 becomes 0644, which differs from 0600 and is
    // changed.
    if ((info.st_mode & 07777) != mode)
        ::chmod(native.constData(), mode);
}

} // namespace

bool makePrivateFolder(const QString &path)
{
    if (!QDir().mkpath(path))
        return false;
    narrow(path, true, 0700);
    return true;
}

void makePrivateFile(const QString &path)
{
    narrow(path, false, 0600);
}

void makePrivateFile(int fileDescriptor)
{
    struct stat info
    {
    };
    if (fileDescriptor >= 0 && ::fstat(fileDescriptor, &info) == 0 && S_ISREG(info.st_mode) &&
        (info.st_mode & 07777) != 0600)
        ::fchmod(fileDescriptor, 0600);
}

bool writePrivateFile(const QString &path, const QByteArray &data)
{
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    makePrivateFile(file.handle()); // before it takes the old file's place
    // After a short write commit() is not called, so the old file stays in place.
    return file.write(data) == data.size() && file.commit();
}
