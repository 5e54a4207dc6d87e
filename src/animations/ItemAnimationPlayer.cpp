/*
 * Plays one animation at a time on the tray item. A timer calls drawFrame(), which works out the
 * transform from the elapsed time, so late ticks skip ahead instead of slowing the motion. The
 * frame goes either to an overlay window above an emptied tray slot or into the tray icon itself,
 * and the choice is made anew at each frame. When the animation ends or is removed, drawing stops
 * first and the resting icon is put back afterwards.
 */
#include "animations/ItemAnimationPlayer.h"

#include "animations/ItemOverlayWindow.h"
#include "animations/UncachedIcon.h"

#include "app/TrayIcon.h"

#include <QPainter>
#include <QPixmap>

#include <cmath>

namespace {

// The item's side in points and the resolution its frames are drawn at
// (enough for a high-density tray).
constexpr int itemPointSize = 22;
constexpr int framePixelSize = 44;

QIcon emptyIcon()
{
    QPixmap pixmap(itemPointSize, itemPointSize);
    pixmap.fill(Qt::transparent);
    return uncachedIcon({pixmap});
}

} // namespace

ItemAnimationPlayer::ItemAnimationPlayer(TrayIcon *trayIcon, QObject *parent)
    : QObject(parent), m_trayIcon(trayIcon)
{
    m_frameTimer.setTimerType(Qt::PreciseTimer);
    connect(&m_frameTimer, &QTimer::timeout, this, &ItemAnimationPlayer::drawFrame);
}

// The overlay is created without a parent, so it is freed here; it is null if no frame needed it.
ItemAnimationPlayer::~ItemAnimationPlayer()
{
    delete m_overlay;
}

void ItemAnimationPlayer::setRestingIcon(const QIcon &icon, std::function<QImage()> flightPicture)
{
    // A null icon would make some trays drop the item; a transparent one
    // keeps its slot and its clicks.
    m_restingIcon = icon.isNull() ? emptyIcon() : icon;
    // Taken from the icon as given, not from the transparent substitute.
    m_restingPicture = icon.pixmap(QSize(framePixelSize, framePixelSize)).toImage();
    m_drawFlightPicture = std::move(flightPicture);
    m_flightPicture = {};
    // Frames rendered ahead show the old picture. A running animation goes on and picks up the new
    // one at its next frame.
    m_prerendered.clear();
    if (!isPlaying())
        showResting();
}

void ItemAnimationPlayer::removeAllAnimations()
{
    ++m_generation;
    const bool hadAnimation = m_animation.has_value();
    m_animation.reset();
    stopDrawing();
    if (hadAnimation || m_iconEmptied)
        showResting();
}

// Replaces an animation that is still running. The clock starts before the first frame, which is
// drawn at once and not one interval later.
void ItemAnimationPlayer::addAnimation(const ItemAnimation &animation)
{
    ++m_generation;
    m_animation = animation;
    m_framesDrawn = 0;
    m_prerendered.clear();
    m_clock.start();
    const int rate = usesNotifierHost() ? notifierFrameRate
                     : drawsInOverlay() ? overlayFrameRate
                                        : embeddedFrameRate;
    // The rate is chosen once per run, though the way of drawing may change later. Whole
    // milliseconds round the interval down: 60 frames a second would give 16.
    m_frameTimer.start(1000 / rate);
    drawFrame();
}

std::optional<QString> ItemAnimationPlayer::animationKey() const
{
    if (!isPlaying())
        return std::nullopt;
    return m_animation->name;
}

// Goes by the clock, so it turns false at the end even before the next tick has cleared
// m_animation.
bool ItemAnimationPlayer::isPlaying() const
{
    return m_animation && !m_animation->isFinishedAt(elapsed());
}

double ItemAnimationPlayer::elapsed() const
{
    return m_clock.isValid() ? double(m_clock.nsecsElapsed()) / 1e9 : 0.0;
}

void ItemAnimationPlayer::setMasksToBounds(bool masks)
{
    m_masksToBounds = masks;
}

Transform3D ItemAnimationPlayer::currentTransform() const
{
    return m_animation ? m_animation->transformAt(elapsed()) : Transform3D();
}

// The overlay needs to know where the item is; a tray that reports no geometry gets the frames in
// its icon.
bool ItemAnimationPlayer::drawsInOverlay() const
{
    return !m_masksToBounds && m_trayIcon && !m_trayIcon->geometry().isEmpty();
}

bool ItemAnimationPlayer::usesNotifierHost() const
{
    return m_trayIcon && m_trayIcon->sendsIconsAsImages();
}

void ItemAnimationPlayer::drawFrame()
{
    if (!m_animation)
        return stopDrawing();
    const double t = elapsed();
    if (m_animation->isFinishedAt(t)) {
        // The animation removes itself; the item shows its resting picture.
        m_animation.reset();
        stopDrawing();
        showResting();
        return;
    }
    const Transform3D transform = m_animation->transformAt(t);
    if (drawsInOverlay()) {
        if (!m_overlay)
            m_overlay = new ItemOverlayWindow;
        // Emptied once per stretch of overlay drawing, or the item would show both in the tray and
        // above it.
        if (!m_iconEmptied) {
            m_trayIcon->setIcon(emptyIcon());
            m_iconEmptied = true;
        }
        // The larger picture only where the item is enlarged: scaled down it
        // would be sampled coarsely.
        const double areaScale = std::abs(transform.at(1, 1) * transform.at(2, 2) -
                                          transform.at(1, 2) * transform.at(2, 1));
        // The determinant is the factor by which the area grows, and turning leaves it unchanged.
        // Scale 3 gives 9, above the limit of 6.25; scale 2 gives 4 and keeps the resting picture.
        const bool enlarged = areaScale > 2.5 * 2.5;
        // Drawn at the first enlarged frame and kept for the run. If the result is null, the
        // resting picture serves.
        if (enlarged && m_flightPicture.isNull() && m_drawFlightPicture)
            m_flightPicture = m_drawFlightPicture();
        const QImage &picture =
            enlarged && !m_flightPicture.isNull() ? m_flightPicture : m_restingPicture;
        m_overlay->showItem(QRectF(m_trayIcon->geometry()).center(), picture, transform,
                            itemPointSize);
    } else {
        if (m_overlay)
            m_overlay->hide();
        // The slot holds a frame again, so a return to the overlay has to empty it once more.
        m_iconEmptied = false;
        if (m_trayIcon)
            m_trayIcon->setIcon(frameIcon(transform));
    }
    ++m_framesDrawn;
    emit frameDrawn(t);
}

QIcon ItemAnimationPlayer::frameIcon(const Transform3D &transform)
{
    if (!usesNotifierHost()) {
        // Both sizes drawn here: cheaper than the tray scaling one down.
        // Frames never go through the pixmap cache (see UncachedIcon.h).
        return uncachedIcon({QPixmap::fromImage(renderFrame(m_restingPicture, transform,
                                                            itemPointSize, itemPointSize)),
                             QPixmap::fromImage(renderFrame(m_restingPicture, transform,
                                                            itemPointSize, framePixelSize))});
    }

    // Frames of one repetition, rendered once and reused by later repetitions.
    const int perRepetition = qMax(1, int(std::ceil(m_animation->duration * notifierFrameRate)));
    if (m_prerendered.isEmpty()) {
        m_prerendered.reserve(perRepetition);
        for (int i = 0; i < perRepetition; ++i)
            m_prerendered.append(uncachedIcon({QPixmap::fromImage(renderFrame(
                m_restingPicture, m_animation->transformAt(double(i) / notifierFrameRate),
                itemPointSize, framePixelSize))}));
    }
    // Picks the frame by time, not by counting ticks. A finished animation never gets here, so the
    // duration is above zero.
    const double within = std::fmod(elapsed(), m_animation->duration);
    const int index = qBound(0, int(within * notifierFrameRate), perRepetition - 1);
    return m_prerendered[index];
}

void ItemAnimationPlayer::showResting()
{
    if (m_overlay)
        m_overlay->hide();
    m_iconEmptied = false;
    if (m_trayIcon)
        m_trayIcon->setIcon(m_restingIcon);
}

// Leaves icon and overlay as they are; showResting() restores them.
void ItemAnimationPlayer::stopDrawing()
{
    m_frameTimer.stop();
    // The next animation renders its own frames and picture: these would
    // only be kept alive between pokes.
    m_prerendered = {};
    m_flightPicture = {};
}

// Draws the picture centred on the painter's origin. The item's transform stands on the left of
// the product and so acts first, which keeps its translations in the caller's units.
void ItemAnimationPlayer::paintItem(QPainter &painter, const QImage &picture,
                                    const Transform3D &transform, int pointSize)
{
    painter.save();
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setTransform(transform.toQTransform() * painter.transform());
    const double half = pointSize / 2.0;
    painter.drawImage(QRectF(-half, -half, pointSize, pointSize), picture);
    painter.restore();
}

// With 22 points on 44 pixels the scale is 2, so a move of -6 points shifts the picture up 12
// pixels. Whatever leaves the square is cut off.
QImage ItemAnimationPlayer::renderFrame(const QImage &picture, const Transform3D &transform,
                                        int pointSize, int pixelSize)
{
    QImage frame(pixelSize, pixelSize, QImage::Format_ARGB32_Premultiplied);
    frame.fill(Qt::transparent);
    QPainter painter(&frame);
    painter.translate(pixelSize / 2.0, pixelSize / 2.0);
    painter.scale(double(pixelSize) / pointSize, double(pixelSize) / pointSize);
    paintItem(painter, picture, transform, pointSize);
    return frame;
}
