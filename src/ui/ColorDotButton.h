#pragma once

#include <QAbstractButton>
#include <QColor>

// A round button filled with one colour, optionally with a white ring along
// its edge that marks the colour currently chosen. It has no title; the
// keyboard reaches it by Tab or from its row (its parent draws the focus
// ring, round the dot), and Return or Space press it. Like every
// QAbstractButton it clicks on a left-button release only.
class ColorDotButton : public QAbstractButton
{
    Q_OBJECT

public:
    static constexpr int diameter = 18; // device-independent pixels
    static constexpr int ringWidth = 2;

    ColorDotButton(const QColor &color, bool ringed, QWidget *parent = nullptr);

    QColor color() const { return m_color; }
    bool isRinged() const { return m_ringed; }

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QColor m_color;
    bool m_ringed = false;
};
