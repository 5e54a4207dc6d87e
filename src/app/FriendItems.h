#pragma once

#include "model/Friend.h"

#include <QByteArray>
#include <QHash>
#include <QImage>
#include <QList>
#include <QObject>
#include <QThreadPool>
#include <QUuid>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>

class QMenu;
class StatusItem;

// The friends' tray items: exactly one per friend of the list, in the list's
// order of arrival, updated in place when the friend changes.
//
// A friend's photo is decoded only when its bytes change, on a thread of its
// own, at the size the item draws it. Until the decode lands the item keeps
// what it shows (a new item: an empty, still clickable slot); a decode that a
// newer photo has overtaken is dropped, or not started at all.
class FriendItems : public QObject
{
    Q_OBJECT

public:
    explicit FriendItems(QObject *parent = nullptr);
    ~FriendItems() override;

    // Adds an item for each new friend, updates the picture and tooltip of
    // every friend's item and removes the items of friends no longer listed.
    void refresh(const QList<Friend> &friends);

    // What trays that draw menus themselves show for a friend's item; set
    // before the first refresh.
    void setMenuSource(std::function<QMenu *(const QUuid &friendId)> source)
    {
        m_menuSource = std::move(source);
    }

    StatusItem *item(const QUuid &friendId) const { return m_items.value(friendId); }
    // The friend an item belongs to; null for an item that is not one of them.
    QUuid friendId(const StatusItem *item) const;
    const QHash<QUuid, StatusItem *> &items() const { return m_items; }

    // The photo the friend's item shows (decoded at ItemImage::photoPixelSize;
    // null when it has none, it did not decode, or its decode has not landed
    // yet), or nothing for a friend without an item.
    std::optional<QImage> photo(const QUuid &friendId) const;
    // Photo decodes asked for whose result has not landed yet.
    int pendingPhotoDecodes() const { return m_pendingDecodes; }

    // The tooltip of a friend's item: the name, and " — " + status when the
    // status is present and not empty.
    static QString toolTip(const Friend &friendRecord);
    // The title of a friend's item, which StatusNotifierItem hosts show and
    // read out: the name, ", " + the presence (presenceWord: the state alone,
    // without the times the friend's menu adds), and " — " + status when the
    // status is present and not empty.
    static QString title(const Friend &friendRecord);

signals:
    void clicked(StatusItem *item, bool rightClick);
    // A decoded photo (or the failure to decode one) has reached the item.
    void photoShown(const QUuid &friendId);

private:
    // What an item shows of its friend's photo and colour.
    struct Picture
    {
        QByteArray bytes;    // the photo asked for last
        quint64 request = 0; // the decode asked for last
        bool landed = false; // a decode of `bytes` has reached the item
        QImage photo;        // the last photo that landed; null: none or undecodable
        QString colorName;
        // The newest request, read by the decoding thread to skip work a
        // newer photo has made useless.
        std::shared_ptr<std::atomic<quint64>> newest = std::make_shared<std::atomic<quint64>>(0);
    };

    void decodePhoto(const QUuid &friendId, Picture &picture);
    void photoDecoded(const QUuid &friendId, quint64 request, const QImage &photo);
    void showPicture(StatusItem *item, const Picture &picture);

    std::function<QMenu *(const QUuid &)> m_menuSource;
    QHash<QUuid, StatusItem *> m_items;
    QHash<QUuid, Picture> m_pictures;
    int m_pendingDecodes = 0;
    quint64 m_lastRequest = 0;
    // One decode at a time: a large photo's pixels are held only while it is
    // read.
    QThreadPool m_decodePool;
};
