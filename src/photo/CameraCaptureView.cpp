/*
 * Shows a live camera preview with buttons to cancel or take a photo, in a window of which one is
 * tracked at a time. The first show starts the camera session, readiness enables the take button,
 * and a captured image stops the session before it goes to the caller's callback. Neither callback
 * path closes the window here; that is left to the caller, through closeCameraWindow(), or to the
 * user.
 */
#include "CameraCaptureView.h"

#include "CameraPreview.h"
#include "ui/PanelWidgets.h"
#include "ui/SystemColors.h"

#include <QGuiApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QVBoxLayout>

namespace {

// Becomes null by itself when the window is deleted, so a window closed by the user leaves no
// dangling pointer.
QPointer<QWidget> theCameraWindow;

} // namespace

CameraCaptureView::CameraCaptureView(std::function<void(const QImage &)> onPhoto,
                                     std::function<void()> onCancel, QWidget *parent)
    : QWidget(parent), m_onPhoto(std::move(onPhoto)), m_onCancel(std::move(onCancel))
{
    auto *layout = new QVBoxLayout(this);
    layout->setSpacing(12);

    auto *hint = new QLabel(QStringLiteral("Wacky face? or serious?"), this);
    hint->setTextFormat(Qt::PlainText);
    hint->setAlignment(Qt::AlignHCenter);
    hint->setFont(PanelStyle::font(13, QFont::Medium));
    QPalette hintPalette = hint->palette();
    hintPalette.setColor(QPalette::WindowText, SystemColors::secondaryLabel());
    hint->setPalette(hintPalette);
    layout->addWidget(hint);
    // 300 points wide, or wider where larger text needs it.
    const QMargins margins = layout->contentsMargins();
    setFixedWidth(qMax(300, hint->sizeHint().width() + margins.left() + margins.right()));

    m_preview = new CameraPreview(m_camera.session(), this);
    m_preview->setFixedSize(280, 280);
    m_preview->setAccessibleName(QStringLiteral("Camera preview"));
    layout->addWidget(m_preview, 0, Qt::AlignHCenter);

    auto *row = new QHBoxLayout;
    m_cancel = new QPushButton(QStringLiteral("Cancel"), this);
    m_take = new QPushButton(QStringLiteral("Take Photo"), this);
    // The signal connected below reports changes only, so the starting state is read directly.
    m_take->setEnabled(m_camera.isReady());
    // Return presses the button with the keyboard: "Take Photo" once the
    // camera is ready, "Cancel" until then.
    m_cancel->setAutoDefault(true);
    m_take->setAutoDefault(true);
    (m_camera.isReady() ? m_take : m_cancel)->setFocus(Qt::OtherFocusReason);
    row->addWidget(m_cancel);
    row->addStretch(1);
    row->addWidget(m_take);
    layout->addLayout(row);

    connect(&m_camera, &CameraModel::isReadyChanged, m_take, [this](bool ready) {
        m_take->setEnabled(ready);
        // Focus is taken only from Cancel or from nowhere, so that Return takes the photo as soon
        // as the camera is ready.
        if (ready && (m_cancel->hasFocus() || !window()->focusWidget()))
            m_take->setFocus(Qt::OtherFocusReason);
    });
    connect(m_take, &QPushButton::clicked, this, [this] { m_camera.takePhoto(); });
    connect(m_cancel, &QPushButton::clicked, this, [this] {
        // The session is stopped first, so this is done whatever the callback does, such as
        // closing the window.
        m_camera.stopSession();
        if (m_onCancel)
            m_onCancel();
    });
}

void CameraCaptureView::keyPressEvent(QKeyEvent *event)
{
    if (event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier) {
        event->accept();
        // Going through the button gives Escape the same path as a click: stop the session, then
        // call the callback.
        m_cancel->click();
        return;
    }
    QWidget::keyPressEvent(event);
}

CameraCaptureView::~CameraCaptureView()
{
    // Cleared before stopping, so that no capture can call into a view that is being destroyed.
    // Closing the window by other means ends here too, without a call to onCancel.
    m_camera.onCapture = nullptr;
    m_camera.stopSession();
}

void CameraCaptureView::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    // A widget can be shown more than once; without this flag, a later show would restart a
    // session that a photo or Cancel had stopped.
    if (m_appeared)
        return;
    m_appeared = true;
    m_camera.onCapture = [this](const QImage &image) {
        m_camera.stopSession();
        if (m_onPhoto)
            m_onPhoto(image);
    };
    // Linux grants camera access through the device's file permissions: a
    // camera that cannot be opened simply leaves the screen not ready.
    m_camera.startSession();
}

void showCameraWindow(std::function<void(const QImage &)> onPhoto, std::function<void()> onCancel)
{
    closeCameraWindow();
    auto *window = new QWidget(nullptr, Qt::Window);
    // Closing deletes the window and with it the view, whose destructor stops the camera.
    window->setAttribute(Qt::WA_DeleteOnClose);
    window->setWindowTitle(QStringLiteral("Take Your Photo"));
    window->setPalette(SystemColors::darkPalette());
    window->setAutoFillBackground(true);
    auto *layout = new QVBoxLayout(window);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(new CameraCaptureView(std::move(onPhoto), std::move(onCancel), window));
    // Each dimension is raised on its own: a size hint of 320 by 340 gives a window of 320 by 350.
    window->resize(window->sizeHint().expandedTo(QSize(300, 350)));
    if (QScreen *screen = QGuiApplication::primaryScreen())
        window->move(screen->availableGeometry().center() - window->rect().center());
    theCameraWindow = window;
    window->show();
    window->raise();
    window->activateWindow();
}

QWidget *cameraWindow()
{
    return theCameraWindow.data();
}

void closeCameraWindow()
{
    if (QWidget *window = theCameraWindow.data()) {
        // Forgotten before close(), because deletion on close is deferred: cameraWindow() already
        // answers null while the old window still exists.
        theCameraWindow = nullptr;
        window->close();
    }
}
