#pragma once

#include <QAbstractButton>
#include <QLineEdit>
#include <QMenu>
#include <QPointer>
#include <QWidget>

#include <QCoro/QCoroTask>

#include <optional>

class FirebaseService;
class PlainTextButton;
class QLabel;

class QVariantAnimation;

// The user's invite code as a large button: the code and "Share your code ↗",
// or "✓ Copied" in green; the change between the two looks is animated.
class InviteCodeButton : public QAbstractButton
{
    Q_OBJECT

public:
    explicit InviteCodeButton(QWidget *parent = nullptr);
    void setCode(const QString &code);
    void setCopied(bool copied);
    bool isCopied() const { return m_copied; }
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QString m_code;
    bool m_copied = false;
    qreal m_progress = 0; // 0: the code, 1: copied
    QVariantAnimation *m_animation;
};

// "Add": white on the accent colour once the code has six characters, faint
// before; the change between the two looks is animated.
class AddFriendButton : public QAbstractButton
{
    Q_OBJECT

public:
    explicit AddFriendButton(QWidget *parent = nullptr);
    void setReady(bool ready);
    bool isReady() const { return m_ready; }
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    bool m_ready = false;
    qreal m_progress = 0; // 0: fewer than six characters, 1: six
    QVariantAnimation *m_animation;
};

// The field a friend's code goes into. A paste keeps only what can be a code:
// the part after "My code:" when the invitation text itself is pasted, without
// any white space.
class FriendCodeField : public QLineEdit
{
    Q_OBJECT

public:
    explicit FriendCodeField(QWidget *parent = nullptr);
    void pasteCode();

protected:
    void keyPressEvent(QKeyEvent *event) override;
    void contextMenuEvent(QContextMenuEvent *event) override;
};

// The end of the online panel: "Invite friends", the invite-code button that
// copies and shares the invitation, and the row where a friend's code is
// entered and added.
class InviteSection : public QWidget
{
    Q_OBJECT

public:
    static constexpr int copiedMs = 1500;
    static constexpr int successMs = 5000;
    static constexpr int toggleMs = 150;

    // `service` may be null (no usable backend): every add then fails.
    explicit InviteSection(FirebaseService *service, QWidget *parent = nullptr);

    void setInviteCode(const QString &code);
    QString inviteCode() const { return m_inviteCode; }
    QString friendCode() const { return m_friendCode; }
    bool showEnterCode() const { return m_showEnterCode; }
    bool showCopied() const { return m_showCopied; }
    double shakeOffset() const { return m_shakeOffset; }
    std::optional<QString> addFriendError() const { return m_addFriendError; }
    std::optional<QString> addFriendSuccess() const { return m_addFriendSuccess; }

    void shareInviteCode();
    void toggleCodeEntry();
    void submitFriendCode();
    void shakeCodeField();

    // The text upper-cased and cut to its first six characters.
    static QString normalizeFriendCode(const QString &text);
    // What a paste into the code field keeps (see FriendCodeField).
    static QString friendCodeFromPastedText(const QString &text);
    static QString invitationText(const QString &code);

    InviteCodeButton *codeButton() const { return m_codeButton; }
    PlainTextButton *toggleButton() const { return m_toggleButton; }
    FriendCodeField *codeField() const { return m_codeField; }
    AddFriendButton *addButton() const { return m_addButton; }
    QWidget *codeRow() const { return m_row; }
    QLabel *errorLabel() const { return m_errorLabel; }
    QLabel *successLabel() const { return m_successLabel; }
    // "No e-mail application here. Copied — paste it in any chat", shown when
    // e-mail was chosen to share the code and the desktop has none.
    QLabel *shareFeedback() const { return m_shareFeedback; }
    // The share menu last opened, while it exists.
    QMenu *shareMenu() const { return m_shareMenu; }
    // Adds that have not finished yet.
    int runningAdds() const { return m_runningAdds; }

signals:
    void addFinished();
    void shareMenuShown(QMenu *menu);
    // A success text's 5-second timer has fired.
    void successTimerFired();
    void shakeStarted();

private:
    void setFriendCode(const QString &code);
    void setShakeOffset(double offset);
    void setEntryShown(bool shown, bool animated);
    void refresh();
    QCoro::Task<> addFriend(QString code);
    void finishAdd(const std::optional<QString> &error, bool shake);

    FirebaseService *m_service;
    QString m_inviteCode;
    QString m_friendCode;
    bool m_showEnterCode = false;
    bool m_showCopied = false;
    double m_shakeOffset = 0;
    std::optional<QString> m_addFriendError;
    std::optional<QString> m_addFriendSuccess;
    int m_runningAdds = 0;

    InviteCodeButton *m_codeButton;
    PlainTextButton *m_toggleButton;
    QWidget *m_entry;     // the code row and its error text
    QWidget *m_rowHolder; // moves the row sideways
    QWidget *m_row;
    FriendCodeField *m_codeField;
    AddFriendButton *m_addButton;
    QLabel *m_errorLabel;
    QLabel *m_successLabel;
    QLabel *m_shareFeedback;
    QVariantAnimation *m_entryAnimation;
    QVariantAnimation *m_shakeAnimation;
    QPointer<QMenu> m_shareMenu;
};
