// The seven pages and the actions behind their buttons, kept together so each
// page reads next to the state it shows: longer than the usual file on purpose.
#include "ui/OnboardingView.h"

#include "ui/OnboardingWidgets.h"

#include "BuildInfo.h"
#include "backend/FirebaseService.h"
#include "diagnostics/DebugLog.h"
#include "model/FriendStore.h"
#include "model/OnboardingState.h"
#include "model/Preferences.h"
#include "photo/PhotoFlow.h"
#include "platform/Notifier.h"
#include "ui/PanelWidgets.h"
#include "ui/SchemeHandler.h"
#include "ui/StoreProblemText.h"
#include "ui/SystemColors.h"

#include <QApplication>
#include <QClipboard>
#include <QDesktopServices>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QProcess>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

using namespace PanelStyle;
using namespace OnboardingStyle;

namespace {

void log(const QString &message)
{
    DebugLog::log(message);
}

// XDG_CURRENT_DESKTOP can hold a colon-separated list such as "ubuntu:GNOME", so the upper-cased
// value is searched for the desktop's name and not compared whole. The settings program is started
// detached and not waited for: true means that it started. Any other desktop, or an unset
// variable, gives false.
bool openDesktopNotificationSettings()
{
    const QString desktop = qEnvironmentVariable("XDG_CURRENT_DESKTOP").toUpper();
    if (desktop.contains(QLatin1String("GNOME")))
        return QProcess::startDetached(QStringLiteral("gnome-control-center"),
                                       {QStringLiteral("notifications")});
    if (desktop.contains(QLatin1String("KDE")))
        return QProcess::startDetached(QStringLiteral("systemsettings"),
                                       {QStringLiteral("kcm_notifications")});
    return false;
}

// The opener sits in a function-local static, so every view in the process shares it. It is
// returned by reference because setNotificationSettingsOpener() assigns through it.
OnboardingView::SettingsOpener &settingsOpener()
{
    static OnboardingView::SettingsOpener opener = openDesktopNotificationSettings;
    return opener;
}

} // namespace

// The state, store and preferences are taken by reference and must outlive the view. The service
// and notifier may be null, and the actions that need them test for that. The layout and the dots
// are made before the closing showStep() call, which uses both.
OnboardingView::OnboardingView(OnboardingState &onboardingState, FriendStore &store,
                               Preferences &preferences, FirebaseService *service,
                               Notifier *notifier, std::function<void()> onDismiss, QWidget *parent)
    : QWidget(parent), m_onboardingState(onboardingState), m_store(store),
      m_preferences(preferences), m_service(service), m_notifier(notifier),
      m_onDismiss(std::move(onDismiss)), m_photoFlow(new PhotoFlow(store, this))
{
    setFixedWidth(PanelStyle::scaled(viewWidth));
    m_column = new QVBoxLayout(this);
    m_column->setContentsMargins(0, 16, 0, 0);
    m_column->setSpacing(0);
    m_dots = new ProgressDots(totalSteps, this);
    m_column->addWidget(m_dots, 0, Qt::AlignHCenter);
    m_column->addSpacing(12);
    // The column now holds the dots at index 0, the space at 1 and this stretch at 2. rebuild()
    // inserts the page at index 2, which pushes the stretch to 3, so spare height collects below
    // the page. An item added ahead of the stretch means changing that index too.
    m_column->addStretch(1);

    // A stored step that names no step starts the flow again.
    const int stored = onboardingState.currentStep();
    // This runs before currentStepChanged is connected, so the correction does not itself start a
    // page change; the showStep() call at the end of the constructor shows the result.
    if (stored < Welcome || stored > Done)
        onboardingState.setCurrentStep(Welcome);

    // Buttons do not switch pages themselves: they write the step into the state, and this signal
    // brings the change back as an animated showStep(). A step set elsewhere on the same state
    // object takes the same path.
    connect(&onboardingState, &OnboardingState::currentStepChanged, this,
            [this](int step) { showStep(step, true); });
    // A new or removed photo changes which widgets the page has, the camera buttons or the picture
    // with Next, so refresh() is not enough and the page is built again.
    connect(&store, &FriendStore::userPhotoChanged, this, [this] {
        if (m_shownStep == Photo)
            rebuild();
    });
    // On the friend code step the friends list decides whether Next is visible; the page's widgets
    // stay the same, so a refresh is enough and the text in the field is kept.
    connect(&store, &FriendStore::friendsChanged, this, [this] { refresh(); });
    connect(m_photoFlow, &PhotoFlow::busyChanged, this, [this] { refresh(); });
    if (m_notifier) {
        connect(m_notifier, &Notifier::authorizationChanged, this,
                [this](Notifier::Authorization authorization) {
                    // Authorization may change when nobody pressed the button. Without this test
                    // such a change would push the user to the last step from wherever they are.
                    if (!m_awaitingNotificationAnswer)
                        return;
                    // Everything except Authorized counts as a refusal here, and
                    // finishNotificationAnswer() moves on in both cases.
                    const bool granted = authorization == Notifier::Authorization::Authorized;
                    finishNotificationAnswer(granted, granted
                                                          ? QStringLiteral("none")
                                                          : QStringLiteral("No notification server "
                                                                           "answered"));
                });
    }
    showStep(onboardingState.currentStep(), false);
}

OnboardingView::~OnboardingView() = default;

void OnboardingView::setNotificationSettingsOpener(SettingsOpener opener)
{
    // An empty function puts the desktop's own opener back, so the stored opener can always be
    // called.
    settingsOpener() = opener ? std::move(opener) : SettingsOpener(openDesktopNotificationSettings);
}

// Gives null for a name the current page did not register, since rebuild() empties the map before
// the next page fills it. Callers therefore test the result before using it.
QWidget *OnboardingView::part(const QString &name) const
{
    return m_parts.value(name).data();
}

// Cuts at the first space: "Ana Maria" gives "Ana", and a single word comes back whole. An empty
// name gives an empty string.
QString OnboardingView::firstName() const
{
    // The name as it was published: spaces typed before it are not part of it.
    const QString name = trimmedSpacesAndTabs(m_profileName);
    return name.split(QLatin1Char(' ')).value(0, name);
}

// Only records the step. The page follows through the currentStepChanged connection made in the
// constructor.
void OnboardingView::setStep(int step)
{
    m_onboardingState.setCurrentStep(step);
}

// Switches to a page: fills in stored values, takes a picture of the old page if the change is
// animated, builds the new one and fades between them. The picture has to be taken before
// rebuild(), which hides the old page and schedules its deletion.
void OnboardingView::showStep(int step, bool animated)
{
    if (step < Welcome || step > Done)
        step = Welcome;
    // Showing the current step again would throw away focus and cursor position for nothing. The
    // m_content test lets the very first call through, when no page exists yet.
    if (step == m_shownStep && m_content)
        return;
    m_shownStep = step;
    // From the sharing step on, what the going-online step stored is what the
    // flow shows, also after a restart.
    if (step >= ShareCode) {
        // Only empty values are filled from the preferences, so a code fetched or a name typed in
        // this run wins over the stored one. It happens before rebuild() because the share page
        // reads both while it is being built.
        if (m_inviteCode.isEmpty())
            m_inviteCode = m_preferences.string(PreferenceKey::inviteCode).value_or(QString());
        if (trimmedSpacesAndTabs(m_profileName).isEmpty())
            m_profileName = m_preferences.string(PreferenceKey::profileName).value_or(QString());
    }
    m_dots->setCurrent(m_onboardingState.currentStep());

    QWidget *old = m_content;
    // With the view hidden there is nothing to fade, so the pages are simply swapped.
    if (old && animated && isVisible()) {
        // The old page fades out over the new one fading in.
        auto *ghost = new QLabel(this);
        // The picture is independent of the old page, so it can go on fading after that page has
        // been deleted.
        ghost->setPixmap(old->grab());
        ghost->setGeometry(old->geometry());
        // Clicks pass through the fading picture to the page beneath it.
        ghost->setAttribute(Qt::WA_TransparentForMouseEvents);
        auto *effect = new QGraphicsOpacityEffect(ghost);
        ghost->setGraphicsEffect(effect);
        ghost->show();
        ghost->raise();
        // The effect and the animation both belong to the picture's label, so its deleteLater() at
        // the end of the fade cleans up all three.
        auto *fade = new QPropertyAnimation(effect, "opacity", ghost);
        fade->setDuration(fadeMs);
        fade->setStartValue(1.0);
        fade->setEndValue(0.0);
        connect(fade, &QPropertyAnimation::finished, ghost, &QObject::deleteLater);
        fade->start();
    }
    rebuild();
    if (animated && isVisible() && m_content) {
        auto *effect = new QGraphicsOpacityEffect(m_content);
        // The opacity is set to 0 before the effect is installed, so the new page does not flash
        // up at full strength before its fade starts.
        effect->setOpacity(0);
        m_content->setGraphicsEffect(effect);
        auto *fade = new QPropertyAnimation(effect, "opacity", m_content);
        fade->setDuration(fadeMs);
        fade->setStartValue(0.0);
        fade->setEndValue(1.0);
        QPointer<QWidget> content = m_content;
        connect(fade, &QPropertyAnimation::finished, content, [content] {
            // Installing a null effect deletes the old one, and the page is painted directly again
            // instead of through an opacity effect for as long as it is shown.
            if (content)
                content->setGraphicsEffect(nullptr);
        });
        fade->start(QAbstractAnimation::DeleteWhenStopped);
    }
    // Emitted last, so that a receiver finds the new page built and its parts registered.
    emit stepShown(step);
}

// Replaces the current page by a freshly built one for m_shownStep. What must survive a rebuild,
// such as typed text, pending flags and error texts, lives in members; the widgets are made from
// them again.
void OnboardingView::rebuild()
{
    if (m_content) {
        m_column->removeWidget(m_content);
        m_content->hide();
        // A rebuild can be started by a click on one of the old page's own buttons: Next calls
        // setStep(), which leads back here. Deleting at once would destroy the button while it is
        // still delivering that click, so the page is hidden now and deleted from the event loop.
        m_content->deleteLater();
    }
    // Several pages register the same names, "next" and "skip" among them. Emptying the map first
    // keeps a name from leading to a widget of the page before.
    m_parts.clear();
    // The badge is a child of the view and not of the page, so it does not go away with the page
    // and has to be removed here.
    if (m_copiedBadge)
        m_copiedBadge->deleteLater();
    m_copiedBadge = nullptr;
    switch (m_shownStep) {
    case Name:
        m_content = buildName();
        break;
    case Photo:
        m_content = buildPhoto();
        break;
    case ShareCode:
        m_content = buildShareCode();
        break;
    case EnterCode:
        m_content = buildEnterCode();
        break;
    case Notifications:
        m_content = buildNotifications();
        break;
    case Done:
        m_content = buildDone();
        break;
    default:
        m_content = buildWelcome();
        break;
    }
    // Dots, the space below them, the page, and what is left over.
    m_column->insertWidget(2, m_content);
    m_content->show();
    // Comes before the choice of focus, because it sets which buttons are enabled or hidden. Next
    // on the friend code page, for one, is hidden while there are no friends.
    refresh();
    // The keyboard starts on the step's field, else on its main button
    // (Return presses the button with the focus), in the popover, which gets
    // the keyboard back from the crop or camera window that led here.
    for (const char *name : {"nameField", "friendCodeField", "getStarted", "next", "choosePhoto",
                             "openCamera", "enableNotifications", "done"}) {
        QWidget *candidate = part(QString::fromLatin1(name));
        // isHidden() is tested instead of isVisible(): while the window is closed no child is
        // visible, yet the focus should still be set for when it opens. The first usable name
        // wins, so without a photo "choosePhoto" gets the focus ahead of "openCamera", and with
        // one it goes to "next".
        if (candidate && candidate->isEnabled() && !candidate->isHidden()) {
            candidate->setFocus(Qt::OtherFocusReason);
            break;
        }
    }
    // A window that is not showing is left alone, so a page built in the background does not take
    // the keyboard.
    if (window()->isVisible() && !window()->isActiveWindow())
        window()->activateWindow();
}

// As with the other build functions, the page is created as the view's child, its buttons are
// connected, and the widgets that refresh(), the focus choice or other callers look up are
// registered in m_parts. rebuild() puts the returned page into the column.
QWidget *OnboardingView::buildWelcome()
{
    QVBoxLayout *column;
    QWidget *page = stepColumn(14, this, &column);
    // The icon is asked for at 100 by 100 with a pixel ratio of 2, that is up to 200 by 200 real
    // pixels, so it stays sharp on high-density screens.
    const QImage icon = applicationIcon().pixmap(QSize(100, 100), 2.0).toImage();
    column->addWidget(new ClippedPicture(icon, 100, 22, page), 0, Qt::AlignHCenter);
    QLabel *title = label(QStringLiteral("Nookling"), 20, QFont::Bold, SystemColors::label(), page);
    title->setAlignment(Qt::AlignHCenter);
    column->addWidget(title);
    column->addWidget(
        secondaryText(QStringLiteral("Your friends, in your menu bar."), calloutSize, page));
    QPushButton *start = prominentButton(QStringLiteral("Get Started"), true, page);
    connect(start, &QPushButton::clicked, this, [this] { setStep(Name); });
    column->addWidget(start, 0, Qt::AlignHCenter);
    m_parts.insert(QStringLiteral("getStarted"), start);
    return page;
}

QWidget *OnboardingView::buildName()
{
    QVBoxLayout *column;
    QWidget *page = stepColumn(12, this, &column);
    column->addWidget(headline(QStringLiteral("Name, please"), page));
    column->addWidget(secondaryText(QStringLiteral("This is how you'll show up for friends."),
                                    captionSize, page));
    auto *field = new QLineEdit(page);
    field->setPlaceholderText(QStringLiteral("Your name"));
    field->setAccessibleName(QStringLiteral("Your name"));
    field->setMaxLength(maximumNameLength);
    field->setValidator(new SingleLineValidator(field));
    field->setFrame(false);
    field->setFont(PanelStyle::font(bodySize));
    // Restores what was typed before if the user comes back to this step. The textChanged
    // connection follows later, so this does not trigger a refresh on a half-built page.
    field->setText(m_profileName);
    field->setStyleSheet(QStringLiteral("QLineEdit { background: %1; border: 1px solid %2;"
                                        " border-radius: 8px; padding: 9px 11px; color: %3; }")
                             .arg(colorText(QColor(255, 255, 255, 15)))
                             .arg(colorText(QColor(255, 255, 255, 38)))
                             .arg(colorText(SystemColors::label())));
    column->addWidget(field);
    QPushButton *next = prominentButton(QStringLiteral("Next \u203A"), false, page);
    column->addWidget(next, 0, Qt::AlignHCenter);
    QLabel *error = label(QString(), captionSize, QFont::Normal, SystemColors::red(), page);
    error->setWordWrap(true);
    error->setAlignment(Qt::AlignHCenter);
    error->hide();
    column->addWidget(error);
    connect(field, &QLineEdit::textChanged, this, [this](const QString &text) {
        // The raw text is kept, so that spaces do not vanish under the user's fingers; it is
        // trimmed where it is used.
        m_profileName = text;
        refresh();
    });
    connect(field, &QLineEdit::returnPressed, this, [this] {
        // Return in the field does not go through the Next button, so the conditions that disable
        // the button are checked again here.
        if (!trimmedSpacesAndTabs(m_profileName).isEmpty() && !m_isGoingOnline)
            goOnline();
    });
    connect(next, &QPushButton::clicked, this, &OnboardingView::goOnline);
    m_parts.insert(QStringLiteral("nameField"), field);
    m_parts.insert(QStringLiteral("next"), next);
    m_parts.insert(QStringLiteral("goOnlineError"), error);
    return page;
}

// Has two forms: without a usable photo it offers the camera and a file, with one it shows the
// picture and Next. Neither button moves to the other form itself; the store's userPhotoChanged
// signal rebuilds the page.
QWidget *OnboardingView::buildPhoto()
{
    QVBoxLayout *column;
    QWidget *page = stepColumn(12, this, &column);
    column->addWidget(headline(QStringLiteral("Take Your Photo"), page));
    column->addWidget(secondaryText(
        QStringLiteral("Your face will appear in your friends' menu bars."), captionSize, page));
    QImage photo;
    // Stored bytes that cannot be decoded leave the image null, so they are treated like a missing
    // photo and the user can pick another.
    if (const std::optional<QByteArray> png = m_store.userPhoto())
        photo.loadFromData(*png);
    if (photo.isNull()) {
        QPushButton *camera = prominentButton(QStringLiteral("Open Camera"), true, page);
        const QIcon cameraIcon = QIcon::fromTheme(QStringLiteral("camera-photo"));
        // Where the icon theme has no camera icon, a camera emoji in the text stands in for it.
        if (cameraIcon.isNull())
            camera->setText(QStringLiteral("\U0001F4F7  ") + camera->text());
        else
            camera->setIcon(cameraIcon);
        camera->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        camera->setMinimumHeight(camera->sizeHint().height() + 8);
        connect(camera, &QPushButton::clicked, m_photoFlow, &PhotoFlow::openCamera);
        column->addWidget(camera);
        // Not every computer has a camera: a picture file does as well.
        QPushButton *choose = secondaryButton(QStringLiteral("Choose a Photo\u2026"), page);
        choose->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        connect(choose, &QPushButton::clicked, this,
                [this] { m_photoFlow->choosePhotoFromFile(window()); });
        column->addWidget(choose);
        m_parts.insert(QStringLiteral("openCamera"), camera);
        m_parts.insert(QStringLiteral("choosePhoto"), choose);
    } else {
        auto *picture = new ClippedPicture(photo, 64, -1, page);
        column->addWidget(picture, 0, Qt::AlignHCenter);
        QPushButton *next = prominentButton(QStringLiteral("Next \u203A"), false, page);
        connect(next, &QPushButton::clicked, this, [this] { setStep(ShareCode); });
        column->addWidget(next, 0, Qt::AlignHCenter);
        m_parts.insert(QStringLiteral("photo"), picture);
        m_parts.insert(QStringLiteral("next"), next);
    }
    return page;
}

// Relies on showStep() having filled m_inviteCode and the name beforehand, since the caption and
// the code button take them once, while the page is built.
QWidget *OnboardingView::buildShareCode()
{
    QVBoxLayout *column;
    QWidget *page = stepColumn(12, this, &column);
    column->addWidget(headline(QStringLiteral("Add friends"), page));
    QLabel *caption = secondaryText(
        firstName() + QStringLiteral(", only share this code with friends you trust."), captionSize,
        page);
    column->addWidget(caption);
    auto *code = new CopyCodeButton(page);
    code->setCode(m_inviteCode);
    connect(code, &QAbstractButton::clicked, this, &OnboardingView::copyInviteCode);
    column->addWidget(code);

    QPushButton *send = prominentButton(QStringLiteral("Send to a friend"), false, page);
    send->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    send->setText(QStringLiteral("\U0001F4AC  Send to a friend"));
    connect(send, &QPushButton::clicked, this, &OnboardingView::sendToFriend);
    column->addWidget(send);
    // Shown when the desktop has nothing to send the invitation with.
    m_sendFeedback =
        secondaryText(QStringLiteral("Copied \u2014 paste it in any chat"), captionSize, page);
    // Stays hidden until sendToFriend() has found neither a messaging nor a mail application to
    // use.
    m_sendFeedback->hide();
    column->addWidget(m_sendFeedback);
    column->addWidget(secondaryText(
        QStringLiteral("Friends will be able to see your location, status, activity and more."),
        captionSize, page));
    QPushButton *next = prominentButton(QStringLiteral("Next \u203A"), false, page);
    connect(next, &QPushButton::clicked, this, [this] { setStep(EnterCode); });
    column->addWidget(next, 0, Qt::AlignHCenter);

    // The badge hangs over the code's top edge; it is the view's child so
    // that nothing clips it.
    m_copiedBadge = new QLabel(QStringLiteral("Copied!"), this);
    m_copiedBadge->setTextFormat(Qt::PlainText);
    m_copiedBadge->setFont(PanelStyle::font(caption2Size, QFont::DemiBold));
    m_copiedBadge->setStyleSheet(
        QStringLiteral("QLabel { color: white; background: %1; border-radius: 4px;"
                       " padding: 4px 8px; }")
            .arg(colorText(SystemColors::green())));
    // The badge overlaps the code button, and clicks on the overlap should still reach the button.
    m_copiedBadge->setAttribute(Qt::WA_TransparentForMouseEvents);
    // No layout manages the badge, so it must be given its size here; placeCopiedBadge() uses its
    // width to centre it.
    m_copiedBadge->adjustSize();
    auto *effect = new QGraphicsOpacityEffect(m_copiedBadge);
    // Hidden with opacity 0 is the resting state placeCopiedBadge() recognises, so the refresh
    // after the build starts no fade.
    effect->setOpacity(0);
    m_copiedBadge->setGraphicsEffect(effect);
    m_copiedBadge->hide();

    m_parts.insert(QStringLiteral("caption"), caption);
    m_parts.insert(QStringLiteral("codeButton"), code);
    m_parts.insert(QStringLiteral("copiedBadge"), m_copiedBadge.data());
    m_parts.insert(QStringLiteral("sendToFriend"), send);
    m_parts.insert(QStringLiteral("sendFeedback"), m_sendFeedback.data());
    m_parts.insert(QStringLiteral("next"), next);
    return page;
}

QWidget *OnboardingView::buildEnterCode()
{
    QVBoxLayout *column;
    QWidget *page = stepColumn(12, this, &column);
    column->addWidget(headline(QStringLiteral("Have friends to add?"), page));
    column->addWidget(secondaryText(QStringLiteral("Enter a friend's invite code to add them."),
                                    captionSize, page));
    auto *row = new QHBoxLayout;
    row->setSpacing(4);
    auto *field = new QLineEdit(page);
    field->setPlaceholderText(QStringLiteral("Friend's code"));
    field->setAccessibleName(QStringLiteral("Your friend's invite code"));
    field->setFont(monospaceFont(bodySize));
    field->setMaxLength(maximumCodeLength);
    field->setValidator(new SingleLineValidator(field));
    // Set before textChanged is connected, like the name field, so a code typed earlier returns
    // without a refresh during the build.
    field->setText(m_friendCode);
    row->addWidget(field, 1);
    QPushButton *add = secondaryButton(QStringLiteral("Add"), page);
    row->addWidget(add);
    column->addLayout(row);
    QLabel *error = label(QString(), captionSize, QFont::Normal, SystemColors::red(), page);
    error->setWordWrap(true);
    column->addWidget(error);

    auto *buttons = new QHBoxLayout;
    QPushButton *skip = plainButton(QStringLiteral("Skip"), SystemColors::label(), page);
    buttons->addWidget(skip);
    buttons->addStretch(1);
    QPushButton *next = prominentButton(QStringLiteral("Next \u203A"), false, page);
    buttons->addWidget(next);
    column->addLayout(buttons);

    connect(field, &QLineEdit::textChanged, this, [this](const QString &text) {
        m_friendCode = text;
        refresh();
    });
    connect(field, &QLineEdit::returnPressed, this, [this] {
        // Return bypasses the Add button, so a running request is checked for here. A code that is
        // too short is turned away by addRemoteFriend() itself.
        if (!m_isAddingFriend)
            addRemoteFriend();
    });
    connect(add, &QPushButton::clicked, this, &OnboardingView::addRemoteFriend);
    connect(skip, &QPushButton::clicked, this, [this] { setStep(Notifications); });
    // Leads to the same step as Skip. refresh() shows this button once the store holds at least
    // one friend.
    connect(next, &QPushButton::clicked, this, [this] { setStep(Notifications); });
    m_parts.insert(QStringLiteral("friendCodeField"), field);
    m_parts.insert(QStringLiteral("add"), add);
    m_parts.insert(QStringLiteral("addFriendError"), error);
    m_parts.insert(QStringLiteral("skip"), skip);
    m_parts.insert(QStringLiteral("next"), next);
    return page;
}

// The form depends on m_notificationsGranted. Since an answer moves straight on to the last step,
// the "enabled" form appears when this step is built again after a grant.
QWidget *OnboardingView::buildNotifications()
{
    QVBoxLayout *column;
    QWidget *page = stepColumn(12, this, &column);
    column->addWidget(new SymbolView(SymbolView::Kind::Bell, SystemColors::yellow(), 40, page), 0,
                      Qt::AlignHCenter);
    column->addWidget(headline(QStringLiteral("Enable Notifications"), page));
    column->addWidget(secondaryText(
        QStringLiteral("Get notified when friends poke you or send messages."), captionSize, page));
    if (!m_notificationsGranted) {
        QPushButton *enable = prominentButton(QStringLiteral("Enable Notifications"), true, page);
        connect(enable, &QPushButton::clicked, this, &OnboardingView::enableNotifications);
        column->addWidget(enable, 0, Qt::AlignHCenter);
        QPushButton *skip =
            plainButton(QStringLiteral("Skip"), SystemColors::secondaryLabel(), page);
        connect(skip, &QPushButton::clicked, this, [this] { setStep(Done); });
        column->addWidget(skip, 0, Qt::AlignHCenter);
        m_parts.insert(QStringLiteral("enableNotifications"), enable);
        m_parts.insert(QStringLiteral("skip"), skip);
    } else {
        auto *enabledRow = new QHBoxLayout;
        enabledRow->setSpacing(4);
        enabledRow->addStretch(1);
        enabledRow->addWidget(
            new SymbolView(SymbolView::Kind::CheckCircle, SystemColors::green(), 14, page));
        enabledRow->addWidget(label(QStringLiteral("Notifications enabled"), calloutSize,
                                    QFont::Normal, SystemColors::green(), page));
        enabledRow->addStretch(1);
        column->addLayout(enabledRow);
        QPushButton *next = prominentButton(QStringLiteral("Next \u203A"), false, page);
        connect(next, &QPushButton::clicked, this, [this] { setStep(Done); });
        column->addWidget(next, 0, Qt::AlignHCenter);
        m_parts.insert(QStringLiteral("next"), next);
    }
    return page;
}

QWidget *OnboardingView::buildDone()
{
    QVBoxLayout *column;
    QWidget *page = stepColumn(12, this, &column);
    column->addWidget(
        new SymbolView(SymbolView::Kind::CheckCircle, SystemColors::green(), 40, page), 0,
        Qt::AlignHCenter);
    column->addWidget(headline(QStringLiteral("You're all set!"), page));
    column->addWidget(
        secondaryText(QStringLiteral("Your menu bar just got a lot more fun."), captionSize, page));
    auto *row = new QHBoxLayout;
    row->setContentsMargins(4, 0, 4, 0);
    row->addWidget(
        label(QStringLiteral("Launch at login"), 13, QFont::Normal, SystemColors::label(), page));
    row->addStretch(1);
    auto *toggle = new ToggleSwitch(page);
    toggle->setAccessibleName(QStringLiteral("Launch at login"));
    // The switch is set before its signal is connected. The choice is merely remembered in
    // m_launchAtLogin; finishOnboarding() passes it on.
    toggle->setChecked(m_launchAtLogin);
    connect(toggle, &QAbstractButton::toggled, this, [this](bool on) { m_launchAtLogin = on; });
    row->addWidget(toggle);
    column->addLayout(row);
    QPushButton *done = prominentButton(QStringLiteral("Done"), true, page);
    connect(done, &QPushButton::clicked, this, &OnboardingView::finishOnboarding);
    column->addWidget(done, 0, Qt::AlignHCenter);
    m_parts.insert(QStringLiteral("launchAtLogin"), toggle);
    m_parts.insert(QStringLiteral("done"), done);
    return page;
}

// Brings the existing widgets of the current page in line with the members without rebuilding, so
// a field keeps its text, cursor and focus while the user types. It may be called at any time: it
// acts on the shown step alone and tests each part it looks up.
void OnboardingView::refresh()
{
    const bool named = !trimmedSpacesAndTabs(m_profileName).isEmpty();
    switch (m_shownStep) {
    case Name:
        if (QWidget *next = part(QStringLiteral("next")))
            next->setEnabled(named && !m_isGoingOnline);
        if (auto *error = qobject_cast<QLabel *>(part(QStringLiteral("goOnlineError"))))
            showStoreProblem(error, m_goOnlineError, PanelStyle::scaled(viewWidth) - 32);
        break;
    case Photo:
        for (const char *name : {"openCamera", "choosePhoto"}) {
            if (QWidget *button = part(QLatin1String(name)))
                button->setEnabled(!m_photoFlow->isBusy());
        }
        break;
    case ShareCode:
        // The code button shows its copied state from the same flag that drives the badge, so the
        // two change together.
        if (auto *code = dynamic_cast<CopyCodeButton *>(part(QStringLiteral("codeButton"))))
            code->setCopied(m_showCopied);
        placeCopiedBadge();
        break;
    case EnterCode: {
        const QString code = trimmedSpacesAndTabs(m_friendCode);
        // Six characters are the least that is accepted, matching the "size() <= 5" test in
        // addRemoteFriend(): "AB12C" leaves the button disabled, "AB12CD" enables it. Spaces and
        // tabs around the code do not count.
        if (QWidget *add = part(QStringLiteral("add")))
            add->setEnabled(code.size() >= 6 && !m_isAddingFriend);
        if (auto *error = qobject_cast<QLabel *>(part(QStringLiteral("addFriendError")))) {
            error->setText(m_addFriendError.value_or(QString()));
            error->setVisible(m_addFriendError.has_value());
        }
        if (QWidget *next = part(QStringLiteral("next")))
            next->setVisible(!m_store.friends().isEmpty());
        break;
    }
    case Notifications:
        // The button is disabled while an answer is awaited, so that a second request cannot be
        // started.
        if (QWidget *enable = part(QStringLiteral("enableNotifications")))
            enable->setEnabled(!m_awaitingNotificationAnswer);
        break;
    default:
        break;
    }
}

// Moves the badge over the code button and fades it in or out to match m_showCopied. It runs on
// each refresh of the share page, so it has to do nothing more than move the badge when that state
// is already reached.
void OnboardingView::placeCopiedBadge()
{
    QWidget *code = part(QStringLiteral("codeButton"));
    if (!m_copiedBadge || !code)
        return;
    auto *effect = qobject_cast<QGraphicsOpacityEffect *>(m_copiedBadge->graphicsEffect());
    // The button's top centre is translated into the view's coordinates, as the badge is the
    // view's child. With a button 200 wide at (20, 100) that point is (120, 100), and a badge 60
    // wide goes to (90, 72).
    const QPoint topCentre = code->mapTo(this, QPoint(code->width() / 2, 0));
    m_copiedBadge->move(topCentre.x() - m_copiedBadge->width() / 2, topCentre.y() - 28);
    // At rest means visible at opacity 1 or hidden at opacity 0. The exact comparison works
    // because a finished fade ends on precisely those values.
    if (m_showCopied == m_copiedBadge->isVisible() && effect &&
        effect->opacity() == (m_showCopied ? 1.0 : 0.0))
        return;
    // Needed for the fade-out as well, which can be seen only while the badge is shown; it is
    // hidden when that fade ends.
    m_copiedBadge->show();
    m_copiedBadge->raise();
    if (!effect)
        return;
    auto *fade = new QPropertyAnimation(effect, "opacity", m_copiedBadge);
    fade->setDuration(fadeMs);
    // Starting from the present opacity lets a change in mid-fade carry on from there without a
    // jump.
    fade->setStartValue(effect->opacity());
    fade->setEndValue(m_showCopied ? 1.0 : 0.0);
    if (!m_showCopied) {
        QPointer<QLabel> badge = m_copiedBadge;
        connect(fade, &QPropertyAnimation::finished, badge, [this, badge] {
            // The flag is read again at the end of the fade: if the code was copied once more in
            // the meantime, the badge has to stay.
            if (badge && !m_showCopied)
                badge->hide();
        });
    }
    fade->start(QAbstractAnimation::DeleteWhenStopped);
}

// Checks and marks the start; runGoOnline() does the work. The running flag is set before the
// refresh so that Next is disabled at once, and an error from an earlier attempt disappears with
// the same refresh.
void OnboardingView::goOnline()
{
    const QString name = trimmedSpacesAndTabs(m_profileName);
    const std::optional<QByteArray> photo = m_store.userPhoto();
    log(QStringLiteral("goOnline() called, name='") + name + QStringLiteral("', photoData=") +
        (photo ? QString::number(photo->size()) + QStringLiteral(" bytes")
               : QStringLiteral("nil")));
    if (name.isEmpty()) {
        log(QStringLiteral("goOnline() aborted: name is empty"));
        return;
    }
    if (m_isGoingOnline)
        return;
    m_isGoingOnline = true;
    m_goOnlineError.reset();
    refresh();
    // The returned task is not kept. The coroutine runs on by itself and reports through the
    // members and goOnlineFinished.
    runGoOnline(name);
}

// Publishes the profile, then fetches the invite code, and stores the results only when both have
// worked. The name is taken by value because the coroutine outlives the caller's local variable.
QCoro::Task<> OnboardingView::runGoOnline(QString name)
{
    // The view can be destroyed while a request is under way. After each co_await this pointer
    // must be tested before any member is touched, and the coroutine ends silently if the view is
    // gone.
    QPointer<OnboardingView> self(this);
    QPointer<FirebaseService> service = m_service;
    // Every path that ends with the view still alive has to take this back by one, as both the
    // success and the failure branch do.
    ++m_runningTasks;
    BackendError failure;
    log(QStringLiteral("Creating/updating profile..."));
    if (!service) {
        failure = noBackendError();
    } else {
        const Completion published = co_await service->publishProfile(name, m_store.userPhoto());
        if (!self)
            co_return;
        if (!published.ok()) {
            // The failures do not return here; they fall through to the shared ending below, which
            // resets the flags and shows the error.
            failure = published.error();
        } else if (!service) {
            failure = noBackendError();
        } else {
            log(QStringLiteral("Profile created, fetching invite code..."));
            const Outcome<QString> code = co_await service->fetchOrCreateInviteCode();
            if (!self)
                co_return;
            if (!code.ok()) {
                failure = code.error();
            } else {
                log(QStringLiteral("Got invite code: ") + code.value());
                m_inviteCode = code.value();
                // Written after both requests have succeeded, so a failure halfway leaves the
                // stored name, code and online mark as they were. Trying again then publishes the
                // profile anew.
                m_preferences.setString(PreferenceKey::profileName, name);
                m_preferences.setString(PreferenceKey::inviteCode, code.value());
                m_preferences.setBoolean(PreferenceKey::isOnline, true);
                --m_runningTasks;
                // Cleared before the step changes and the signal goes out, so whoever reacts to
                // either sees the operation as finished.
                m_isGoingOnline = false;
                setStep(Photo);
                refresh();
                emit goOnlineFinished(true);
                co_return;
            }
        }
    }
    log(QStringLiteral("GO ONLINE FAILED: ") + failure.description);
    --m_runningTasks;
    m_isGoingOnline = false;
    // Turned into the form showStoreProblem() displays. The step is unchanged, so the user stays
    // on the name page and can press Next again.
    m_goOnlineError = storeProblemText(failure);
    refresh();
    emit goOnlineFinished(false);
}

// Normalises the typed code before the length test: " ab12cd " becomes "AB12CD", has six
// characters and goes through. As in goOnline(), the flag blocks a second request while one is
// running.
void OnboardingView::addRemoteFriend()
{
    const QString code = trimmedSpacesAndTabs(m_friendCode).toUpper();
    log(QStringLiteral("addRemoteFriend() called, code='") + code + QStringLiteral("'"));
    if (code.size() <= 5) {
        log(QStringLiteral("addRemoteFriend() aborted: code too short"));
        return;
    }
    if (m_isAddingFriend)
        return;
    m_isAddingFriend = true;
    m_addFriendError.reset();
    refresh();
    runAddFriend(code);
}

// Looks the code up, rules out the user's own account and then creates the friendship. The code is
// passed by value so that it stays valid across the suspensions.
QCoro::Task<> OnboardingView::runAddFriend(QString code)
{
    QPointer<OnboardingView> self(this);
    QPointer<FirebaseService> service = m_service;
    ++m_runningTasks;
    // The one ending for every outcome while the view exists. It captures this, so after a
    // co_await it may be called only once self has been tested. The flag is cleared before the
    // refresh, which can then enable Add again.
    const auto finish = [this](const std::optional<QString> &error) {
        m_addFriendError = error;
        m_isAddingFriend = false;
        --m_runningTasks;
        refresh();
        emit addFriendFinished();
    };
    const QString failed = QStringLiteral("Failed to add friend");
    log(QStringLiteral("Looking up user by invite code..."));
    if (!service) {
        log(QStringLiteral("ADD FRIEND FAILED: No backend is available"));
        finish(failed);
        co_return;
    }
    const Outcome<std::optional<FirebaseService::FoundUser>> found =
        co_await service->findUserByInviteCode(code);
    if (!self)
        co_return;
    // A failed lookup and a lookup that found nobody are different results: the first carries an
    // error, the second succeeds with an empty optional. They give the user different messages.
    if (!found.ok()) {
        log(QStringLiteral("ADD FRIEND FAILED: ") + found.error().description);
        finish(failed);
        co_return;
    }
    if (!found.value()) {
        log(QStringLiteral("No user found with code '") + code + QStringLiteral("'"));
        finish(QStringLiteral("No user found with that code"));
        co_return;
    }
    const FirebaseService::FoundUser user = *found.value();
    log(QStringLiteral("Found user: ") + user.name + QStringLiteral(" (") + user.userId +
        QStringLiteral(")"));
    // Has to come before createFriendship(), so that entering one's own code does not create a
    // friendship with oneself. The service is tested again because it may have gone during the
    // lookup.
    if (!service || user.userId == service->userId()) {
        log(QStringLiteral("That's the user's own code"));
        finish(QStringLiteral("That's your own code!"));
        co_return;
    }
    log(QStringLiteral("Adding friend..."));
    const Completion created = co_await service->createFriendship(user.userId);
    if (!self)
        co_return;
    if (!created.ok()) {
        log(QStringLiteral("ADD FRIEND FAILED: ") + created.error().description);
        finish(failed);
        co_return;
    }
    log(QStringLiteral("Friend added successfully"));
    // The member is cleared directly because the user may have moved to another step during the
    // request, and then there is no field. If there is one, clearing it triggers a refresh while
    // the running flag is still set, and finish() does the last one.
    m_friendCode.clear();
    if (auto *field = qobject_cast<QLineEdit *>(part(QStringLiteral("friendCodeField"))))
        field->clear();
    finish(std::nullopt);
}

// Puts the bare code on the clipboard and raises the flag from which refresh() shows the badge and
// the button's copied state.
void OnboardingView::copyInviteCode()
{
    QClipboard *clipboard = QGuiApplication::clipboard();
    clipboard->clear();
    clipboard->setText(m_inviteCode);
    m_showCopied = true;
    refresh();
    // Every copy starts its own timer; the first to fire ends the badge.
    QTimer::singleShot(copiedMs, this, [this] {
        // The view is the timer's context object, so this does not run once the view has been
        // destroyed.
        m_showCopied = false;
        refresh();
    });
}

QString OnboardingView::invitationText(const QString &code)
{
    return QStringLiteral("Join me on Nookling so we can hang in each other's menu bars! My "
                          "invite code is ") +
           code;
}

// The second argument lists the characters to leave alone besides letters, digits and "-._~". A
// space becomes "%20", "%" becomes "%25" and "#" becomes "%23", while the apostrophe and
// exclamation mark of the invitation stay readable.
QByteArray OnboardingView::encodedForQuery(const QString &text)
{
    // Everything a URL query may hold as it is stays; the rest is encoded.
    return QUrl::toPercentEncoding(text, QByteArrayLiteral("!$&'()*+,;=:@/?"));
}

// Strict parsing makes the URL invalid if a character in it is not allowed, instead of repairing
// it silently; sendToFriend() tests isValid() before opening it.
QUrl OnboardingView::smsUrl(const QString &text)
{
    return QUrl(QStringLiteral("sms:&body=") + QString::fromLatin1(encodedForQuery(text)),
                QUrl::StrictMode);
}

// Names no recipient, so the user chooses one in the mail program: "Hi all" gives
// "mailto:?body=Hi%20all".
QUrl OnboardingView::mailtoUrl(const QString &text)
{
    return QUrl(QStringLiteral("mailto:?body=") + QString::fromLatin1(encodedForQuery(text)),
                QUrl::StrictMode);
}

// The text and both URLs are made up front and captured by value, so each fallback offers the same
// invitation whenever the answers about the handlers arrive.
void OnboardingView::sendToFriend()
{
    const QString text = invitationText(m_inviteCode);
    const QUrl sms = smsUrl(text);
    const QUrl mail = mailtoUrl(text);
    // Hides the note from an earlier attempt, which would otherwise claim a copy that this click
    // has not made.
    if (m_sendFeedback)
        m_sendFeedback->hide();
    // A text message where the desktop can send one, else an e-mail, else
    // the invitation on the clipboard, said under the button.
    SchemeHandler::ask(this, QStringLiteral("sms"), [this, sms, mail, text](bool hasSmsHandler) {
        // A registered handler is not enough: if the URL is invalid or cannot be opened, the code
        // goes on to the next way of sending.
        if (hasSmsHandler && sms.isValid() && QDesktopServices::openUrl(sms))
            return;
        SchemeHandler::ask(this, QStringLiteral("mailto"), [this, mail, text](bool hasMailHandler) {
            if (hasMailHandler && mail.isValid() && QDesktopServices::openUrl(mail))
                return;
            // The whole invitation is copied here, unlike copyInviteCode(), which copies the code
            // alone.
            QGuiApplication::clipboard()->setText(text);
            log(QStringLiteral("Send to a friend: no application for sms: or mailto:; "
                               "the invitation is on the clipboard"));
            // The share page may have been replaced by the time the answer comes, so the label is
            // tested again.
            if (m_sendFeedback)
                m_sendFeedback->show();
        });
    });
}

// Takes one of three ways: a denied authorization opens the desktop's settings, a missing notifier
// counts as a refusal at once, and otherwise the request is sent and the answer comes through
// authorizationChanged.
void OnboardingView::enableNotifications()
{
    if (m_awaitingNotificationAnswer)
        return;
    if (m_notifier && m_notifier->authorization() == Notifier::Authorization::Denied) {
        // Nothing shows notifications: the desktop's settings are where to
        // change that.
        settingsOpener()();
        // The flow moves on whether or not a settings program could be opened, so an unknown
        // desktop does not hold the user on this step.
        setStep(Done);
        return;
    }
    if (!m_notifier) {
        finishNotificationAnswer(false, QStringLiteral("No notification service"));
        return;
    }
    // Set before the request, because the authorizationChanged handler drops any answer that
    // arrives while this flag is off, even one given during the call itself.
    m_awaitingNotificationAnswer = true;
    refresh();
    m_notifier->requestAuthorization();
}

// Records the answer and goes to the last step, also after a refusal, since notifications are
// optional. Clearing the flag first means that later authorization changes are ignored again.
void OnboardingView::finishNotificationAnswer(bool granted, const QString &error)
{
    m_awaitingNotificationAnswer = false;
    log(QStringLiteral("Notification permission: granted=") +
        (granted ? QStringLiteral("true") : QStringLiteral("false")) + QStringLiteral(", error=") +
        error);
    m_notificationsGranted = granted;
    setStep(Done);
    refresh();
}

void OnboardingView::finishOnboarding()
{
    // The login choice is announced before onboarding is marked complete, so listeners have it by
    // the time they react to the end of the flow.
    emit launchAtLoginChosen(m_launchAtLogin);
    m_onboardingState.completeOnboarding();
}
