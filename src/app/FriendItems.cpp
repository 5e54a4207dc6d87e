#include "app/FriendItems.h"

#include "app/FriendItemImage.h"
#include "app/StatusItem.h"

#include <QSet>

FriendItems::~FriendItems()
{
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
    if (friendRecord.status && !friendRecord.status->isEmpty())
        return friendRecord.name + QStringLiteral(" \u2014 ") + *friendRecord.status;
    return friendRecord.name;
}

void FriendItems::refresh(const QList<Friend> &friends)
{
    QSet<QUuid> ids;
    for (const Friend &f : friends)
        ids.insert(f.id);

    for (auto it = m_items.begin(); it != m_items.end();) {
        if (!ids.contains(it.key())) {
            delete it.value();
            it = m_items.erase(it);
        } else {
            ++it;
        }
    }

    for (const Friend &f : friends) {
        StatusItem *&item = m_items[f.id];
        if (!item) {
            item = new StatusItem(this);
            StatusItem *created = item;
            connect(created, &StatusItem::leftClicked, this,
                    [this, created] { emit clicked(created, false); });
            connect(created, &StatusItem::rightClicked, this,
                    [this, created] { emit clicked(created, true); });
        }
        item->setImage(makeFriendItemImage(f.imageData, f.bgColor));
        item->setToolTip(toolTip(f));
    }
}
