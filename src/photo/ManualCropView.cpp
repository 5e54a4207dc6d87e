/*
 * Lets the user place a square on a photo and returns it in image pixels. ManualCropView owns the
 * photo and the square; CropArea paints them and turns mouse and key input into new squares
 * through CropGeometry, storing them with setSquare. The square is placed once, when the area
 * first reports a usable size. One overload of showCropWindow detects the face and scales the
 * preview on a worker thread, then calls the other to build the dialog; a request counter and a
 * pointer to the open window, both used on the main thread, keep it to one window.
 */
#include "ManualCropView.h"

#include "PhotoModule.h"
#include "ui/SystemColors.h"

#include <QDialog>
#include <QFutureWatcher>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QScreen>
#include <QVBoxLayout>
#include <QtConcurrent/QtConcurrentRun>

#include <cmath>

namespace {

// Becomes null by itself when the dialog, which deletes itself on closing, is gone.
QPointer<QDialog> theCropWindow;
// Counts requests for a crop window, so that a face detection that finishes
// after a newer request opens nothing.
quint64 cropRequests = 0;

} // namespace

CropArea::CropArea(ManualCropView *view) : QWidget(view), m_view(view)
{
    setFixedHeight(440);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setMouseTracking(false);
    setFocusPolicy(Qt::StrongFocus);
    setAccessibleName(QStringLiteral("Crop square"));
    setAccessibleDescription(
        QStringLiteral("Arrow keys move the square, plus and minus resize it"));
}

QPointF CropArea::cornerPoint(Corner corner) const
{
    const CropGeometry::Square s = m_view->square();
    switch (corner) {
    case topLeft:
        return s.origin;
    case topRight:
        return s.origin + QPointF(s.size, 0);
    case bottomLeft:
        return s.origin + QPointF(0, s.size);
    case bottomRight:
        break;
    }
    return s.origin + QPointF(s.size, s.size);
}

// Each handle reacts within 8 points of its corner horizontally and vertically, so the target is a
// 16 point square around the painted disc. Where targets overlap, the first corner in the list
// wins.
std::optional<CropArea::Corner> CropArea::handleAt(const QPointF &point) const
{
    const double half = CropGeometry::handleSize / 2;
    for (Corner corner : {topLeft, topRight, bottomLeft, bottomRight}) {
        const QPointF d = point - cornerPoint(corner);
        if (std::abs(d.x()) <= half && std::abs(d.y()) <= half)
            return corner;
    }
    return std::nullopt;
}

// Supplies the size the view needs to place the square, since resizes of a hidden area are not
// reported.
void CropArea::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    m_view->areaResized(QSizeF(size()));
}

void CropArea::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    // The cached pixmap fits only the old size; the next paint builds it again.
    m_scaled = QPixmap();
    // The first size reported fixes the square's placement, so sizes from before the area is
    // visible must not reach the view.
    if (isVisible())
        m_view->areaResized(QSizeF(size()));
}

void CropArea::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);

    // The fitted photo for the current size of the area.
    const QRectF shown = CropGeometry::imageRect(QSizeF(size()), QSizeF(m_view->image().size()));
    if (!shown.isEmpty()) {
        // Scaled once per size and then reused. The target already has the photo's proportions, so
        // the ratio is ignored to fill it exactly. At least one pixel each way keeps a very thin
        // photo from giving a null pixmap, which would be scaled anew on every paint.
        if (m_scaled.isNull())
            m_scaled = QPixmap::fromImage(
                m_view->preview().scaled(shown.size().toSize().expandedTo(QSize(1, 1)),
                                         Qt::IgnoreAspectRatio, Qt::SmoothTransformation));
        painter.drawPixmap(shown, m_scaled, QRectF(m_scaled.rect()));
    }

    // Everything but the square dimmed: the area and the square, even-odd.
    const QRectF square = m_view->square().rect();
    QPainterPath overlay;
    overlay.setFillRule(Qt::OddEvenFill);
    overlay.addRect(QRectF(QPointF(0, 0), m_view->containerSize()));
    overlay.addRect(square);
    painter.fillPath(overlay, QColor(0, 0, 0, 128));

    painter.setPen(QPen(Qt::white, 2));
    painter.setBrush(Qt::NoBrush);
    painter.drawRect(square);

    // Handles: white discs with a soft shadow (black at a third, radius 2).
    const double radius = CropGeometry::handleSize / 2;
    for (Corner corner : {topLeft, topRight, bottomLeft, bottomRight}) {
        const QPointF c = cornerPoint(corner);
        painter.setPen(Qt::NoPen);
        // The wider disc comes first with alpha 28, then the narrower with 42, so the shadow is
        // darkest next to the handle.
        for (int i = 2; i >= 1; --i) {
            painter.setBrush(QColor(0, 0, 0, 84 / (i + 1)));
            painter.drawEllipse(c, radius + i, radius + i);
        }
        painter.setBrush(Qt::white);
        painter.drawEllipse(c, radius, radius);
    }
    if (hasFocus()) {
        // The keyboard moves the square: the area says it has it.
        painter.setBrush(Qt::NoBrush);
        painter.setPen(QPen(SystemColors::accent().lighter(140), 2));
        painter.drawRect(QRectF(rect()).adjusted(1, 1, -1, -1));
    }
}

// Only decides what a drag would do. The square stays put until the pointer has moved far enough,
// so a plain click changes nothing.
void CropArea::mousePressEvent(QMouseEvent *event)
{
    if (event->button() != Qt::LeftButton)
        return;
    m_pressPoint = event->position();
    m_drag = handleAt(m_pressPoint) ? Drag::resize : Drag::move;
    m_dragging = false;
}

void CropArea::mouseMoveEvent(QMouseEvent *event)
{
    if (m_drag == Drag::none || !m_view->initialized())
        return;
    const QPointF pointer = event->position();
    // Measured in a straight line from the press: 6 across and 7 down is about 9.2 and is ignored,
    // 6 and 8 is 10 and starts the drag. Once started it stays a drag, even if the pointer comes
    // back to the press point.
    if (!m_dragging) {
        const QPointF d = pointer - m_pressPoint;
        if (std::hypot(d.x(), d.y()) < CropGeometry::dragThreshold)
            return;
        m_dragging = true;
    }
    const QRectF shown = m_view->imageRect();
    // A move puts the square's centre under the pointer, wherever inside or outside the square the
    // press was. Any of the four handles resizes about the centre, so which corner was gripped
    // need not be remembered.
    if (m_drag == Drag::move)
        m_view->setSquare(CropGeometry::movedSquare(m_view->square(), pointer, shown));
    else
        m_view->setSquare(CropGeometry::resizedSquare(m_view->square(), pointer, shown));
}

// Keys not used here go to the base class, which leaves them unaccepted, so they travel on to the
// dialog, where Escape and Enter have their usual effect.
void CropArea::keyPressEvent(QKeyEvent *event)
{
    if (!m_view->initialized())
        return QWidget::keyPressEvent(event);
    const double step = event->modifiers().testFlag(Qt::ShiftModifier) ? 1 : keyStep;
    const CropGeometry::Square square = m_view->square();
    const QRectF shown = m_view->imageRect();
    QPointF move;
    double grow = 0;
    switch (event->key()) {
    case Qt::Key_Left:
        move = {-step, 0};
        break;
    case Qt::Key_Right:
        move = {step, 0};
        break;
    case Qt::Key_Up:
        move = {0, -step};
        break;
    case Qt::Key_Down:
        move = {0, step};
        break;
    case Qt::Key_Plus:
    case Qt::Key_Equal:
        // Added to half the side, so the whole side changes by keyStep. Shift affects only moves.
        grow = keyStep / 2;
        break;
    case Qt::Key_Minus:
        grow = -keyStep / 2;
        break;
    default:
        return QWidget::keyPressEvent(event);
    }
    // Resizing by key imitates a pointer on the bottom right diagonal. From a side of 120, plus
    // puts it 64 points from the centre and gives 128, minus 56 and 112. At a side of 40, minus
    // asks for 16, which resizedSquare raises to 20, so the side stays 40.
    const double half = square.size / 2 + grow;
    m_view->setSquare(grow != 0 ? CropGeometry::resizedSquare(
                                      square, square.centre() + QPointF(half, half), shown)
                                : CropGeometry::movedSquare(square, square.centre() + move, shown));
    event->accept();
}

void CropArea::mouseReleaseEvent(QMouseEvent *event)
{
    // Releasing another button leaves a left-button drag running.
    if (event->button() != Qt::LeftButton)
        return;
    m_drag = Drag::none;
    m_dragging = false;
}

ManualCropView::ManualCropView(const QImage &image, const std::optional<QRectF> &faceRect,
                               std::function<void(const QRectF &)> onCrop,
                               std::function<void()> onCancel, QWidget *parent)
    : QWidget(parent), m_image(image), m_faceRect(faceRect), m_onCrop(std::move(onCrop)),
      m_onCancel(std::move(onCancel))
{
    m_square.origin = QPointF(0, 0);
    m_square.size = 120;

    auto *layout = new QVBoxLayout(this);
    layout->setSpacing(12);

    auto *caption = new QLabel(QStringLiteral("Crop close, trust us"), this);
    caption->setTextFormat(Qt::PlainText);
    caption->setAlignment(Qt::AlignHCenter);
    QFont captionFont = caption->font();
    captionFont.setPointSizeF(10);
    caption->setFont(captionFont);
    QPalette captionPalette = caption->palette();
    captionPalette.setColor(QPalette::WindowText, SystemColors::secondaryLabel());
    caption->setPalette(captionPalette);
    layout->addWidget(caption);

    m_area = new CropArea(this);
    // The arrow keys then work at once, without a click on the area first.
    m_area->setFocus(Qt::OtherFocusReason);
    layout->addWidget(m_area);

    auto *row = new QHBoxLayout;
    m_retake = new QPushButton(QStringLiteral("Retake"), this);
    m_use = new QPushButton(QStringLiteral("Use This Crop"), this);
    m_use->setDefault(true);
    row->addWidget(m_retake);
    row->addStretch(1);
    row->addWidget(m_use);
    layout->addLayout(row);

    connect(m_retake, &QPushButton::clicked, this, [this] {
        if (m_onCancel)
            m_onCancel();
    });
    connect(m_use, &QPushButton::clicked, this, [this] {
        if (m_onCrop)
            m_onCrop(cropRectInImagePixels());
    });
}

// Uses nothing but its argument, so it can run on a worker thread. 4000 by 3000 becomes 1200 by
// 900; a photo already within the limit is returned as it is, never enlarged.
QImage ManualCropView::previewOf(const QImage &image)
{
    if (image.width() <= previewEdge && image.height() <= previewEdge)
        return image;
    return image.scaled(previewEdge, previewEdge, Qt::KeepAspectRatio, Qt::SmoothTransformation);
}

// Empty until the area has reported a size, because the fit into a 0 by 0 container has no extent.
QRectF ManualCropView::imageRect() const
{
    return CropGeometry::imageRect(m_containerSize, QSizeF(m_image.size()));
}

// Gives zeros for a null photo and also before the area has reported its size.
QRectF ManualCropView::cropRectInImagePixels() const
{
    if (m_image.isNull())
        return QRectF(0, 0, 0, 0);
    return CropGeometry::cropRectInImagePixels(m_square, m_containerSize, QSizeF(m_image.size()));
}

void ManualCropView::areaResized(const QSizeF &size)
{
    // An empty size would use up the one placement on a rectangle without extent.
    if (size.isEmpty())
        return;
    // Later changes of the area's size leave the square where it is.
    m_containerSize = size;
    // Must follow the assignment above: the placement reads m_containerSize through imageRect.
    if (!m_initialized)
        initializeCrop();
    m_area->update();
}

void ManualCropView::initializeCrop()
{
    m_square = CropGeometry::initialSquare(imageRect(), m_faceRect);
    // Set before the signal, so that a slot already sees the view as initialized.
    m_initialized = true;
    emit squareChanged();
}

// Stores the square unchecked. Keeping it within the photo is up to the caller, which is why
// CropArea passes only results of movedSquare and resizedSquare.
void ManualCropView::setSquare(const CropGeometry::Square &square)
{
    m_square = square;
    m_area->update();
    emit squareChanged();
}

void showCropWindow(const QImage &image, const std::optional<QRectF> &faceRect,
                    std::function<void(const QRectF &)> onCrop, std::function<void()> onCancel,
                    const QImage &preview)
{
    // Also counts windows opened directly, so a detection still running for an earlier request is
    // dropped when it finishes.
    ++cropRequests;
    closeCropWindow();

    auto *window = new QDialog;
    window->setAttribute(Qt::WA_DeleteOnClose);
    window->setWindowTitle(QStringLiteral("Crop Photo"));
    window->setModal(false);
    window->setPalette(SystemColors::darkPalette());
    auto *layout = new QVBoxLayout(window);
    layout->setContentsMargins(0, 0, 0, 0);
    // The completions hold the dialog weakly, because the caller's function runs first and may
    // itself close the window or open another. The guard then closes this dialog if it still
    // exists and leaves a newer one alone.
    QPointer<QDialog> guard(window);
    auto *view = new ManualCropView(
        image, faceRect,
        [guard, onCrop = std::move(onCrop)](const QRectF &rect) {
            if (onCrop)
                onCrop(rect);
            if (guard)
                guard->close();
        },
        [guard, onCancel = std::move(onCancel)] {
            if (onCancel)
                onCancel();
            if (guard)
                guard->close();
        },
        window);
    // Set before the window is shown, so that the first paint already scales the small copy.
    view->setPreview(preview);
    layout->addWidget(view);
    // Escape closes the window like its title-bar button: neither completion.
    QObject::connect(window, &QDialog::rejected, window, &QWidget::close);
    window->resize(500, 560);
    // Comes after the resize, since the window's own rectangle is used to centre it on the space
    // free of panels and docks.
    if (QScreen *screen = QGuiApplication::primaryScreen())
        window->move(screen->availableGeometry().center() - window->rect().center());
    theCropWindow = window;
    window->show();
    window->raise();
    window->activateWindow();
}

void showCropWindow(const QImage &image, std::function<void(const QRectF &)> onCrop,
                    std::function<void()> onCancel)
{
    // Each request keeps its own number. If request 1 is still detecting when request 2 arrives,
    // the counter stands at 2, and the result of 1 is discarded without calling either completion.
    const quint64 request = ++cropRequests;
    closeCropWindow();
    using FaceAndPreview = std::pair<std::optional<QRectF>, QImage>;
    // Belongs to the application because there is no window yet to own it; it deletes itself once
    // finished.
    auto *watcher = new QFutureWatcher<FaceAndPreview>(qApp);
    QObject::connect(watcher, &QFutureWatcherBase::finished, watcher,
                     [watcher, request, image, onCrop = std::move(onCrop),
                      onCancel = std::move(onCancel)]() mutable {
                         watcher->deleteLater();
                         if (request != cropRequests)
                             return;
                         const FaceAndPreview result = watcher->result();
                         showCropWindow(image, result.first, std::move(onCrop), std::move(onCancel),
                                        result.second);
                     });
    // Set after the connection, so that even a detection that ends at once is noticed. The lambda
    // holds its own QImage, which shares the pixels and keeps them alive on the worker thread.
    // Without a module there is no face, and the square starts centred.
    watcher->setFuture(QtConcurrent::run([image] {
        const PhotoModule *module = photoModule();
        return FaceAndPreview(module ? module->detectFaceRect(image) : std::nullopt,
                              ManualCropView::previewOf(image));
    }));
}

QWidget *cropWindow()
{
    return theCropWindow.data();
}

void closeCropWindow()
{
    if (QDialog *window = theCropWindow.data()) {
        // Cleared before closing, so that cropWindow() already returns null to code that runs
        // during the close, although the dialog is deleted only later.
        theCropWindow = nullptr;
        window->close();
    }
}
