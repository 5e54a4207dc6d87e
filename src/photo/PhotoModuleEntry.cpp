/*
 * Fills the `PhotoModule` table and registers it under the module's name; the entries are
 * positional, so their order must match the struct's fields.
 */
#include "photo/CameraCaptureView.h"
#include "photo/PhotoModule.h"
#include "photo/PhotoProcessing.h"

namespace {

const PhotoModule photoEntry{
    PhotoProcessing::detectFaceRect,
    PhotoProcessing::processCapturedPhoto,
    [](const QImage &image, const QRectF &pixelRect, const std::optional<QRectF> &face) {
        return PhotoProcessing::processManualCrop(image, pixelRect, face);
    },
    showCameraWindow,
    cameraWindow,
    closeCameraWindow,
};

} // namespace

NOOKLING_MODULE(PhotoModule::name, photoEntry)
