#pragma once

#include <QMenu>
#include <QPointer>
#include <QWidget>

#include <QCoro/QCoroTask>

#include <functional>
#include <optional>

class ElidedLabel;
class FirebaseService;
class FriendStore;
class InlineStatusField;
class InviteSection;
class Preferences;
class PhotoFlow;
class QLabel;

class QLineEdit;
class QPushButton;
class QStackedWidget;
class QTimer;

// The user's own place in the popover, once onboarding is over: a card with
// the photo, the name and the status line (edited in place), then either the
// go-online form or, once online, the gifts and the invite section.
//
// The panel's state is read once from the preferences when it is created and
// lives as long as the panel. Backend calls run as coroutines on the main
// thread; the panel never waits for them.
class SettingsView : public QWidget
{
    Q_OBJECT

public:
    static constexpr int panelWidth = 280;
    // Longest status and name the fields take, in characters.
    static constexpr int maximumStatusLength = 500;
    static constexpr int maximumNameLength = 100;

    // `service` may be null (no usable backend): going online then fails.
    // `onDismiss` closes the popover; the panel itself never runs it.
    SettingsView(FriendStore &store, Preferences &preferences, FirebaseService *service,
                 std::function<void()> onDismiss = {}, QWidget *parent = nullptr);

    QString profileName() const { return m_profileName; }
    QString inviteCode() const;
    bool isOnline() const { return m_isOnline; }
    bool isGoingOnline() const { return m_isGoingOnline; }
    QString statusText() const { return m_statusText; }
    QString savedStatusText() const { return m_savedStatusText; }
    bool isEditingStatus() const { return m_isEditingStatus; }
    // Whether "Go Online" can be pressed: a trimmed name, a photo, and not
    // while going online.
    bool canGoOnline() const;

    void beginStatusEdit();
    // The name in the card becomes a field (once online); Return or leaving
    // it publishes a changed name, Escape keeps the old one.
    void beginNameEdit();
    // "Open Camera" and "Choose a Photo…" under the card's photo.
    void showPhotoMenu();
    void startGoingOnline();
    void commitStatus();
    void cancelStatusEdit();

    QWidget *card() const { return m_card; }
    QWidget *photoView() const { return m_photo; }
    ElidedLabel *nameLabel() const { return m_nameLabel; }
    InlineStatusField *nameEdit() const { return m_nameEdit; }
    bool isEditingName() const;
    QMenu *photoMenu() const { return m_photoMenu; }
    InlineStatusField *statusField() const { return m_statusField; }
    ElidedLabel *statusLabel() const { return m_statusLabel; }
    QLabel *statusTimeLabel() const { return m_timeLabel; }
    QLabel *pencil() const { return m_pencil; }
    QWidget *goOnlineForm() const { return m_offlineRows; }
    QWidget *onlineRows() const { return m_onlineRows; }
    QLineEdit *nameField() const { return m_nameField; }
    QPushButton *goOnlineButton() const { return m_goOnlineButton; }
    // What the last failed "Go Online" told the person, under the button.
    QLabel *goOnlineError() const { return m_goOnlineError; }
    // The card's note about a store that cannot be used at the moment.
    QLabel *storeNote() const { return m_storeNote; }
    InviteSection *inviteSection() const { return m_invite; }
    // Backend calls started by the panel (going online, status updates) that
    // have not finished yet.
    int runningTasks() const { return m_runningTasks; }

signals:
    void goOnlineFinished(bool succeeded);
    void statusUpdateFinished();
    void nameUpdateFinished();

protected:
    void mousePressEvent(QMouseEvent *event) override;
    // The status's age is worked out again whenever the panel is shown.
    void showEvent(QShowEvent *event) override;

private:
    QCoro::Task<> goOnline(QString name);
    QCoro::Task<> sendStatus(std::optional<QString> status);
    QCoro::Task<> sendName(QString name);
    void cardClicked(QPoint at);
    void takeKeyboard();
    void commitName();
    void setEditingStatus(bool editing);
    void refreshCard();
    void refreshForm();
    void refreshOnline();
    void refreshStoreNote();

    FriendStore &m_store;
    Preferences &m_preferences;
    FirebaseService *m_service;
    std::function<void()> m_onDismiss;
    PhotoFlow *m_photoFlow;
    QPointer<QMenu> m_photoMenu;

    QString m_profileName;
    bool m_isOnline = false;
    bool m_isGoingOnline = false;
    QString m_statusText;
    QString m_savedStatusText;
    bool m_isEditingStatus = true;
    int m_runningTasks = 0;

    QWidget *m_card;
    QWidget *m_photo;
    QStackedWidget *m_nameStack;
    ElidedLabel *m_nameLabel;
    InlineStatusField *m_nameEdit;
    QStackedWidget *m_statusStack;
    InlineStatusField *m_statusField;
    QWidget *m_statusLine;
    ElidedLabel *m_statusLabel;
    QLabel *m_timeLabel;
    QLabel *m_pencil;
    QWidget *m_offlineRows;
    QLineEdit *m_nameField;
    QPushButton *m_goOnlineButton;
    QLabel *m_goOnlineError;
    std::optional<QString> m_goOnlineErrorText;
    bool m_goOnlineByKeyboard = false;
    QLabel *m_storeNote;
    QTimer *m_offlineNoteDelay;
    QWidget *m_onlineRows;
    InviteSection *m_invite;
};
