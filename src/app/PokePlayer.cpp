/*
 * Pokes from both directions end in playPoke, which starts the animation through runItemAnimation
 * and schedules resetItemAnimation for when it has settled. Incoming pokes first gather in a list
 * and a hash that one zero-delay timer empties. The timed reset finds its item by friend id again
 * instead of keeping a pointer. Flash windows stay in m_activeFlashWindows while they run, which
 * serves both as the count for the limit and as the record of what the destructor still has to
 * delete.
 */
#include "app/PokePlayer.h"

#include "animations/ItemAnimation.h"
#include "animations/ScreenFlashWindow.h"
#include "app/DetachedCalls.h"
#include "app/FriendItems.h"
#include "app/StatusItem.h"
#include "model/FriendStore.h"

#include <QFontMetricsF>
#include <QGuiApplication>
#include <QPainter>
#include <QScreen>
#include <QTimer>

#include <algorithm>
#include <chrono>

namespace {

// Rounds to the nearest millisecond instead of cutting off: 0.0126 s is 12.6 ms and becomes 13.
std::chrono::milliseconds toMilliseconds(double seconds)
{
    return std::chrono::milliseconds(qRound64(seconds * 1000));
}

} // namespace

PokePlayer::PokePlayer(FriendStore &store, FriendItems &items,
                       std::function<FirebaseService *()> service, QObject *parent)
    : QObject(parent), m_store(store), m_items(items), m_service(std::move(service))
{
}

PokePlayer::~PokePlayer()
{
    qDeleteAll(m_activeFlashWindows);
}

void PokePlayer::playPoke(const QString &name, const QUuid &friendId, bool sendToFriend)
{
    // A friend without a tray item ends the poke here, so it is not sent either.
    StatusItem *item = m_items.item(friendId);
    if (!item)
        return;

    if (sendToFriend) {
        const QList<Friend> friends = m_store.friends();
        const auto found = std::find_if(friends.begin(), friends.end(),
                                        [&](const Friend &f) { return f.id == friendId; });
        if (found != friends.end() && found->remoteUserId) {
            if (FirebaseService *service = m_service())
                sendPokeDetached(service, *found->remoteUserId, name, std::nullopt);
        }
    }

    runItemAnimation(name, item, false);

    // Only the reset of the latest animation on the item runs: an earlier
    // poke's reset must not cut a later poke short.
    const quint64 generation = item->animationPlayer().generation();
    // The extra 0.1 s is a margin after the settle delay: a delay of 1.5 s puts the reset at 1600
    // ms.
    QTimer::singleShot(toMilliseconds(AnimationCatalogue::pokeSettleDelay(name) + 0.1),
                       Qt::PreciseTimer, this, [this, friendId, generation] {
                           // The item may have been removed or replaced during the wait, so a
                           // pointer captured at the start could dangle.
                           StatusItem *current = m_items.item(friendId);
                           if (current && current->animationPlayer().generation() == generation)
                               resetItemAnimation(current);
                       });
}

void PokePlayer::playIncomingPoke(const QUuid &friendId, const QString &name)
{
    // An empty list means that no timer is pending, so this test has to come before the append:
    // only the first poke of a batch starts one.
    if (m_pendingPokeFriends.isEmpty())
        QTimer::singleShot(0, this, &PokePlayer::playPendingIncomingPokes);
    // The id is listed once while the name is overwritten: x from A, y from B, then z from A play
    // as z on A, then y on B.
    if (!m_pendingPokes.contains(friendId))
        m_pendingPokeFriends.append(friendId);
    m_pendingPokes.insert(friendId, name);
}

void PokePlayer::playPendingIncomingPokes()
{
    // Both containers are emptied before anything plays, so a poke arriving meanwhile finds an
    // empty list and starts a timer of its own.
    const QList<QUuid> friends = std::exchange(m_pendingPokeFriends, {});
    const QHash<QUuid, QString> pokes = std::exchange(m_pendingPokes, {});
    for (const QUuid &friendId : friends)
        playPoke(pokes.value(friendId), friendId, false);
}

// Schedules no reset: playPoke does that for its own run, and any other caller has to call
// resetItemAnimation itself.
void PokePlayer::runItemAnimation(const QString &name, StatusItem *item, bool looping)
{
    if (!item)
        return;
    ItemAnimationPlayer &layer = item->animationPlayer();
    // Cleared before the name is looked up, so an unknown name still stops the animation that was
    // running.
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
                // Rendered for the first flash that asks for it and reused by the later ones.
                if (!itemPicture) {
                    const QScreen *screen = QGuiApplication::primaryScreen();
                    const QSize size = screen ? screen->size() : QSize(400, 400);
                    // Half the screen's shorter side, at least 1 pixel: 540 for 1920 × 1080, and
                    // 200 when there is no screen.
                    const QImage picture =
                        item->picture(qMax(1, qMin(size.width(), size.height()) / 2));
                    itemPicture = picture;
                }
                // A null picture is kept as well, so it is not rendered again; the flash then goes
                // without an image.
                if (!itemPicture->isNull())
                    image = itemPicture;
            }
            if (flash.delay <= 0) {
                showScreenFlash(flash.color, flash.pulseCount, image, flash.duration);
            } else {
                // The flash and its image are captured by value because the loop's variables are
                // gone when the timer fires. Neither a reset nor a later poke cancels it; only the
                // destruction of this object does.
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

// Undoes what runItemAnimation changes on the player; a property newly changed there has to be
// restored here too.
void PokePlayer::resetItemAnimation(StatusItem *item)
{
    if (!item)
        return;
    ItemAnimationPlayer &layer = item->animationPlayer();
    layer.removeAllAnimations();
    layer.setZPosition(0);
    layer.setSublayerTransform(Transform3D::identity());
    reclipItem(item);
}

void PokePlayer::unclipItem(StatusItem *item)
{
    if (item)
        item->animationPlayer().setMasksToBounds(false);
}

void PokePlayer::reclipItem(StatusItem *item)
{
    if (item)
        item->animationPlayer().setMasksToBounds(true);
}

QImage PokePlayer::makeGiftImage(const QString &text)
{
    constexpr int side = 120;
    constexpr qreal ratio = 2; // drawn at twice the resolution: it is shown large
    // 240 × 240 pixels, which the device pixel ratio lets the painter address as 120 × 120.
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
    // Text 100 wide starts at x = 10; text wider than the side gets a negative origin and is cut
    // equally at both ends.
    const QPointF origin((side - textSize.width()) * 0.5, (side - textSize.height()) * 0.5);
    painter.drawText(QRectF(origin, textSize), Qt::TextSingleLine, text);
    return image;
}

void PokePlayer::showScreenFlash(const QColor &color, int flashPulseCount,
                                 const std::optional<QImage> &image, double duration)
{
    QScreen *screen = QGuiApplication::primaryScreen();
    if (!screen || m_activeFlashWindows.size() >= maximumFlashWindows)
        return;
    auto *window = new ScreenFlashWindow(screen, color, flashPulseCount, image, duration);
    m_activeFlashWindows.append(window);
    // Leaving the list frees a place under the limit. The window is still emitting its signal
    // here, so it is deleted later, not at once.
    connect(window, &ScreenFlashWindow::finished, this, [this, window] {
        window->hide();
        m_activeFlashWindows.removeAll(window);
        window->deleteLater();
    });
    window->start();
    emit screenFlashShown(window);
}
