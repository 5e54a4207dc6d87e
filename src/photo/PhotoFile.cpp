/*
 * Turns a picture file into an image ready for cropping, or into an error text, and builds the
 * matching dialog filter. `read` goes from cheap checks to costly ones: file, format, announced
 * size, then decoding. What decodes passes through `workingCopy`, so callers get 32-bit ARGB with
 * sides of at most 2048 pixels.
 */
#include "PhotoFile.h"

#include "PhotoProcessing.h"

#include <QFileInfo>
#include <QImageReader>
#include <QStringList>

#include <algorithm>

PhotoFile PhotoFile::read(const QString &path)
{
    PhotoFile result;
    if (!QFileInfo(path).isFile()) {
        result.error = QStringLiteral("The file could not be found.");
        return result;
    }
    QImageReader reader(path);
    reader.setAutoTransform(true);
    reader.setAllocationLimit(allocationLimitMB);
    if (!reader.canRead()) {
        result.error = QStringLiteral("This file is not a picture Nookling can read.");
        return result;
    }
    // Some formats give no size before decoding; the size is then invalid, and the pixel check and
    // the scaling below are skipped.
    const QSize size = reader.size();
    // The product is taken in 64 bits because two large int sides could overflow. Exactly 6000 x
    // 6000 still passes.
    if (size.isValid() && qint64(size.width()) * size.height() > maximumPixels) {
        result.error = QStringLiteral("This picture is too large to open.");
        return result;
    }
    const int maxSide = PhotoProcessing::workingMaxSide;
    // A 6000 x 4000 picture is decoded to 2048 x 1365. The bounding box is square, so a later
    // quarter turn from the EXIF orientation still fits.
    if (size.isValid() && std::max(size.width(), size.height()) > maxSide)
        reader.setScaledSize(size.scaled(maxSide, maxSide, Qt::KeepAspectRatio));
    const QImage image = reader.read();
    if (image.isNull() || image.width() < 1 || image.height() < 1) {
        result.error = size.isValid() && qint64(size.width()) * size.height() * 4 >
                                             qint64(allocationLimitMB) * 1024 * 1024
                           ? QStringLiteral("This picture is too large to open.")
                           : QStringLiteral("This picture could not be read.");
        return result;
    }
    result.image = PhotoProcessing::workingCopy(image);
    return result;
}

QString PhotoFile::nameFilter()
{
    const QStringList wanted{QStringLiteral("png"),  QStringLiteral("jpg"), QStringLiteral("jpeg"),
                             QStringLiteral("webp"), QStringLiteral("bmp"), QStringLiteral("gif"),
                             QStringLiteral("tif"),  QStringLiteral("tiff")};
    QStringList patterns;
    const QList<QByteArray> supported = QImageReader::supportedImageFormats();
    for (const QString &suffix : wanted)
        if (supported.contains(suffix.toLatin1()))
            patterns << QStringLiteral("*.") + suffix;
    return QStringLiteral("Images (%1)").arg(patterns.join(QLatin1Char(' ')));
}

// Declared with the image work it feeds; defined here, beside the file
// reading, as it needs none of the image work's libraries.
QImage PhotoProcessing::workingCopy(const QImage &image)
{
    if (image.isNull())
        return {};
    QImage copy = image;
    // Smaller images are never enlarged.
    if (std::max(copy.width(), copy.height()) > workingMaxSide)
        copy = copy.scaled(workingMaxSide, workingMaxSide, Qt::KeepAspectRatio,
                           Qt::SmoothTransformation);
    copy = copy.convertToFormat(QImage::Format_ARGB32);
    // With a ratio of 1, logical sizes equal pixel sizes.
    copy.setDevicePixelRatio(1.0);
    return copy;
}
