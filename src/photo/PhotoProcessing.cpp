#include "PhotoProcessing.h"

#include <QFile>

#include <opencv2/imgproc.hpp>
#include <opencv2/objdetect.hpp>

#include <algorithm>
#include <cmath>
#include <mutex>

namespace PhotoProcessing {

namespace {

// Debian's opencv-data package.
constexpr const char *cascadePath =
    "/usr/share/opencv4/haarcascades/haarcascade_frontalface_default.xml";

// Detection runs on a grey copy of at most this size; faces of a profile
// photo are large, and the cascade's time grows with the pixel count.
constexpr int detectionMaxSide = 640;
// GrabCut runs at this size; the mask is scaled up to the image afterwards.
constexpr int segmentationMaxSide = 320;
constexpr int grabCutIterations = 4;

// One classifier for the process, loaded on first use. The cascade is not
// documented as safe for concurrent use, so detections take turns.
std::mutex cascadeMutex;

cv::CascadeClassifier *cascade()
{
    static cv::CascadeClassifier classifier;
    static bool loaded =
        QFile::exists(QString::fromLatin1(cascadePath)) && classifier.load(cascadePath);
    return loaded ? &classifier : nullptr;
}

// A view of a 32-bit QImage as a 3-channel matrix (the colour order does not
// matter to the cut-out), copied.
cv::Mat bgrMat(const QImage &image)
{
    const QImage rgb = image.convertToFormat(QImage::Format_RGB888);
    cv::Mat view(rgb.height(), rgb.width(), CV_8UC3, const_cast<uchar *>(rgb.constBits()),
                 size_t(rgb.bytesPerLine()));
    return view.clone();
}

cv::Mat greyMat(const QImage &image)
{
    const QImage grey = image.convertToFormat(QImage::Format_Grayscale8);
    cv::Mat view(grey.height(), grey.width(), CV_8UC1, const_cast<uchar *>(grey.constBits()),
                 size_t(grey.bytesPerLine()));
    return view.clone();
}

// The face rectangle in pixels (top-left origin) of an image of `size`.
QRectF facePixels(const QRectF &face, const QSizeF &size)
{
    return QRectF(face.x() * size.width(), (1.0 - face.y() - face.height()) * size.height(),
                  face.width() * size.width(), face.height() * size.height());
}

// The normalised bottom-left face rectangle of a pixel rectangle.
QRectF normalisedFace(const QRectF &pixels, const QSizeF &size)
{
    return QRectF(pixels.x() / size.width(), 1.0 - pixels.bottom() / size.height(),
                  pixels.width() / size.width(), pixels.height() / size.height());
}

// The face as seen in a crop of the image, or nothing when it lies outside.
std::optional<QRectF> faceInCrop(const std::optional<QRectF> &face, const QSize &imageSize,
                                 const QRect &crop)
{
    if (!face || crop.isEmpty())
        return std::nullopt;
    const QRectF pixels = facePixels(*face, QSizeF(imageSize)).translated(-crop.topLeft());
    const QRectF inside = pixels & QRectF(QPointF(0, 0), QSizeF(crop.size()));
    if (inside.isEmpty())
        return std::nullopt;
    return normalisedFace(inside, QSizeF(crop.size()));
}

uchar clampByte(double value)
{
    return uchar(std::clamp(value, 0.0, 255.0));
}

// GrabCut labels on the small image: the face sure, the head and what lies
// below the chin probable person, the border above the chin sure background,
// the rest probable background.
cv::Mat seedMask(const cv::Size &size, const QRectF &face)
{
    cv::Mat mask(size, CV_8UC1, cv::Scalar(cv::GC_PR_BGD));
    const double fx = face.x(), fy = face.y(), fw = face.width(), fh = face.height();
    const double chin = fy + fh;

    // Sure background: a band along the top, and along the sides down to the
    // chin (below it the shoulders may well reach the sides), except where
    // the head is: a tight crop keeps its person.
    const int band = std::max(2, int(0.03 * std::max(size.width, size.height)));
    const int sideDepth = std::clamp(int(chin), 0, size.height);
    mask(cv::Rect(0, 0, size.width, std::min(band, size.height))).setTo(cv::GC_BGD);
    mask(cv::Rect(0, 0, std::min(band, size.width), sideDepth)).setTo(cv::GC_BGD);
    mask(cv::Rect(std::max(0, size.width - band), 0, std::min(band, size.width), sideDepth))
        .setTo(cv::GC_BGD);

    // Head with hair: an ellipse larger than the face, reaching up.
    cv::ellipse(mask, cv::Point2d(fx + fw / 2, fy + fh * 0.4), cv::Size2d(fw * 0.8, fh * 0.85), 0,
                0, 360, cv::Scalar(cv::GC_PR_FGD), cv::FILLED);
    // Shoulders and body: widening below the chin down to the bottom edge.
    std::vector<cv::Point> body{cv::Point(int(fx + fw * 0.2), int(chin)),
                                cv::Point(int(fx + fw * 0.8), int(chin)),
                                cv::Point(int(fx + fw * 2.2), int(chin + fh * 0.9)),
                                cv::Point(int(fx + fw * 2.2), size.height),
                                cv::Point(int(fx - fw * 1.2), size.height),
                                cv::Point(int(fx - fw * 1.2), int(chin + fh * 0.9))};
    cv::fillConvexPoly(mask, body, cv::Scalar(cv::GC_PR_FGD));

    // Sure person: the inner face and the neck just under it.
    cv::ellipse(mask, cv::Point2d(fx + fw / 2, fy + fh / 2), cv::Size2d(fw * 0.38, fh * 0.42), 0, 0,
                360, cv::Scalar(cv::GC_FGD), cv::FILLED);
    cv::rectangle(mask, cv::Point2d(fx + fw * 0.4, fy + fh * 0.8),
                  cv::Point2d(fx + fw * 0.6, chin + fh * 0.2), cv::Scalar(cv::GC_FGD), cv::FILLED);
    return mask;
}

// A square's crop whose fractional edges round to sides one pixel apart, made
// square again on the shorter side: the sticker is exactly 22 x 22 points.
QRect squareCrop(const QRect &crop)
{
    if (std::abs(crop.width() - crop.height()) != 1)
        return crop;
    const int side = std::min(crop.width(), crop.height());
    return QRect(crop.topLeft(), QSize(side, side));
}

bool isOpaque(const QImage &image)
{
    if (!image.hasAlphaChannel())
        return true;
    const QImage argb = image.convertToFormat(QImage::Format_ARGB32);
    for (int y = 0; y < argb.height(); ++y) {
        const auto *line = reinterpret_cast<const QRgb *>(argb.constScanLine(y));
        for (int x = 0; x < argb.width(); ++x)
            if (qAlpha(line[x]) != 255)
                return false;
    }
    return true;
}

} // namespace

std::optional<QRectF> detectFaceRect(const QImage &image)
{
    if (image.isNull() || image.width() < 8 || image.height() < 8)
        return std::nullopt;
    cv::Mat grey = greyMat(image);
    const double scale =
        std::min(1.0, double(detectionMaxSide) / std::max(image.width(), image.height()));
    if (scale < 1.0)
        cv::resize(grey, grey, cv::Size(), scale, scale, cv::INTER_AREA);
    cv::equalizeHist(grey, grey);

    const int minSide = std::max(20, int(0.08 * std::min(grey.cols, grey.rows)));
    std::vector<cv::Rect> faces;
    {
        const std::lock_guard<std::mutex> lock(cascadeMutex);
        cv::CascadeClassifier *classifier = cascade();
        if (!classifier)
            return std::nullopt;
        try {
            classifier->detectMultiScale(grey, faces, 1.1, 5, 0, cv::Size(minSide, minSide));
        } catch (const cv::Exception &) {
            return std::nullopt;
        }
    }
    if (faces.empty())
        return std::nullopt;
    // The cascade reports faces in no particular order: the largest one is the
    // person in front of the camera.
    const cv::Rect face =
        *std::max_element(faces.begin(), faces.end(),
                          [](const cv::Rect &a, const cv::Rect &b) { return a.area() < b.area(); });
    const QSizeF size(grey.cols, grey.rows);
    return normalisedFace(QRectF(face.x, face.y, face.width, face.height), size);
}

QRect pixelCrop(const QRectF &rect, const QSize &imageSize)
{
    // Edges a rounding error past a whole pixel do not take in the next one.
    constexpr double slack = 1e-6;
    const int left = int(std::floor(rect.left() + slack));
    const int top = int(std::floor(rect.top() + slack));
    const int right = int(std::ceil(rect.right() - slack));
    const int bottom = int(std::ceil(rect.bottom() - slack));
    return QRect(QPoint(left, top), QPoint(right - 1, bottom - 1)) & QRect(QPoint(0, 0), imageSize);
}

QRectF faceCropRect(const QSize &imageSize, const QRectF &face)
{
    const double W = imageSize.width(), H = imageSize.height();
    const QRectF f = facePixels(face, QSizeF(W, H));
    const double side = 0.15 * f.width();
    const double above = 0.25 * f.height();
    const double below = 0.15 * f.width(); // the chin margin follows the face width too
    const double x0 = std::max(0.0, f.x() - side);
    const double x1 = std::min(W, f.x() + f.width() + side);
    const double y0 = std::max(0.0, f.y() - above);
    const double y1 = std::min(H, f.y() + f.height() + below);
    const double s = std::max(x1 - x0, y1 - y0);
    const double cx = (x0 + x1) / 2, cy = (y0 + y1) / 2;
    const double ox = std::max(0.0, std::min(cx - s / 2, W - s));
    const double oy = std::max(0.0, std::min(cy - s / 2, H - s));
    return QRectF(ox, oy, std::min(W - ox, s), std::min(H - oy, s));
}

QImage autoCropAroundFace(const QImage &image, const std::optional<QRectF> &face)
{
    if (!face || image.isNull())
        return image;
    const QRect crop = squareCrop(pixelCrop(faceCropRect(image.size(), *face), image.size()));
    if (crop.isEmpty())
        return image;
    return image.copy(crop);
}

bool maskHasContent(const cv::Mat &mask)
{
    if (mask.empty() || mask.dims != 2)
        return false;
    const int stepX = std::max(1, mask.cols / 20);
    const int stepY = std::max(1, mask.rows / 20);
    if (mask.type() == CV_8UC1) {
        for (int y = 0; y < mask.rows; y += stepY) {
            const uchar *row = mask.ptr<uchar>(y);
            for (int x = 0; x < mask.cols; x += stepX)
                if (row[x] > 10)
                    return true;
        }
        return false;
    }
    if (mask.type() == CV_32FC1) {
        for (int y = 0; y < mask.rows; y += stepY) {
            const float *row = mask.ptr<float>(y);
            for (int x = 0; x < mask.cols; x += stepX)
                if (row[x] > 0.05f)
                    return true;
        }
    }
    // Other layouts are not masks this code makes.
    return false;
}

std::optional<cv::Mat> personMask(const QImage &image, const std::optional<QRectF> &faceHint)
{
    if (image.isNull() || image.width() < 8 || image.height() < 8)
        return std::nullopt;
    const std::optional<QRectF> face = faceHint ? faceHint : detectFaceRect(image);
    if (!face)
        return std::nullopt;

    cv::Mat small = bgrMat(image);
    const double scale =
        std::min(1.0, double(segmentationMaxSide) / std::max(image.width(), image.height()));
    if (scale < 1.0)
        cv::resize(small, small, cv::Size(), scale, scale, cv::INTER_AREA);
    const QRectF faceSmall = facePixels(*face, QSizeF(small.cols, small.rows));

    cv::Mat labels = seedMask(small.size(), faceSmall);
    // GrabCut starts its colour models from k-means with the thread's random
    // generator: a fixed seed makes the same photo give the same cut-out.
    cv::theRNG().state = 0x4e6f6f6b;
    try {
        cv::Mat background, foreground;
        cv::grabCut(small, labels, cv::Rect(), background, foreground, grabCutIterations,
                    cv::GC_INIT_WITH_MASK);
    } catch (const cv::Exception &) {
        return std::nullopt;
    }
    cv::Mat person = (labels == cv::GC_FGD) | (labels == cv::GC_PR_FGD);

    // Keep the region joined to the face; stray background patches that
    // happen to match the clothes' colours go.
    cv::Mat components;
    cv::connectedComponents(person, components, 8, CV_32S);
    const cv::Point centre(std::clamp(int(faceSmall.center().x()), 0, small.cols - 1),
                           std::clamp(int(faceSmall.center().y()), 0, small.rows - 1));
    const int faceLabel = components.at<int>(centre);
    if (faceLabel == 0)
        return std::nullopt;
    person = components == faceLabel;
    // Background enclosed by the person (inside a collar, a badge the colour
    // model took for background) belongs to the person.
    cv::Mat padded;
    cv::copyMakeBorder(person, padded, 1, 1, 1, 1, cv::BORDER_CONSTANT, cv::Scalar(0));
    cv::floodFill(padded, cv::Point(0, 0), cv::Scalar(128));
    person.setTo(255, padded(cv::Rect(1, 1, person.cols, person.rows)) == 0);
    // Small notches along the edge are closed.
    cv::morphologyEx(person, person, cv::MORPH_CLOSE,
                     cv::getStructuringElement(cv::MORPH_ELLIPSE, cv::Size(5, 5)));

    cv::Mat full;
    cv::resize(person, full, cv::Size(image.width(), image.height()), 0, 0, cv::INTER_LINEAR);
    if (!maskHasContent(full))
        return std::nullopt;
    return full;
}

std::optional<QImage> outlinePerson(const QImage &image, const std::optional<QRectF> &face)
{
    const std::optional<cv::Mat> found = personMask(image, face);
    if (!found)
        return std::nullopt;
    const cv::Mat &mask = *found;
    const int W = image.width(), H = image.height();
    const double radius = 0.02 * std::max(W, H);

    // The outline: everything within `radius` of the person (a round
    // dilation), with a one-pixel soft edge.
    cv::Mat outside = mask < 128;
    cv::Mat distance;
    cv::distanceTransform(outside, distance, cv::DIST_L2, cv::DIST_MASK_PRECISE);

    const QImage source = image.convertToFormat(QImage::Format_ARGB32);
    QImage sticker(W, H, QImage::Format_ARGB32_Premultiplied);
    const double grey = 0.15 * 255.0;
    for (int y = 0; y < H; ++y) {
        const uchar *maskRow = mask.ptr<uchar>(y);
        const float *distanceRow = distance.ptr<float>(y);
        const QRgb *in = reinterpret_cast<const QRgb *>(source.constScanLine(y));
        QRgb *out = reinterpret_cast<QRgb *>(sticker.scanLine(y));
        for (int x = 0; x < W; ++x) {
            const double person = maskRow[x] / 255.0 * qAlpha(in[x]) / 255.0;
            const double band =
                std::max(maskRow[x] / 255.0, std::clamp(radius + 0.5 - distanceRow[x], 0.0, 1.0));
            // The person over the outline layer (source over, premultiplied).
            const double under = band * (1.0 - person);
            const double alpha = person + under;
            out[x] =
                qRgba(clampByte(qRed(in[x]) * person + grey * under),
                      clampByte(qGreen(in[x]) * person + grey * under),
                      clampByte(qBlue(in[x]) * person + grey * under), clampByte(alpha * 255.0));
        }
    }
    return sticker;
}

std::optional<QImage> finishSticker(const QImage &cropped, const std::optional<QRectF> &face)
{
    if (cropped.isNull() || cropped.width() < 1 || cropped.height() < 1)
        return std::nullopt;
    std::optional<QImage> sticker = face ? outlinePerson(cropped, face) : std::nullopt;
    // Without a cut-out an opaque photo stays opaque: without an alpha
    // channel it encodes in a third of the time, to fewer bytes.
    QImage result = sticker             ? *sticker
                    : isOpaque(cropped) ? cropped.convertToFormat(QImage::Format_RGB32)
                                        : cropped;
    // Nominally a 22 x 22 point tray picture; the pixels stay as cropped.
    result.setDevicePixelRatio(std::max(result.width(), result.height()) / 22.0);
    return result;
}

std::optional<QImage> processCapturedPhoto(const QImage &image)
{
    const QImage work = workingCopy(image);
    if (work.isNull())
        return std::nullopt;
    const std::optional<QRectF> face = detectFaceRect(work);
    const QRect crop =
        face ? squareCrop(pixelCrop(faceCropRect(work.size(), *face), work.size())) : work.rect();
    const QImage cropped = crop.isEmpty() ? work : work.copy(crop);
    const QRect used = crop.isEmpty() ? work.rect() : crop;
    return finishSticker(cropped, faceInCrop(face, work.size(), used));
}

std::optional<QImage> processManualCrop(const QImage &image, const QRectF &pixelRect)
{
    return processManualCrop(image, pixelRect, detectFaceRect(workingCopy(image)));
}

std::optional<QImage> processManualCrop(const QImage &image, const QRectF &pixelRect,
                                        const std::optional<QRectF> &face)
{
    if (image.isNull())
        return std::nullopt;
    const QRect crop = squareCrop(pixelCrop(pixelRect, image.size()));
    if (crop.isEmpty())
        return std::nullopt;
    // The face is looked for in the whole photo: a square placed close around
    // it often cuts the face itself, where no detector finds it again.
    const std::optional<QRectF> inCrop = faceInCrop(face, image.size(), crop);
    QImage cropped = image.copy(crop);
    std::optional<QRectF> workFace = inCrop;
    cropped = workingCopy(cropped);
    return finishSticker(cropped, workFace);
}

} // namespace PhotoProcessing
