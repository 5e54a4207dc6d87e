#pragma once

#include "ui/FriendMenuHandler.h"

#include <QObject>
#include <QPointer>
#include <QUuid>

#include <functional>

class FirebaseService;
class FriendItems;
class FriendStore;
class PokePlayer;
class PopoverWindow;
class QMenu;
class StatusItem;

// The menus of the friends' tray items and what their entries do: a friend's
// menu, or the menu that removes the friend, on a click on the friend's item.
// (The user's own item opens ApplicationMenu.)
class ItemMenus : public QObject, public FriendMenuHandler
{
    Q_OBJECT

public:
    // `mainItem` gives the user's own item (the menus' previews play on it),
    // `service` the backend service of the moment; both may give nothing.
    ItemMenus(FriendStore &store, FriendItems &items, PokePlayer &pokes, PopoverWindow &popover,
              std::function<StatusItem *()> mainItem, std::function<FirebaseService *()> service,
              QObject *parent = nullptr);
    ~ItemMenus() override;

    // A friend's item: left click opens the friend's menu, right click the
    // menu that removes the friend.
    void friendItemClicked(StatusItem *item, bool rightClick);

    // The friend's menu followed by the entry that removes the friend: what
    // trays that draw menus themselves show for the friend's item. Owned by
    // the caller; null for a friend no longer listed.
    QMenu *exportedMenu(const QUuid &friendId);

    // The menu the last click on a friend's item opened, while it exists.
    QMenu *friendMenu() const { return m_friendMenu; }

    void pokeFromMenu(QAction *sender) override;
    void leaveMessageFromMenu(QObject *sender) override;
    void colorFromMenu(QObject *sender) override;
    void removeFromMenu(QAction *sender) override;
    void pokeMenuWillHighlight(QAction *action) override;
    void pokeMenuDidClose() override;

    // Ends the friendship (when the friend has a backend id) and removes the
    // friend from the list at once, whatever the backend answers.
    void removeFriend(const QUuid &friendId);

private:
    FriendStore &m_store;
    FriendItems &m_items;
    PokePlayer &m_pokes;
    PopoverWindow &m_popover;
    std::function<StatusItem *()> m_mainItem;
    std::function<FirebaseService *()> m_service;
    QPointer<QMenu> m_friendMenu;
};
