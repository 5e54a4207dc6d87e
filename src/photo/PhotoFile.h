#pragma once

#include <QImage>
#include <QString>

// A photo read from a file for the manual crop: turned upright by its EXIF
// orientation, scaled down to the image work's size while decoding where the
// format allows it, and refused when its header announces more than
// maximumPixels (before anything is decoded, as friends' photos are) or
// decoding it would take more memory than allocationLimitMB.
struct PhotoFile
{
    QImage image;  // null when the file could not be used
    QString error; // what to tell the user when it could not

    static constexpr int allocationLimitMB = 256;
    static constexpr qint64 maximumPixels = 36'000'000; // 6000 x 6000

    static PhotoFile read(const QString &path);
    // The file dialog's filter: the image formats this build reads.
    static QString nameFilter();
};
