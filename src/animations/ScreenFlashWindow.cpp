/*
 * Flashes a screen by running one opacity value up and down, once per pulse, and showing it in one
 * of several ways. The constructor settles which: a layer surface if one can be created, otherwise
 * a window faded by the compositor, or one that blends over a screenshot. After start(), a single
 * animation serves both halves of a pulse, and its finished signal chains fade in, fade out and
 * the next pulse. Each step passes through setOpacity(), which hands the value to the way chosen.
 */
#include "animations/ScreenFlashWindow.h"

#include "animations/Compositing.h"
#include "platform/WaylandLayerSurface.h"

#include <QPainter>
#include <QScreen>

#include <X11/Xlib.h>

namespace {

// `color` as a pixel of a 32-bit visual with alpha: premultiplied ARGB.
unsigned long premultipliedPixel(const QColor &color)
{
    // The colour channels must already be multiplied by alpha: red 255 at alpha 128 becomes the
    // pixel 0x80800000.
    const QRgb rgb = qPremultiply(color.rgba());
    return (unsigned long)(qAlpha(rgb)) << 24 | (unsigned long)(qRed(rgb)) << 16 |
           (unsigned long)(qGreen(rgb)) << 8 | (unsigned long)(qBlue(rgb));
}

} // namespace

ScreenFlashWindow::ScreenFlashWindow(QScreen *screen, const QColor &color, int pulseCount,
                                     const std::optional<QImage> &image, double duration)
    : QWidget(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint |
                           Qt::WindowTransparentForInput | Qt::X11BypassWindowManagerHint |
                           Qt::WindowDoesNotAcceptFocus | Qt::NoDropShadowWindowHint),
      m_color(color), m_pulseCount(pulseCount), m_image(image), m_duration(qMax(0.0, duration))
{
    setAttribute(Qt::WA_TranslucentBackground);
    setAttribute(Qt::WA_ShowWithoutActivating);
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setScreen(screen);
    setGeometry(screen->geometry());
    connect(&m_fade, &QVariantAnimation::valueChanged, this,
            [this](const QVariant &value) { setOpacity(value.toDouble()); });
    // The animation finishes twice per pulse, and m_fadingIn tells the halves apart. Only the end
    // of a fade out counts as a pulse: with a count of 2, the first leaves m_pulsesDone at 1 and
    // fades in again, the second reaches 2 and emits finished().
    connect(&m_fade, &QVariantAnimation::finished, this, [this] {
        if (m_fadingIn) {
            fadeOut();
            return;
        }
        ++m_pulsesDone;
        if (m_pulsesDone < m_pulseCount)
            fadeIn();
        else
            emit finished();
    });
    WaylandLayerSurface::Placement placement; // the whole output, over the panels
    m_layer = WaylandLayerSurface::create(placement, QStringLiteral("nookling-flash"));
    if (m_layer) {
        // start() still calls show(), and this attribute keeps that from putting a second window
        // on the screen. The early return leaves m_compositing true and m_drawnByServer false, and
        // setOpacity() tests m_layer before either.
        setAttribute(Qt::WA_DontShowOnScreen);
        connect(m_layer.get(), &WaylandLayerSurface::configured, this, [this] { drawOnLayer(); });
        return;
    }
    m_compositing = Compositing::isActive();
    Display *display = Compositing::x11Display();
    // A plain colour under a compositor is the X server's to draw, as the
    // window's background: no full-screen picture to fill and send.
    m_drawnByServer = m_compositing && display && !(m_image && !m_image->isNull());
    // These attributes go together with paintEngine() returning null and paintEvent() returning
    // early: Qt must neither paint nor clear the window, or it would cover the background the
    // server draws.
    if (m_drawnByServer) {
        setAttribute(Qt::WA_PaintOnScreen);
        setAttribute(Qt::WA_NoSystemBackground);
    }
    // The screen is grabbed before the window is shown, so the picture does not contain the flash
    // itself. With a compositor the window instead starts fully transparent, so that show() does
    // not flash the full colour before the first fade step.
    if (!m_compositing)
        m_background = screen->grabWindow(0);
    else
        setWindowOpacity(0);
    winId(); // the native window now, not when first shown
    if (m_drawnByServer)
        XSetWindowBackground(display, winId(), premultipliedPixel(m_color));
}

ScreenFlashWindow::~ScreenFlashWindow() = default;

QPaintEngine *ScreenFlashWindow::paintEngine() const
{
    return m_drawnByServer ? nullptr : QWidget::paintEngine();
}

void ScreenFlashWindow::start()
{
    show();
    raise();
    // With no pulses finished() is emitted from inside this call, so a receiver has to be
    // connected before start().
    if (m_pulseCount <= 0) {
        emit finished();
        return;
    }
    fadeIn();
}

// Gives directly the curve that the two fades run through. For a duration of 2 s the rise lasts
// 0.6 s: 0.3 s in, the opacity is 0.85 × 0.3 / 0.6 = 0.425, and at 1.3 s it is 0.85 × (1 − 0.7 /
// 1.4) = 0.425 again. Outside the pulse, and for a duration of zero or less, it is 0.
double ScreenFlashWindow::pulseOpacity(double seconds, double duration)
{
    if (duration <= 0 || seconds <= 0 || seconds >= duration)
        return 0;
    const double rise = 0.3 * duration;
    if (seconds < rise)
        return peakOpacity * seconds / rise;
    return peakOpacity * (1 - (seconds - rise) / (duration - rise));
}

QRect ScreenFlashWindow::imageRect() const
{
    return imageRectIn(size());
}

// A centred square with half the shorter side: 1920 × 1080 gives a side of 540 at (690, 270). It
// takes the size as an argument because the layer's frame need not be as large as the widget.
QRect ScreenFlashWindow::imageRectIn(const QSize &size)
{
    const int side = int(0.5 * qMin(size.width(), size.height()));
    return QRect((size.width() - side) / 2, (size.height() - side) / 2, side, side);
}

void ScreenFlashWindow::fadeIn()
{
    // Set before the animation starts, since the finished handler reads it to choose the next
    // step. A duration of 2 s gives 600 ms here and 1400 ms in fadeOut().
    m_fadingIn = true;
    m_fade.stop();
    m_fade.setStartValue(m_opacity);
    m_fade.setEndValue(peakOpacity);
    m_fade.setDuration(qRound(0.3 * m_duration * 1000));
    m_fade.start();
}

void ScreenFlashWindow::fadeOut()
{
    m_fadingIn = false;
    m_fade.setStartValue(m_opacity);
    m_fade.setEndValue(0.0);
    m_fade.setDuration(qRound(0.7 * m_duration * 1000));
    m_fade.start();
}

void ScreenFlashWindow::setOpacity(double opacity)
{
    m_opacity = opacity;
    if (m_layer)
        drawOnLayer();
    else if (m_compositing)
        setWindowOpacity(opacity);
    else
        update();
}

void ScreenFlashWindow::drawOnLayer()
{
    // The drawing function captures copies, so it does not depend on this object's members
    // whenever the surface runs it.
    const QColor color = m_color;
    const double opacity = m_opacity;
    const std::optional<QImage> image = m_image;
    m_layer->draw([color, opacity, image](QImage &frame) {
        QPainter painter(&frame);
        QColor tint = color;
        tint.setAlphaF(float(color.alphaF() * opacity));
        // Source mode replaces the old pixels, so tints of successive steps do not add up. The
        // colour's own alpha still counts: 0.5 at opacity 0.85 is drawn with 0.425.
        painter.setCompositionMode(QPainter::CompositionMode_Source);
        painter.fillRect(frame.rect(), tint);
        if (image && !image->isNull() && opacity > 0) {
            painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
            painter.setOpacity(opacity);
            painter.setRenderHint(QPainter::SmoothPixmapTransform);
            const QRect area = imageRectIn(frame.size());
            // The image keeps its proportions and is centred in the square: 200 × 100 in a side of
            // 540 becomes 540 × 270, 135 pixels below the square's top.
            const QSize fitted = image->size().scaled(area.size(), Qt::KeepAspectRatio);
            painter.drawImage(QRect(area.x() + (area.width() - fitted.width()) / 2,
                                    area.y() + (area.height() - fitted.height()) / 2,
                                    fitted.width(), fitted.height()),
                              *image);
        }
    });
}

void ScreenFlashWindow::paintEvent(QPaintEvent *)
{
    if (m_drawnByServer)
        return;
    QPainter painter(this);
    painter.setCompositionMode(QPainter::CompositionMode_Source);
    // With a compositor the window's opacity does the fading; without one the
    // blend over the screen's picture does.
    const double opacity = m_compositing ? 1.0 : m_opacity;
    if (m_compositing)
        painter.fillRect(rect(), m_color);
    else
        painter.drawPixmap(rect(), m_background);
    painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
    if (!m_compositing) {
        // The screenshot has just been painted afresh, so this tint lies over the bare screen and
        // not over the previous step's tint.
        QColor tint = m_color;
        tint.setAlphaF(float(m_color.alphaF() * opacity));
        painter.fillRect(rect(), tint);
    }
    if (m_image && !m_image->isNull()) {
        painter.setOpacity(opacity);
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        const QRect area = imageRect();
        const QSize fitted = m_image->size().scaled(area.size(), Qt::KeepAspectRatio);
        const QRect target(area.x() + (area.width() - fitted.width()) / 2,
                           area.y() + (area.height() - fitted.height()) / 2, fitted.width(),
                           fitted.height());
        painter.drawImage(target, *m_image);
    }
}
