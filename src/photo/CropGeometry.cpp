/*
 * Computes where the photo lies in the crop area, places, moves and resizes the square there, and
 * converts it to image pixels. The functions keep no state: the result of imageRect is passed to
 * the placing functions, while the pixel conversion works it out again from the same area and
 * image size.
 */
#include "CropGeometry.h"

#include <algorithm>
#include <cmath>

namespace CropGeometry {

namespace {

QPointF clampedOrigin(const QPointF &origin, double size, const QRectF &imageRect)
{
    // At most the far edge minus the size, then at least the near edge: with
    // an image smaller than the square the near edge wins.
    const double x = std::max(imageRect.left(), std::min(origin.x(), imageRect.right() - size));
    const double y = std::max(imageRect.top(), std::min(origin.y(), imageRect.bottom() - size));
    return QPointF(x, y);
}

} // namespace

QRectF imageRect(const QSizeF &area, const QSizeF &imageSize)
{
    if (imageSize.width() <= 0 || imageSize.height() <= 0)
        return {};
    // The tighter side decides: 2000 by 1000 in 500 by 440 gives 0.25, so 500 by 250 with 95
    // points free above and below.
    const double k = std::min(area.width() / imageSize.width(), area.height() / imageSize.height());
    const QSizeF shown = imageSize * k;
    return QRectF(QPointF((area.width() - shown.width()) / 2, (area.height() - shown.height()) / 2),
                  shown);
}

Square initialSquare(const QRectF &rect, const std::optional<QRectF> &face)
{
    Square square;
    if (!face) {
        square.size = 0.5 * std::min(rect.width(), rect.height());
        square.origin = rect.center() - QPointF(square.size / 2, square.size / 2);
        return square;
    }
    // The face's y counts from the bottom, so it is flipped: y 0.5 and height 0.3 put the centre
    // at 0.65 from the bottom, 0.35 from the top.
    const QPointF faceCentre(rect.left() + (face->x() + face->width() / 2) * rect.width(),
                             rect.top() + (1 - (face->y() + face->height() / 2)) * rect.height());
    // The minimum is applied last and wins over the image's sides when the shown image is narrower
    // than 40 points.
    square.size = std::max(
        minCropSize,
        std::min({rect.width(), rect.height(),
                  0.85 * std::max(face->width() * rect.width(), face->height() * rect.height())}));
    square.origin =
        clampedOrigin(faceCentre - QPointF(square.size / 2, square.size / 2), square.size, rect);
    return square;
}

Square movedSquare(const Square &square, const QPointF &pointer, const QRectF &rect)
{
    Square moved = square;
    moved.origin =
        clampedOrigin(pointer - QPointF(square.size / 2, square.size / 2), square.size, rect);
    return moved;
}

Square resizedSquare(const Square &square, const QPointF &pointer, const QRectF &rect)
{
    const QPointF c = square.centre();
    double d = std::max(std::abs(pointer.x() - c.x()), std::abs(pointer.y() - c.y()));
    // d is half the side. The edge limits come after the minimum, so a centre 15 points from an
    // edge gives a square of at most 30.
    d = std::max(d, minCropSize / 2);
    d = std::min(
        {d, c.x() - rect.left(), rect.right() - c.x(), c.y() - rect.top(), rect.bottom() - c.y()});
    Square resized;
    resized.size = 2 * d;
    resized.origin = c - QPointF(d, d);
    return resized;
}

QRectF cropRectInImagePixels(const Square &square, const QSizeF &area, const QSizeF &pixelSize)
{
    const QRectF rect = imageRect(area, pixelSize);
    if (rect.width() <= 0 || rect.height() <= 0)
        return QRectF(0, 0, 0, 0);
    // Image pixels per point. With the 2000 by 1000 image above the factor is 4: a square of 120
    // at (100, 120) becomes 480 pixels at (400, 100).
    const double sx = pixelSize.width() / rect.width();
    const double sy = pixelSize.height() / rect.height();
    return QRectF(std::max(0.0, (square.origin.x() - rect.left()) * sx),
                  std::max(0.0, (square.origin.y() - rect.top()) * sy),
                  std::min(square.size * sx, pixelSize.width()),
                  std::min(square.size * sy, pixelSize.height()));
}

} // namespace CropGeometry
