#pragma once

#include <QColor>
#include <QHash>
#include <QImage>
#include <QList>
#include <QObject>
#include <QUuid>

#include <functional>
#include <optional>

class FirebaseService;
class FriendItems;
class FriendStore;
class ScreenFlashWindow;
class StatusItem;

// Plays pokes on the friends' tray items: the animation, its screen flashes,
// and the item's return to rest once the animation is over. Sends the pokes
// the user chose to the friend.
class PokePlayer : public QObject
{
    Q_OBJECT

public:
    // `service` gives the backend service of the moment (nothing without a
    // usable backend).
    PokePlayer(FriendStore &store, FriendItems &items, std::function<FirebaseService *()> service,
               QObject *parent = nullptr);
    ~PokePlayer() override;

    // Plays `name` on the friend's item, sends it to the friend when asked and
    // the friend has a backend id, and puts the item back to rest once the
    // animation is over.
    void playPoke(const QString &name, const QUuid &friendId, bool sendToFriend);
    // A poke that arrived from a friend. Pokes that arrive together (those
    // that waited while the user was away come in one delivery) play once per
    // friend, the latest: each would replace the one before at once anyway.
    void playIncomingPoke(const QUuid &friendId, const QString &name);

    // With `looping` the animation repeats for ever and shows no side effects
    // (the menu's preview).
    void runItemAnimation(const QString &name, StatusItem *item, bool looping);
    void resetItemAnimation(StatusItem *item);
    // Lets the item be drawn far outside its slot, and back.
    void unclipItem(StatusItem *item);
    void reclipItem(StatusItem *item);

    // 120 × 120 points, the text at 96 points in the middle.
    static QImage makeGiftImage(const QString &text);

    // More flash windows at once than this are not shown: a flood of pokes
    // would otherwise stack hundreds of full-screen windows.
    static constexpr int maximumFlashWindows = 12;
    // A full-screen flash over the primary screen; nothing without one.
    void showScreenFlash(const QColor &color, int flashPulseCount,
                         const std::optional<QImage> &image, double duration);
    const QList<ScreenFlashWindow *> &activeFlashWindows() const { return m_activeFlashWindows; }

signals:
    // A flash window has been shown.
    void screenFlashShown(ScreenFlashWindow *window);

private:
    void playPendingIncomingPokes();

    FriendStore &m_store;
    FriendItems &m_items;
    std::function<FirebaseService *()> m_service;
    QList<ScreenFlashWindow *> m_activeFlashWindows;
    // Incoming pokes not played yet, per friend in arrival order; a later one
    // from the same friend in the same delivery replaces the earlier.
    QList<QUuid> m_pendingPokeFriends;
    QHash<QUuid, QString> m_pendingPokes;
};
