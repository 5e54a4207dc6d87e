#pragma once

#include <QImage>
#include <QObject>
#include <QRectF>

#include <optional>

class FriendStore;
class QWidget;

// The ways to a new profile photo, for the onboarding's photo step: the
// camera (automatic face crop and cut-out) and a picture file (manual crop).
// The image work runs off the main thread; its result is stored on the main
// thread, unless a newer photo was started meanwhile, and nothing is stored
// when a step fails.
class PhotoFlow : public QObject
{
    Q_OBJECT

public:
    explicit PhotoFlow(FriendStore &store, QObject *parent = nullptr);

    // Opens the camera window; its photo goes to handlePhotoTaken, "Cancel"
    // closes it.
    void openCamera();
    // Closes the camera window and stores the sticker made from `photo`.
    void handlePhotoTaken(const QImage &photo);
    // Asks for a picture file, then shows the crop window on it.
    void choosePhotoFromFile(QWidget *parent = nullptr);
    // Reads `path` off the main thread, then shows the crop window on it;
    // "Use This Crop" stores the sticker of the square.
    void usePhotoFile(const QString &path);

    // Work started and not yet finished or dropped.
    bool isBusy() const { return m_busy; }

signals:
    void photoStored();
    // A picture file could not be used (also shown to the user), or a photo
    // gave no picture.
    void photoFailed(const QString &message);
    void busyChanged(bool busy);

private:
    quint64 startRequest();
    void storeResult(quint64 request, const std::optional<QByteArray> &png);
    void processCrop(quint64 request, const QImage &image, const QRectF &pixelRect,
                     const std::optional<QRectF> &face);
    void setBusy(bool busy);
    void showFailure(const QString &message);

    FriendStore &m_store;
    quint64 m_request = 0;
    bool m_busy = false;
};
