#include "ui/PanelWidgets.h"

#include "ui/SystemColors.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QApplication>
#include <QFontDatabase>
#include <QPainter>

qreal PanelStyle::textScale()
{
    const qreal points = QApplication::font().pointSizeF();
    return points > designTextPoints ? qMin(points / designTextPoints, 4.0) : 1.0;
}

int PanelStyle::scaled(int length)
{
    return qRound(length * textScale());
}

QFont PanelStyle::font(qreal pointSize, QFont::Weight weight)
{
    QFont f = QApplication::font();
    f.setPointSizeF(pointSize * textScale());
    f.setWeight(weight);
    return f;
}

QFont PanelStyle::monospaceFont(qreal pointSize, QFont::Weight weight)
{
    QFont f = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    f.setPointSizeF(pointSize * textScale());
    f.setWeight(weight);
    return f;
}

QColor PanelStyle::withOpacity(QColor color, qreal opacity)
{
    color.setAlphaF(color.alphaF() * opacity);
    return color;
}

QColor PanelStyle::mix(const QColor &a, const QColor &b, qreal t)
{
    const auto lerp = [t](float x, float y) { return x + (y - x) * float(t); };
    return QColor::fromRgbF(lerp(a.redF(), b.redF()), lerp(a.greenF(), b.greenF()),
                            lerp(a.blueF(), b.blueF()), lerp(a.alphaF(), b.alphaF()));
}

QString PanelStyle::trimmedSpacesAndTabs(const QString &text)
{
    const auto blank = [](QChar c) { return c == QLatin1Char(' ') || c == QLatin1Char('\t'); };
    qsizetype begin = 0;
    qsizetype end = text.size();
    while (begin < end && blank(text.at(begin)))
        ++begin;
    while (end > begin && blank(text.at(end - 1)))
        --end;
    return text.mid(begin, end - begin);
}

QString PanelStyle::singleLine(const QString &text)
{
    QString result = text;
    for (QChar &c : result) {
        const QChar::Category category = c.category();
        if (category == QChar::Other_Control || category == QChar::Separator_Line ||
            category == QChar::Separator_Paragraph)
            c = QLatin1Char(' ');
    }
    return result;
}

QLabel *PanelStyle::label(const QString &text, qreal pointSize, QFont::Weight weight,
                          const QColor &color, QWidget *parent)
{
    auto *l = new QLabel(parent);
    l->setTextFormat(Qt::PlainText);
    l->setText(text);
    l->setFont(font(pointSize, weight));
    setTextColor(l, color);
    return l;
}

void PanelStyle::makeFocusable(QWidget *widget)
{
    widget->setFocusPolicy(Qt::StrongFocus);
}

QColor PanelStyle::focusRingColor()
{
    return SystemColors::accent().lighter(140);
}

void PanelStyle::drawFocusRing(QPainter &painter, const QRectF &rect, qreal radius)
{
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setBrush(Qt::NoBrush);
    painter.setPen(QPen(focusRingColor(), 2));
    painter.drawRoundedRect(rect.adjusted(1, 1, -1, -1), radius, radius);
    painter.restore();
}

void PanelStyle::setTextColor(QWidget *widget, const QColor &color)
{
    QPalette p = widget->palette();
    p.setColor(QPalette::WindowText, color);
    p.setColor(QPalette::Text, color);
    widget->setPalette(p);
}

QValidator::State SingleLineValidator::validate(QString &input, int &pos) const
{
    Q_UNUSED(pos);
    input = PanelStyle::singleLine(input);
    return Acceptable;
}

namespace {

// Screen readers read an ElidedLabel as the text it is, whole.
QAccessibleInterface *elidedLabelAccessible(const QString &className, QObject *object)
{
    if (className == QLatin1String("ElidedLabel") && object && object->isWidgetType())
        return new QAccessibleWidget(static_cast<QWidget *>(object), QAccessible::StaticText);
    return nullptr;
}

} // namespace

ElidedLabel::ElidedLabel(QWidget *parent) : QWidget(parent), m_color(SystemColors::label())
{
    static const bool accessible = (QAccessible::installFactory(elidedLabelAccessible), true);
    Q_UNUSED(accessible);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
}

void ElidedLabel::setText(const QString &text)
{
    const QString line = PanelStyle::singleLine(text);
    if (line == m_text)
        return;
    m_text = line;
    setAccessibleName(line);
    updateGeometry();
    update();
}

void ElidedLabel::setColor(const QColor &color)
{
    m_color = color;
    update();
}

QString ElidedLabel::shownText() const
{
    return fontMetrics().elidedText(m_text, Qt::ElideRight, width());
}

QSize ElidedLabel::sizeHint() const
{
    // Measuring a very long text costs time proportional to it; the panel is
    // never wider than a few hundred points.
    const QFontMetrics metrics = fontMetrics();
    // A little over the advance: the elision is decided on rounded widths.
    return {qMin(metrics.horizontalAdvance(m_text.left(400)) + 2, 4000), metrics.height()};
}

QSize ElidedLabel::minimumSizeHint() const
{
    return {0, fontMetrics().height()};
}

void ElidedLabel::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setPen(m_color);
    painter.setFont(font());
    painter.drawText(rect(), Qt::AlignLeft | Qt::AlignVCenter, shownText());
}

Divider::Divider(int padding, QWidget *parent) : QWidget(parent), m_padding(padding)
{
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    setFixedHeight(2 * padding + 1);
}

QSize Divider::sizeHint() const
{
    return {0, 2 * m_padding + 1};
}

void Divider::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.fillRect(QRect(0, m_padding, width(), 1), QColor(0xFF, 0xFF, 0xFF, 0x1A));
}

PlainTextButton::PlainTextButton(const QString &text, const QFont &font, const QColor &color,
                                 QWidget *parent)
    : QAbstractButton(parent), m_color(color)
{
    setText(text);
    setFont(font);
    setCursor(Qt::PointingHandCursor);
    PanelStyle::makeFocusable(this);
    setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
}

void PlainTextButton::setColor(const QColor &color)
{
    m_color = color;
    update();
}

QSize PlainTextButton::sizeHint() const
{
    const QFontMetrics metrics = fontMetrics();
    const QMargins m = contentsMargins();
    return {metrics.horizontalAdvance(text()) + m.left() + m.right(),
            metrics.height() + m.top() + m.bottom()};
}

void PlainTextButton::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    QColor color = m_color;
    if (isDown())
        color = PanelStyle::withOpacity(color, 0.6);
    painter.setPen(color);
    painter.setFont(font());
    painter.drawText(contentsRect(), Qt::AlignLeft | Qt::AlignVCenter, text());
    if (hasFocus())
        PanelStyle::drawFocusRing(painter, QRectF(rect()), 4);
}
