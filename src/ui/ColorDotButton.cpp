/*
 * Paints a filled circle over the widget's fixed square, with a white ring on top when the dot is
 * ringed. Colour and ring are set by the constructor alone, so another choice needs a new button.
 */
#include "ui/ColorDotButton.h"

#include "ui/PanelWidgets.h"

#include <QPainter>

ColorDotButton::ColorDotButton(const QColor &color, bool ringed, QWidget *parent)
    : QAbstractButton(parent), m_color(color), m_ringed(ringed)
{
    // Tab focus only: a mouse click does not move the keyboard focus here.
    setFocusPolicy(Qt::TabFocus);
    PanelStyle::pressOnReturn(this);
    setFixedSize(diameter, diameter);
}

QSize ColorDotButton::sizeHint() const
{
    return {diameter, diameter};
}

void ColorDotButton::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF bounds = QRectF(rect());
    painter.setPen(Qt::NoPen);
    painter.setBrush(m_color);
    painter.drawEllipse(bounds);
    if (m_ringed) {
        // The ring lies inside the bounds: its centre line is half a ring
        // width in from the edge.
        const qreal inset = ringWidth / 2.0;
        // With a ring 2 wide the inset is 1, so the stroke covers the outermost 2 pixels of the
        // dot.
        painter.setPen(QPen(Qt::white, ringWidth));
        painter.setBrush(Qt::NoBrush);
        painter.drawEllipse(bounds.adjusted(inset, inset, -inset, -inset));
    }
}
