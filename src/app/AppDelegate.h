#pragma once

#include "app/InstanceGuard.h"
#include "app/PokePlayer.h"
#include "app/Profile.h"
#include "model/Friend.h"
#include "model/FriendStore.h"
#include "model/OnboardingState.h"
#include "model/Preferences.h"
#include "platform/TrayHostWatcher.h"

#include <QCoro/QCoroTask>
#include <QHash>
#include <QObject>
#include <QPointer>
#include <QUuid>

#include <QColor>
#include <QImage>
#include <QList>
#include <QMenu>

#include <functional>
#include <memory>

class ArrowOverlay;
class ApplicationMenu;
class BackendSession;
class FirebaseService;
class FriendItems;
class FriendListUpdater;
class ItemMenus;
class NoTrayNotice;
class Notifier;
class PopoverWindow;
class ScreenFlashWindow;
class StatusItem;

// Lives for the whole process and owns every long-lived object: the store,
// the onboarding state, the tray items, the popover and the backend session.
// Runs the start-up sequence and the quit step, and hands the rest to the
// parts it owns: the friends' items (FriendItems), poke playback with its
// flash windows (PokePlayer) and the items' menus (ItemMenus).
class AppDelegate : public QObject
{
    Q_OBJECT

public:
    AppDelegate(const Profile &profile, std::unique_ptr<BackendSession> backend,
                std::unique_ptr<Notifier> notifier, QObject *parent = nullptr);
    ~AppDelegate() override;

    // The start-up sequence; call once the event loop runs.
    void applicationDidFinishLaunching();
    // The one step at quit: the user goes offline.
    void applicationWillTerminate();

    void configurePopover();
    void showPopover();
    QCoro::Task<> signInAndStart();
    void startBackendListeners();

    // A poke or a note from a friend: a poke plays on the sender's item, a
    // note becomes a notification. Senders who are not friends are ignored.
    void handleIncomingPoke(const QString &from, const QString &animation,
                            const std::optional<QString> &message);

    // Keeps exactly one tray item per friend, updated in place.
    void refreshFriendItems(const QList<Friend> &friends);

    // The user's item: left click shows or hides the popover, right click
    // opens the application menu.
    void togglePopover(bool rightClick);
    // The first-launch arrow pointing at the user's item, over darkened
    // screens; showing it again replaces the one on screen. Where the tray
    // does not say where the item is, it points where the tray last said a
    // click was, else at the panel's edge; with no tray it waits for one.
    void showArrowOverlay();
    void dismissArrowOverlay();
    ArrowOverlay &arrowOverlay() { return *m_arrowOverlay; }
    // The window that says no tray shows the icons, while there is none.
    NoTrayNotice &noTrayNotice() { return *m_noTrayNotice; }

    // A friend's item: left click opens the friend's menu, right click the
    // menu that removes the friend.
    void friendItemClicked(StatusItem *item, bool rightClick);
    // The menu the last click on a friend's item opened, while it exists.
    QMenu *friendMenu() const;

    // What the friend menus do.
    void pokeFromMenu(QAction *sender);
    void leaveMessageFromMenu(QObject *sender);
    void colorFromMenu(QObject *sender);
    void removeFromMenu(QAction *sender);
    void pokeMenuWillHighlight(QAction *action);
    void pokeMenuDidClose();
    // Ends the friendship (when the friend has a backend id) and removes the
    // friend from the list at once, whatever the backend answers.
    void removeFriend(const QUuid &friendId);

    // Poke animations: playPoke plays `name` on the friend's item, sends it to
    // the friend when asked and the friend has a backend id, and puts the item
    // back to rest once the animation is over.
    void playPoke(const QString &name, const QUuid &friendId, bool sendToFriend);
    // With `looping` the animation repeats for ever and shows no side effects
    // (the menu's preview).
    void runItemAnimation(const QString &name, StatusItem *item, bool looping);
    void resetItemAnimation(StatusItem *item);
    // Lets the item be drawn far outside its slot, and back.
    void unclipItem(StatusItem *item);
    void reclipItem(StatusItem *item);
    static double pokeSettleDelay(const QString &name);
    // 120 × 120 points, the text at 96 points in the middle.
    static QImage makeGiftImage(const QString &text);

    // More flash windows at once than this are not shown: a flood of pokes
    // would otherwise stack hundreds of full-screen windows.
    static constexpr int maximumFlashWindows = PokePlayer::maximumFlashWindows;
    // After start-up, the popover is prepared for its first opening.
    static constexpr int popoverPrepareDelayMs = 1000;
    // A full-screen flash over the primary screen; nothing without one.
    void showScreenFlash(const QColor &color, int flashPulseCount,
                         const std::optional<QImage> &image, double duration);
    const QList<ScreenFlashWindow *> &activeFlashWindows() const;

    StatusItem *mainStatusItem() const { return m_mainStatusItem; }
    const QHash<QUuid, StatusItem *> &friendStatusItems() const;
    // The friends' items, whose photos are decoded off the main thread.
    FriendItems &friendItems() { return *m_friendItems; }
    FriendStore &store() { return *m_store; }
    OnboardingState &onboardingState() { return *m_onboardingState; }
    Preferences &preferences() { return m_preferences; }
    PopoverWindow &popover() { return *m_popover; }
    Notifier &notifier() { return *m_notifier; }
    // The backend service of the local user; nothing without a usable backend.
    FirebaseService *firebaseService();
    FriendListUpdater *friendListUpdater() const { return m_friendListUpdater; }
    // The application menu the last right click on the user's item built.
    QMenu *applicationMenu() const;
    ApplicationMenu &applicationMenuActions() { return *m_applicationMenu; }

    // After "Reset Entire App...": quits through the normal path; once the
    // backend has stopped, this profile's backend account and its unsent
    // writes are forgotten and the application starts again, as a fresh
    // installation, with the same arguments.
    void restartAsFreshInstallation();
    // What starts the new copy (tests); by default the same executable.
    void setRelauncher(std::function<void()> relauncher) { m_relauncher = std::move(relauncher); }
    const Profile &profile() const { return m_profile; }

    // The tooltip of a friend's item: the name, and " — " + status when the
    // status is present and not empty.
    static QString friendToolTip(const Friend &friendRecord);

signals:
    // The sign-in task has finished, whatever its outcome, and the listeners
    // and the activity monitor run.
    void backendStarted();
    // A flash window has been shown.
    void screenFlashShown(ScreenFlashWindow *window);

private:
    // The start-up steps that use the friends' list, once it has been read.
    void finishLaunching();
    friend class ApplicationMenu;

    // False when start-up must end here (the application relaunches itself).
    bool offerMoveToApplications();
    void terminateOtherInstances();
    // The tray may place the item a moment after it is created: until it
    // says where, the overlay waits, a few seconds at most.
    void showArrowOverlayOnceItemIsPlaced(int attemptsLeft);
    void startAfresh();
    // The tray the items are shown in changed: the notice that there is none
    // comes or goes, and an arrow that waited for a tray is shown.
    void trayKindChanged(TrayHostWatcher::Kind kind);
    void applyPopoverBehavior(bool onboardingCompleted);
    void handleUserPhotoChanged(const std::optional<QByteArray> &photo);
    QCoro::Task<> publishProfile(QString name, QByteArray photo);
    // The store lost the user's account and a new one took its place: the
    // profile (name, photo, status, invite code) is published again under the
    // same user id. Friends stay in the list.
    QCoro::Task<> publishProfileForNewAccount(QString lostAccount, QString newAccount);

    Profile m_profile;
    Preferences m_preferences;
    StatusItem *m_mainStatusItem = nullptr;
    std::unique_ptr<FriendStore> m_store;
    std::unique_ptr<BackendSession> m_backend;
    std::unique_ptr<PopoverWindow> m_popover;
    std::unique_ptr<OnboardingState> m_onboardingState;
    std::unique_ptr<Notifier> m_notifier;
    InstanceGuard m_instanceGuard;
    std::unique_ptr<FriendItems> m_friendItems;
    std::unique_ptr<PokePlayer> m_pokePlayer;
    std::unique_ptr<ItemMenus> m_itemMenus;
    std::unique_ptr<ArrowOverlay> m_arrowOverlay;
    std::unique_ptr<ApplicationMenu> m_applicationMenu;
    std::unique_ptr<NoTrayNotice> m_noTrayNotice;
    bool m_arrowWaitsForTray = false;
    bool m_freshStartRequested = false;
    std::function<void()> m_relauncher;
    FriendListUpdater *m_friendListUpdater = nullptr; // child; exists once listeners run
};
