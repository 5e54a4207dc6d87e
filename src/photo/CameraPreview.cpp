/*
 * Receives the session's frames through a video sink, keeps a scaled copy of the latest one and
 * schedules a repaint. Painting uses only that copy, so it can run at any time, and shows plain
 * black under the guide until a frame has arrived.
 */
#include "CameraPreview.h"

#include <QMediaCaptureSession>
#include <QPainter>
#include <QPainterPath>
#include <QVideoFrame>
#include <QVideoSink>

CameraPreview::CameraPreview(QMediaCaptureSession &session, QWidget *parent)
    : QWidget(parent), m_sink(new QVideoSink(this))
{
    setAttribute(Qt::WA_OpaquePaintEvent, false);
    session.setVideoOutput(m_sink);
    connect(m_sink, &QVideoSink::videoFrameChanged, this, &CameraPreview::frameArrived);
}

void CameraPreview::frameArrived(const QVideoFrame &frame)
{
    if (!isVisible())
        return;
    // Only as many pixels as are shown are kept.
    const QImage image = frame.toImage();
    if (image.isNull())
        return;
    // Scaled in device pixels to cover the widget. At a ratio of 2, a 1280 by 720 frame for a 300
    // point square becomes about 1067 by 600 pixels; paintEvent divides by the ratio again and
    // lets the clip cut the sides.
    m_frame = image.scaled(size() * devicePixelRatioF(), Qt::KeepAspectRatioByExpanding,
                           Qt::FastTransformation);
    update();
}

void CameraPreview::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    const QRectF bounds = rect();
    QPainterPath clip;
    clip.addRoundedRect(bounds, 8, 8);
    painter.setClipPath(clip);
    painter.fillRect(bounds, Qt::black);
    if (!m_frame.isNull()) {
        // Centred, overflow cropped.
        const QSizeF shown = QSizeF(m_frame.size()) / devicePixelRatioF();
        const QRectF target(bounds.center() - QPointF(shown.width() / 2, shown.height() / 2),
                            shown);
        painter.drawImage(target, m_frame);
    }
    painter.setClipping(false);
    painter.setPen(QPen(QColor(255, 255, 255, 204), 2));
    painter.setBrush(Qt::NoBrush);
    painter.drawEllipse(bounds.center(), 80.0, 110.0);
}
