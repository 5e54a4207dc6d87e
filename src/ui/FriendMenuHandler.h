#pragma once

class QAction;
class QObject;

// What the friend menus call when the user acts in them. Every call passes
// the entry or control that was used; its payload (see FriendMenu) says which
// friend and what. The handler must outlive the menus built with it.
class FriendMenuHandler
{
public:
    virtual ~FriendMenuHandler() = default;

    // A poke or gift entry was chosen; its data holds a PokePayload.
    virtual void pokeFromMenu(QAction *sender) = 0;
    // The "Leave a note" button was clicked (the menu has already closed), or
    // an entry carrying a friend id was chosen.
    virtual void leaveMessageFromMenu(QObject *sender) = 0;
    // A colour dot was clicked with the left button; the menu stays open.
    virtual void colorFromMenu(QObject *sender) = 0;
    // The remove entry of the one-entry menu was chosen; its data holds the id.
    virtual void removeFromMenu(QAction *sender) = 0;
    // The poke submenu's highlight moved to `action`, or to no entry at all
    // (nullptr).
    virtual void pokeMenuWillHighlight(QAction *action) = 0;
    // The poke submenu closed.
    virtual void pokeMenuDidClose() = 0;

protected:
    FriendMenuHandler() = default;
    FriendMenuHandler(const FriendMenuHandler &) = default;
    FriendMenuHandler &operator=(const FriendMenuHandler &) = default;
};
