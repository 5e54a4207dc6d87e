#pragma once

#include "model/Friend.h"

#include <QHash>
#include <QList>
#include <QObject>
#include <QUuid>

class StatusItem;

// The friends' tray items: exactly one per friend of the list, in the list's
// order of arrival, updated in place when the friend changes.
class FriendItems : public QObject
{
    Q_OBJECT

public:
    using QObject::QObject;
    ~FriendItems() override;

    // Adds an item for each new friend, updates the picture and tooltip of
    // every friend's item and removes the items of friends no longer listed.
    void refresh(const QList<Friend> &friends);

    StatusItem *item(const QUuid &friendId) const { return m_items.value(friendId); }
    // The friend an item belongs to; null for an item that is not one of them.
    QUuid friendId(const StatusItem *item) const;
    const QHash<QUuid, StatusItem *> &items() const { return m_items; }

    // The tooltip of a friend's item: the name, and " — " + status when the
    // status is present and not empty.
    static QString toolTip(const Friend &friendRecord);

signals:
    void clicked(StatusItem *item, bool rightClick);

private:
    QHash<QUuid, StatusItem *> m_items;
};
