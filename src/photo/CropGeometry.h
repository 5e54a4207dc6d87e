#pragma once

#include <QPointF>
#include <QRectF>
#include <QSizeF>

#include <optional>

// The arithmetic of the manual crop square, in the crop area's points (origin
// at its top-left corner), apart from any widget.
namespace CropGeometry {

inline constexpr double minCropSize = 40;
inline constexpr double handleSize = 16;
// A press becomes a drag after this many points of movement.
inline constexpr double dragThreshold = 10;

struct Square
{
    QPointF origin; // top-left corner
    double size = 120;
    QRectF rect() const { return QRectF(origin, QSizeF(size, size)); }
    QPointF centre() const { return origin + QPointF(size / 2, size / 2); }
};

// Where an image of `imageSize` lies when fitted, aspect ratio kept, centred,
// into an area of `area`. Empty for an empty image.
QRectF imageRect(const QSizeF &area, const QSizeF &imageSize);

// The first placement: around the face (normalised, bottom-left origin) when
// there is one, else half the shorter side of the shown image, centred.
Square initialSquare(const QRectF &imageRect, const std::optional<QRectF> &face);

// The square of the same size with its centre under `pointer`, kept inside
// the shown image.
Square movedSquare(const Square &square, const QPointF &pointer, const QRectF &imageRect);

// The square resized about its centre so that its corner follows `pointer`:
// no smaller than minCropSize unless the centre lies closer to an edge of the
// image, never beyond the image.
Square resizedSquare(const Square &square, const QPointF &pointer, const QRectF &imageRect);

// The square in the image's pixels (top-left origin), for an image of
// `pixelSize` shown in an area of `area`; 0, 0, 0, 0 when nothing is shown.
QRectF cropRectInImagePixels(const Square &square, const QSizeF &area, const QSizeF &pixelSize);

} // namespace CropGeometry
