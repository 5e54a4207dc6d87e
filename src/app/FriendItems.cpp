#include "app/FriendItems.h"

#include "app/FriendItemImage.h"
#include "app/StatusItem.h"
#include "model/DisplayText.h"
#include "ui/PresenceLine.h"

#include <QFuture>
#include <QSet>
#include <QtConcurrent/QtConcurrentRun>

#include <optional>

namespace {

bool sameBytes(const QByteArray &a, const QByteArray &b)
{
    // Copies of one friend list share their bytes: no comparison needed.
    return (a.constData() == b.constData() && a.size() == b.size()) || a == b;
}

} // namespace

FriendItems::FriendItems(QObject *parent) : QObject(parent)
{
    m_decodePool.setMaxThreadCount(1);
}

FriendItems::~FriendItems()
{
    // Decodes not started are dropped; one running ends before its pool goes.
    m_decodePool.clear();
    m_decodePool.waitForDone();
    // The items must leave the tray before the application object goes.
    qDeleteAll(m_items);
}

QUuid FriendItems::friendId(const StatusItem *item) const
{
    for (auto it = m_items.cbegin(); it != m_items.cend(); ++it)
        if (it.value() == item)
            return it.key();
    return {};
}

QString FriendItems::toolTip(const Friend &friendRecord)
{
    const QString name = displayText(friendRecord.name, displayNameLength);
    if (friendRecord.status && !friendRecord.status->isEmpty())
        return name + QStringLiteral(" \u2014 ") +
               displayText(*friendRecord.status, displayStatusLength);
    return name;
}

QString FriendItems::title(const Friend &friendRecord)
{
    QString title = displayText(friendRecord.name, displayNameLength) + QStringLiteral(", ") +
                    presenceWord(friendRecord.presenceState);
    if (friendRecord.status && !friendRecord.status->isEmpty())
        title +=
            QStringLiteral(" \u2014 ") + displayText(*friendRecord.status, displayStatusLength);
    return title;
}

void FriendItems::refresh(const QList<Friend> &friends)
{
    QSet<QUuid> ids;
    for (const Friend &f : friends)
        ids.insert(f.id);

    for (auto it = m_items.begin(); it != m_items.end();) {
        if (!ids.contains(it.key())) {
            m_pictures.remove(it.key());
            delete it.value();
            it = m_items.erase(it);
        } else {
            ++it;
        }
    }

    for (const Friend &f : friends) {
        StatusItem *&item = m_items[f.id];
        const bool created = !item;
        if (created) {
            item = new StatusItem(this, QStringLiteral("nookling-friend-") +
                                            f.id.toString(QUuid::WithoutBraces));
            StatusItem *newItem = item;
            if (m_menuSource)
                newItem->setMenuSource([this, id = f.id] { return m_menuSource(id); });
            connect(newItem, &StatusItem::leftClicked, this,
                    [this, newItem] { emit clicked(newItem, false); });
            connect(newItem, &StatusItem::rightClicked, this,
                    [this, newItem] { emit clicked(newItem, true); });
        }
        Picture &picture = m_pictures[f.id];
        const bool colorChanged = picture.colorName != f.bgColor;
        picture.colorName = f.bgColor;
        if (created || !sameBytes(picture.bytes, f.imageData)) {
            picture.bytes = f.imageData;
            decodePhoto(f.id, picture);
        } else if (colorChanged && picture.landed) {
            // The decoded photo under the new colour: nothing to decode.
            showPicture(item, picture);
        }
        item->setToolTip(toolTip(f));
        item->setTitle(title(f));
    }
}

void FriendItems::decodePhoto(const QUuid &friendId, Picture &picture)
{
    // Numbered across all friends: a friend removed and added again under the
    // same id never takes a result meant for the earlier item.
    const quint64 request = ++m_lastRequest;
    picture.request = request;
    picture.landed = false;
    picture.newest->store(request);
    ++m_pendingDecodes;
    QtConcurrent::run(
        &m_decodePool,
        [bytes = picture.bytes, newest = picture.newest, request]() -> std::optional<QImage> {
            // A newer photo of the same friend is waiting.
            if (newest->load() != request)
                return std::nullopt;
            return decodeFriendPhoto(bytes);
        })
        .then(this, [this, friendId, request](const std::optional<QImage> &photo) {
            // Always from the event loop: a decode that ends before the
            // continuation is attached would otherwise land inside refresh(),
            // while it walks the items.
            QMetaObject::invokeMethod(
                this,
                [this, friendId, request, photo] {
                    --m_pendingDecodes;
                    if (photo)
                        photoDecoded(friendId, request, *photo);
                },
                Qt::QueuedConnection);
        });
}

void FriendItems::photoDecoded(const QUuid &friendId, quint64 request, const QImage &photo)
{
    const auto found = m_pictures.find(friendId);
    StatusItem *item = m_items.value(friendId);
    // Gone, or overtaken by a newer photo.
    if (found == m_pictures.end() || !item || found->request != request)
        return;
    found->landed = true;
    found->photo = photo;
    showPicture(item, *found);
    emit photoShown(friendId);
}

void FriendItems::showPicture(StatusItem *item, const Picture &picture)
{
    // A photo that does not decode leaves an empty, still clickable slot.
    if (picture.photo.isNull())
        item->setImage(std::nullopt);
    else
        item->setImage(ItemImage(picture.photo, colorForName(picture.colorName)));
}

std::optional<QImage> FriendItems::photo(const QUuid &friendId) const
{
    const auto picture = m_pictures.constFind(friendId);
    if (picture == m_pictures.constEnd())
        return std::nullopt;
    return picture->photo;
}
