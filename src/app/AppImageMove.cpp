/*
 * Decides whether an AppImage should be offered a move into the home directory's Applications
 * folder, names its place there and carries the move out. The first two functions work on path
 * text and resolve no links; only the move changes the disk, stopping at the first step that
 * fails.
 */
#include "app/AppImageMove.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

bool AppImageMove::shouldOffer(const QString &appImagePath, const QString &homeDir)
{
    if (appImagePath.isEmpty() || homeDir.isEmpty())
        return false;
    const QString applications = QDir::cleanPath(homeDir + QStringLiteral("/Applications"));
    const QString path = QDir::cleanPath(QFileInfo(appImagePath).absoluteFilePath());
    // The added slash keeps a sibling folder such as /home/a/Applications2 from counting as inside
    // /home/a/Applications.
    return !(path == applications || path.startsWith(applications + QLatin1Char('/')));
}

QString AppImageMove::destination(const QString &homeDir)
{
    return QDir::cleanPath(homeDir + QStringLiteral("/Applications/Nookling.AppImage"));
}

bool AppImageMove::move(const QString &from, const QString &to, QString *error)
{
    auto fail = [error](const QString &message) {
        if (error)
            *error = message;
        return false;
    };
    if (!QFileInfo(from).isFile())
        return fail(QStringLiteral("%1 is not a file").arg(from));
    if (!QDir().mkpath(QFileInfo(to).absolutePath()))
        return fail(QStringLiteral("cannot create %1").arg(QFileInfo(to).absolutePath()));
    // exists() is false for a link whose target is gone, so links are asked for separately; QFile
    // neither renames nor copies over an existing file.
    if (QFileInfo::exists(to) || QFileInfo(to).isSymLink()) {
        QFile existing(to);
        if (!existing.remove())
            return fail(existing.errorString());
    }
    QFile source(from);
    if (!source.rename(to)) {
        // Across file systems a rename fails: copy, then remove the original.
        if (!QFile::copy(from, to))
            return fail(source.errorString());
        QFile::remove(from);
    }
    QFile moved(to);
    moved.setPermissions(moved.permissions() | QFileDevice::ExeOwner | QFileDevice::ReadOwner);
    return true;
}
