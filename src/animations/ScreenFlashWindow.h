#pragma once

#include <QColor>
#include <QImage>
#include <QPixmap>
#include <QVariantAnimation>
#include <QWidget>

#include <memory>
#include <optional>

class QScreen;
class WaylandLayerSurface;

// A borderless, click-through window over a whole screen, above panels and
// menus, tinted with a colour and optionally showing an image in the middle.
// Each pulse fades it in to 0.85 opacity over 30 % of the duration and out to
// nothing over the other 70 %; after the last pulse it sends finished().
//
// Under a compositing manager a plain colour is the window's X background,
// which the server draws; only a flash with an image is painted.
// Without a compositing manager X11 ignores window opacity, so the window
// then shows a picture of the screen taken as it opens and blends the colour
// and the image over it itself: the flash reads the same, only what moves
// underneath stands still while it lasts.
//
// Where the compositor has a layer shell (Wayland sessions of sway and other
// wlroots-based compositors, KWin), the flash is a surface on its overlay
// layer instead, above the panels and letting every click through, and the
// widget never appears as a window of its own: each step of the fade draws
// the tinted frame into the surface.
class ScreenFlashWindow : public QWidget
{
    Q_OBJECT

public:
    static constexpr double peakOpacity = 0.85;

    ScreenFlashWindow(QScreen *screen, const QColor &color, int pulseCount,
                      const std::optional<QImage> &image, double duration);
    ~ScreenFlashWindow() override;

    // Shows the window and runs the first pulse.
    void start();

    QColor color() const { return m_color; }
    int pulseCount() const { return m_pulseCount; }
    int pulsesDone() const { return m_pulsesDone; }
    double duration() const { return m_duration; }
    bool hasImage() const { return m_image.has_value(); }
    // Where the image is drawn, in the window's coordinates.
    QRect imageRect() const;
    bool blendsItself() const { return !m_compositing; }
    // Whether the X server draws the window (a plain colour under a
    // compositor) rather than the application.
    bool isDrawnByServer() const { return m_drawnByServer; }
    QPaintEngine *paintEngine() const override;
    // The overall opacity now (the window's own, or the blend's).
    double opacity() const { return m_opacity; }
    // Whether the flash shows on the compositor's overlay layer.
    bool isOnLayerShell() const { return m_layer != nullptr; }
    WaylandLayerSurface *layerSurface() const { return m_layer.get(); }
    // The fade that runs now; tests pause it and set its time.
    QVariantAnimation &fade() { return m_fade; }

    // The opacity `seconds` into a pulse of `duration` seconds.
    static double pulseOpacity(double seconds, double duration);

signals:
    void finished();

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    void fadeIn();
    void fadeOut();
    void setOpacity(double opacity);
    void drawOnLayer();
    // Where the image goes in an area of `size`.
    static QRect imageRectIn(const QSize &size);

    QColor m_color;
    int m_pulseCount;
    int m_pulsesDone = 0;
    std::optional<QImage> m_image;
    double m_duration;
    bool m_compositing = true;
    bool m_drawnByServer = false;
    bool m_fadingIn = false;
    double m_opacity = 0;
    QPixmap m_background; // the screen beneath, when blending without a compositor
    QVariantAnimation m_fade{this};
    std::unique_ptr<WaylandLayerSurface> m_layer;
};
