/*
 * Shows the user's card (photo, name, status) and under it either the go-online form or, once
 * online, the gifts and the invite section. Name and status each live in a stack that swaps a
 * label for a field; a commit stores the text locally first and then starts a coroutine that sends
 * it. The refresh methods copy the members into the widgets, so a change of state must be followed
 * by the matching refresh. Each coroutine checks a guarded pointer after every wait, because the
 * panel can be deleted before the reply comes.
 */
#include "ui/SettingsView.h"

#include "backend/FirebaseService.h"
#include "model/FriendStore.h"
#include "model/Preferences.h"
#include "photo/PhotoFlow.h"
#include "ui/InlineStatusField.h"
#include "ui/InviteSection.h"
#include "ui/PanelWidgets.h"
#include "ui/PresenceLine.h"
#include "ui/StoreProblemText.h"
#include "ui/SystemColors.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QPushButton>
#include <QStackedWidget>
#include <QTimer>
#include <QVBoxLayout>

#include <cstdio>

using namespace PanelStyle;

namespace {

// A store that has not answered for this long is shown as offline in the
// card: shorter outages (a restart, a roaming laptop) pass unseen.
constexpr int offlineNoteDelayMs = 10000;

// Flushed at once, so that the line appears immediately even when the output goes to a file or a
// pipe and is buffered.
void printLine(const QString &line)
{
    const QByteArray utf8 = (line + QLatin1Char('\n')).toUtf8();
    std::fwrite(utf8.constData(), 1, size_t(utf8.size()), stdout);
    std::fflush(stdout);
}

// The user's photo clipped to a 28-point circle, or a faint circle with the
// nerd face when there is none or it does not decode.
class PhotoView : public QWidget
{
public:
    explicit PhotoView(QWidget *parent) : QWidget(parent) { setFixedSize(28, 28); }

    void setPhoto(const std::optional<QByteArray> &png)
    {
        // Cleared first, so that no photo, or bytes that do not decode, leads to the face and not
        // to the previous picture.
        m_image = QImage();
        if (png)
            m_image.loadFromData(*png);
        update();
    }
    bool showsPhoto() const { return !m_image.isNull(); }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        QPainterPath circle;
        circle.addEllipse(QRectF(rect()));
        if (!m_image.isNull()) {
            // The clip is undone before the focus ring is drawn, or it would cut the ring at the
            // circle's edge.
            painter.save();
            painter.setClipPath(circle);
            painter.drawImage(QRectF(rect()), m_image);
            painter.restore();
        } else {
            painter.fillPath(circle, withOpacity(SystemColors::secondaryLabel(), 0.30));
            painter.setFont(PanelStyle::font(14));
            painter.setPen(SystemColors::label());
            painter.drawText(rect(), Qt::AlignCenter, QStringLiteral("\U0001F913"));
        }
        if (hasFocus())
            PanelStyle::drawFocusRing(painter, QRectF(rect()), width() / 2.0);
    }

private:
    QImage m_image;
};

// The card: the whole row, gaps included, takes the clicks; the click's
// place says what it was meant for.
class CardRow : public QWidget
{
public:
    explicit CardRow(std::function<void(QPoint)> onClick, QWidget *parent)
        : QWidget(parent), m_onClick(std::move(onClick))
    {
        setCursor(Qt::PointingHandCursor);
    }

protected:
    void mousePressEvent(QMouseEvent *event) override
    {
        // Accepted, so that the press does not go on to the panel's mousePressEvent(), which would
        // take the focus away and end the edit this click is starting.
        event->accept();
        m_onClick(event->position().toPoint());
    }

private:
    std::function<void(QPoint)> m_onClick;
};

} // namespace

// `store` and `preferences` are kept by reference and must outlive the panel. `service` may be
// null: edits then stay local, and going online ends in an error.
SettingsView::SettingsView(FriendStore &store, Preferences &preferences, FirebaseService *service,
                           std::function<void()> onDismiss, QWidget *parent)
    : QWidget(parent), m_store(store), m_preferences(preferences), m_service(service),
      m_onDismiss(std::move(onDismiss)), m_photoFlow(new PhotoFlow(store, this))
{
    m_profileName = preferences.string(PreferenceKey::profileName).value_or(QString());
    m_isOnline = preferences.boolean(PreferenceKey::isOnline);
    m_statusText = preferences.string(PreferenceKey::userStatus).value_or(QString());
    // The last committed status. m_statusText follows each keystroke, and the difference between
    // the two tells a commit whether there is anything to send and gives a cancel the text to
    // return to.
    m_savedStatusText = m_statusText;

    setFixedWidth(PanelStyle::scaled(panelWidth));
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(14, 14, 14, 14);
    column->setSpacing(0);

    // The card.
    m_card = new CardRow([this](QPoint at) { cardClicked(at); }, this);
    auto *cardRow = new QHBoxLayout(m_card);
    cardRow->setContentsMargins(0, 0, 0, 0);
    cardRow->setSpacing(10);
    auto *photo = new PhotoView(m_card);
    photo->setPhoto(store.userPhoto());
    makeActivatable(photo, QStringLiteral("Your photo"), [this] { showPhotoMenu(); });
    m_photo = photo;
    cardRow->addWidget(photo, 0, Qt::AlignVCenter);

    auto *nameColumn = new QVBoxLayout;
    nameColumn->setSpacing(1);
    m_nameStack = new QStackedWidget(m_card);
    m_nameLabel = new ElidedLabel(m_nameStack);
    m_nameLabel->setFont(PanelStyle::font(13, QFont::DemiBold));
    // Once online the name is changed here; before, in the go-online form.
    makeActivatable(m_nameLabel, QStringLiteral("Your name"), [this] { beginNameEdit(); });
    m_nameStack->addWidget(m_nameLabel);
    m_nameEdit = new InlineStatusField(m_nameStack);
    m_nameEdit->setFont(PanelStyle::font(13, QFont::DemiBold));
    m_nameEdit->setPlaceholderText(QStringLiteral("Your name"));
    m_nameEdit->setAccessibleName(QStringLiteral("Your name"));
    m_nameEdit->setMaxLength(maximumNameLength);
    m_nameEdit->setValidator(new SingleLineValidator(m_nameEdit));
    m_nameEdit->setSelectAllOnFocus(true);
    m_nameEdit->setOnCommit([this] { commitName(); });
    // Typing here leaves m_profileName alone until the commit, unlike the status field, so the old
    // name is still there to put back.
    m_nameEdit->setOnCancel([this] { m_nameEdit->setText(m_profileName); });
    m_nameStack->addWidget(m_nameEdit);
    // Both pages get the label's height, so that swapping in the field does not move the rows
    // below.
    m_nameStack->setFixedHeight(m_nameLabel->sizeHint().height());
    nameColumn->addWidget(m_nameStack);

    m_statusStack = new QStackedWidget(m_card);
    m_statusStack->setFixedHeight(PanelStyle::scaled(16));
    m_statusField = new InlineStatusField(m_statusStack);
    m_statusField->setAccessibleName(QStringLiteral("Your status"));
    m_statusField->setPlaceholderText(QStringLiteral("Set a status..."));
    m_statusField->setMaxLength(maximumStatusLength);
    m_statusField->setText(m_statusText);
    m_statusField->setOnCommit([this] { commitStatus(); });
    m_statusField->setOnCancel([this] { cancelStatusEdit(); });
    m_statusStack->addWidget(m_statusField);
    m_statusLine = new QWidget(m_statusStack);
    auto *lineRow = new QHBoxLayout(m_statusLine);
    lineRow->setContentsMargins(0, 0, 0, 0);
    lineRow->setSpacing(4);
    m_statusLabel = new ElidedLabel(m_statusLine);
    m_statusLabel->setFont(PanelStyle::font(11));
    makeActivatable(m_statusLabel, QStringLiteral("Your status"), [this] { beginStatusEdit(); });
    lineRow->addWidget(m_statusLabel, 0, Qt::AlignVCenter);
    m_timeLabel = label(QString(), 10, QFont::Normal, SystemColors::tertiaryLabel(), m_statusLine);
    m_timeLabel->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    lineRow->addWidget(m_timeLabel, 0, Qt::AlignVCenter);
    lineRow->addStretch(1);
    m_statusStack->addWidget(m_statusLine);
    nameColumn->addWidget(m_statusStack);
    cardRow->addLayout(nameColumn, 1);

    m_pencil =
        label(QStringLiteral("\u270E"), 11, QFont::Normal, SystemColors::quaternaryLabel(), m_card);
    cardRow->addWidget(m_pencil, 0, Qt::AlignVCenter);
    column->addWidget(m_card);
    // Under the status line, wrapped over the card's width from the name on.
    m_storeNote = label(QString(), 10, QFont::Normal, SystemColors::orange(), this);
    m_storeNote->setWordWrap(true);
    // The indent is the photo's 28 plus the row's spacing of 10, so the note starts 38 from the
    // card's left edge, right under the name.
    m_storeNote->setContentsMargins(photo->width() + cardRow->spacing(), 2, 0, 0);
    m_storeNote->hide();
    column->addWidget(m_storeNote);

    // The go-online form.
    m_offlineRows = new QWidget(this);
    auto *offline = new QVBoxLayout(m_offlineRows);
    offline->setContentsMargins(0, 0, 0, 0);
    offline->setSpacing(0);
    offline->addWidget(new Divider(8, m_offlineRows));
    auto *form = new QVBoxLayout;
    form->setSpacing(6);
    m_nameField = new QLineEdit(m_offlineRows);
    m_nameField->setPlaceholderText(QStringLiteral("Your name"));
    m_nameField->setAccessibleName(QStringLiteral("Your name"));
    m_nameField->setMaxLength(maximumNameLength);
    m_nameField->setValidator(new SingleLineValidator(m_nameField));
    m_nameField->setText(m_profileName);
    form->addWidget(m_nameField);
    m_goOnlineButton = new QPushButton(QStringLiteral("Go Online"), m_offlineRows);
    m_goOnlineButton->setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
    form->addWidget(m_goOnlineButton, 0, Qt::AlignLeft);
    m_goOnlineError = label(QString(), 11, QFont::Normal, SystemColors::red(), m_offlineRows);
    m_goOnlineError->setWordWrap(true);
    m_goOnlineError->hide();
    form->addWidget(m_goOnlineError);
    offline->addLayout(form);
    column->addWidget(m_offlineRows);

    // Once online: the gifts and the invite section.
    m_onlineRows = new QWidget(this);
    auto *online = new QVBoxLayout(m_onlineRows);
    online->setContentsMargins(0, 0, 0, 0);
    online->setSpacing(0);
    online->addWidget(new Divider(8, m_onlineRows));
    auto *giftsHeader = new QHBoxLayout;
    giftsHeader->setContentsMargins(4, 0, 4, 4);
    giftsHeader->setSpacing(4);
    giftsHeader->addWidget(label(QStringLiteral("\U0001F381"), 11, QFont::Normal,
                                 SystemColors::label(), m_onlineRows));
    giftsHeader->addWidget(label(QStringLiteral("Gifts received"), 11, QFont::DemiBold,
                                 SystemColors::secondaryLabel(), m_onlineRows));
    giftsHeader->addStretch(1);
    online->addLayout(giftsHeader);
    auto *noGifts = label(QStringLiteral("None...yet!"), 12, QFont::Normal,
                          SystemColors::secondaryLabel(), m_onlineRows);
    noGifts->setContentsMargins(4, 0, 4, 0);
    online->addWidget(noGifts);
    online->addWidget(new Divider(8, m_onlineRows));
    m_invite = new InviteSection(service, m_onlineRows);
    m_invite->setInviteCode(preferences.string(PreferenceKey::inviteCode).value_or(QString()));
    online->addWidget(m_invite);
    column->addWidget(m_onlineRows);
    column->addStretch(1);

    // The signals are connected after the fields have their first texts and all the widgets exist:
    // the handlers refresh the card and the form, which touch widgets built further down than the
    // fields.
    connect(m_statusField, &QLineEdit::textChanged, this, [this](const QString &text) {
        m_statusText = text;
        refreshCard();
    });
    // An edit ended by a key (Return, Escape) leaves the keyboard on what was
    // edited; one ended by leaving the field leaves it where it went.
    connect(m_statusField, &InlineStatusField::editingEnded, this, [this] {
        // Read before the page is switched, since hiding the field takes its focus away and the
        // two ways of ending would look the same.
        const bool byKey = m_statusField->hasFocus();
        setEditingStatus(false);
        if (byKey)
            m_statusLabel->setFocus(Qt::OtherFocusReason);
    });
    connect(m_nameEdit, &InlineStatusField::editingEnded, this, [this] {
        const bool byKey = m_nameEdit->hasFocus();
        if (byKey)
            m_nameLabel->setFocus(Qt::OtherFocusReason);
        m_nameStack->setCurrentWidget(m_nameLabel);
    });
    // Keeps a menu that is already open in step with the photo flow; one opened later reads the
    // state in showPhotoMenu().
    connect(m_photoFlow, &PhotoFlow::busyChanged, this, [this](bool busy) {
        if (m_photoMenu) {
            for (QAction *action : m_photoMenu->actions())
                action->setEnabled(!busy);
        }
    });
    // The card shows the name as it is typed into the form, but the preference is written only
    // when going online succeeds.
    connect(m_nameField, &QLineEdit::textChanged, this, [this](const QString &text) {
        m_profileName = text;
        refreshCard();
        refreshForm();
    });
    connect(m_goOnlineButton, &QPushButton::clicked, this, &SettingsView::startGoingOnline);
    connect(m_nameField, &QLineEdit::returnPressed, this, [this] {
        if (canGoOnline())
            startGoingOnline();
    });
    // A photo is one of the conditions for going online, so a new or removed one must also refresh
    // the button.
    connect(&store, &FriendStore::userPhotoChanged, this,
            [this, photo](const std::optional<QByteArray> &png) {
                photo->setPhoto(png);
                refreshForm();
            });
    connect(&store, &FriendStore::userStatusUpdatedAtChanged, this, [this] { refreshCard(); });
    m_offlineNoteDelay = new QTimer(this);
    m_offlineNoteDelay->setSingleShot(true);
    m_offlineNoteDelay->setInterval(offlineNoteDelayMs);
    connect(m_offlineNoteDelay, &QTimer::timeout, this, [this] { refreshStoreNote(); });
    if (service) {
        connect(&service->backend(), &Backend::storeProblemChanged, this, [this] {
            // Started before the refresh, which looks at whether the timer is running. Each change
            // of the problem begins the wait anew.
            m_offlineNoteDelay->start();
            refreshStoreNote();
        });
    }

    // A new panel starts with its status line being edited.
    m_statusStack->setCurrentWidget(m_statusField);
    // With a status already there, the first keystroke replaces it; with none there is nothing to
    // select.
    m_statusField->setSelectAllOnFocus(!m_savedStatusText.isEmpty());
    m_statusField->setFocus(Qt::OtherFocusReason);
    refreshCard();
    refreshForm();
    refreshOnline();
    refreshStoreNote();
}

QString SettingsView::inviteCode() const
{
    return m_invite->inviteCode();
}

// A name of only spaces or tabs does not count, and an attempt under way blocks a second one. The
// button's enabled state and Return in the name field both depend on this.
bool SettingsView::canGoOnline() const
{
    return !trimmedSpacesAndTabs(m_profileName).isEmpty() && m_store.userPhoto().has_value() &&
           !m_isGoingOnline;
}

// `at` is in the card's coordinates. Until the user is online a click on the name begins a status
// edit, because the name is then changed in the form.
void SettingsView::cardClicked(QPoint at)
{
    // The name is its own target where its text is; the rest of the row, the
    // gap after the name included, goes to the status.
    const int nameWidth = m_nameLabel->fontMetrics().horizontalAdvance(m_nameLabel->text()) + 4;
    // The area is mapped into the card's coordinates to match `at`, and is no wider than the
    // stack. In a stack 200 wide, a name 60 wide gives a target of 64, while one 300 wide gives
    // 200.
    const QRect nameArea(m_nameStack->mapTo(m_card, QPoint(0, 0)),
                         QSize(qMin(nameWidth, m_nameStack->width()), m_nameStack->height()));
    if (m_card->childAt(at) == m_photo) {
        showPhotoMenu();
    } else if (m_isOnline && nameArea.contains(at)) {
        beginNameEdit();
    } else {
        beginStatusEdit();
    }
}

void SettingsView::showPhotoMenu()
{
    if (m_photoMenu)
        return;
    auto *menu = new QMenu(this);
    // The menu deletes itself when it closes, and each opening builds a fresh one that takes the
    // current busy state below.
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->setPalette(SystemColors::darkPalette());
    QAction *camera = menu->addAction(QStringLiteral("Open Camera"));
    connect(camera, &QAction::triggered, m_photoFlow, &PhotoFlow::openCamera);
    QAction *file = menu->addAction(QStringLiteral("Choose a Photo\u2026"));
    connect(file, &QAction::triggered, this,
            [this] { m_photoFlow->choosePhotoFromFile(window()); });
    for (QAction *action : menu->actions())
        action->setEnabled(!m_photoFlow->isBusy());
    m_photoMenu = menu;
    // popup() returns at once; the choice arrives later through the actions' triggered signals.
    menu->popup(m_photo->mapToGlobal(QPoint(0, m_photo->height() + 2)));
}

void SettingsView::takeKeyboard()
{
    // A field that is about to take typing: where no window manager gives
    // the popover the keyboard (a click on the card's label is no click on a
    // field), the window takes it itself.
    if (isVisible() && !window()->isActiveWindow())
        window()->activateWindow();
}

void SettingsView::beginNameEdit()
{
    if (m_nameStack->currentWidget() == m_nameEdit)
        return;
    // One field at a time: the status commits as it loses the focus.
    if (m_isEditingStatus)
        setEditingStatus(false);
    m_nameEdit->setText(m_profileName);
    // The page is switched before the focus is requested, since a hidden field cannot take typing.
    m_nameStack->setCurrentWidget(m_nameEdit);
    takeKeyboard();
    m_nameEdit->setFocus(Qt::MouseFocusReason);
}

void SettingsView::commitName()
{
    // Outer spaces do not make a new name: " Ann " over "Ann" only puts the field back, and
    // nothing is stored or sent.
    const QString name = trimmedSpacesAndTabs(m_nameEdit->text());
    // A name cannot be taken away, only changed.
    if (name.isEmpty() || name == m_profileName) {
        m_nameEdit->setText(m_profileName);
        return;
    }
    m_profileName = name;
    m_nameEdit->setText(name);
    // Keeps the go-online form's field equal to the name. Its textChanged handler writes the text
    // back into m_profileName, which already holds the same value.
    if (m_nameField->text() != name)
        m_nameField->setText(name);
    m_preferences.setString(PreferenceKey::profileName, name);
    refreshCard();
    // The coroutine starts at once and goes on by itself when its task object is dropped, so the
    // caller does not wait for the network.
    sendName(name);
}

// The name is taken by value, so that it lives in the coroutine's frame after the caller's string
// is gone. Without a service nothing is sent and nameUpdateFinished() is not emitted.
QCoro::Task<> SettingsView::sendName(QString name)
{
    if (!m_service)
        co_return;
    // Becomes null if the panel is deleted during the wait. After that no member may be touched,
    // the task counter included.
    QPointer<SettingsView> self(this);
    ++m_runningTasks;
    // Published like the status: the store keeps the new name, and a failed
    // write is tried again by the next change or the next go-online.
    const Completion published = co_await m_service->publishProfile(std::move(name), std::nullopt);
    if (!self)
        co_return;
    if (!published.ok())
        printLine(QStringLiteral("Name update failed: ") + published.error().description);
    --m_runningTasks;
    // Emitted after a failed write too: it says that the attempt is over, not that it worked.
    emit nameUpdateFinished();
}

void SettingsView::beginStatusEdit()
{
    if (!m_isEditingStatus)
        setEditingStatus(true);
}

// Swaps the status field and the status line. When editing ends, the window's focus widget is
// checked besides hasFocus(), because hasFocus() is false while the window is inactive even though
// the field would get the keyboard back with it.
void SettingsView::setEditingStatus(bool editing)
{
    if (editing == m_isEditingStatus)
        return;
    // Set before the focus moves. Losing the focus makes the field report the end of editing,
    // which calls this method again with false; the check above then returns and stops the
    // recursion.
    m_isEditingStatus = editing;
    if (editing) {
        m_statusField->setSelectAllOnFocus(!m_savedStatusText.isEmpty());
        if (m_statusField->text() != m_statusText)
            m_statusField->setText(m_statusText);
        m_statusStack->setCurrentWidget(m_statusField);
        takeKeyboard();
        m_statusField->setFocus(Qt::OtherFocusReason);
    } else {
        m_statusStack->setCurrentWidget(m_statusLine);
        // Ends editing: the field commits as it loses the focus.
        if (m_statusField->hasFocus() || window()->focusWidget() == m_statusField)
            m_statusField->clearFocus();
    }
    refreshCard();
}

// Safe to call twice in a row: the first call makes the saved text equal to the trimmed one, so
// the second returns early. The field's own commit and a click on the background can therefore
// both lead here.
void SettingsView::commitStatus()
{
    const QString t = trimmedSpacesAndTabs(m_statusText);
    if (t == m_savedStatusText)
        return;
    // Both members are set before the field's text, whose textChanged handler writes m_statusText
    // and refreshes the card.
    m_savedStatusText = t;
    m_statusText = t;
    if (m_statusField->text() != t)
        m_statusField->setText(t);
    m_statusField->setSelectAllOnFocus(!t.isEmpty());
    // An empty text stands for no status at all: clearing the field passes std::nullopt on, not an
    // empty string.
    const std::optional<QString> status = t.isEmpty() ? std::nullopt : std::optional<QString>(t);
    // Stored before it is sent, so the panel shows the new status without waiting for the backend.
    m_store.setUserStatus(status);
    refreshCard();
    sendStatus(status);
}

// Follows the same pattern as sendName(): the value is owned by the coroutine, and without a
// service it ends before the counter is raised and before any signal.
QCoro::Task<> SettingsView::sendStatus(std::optional<QString> status)
{
    if (!m_service)
        co_return;
    QPointer<SettingsView> self(this);
    ++m_runningTasks;
    // A failure is ignored: the store keeps the new status, the backend the
    // old one until a later commit succeeds.
    co_await m_service->updateStatus(std::move(status));
    if (!self)
        co_return;
    --m_runningTasks;
    emit statusUpdateFinished();
}

// Nothing was stored or sent while the user typed, so putting the saved text back is the whole
// undo.
void SettingsView::cancelStatusEdit()
{
    m_statusText = m_savedStatusText;
    if (m_statusField->text() != m_statusText)
        m_statusField->setText(m_statusText);
    refreshCard();
}

// Checks only the name itself. The photo and an attempt under way are covered by canGoOnline(),
// which disables the button and is asked before Return in the name field leads here.
void SettingsView::startGoingOnline()
{
    const QString name = trimmedSpacesAndTabs(m_profileName);
    if (name.isEmpty())
        return;
    // The button is disabled meanwhile: a keyboard in the form gets it back
    // to hear how it went.
    m_goOnlineByKeyboard = m_goOnlineButton->hasFocus() || m_nameField->hasFocus();
    // Set before the coroutine starts, so that canGoOnline() is already false when the form is
    // refreshed and a second press cannot start another attempt.
    m_isGoingOnline = true;
    m_goOnlineErrorText.reset();
    refreshForm();
    goOnline(name);
}

// Publishes the profile, then gets the invite code; a failure in either step falls through to the
// shared ending at the bottom. If the profile goes out but the code fails, the user stays offline
// with the form showing, and the next attempt starts again from the profile.
QCoro::Task<> SettingsView::goOnline(QString name)
{
    QPointer<SettingsView> self(this);
    ++m_runningTasks;
    // Copied before the first wait, so a photo changed in the store meanwhile does not alter what
    // this attempt publishes.
    const std::optional<QByteArray> photo = m_store.userPhoto();
    BackendError failure;
    if (!m_service) {
        failure = noBackendError();
    } else {
        const Completion published = co_await m_service->publishProfile(name, photo);
        if (!self)
            co_return;
        if (!published.ok()) {
            failure = published.error();
        } else {
            const Outcome<QString> code = co_await m_service->fetchOrCreateInviteCode();
            if (!self)
                co_return;
            if (!code.ok()) {
                failure = code.error();
            } else {
                m_invite->setInviteCode(code.value());
                // Reached only after both steps succeeded, so the member and the preferences never
                // record a half-finished attempt as online. The stored values are what the
                // constructor of the next panel reads.
                m_isOnline = true;
                m_preferences.setString(PreferenceKey::profileName, name);
                m_preferences.setString(PreferenceKey::inviteCode, code.value());
                m_preferences.setBoolean(PreferenceKey::isOnline, true);
                // Cleared before refreshForm(), which takes the button's text and enabled state
                // from it.
                m_isGoingOnline = false;
                --m_runningTasks;
                refreshForm();
                // Makes the online rows visible, which has to happen before the code button in
                // them can take the focus. The store note follows because it stays empty until the
                // user is online.
                refreshOnline();
                refreshStoreNote();
                // Read out as the new state: the code to share.
                if (m_goOnlineByKeyboard)
                    m_invite->codeButton()->setFocus(Qt::OtherFocusReason);
                emit goOnlineFinished(true);
                co_return;
            }
        }
    }
    // Only failures get here, since success has already returned. The log gets the raw
    // description, the form the text made for the user.
    printLine(QStringLiteral("Go online failed: ") + failure.description);
    m_isGoingOnline = false;
    m_goOnlineErrorText = storeProblemText(failure);
    --m_runningTasks;
    // Enables the button again before it is given the focus, which a disabled button would not
    // take.
    refreshForm();
    if (m_goOnlineByKeyboard)
        m_goOnlineButton->setFocus(Qt::OtherFocusReason);
    emit goOnlineFinished(false);
}

void SettingsView::mousePressEvent(QMouseEvent *event)
{
    // The background takes the keyboard focus away, which ends editing.
    event->accept();
    if (QWidget *focused = window()->focusWidget())
        focused->clearFocus();
    // Still true only if clearing the focus did not end the edit, as when the field did not have
    // the focus. The text is then committed here, before the field is swapped for the line.
    if (m_isEditingStatus) {
        commitStatus();
        setEditingStatus(false);
    }
}

void SettingsView::showEvent(QShowEvent *event)
{
    // The age of the status is worked out only when the card is refreshed, so showing the panel
    // again brings it up to date.
    refreshCard();
    QWidget::showEvent(event);
    // The field being edited has the keyboard, not the first control of the
    // window, whatever the window was given before it was shown.
    if (m_statusStack->currentWidget() == m_statusField)
        m_statusField->setFocus(Qt::OtherFocusReason);
}

// Shows the texts as they stand now, uncommitted typing included, since the status field's
// textChanged handler calls this after each keystroke.
void SettingsView::refreshCard()
{
    // "You" is only what the label shows for an empty name; m_profileName stays empty, so it
    // cannot be published by mistake.
    m_nameLabel->setText(m_profileName.isEmpty() ? QStringLiteral("You") : m_profileName);
    const bool hasStatus = !m_statusText.isEmpty();
    m_statusLabel->setText(hasStatus ? m_statusText : QStringLiteral("Set a status..."));
    m_statusLabel->setColor(hasStatus ? SystemColors::secondaryLabel()
                                      : SystemColors::tertiaryLabel());
    const std::optional<QDateTime> updatedAt = m_store.userStatusUpdatedAt();
    // An age without a status would mean nothing, so both are needed. A status set 200 seconds ago
    // reads "· 3m ago".
    const bool showTime = hasStatus && updatedAt.has_value();
    m_timeLabel->setText(showTime
                             ? QStringLiteral("\u00B7 ") +
                                   relativeTimeText(*updatedAt, QDateTime::currentDateTimeUtc())
                             : QString());
    m_timeLabel->setVisible(showTime);
    m_pencil->setVisible(!m_isEditingStatus);
}

void SettingsView::refreshForm()
{
    m_goOnlineButton->setText(m_isGoingOnline ? QStringLiteral("Going online...")
                                              : QStringLiteral("Go Online"));
    m_goOnlineButton->setEnabled(canGoOnline());
    // The 28 is the column's left and right margins, 14 each, so the text gets the width that is
    // left inside them.
    showStoreProblem(m_goOnlineError, m_goOnlineErrorText, PanelStyle::scaled(panelWidth) - 28);
    // Readers say what went wrong on the controls a keyboard is on.
    const QString problem = m_goOnlineErrorText.value_or(QString());
    m_goOnlineButton->setAccessibleDescription(problem);
    m_nameField->setAccessibleDescription(problem);
}

void SettingsView::refreshStoreNote()
{
    // Without a service there is no store to have a problem, and the note stays hidden.
    const std::optional<BackendError> problem =
        m_service ? m_service->backend().storeProblem() : std::nullopt;
    QString note;
    // Only once online: before, the go-online form says what went wrong.
    if (problem && m_isOnline) {
        // A problem with a specific cause, or one that is not transient, is shown at once. Any
        // other waits for the timer: an outage that begins at 0 s and lasts shows its note at 10
        // s, and one over by 4 s is not seen. In a new panel the timer is not running, so a
        // problem already there shows immediately.
        if (problem->cause != BackendError::Cause::Other || !problem->isTransient())
            note = storeProblemText(*problem);
        else if (!m_offlineNoteDelay->isActive())
            note = offlineTryingAgainText;
    }
    showStoreProblem(m_storeNote, note.isEmpty() ? std::nullopt : std::optional<QString>(note),
                     PanelStyle::scaled(panelWidth) - 28);
}

// Exactly one of the two groups of rows is visible. The name label leaves the keyboard's path
// while offline, because the form's field is then the place to change the name.
void SettingsView::refreshOnline()
{
    m_offlineRows->setVisible(!m_isOnline);
    m_onlineRows->setVisible(m_isOnline);
    setActivatable(m_nameLabel, m_isOnline);
}

// The stack's current page is itself the state, so there is no separate flag to keep in step, as
// there is for the status.
bool SettingsView::isEditingName() const
{
    return m_nameStack->currentWidget() == m_nameEdit;
}
