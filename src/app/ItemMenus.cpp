/*
 * Builds the friends' menus and carries out their entries. A menu entry calls back into this
 * object, which reads the friend or poke from the payload attached to the sender and does nothing
 * when there is none. Friends are passed around by id and looked up in the store at the time of
 * use, because the list can change while a menu or an alert is open. Alerts are started from the
 * event loop, after the menu's own code has returned.
 */
#include "app/ItemMenus.h"

#include "app/DetachedCalls.h"
#include "app/FriendItems.h"
#include "app/PokePlayer.h"
#include "app/StatusItem.h"
#include "model/FriendStore.h"
#include "ui/FriendMenu.h"
#include "ui/LeaveNoteAlert.h"
#include "ui/PopoverWindow.h"
#include "ui/RemoveFriendAlert.h"

#include <QApplication>
#include <QCursor>
#include <QMenu>
#include <QTimer>

namespace {

// Returns a copy, so the result stays valid after the list passed in is gone or the store changes.
std::optional<Friend> friendWithId(const QList<Friend> &friends, const QUuid &id)
{
    for (const Friend &f : friends)
        if (f.id == id)
            return f;
    return std::nullopt;
}

} // namespace

// The references must outlive this object. The two functions are called anew at each use, so a
// later change of the main item or the service is picked up.
ItemMenus::ItemMenus(FriendStore &store, FriendItems &items, PokePlayer &pokes,
                     PopoverWindow &popover, std::function<StatusItem *()> mainItem,
                     std::function<FirebaseService *()> service, QObject *parent)
    : QObject(parent), m_store(store), m_items(items), m_pokes(pokes), m_popover(popover),
      m_mainItem(std::move(mainItem)), m_service(std::move(service))
{
}

ItemMenus::~ItemMenus() = default;

void ItemMenus::friendItemClicked(StatusItem *item, bool rightClick)
{
    const QUuid friendId = m_items.friendId(item);
    // A null id means that the item belongs to no friend.
    if (friendId.isNull() || !item)
        return;
    const std::optional<Friend> f = friendWithId(m_store.friends(), friendId);
    if (!f)
        return;
    m_popover.hide();

    // Closing the previous menu keeps at most one friend menu open; the pointer is already null if
    // that menu has been deleted.
    if (m_friendMenu)
        m_friendMenu->close();
    QMenu *menu = rightClick ? FriendMenu::buildRemoveMenu(*f, *this)
                             : FriendMenu::build(*f, QDateTime::currentDateTimeUtc(), *this,
                                                 nullptr, m_items.photo(friendId));
    // Built afresh on every click; gone once closed and its action has run.
    connect(menu, &QMenu::aboutToHide, menu, &QObject::deleteLater);
    // A QPointer, so friendMenu() turns null by itself once the closed menu is deleted.
    m_friendMenu = menu;
    // Unlike exec(), popup() returns at once, so the click handler does not block while the menu
    // is open.
    menu->popup(item->menuPosition());
}

QMenu *ItemMenus::exportedMenu(const QUuid &friendId)
{
    const std::optional<Friend> f = friendWithId(m_store.friends(), friendId);
    if (!f)
        return nullptr;
    QMenu *menu = FriendMenu::build(*f, QDateTime::currentDateTimeUtc(), *this, nullptr,
                                    m_items.photo(friendId));
    QMenu *remove = FriendMenu::buildRemoveMenu(*f, *this, menu);
    menu->addSeparator();
    // Adding actions to a widget does not transfer their ownership: they still belong to whatever
    // created them, and the combined menu merely lists them too.
    menu->addActions(remove->actions());
    return menu;
}

void ItemMenus::pokeFromMenu(QAction *sender)
{
    const std::optional<PokePayload> payload = FriendMenu::pokePayload(sender);
    if (!payload)
        return;
    m_pokes.playPoke(payload->animation, payload->friendId, true);
}

void ItemMenus::leaveMessageFromMenu(QObject *sender)
{
    const std::optional<QUuid> friendId = FriendMenu::friendIdPayload(sender);
    if (!friendId)
        return;
    // The sender may be a button inside a widget entry, and clicking such a button does not close
    // the menu by itself. The walk up the parents closes the nearest menu; a sender without one
    // closes nothing.
    for (QObject *ancestor = sender ? sender->parent() : nullptr; ancestor;
         ancestor = ancestor->parent()) {
        if (auto *menu = qobject_cast<QMenu *>(ancestor)) {
            menu->close();
            break;
        }
    }
    // The alert waits until the menu's code has returned: its own event loop
    // deletes the closed menu, with the button that called here.
    QTimer::singleShot(0, this, [this, id = *friendId] {
        // Looked up again because the friend may have been removed since the click. A friend
        // without a backend id cannot receive a note, so no alert is shown.
        const std::optional<Friend> f = friendWithId(m_store.friends(), id);
        if (!f || !f->remoteUserId)
            return;
        const std::optional<QString> note = LeaveNoteAlert::ask(f->name);
        if (!note)
            return;
        // Asked for only after the alert has closed, since the service may have changed while the
        // user was typing.
        if (FirebaseService *service = m_service())
            sendPokeDetached(service, *f->remoteUserId, QStringLiteral("message"), *note);
    });
}

void ItemMenus::colorFromMenu(QObject *sender)
{
    const std::optional<ColorDotPayload> payload = FriendMenu::colorDotPayload(sender);
    if (!payload)
        return;
    // The selected dot again clears the colour.
    const QString color =
        payload->color == payload->currentColor ? QStringLiteral("none") : payload->color;
    m_store.setColor(color, payload->friendId);
}

void ItemMenus::removeFromMenu(QAction *sender)
{
    const std::optional<QUuid> friendId = FriendMenu::friendIdPayload(sender);
    if (!friendId)
        return;
    // As for a note: the alert waits until the menu's code has returned.
    QTimer::singleShot(0, this, [this, id = *friendId] {
        const std::optional<Friend> f = friendWithId(m_store.friends(), id);
        // A friend that has vanished meanwhile is asked about without a name; removeFriend then
        // finds no record and leaves the list as it is.
        if (RemoveFriendAlert::confirm(f ? std::optional<QString>(f->name) : std::nullopt))
            removeFriend(id);
    });
}

void ItemMenus::removeFriend(const QUuid &friendId)
{
    const std::optional<Friend> f = friendWithId(m_store.friends(), friendId);
    // Without a backend id or a service the friend is removed from the local list only.
    if (f && f->remoteUserId) {
        if (FirebaseService *service = m_service()) {
            service->removeProfileListener(*f->remoteUserId);
            removeFriendshipDetached(service, *f->remoteUserId);
        }
    }
    // Read afresh after the backend calls, so the list written back is the store's current one.
    QList<Friend> friends = m_store.friends();
    friends.removeIf([&](const Friend &other) { return other.id == friendId; });
    m_store.setFriends(friends);
    m_store.save();
}

// Previews a poke on the user's own item while its entry is highlighted. Moving to an entry
// without a poke resets the item, so the preview does not outlast the highlight.
void ItemMenus::pokeMenuWillHighlight(QAction *action)
{
    StatusItem *item = m_mainItem();
    if (!item)
        return;
    const std::optional<PokePayload> payload = FriendMenu::pokePayload(action);
    if (payload)
        m_pokes.runItemAnimation(payload->animation, item, true);
    else
        m_pokes.resetItemAnimation(item);
}

void ItemMenus::pokeMenuDidClose()
{
    // Closing the menu may leave the last preview running, as no further highlight follows to
    // reset it.
    if (StatusItem *item = m_mainItem())
        m_pokes.resetItemAnimation(item);
}
