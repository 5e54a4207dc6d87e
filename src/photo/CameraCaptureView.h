#pragma once

#include "CameraModel.h"

#include <QWidget>

#include <functional>

class CameraPreview;
class QPushButton;

// The camera screen: the hint, the live preview with the face guide, and
// "Cancel" / "Take Photo" ("Take Photo" only once the camera is ready). The
// camera starts when the screen is first shown and stops with the screen.
class CameraCaptureView : public QWidget
{
    Q_OBJECT

public:
    CameraCaptureView(std::function<void(const QImage &)> onPhoto, std::function<void()> onCancel,
                      QWidget *parent = nullptr);
    ~CameraCaptureView() override;

    CameraModel &camera() { return m_camera; }
    CameraPreview *preview() const { return m_preview; }
    QPushButton *cancelButton() const { return m_cancel; }
    QPushButton *takePhotoButton() const { return m_take; }

protected:
    void showEvent(QShowEvent *event) override;
    // Escape cancels, as "Cancel" does.
    void keyPressEvent(QKeyEvent *event) override;

private:
    CameraModel m_camera;
    std::function<void(const QImage &)> m_onPhoto;
    std::function<void()> m_onCancel;
    CameraPreview *m_preview = nullptr;
    QPushButton *m_cancel = nullptr;
    QPushButton *m_take = nullptr;
    bool m_appeared = false;
};

// Opens the "Take Your Photo" window, closing any camera window open before.
// Closing it by its title bar stops the camera and calls neither completion.
void showCameraWindow(std::function<void(const QImage &)> onPhoto, std::function<void()> onCancel);
// The open camera window, or null.
QWidget *cameraWindow();
void closeCameraWindow();
