#pragma once

#include <QImage>
#include <QWidget>

class QMediaCaptureSession;
class QVideoFrame;
class QVideoSink;

// The live picture of a capture session, filling the widget (cropping the
// overflow, aspect ratio kept), clipped to a rounded square, with the oval
// face guide over its centre. Frames are painted here rather than in a video
// widget so that the rounded clip and the guide lie over the picture.
class CameraPreview : public QWidget
{
    Q_OBJECT

public:
    explicit CameraPreview(QMediaCaptureSession &session, QWidget *parent = nullptr);

    QVideoSink *videoSink() const { return m_sink; }
    bool hasFrame() const { return !m_frame.isNull(); }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    void frameArrived(const QVideoFrame &frame);

    QVideoSink *m_sink;
    QImage m_frame;
};
