#pragma once

#include <QCameraDevice>
#include <QImage>
#include <QImageCapture>
#include <QMediaCaptureSession>
#include <QMediaDevices>
#include <QObject>

#include <functional>
#include <memory>

class QCamera;

// The capture side of the camera window: one capture session with the chosen
// camera and a still-photo output. Ready once the session has both and the
// camera is starting; a machine without a camera leaves it not ready, and a
// camera that goes away while running makes it not ready again.
class CameraModel : public QObject
{
    Q_OBJECT
    Q_PROPERTY(bool isReady READ isReady NOTIFY isReadyChanged)

public:
    explicit CameraModel(QObject *parent = nullptr);
    ~CameraModel() override;

    QMediaCaptureSession &session() { return m_session; }
    QImageCapture &photoOutput() { return m_photoOutput; }
    bool isReady() const { return m_isReady; }
    // The camera in use, if any.
    QCameraDevice device() const { return m_device; }

    // Called on the main thread with each photo taken.
    std::function<void(const QImage &)> onCapture;

    // Chooses the front camera, else the default video input, else any; with
    // none, or when the camera cannot be opened, does nothing.
    void startSession();
    void stopSession();
    // Takes one still photo; it arrives through onCapture.
    void takePhoto();

signals:
    void isReadyChanged(bool isReady);

private:
    void setReady(bool ready);
    void cameraLost();

    QMediaCaptureSession m_session;
    QImageCapture m_photoOutput;
    QMediaDevices m_devices;
    std::unique_ptr<QCamera> m_camera;
    QCameraDevice m_device;
    bool m_isReady = false;
};
