#pragma once

#include <QAbstractButton>
#include <QColor>
#include <QFont>
#include <QLabel>
#include <QString>
#include <QValidator>
#include <QWidget>

#include <functional>

class QPainter;

// Small pieces the popover's panel is built from.
namespace PanelStyle {
// How much larger than the panel's design the desktop sets its text: the
// application font's size over designTextPoints, and never less than 1. The
// panel's fonts and its widths and heights follow it.
inline constexpr qreal designTextPoints = 11;
qreal textScale();
// `length` (points at the design's text size) at the desktop's.
int scaled(int length);
// The system font at `pointSize` points (at the design's text size) and
// `weight`.
QFont font(qreal pointSize, QFont::Weight weight = QFont::Normal);
QFont monospaceFont(qreal pointSize, QFont::Weight weight = QFont::Normal);
// `color` with its alpha multiplied by `opacity`.
QColor withOpacity(QColor color, qreal opacity);
// From `a` at 0 to `b` at 1.
QColor mix(const QColor &a, const QColor &b, qreal t);
// Leading and trailing spaces and tabs removed (nothing else).
QString trimmedSpacesAndTabs(const QString &text);
// Line breaks, tabs and other control characters each become one space, so
// that a pasted text stays on one line.
QString singleLine(const QString &text);
// A plain-text label of the panel.
QLabel *label(const QString &text, qreal pointSize, QFont::Weight weight, const QColor &color,
              QWidget *parent);
void setTextColor(QWidget *widget, const QColor &color);
// Lets a control drawn by its own paintEvent take the keyboard (Tab, and
// Space or Return to press it); it draws drawFocusRing() while it has the focus.
void makeFocusable(QAbstractButton *button);
// Return and Enter press `button` while it has the keyboard, as Space does.
void pressOnReturn(QAbstractButton *button);
// Makes a part of the panel that a click acts on (a label, a picture) a
// control of the keyboard and of screen readers too: Tab reaches it, Return,
// Enter or Space run `activate`, and readers see a button called `name`,
// with the widget's text as its description. It draws drawFocusRing() while
// it has the focus. `enabled` false takes it out of the keyboard's way.
void makeActivatable(QWidget *widget, const QString &name, std::function<void()> activate);
void setActivatable(QWidget *widget, bool enabled);
bool isActivatable(const QWidget *widget);
void drawFocusRing(QPainter &painter, const QRectF &rect, qreal radius);
// The colour of every focus ring of the panel, stylesheet buttons' too.
QColor focusRingColor();
} // namespace PanelStyle

// Keeps a line edit's text on one line (see PanelStyle::singleLine).
class SingleLineValidator : public QValidator
{
public:
    using QValidator::QValidator;
    State validate(QString &input, int &pos) const override;
};

// One line of plain text that ends in an ellipsis when it is too wide; it asks
// for its full width but accepts any narrower one.
class ElidedLabel : public QWidget
{
    Q_OBJECT

public:
    explicit ElidedLabel(QWidget *parent = nullptr);

    void setText(const QString &text);
    QString text() const { return m_text; }
    void setColor(const QColor &color);
    QColor color() const { return m_color; }
    // What is painted at the current width.
    QString shownText() const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QString m_text;
    QColor m_color;
};

// The system's thin horizontal separator, with space above and below.
class Divider : public QWidget
{
public:
    explicit Divider(int padding, QWidget *parent = nullptr);
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    int m_padding;
};

// A button drawn only by its label, with padding around it (contents margins).
class PlainTextButton : public QAbstractButton
{
    Q_OBJECT

public:
    PlainTextButton(const QString &text, const QFont &font, const QColor &color,
                    QWidget *parent = nullptr);
    void setColor(const QColor &color);
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QColor m_color;
};
