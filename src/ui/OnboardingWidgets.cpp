/*
 * Builds and paints the pieces the onboarding pages are put together from. Helper functions return
 * ordinary Qt labels, buttons and pages, owned by the parent passed in and styled once, when they
 * are built. The classes paint themselves from a few stored values: a setter stores the new value,
 * updates what screen readers are told and asks for a repaint, and the next paint event reads it
 * back. Widgets share no state, and deciding when a step or the copied mark changes is left to the
 * caller. Fonts come from PanelStyle and follow the desktop's text size, while the paddings
 * written here are fixed.
 */
#include "ui/OnboardingWidgets.h"

#include "BuildInfo.h"
#include "ui/PanelWidgets.h"
#include "ui/SystemColors.h"

#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QVBoxLayout>

using namespace PanelStyle;

namespace OnboardingStyle {

// Word wrap stays off, unlike in secondaryText(), so a long headline asks for its full width on
// one line.
QLabel *headline(const QString &text, QWidget *parent)
{
    QLabel *l = label(text, headlineSize, QFont::DemiBold, SystemColors::label(), parent);
    l->setAlignment(Qt::AlignHCenter);
    return l;
}

QLabel *secondaryText(const QString &text, qreal size, QWidget *parent)
{
    QLabel *l = label(text, size, QFont::Normal, SystemColors::secondaryLabel(), parent);
    l->setAlignment(Qt::AlignHCenter);
    // Wrapping lets the text grow downwards instead of widening the page, so its height depends on
    // the width the layout gives it.
    l->setWordWrap(true);
    return l;
}

// Red, green and blue are written as 0 to 255 but alpha as a fraction: QColor(255, 255, 255, 26)
// becomes "rgba(255,255,255,0.102)". QString::number() ignores the locale, so the decimal mark is
// a point even where the desktop uses a comma, which would otherwise read as another argument.
QString colorText(const QColor &c)
{
    return QStringLiteral("rgba(%1,%2,%3,%4)")
        .arg(c.red())
        .arg(c.green())
        .arg(c.blue())
        .arg(QString::number(c.alphaF(), 'f', 3));
}

// A filled button in the accent colour; `large` gives it more room.
QPushButton *prominentButton(const QString &text, bool large, QWidget *parent)
{
    auto *button = new QPushButton(text, parent);
    button->setCursor(Qt::PointingHandCursor);
    button->setAutoDefault(true); // Return presses it while it has the focus
    button->setFont(PanelStyle::font(large ? 14 : 13, QFont::Medium));
    const int vertical = large ? 7 : 4;
    const int horizontal = large ? 16 : 12;
    // The 2px border is there at all times and merely changes colour with the focus, so the button
    // doesn't change size when focused. It counts towards the room around the text, which is why 2
    // is taken off each padding below: a large button has 5px padding plus 2px border, 7 in all.
    button->setStyleSheet(QStringLiteral("QPushButton { background: %1; color: white;"
                                         " border: 2px solid transparent;"
                                         " border-radius: %2px; padding: %3px %4px; }"
                                         "QPushButton:pressed { background: %5; }"
                                         "QPushButton:disabled { background: %6; color: %7; }"
                                         "QPushButton:focus { border-color: white; }")
                              .arg(colorText(SystemColors::accent()))
                              .arg(large ? 8 : 6)
                              .arg(vertical - 2)
                              .arg(horizontal - 2)
                              .arg(colorText(SystemColors::accent().darker(130)))
                              .arg(colorText(QColor(255, 255, 255, 26)))
                              .arg(colorText(SystemColors::tertiaryLabel())));
    // Maximum keeps the button at its text's width even when the column has more room.
    button->setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
    return button;
}

// No size policy is set here, so the button keeps QPushButton's own, which lets a layout stretch
// it beyond its text. The other two button styles stay at their text's width.
QPushButton *secondaryButton(const QString &text, QWidget *parent)
{
    auto *button = new QPushButton(text, parent);
    button->setCursor(Qt::PointingHandCursor);
    button->setAutoDefault(true);
    button->setFont(PanelStyle::font(13));
    button->setStyleSheet(QStringLiteral("QPushButton { background: %1; color: %2;"
                                         " border: 2px solid transparent;"
                                         " border-radius: 6px; padding: 3px 10px; }"
                                         "QPushButton:pressed { background: %3; }"
                                         "QPushButton:disabled { color: %4; }"
                                         "QPushButton:focus { border-color: %5; }")
                              .arg(colorText(QColor(255, 255, 255, 30)))
                              .arg(colorText(SystemColors::label()))
                              .arg(colorText(QColor(255, 255, 255, 50)))
                              .arg(colorText(SystemColors::tertiaryLabel()))
                              .arg(colorText(focusRingColor())));
    return button;
}

// A button drawn as its text only.
QPushButton *plainButton(const QString &text, const QColor &color, QWidget *parent)
{
    auto *button = new QPushButton(text, parent);
    button->setCursor(Qt::PointingHandCursor);
    button->setAutoDefault(true);
    button->setFont(PanelStyle::font(13));
    button->setFlat(true);
    // The horizontal padding is 0 so that the text, not an invisible box, lines up with its
    // neighbours; just the transparent focus border remains at the sides.
    button->setStyleSheet(QStringLiteral("QPushButton { background: transparent; color: %1;"
                                         " border: 2px solid transparent; border-radius: 4px;"
                                         " padding: 2px 0px; }"
                                         "QPushButton:pressed { color: %2; }"
                                         "QPushButton:focus { border-color: %3; }")
                              .arg(colorText(color))
                              .arg(colorText(withOpacity(color, 0.6)))
                              .arg(colorText(focusRingColor())));
    button->setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
    return button;
}

// The icon theme is asked first, under the application's id, and the bundled pictures serve when
// the theme has no such icon. The 44 pixel one keeps the icon sharp when 22 points are drawn at
// double density.
QIcon applicationIcon()
{
    QIcon fallback;
    fallback.addFile(QStringLiteral(":/icons/nookling-22.png"), QSize(22, 22));
    fallback.addFile(QStringLiteral(":/icons/nookling-44.png"), QSize(44, 44));
    return QIcon::fromTheme(QString::fromUtf8(BuildInfo::appId), fallback);
}

// Expects a square picture: paintEvent() stretches the whole image over a square of `size`,
// whatever its proportions.
ClippedPicture::ClippedPicture(const QImage &image, int size, qreal radius, QWidget *parent)
    : QWidget(parent), m_image(image), m_radius(radius)
{
    setFixedSize(size, size);
}

void ClippedPicture::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    QPainterPath clip;
    // Zero is a valid radius and gives square corners, so the circle needs a negative value as its
    // mark.
    if (m_radius < 0)
        clip.addEllipse(QRectF(rect()));
    else
        clip.addRoundedRect(QRectF(rect()), m_radius, m_radius);
    painter.setClipPath(clip);
    painter.drawImage(QRectF(rect()), m_image);
}

SymbolView::SymbolView(Kind kind, const QColor &color, int size, QWidget *parent)
    : QWidget(parent), m_kind(kind), m_color(color)
{
    setFixedSize(size, size);
}

void SymbolView::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // One point is left free on each side so that smoothed edges aren't cut off at the widget's
    // border. The shapes below are fractions of the remaining side `s`: a widget of size 26 has s
    // = 24, and 0.5 * s is 12 points in from the inset edge.
    const QRectF r = QRectF(rect()).adjusted(1, 1, -1, -1);
    const qreal s = r.width();
    if (m_kind == Kind::CheckCircle) {
        painter.setPen(Qt::NoPen);
        painter.setBrush(m_color);
        painter.drawEllipse(r);
        QPainterPath check;
        check.moveTo(r.left() + 0.28 * s, r.top() + 0.52 * s);
        check.lineTo(r.left() + 0.44 * s, r.top() + 0.68 * s);
        check.lineTo(r.left() + 0.73 * s, r.top() + 0.35 * s);
        // The pen width is a fraction of the side too, so the check keeps its look at any size.
        painter.setPen(QPen(Qt::black, s * 0.09, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        painter.setBrush(Qt::NoBrush);
        painter.drawPath(check);
        return;
    }
    // The bell, with a badge at its top right.
    QPainterPath bell;
    const qreal l = r.left(), t = r.top();
    // The outline runs along the rim from left to right, up the right side, over the top and down
    // the left side. The left half mirrors the right around 0.5 (0.85 and 0.15, 0.75 and 0.25,
    // 0.62 and 0.38), so a change on one side needs its twin on the other.
    bell.moveTo(l + 0.15 * s, t + 0.75 * s);
    bell.lineTo(l + 0.85 * s, t + 0.75 * s);
    bell.cubicTo(l + 0.75 * s, t + 0.65 * s, l + 0.75 * s, t + 0.55 * s, l + 0.75 * s,
                 t + 0.42 * s);
    bell.cubicTo(l + 0.75 * s, t + 0.25 * s, l + 0.62 * s, t + 0.14 * s, l + 0.5 * s, t + 0.14 * s);
    bell.cubicTo(l + 0.38 * s, t + 0.14 * s, l + 0.25 * s, t + 0.25 * s, l + 0.25 * s,
                 t + 0.42 * s);
    bell.cubicTo(l + 0.25 * s, t + 0.55 * s, l + 0.25 * s, t + 0.65 * s, l + 0.15 * s,
                 t + 0.75 * s);
    // The clapper's top is at 0.84 - 0.07 = 0.77, just below the rim at 0.75. Path parts that
    // overlap cancel out under the default fill rule, so moving it up into the bell would cut a
    // hole.
    bell.addEllipse(QPointF(l + 0.5 * s, t + 0.84 * s), 0.09 * s, 0.07 * s);
    painter.setPen(Qt::NoPen);
    painter.setBrush(m_color);
    painter.drawPath(bell);
    // Drawn after the bell so that the badge lies on top of it.
    painter.setBrush(SystemColors::red());
    painter.drawEllipse(QPointF(l + 0.78 * s, t + 0.2 * s), 0.12 * s, 0.12 * s);
}

// `layout` must not be null: it receives the column that the caller adds the page's widgets to.
// The page owns that column, so the pointer is good for as long as the page lives. The side
// margins take 32 points, which leaves 228 of a page 260 wide.
QWidget *stepColumn(int spacing, QWidget *parent, QVBoxLayout **layout)
{
    auto *page = new QWidget(parent);
    auto *column = new QVBoxLayout(page);
    column->setContentsMargins(16, 8, 16, 24);
    column->setSpacing(spacing);
    column->setAlignment(Qt::AlignTop | Qt::AlignHCenter);
    *layout = column;
    return page;
}

} // namespace OnboardingStyle

using namespace OnboardingStyle;

// The size is fixed from the count here, which never changes afterwards. `count` has to be at
// least 1, as 0 would give a negative width.
ProgressDots::ProgressDots(int count, QWidget *parent) : QWidget(parent), m_count(count)
{
    setFixedSize(sizeHint());
}

// Steps count from 0 but are read out from 1: step 2 of 7 is announced as "Step 3 of 7".
void ProgressDots::setCurrent(int step)
{
    m_current = step;
    setAccessibleName(QStringLiteral("Step %1 of %2").arg(step + 1).arg(m_count));
    update();
}

QSize ProgressDots::sizeHint() const
{
    // Dots are 8 wide with gaps of 6, so 7 dots need 7 * 8 + 6 * 6 = 92 points. paintEvent() uses
    // the same figures as a stride of 14: the last dot starts at 84 and ends at 92. Change both
    // together.
    return {m_count * 8 + (m_count - 1) * 6, 8};
}

void ProgressDots::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    for (int i = 0; i < m_count; ++i) {
        painter.setBrush(i <= m_current ? SystemColors::accent()
                                        : withOpacity(SystemColors::secondaryLabel(), 0.3));
        painter.drawEllipse(QRectF(i * 14, 0, 8, 8));
    }
}

CopyCodeButton::CopyCodeButton(QWidget *parent) : QAbstractButton(parent)
{
    setCursor(Qt::PointingHandCursor);
    makeFocusable(this);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setFont(monospaceFont(title2Size, QFont::Bold));
}

void CopyCodeButton::setCode(const QString &code)
{
    m_code = code;
    setAccessibleName(QStringLiteral("Copy your invite code ") + code);
    update();
}

// The button has no timer of its own; the check mark stays until the caller passes false.
void CopyCodeButton::setCopied(bool copied)
{
    m_copied = copied;
    // Screen readers hear the change the check mark shows.
    setAccessibleDescription(copied ? QStringLiteral("\u2713 Copied") : QString());
    update();
}

QSize CopyCodeButton::sizeHint() const
{
    // The width is just a preference, since the button expands with its column; the height leaves
    // 10 points above and below the code.
    return {200, fontMetrics().height() + 20};
}

void CopyCodeButton::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QColor green = SystemColors::green();
    // The dash pattern counts in line widths: 6 on, 4 off at 1.5 points.
    QPen border(m_copied ? green : QColor(255, 255, 255, 64), 1.5);
    border.setDashPattern({6 / 1.5, 4 / 1.5});
    painter.setPen(border);
    painter.setBrush(Qt::NoBrush);
    // The inset is half the pen's width, which keeps the whole stroke inside the widget.
    painter.drawRoundedRect(QRectF(rect()).adjusted(0.75, 0.75, -0.75, -0.75), 8, 8);

    // Set after the frame is drawn, so a press dims the code and the symbol but not the frame.
    if (isDown())
        painter.setOpacity(0.7);
    const QFontMetrics metrics = fontMetrics();
    const int symbolSize = 16;
    // A little over the advance: elision is decided on rounded widths.
    const int codeWidth = qMin(metrics.horizontalAdvance(m_code) + 2, width() - symbolSize - 28);
    // Centres code, gap of 8 and symbol as one group. With a width of 200 the code gets at most
    // 200 - 16 - 28 = 156, so `left` is 10 and the symbol ends at 10 + 156 + 8 + 16 = 190, leaving
    // 10 on both sides. A longer code is elided.
    const int left = (width() - codeWidth - 8 - symbolSize) / 2;
    painter.setFont(font());
    painter.setPen(SystemColors::label());
    painter.drawText(QRect(left, 0, codeWidth, height()), Qt::AlignLeft | Qt::AlignVCenter,
                     metrics.elidedText(m_code, Qt::ElideRight, codeWidth));
    const QRectF symbol(left + codeWidth + 8, (height() - symbolSize) / 2.0, symbolSize,
                        symbolSize);
    if (m_copied) {
        QPainterPath check;
        check.moveTo(symbol.left() + 2, symbol.center().y());
        check.lineTo(symbol.left() + 6.5, symbol.bottom() - 3);
        check.lineTo(symbol.right() - 1.5, symbol.top() + 3);
        painter.setPen(QPen(green, 2.2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        painter.drawPath(check);
    } else {
        // Two sheets, one over the other.
        painter.setPen(QPen(SystemColors::secondaryLabel(), 1.4));
        painter.drawRoundedRect(QRectF(symbol.left() + 1, symbol.top() + 4, 10, 11), 2, 2);
        painter.drawRoundedRect(QRectF(symbol.left() + 5, symbol.top() + 1, 10, 11), 2, 2);
    }
    if (hasFocus()) {
        // The press opacity is still in force here and drawFocusRing() doesn't reset it, so
        // without this the ring would fade too.
        painter.setOpacity(1);
        drawFocusRing(painter, QRectF(rect()), 8);
    }
}

// The on/off state is QAbstractButton's checked flag; a click, Space, or Return through
// makeFocusable() flips it, and the base class asks for the repaint.
ToggleSwitch::ToggleSwitch(QWidget *parent) : QAbstractButton(parent)
{
    setCheckable(true);
    setCursor(Qt::PointingHandCursor);
    makeFocusable(this);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    setFixedSize(sizeHint());
}

QSize ToggleSwitch::sizeHint() const
{
    return {38, 22};
}

void ToggleSwitch::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(isChecked() ? SystemColors::accent() : QColor(255, 255, 255, 40));
    painter.drawRoundedRect(QRectF(rect()), height() / 2.0, height() / 2.0);
    painter.setBrush(Qt::white);
    const qreal d = height() - 4;
    // The knob keeps 2 points from the edge: at 38 by 22 it is 18 wide and starts at 2 when off
    // and at 38 - 18 - 2 = 18 when on.
    painter.drawEllipse(QRectF(isChecked() ? width() - d - 2 : 2, 2, d, d));
    if (hasFocus())
        drawFocusRing(painter, QRectF(rect()), height() / 2.0);
}
