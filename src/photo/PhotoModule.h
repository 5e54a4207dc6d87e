#pragma once

#include "modules/Modules.h"

#include <QImage>
#include <QRectF>

#include <functional>
#include <optional>

class QWidget;

// The photo work that needs OpenCV (face detection, cut-out) and Qt
// Multimedia (the camera) lives in the "photo" module (see
// modules/Modules.h), loaded when a photo is first taken, chosen or cropped.
// See PhotoProcessing.h and CameraCaptureView.h for what each call does.
struct PhotoModule
{
    static constexpr const char *name = "photo";

    std::optional<QRectF> (*detectFaceRect)(const QImage &image);
    std::optional<QImage> (*processCapturedPhoto)(const QImage &image);
    std::optional<QImage> (*processManualCrop)(const QImage &image, const QRectF &pixelRect,
                                               const std::optional<QRectF> &face);

    void (*showCameraWindow)(std::function<void(const QImage &)> onPhoto,
                             std::function<void()> onCancel);
    QWidget *(*cameraWindow)();
    void (*closeCameraWindow)();
};

// The module, loaded on first use (from any thread); null when it cannot be
// loaded, with *error saying why.
inline const PhotoModule *photoModule(QString *error = nullptr)
{
    return Modules::load<PhotoModule>(PhotoModule::name, error);
}
