#pragma once

#include "animations/ItemAnimation.h"
#include "animations/Transform3D.h"

#include <QElapsedTimer>
#include <QIcon>
#include <QImage>
#include <QObject>
#include <QPointer>
#include <QTimer>

#include <functional>
#include <optional>

#include "animations/ItemOverlayWindow.h"
class TrayIcon;

// The animated state of one tray item and the renderer that shows it: the
// attached animation (one at a time, keyed by its name), the z-position, the
// sublayer transform and the clipping flag. While an animation runs, each
// frame paints the item's resting picture under the current transform into
// the tray icon, or, when the item is unclipped and the tray says where the
// item is, into an overlay window that lets it fly outside its slot while the
// icon stays empty.
class ItemAnimationPlayer : public QObject
{
    Q_OBJECT

public:
    // Frames per second on trays that take a new icon cheaply (XEmbed).
    static constexpr int embeddedFrameRate = 60;
    // Frames per second of a flight in the overlay window: each frame moves
    // and reshapes a window, several times the cost of a new icon.
    static constexpr int overlayFrameRate = 30;
    // On StatusNotifierItem trays every icon crosses D-Bus as several images,
    // so frames are rendered ahead and sent at this rate.
    static constexpr int notifierFrameRate = 20;

    explicit ItemAnimationPlayer(TrayIcon *trayIcon, QObject *parent = nullptr);
    ~ItemAnimationPlayer() override;

    // The side in pixels of the picture drawn in the overlay: enough for the
    // largest scale a flight reaches (8 × 22 points).
    static constexpr int flightPictureSize = 176;

    // The picture at rest (a null icon: an empty, still clickable slot); shown
    // at once unless an animation is drawing.
    // `flightPicture`, when given, draws the same picture at
    // flightPictureSize, shown sharper than the icon's when the item is
    // enlarged in the overlay; it is called when an animation first needs
    // it, and the picture is dropped when the animation ends (a friend's item
    // would otherwise keep one for the whole run).
    void setRestingIcon(const QIcon &icon, std::function<QImage()> flightPicture = {});
    QIcon restingIcon() const { return m_restingIcon; }
    // Whether the large flight picture is drawn and held (only while an
    // animation that needs it plays).
    bool holdsFlightPicture() const { return !m_flightPicture.isNull(); }

    void removeAllAnimations();
    // Attaches `animation` under its name, replacing any attached one, and
    // starts drawing it.
    void addAnimation(const ItemAnimation &animation);
    // The attached animation, until its repetitions are over.
    const std::optional<ItemAnimation> &animation() const { return m_animation; }
    std::optional<QString> animationKey() const;
    bool isPlaying() const;
    // Seconds since the attached animation started.
    double elapsed() const;
    // Counts attachments and removals, so a delayed step can tell whether the
    // animation it scheduled for is still the current one.
    quint64 generation() const { return m_generation; }

    double zPosition() const { return m_zPosition; }
    void setZPosition(double z) { m_zPosition = z; }
    Transform3D sublayerTransform() const { return m_sublayerTransform; }
    void setSublayerTransform(const Transform3D &transform) { m_sublayerTransform = transform; }
    bool masksToBounds() const { return m_masksToBounds; }
    void setMasksToBounds(bool masks);

    // The item's transform now.
    Transform3D currentTransform() const;
    // Whether frames go to the overlay window (unclipped, and the tray gives
    // the item's place).
    bool drawsInOverlay() const;
    ItemOverlayWindow *overlayWindow() const { return m_overlay; }
    // How many frames have been drawn since the animation started.
    int framesDrawn() const { return m_framesDrawn; }

    // One frame: `picture` (the item at rest, square) under `transform`,
    // `pointSize` points wide, into a square icon of `pixelSize` pixels; the
    // item's centre stays at the icon's centre and what leaves the icon is cut.
    static QImage renderFrame(const QImage &picture, const Transform3D &transform, int pointSize,
                              int pixelSize);
    // Paints the item (centred on the origin, `pointSize` points wide) under
    // `transform` with `painter`.
    static void paintItem(QPainter &painter, const QImage &picture, const Transform3D &transform,
                          int pointSize);

signals:
    // A frame has been drawn (for tests and measurements).
    void frameDrawn(double elapsed);

private:
    void drawFrame();
    void showResting();
    void stopDrawing();
    bool usesNotifierHost() const;
    QIcon frameIcon(const Transform3D &transform);

    TrayIcon *m_trayIcon;
    QIcon m_restingIcon;
    QImage m_restingPicture; // the resting icon at frame resolution
    std::function<QImage()> m_drawFlightPicture;
    QImage m_flightPicture; // for the overlay, while an animation plays
    std::optional<ItemAnimation> m_animation;
    QElapsedTimer m_clock;
    QTimer m_frameTimer{this};
    double m_zPosition = 0;
    Transform3D m_sublayerTransform;
    bool m_masksToBounds = true;
    quint64 m_generation = 0;
    int m_framesDrawn = 0;
    bool m_iconEmptied = false;
    QPointer<ItemOverlayWindow> m_overlay;
    // Frames rendered ahead for notifier trays, by frame index within one
    // repetition.
    QList<QIcon> m_prerendered;
};
