#include "PngData.h"

#include <QBuffer>
#include <QImageWriter>

namespace {
constexpr int pngQuality = 50;
}

std::optional<QByteArray> pngData(const QImage &image)
{
    if (image.isNull())
        return std::nullopt;
    QByteArray bytes;
    QBuffer buffer(&bytes);
    if (!buffer.open(QIODevice::WriteOnly))
        return std::nullopt;
    QImageWriter writer(&buffer, "png");
    // A lighter zlib level than the default: about 40 % less time for about
    // 3 % more bytes on photos (still lossless).
    writer.setQuality(pngQuality);
    if (!writer.write(image))
        return std::nullopt;
    buffer.close();
    return bytes;
}
