#pragma once

#include <QImage>
#include <QRect>
#include <QRectF>

#include <opencv2/core/mat.hpp>

#include <optional>

// The profile photo's image work: find the face, cut a square around it and
// turn the person into a sticker (the person cut out, a dark outline around
// the silhouette, transparent elsewhere). Pure functions of their inputs,
// safe to call from any thread; none of them touches a widget.
//
// A face rectangle is normalised (0 ... 1 on both axes) with its origin at
// the bottom-left corner of the image. Pixel rectangles have their origin at
// the top-left corner.
namespace PhotoProcessing {

// Images are worked on at no more than this many pixels on their longer side;
// larger photos are scaled down first (files when they are read).
inline constexpr int workingMaxSide = 2048;

// The largest frontal face found by OpenCV's Haar cascade, or nothing (also
// when the cascade file is missing or the image is empty).
std::optional<QRectF> detectFaceRect(const QImage &image);

// The square around a face with its margins (side 15 % of the face width,
// 25 % of its height above, 15 % of its width below), pushed inside the
// image; cut to the image, and so not square, when larger than it.
QRectF faceCropRect(const QSize &imageSize, const QRectF &face);
// The whole pixels a crop rectangle covers, within the image.
QRect pixelCrop(const QRectF &rect, const QSize &imageSize);
// The crop, or the image unchanged without a face or when the crop is empty.
QImage autoCropAroundFace(const QImage &image, const std::optional<QRectF> &face);

// Whether a person mask has content, judged on a grid of about 20 x 20
// samples (every max(1, width / 20)-th column of every max(1, height / 20)-th
// row, from 0): 8-bit masks above 10, other masks read as 32-bit floats above
// 0.05. Pixels between the samples are not looked at.
bool maskHasContent(const cv::Mat &mask);

// The person mask of an image (8 bits, one component, 0 = background, 255 =
// person, soft at the edge), or nothing when no person is found. The person
// is found by GrabCut seeded from the face (found here when `face` is not
// given) and from the image's border; without a face there is no person.
std::optional<cv::Mat> personMask(const QImage &image,
                                  const std::optional<QRectF> &face = std::nullopt);

// The sticker: the person over a 0.15-grey band of 0.02 * max(w, h) pixels
// around the silhouette, on transparency. Nothing when no person is found.
std::optional<QImage> outlinePerson(const QImage &image,
                                    const std::optional<QRectF> &face = std::nullopt);

// The picture for the tray: the sticker of the image, or the plain image when
// no person is found, with the device pixel ratio of a 22 x 22 point picture
// (its pixels keep the crop's size). Nothing for an empty image.
std::optional<QImage> finishSticker(const QImage &cropped, const std::optional<QRectF> &face);

// The automatic path: face, square crop around it, sticker.
std::optional<QImage> processCapturedPhoto(const QImage &image);
// The manual path: the given pixel rectangle (cut to the image; nothing when
// that leaves nothing), then the sticker.
std::optional<QImage> processManualCrop(const QImage &image, const QRectF &pixelRect);
// The same with the face of the whole photo already known.
std::optional<QImage> processManualCrop(const QImage &image, const QRectF &pixelRect,
                                        const std::optional<QRectF> &face);

// A copy no larger than workingMaxSide on its longer side, in a format the
// image work reads (32-bit ARGB).
QImage workingCopy(const QImage &image);

} // namespace PhotoProcessing
