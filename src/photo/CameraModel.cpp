/*
 * Runs one camera through a capture session and passes stills that have pixels to onCapture.
 * startSession picks a device and its largest format, joins camera and photo output in the session
 * and defers the start; takePhoto then requests a still, which arrives later by signal. Device
 * removal and camera errors both end in cameraLost, which empties m_camera so that startSession
 * can open a camera again.
 */
#include "CameraModel.h"

#include <QCamera>
#include <QTimer>

CameraModel::CameraModel(QObject *parent) : QObject(parent)
{
    m_photoOutput.setQuality(QImageCapture::HighQuality);
    connect(&m_photoOutput, &QImageCapture::imageCaptured, this, [this](int, const QImage &image) {
        // A photo without pixels leaves the screen waiting for another.
        if (!image.isNull() && onCapture)
            onCapture(image);
    });
    connect(&m_devices, &QMediaDevices::videoInputsChanged, this, [this] {
        if (!m_camera)
            return;
        if (!QMediaDevices::videoInputs().contains(m_device))
            cameraLost();
    });
}

CameraModel::~CameraModel()
{
    stopSession();
}

void CameraModel::startSession()
{
    if (m_camera)
        return;
    QCameraDevice chosen;
    const QList<QCameraDevice> inputs = QMediaDevices::videoInputs();
    for (const QCameraDevice &input : inputs) {
        if (input.position() == QCameraDevice::FrontFace) {
            chosen = input;
            break;
        }
    }
    if (chosen.isNull())
        chosen = QMediaDevices::defaultVideoInput();
    if (chosen.isNull() && !inputs.isEmpty())
        chosen = inputs.first();
    if (chosen.isNull())
        return;

    // Held locally until it has opened without error, so a failed attempt leaves m_camera null and
    // a later call tries again.
    auto camera = std::make_unique<QCamera>(chosen);
    if (camera->error() != QCamera::NoError)
        return;
    // The largest picture the camera offers for stills.
    QCameraFormat best;
    // Compares pixel counts: 1920 by 1080 (2,073,600) beats 1280 by 960 (1,228,800). Of equal
    // counts the first listed stays.
    for (const QCameraFormat &format : chosen.videoFormats()) {
        const QSize size = format.resolution();
        if (best.isNull() ||
            size.width() * size.height() > best.resolution().width() * best.resolution().height())
            best = format;
    }
    if (!best.isNull())
        camera->setCameraFormat(best);
    connect(camera.get(), &QCamera::errorOccurred, this, [this](QCamera::Error error) {
        if (error != QCamera::NoError)
            cameraLost();
    });
    m_camera = std::move(camera);
    m_device = chosen;
    m_session.setCamera(m_camera.get());
    m_session.setImageCapture(&m_photoOutput);
    setReady(true);
    // Started from the event loop, after the window has been shown; the media
    // back end brings the pipeline up asynchronously.
    QTimer::singleShot(0, m_camera.get(), &QCamera::start);
}

void CameraModel::stopSession()
{
    if (m_camera)
        m_camera->stop();
}

void CameraModel::takePhoto()
{
    // Ready is set before the deferred start has run, so the camera must also be active.
    if (m_isReady && m_camera && m_camera->isActive())
        m_photoOutput.capture();
}

void CameraModel::setReady(bool ready)
{
    if (m_isReady == ready)
        return;
    m_isReady = ready;
    emit isReadyChanged(ready);
}

// Can run inside the camera's own errorOccurred signal, so the camera is detached and stopped now
// but deleted from the event loop; deleting it here would destroy the sender in mid-signal.
void CameraModel::cameraLost()
{
    setReady(false);
    if (m_camera) {
        m_session.setCamera(nullptr);
        m_camera->stop();
        m_camera.release()->deleteLater();
    }
}
