/*
 * Lets the user hand out an invite code and enter a friend's. Text from the code field passes
 * through setFriendCode, which keeps it upper-case and at most six characters; submitFriendCode
 * checks it, and addFriend looks it up and creates the friendship asynchronously, ending in
 * finishAdd. State members are changed first and refresh then copies them into the widgets.
 * Opening the entry, the button colours and the shake run on animations that start from the
 * present value, so they can turn round midway.
 */
#include "ui/InviteSection.h"

#include "backend/FirebaseService.h"
#include "ui/PanelWidgets.h"
#include "ui/SchemeHandler.h"
#include "ui/SystemColors.h"

#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QDesktopServices>
#include <QEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>
#include <QTimer>
#include <QUrl>
#include <QUrlQuery>
#include <QVBoxLayout>
#include <QVariantAnimation>

using namespace PanelStyle;

namespace {

// Has to keep the words "My code:", which friendCodeFromPastedText looks for when a friend pastes
// the whole message.
const QString invitationPrefix = QStringLiteral("Add me on Nookling! My code: ");
const QString ownCodeText = QStringLiteral("That\u2019s your own code");
const QString notFoundText = QStringLiteral("Code not found");
const QString failedText = QStringLiteral("Failed to add friend");
const QString successText =
    QStringLiteral("Friend added! They\u2019ll appear at the top of your screen.");

// The green of the "✓ Copied" text.
QColor copiedTextColor()
{
    return QColor::fromRgbF(0.1f, 0.54f, 0.24f);
}

// Only sets up the animation; animateTo gives it its range and starts it. The parent owns it and
// is also the connection's context, so `apply` may capture the parent.
QVariantAnimation *easedAnimation(QObject *parent, int ms, std::function<void(qreal)> apply)
{
    auto *animation = new QVariantAnimation(parent);
    animation->setDuration(ms);
    animation->setEasingCurve(QEasingCurve::InOutQuad);
    QObject::connect(animation, &QVariantAnimation::valueChanged, parent,
                     [apply = std::move(apply)](const QVariant &v) { apply(v.toReal()); });
    return animation;
}

void animateTo(QVariantAnimation *animation, qreal from, qreal to)
{
    // A running animation ignores start(), so it is stopped first. Stopping it short of its end
    // does not emit finished.
    animation->stop();
    animation->setStartValue(from);
    animation->setEndValue(to);
    animation->start();
}

void fillRoundedRect(QPainter &painter, const QRectF &rect, const QColor &fill,
                     const std::optional<QColor> &outline)
{
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(fill);
    painter.drawRoundedRect(rect, 5, 5);
    if (outline) {
        // A 0.5-point line inside the edge.
        painter.setPen(QPen(*outline, 0.5));
        painter.setBrush(Qt::NoBrush);
        // A pen straddles its path: moving the path in by half the pen's width, 0.25, keeps the
        // line within the fill, and the radius shrinks from 5 to 4.75 to stay parallel.
        painter.drawRoundedRect(rect.adjusted(0.25, 0.25, -0.25, -0.25), 4.75, 4.75);
    }
}

// Holds the code-entry row and moves it sideways by the shake offset.
class ShakeHolder : public QWidget
{
public:
    explicit ShakeHolder(QWidget *parent) : QWidget(parent) {}
    // The row is a plain child in no layout, so that no layout pass puts it back while it is
    // shifted. The holder's height is fixed here from the row's size hint and does not follow
    // later changes.
    void setRow(QWidget *row)
    {
        m_row = row;
        row->setParent(this);
        setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
        setFixedHeight(row->sizeHint().height());
    }
    void setOffset(qreal offset)
    {
        m_offset = offset;
        place();
    }
    QSize sizeHint() const override { return m_row ? m_row->sizeHint() : QSize(); }

protected:
    void resizeEvent(QResizeEvent *) override { place(); }

private:
    // The row keeps the holder's full width and only its left edge moves: at offset 10 its last 10
    // pixels are clipped by the holder.
    void place()
    {
        if (m_row)
            m_row->setGeometry(qRound(m_offset), 0, width(), height());
    }
    QWidget *m_row = nullptr;
    qreal m_offset = 0;
};

} // namespace

InviteCodeButton::InviteCodeButton(QWidget *parent) : QAbstractButton(parent)
{
    setCursor(Qt::PointingHandCursor);
    makeFocusable(this);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    m_animation = easedAnimation(this, InviteSection::toggleMs, [this](qreal v) {
        m_progress = v;
        update();
    });
}

void InviteCodeButton::setCode(const QString &code)
{
    m_code = code;
    setAccessibleName(QStringLiteral("Copy your invite code ") + code);
    update();
}

void InviteCodeButton::setCopied(bool copied)
{
    // refresh() calls this after every change of state; without the early return each call would
    // restart the fade.
    if (copied == m_copied)
        return;
    m_copied = copied;
    // Screen readers hear the change the text shows.
    setAccessibleDescription(copied ? QStringLiteral("\u2713 Copied") : QString());
    // Only the colours fade. The text follows m_copied and changes with the next paint.
    animateTo(m_animation, m_progress, copied ? 1.0 : 0.0);
    update();
}

QSize InviteCodeButton::sizeHint() const
{
    QFont code = monospaceFont(13, QFont::DemiBold);
    const int height = qMax(QFontMetrics(code).height(),
                            QFontMetrics(PanelStyle::font(11, QFont::DemiBold)).height());
    // The 12 is the 6 pixels that paintEvent leaves above and below the text.
    return {200, height + 12};
}

void InviteCodeButton::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    const QColor green = SystemColors::green();
    fillRoundedRect(
        painter, QRectF(rect()),
        mix(QColor(255, 255, 255, 20), withOpacity(green, 0.12), m_progress),
        mix(withOpacity(SystemColors::label(), 0.08), withOpacity(green, 0.30), m_progress));

    QRect area = rect().adjusted(10, 6, -10, -6);
    if (isDown())
        painter.setOpacity(0.7);
    if (!m_copied) {
        const QFont shareFont = PanelStyle::font(11, QFont::DemiBold);
        const QString share = QStringLiteral("Share your code \u2197");
        const int shareWidth = QFontMetrics(shareFont).horizontalAdvance(share);
        painter.setFont(shareFont);
        painter.setPen(SystemColors::accent());
        // QRect::right() is the last pixel inside, hence the + 1. In a button 200 wide the area
        // runs from 10 to 189; a share text 90 wide takes 100 to 189 and leaves the code 10 to 99.
        painter.drawText(
            QRect(area.right() - shareWidth + 1, area.top(), shareWidth, area.height()),
            Qt::AlignRight | Qt::AlignVCenter, share);
        area.setRight(area.right() - shareWidth);
    }
    QFont codeFont = monospaceFont(13, QFont::DemiBold);
    codeFont.setLetterSpacing(QFont::AbsoluteSpacing, 2);
    painter.setFont(codeFont);
    painter.setPen(mix(SystemColors::label(), copiedTextColor(), m_progress));
    const QString text = m_copied ? QStringLiteral("\u2713 Copied") : m_code;
    // Measured with the spaced font: the 2 pixels added after each letter count towards the width
    // at which the text is cut.
    painter.drawText(area, Qt::AlignLeft | Qt::AlignVCenter,
                     QFontMetrics(codeFont).elidedText(text, Qt::ElideRight, area.width()));
    if (hasFocus()) {
        // Undoes the pressed state's 0.7, so that the focus ring is drawn at full strength.
        painter.setOpacity(1);
        drawFocusRing(painter, QRectF(rect()), 6);
    }
}

AddFriendButton::AddFriendButton(QWidget *parent) : QAbstractButton(parent)
{
    setText(QStringLiteral("Add"));
    setAccessibleName(QStringLiteral("Add friend"));
    setFont(PanelStyle::font(12, QFont::Medium));
    setCursor(Qt::PointingHandCursor);
    makeFocusable(this);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    setEnabled(false);
    m_animation = easedAnimation(this, InviteSection::toggleMs, [this](qreal v) {
        m_progress = v;
        update();
    });
}

void AddFriendButton::setReady(bool ready)
{
    // Set ahead of the early return, so the enabled state follows `ready` even when the colours
    // have nothing to animate.
    setEnabled(ready);
    if (ready == m_ready)
        return;
    m_ready = ready;
    animateTo(m_animation, m_progress, ready ? 1.0 : 0.0);
}

QSize AddFriendButton::sizeHint() const
{
    const QFontMetrics metrics = fontMetrics();
    // Leaves 10 pixels on either side of the text and 6 above and below, with a height of at least
    // 28.
    return {metrics.horizontalAdvance(text()) + 20, qMax(28, metrics.height() + 12)};
}

void AddFriendButton::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    fillRoundedRect(
        painter, QRectF(rect()),
        mix(withOpacity(SystemColors::label(), 0.04), SystemColors::accent(), m_progress),
        std::nullopt);
    if (isDown())
        painter.setOpacity(0.7);
    painter.setFont(font());
    painter.setPen(mix(withOpacity(SystemColors::label(), 0.20), Qt::white, m_progress));
    painter.drawText(rect(), Qt::AlignCenter, text());
    if (hasFocus()) {
        painter.setOpacity(1);
        drawFocusRing(painter, QRectF(rect()), 6);
    }
}

FriendCodeField::FriendCodeField(QWidget *parent) : QLineEdit(parent)
{
    setPlaceholderText(QStringLiteral("Paste code"));
    setAccessibleName(QStringLiteral("Your friend's invite code"));
    setFont(monospaceFont(12));
}

// insert() replaces the selection and emits textChanged, so pasted text goes through the same
// normalizing as typed text.
void FriendCodeField::pasteCode()
{
    const QString pasted = QGuiApplication::clipboard()->text();
    insert(InviteSection::friendCodeFromPastedText(pasted));
}

void FriendCodeField::keyPressEvent(QKeyEvent *event)
{
    // Caught before QLineEdit sees it, which would insert the raw clipboard: a pasted invitation
    // would then be cut down to "ADD ME".
    if (event == QKeySequence::Paste) {
        pasteCode();
        event->accept();
        return;
    }
    QLineEdit::keyPressEvent(event);
}

void FriendCodeField::contextMenuEvent(QContextMenuEvent *event)
{
    QMenu *menu = createStandardContextMenu();
    // Qt gives the standard menu's paste action this object name. Its built-in connection is
    // removed first, or one click would paste twice, raw and filtered. If the action is not found,
    // the menu is shown unchanged.
    if (QAction *paste = menu->findChild<QAction *>(QStringLiteral("edit-paste"))) {
        paste->disconnect();
        connect(paste, &QAction::triggered, this, &FriendCodeField::pasteCode);
    }
    // popup() returns at once, so the menu has to delete itself when it closes.
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->popup(event->globalPos());
}

InviteSection::InviteSection(FirebaseService *service, QWidget *parent)
    : QWidget(parent), m_service(service)
{
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    auto *title = label(QStringLiteral("Invite friends"), 11, QFont::DemiBold,
                        SystemColors::secondaryLabel(), this);
    title->setContentsMargins(4, 0, 4, 4);
    column->addWidget(title);

    m_codeButton = new InviteCodeButton(this);
    connect(m_codeButton, &QAbstractButton::clicked, this, &InviteSection::shareInviteCode);
    column->addWidget(m_codeButton);
    m_shareFeedback =
        label(QStringLiteral("No e-mail application here. Copied \u2014 paste it in any chat"), 11,
              QFont::Normal, SystemColors::secondaryLabel(), this);
    m_shareFeedback->setContentsMargins(4, 2, 4, 4);
    m_shareFeedback->setWordWrap(true);
    m_shareFeedback->hide();
    column->addWidget(m_shareFeedback);

    m_toggleButton =
        new PlainTextButton(QStringLiteral("I have a friend\u2019s code"),
                            PanelStyle::font(11, QFont::Medium), SystemColors::accent(), this);
    connect(m_toggleButton, &QAbstractButton::clicked, this, &InviteSection::toggleCodeEntry);
    column->addWidget(m_toggleButton);

    // Wraps both the input row and the error line, so that one maximum height opens and closes
    // them together.
    m_entry = new QWidget(this);
    auto *entryColumn = new QVBoxLayout(m_entry);
    entryColumn->setContentsMargins(0, 0, 0, 0);
    entryColumn->setSpacing(0);
    auto *holder = new ShakeHolder(m_entry);
    m_rowHolder = holder;
    m_row = new QWidget;
    auto *row = new QHBoxLayout(m_row);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(6);
    m_codeField = new FriendCodeField(m_row);
    row->addWidget(m_codeField, 1, Qt::AlignVCenter);
    m_addButton = new AddFriendButton(m_row);
    row->addWidget(m_addButton, 0, Qt::AlignVCenter);
    // Comes after the field and the button have been added, because setRow reads the row's height
    // once.
    holder->setRow(m_row);
    auto *holderPadding = new QVBoxLayout;
    holderPadding->setContentsMargins(0, 4, 0, 6);
    holderPadding->addWidget(holder);
    entryColumn->addLayout(holderPadding);
    m_errorLabel = label(QString(), 11, QFont::Normal, SystemColors::red(), m_entry);
    m_errorLabel->setContentsMargins(4, 0, 4, 4);
    m_errorLabel->setWordWrap(true);
    entryColumn->addWidget(m_errorLabel);
    column->addWidget(m_entry);

    m_successLabel = label(QString(), 11, QFont::Normal, SystemColors::green(), this);
    m_successLabel->setContentsMargins(4, 0, 4, 4);
    m_successLabel->setWordWrap(true);
    column->addWidget(m_successLabel);

    // Every change of the field's text comes back through setFriendCode, including those made by
    // clear() and setText() in this class.
    connect(m_codeField, &QLineEdit::textChanged, this, &InviteSection::setFriendCode);
    connect(m_codeField, &QLineEdit::returnPressed, this, &InviteSection::submitFriendCode);
    connect(m_addButton, &QAbstractButton::clicked, this, &InviteSection::submitFriendCode);

    m_entryAnimation = easedAnimation(this, toggleMs, [this](qreal v) {
        // The value is the open fraction, not a height. The size hint is read at each step, so
        // with a hint of 60 a value of 0.5 gives 30, and a hint that changes midway is followed.
        m_entry->setMaximumHeight(qRound(v * m_entry->sizeHint().height()));
    });
    connect(m_entryAnimation, &QVariantAnimation::finished, this, [this] {
        // The wanted state decides, so m_showEnterCode must be set before the animation starts.
        // Once open, the limit is lifted to let the entry grow when an error line appears.
        if (m_showEnterCode)
            m_entry->setMaximumHeight(QWIDGETSIZE_MAX);
        else
            m_entry->hide();
    });
    // The toolkit's default animation: a short ease-in-out.
    m_shakeAnimation = new QVariantAnimation(this);
    // As long as the gap between the steps in shakeCodeField, so one movement ends about when the
    // next begins.
    m_shakeAnimation->setDuration(80);
    m_shakeAnimation->setEasingCurve(QEasingCurve::InOutQuad);
    connect(m_shakeAnimation, &QVariantAnimation::valueChanged, this,
            [holder](const QVariant &v) { holder->setOffset(v.toReal()); });

    m_entry->hide();
    refresh();
}

// Upper-cases before cutting, since upper-casing can lengthen a text ("ß" becomes "SS"). "abc1234"
// gives "ABC123". setFriendCode relies on a normalized code coming back unchanged.
QString InviteSection::normalizeFriendCode(const QString &text)
{
    return text.toUpper().left(6);
}

// Takes what follows the last "My code:", in any letter case, or the whole text when there is
// none, and drops white space and control characters. "Add me on Nookling! My code: AB1 2CD" gives
// "AB12CD". Words after the code stay in, and the cut to six characters removes them later.
QString InviteSection::friendCodeFromPastedText(const QString &text)
{
    QString code = text;
    const QString marker = QStringLiteral("My code:");
    const qsizetype at = code.lastIndexOf(marker, -1, Qt::CaseInsensitive);
    if (at >= 0)
        code = code.mid(at + marker.size());
    code.removeIf([](QChar c) { return c.isSpace() || c.category() == QChar::Other_Control; });
    // More than a code can hold is of no use: the field keeps six characters.
    return code.left(64);
}

QString InviteSection::invitationText(const QString &code)
{
    return invitationPrefix + code;
}

void InviteSection::setInviteCode(const QString &code)
{
    m_inviteCode = code;
    refresh();
}

void InviteSection::setFriendCode(const QString &code)
{
    const QString normalized = normalizeFriendCode(code);
    // With "ab12cd" this call stores nothing: setText emits textChanged, which calls this method
    // again with "AB12CD", and that inner call stores it and refreshes.
    if (normalized != code) {
        // The resulting change normalizes to itself and stops.
        m_codeField->setText(normalized);
        return;
    }
    m_friendCode = code;
    // Differs only when the code came from a caller and not from the field's own signal.
    if (m_codeField->text() != code)
        m_codeField->setText(code);
    refresh();
}

void InviteSection::shareInviteCode()
{
    // While "Copied" is showing, further clicks do nothing, so only one reset timer runs at a
    // time.
    if (m_showCopied)
        return;
    const QString text = invitationText(m_inviteCode);
    QGuiApplication::clipboard()->setText(text);
    m_shareFeedback->hide();

    // The share targets open under the popover, when it is the active window.
    QWidget *panelWindow = window();
    if (panelWindow && panelWindow->isActiveWindow()) {
        auto *menu = new QMenu(panelWindow);
        // Deletion is deferred because QMenu hides before it triggers the chosen action, which is
        // still needed then.
        connect(menu, &QMenu::aboutToHide, menu, &QObject::deleteLater);
        QAction *mail = menu->addAction(QIcon::fromTheme(QStringLiteral("mail-message-new")),
                                        QStringLiteral("Email"));
        // Holds its own copy of the text, so a change of invite code while the menu is open does
        // not alter the message.
        connect(mail, &QAction::triggered, this, [this, text] {
            QUrl url;
            url.setScheme(QStringLiteral("mailto"));
            QUrlQuery query;
            // Encoded beforehand because QUrlQuery leaves characters such as a plus sign as they
            // are and reads a percent sign as the start of an escape.
            query.addQueryItem(QStringLiteral("body"),
                               QString::fromLatin1(QUrl::toPercentEncoding(text)));
            url.setQuery(query);
            // Without an e-mail application the text, already copied, is
            // what there is to send: said under the code.
            SchemeHandler::ask(this, QStringLiteral("mailto"), [this, url, text](bool found) {
                if (found && QDesktopServices::openUrl(url))
                    return;
                // Copied again, as the clipboard may have changed by the time the answer arrives.
                QGuiApplication::clipboard()->setText(text);
                m_shareFeedback->show();
            });
        });
        m_shareMenu = menu;
        // Opens at the window's lower left corner and returns at once, so the "Copied" state below
        // begins while the menu is still open.
        menu->popup(panelWindow->mapToGlobal(QPoint(0, panelWindow->height())));
        emit shareMenuShown(menu);
    }

    m_showCopied = true;
    refresh();
    // With the section as its context, the timer does not fire into a deleted object.
    QTimer::singleShot(copiedMs, this, [this] {
        m_showCopied = false;
        refresh();
    });
}

void InviteSection::toggleCodeEntry()
{
    m_showEnterCode = !m_showEnterCode;
    if (!m_showEnterCode) {
        m_addFriendError.reset();
        // Empties m_friendCode too, by way of textChanged and setFriendCode, which also turns the
        // Add button off.
        m_codeField->clear();
    }
    setEntryShown(m_showEnterCode, true);
    refresh();
    if (m_showEnterCode)
        m_codeField->setFocus(Qt::OtherFocusReason);
}

// Animates from the height the entry has now, so a toggle in mid-movement turns back without a
// jump. Closing also goes through show(); the finished handler hides the entry at the end.
void InviteSection::setEntryShown(bool shown, bool animated)
{
    m_entryAnimation->stop();
    if (!animated) {
        m_entry->setMaximumHeight(QWIDGETSIZE_MAX);
        m_entry->setVisible(shown);
        return;
    }
    // At least 1, because the next line divides by it. With a full height of 60 and a present
    // height of 15 the animation starts at 0.25.
    const qreal full = qMax(1, m_entry->sizeHint().height());
    const qreal now = m_entry->isVisible() ? qMin<qreal>(m_entry->height(), full) / full : 0;
    // Limited before show(), or the entry would appear at full height for a moment.
    m_entry->setMaximumHeight(qRound(now * full));
    m_entry->show();
    animateTo(m_entryAnimation, now, shown ? 1.0 : 0.0);
}

void InviteSection::submitFriendCode()
{
    const QString code = trimmedSpacesAndTabs(m_friendCode).toUpper();
    // Needed beside the button's own state: Return in the field comes straight here even when the
    // button is disabled.
    if (code.size() != 6)
        return;
    m_addFriendError.reset();
    m_addFriendSuccess.reset();
    // Answered without asking the service. addFriend compares user ids as well, which covers a
    // code that leads to the user but is not the one in m_inviteCode.
    if (code == m_inviteCode) {
        m_addFriendError = ownCodeText;
        refresh();
        shakeCodeField();
        return;
    }
    refresh();
    addFriend(code);
}

// Runs up to its first wait within the caller and goes on after the returned task is dropped. The
// code is taken by value so that it lives through the waits. The section may be deleted during
// either wait, so `self` is tested before any member is used again; the service must outlive both
// waits.
QCoro::Task<> InviteSection::addFriend(QString code)
{
    QPointer<InviteSection> self(this);
    FirebaseService *service = m_service;
    // Every path that still finds the section alive ends in finishAdd, which counts down again.
    ++m_runningAdds;
    if (!service) {
        finishAdd(failedText, false);
        co_return;
    }
    const Outcome<std::optional<FirebaseService::FoundUser>> found =
        co_await service->findUserByInviteCode(code);
    if (!self)
        co_return;
    if (!found.ok()) {
        finishAdd(failedText, false);
        co_return;
    }
    // The lookup worked but nobody has this code. The row shakes when the code itself is wrong, as
    // here and for the user's own; a failed request shows its text without shaking.
    if (!found.value()) {
        finishAdd(notFoundText, true);
        co_return;
    }
    if (found.value()->userId == service->userId()) {
        finishAdd(ownCodeText, true);
        co_return;
    }
    const Completion created = co_await service->createFriendship(found.value()->userId);
    if (!self)
        co_return;
    if (!created.ok()) {
        finishAdd(failedText, false);
        co_return;
    }
    // The keyboard, on the entry that closes, goes to the button that opens it.
    if (m_entry->isAncestorOf(QApplication::focusWidget()))
        m_toggleButton->setFocus(Qt::OtherFocusReason);
    m_codeField->clear();
    m_addFriendError.reset();
    m_showEnterCode = false;
    // Closes at once, without the animation, and stops any that is still running.
    setEntryShown(false, false);
    m_addFriendSuccess = successText;
    QTimer::singleShot(successMs, this, [this] {
        m_addFriendSuccess.reset();
        refresh();
        emit successTimerFired();
    });
    finishAdd(std::nullopt, false);
}

// No error leaves m_addFriendError as it was, so the success path clears it beforehand.
// addFinished comes last, when the state and the widgets already show the result.
void InviteSection::finishAdd(const std::optional<QString> &error, bool shake)
{
    if (error)
        m_addFriendError = error;
    --m_runningAdds;
    refresh();
    if (shake)
        shakeCodeField();
    emit addFinished();
}

// Swings the row to 10, -8, 6 and back to 0, one step every 80 ms, about 320 ms in all.
void InviteSection::shakeCodeField()
{
    setShakeOffset(10);
    QTimer::singleShot(80, this, [this] { setShakeOffset(-8); });
    QTimer::singleShot(160, this, [this] { setShakeOffset(6); });
    QTimer::singleShot(240, this, [this] { setShakeOffset(0); });
    emit shakeStarted();
}

void InviteSection::setShakeOffset(double offset)
{
    // A timer may fire before the previous movement has ended. If the one from 10 to -8 is only
    // halfway, at 1, the next runs from 1 to 6 and does not jump to -8 first.
    const double from = m_shakeAnimation->state() == QAbstractAnimation::Running
                            ? m_shakeAnimation->currentValue().toReal()
                            : m_shakeOffset;
    m_shakeOffset = offset;
    animateTo(m_shakeAnimation, from, offset);
}

// Brings every widget in line with the state members and may be called at any time after
// construction. It does not write to the code field, so it cannot set off setFriendCode and loop.
void InviteSection::refresh()
{
    m_codeButton->setCode(m_inviteCode);
    m_codeButton->setCopied(m_showCopied);
    m_toggleButton->setText(m_showEnterCode ? QStringLiteral("Cancel")
                                            : QStringLiteral("I have a friend\u2019s code"));
    // The bottom margin goes while the entry is open, because the input row brings 4 pixels of its
    // own above it.
    m_toggleButton->setContentsMargins(4, 4, 4, m_showEnterCode ? 0 : 6);
    m_toggleButton->updateGeometry();
    m_addButton->setReady(m_friendCode.size() == 6);
    m_errorLabel->setText(m_addFriendError.value_or(QString()));
    m_errorLabel->setVisible(m_addFriendError.has_value());
    m_successLabel->setText(m_addFriendSuccess.value_or(QString()));
    m_successLabel->setVisible(m_addFriendSuccess.has_value());
    // Readers hear how an add went on the control the keyboard is on.
    const QString outcome = m_addFriendError.value_or(m_addFriendSuccess.value_or(QString()));
    for (QWidget *control :
         {static_cast<QWidget *>(m_codeField), static_cast<QWidget *>(m_addButton),
          static_cast<QWidget *>(m_toggleButton)}) {
        if (control->accessibleDescription() != outcome)
            control->setAccessibleDescription(outcome);
    }
}
