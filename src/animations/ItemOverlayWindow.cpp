/*
 * Computes where a transformed tray item lands on the screen, renders it into an image and moves
 * the window to fit. showItem() runs once per frame and leaves the result in m_frame, which
 * paintEvent() copies out later, so a repaint needs no new rendering. Whether a compositor runs is
 * read once, in the constructor, and decides if each frame also sets a mask.
 */
#include "animations/ItemOverlayWindow.h"

#include "animations/Compositing.h"
#include "animations/ItemAnimationPlayer.h"

#include <QBitmap>
#include <QPainter>
#include <QPolygonF>
#include <QRegion>

#include <cmath>

ItemOverlayWindow::ItemOverlayWindow()
    : QWidget(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint |
                           Qt::WindowTransparentForInput | Qt::X11BypassWindowManagerHint |
                           Qt::WindowDoesNotAcceptFocus | Qt::NoDropShadowWindowHint)
{
    setAttribute(Qt::WA_TranslucentBackground);
    setAttribute(Qt::WA_ShowWithoutActivating);
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAttribute(Qt::WA_NoSystemBackground);
    m_compositing = Compositing::isActive();
}

void ItemOverlayWindow::showItem(const QPointF &globalCentre, const QImage &picture,
                                 const Transform3D &transform, int pointSize)
{
    const double half = pointSize / 2.0;
    const QPolygonF corners = {transform.map({-half, -half}), transform.map({half, -half}),
                               transform.map({half, half}), transform.map({-half, half})};
    const QRectF bounds = corners.boundingRect();
    // An item turned edge-on has almost no width, and a perspective division by zero gives bounds
    // that are not finite; neither can size a window.
    if (bounds.width() < 0.5 || bounds.height() < 0.5 || !std::isfinite(bounds.width()) ||
        !std::isfinite(bounds.height())) {
        hide();
        return;
    }
    // A pixel of margin for the smoothed edge.
    const QRect area = bounds.translated(globalCentre).toAlignedRect().adjusted(-1, -1, 1, 1);

    const qreal ratio = devicePixelRatioF();
    m_frame = QImage(area.size() * ratio, QImage::Format_ARGB32_Premultiplied);
    m_frame.setDevicePixelRatio(ratio);
    m_frame.fill(Qt::transparent);
    {
        QPainter painter(&m_frame);
        // paintItem() draws around the origin, so the origin moves to the item's centre as seen
        // from the window's corner.
        painter.translate(globalCentre - QPointF(area.topLeft()));
        ItemAnimationPlayer::paintItem(painter, picture, transform, pointSize);
    }

    if (geometry() != area)
        setGeometry(area);
    if (!m_compositing)
        setMask(QBitmap::fromImage(m_frame.createAlphaMask()));
    if (!isVisible())
        show();
    update();
}

void ItemOverlayWindow::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    // Source mode writes the frame's alpha as it is instead of blending it over earlier pixels.
    painter.setCompositionMode(QPainter::CompositionMode_Source);
    painter.drawImage(QPointF(0, 0), m_frame);
}
