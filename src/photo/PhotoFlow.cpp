/*
 * Carries a photo from the camera or a file to the store. Each path takes a number from
 * `startRequest`, does its slow work in `QtConcurrent::run`, and continues through `.then(this,
 * ...)` on this object's thread. There the number is compared with `m_request`, and an outdated
 * result is dropped. `m_request` and `m_busy` are touched only in those continuations and in
 * direct calls, not in the workers, so they need no lock.
 */
#include "PhotoFlow.h"

#include "ManualCropView.h"
#include "PhotoFile.h"
#include "PhotoModule.h"
#include "model/FriendStore.h"
#include "model/PngData.h"

#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QFuture>
#include <QMessageBox>
#include <QPointer>
#include <QStandardPaths>
#include <QtConcurrent/QtConcurrentRun>

namespace {

// What the worker hands back for a chosen file. After a failed read only `file.error` is filled;
// `face` refers to the whole image, not to a crop.
struct FileAndFace
{
    PhotoFile file;
    std::optional<QRectF> face;
    QImage preview; // what the crop window paints
};

} // namespace

PhotoFlow::PhotoFlow(FriendStore &store, QObject *parent) : QObject(parent), m_store(store) {}

quint64 PhotoFlow::startRequest()
{
    // Whatever was still on its way belongs to an older photo.
    setBusy(false);
    // Nothing is cancelled: older work runs to its end, but its number no longer matches. If
    // request 1 is still reading a file when request 2 starts, 1 != 2 discards the first result.
    return ++m_request;
}

void PhotoFlow::openCamera()
{
    // Loading the module does not count as busy; that starts once a photo has been taken.
    const quint64 request = startRequest();
    // The first time, the module (OpenCV, Qt Multimedia: some 50 ms of
    // loading) comes in off the main thread.
    QtConcurrent::run([] {
        QString error;
        const PhotoModule *module = photoModule(&error);
        return std::pair(module, error);
    }).then(this, [this, request](const std::pair<const PhotoModule *, QString> &loaded) {
        if (request != m_request)
            return;
        const PhotoModule *module = loaded.first;
        if (!module) {
            showFailure(QStringLiteral("The camera can't be used: ") + loaded.second);
            return;
        }
        // The camera window keeps this callback, possibly for longer than the flow exists; the
        // QPointer turns null in that case.
        QPointer<PhotoFlow> self(this);
        module->showCameraWindow(
            [self](const QImage &photo) {
                if (self)
                    self->handlePhotoTaken(photo);
            },
            [module] { module->closeCameraWindow(); });
    });
}

void PhotoFlow::handlePhotoTaken(const QImage &photo)
{
    // The photo came from the camera window: the module is loaded.
    if (const PhotoModule *module = photoModule())
        module->closeCameraWindow();
    // A fresh number, not the one from `openCamera`: a taken photo replaces whatever was started
    // since the window opened.
    const quint64 request = startRequest();
    setBusy(true);
    // A missing module and failed image work both come back as nullopt, which `storeResult`
    // reports alike. PNG encoding stays on the worker too.
    QtConcurrent::run([photo]() -> std::optional<QByteArray> {
        const PhotoModule *module = photoModule();
        const std::optional<QImage> sticker =
            module ? module->processCapturedPhoto(photo) : std::nullopt;
        if (!sticker)
            return std::nullopt;
        return pngData(*sticker);
    }).then(this, [this, request](const std::optional<QByteArray> &png) {
        storeResult(request, png);
    });
}

void PhotoFlow::choosePhotoFromFile(QWidget *parent)
{
    // A Pictures folder that does not exist would open the dialog in its
    // parent with "Pictures" typed in as the file name: the home folder then.
    QString start = QStandardPaths::writableLocation(QStandardPaths::PicturesLocation);
    if (!QFileInfo(start).isDir())
        start = QDir::homePath();
    const QString path = QFileDialog::getOpenFileName(parent, QStringLiteral("Choose a Photo"),
                                                      start, PhotoFile::nameFilter());
    // A cancelled dialog gives an empty path, and the request in progress goes on undisturbed.
    if (!path.isEmpty())
        usePhotoFile(path);
}

void PhotoFlow::usePhotoFile(const QString &path)
{
    closeCropWindow();
    const quint64 request = startRequest();
    setBusy(true);
    QtConcurrent::run([path] {
        FileAndFace result{PhotoFile::read(path), std::nullopt, {}};
        if (!result.file.image.isNull()) {
            // Without the module the crop window still opens, with no face
            // to start from.
            if (const PhotoModule *module = photoModule())
                result.face = module->detectFaceRect(result.file.image);
            result.preview = ManualCropView::previewOf(result.file.image);
        }
        return result;
    }).then(this, [this, request](const FileAndFace &result) {
        // Checked before the busy state is cleared, since an outdated result must not end the busy
        // state of a newer request.
        if (request != m_request)
            return;
        // Not busy while the user places the square; `processCrop` sets it again.
        setBusy(false);
        if (result.file.image.isNull()) {
            showFailure(result.file.error);
            return;
        }
        QPointer<PhotoFlow> self(this);
        const QImage image = result.file.image;
        const std::optional<QRectF> face = result.face;
        showCropWindow(
            image, face,
            [self, request, image, face](const QRectF &rect) {
                // The number is checked again because another photo may have been started while
                // the crop window was open.
                if (self && request == self->m_request)
                    self->processCrop(request, image, rect, face);
            },
            {}, result.preview);
    });
}

// Continues the file's request under the same number instead of starting one. The face found
// earlier is passed along, so detection does not run again; without a face the crop is stored as a
// plain picture.
void PhotoFlow::processCrop(quint64 request, const QImage &image, const QRectF &pixelRect,
                            const std::optional<QRectF> &face)
{
    setBusy(true);
    QtConcurrent::run([image, pixelRect, face]() -> std::optional<QByteArray> {
        const PhotoModule *module = photoModule();
        const std::optional<QImage> sticker =
            module ? module->processManualCrop(image, pixelRect, face) : std::nullopt;
        if (!sticker)
            return std::nullopt;
        return pngData(*sticker);
    }).then(this, [this, request](const std::optional<QByteArray> &png) {
        storeResult(request, png);
    });
}

void PhotoFlow::storeResult(quint64 request, const std::optional<QByteArray> &png)
{
    if (request != m_request)
        return;
    // Cleared before the signals below, so their receivers already see `isBusy()` as false.
    setBusy(false);
    if (!png) {
        emit photoFailed(QStringLiteral("No picture could be made from this photo."));
        return;
    }
    m_store.setUserPhoto(*png);
    emit photoStored();
}

void PhotoFlow::setBusy(bool busy)
{
    // `busyChanged` reports real changes only, so `startRequest` is silent when idle.
    if (m_busy == busy)
        return;
    m_busy = busy;
    emit busyChanged(busy);
}

void PhotoFlow::showFailure(const QString &message)
{
    auto *box = new QMessageBox(QMessageBox::Warning, QStringLiteral("This Photo Can't Be Used"),
                                message, QMessageBox::Ok);
    box->setAttribute(Qt::WA_DeleteOnClose);
    // Plain text keeps a loader's error message from being interpreted as markup.
    box->setTextFormat(Qt::PlainText);
    // `show` does not block, so `photoFailed` goes out while the box is still open.
    box->show();
    emit photoFailed(message);
}
