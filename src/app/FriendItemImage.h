#pragma once

#include <QByteArray>
#include <QColor>
#include <QIcon>
#include <QImage>
#include <QString>

#include <optional>

class QPainter;
class QRectF;

// The picture of a friend's tray item: the friend's photo clipped to a disc,
// optionally over a coloured disc that shows only where the photo is
// transparent. Drawn on demand at whatever size the caller needs.
class ItemImage
{
public:
    // Side of the item in device-independent pixels.
    static constexpr int pointSize = 22;
    // Side in pixels the photo is kept at: the largest the item is drawn with
    // its photo sharp, enlarged eight times in a flight (the animation
    // player's flightPictureSize).
    static constexpr int photoPixelSize = 176;

    // `photo` is stretched to a square of photoPixelSize unless it is one.
    ItemImage(const QImage &photo, std::optional<QColor> color);

    // Draws the item into `rect` (the disc is the ellipse inscribed in it).
    void paint(QPainter &painter, const QRectF &rect) const;
    // The item as a square ARGB image of `pixelSize` pixels.
    QImage render(int pixelSize) const;
    // An icon with the 22 and 44 pixel renderings.
    QIcon icon() const;

    std::optional<QColor> color() const { return m_color; }
    // The photo as kept: a square of photoPixelSize.
    const QImage &photo() const { return m_photo; }

private:
    QImage m_photo;
    std::optional<QColor> m_color;
};

// "red", "orange", "green", "blue" and "purple" (exact, case-sensitive) give
// their colour; every other name gives nothing.
std::optional<QColor> colorForName(const QString &name);

// Photos whose header announces more pixels than this (36 megapixels, 6000 ×
// 6000) are refused before anything is decoded.
inline constexpr qint64 maximumFriendPhotoPixels = 36'000'000;

// Decodes a friend's photo (any format Qt reads) straight to a square of
// ItemImage::photoPixelSize, the only size the item draws it from; formats
// that can (JPEG) decode at that size, the others are scaled once read.
// A null image when the data does not decode or announces more than
// maximumFriendPhotoPixels. Safe on any thread.
QImage decodeFriendPhoto(const QByteArray &photoData);
// Any picture a friend sent, read within `maximumSide` pixels a side (scaled
// down keeping its proportions when larger, never up). A null image when it
// does not decode or announces more than maximumFriendPhotoPixels. Safe on
// any thread; counted with decodeFriendPhoto.
QImage readFriendPicture(const QByteArray &data, int maximumSide);
// The size a picture's header announces, reading no pixel; invalid when it
// does not tell.
QSize announcedPictureSize(const QByteArray &data);
// How many times decodeFriendPhoto has run in this process (for tests).
int friendPhotoDecodeCount();

// Decodes the photo (decodeFriendPhoto, on the calling thread) and pairs it
// with the colour named by `colorName` ("none" or an unknown name: no colour).
// Nothing when the data cannot be decoded.
std::optional<ItemImage> makeFriendItemImage(const QByteArray &photoData, const QString &colorName);
