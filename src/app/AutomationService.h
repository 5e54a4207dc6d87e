#pragma once

#include <QDBusConnection>
#include <QDBusContext>
#include <QHash>
#include <QJsonObject>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUuid>

#include <memory>

class AppDelegate;
class ItemAnimationPlayer;
class StatusItem;

// Lets a local process drive the running application over the session bus,
// for end-to-end tests and for taking screenshots: it reads the friend items,
// adds a friend by invite code, sets the user's photo, opens a friend's menu, chooses its
// entries and grabs the screen.
//
// Anyone who can reach the session bus can then act as the user in the
// application (send pokes and notes, end friendships, read and write files
// the user can, through SetUserPhoto and Grab). It is therefore off unless
// the environment sets NOOKLING_AUTOMATION=1; ordinary runs never export it.
//
// Service "app.nookling.Nookling.Automation", object "/Automation", interface
// "app.nookling.Nookling.Automation"; every public slot is a method. Times are
// microseconds on the system's monotonic clock (CLOCK_MONOTONIC), comparable
// between processes on one machine. Geometries are [x, y, width, height] in
// global device-independent pixels, [0, 0, 0, 0] when unknown.
class AutomationService : public QObject, protected QDBusContext
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "app.nookling.Nookling.Automation")

public:
    static constexpr char serviceName[] = "app.nookling.Nookling.Automation";
    static constexpr char objectPath[] = "/Automation";
    static constexpr char environmentSwitch[] = "NOOKLING_AUTOMATION";

    explicit AutomationService(AppDelegate &delegate, QObject *parent = nullptr);
    ~AutomationService() override;

    // Exports the object and takes the service name on `bus`; false (and the
    // reason in `error`) when either fails.
    bool registerOn(QDBusConnection bus, QString *error);

    // A service registered on the session bus when NOOKLING_AUTOMATION is "1";
    // nothing otherwise. A failed registration is said on standard error and
    // leaves the application running without it.
    static std::unique_ptr<AutomationService> createIfEnabled(AppDelegate &delegate);

public slots:
    // JSON array, one object per friend in list order: "name", "id",
    // "remoteUserId" (or null), "tooltip", "presenceState" (or null),
    // "presenceLine", "photoURL" (or null), "imageSha1" (hex of the stored
    // picture bytes), "geometry" of the item, "service" (the bus name of the
    // item's StatusNotifierItem, "" unless such a host shows it: those hosts
    // never say where the item is), "animationKey" (the playing
    // animation or ""), "framesDrawn" (of the playing animation) and
    // "lastAnimation": {"key", "count" (animations started on the item while
    // watched), "frames", "firstFrameAt"} or null.
    QString Friends();
    // The user's backend id (the store's userId).
    QString UserId();
    // JSON object: "userId", "mainItem" (geometry), "mainItemService" (as a
    // friend's "service"), "mainItemAnimation" (the
    // animation playing on the user's own item, or ""), "backendStarted" (sign-in
    // has finished and the listeners run), "menu" (the open friend menu:
    // "geometry", "leaveNote" (the header shows the button), "entries":
    // [{"title", "geometry", and for a submenu "open" and "entries"}]) or null,
    // "modal" (text of the open modal alert, or ""), "lastTriggerAt" (when
    // the latest TriggerMenuEntry chose its entry, 0 before), "popover":
    // {"visible", "geometry", "onboarding": null once onboarding is over, else
    // {"step", "profileName", "inviteCode", "friendCode", "isGoingOnline",
    // "isAddingFriend", "addFriendError" (text or null), "showCopied",
    // "launchAtLogin", "parts": the geometry of each control of the step shown
    // by its name (see OnboardingView::part) and "<name>Enabled"},
    // "panel": null during onboarding, else
    // {"isOnline", "isGoingOnline", "inviteCode", "showCopied", "friendCode",
    // "addFriendError", "addFriendSuccess" (text or null), "shareMenu" (open),
    // and the geometries of "nameField", "goOnlineButton", "codeButton",
    // "codeEntryToggle", "codeField", "addButton" ([0, 0, 0, 0] while hidden)}},
    // "arrowOverlay": {"arrow" (geometry of the first-launch arrow window),
    // "dimWindows" (how many darken the screens)},
    // "cropWindow": the open "Crop Photo" window {"geometry", "active",
    // "useButton", "retakeButton"} or null, "fileDialog": the open file dialog
    // {"geometry", "title", "active", "directory", "fileNameField", "fileName"
    // (its text), "fileNameFocused", "acceptButton", "acceptEnabled"} or null.
    QString State();
    // Reads a picture file and makes it the user's photo (PNG bytes kept as
    // they are, other formats re-encoded); false when it does not decode.
    bool SetUserPhoto(const QString &path);
    // Clicks the item of the first friend with this name, left or right.
    bool OpenFriendMenu(const QString &friendName, bool right);
    // Chooses the entry titled `title` of the open friend menu, or, with a
    // non-empty `subTitle`, the entry of that entry's submenu: the menus close
    // and the entry triggers right after this call has answered.
    bool TriggerMenuEntry(const QString &title, const QString &subTitle);
    // Clicks the header's "Leave a note" button right after answering.
    bool ClickLeaveNote();
    bool CloseMenu();
    // Saves the whole primary screen as PNG at the absolute `path`.
    bool Grab(const QString &path);

private:
    struct AnimationRecord
    {
        quint64 generation = 0;
        QString key;
        int count = 0;
        int frames = 0;
        qint64 firstFrameAt = 0;
    };

    QJsonObject popoverJson() const;
    void watchItems();
    void frameDrawn(const QUuid &friendId, const ItemAnimationPlayer *player);

    AppDelegate &m_delegate;
    QHash<QUuid, QPointer<StatusItem>> m_watched;
    QHash<QUuid, AnimationRecord> m_animations;
    qint64 m_lastTriggerAt = 0;
    bool m_backendStarted = false;
};
