#include "app/NoteNotification.h"

#include "app/FriendItemImage.h"
#include "model/DisplayText.h"

#include "app/PrivateDirectory.h"
#include "model/PngData.h"
#include "platform/Notifier.h"

#include <QFile>
#include <QImage>
#include <QSaveFile>
#include <QUuid>

#include <sys/stat.h>

namespace {

QString uuidText(const QUuid &uuid)
{
    return uuid.toString(QUuid::WithoutBraces).toUpper();
}

// QSaveFile writes through a symbolic link to its target; the link itself is
// removed first so that the new file takes its place.
bool removeLinkAt(const QString &path)
{
    struct stat info
    {
    };
    if (::lstat(QFile::encodeName(path).constData(), &info) != 0 || !S_ISLNK(info.st_mode))
        return true;
    return QFile::remove(path);
}

// The friend's photo written as PNG into the folder; nothing when any step fails.
std::optional<QString> writeAttachment(const Friend &friendRecord, const QString &directory,
                                       const std::optional<QImage> &decodedPhoto)
{
    if (directory.isEmpty() || !ensurePrivateDirectory(directory))
        return std::nullopt;
    // A photo of ordinary size goes as sent; a larger one as the tray item
    // decoded it, so that a note never decodes a huge picture on the way.
    const QSize announced = announcedPictureSize(friendRecord.imageData);
    const bool ordinary = announced.isValid() && announced.width() <= noteAttachmentSide &&
                          announced.height() <= noteAttachmentSide;
    const QImage photo = ordinary || !decodedPhoto
                             ? readFriendPicture(friendRecord.imageData, noteAttachmentSide)
                             : *decodedPhoto;
    const std::optional<QByteArray> png = pngData(photo);
    if (!png)
        return std::nullopt;
    const QString path =
        directory + QLatin1Char('/') + uuidText(friendRecord.id) + QStringLiteral(".png");
    if (!removeLinkAt(path))
        return std::nullopt;
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return std::nullopt;
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    if (file.write(*png) != png->size() || !file.commit())
        return std::nullopt;
    return path;
}

} // namespace

void showNoteNotification(Notifier &notifier, const Friend &friendRecord, const QString &message,
                          const QString &attachmentDirectory, const std::optional<QImage> &photo)
{
    NotificationRequest request;
    request.identifier = uuidText(QUuid::createUuid());
    request.title = displayText(friendRecord.name, displayNameLength);
    request.body = displayText(message, displayNoteLength, true);
    request.sound = true;
    request.imagePath = writeAttachment(friendRecord, attachmentDirectory, photo);
    notifier.post(request);
}

QString noteAttachmentDirectory()
{
    const QString base = privateBaseDirectory();
    if (base.isEmpty())
        return {};
    const QString directory = base + QStringLiteral("/nookling/attachments");
    return ensurePrivateDirectory(directory) ? directory : QString();
}
