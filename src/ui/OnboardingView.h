#pragma once

#include "ui/OnboardingWidgets.h"

#include <QHash>
#include <QPointer>
#include <QUrl>
#include <QWidget>

#include <QCoro/QCoroTask>

#include <functional>
#include <optional>

class FirebaseService;
class FriendStore;
class Notifier;
class OnboardingState;
class PhotoFlow;
class Preferences;
class QLabel;
class QLineEdit;
class QPushButton;
class QVBoxLayout;

// The first-launch flow shown in the popover until it is completed: welcome,
// name (which takes the user online and gets the invite code), photo,
// sharing the code, adding a friend by code, notifications, and a last page.
//
// The step lives in OnboardingState, so it is stored on every change and a
// restart resumes there; everything else is the view's own and starts fresh
// with each view, except that from the sharing step on the name and the code
// are read back from the preferences the going-online step stored. Backend
// calls run as coroutines on the main thread.
class OnboardingView : public QWidget
{
    Q_OBJECT

public:
    static constexpr int totalSteps = 7;
    static constexpr int viewWidth = 260;
    static constexpr int copiedMs = 1500;
    static constexpr int fadeMs = 200;
    static constexpr int maximumNameLength = 100;
    static constexpr int maximumCodeLength = 32;

    enum Step { Welcome, Name, Photo, ShareCode, EnterCode, Notifications, Done };

    // `service` and `notifier` may be null (no usable backend, no desktop
    // notifications). `onDismiss` closes the popover; the flow never runs it.
    OnboardingView(OnboardingState &onboardingState, FriendStore &store, Preferences &preferences,
                   FirebaseService *service, Notifier *notifier,
                   std::function<void()> onDismiss = {}, QWidget *parent = nullptr);
    ~OnboardingView() override;

    // The step shown: the stored one, or the welcome step for any value
    // outside 0 to 6.
    int shownStep() const { return m_shownStep; }
    QString profileName() const { return m_profileName; }
    QString inviteCode() const { return m_inviteCode; }
    QString friendCode() const { return m_friendCode; }
    bool isGoingOnline() const { return m_isGoingOnline; }
    bool isAddingFriend() const { return m_isAddingFriend; }
    std::optional<QString> addFriendError() const { return m_addFriendError; }
    // What the last failed "Next" on the name step told the person.
    std::optional<QString> goOnlineError() const { return m_goOnlineError; }
    bool showCopied() const { return m_showCopied; }
    bool launchAtLogin() const { return m_launchAtLogin; }
    bool notificationsGranted() const { return m_notificationsGranted; }
    // The text before the first space of the name (the whole name when it
    // has none).
    QString firstName() const;
    // Backend calls started by the flow that have not finished yet.
    int runningTasks() const { return m_runningTasks; }

    void goOnline();
    void addRemoteFriend();
    void copyInviteCode();
    void sendToFriend();
    void enableNotifications();
    void finishOnboarding();

    // The widgets of the step shown, by name ("getStarted", "nameField",
    // "next", "openCamera", "choosePhoto", "codeButton", "copiedBadge",
    // "sendToFriend", "sendFeedback", "friendCodeField", "add", "addFriendError", "skip",
    // "enableNotifications", "launchAtLogin", "done", "photo", "caption");
    // null when the step has none.
    QWidget *part(const QString &name) const;
    ProgressDots *progressDots() const { return m_dots; }
    PhotoFlow &photoFlow() { return *m_photoFlow; }

    static QString invitationText(const QString &code);
    // The text percent-encoded as a URL query allows.
    static QByteArray encodedForQuery(const QString &text);
    static QUrl smsUrl(const QString &text);
    static QUrl mailtoUrl(const QString &text);

    // Opens the desktop's notification settings; false when the desktop is
    // not one whose settings are known. Replaceable (tests).
    using SettingsOpener = std::function<bool()>;
    static void setNotificationSettingsOpener(SettingsOpener opener);

signals:
    void stepShown(int step);
    void goOnlineFinished(bool succeeded);
    void addFriendFinished();
    // "Done" was pressed with the "Launch at login" switch in this position.
    void launchAtLoginChosen(bool launchAtLogin);

private:
    void showStep(int step, bool animated);
    void rebuild();
    QWidget *buildWelcome();
    QWidget *buildName();
    QWidget *buildPhoto();
    QWidget *buildShareCode();
    QWidget *buildEnterCode();
    QWidget *buildNotifications();
    QWidget *buildDone();
    void refresh();
    void setStep(int step);
    QCoro::Task<> runGoOnline(QString name);
    QCoro::Task<> runAddFriend(QString code);
    void placeCopiedBadge();
    void finishNotificationAnswer(bool granted, const QString &error);

    OnboardingState &m_onboardingState;
    FriendStore &m_store;
    Preferences &m_preferences;
    QPointer<FirebaseService> m_service;
    QPointer<Notifier> m_notifier;
    std::function<void()> m_onDismiss;
    PhotoFlow *m_photoFlow;

    QString m_profileName;
    QString m_inviteCode;
    QString m_friendCode;
    bool m_isGoingOnline = false;
    bool m_isAddingFriend = false;
    std::optional<QString> m_addFriendError;
    std::optional<QString> m_goOnlineError;
    bool m_showCopied = false;
    bool m_launchAtLogin = true;
    bool m_notificationsGranted = false;
    bool m_awaitingNotificationAnswer = false;
    int m_runningTasks = 0;
    int m_shownStep = -1;

    ProgressDots *m_dots;
    QVBoxLayout *m_column;
    QPointer<QWidget> m_content;
    QPointer<QLabel> m_copiedBadge;
    QPointer<QLabel> m_sendFeedback;
    QHash<QString, QPointer<QWidget>> m_parts;
};
