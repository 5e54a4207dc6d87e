/*
 * Ties the application's parts together and orders their life. The constructor wires them to each
 * other; start-up then runs in stages: the user's own icon, the friends' list, the popover and
 * friend items that need that list, and at last sign-in and the backend listeners. Later events
 * arrive as Qt signals and tray callbacks, are matched here to a friend or to the onboarding
 * state, and go on to the part that does the work. Shutdown is ordered too, with a requested reset
 * run as the last step of the destructor's body.
 */
#include "app/AppDelegate.h"

#include "BuildInfo.h"
#include "animations/ItemAnimation.h"
#include "animations/ScreenFlashWindow.h"
#include "app/AppImageMove.h"
#include "app/ApplicationMenu.h"
#include "app/ArrowOverlay.h"
#include "app/Autostart.h"
#include "app/FriendItems.h"
#include "app/FriendListUpdater.h"
#include "app/ItemMenus.h"
#include "app/NoteNotification.h"
#include "app/PokePlayer.h"
#include "app/StatusItem.h"
#include "backend/Backend.h"
#include "backend/BackendSession.h"
#include "backend/FirebaseService.h"
#include "diagnostics/DebugLog.h"
#include "platform/Notifier.h"
#include "ui/DebugLogWindow.h"
#include "ui/NoTrayNotice.h"
#include "ui/PopoverWindow.h"
#include "ui/RootPopoverView.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QIcon>
#include <QMessageBox>
#include <QProcess>
#include <QPushButton>
#include <QScreen>
#include <QSysInfo>
#include <QTimer>

#include <chrono>
#include <cstdio>

using namespace std::chrono_literals;

namespace {

void log(const QString &message)
{
    DebugLog::log(message);
}

// The two files are the same nominal 22-pixel icon at scale 1 and scale 2 (2 × 22 = 44), so QIcon
// can choose the nearer one instead of stretching a single bitmap.
QIcon applicationIcon()
{
    QIcon icon;
    icon.addFile(QStringLiteral(":/icons/nookling-22.png"), QSize(22, 22));
    icon.addFile(QStringLiteral(":/icons/nookling-44.png"), QSize(44, 44));
    return icon;
}

// An empty runtime directory gives an empty path. Without that test the result would be
// "/instance.lock", a file in the root directory; with "/run/user/1000/app" it is
// "/run/user/1000/app/instance.lock".
QString instanceLockPath(const Profile &profile)
{
    const QString dir = profile.runtimeDir();
    return dir.isEmpty() ? QString() : dir + QStringLiteral("/instance.lock");
}

} // namespace

// Members are built in the order the class declares them, not the order of this list.
// m_preferences has to stay declared before m_store and m_onboardingState, which both take a
// reference to it here. Loading::OnRequest leaves the friends' list unread until
// applicationDidFinishLaunching calls startLoading().
AppDelegate::AppDelegate(const Profile &profile, std::unique_ptr<BackendSession> backend,
                         std::unique_ptr<Notifier> notifier, QObject *parent)
    : QObject(parent), m_profile(profile), m_preferences(profile.settingsFile()),
      m_store(std::make_unique<FriendStore>(profile.applicationSupportDir(), m_preferences, nullptr,
                                            FriendStore::Loading::OnRequest)),
      m_backend(std::move(backend)), m_popover(std::make_unique<PopoverWindow>()),
      m_onboardingState(std::make_unique<OnboardingState>(m_preferences)),
      m_notifier(std::move(notifier)), m_instanceGuard(instanceLockPath(profile)),
      m_friendItems(std::make_unique<FriendItems>()),
      m_arrowOverlay(std::make_unique<ArrowOverlay>())
{
    m_backend->setLocalUser(m_store->userId(), m_preferences);
    // The handler returns the coroutine's task to the backend session. Both strings are taken by
    // value and moved on, so the coroutine owns them across its suspensions.
    m_backend->setAccountReplacedHandler([this](QString lost, QString replacement) {
        return publishProfileForNewAccount(std::move(lost), std::move(replacement));
    });
    // The service is looked up at each call instead of being kept as a pointer, so both users
    // below get whatever m_backend has at that moment, including null. The lambda dereferences
    // m_backend, so its holders must be gone before startAfresh() resets it; the destructor keeps
    // that order.
    const auto service = [this] { return firebaseService(); };
    m_pokePlayer = std::make_unique<PokePlayer>(*m_store, *m_friendItems, service);
    m_itemMenus = std::make_unique<ItemMenus>(
        *m_store, *m_friendItems, *m_pokePlayer, *m_popover, [this] { return m_mainStatusItem; },
        service);
    // ApplicationMenu gets a reference to an object still under construction: m_noTrayNotice is
    // null at this point and the signals below are not connected, so its constructor must not rely
    // on either.
    m_applicationMenu = std::make_unique<ApplicationMenu>(*this);
    // FriendItems asks for a menu through this callback, which reaches into m_itemMenus. The
    // destructor therefore drops m_friendItems while m_itemMenus still exists.
    m_friendItems->setMenuSource(
        [this](const QUuid &friendId) { return m_itemMenus->exportedMenu(friendId); });
    m_noTrayNotice = std::make_unique<NoTrayNotice>();
    // Queued, so the notice finishes handling its own event before the application begins to quit.
    connect(m_noTrayNotice.get(), &NoTrayNotice::quitRequested, qApp, &QCoreApplication::quit,
            Qt::QueuedConnection);
    connect(m_friendItems.get(), &FriendItems::clicked, this, &AppDelegate::friendItemClicked);
    connect(m_pokePlayer.get(), &PokePlayer::screenFlashShown, this,
            &AppDelegate::screenFlashShown);
}

AppDelegate::~AppDelegate()
{
    // Items first: they refer to nothing else, but must leave the tray before
    // the application object goes.
    m_friendItems.reset();
    // The item is also a QObject child of this object and would otherwise go only in the base
    // destructor, after the members. Deleting it by hand takes it off the parent's list, so it is
    // not deleted twice; the null matters because ItemMenus, still alive here, reads this pointer
    // through its callback.
    delete m_mainStatusItem;
    m_mainStatusItem = nullptr;
    m_applicationMenu.reset();
    m_itemMenus.reset();
    // PokePlayer and ItemMenus hold the callback that dereferences m_backend, so both have to be
    // gone before startAfresh() below resets it.
    m_pokePlayer.reset();
    m_arrowOverlay.reset();
    m_noTrayNotice.reset();
    if (m_freshStartRequested)
        startAfresh();
}

// Only sets a flag and quits. The reset itself waits for the destructor, so
// applicationWillTerminate() can still use a working backend and the store's last saves can finish
// first.
void AppDelegate::restartAsFreshInstallation()
{
    m_freshStartRequested = true;
    QCoreApplication::quit();
}

// Called at the end of the destructor's body, when the items and menus are gone but m_store and
// m_profile still exist. The order matters: the updater holds a reference to the backend's
// service, the session must have stopped before its stored account is forgotten, and the new copy
// is started last so that it finds the account already removed.
void AppDelegate::startAfresh()
{
    // Nothing may use the backend once it is gone.
    delete m_friendListUpdater;
    m_friendListUpdater = nullptr;
    m_backend.reset();
    // The account and the queue of writes not yet delivered, both the old user's.
    Backend::forgetStoredAccount(m_profile.backendDir());
    // The new copy need not stop this one: it is ending.
    m_instanceGuard = InstanceGuard(QString());
    if (m_relauncher) {
        m_relauncher();
        return;
    }
    // The first argument is the program's own name, which startDetached supplies itself: ["app",
    // "x"] is passed on as ["x"]. The test for an empty list is needed because removeFirst()
    // requires an element.
    QStringList arguments = QCoreApplication::arguments();
    if (!arguments.isEmpty())
        arguments.removeFirst();
    if (!QProcess::startDetached(Autostart::currentProgram(), arguments))
        std::fprintf(stderr, "nookling: could not start again after the reset\n");
}

void AppDelegate::applicationDidFinishLaunching()
{
    // False means a moved copy has been launched and this one is about to quit. Nothing has been
    // set up yet, so m_mainStatusItem stays null, and the methods that can run later check for
    // that.
    if (!offerMoveToApplications())
        return;

    DebugLogWindow::shared().showWindow();
    log(QStringLiteral("applicationDidFinishLaunching started"));
    log(QStringLiteral("Bundle ID: ") + QString::fromUtf8(BuildInfo::appId));
    const QString buildNumber = QString::fromUtf8(BuildInfo::buildNumber);
    log(QStringLiteral("Bundle version: ") +
        (buildNumber.isEmpty() ? QStringLiteral("nil") : buildNumber));
    log(QSysInfo::prettyProductName());

    // Other instances are dealt with before this one creates its tray item or touches the backend.
    terminateOtherInstances();

    log(QStringLiteral("Setting up menu bar status item..."));
    // Each profile's item is its own to trays that remember items by name.
    m_mainStatusItem = new StatusItem(
        this, m_profile.isDefault() ? QStringLiteral("nookling")
                                    : QStringLiteral("nookling-profile-") + m_profile.name());
    m_mainStatusItem->setIcon(applicationIcon());
    // With two profiles running, each own item says whose it is.
    m_mainStatusItem->setToolTip(
        m_profile.isDefault() ? QStringLiteral("Nookling")
                              : QStringLiteral("Nookling (profile %1)").arg(m_profile.name()));
    connect(m_mainStatusItem, &StatusItem::leftClicked, this, [this] { togglePopover(false); });
    connect(m_mainStatusItem, &StatusItem::rightClicked, this, [this] { togglePopover(true); });
    // A function is handed over instead of a finished menu, so the menu is built when the item
    // asks for one.
    m_mainStatusItem->setMenuSource([this] { return m_applicationMenu->createMenu(); });
    // On this desktop every item is its own button.
    log(QStringLiteral("Status item created: true, button: true"));
    const TrayHostWatcher::Kind tray = m_mainStatusItem->trayIcon()->kind();
    log(QStringLiteral("Tray: ") + TrayHostWatcher::kindName(tray));
    // The present state is handled here by hand, because the connection below reports only later
    // changes. Without this test a start with no tray at all would show no notice.
    if (tray == TrayHostWatcher::Kind::None) {
        log(QStringLiteral("No system tray yet: the items appear when a tray starts"));
        m_noTrayNotice->start();
    }
    connect(m_mainStatusItem->trayIcon(), &TrayIcon::kindChanged, this,
            &AppDelegate::trayKindChanged);

    // The rest uses the friends' list, read off the main thread from now
    // on: the own icon has gone to the tray with nothing else running.
    m_store->whenLoaded(this, [this] { finishLaunching(); });
    m_store->startLoading();
}

void AppDelegate::finishLaunching()
{
    // Sets the popover's content view, and with it lets left clicks on the own icon open the
    // popover.
    configurePopover();
    log(QStringLiteral("Popover configured"));
    // The first opening's one-time work, done once start-up is over rather
    // than after the first click.
    QTimer::singleShot(popoverPrepareDelayMs, this, [this] { m_popover->prepare(); });

    log(QStringLiteral("userId: ") + m_store->userId());
    log(QStringLiteral("Friends count: ") + QString::number(m_store->friends().size()));
    log(QStringLiteral("Onboarding completed: ") +
        (m_onboardingState->isCompleted() ? QStringLiteral("true") : QStringLiteral("false")));

    // The list as loaded is shown once directly, since the signal connected below tells only of
    // later changes. That connection is queued, so a change made deep inside a store call or a
    // menu action reaches the items after that code has returned.
    refreshFriendItems(m_store->friends());
    connect(
        m_store.get(), &FriendStore::friendsChanged, this,
        [this](const QList<Friend> &friends) { refreshFriendItems(friends); },
        Qt::QueuedConnection);

    log(QStringLiteral("Setting up Firebase auth & listeners..."));
    // Started once this sequence is over, as a task of its own: even when it
    // need not wait for the backend, its lines follow the sequence's.
    QTimer::singleShot(0, this, [this] { signInAndStart(); });

    connect(m_store.get(), &FriendStore::userPhotoChanged, this,
            &AppDelegate::handleUserPhotoChanged, Qt::QueuedConnection);

    connect(m_onboardingState.get(), &OnboardingState::isCompletedChanged, this,
            &AppDelegate::applyPopoverBehavior, Qt::QueuedConnection);

    m_notifier->requestAuthorization();

    // The half second lets the tray take in the new item before its position is asked for;
    // showArrowOverlayOnceItemIsPlaced() copes when that is not enough.
    if (!m_onboardingState->isCompleted()) {
        log(QStringLiteral("Showing onboarding arrow overlay"));
        QTimer::singleShot(500ms, this, &AppDelegate::showArrowOverlay);
    }
}

void AppDelegate::applicationWillTerminate()
{
    m_backend->goOffline();
    // Saves are written off the main thread: the last one reaches the disk
    // before the process ends (bounded, as the offline write is).
    m_store->waitForSaves(FriendStore::quitSaveTimeoutMs);
}

// Returns true whenever start-up should go on in this process: no offer is due, the user declines
// or closes the question, or the move fails. Only a completed move returns false, after the moved
// copy has been launched.
bool AppDelegate::offerMoveToApplications()
{
    // The AppImage runtime sets this variable to the path of the image file. In any other kind of
    // installation it is normally unset and the string is empty.
    const QString appImage = qEnvironmentVariable("APPIMAGE");
    const QString home = QDir::homePath();
    if (!AppImageMove::shouldOffer(appImage, home))
        return true;

    QMessageBox question;
    question.setIcon(QMessageBox::Question);
    question.setText(QStringLiteral("Move to Applications?"));
    question.setInformativeText(
        QStringLiteral("Nookling works best from your Applications folder. Move it there now?"));
    QPushButton *move =
        question.addButton(QStringLiteral("Move to Applications"), QMessageBox::AcceptRole);
    question.addButton(QStringLiteral("Not Now"), QMessageBox::RejectRole);
    question.setDefaultButton(move);
    question.exec();
    // Compared by pointer, so closing the dialog counts as "Not Now". The button belongs to the
    // dialog, so this comparison has to happen while `question` is still in scope.
    if (question.clickedButton() != move)
        return true;

    const QString destination = AppImageMove::destination(home);
    QString error;
    if (!AppImageMove::move(appImage, destination, &error)) {
        QMessageBox failure;
        failure.setIcon(QMessageBox::Warning);
        failure.setText(QStringLiteral("Couldn't move app"));
        failure.setInformativeText(
            QStringLiteral("Please drag Nookling to your Applications folder manually."));
        failure.exec();
        return true;
    }

    QStringList arguments = QCoreApplication::arguments();
    if (!arguments.isEmpty())
        arguments.removeFirst();
    QProcess::startDetached(destination, arguments);
    // Posted instead of called, so the quit is handled once the event loop has control again and
    // the caller has returned on the false result.
    QTimer::singleShot(0, qApp, &QCoreApplication::quit);
    return false;
}

void AppDelegate::terminateOtherInstances()
{
    const QList<qint64> others = m_instanceGuard.otherInstances();
    log(QStringLiteral("Other running instances: ") + QString::number(others.size()));
    if (!others.isEmpty()) {
        log(QStringLiteral("Terminating old instances..."));
        InstanceGuard::terminate(others, 500ms);
        log(QStringLiteral("Old instances terminated"));
    }
    // Taken after the others have been told to end, and also when none was found, so that a later
    // start can find this instance in its turn.
    m_instanceGuard.acquire();
}

// Runs once, after the friends' list has loaded. The view receives the service pointer as it is
// now, possibly null, unlike PokePlayer and ItemMenus, which ask again at each use.
void AppDelegate::configurePopover()
{
    m_popover->setContentSize(QSize(300, 500));
    applyPopoverBehavior(m_onboardingState->isCompleted());
    auto *root = new RootPopoverView(*m_onboardingState, *m_store, m_preferences, firebaseService(),
                                     m_notifier.get(), [this] { m_popover->hide(); });
    // The last onboarding step's switch goes through the same autostart entry
    // as the application menu's toggle.
    connect(root, &RootPopoverView::launchAtLoginChosen, this,
            [this](bool enable) { m_applicationMenu->setLaunchAtLogin(enable); });
    m_popover->setContentView(root);
}

// Used for the first set-up and again on every change of the onboarding state, in both directions:
// going back to "not completed" restores ApplicationDefined.
void AppDelegate::applyPopoverBehavior(bool onboardingCompleted)
{
    m_popover->setBehavior(onboardingCompleted ? PopoverWindow::Behavior::Transient
                                               : PopoverWindow::Behavior::ApplicationDefined);
}

void AppDelegate::showPopover()
{
    // Besides a click, the timer in handleUserPhotoChanged() calls this, so the popover may
    // already be open; it then stays where it is. With no tray item an empty rectangle is passed
    // as the anchor.
    if (m_popover->isShown())
        return;
    m_popover->showAnchoredTo(m_mainStatusItem ? m_mainStatusItem->anchor() : QRect());
}

// A coroutine whose task the caller drops; it carries on from the event loop when the sign-in
// answers. A failed sign-in is logged and does not stop it: the listeners and the monitor are
// started, and backendStarted is emitted, either way.
QCoro::Task<> AppDelegate::signInAndStart()
{
    if (m_backend->hasCurrentUser()) {
        log(QStringLiteral("Already signed in: ") +
            m_backend->currentUserId().value_or(QStringLiteral("nil")));
    } else {
        const BackendSession::SignInResult result = co_await m_backend->signInAnonymously();
        if (result.error) {
            log(QStringLiteral("AUTH FAILED: ") + result.error->description +
                QStringLiteral(" (code: ") + QString::number(result.error->code) +
                QStringLiteral(")"));
            log(QStringLiteral("Full error: ") + result.error->fullDescription);
        } else {
            log(QStringLiteral("Signed in anonymously: ") +
                result.userId.value_or(QStringLiteral("nil")));
        }
    }

    startBackendListeners();
    log(QStringLiteral("Firestore listeners started"));

    m_backend->startActivityMonitor();
    log(QStringLiteral("Activity monitor started"));
    emit backendStarted();
}

void AppDelegate::startBackendListeners()
{
    FirebaseService *service = firebaseService();
    if (!service)
        return;
    service->startFriendshipListener();
    service->startPokeListener();

    // The updater doubles as the mark that the signals are connected. A second call restarts the
    // listeners above but skips this block; connecting again would deliver each poke twice.
    if (!m_friendListUpdater) {
        m_friendListUpdater = new FriendListUpdater(*m_store, *service, this);
        connect(service, &FirebaseService::incomingPoke, this, &AppDelegate::handleIncomingPoke,
                Qt::QueuedConnection);
        connect(service, &FirebaseService::friendAdded, m_friendListUpdater,
                &FriendListUpdater::handleFriendAdded, Qt::QueuedConnection);
        connect(service, &FirebaseService::friendRemoved, m_friendListUpdater,
                &FriendListUpdater::handleFriendRemoved, Qt::QueuedConnection);
        connect(service, &FirebaseService::friendProfileUpdated, m_friendListUpdater,
                &FriendListUpdater::handleFriendProfileUpdated, Qt::QueuedConnection);
    }

    for (const Friend &f : m_store->friends()) {
        // Friends without a backend id have no profile to follow. The second test makes repeated
        // calls harmless: an id that already has a listener gets no other.
        if (f.remoteUserId && !service->profileListeners().contains(*f.remoteUserId))
            service->startProfileListener(*f.remoteUserId);
    }
}

FirebaseService *AppDelegate::firebaseService()
{
    return m_backend->firebaseService();
}

void AppDelegate::handleIncomingPoke(const QString &from, const QString &animation,
                                     const std::optional<QString> &message)
{
    // `from` is a backend user id, while the items and the player use the friend's local id, so
    // the sender is looked up first and sender->id is used from here on.
    const std::optional<Friend> sender = m_store->friendWithRemoteUserId(from);
    if (!sender)
        return;
    // The presence of a message decides, not its length: an empty string still counts as a note,
    // and `animation` is then ignored.
    if (message) {
        showNoteNotification(*m_notifier, *sender, *message, noteAttachmentDirectory(),
                             m_friendItems->photo(sender->id));
        return;
    }
    m_pokePlayer->playIncomingPoke(sender->id, animation);
}

void AppDelegate::handleUserPhotoChanged(const std::optional<QByteArray> &photo)
{
    // A removed photo arrives as an empty optional: nothing is published and the onboarding step
    // stays put.
    if (!photo)
        return;

    // A missing name and an empty one are treated alike. Before the user has a name the photo is
    // not published from here, but the step below still advances.
    const QString name = m_preferences.string(PreferenceKey::profileName).value_or(QString());
    if (!name.isEmpty())
        publishProfile(name, *photo);

    // A photo taken on the photo step moves the flow on to sharing the invite
    // code, never past it: that step is where a new user first sees the code
    // a friend needs.
    if (!m_onboardingState->isCompleted() && m_onboardingState->currentStep() == 2) {
        m_onboardingState->setCurrentStep(3);
        QTimer::singleShot(300ms, this, &AppDelegate::showPopover);
    }
}

// The parameters are values because the caller does not wait: references could dangle once the
// coroutine suspends and handleUserPhotoChanged() returns.
QCoro::Task<> AppDelegate::publishProfile(QString name, QByteArray photo)
{
    // Whether it worked is not looked at: the next photo change tries again.
    co_await m_backend->publishProfile(std::move(name), std::move(photo));
}

QCoro::Task<> AppDelegate::publishProfileForNewAccount(QString lostAccount, QString newAccount)
{
    log(QStringLiteral("Backend lost account %1: signed up again as %2")
            .arg(lostAccount, newAccount));
    FirebaseService *service = firebaseService();
    const QString name = m_preferences.string(PreferenceKey::profileName).value_or(QString());
    // Before onboarding named the user there was no profile to publish.
    if (!service || name.isEmpty())
        co_return;
    // This object can be destroyed while the coroutine is suspended, so `self` is tested after
    // every co_await, before any member is touched. A new co_await in this function needs the same
    // test.
    QPointer<AppDelegate> self(this);
    const Completion published = co_await service->publishProfile(name, m_store->userPhoto());
    if (!self)
        co_return;
    // The profile comes first and its failure ends the whole attempt. A failed status write
    // further down is only logged, and the invite code is still fetched.
    if (!published.ok()) {
        log(QStringLiteral("Publishing the profile again failed: ") +
            published.error().fullDescription());
        co_return;
    }
    if (const std::optional<QString> status = m_preferences.string(PreferenceKey::userStatus)) {
        const Completion statusWritten = co_await service->updateStatus(*status);
        if (!self)
            co_return;
        if (!statusWritten.ok())
            log(QStringLiteral("Publishing the status again failed: ") +
                statusWritten.error().fullDescription());
    }
    // The empty store had no code for the user: the one just published is
    // the code friends now need.
    const Outcome<QString> code = co_await service->fetchOrCreateInviteCode();
    if (!self)
        co_return;
    // The stored code is replaced only on success; after a failure the preference keeps its former
    // value.
    if (code.ok())
        m_preferences.setString(PreferenceKey::inviteCode, code.value());
    log(QStringLiteral("Profile published again for user ") + m_store->userId());
}

void AppDelegate::showArrowOverlay()
{
    showArrowOverlayOnceItemIsPlaced(20);
}

// Each call either gives up, waits for a tray, tries again later or shows the arrow. The state is
// read afresh every time, because the user may open the popover or finish onboarding between two
// attempts.
void AppDelegate::showArrowOverlayOnceItemIsPlaced(int attemptsLeft)
{
    // Not once the popover is open: the user has found the item already.
    if (!m_mainStatusItem || m_popover->isShown() || m_onboardingState->isCompleted())
        return;
    const TrayHostWatcher::Kind tray = m_mainStatusItem->trayIcon()->kind();
    if (tray == TrayHostWatcher::Kind::None) {
        // Shown once a tray appears (see trayKindChanged).
        m_arrowWaitsForTray = true;
        log(QStringLiteral("Onboarding arrow waits: no tray shows the icon yet"));
        return;
    }
    QRect place = m_mainStatusItem->anchor();
    // Starting from 20 with 250 ms between attempts, the wait lasts at most about 20 × 250 ms = 5
    // s. Other kinds of tray are not waited for: an empty place leads straight to the panel's
    // edge.
    if (place.isEmpty() && tray == TrayHostWatcher::Kind::Embedded && attemptsLeft > 0) {
        // An XEmbed tray places the item a moment after it is created.
        QTimer::singleShot(250ms, this, [this, attemptsLeft] {
            showArrowOverlayOnceItemIsPlaced(attemptsLeft - 1);
        });
        return;
    }
    // Reached with an empty place when the tray is not an embedded one or the attempts have run
    // out. The full and the available screen area differ where a panel reserves space, which is
    // what the fallback works from.
    if (place.isEmpty()) {
        QScreen *screen = QGuiApplication::primaryScreen();
        if (!screen)
            return;
        place = ArrowOverlay::panelEdgePlace(screen->geometry(), screen->availableGeometry());
        log(QStringLiteral("Onboarding arrow: the tray does not say where the icon is; "
                           "pointing at the panel's edge"));
    }
    // Cleared only here, when the arrow is really shown. If the tray vanishes again during the
    // half second after trayKindChanged(), the request is still pending for the next one.
    m_arrowWaitsForTray = false;
    m_arrowOverlay->show(place);
}

void AppDelegate::trayKindChanged(TrayHostWatcher::Kind kind)
{
    log(QStringLiteral("Tray: ") + TrayHostWatcher::kindName(kind));
    if (kind == TrayHostWatcher::Kind::None) {
        m_noTrayNotice->start();
        return;
    }
    m_noTrayNotice->stop();
    if (m_arrowWaitsForTray && !m_onboardingState->isCompleted())
        QTimer::singleShot(500ms, this, &AppDelegate::showArrowOverlay);
}

void AppDelegate::dismissArrowOverlay()
{
    m_arrowOverlay->dismiss();
}

QString AppDelegate::friendToolTip(const Friend &friendRecord)
{
    return FriendItems::toolTip(friendRecord);
}

void AppDelegate::refreshFriendItems(const QList<Friend> &friends)
{
    m_friendItems->refresh(friends);
}

const QHash<QUuid, StatusItem *> &AppDelegate::friendStatusItems() const
{
    return m_friendItems->items();
}

// A right click is handled first, so the application menu opens even while the friends' list is
// loading. The order of the left-click tests matters as well: an open popover is closed, one that
// has just closed by itself stays closed, and only then is it opened.
void AppDelegate::togglePopover(bool rightClick)
{
    if (rightClick) {
        m_applicationMenu->showApplicationMenu();
        return;
    }
    // A click on the own icon while start-up is still reading the friends'
    // list: the popover has nothing to show yet.
    if (!m_popover->contentView())
        return;
    if (m_popover->isShown()) {
        m_popover->hide();
        return;
    }
    // Trays that take the activation on a click (GNOME's) close the popover
    // before the click arrives: that click was meant to close it.
    if (m_popover->justClosedByDeactivation())
        return;
    // The arrow has done its work once the user clicks the item, so it is removed before the
    // popover appears.
    if (m_arrowOverlay->arrowWindow())
        dismissArrowOverlay();
    showPopover();
}

QMenu *AppDelegate::applicationMenu() const
{
    return m_applicationMenu->menu();
}

QMenu *AppDelegate::friendMenu() const
{
    return m_itemMenus->friendMenu();
}

// Receives FriendItems::clicked for every friend; `item` tells whose item it was.
void AppDelegate::friendItemClicked(StatusItem *item, bool rightClick)
{
    m_itemMenus->friendItemClicked(item, rightClick);
}

void AppDelegate::pokeFromMenu(QAction *sender)
{
    m_itemMenus->pokeFromMenu(sender);
}

void AppDelegate::leaveMessageFromMenu(QObject *sender)
{
    m_itemMenus->leaveMessageFromMenu(sender);
}

void AppDelegate::colorFromMenu(QObject *sender)
{
    m_itemMenus->colorFromMenu(sender);
}

void AppDelegate::removeFromMenu(QAction *sender)
{
    m_itemMenus->removeFromMenu(sender);
}

void AppDelegate::removeFriend(const QUuid &friendId)
{
    m_itemMenus->removeFriend(friendId);
}

void AppDelegate::pokeMenuWillHighlight(QAction *action)
{
    m_itemMenus->pokeMenuWillHighlight(action);
}

void AppDelegate::pokeMenuDidClose()
{
    m_itemMenus->pokeMenuDidClose();
}

// For pokes started on this side. Incoming ones go from handleIncomingPoke() to playIncomingPoke()
// on the same player, without passing through here.
void AppDelegate::playPoke(const QString &name, const QUuid &friendId, bool sendToFriend)
{
    m_pokePlayer->playPoke(name, friendId, sendToFriend);
}

void AppDelegate::runItemAnimation(const QString &name, StatusItem *item, bool looping)
{
    m_pokePlayer->runItemAnimation(name, item, looping);
}

void AppDelegate::resetItemAnimation(StatusItem *item)
{
    m_pokePlayer->resetItemAnimation(item);
}

void AppDelegate::unclipItem(StatusItem *item)
{
    m_pokePlayer->unclipItem(item);
}

void AppDelegate::reclipItem(StatusItem *item)
{
    m_pokePlayer->reclipItem(item);
}

double AppDelegate::pokeSettleDelay(const QString &name)
{
    return AnimationCatalogue::pokeSettleDelay(name);
}

QImage AppDelegate::makeGiftImage(const QString &text)
{
    return PokePlayer::makeGiftImage(text);
}

void AppDelegate::showScreenFlash(const QColor &color, int flashPulseCount,
                                  const std::optional<QImage> &image, double duration)
{
    m_pokePlayer->showScreenFlash(color, flashPulseCount, image, duration);
}

// Passes on PokePlayer's reference without copying the list. The player is destroyed in this
// class's destructor, so the reference must not be kept beyond that.
const QList<ScreenFlashWindow *> &AppDelegate::activeFlashWindows() const
{
    return m_pokePlayer->activeFlashWindows();
}
