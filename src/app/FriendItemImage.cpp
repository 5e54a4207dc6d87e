#include "app/FriendItemImage.h"

#include "animations/UncachedIcon.h"
#include "ui/SystemColors.h"

#include "model/PhotoFiles.h"

#include <QBuffer>
#include <QImageReader>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

#include <atomic>
#include <functional>

namespace {

std::atomic<int> decodeCount{0};

QImage photoSquare(const QImage &photo)
{
    const QSize square(ItemImage::photoPixelSize, ItemImage::photoPixelSize);
    const QImage sized = photo.size() == square ? photo
                                                : photo.scaled(square, Qt::IgnoreAspectRatio,
                                                               Qt::SmoothTransformation);
    return sized.convertToFormat(QImage::Format_ARGB32_Premultiplied);
}

} // namespace

ItemImage::ItemImage(const QImage &photo, std::optional<QColor> color)
    : m_photo(photoSquare(photo)), m_color(color)
{
}

void ItemImage::paint(QPainter &painter, const QRectF &rect) const
{
    const qreal ratio = painter.device() ? painter.device()->devicePixelRatioF() : 1.0;
    const int side = qMax(1, qRound(qMax(rect.width(), rect.height()) * ratio));
    QImage image = render(side);
    painter.save();
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.drawImage(rect, image);
    painter.restore();
}

QImage ItemImage::render(int pixelSize) const
{
    QImage result(pixelSize, pixelSize, QImage::Format_ARGB32_Premultiplied);
    result.fill(Qt::transparent);
    const QRectF bounds(0, 0, pixelSize, pixelSize);

    // The photo clipped to the disc, with an anti-aliased edge.
    QImage photo =
        m_photo.scaled(pixelSize, pixelSize, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    {
        QPainter mask(&photo);
        mask.setRenderHint(QPainter::Antialiasing);
        mask.setCompositionMode(QPainter::CompositionMode_DestinationIn);
        QImage disc(pixelSize, pixelSize, QImage::Format_ARGB32_Premultiplied);
        disc.fill(Qt::transparent);
        {
            QPainter discPainter(&disc);
            discPainter.setRenderHint(QPainter::Antialiasing);
            discPainter.setPen(Qt::NoPen);
            discPainter.setBrush(Qt::black);
            discPainter.drawEllipse(bounds);
        }
        mask.drawImage(0, 0, disc);
    }

    QPainter painter(&result);
    painter.setRenderHint(QPainter::Antialiasing);
    if (m_color) {
        painter.setPen(Qt::NoPen);
        painter.setBrush(*m_color);
        painter.drawEllipse(bounds);
    }
    painter.drawImage(0, 0, photo);
    return result;
}

QIcon ItemImage::icon() const
{
    // A new icon with every new picture: kept out of the pixmap cache, where
    // the pixels of the pictures before would stay.
    return uncachedIcon(
        {QPixmap::fromImage(render(pointSize)), QPixmap::fromImage(render(pointSize * 2))});
}

std::optional<QColor> colorForName(const QString &name)
{
    if (name == QLatin1String("red"))
        return SystemColors::red();
    if (name == QLatin1String("orange"))
        return SystemColors::orange();
    if (name == QLatin1String("green"))
        return SystemColors::green();
    if (name == QLatin1String("blue"))
        return SystemColors::blue();
    if (name == QLatin1String("purple"))
        return SystemColors::purple();
    return std::nullopt;
}

namespace {

// Reads a picture a friend sent, refusing one whose header announces more
// than maximumFriendPhotoPixels before any pixel is read (a format that does
// not tell is still bounded by the reader's allocation limit). `scaledSize`
// gives the size to read at from the announced one (invalid: as it is).
QImage readBounded(const QByteArray &data, const std::function<QSize(QSize)> &scaledSize)
{
    ++decodeCount;
    QBuffer buffer;
    buffer.setData(data);
    if (!buffer.open(QIODevice::ReadOnly))
        return {};
    QImageReader reader(&buffer);
    reader.setAutoTransform(true);
    const QSize announced = reader.size();
    if (announced.isValid() &&
        qint64(announced.width()) * announced.height() > maximumFriendPhotoPixels)
        return {};
    if (const QSize size = scaledSize(announced); size.isValid())
        reader.setScaledSize(size);
    QImage image = reader.read();
    // A photo kept in a file of its own leaves the process again once read.
    PhotoFiles::release(data);
    return image;
}

} // namespace

QSize announcedPictureSize(const QByteArray &data)
{
    QBuffer buffer;
    buffer.setData(data);
    if (!buffer.open(QIODevice::ReadOnly))
        return {};
    return QImageReader(&buffer).size();
}

QImage decodeFriendPhoto(const QByteArray &photoData)
{
    // Stretched to a square as the item draws it; an orientation turn keeps
    // a square a square.
    const QImage photo = readBounded(photoData, [](QSize) {
        return QSize(ItemImage::photoPixelSize, ItemImage::photoPixelSize);
    });
    if (photo.isNull())
        return {};
    return photoSquare(photo);
}

QImage readFriendPicture(const QByteArray &data, int maximumSide)
{
    return readBounded(data, [maximumSide](QSize announced) {
        if (!announced.isValid() ||
            (announced.width() <= maximumSide && announced.height() <= maximumSide))
            return QSize();
        return announced.scaled(maximumSide, maximumSide, Qt::KeepAspectRatio);
    });
}

int friendPhotoDecodeCount()
{
    return decodeCount.load();
}

std::optional<ItemImage> makeFriendItemImage(const QByteArray &photoData, const QString &colorName)
{
    const QImage photo = decodeFriendPhoto(photoData);
    if (photo.isNull())
        return std::nullopt;
    // "none" is not in the colour table, so it gives no colour like any other
    // unknown name.
    return ItemImage(photo, colorForName(colorName));
}
