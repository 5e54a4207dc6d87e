#pragma once

#include "CropGeometry.h"

#include <QImage>
#include <QPixmap>
#include <QPointer>
#include <QWidget>

#include <functional>
#include <optional>

class QPushButton;
class ManualCropView;

// The area in which the photo is shown and the square is placed, moved (a
// drag anywhere, or the arrow keys: keyStep points, 1 with Shift) and resized
// (a drag on a corner handle, or + and -: keyStep points a side).
class CropArea : public QWidget
{
    Q_OBJECT

public:
    explicit CropArea(ManualCropView *view);

    enum Corner { topLeft, topRight, bottomLeft, bottomRight };
    QPointF cornerPoint(Corner corner) const;
    static constexpr double keyStep = 8;

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;

private:
    std::optional<Corner> handleAt(const QPointF &point) const;

    ManualCropView *m_view;
    QPixmap m_scaled; // the photo at its shown size
    enum class Drag { none, move, resize } m_drag = Drag::none;
    bool m_dragging = false;
    QPointF m_pressPoint;
};

// Places a square on a photo: around the face when there is one, else
// centred; "Use This Crop" hands back the square in image pixels.
class ManualCropView : public QWidget
{
    Q_OBJECT

public:
    ManualCropView(const QImage &image, const std::optional<QRectF> &faceRect,
                   std::function<void(const QRectF &)> onCrop, std::function<void()> onCancel,
                   QWidget *parent = nullptr);

    const QImage &image() const { return m_image; }
    // What the area paints: the photo, or a smaller copy of it made off the
    // main thread (see previewOf), so that no paint scales a large photo.
    const QImage &preview() const { return m_preview.isNull() ? m_image : m_preview; }
    void setPreview(const QImage &preview) { m_preview = preview; }
    // The photo at most previewEdge pixels on its longer side: more than the
    // crop area shows at twice the pixel density. Slow for a large photo.
    static constexpr int previewEdge = 1200;
    static QImage previewOf(const QImage &image);
    std::optional<QRectF> faceRect() const { return m_faceRect; }
    QPointF cropOrigin() const { return m_square.origin; }
    double cropSize() const { return m_square.size; }
    QSizeF containerSize() const { return m_containerSize; }
    bool initialized() const { return m_initialized; }
    QRectF imageRect() const;
    CropGeometry::Square square() const { return m_square; }

    // The square in the photo's pixels (top-left origin).
    QRectF cropRectInImagePixels() const;

    CropArea *cropArea() const { return m_area; }
    QPushButton *retakeButton() const { return m_retake; }
    QPushButton *useButton() const { return m_use; }

signals:
    void squareChanged();

private:
    friend class CropArea;
    void areaResized(const QSizeF &size);
    void initializeCrop();
    void setSquare(const CropGeometry::Square &square);

    QImage m_image;
    QImage m_preview;
    std::optional<QRectF> m_faceRect;
    std::function<void(const QRectF &)> m_onCrop;
    std::function<void()> m_onCancel;
    CropGeometry::Square m_square; // cropOrigin 0, 0 and cropSize 120 until placed
    QSizeF m_containerSize{0, 0};
    bool m_initialized = false;
    CropArea *m_area = nullptr;
    QPushButton *m_retake = nullptr;
    QPushButton *m_use = nullptr;
};

// Opens the "Crop Photo" window on `image` with the square around `faceRect`,
// closing any crop window open before. "Use This Crop" calls `onCrop` with the
// square in image pixels and closes the window; "Retake" calls `onCancel` and
// closes it. Closing it by its title bar calls neither.
// `preview`, when given, is previewOf(image).
void showCropWindow(const QImage &image, const std::optional<QRectF> &faceRect,
                    std::function<void(const QRectF &)> onCrop, std::function<void()> onCancel,
                    const QImage &preview = {});
// The same, finding the face off the main thread first; the window opens when
// that is done, unless another crop window was asked for meanwhile.
void showCropWindow(const QImage &image, std::function<void(const QRectF &)> onCrop,
                    std::function<void()> onCancel);
// The open crop window, or null.
QWidget *cropWindow();
void closeCropWindow();
