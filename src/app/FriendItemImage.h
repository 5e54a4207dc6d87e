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

    ItemImage(const QImage &photo, std::optional<QColor> color);

    // Draws the item into `rect` (the disc is the ellipse inscribed in it).
    void paint(QPainter &painter, const QRectF &rect) const;
    // The item as a square ARGB image of `pixelSize` pixels.
    QImage render(int pixelSize) const;
    // An icon with the 22 and 44 pixel renderings.
    QIcon icon() const;

    std::optional<QColor> color() const { return m_color; }

private:
    QImage m_photo; // already stretched to a square of bounded size
    std::optional<QColor> m_color;
};

// "red", "orange", "green", "blue" and "purple" (exact, case-sensitive) give
// their colour; every other name gives nothing.
std::optional<QColor> colorForName(const QString &name);

// Decodes the photo (any format Qt reads) and pairs it with the colour named by
// `colorName` ("none" or an unknown name: no colour). Nothing when the data
// cannot be decoded.
std::optional<ItemImage> makeFriendItemImage(const QByteArray &photoData, const QString &colorName);
