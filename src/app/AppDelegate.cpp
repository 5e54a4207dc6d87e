#include "app/AppDelegate.h"

#include "BuildInfo.h"
#include "animations/ItemAnimation.h"
#include "animations/ScreenFlashWindow.h"
#include "app/AppImageMove.h"
#include "app/FriendListUpdater.h"
#include "app/NoteNotification.h"
#include "app/Notifier.h"
#include "app/StatusItem.h"
#include "backend/BackendSession.h"
#include "backend/FirebaseService.h"
#include "diagnostics/DebugLogWindow.h"
#include "ui/FriendMenu.h"
#include "ui/LeaveNoteAlert.h"
#include "ui/PopoverWindow.h"
#include "ui/RemoveFriendAlert.h"
#include "ui/RootPopoverView.h"

#include <QApplication>
#include <QCursor>
#include <QDir>
#include <QFontMetricsF>
#include <QGuiApplication>
#include <QIcon>
#include <QMenu>
#include <QMessageBox>
#include <QPainter>
#include <QProcess>
#include <QPushButton>
#include <QScreen>
#include <QSet>
#include <QSysInfo>
#include <QSystemTrayIcon>
#include <QTimer>

#include <algorithm>
#include <chrono>

using namespace std::chrono_literals;

namespace {

void log(const QString &message)
{
    DebugLogWindow::log(message);
}

QIcon applicationIcon()
{
    QIcon icon;
    icon.addFile(QStringLiteral(":/icons/nookling-22.png"), QSize(22, 22));
    icon.addFile(QStringLiteral(":/icons/nookling-44.png"), QSize(44, 44));
    return icon;
}

QString instanceLockPath(const Profile &profile)
{
    const QString dir = profile.runtimeDir();
    return dir.isEmpty() ? QString() : dir + QStringLiteral("/instance.lock");
}

// Where a menu for a tray item pops up: just below the item, or at the pointer
// when the tray does not tell where the item is.
QPoint menuPosition(const QRect &itemGeometry)
{
    if (itemGeometry.isEmpty())
        return QCursor::pos();
    return QPoint(itemGeometry.left(), itemGeometry.top() + itemGeometry.height() + 5);
}

// A poke sent in the background; its outcome is not looked at.
QCoro::Task<> sendPokeDetached(QPointer<FirebaseService> service, QString to, QString animation,
                               std::optional<QString> message)
{
    if (!service)
        co_return;
    co_await service->sendPoke(std::move(to), std::move(animation), std::move(message));
}

// Ends a friendship in the background; its outcome is not looked at.
QCoro::Task<> removeFriendshipDetached(QPointer<FirebaseService> service, QString friendUserId)
{
    if (!service)
        co_return;
    co_await service->removeFriendship(std::move(friendUserId));
}

std::optional<Friend> friendWithId(const QList<Friend> &friends, const QUuid &id)
{
    for (const Friend &f : friends)
        if (f.id == id)
            return f;
    return std::nullopt;
}

std::chrono::milliseconds toMilliseconds(double seconds)
{
    return std::chrono::milliseconds(qRound64(seconds * 1000));
}

} // namespace

AppDelegate::AppDelegate(const Profile &profile, std::unique_ptr<BackendSession> backend,
                         std::unique_ptr<Notifier> notifier, QObject *parent)
    : QObject(parent), m_profile(profile), m_preferences(profile.settingsFile()),
      m_store(std::make_unique<FriendStore>(profile.applicationSupportDir(), m_preferences)),
      m_backend(std::move(backend)), m_popover(std::make_unique<PopoverWindow>()),
      m_onboardingState(std::make_unique<OnboardingState>(m_preferences)),
      m_notifier(std::move(notifier)), m_instanceGuard(instanceLockPath(profile))
{
    m_backend->setLocalUser(m_store->userId(), m_preferences);
}

AppDelegate::~AppDelegate()
{
    // Items first: they refer to nothing else, but must leave the tray before
    // the application object goes.
    qDeleteAll(m_friendStatusItems);
    m_friendStatusItems.clear();
    delete m_mainStatusItem;
    delete m_applicationMenu;
    qDeleteAll(m_activeFlashWindows);
}

void AppDelegate::applicationDidFinishLaunching()
{
    if (!offerMoveToApplications())
        return;

    DebugLogWindow::shared().showWindow();
    log(QStringLiteral("applicationDidFinishLaunching started"));
    log(QStringLiteral("Bundle ID: ") + QString::fromUtf8(BuildInfo::appId));
    const QString buildNumber = QString::fromUtf8(BuildInfo::buildNumber);
    log(QStringLiteral("Bundle version: ") +
        (buildNumber.isEmpty() ? QStringLiteral("nil") : buildNumber));
    log(QSysInfo::prettyProductName());

    terminateOtherInstances();

    log(QStringLiteral("Setting up menu bar status item..."));
    m_mainStatusItem = new StatusItem(this);
    m_mainStatusItem->setIcon(applicationIcon());
    m_mainStatusItem->setToolTip(QStringLiteral("Nookling"));
    connect(m_mainStatusItem, &StatusItem::leftClicked, this, [this] { togglePopover(false); });
    connect(m_mainStatusItem, &StatusItem::rightClicked, this, [this] { togglePopover(true); });
    // On this desktop every item is its own button.
    log(QStringLiteral("Status item created: true, button: true"));
    if (!QSystemTrayIcon::isSystemTrayAvailable())
        log(QStringLiteral("No system tray yet: the items appear when a tray starts"));

    configurePopover();
    log(QStringLiteral("Popover configured"));

    log(QStringLiteral("userId: ") + m_store->userId());
    log(QStringLiteral("Friends count: ") + QString::number(m_store->friends().size()));
    log(QStringLiteral("Onboarding completed: ") +
        (m_onboardingState->isCompleted() ? QStringLiteral("true") : QStringLiteral("false")));

    refreshFriendItems(m_store->friends());
    connect(
        m_store.get(), &FriendStore::friendsChanged, this,
        [this](const QList<Friend> &friends) { refreshFriendItems(friends); },
        Qt::QueuedConnection);

    log(QStringLiteral("Setting up Firebase auth & listeners..."));
    signInAndStart();

    connect(m_store.get(), &FriendStore::userPhotoChanged, this,
            &AppDelegate::handleUserPhotoChanged, Qt::QueuedConnection);

    connect(m_onboardingState.get(), &OnboardingState::isCompletedChanged, this,
            &AppDelegate::applyPopoverBehavior, Qt::QueuedConnection);

    m_notifier->requestAuthorization();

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

bool AppDelegate::offerMoveToApplications()
{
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
    m_instanceGuard.acquire();
}

void AppDelegate::configurePopover()
{
    m_popover->setContentSize(QSize(300, 500));
    applyPopoverBehavior(m_onboardingState->isCompleted());
    m_popover->setContentView(new RootPopoverView(*m_onboardingState, *m_store));
}

void AppDelegate::applyPopoverBehavior(bool onboardingCompleted)
{
    m_popover->setBehavior(onboardingCompleted ? PopoverWindow::Behavior::Transient
                                               : PopoverWindow::Behavior::ApplicationDefined);
}

void AppDelegate::showPopover()
{
    if (m_popover->isShown())
        return;
    m_popover->showAnchoredTo(m_mainStatusItem ? m_mainStatusItem->geometry() : QRect());
}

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
    const std::optional<Friend> sender = m_store->friendWithRemoteUserId(from);
    if (!sender)
        return;
    if (message) {
        showNoteNotification(*m_notifier, *sender, *message, noteAttachmentDirectory());
        return;
    }
    // Pokes that arrive together (those that waited while the user was away
    // come in one delivery) play once per friend, the latest: each would
    // replace the one before at once anyway.
    if (m_pendingPokeFriends.isEmpty())
        QTimer::singleShot(0, this, &AppDelegate::playPendingIncomingPokes);
    if (!m_pendingPokes.contains(sender->id))
        m_pendingPokeFriends.append(sender->id);
    m_pendingPokes.insert(sender->id, animation);
}

void AppDelegate::playPendingIncomingPokes()
{
    const QList<QUuid> friends = std::exchange(m_pendingPokeFriends, {});
    const QHash<QUuid, QString> pokes = std::exchange(m_pendingPokes, {});
    for (const QUuid &friendId : friends)
        playPoke(pokes.value(friendId), friendId, false);
}

void AppDelegate::handleUserPhotoChanged(const std::optional<QByteArray> &photo)
{
    if (!photo)
        return;

    const QString name = m_preferences.string(PreferenceKey::profileName).value_or(QString());
    if (!name.isEmpty())
        publishProfile(name, *photo);

    const int step = m_onboardingState->currentStep();
    if (!m_onboardingState->isCompleted() && (step == 2 || step == 3)) {
        m_onboardingState->setCurrentStep(4);
        QTimer::singleShot(300ms, this, &AppDelegate::showPopover);
    }
}

QCoro::Task<> AppDelegate::publishProfile(QString name, QByteArray photo)
{
    // Whether it worked is not looked at: the next photo change tries again.
    co_await m_backend->publishProfile(std::move(name), std::move(photo));
}

void AppDelegate::showArrowOverlay()
{
    // The arrow that points a first-time user at the item is not drawn yet.
}

QString AppDelegate::friendToolTip(const Friend &friendRecord)
{
    if (friendRecord.status && !friendRecord.status->isEmpty())
        return friendRecord.name + QStringLiteral(" \u2014 ") + *friendRecord.status;
    return friendRecord.name;
}

void AppDelegate::refreshFriendItems(const QList<Friend> &friends)
{
    QSet<QUuid> ids;
    for (const Friend &f : friends)
        ids.insert(f.id);

    for (auto it = m_friendStatusItems.begin(); it != m_friendStatusItems.end();) {
        if (!ids.contains(it.key())) {
            delete it.value();
            it = m_friendStatusItems.erase(it);
        } else {
            ++it;
        }
    }

    for (const Friend &f : friends) {
        StatusItem *&item = m_friendStatusItems[f.id];
        if (!item) {
            item = new StatusItem(this);
            connect(item, &StatusItem::leftClicked, this,
                    [this, item] { friendItemClicked(item, false); });
            connect(item, &StatusItem::rightClicked, this,
                    [this, item] { friendItemClicked(item, true); });
        }
        item->setImage(makeFriendItemImage(f.imageData, f.bgColor));
        item->setToolTip(friendToolTip(f));
    }
}

void AppDelegate::togglePopover(bool rightClick)
{
    if (rightClick) {
        if (!m_applicationMenu) {
            m_applicationMenu = new QMenu;
            m_applicationMenu->addAction(QStringLiteral("Quit"),
                                         QKeySequence(QStringLiteral("Ctrl+Q")), qApp,
                                         &QCoreApplication::quit);
        }
        m_applicationMenu->popup(
            menuPosition(m_mainStatusItem ? m_mainStatusItem->geometry() : QRect()));
        return;
    }
    if (m_popover->isShown()) {
        m_popover->hide();
        return;
    }
    showPopover();
}

void AppDelegate::friendItemClicked(StatusItem *item, bool rightClick)
{
    const QUuid friendId = m_friendStatusItems.key(item);
    if (friendId.isNull() || !item)
        return;
    const std::optional<Friend> f = friendWithId(m_store->friends(), friendId);
    if (!f)
        return;
    m_popover->hide();

    if (m_friendMenu)
        m_friendMenu->close();
    QMenu *menu = rightClick ? FriendMenu::buildRemoveMenu(*f, *this)
                             : FriendMenu::build(*f, QDateTime::currentDateTimeUtc(), *this);
    // Built afresh on every click; gone once closed and its action has run.
    connect(menu, &QMenu::aboutToHide, menu, &QObject::deleteLater);
    m_friendMenu = menu;
    menu->popup(menuPosition(item->geometry()));
}

void AppDelegate::pokeFromMenu(QAction *sender)
{
    const std::optional<PokePayload> payload = FriendMenu::pokePayload(sender);
    if (!payload)
        return;
    playPoke(payload->animation, payload->friendId, true);
}

void AppDelegate::leaveMessageFromMenu(QObject *sender)
{
    const std::optional<QUuid> friendId = FriendMenu::friendIdPayload(sender);
    if (!friendId)
        return;
    for (QObject *ancestor = sender ? sender->parent() : nullptr; ancestor;
         ancestor = ancestor->parent()) {
        if (auto *menu = qobject_cast<QMenu *>(ancestor)) {
            menu->close();
            break;
        }
    }
    const std::optional<Friend> f = friendWithId(m_store->friends(), *friendId);
    if (!f || !f->remoteUserId)
        return;
    const std::optional<QString> note = LeaveNoteAlert::ask(f->name);
    if (!note)
        return;
    if (FirebaseService *service = firebaseService())
        sendPokeDetached(service, *f->remoteUserId, QStringLiteral("message"), *note);
}

void AppDelegate::colorFromMenu(QObject *sender)
{
    const std::optional<ColorDotPayload> payload = FriendMenu::colorDotPayload(sender);
    if (!payload)
        return;
    // The selected dot again clears the colour.
    const QString color =
        payload->color == payload->currentColor ? QStringLiteral("none") : payload->color;
    m_store->setColor(color, payload->friendId);
}

void AppDelegate::removeFromMenu(QAction *sender)
{
    const std::optional<QUuid> friendId = FriendMenu::friendIdPayload(sender);
    if (!friendId)
        return;
    const std::optional<Friend> f = friendWithId(m_store->friends(), *friendId);
    if (!RemoveFriendAlert::confirm(f ? std::optional<QString>(f->name) : std::nullopt))
        return;
    removeFriend(*friendId);
}

void AppDelegate::removeFriend(const QUuid &friendId)
{
    const std::optional<Friend> f = friendWithId(m_store->friends(), friendId);
    if (f && f->remoteUserId) {
        if (FirebaseService *service = firebaseService()) {
            service->removeProfileListener(*f->remoteUserId);
            removeFriendshipDetached(service, *f->remoteUserId);
        }
    }
    QList<Friend> friends = m_store->friends();
    friends.removeIf([&](const Friend &other) { return other.id == friendId; });
    m_store->setFriends(friends);
    m_store->save();
}

void AppDelegate::pokeMenuWillHighlight(QAction *action)
{
    if (!m_mainStatusItem)
        return;
    const std::optional<PokePayload> payload = FriendMenu::pokePayload(action);
    if (payload)
        runItemAnimation(payload->animation, m_mainStatusItem, true);
    else
        resetItemAnimation(m_mainStatusItem);
}

void AppDelegate::pokeMenuDidClose()
{
    if (m_mainStatusItem)
        resetItemAnimation(m_mainStatusItem);
}

void AppDelegate::playPoke(const QString &name, const QUuid &friendId, bool sendToFriend)
{
    StatusItem *item = m_friendStatusItems.value(friendId);
    if (!item)
        return;

    if (sendToFriend) {
        const QList<Friend> friends = m_store->friends();
        const auto found = std::find_if(friends.begin(), friends.end(),
                                        [&](const Friend &f) { return f.id == friendId; });
        if (found != friends.end() && found->remoteUserId) {
            if (FirebaseService *service = m_backend->firebaseService())
                sendPokeDetached(service, *found->remoteUserId, name, std::nullopt);
        }
    }

    runItemAnimation(name, item, false);

    // Only the reset of the latest animation on the item runs: an earlier
    // poke's reset must not cut a later poke short.
    const quint64 generation = item->animationPlayer().generation();
    QTimer::singleShot(toMilliseconds(pokeSettleDelay(name) + 0.1), Qt::PreciseTimer, this,
                       [this, friendId, generation] {
                           StatusItem *current = m_friendStatusItems.value(friendId);
                           if (current && current->animationPlayer().generation() == generation)
                               resetItemAnimation(current);
                       });
}

void AppDelegate::runItemAnimation(const QString &name, StatusItem *item, bool looping)
{
    if (!item)
        return;
    ItemAnimationPlayer &layer = item->animationPlayer();
    layer.removeAllAnimations();
    layer.setZPosition(9999);

    std::optional<ItemAnimation> animation = AnimationCatalogue::animation(name, looping);
    if (!animation)
        return;

    if (!looping) {
        const AnimationSideEffects effects = AnimationCatalogue::sideEffects(name);
        if (effects.unclip)
            unclipItem(item);
        // The strobe shows the item's picture at the size the flash draws it.
        std::optional<QImage> itemPicture;
        for (const ScreenFlashRequest &flash : effects.flashes) {
            std::optional<QImage> image;
            if (flash.image == ScreenFlashRequest::Image::Gift) {
                image = makeGiftImage(flash.giftText);
            } else if (flash.image == ScreenFlashRequest::Image::ItemImage) {
                if (!itemPicture) {
                    const QScreen *screen = QGuiApplication::primaryScreen();
                    const QSize size = screen ? screen->size() : QSize(400, 400);
                    const QImage picture =
                        item->picture(qMax(1, qMin(size.width(), size.height()) / 2));
                    itemPicture = picture;
                }
                if (!itemPicture->isNull())
                    image = itemPicture;
            }
            if (flash.delay <= 0) {
                showScreenFlash(flash.color, flash.pulseCount, image, flash.duration);
            } else {
                QTimer::singleShot(
                    toMilliseconds(flash.delay), Qt::PreciseTimer, this, [this, flash, image] {
                        showScreenFlash(flash.color, flash.pulseCount, image, flash.duration);
                    });
            }
        }
    }
    if (const std::optional<Transform3D> perspective = AnimationCatalogue::sublayerTransform(name))
        layer.setSublayerTransform(*perspective);

    layer.addAnimation(*animation);
}

void AppDelegate::resetItemAnimation(StatusItem *item)
{
    if (!item)
        return;
    ItemAnimationPlayer &layer = item->animationPlayer();
    layer.removeAllAnimations();
    layer.setZPosition(0);
    layer.setSublayerTransform(Transform3D::identity());
    reclipItem(item);
}

void AppDelegate::unclipItem(StatusItem *item)
{
    if (item)
        item->animationPlayer().setMasksToBounds(false);
}

void AppDelegate::reclipItem(StatusItem *item)
{
    if (item)
        item->animationPlayer().setMasksToBounds(true);
}

double AppDelegate::pokeSettleDelay(const QString &name)
{
    return AnimationCatalogue::pokeSettleDelay(name);
}

QImage AppDelegate::makeGiftImage(const QString &text)
{
    constexpr int side = 120;
    constexpr qreal ratio = 2; // drawn at twice the resolution: it is shown large
    QImage image(QSize(side, side) * ratio, QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(ratio);
    image.fill(Qt::transparent);
    QFont font = QGuiApplication::font();
    font.setPixelSize(96);
    QPainter painter(&image);
    painter.setFont(font);
    painter.setRenderHint(QPainter::TextAntialiasing);
    const QFontMetricsF metrics(font);
    const QSizeF textSize = metrics.size(Qt::TextSingleLine, text);
    const QPointF origin((side - textSize.width()) * 0.5, (side - textSize.height()) * 0.5);
    painter.drawText(QRectF(origin, textSize), Qt::TextSingleLine, text);
    return image;
}

void AppDelegate::showScreenFlash(const QColor &color, int flashPulseCount,
                                  const std::optional<QImage> &image, double duration)
{
    QScreen *screen = QGuiApplication::primaryScreen();
    if (!screen || m_activeFlashWindows.size() >= maximumFlashWindows)
        return;
    auto *window = new ScreenFlashWindow(screen, color, flashPulseCount, image, duration);
    m_activeFlashWindows.append(window);
    connect(window, &ScreenFlashWindow::finished, this, [this, window] {
        window->hide();
        m_activeFlashWindows.removeAll(window);
        window->deleteLater();
    });
    window->start();
    emit screenFlashShown(window);
}
