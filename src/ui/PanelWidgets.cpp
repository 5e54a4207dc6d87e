/*
 * Provides the fonts, colours, keyboard handling and screen-reader support shared by widgets the
 * panel draws itself, along with a few such widgets. Sizes are given for the design's text size
 * and multiplied by one scale read from the application font. Buttons get Return and Enter from an
 * event filter. Other widgets become controls through makeActivatable(), which keeps a flag and a
 * name as dynamic properties on the widget; the key filter and the accessible interface look the
 * flag up on each use, so setActivatable() takes effect at once. The accessible factory is
 * installed once for the whole process.
 */
#include "ui/PanelWidgets.h"

#include "ui/SystemColors.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QApplication>
#include <QFontDatabase>
#include <QKeyEvent>
#include <QPainter>

// Text grows with the desktop's font but never shrinks below the design size, and stops growing at
// four times that size. A font set in pixels reports -1 points and so gets a scale of 1. The font
// is read on each call, so fonts made earlier keep their old scale.
qreal PanelStyle::textScale()
{
    const qreal points = QApplication::font().pointSizeF();
    return points > designTextPoints ? qMin(points / designTextPoints, 4.0) : 1.0;
}

// For lengths that have to grow with the text, rounded to whole points: 13 at a scale of 1.5 is
// 19.5 and becomes 20.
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
    // The family is the system's fixed-width one, but the scale still comes from the application
    // font, so codes grow in step with the text around them.
    QFont f = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    f.setPointSizeF(pointSize * textScale());
    f.setWeight(weight);
    return f;
}

// Multiplies the alpha the colour already has instead of replacing it: a colour at 0.5 with an
// opacity of 0.6 ends up at 0.3.
QColor PanelStyle::withOpacity(QColor color, qreal opacity)
{
    color.setAlphaF(color.alphaF() * opacity);
    return color;
}

// Blends each channel, alpha included, in a straight line: t = 0 gives `a`, t = 1 gives `b`, and
// 0.25 goes a quarter of the way. `t` isn't clamped, so callers keep it between 0 and 1.
QColor PanelStyle::mix(const QColor &a, const QColor &b, qreal t)
{
    const auto lerp = [t](float x, float y) { return x + (y - x) * float(t); };
    return QColor::fromRgbF(lerp(a.redF(), b.redF()), lerp(a.greenF(), b.greenF()),
                            lerp(a.blueF(), b.blueF()), lerp(a.alphaF(), b.alphaF()));
}

// Unlike QString::trimmed(), this leaves line breaks alone: " \tab\n " becomes "ab\n". For text
// made of blanks alone, `begin` reaches `end` and the result is empty.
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

// Each control character, tabs included, and each line or paragraph separator is swapped for one
// space, so the length never changes: "a\r\nb" becomes "a", two spaces, "b". SingleLineValidator
// depends on this.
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
    // Without this QLabel guesses the format, and text that looks like markup would be rendered
    // instead of shown as typed.
    l->setTextFormat(Qt::PlainText);
    l->setText(text);
    l->setFont(font(pointSize, weight));
    setTextColor(l, color);
    return l;
}

namespace {

const char activatableProperty[] = "panelActivatable";
const char controlNameProperty[] = "panelControlName";

using PanelStyle::isActivatable;

bool isPressKey(const QKeyEvent *key, bool spaceToo)
{
    // The keypad's Enter carries KeypadModifier, so that one is ignored; with Ctrl, Alt, Shift or
    // Meta held the key is left for others to handle.
    if ((key->modifiers() & ~Qt::KeypadModifier) != Qt::NoModifier)
        return false;
    return key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter ||
           (spaceToo && key->key() == Qt::Key_Space);
}

// Return and Enter press a focused button drawn by the panel, as Space does.
class ReturnPresses : public QObject
{
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() != QEvent::KeyPress ||
            !isPressKey(static_cast<QKeyEvent *>(event), false))
            return false;
        auto *button = qobject_cast<QAbstractButton *>(watched);
        if (!button || !button->isEnabled())
            return false;
        // Shows the button pressed for a moment before it clicks, so the click comes after this
        // filter has returned. Returning true keeps the key from also reaching the parent widgets.
        button->animateClick();
        return true;
    }
};

// The keys and focus of a widget made a control by makeActivatable().
class Activation : public QObject
{
public:
    // The widget is the parent, so the filter and whatever the callback captured go away with it.
    Activation(std::function<void()> activate, QWidget *widget)
        : QObject(widget), m_activate(std::move(activate))
    {
    }
    void activate() const { m_activate(); }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        // The cast holds because makeActivatable() installs this filter on widgets and nothing
        // else does.
        auto *widget = static_cast<QWidget *>(watched);
        switch (event->type()) {
        case QEvent::KeyPress:
            if (!isActivatable(widget) || !isPressKey(static_cast<QKeyEvent *>(event), true))
                return false;
            m_activate();
            return true;
        case QEvent::FocusIn:
        case QEvent::FocusOut:
            // A plain QWidget needn't repaint when the focus moves, so the focus ring would
            // otherwise appear or vanish late. Returning false lets the widget handle the event as
            // well.
            widget->update();
            return false;
        default:
            return false;
        }
    }

private:
    std::function<void()> m_activate;
};

// A reader's button for a widget made a control by makeActivatable(); its
// press action does what Return does.
class ActivatableAccessible : public QAccessibleWidget
{
public:
    explicit ActivatableAccessible(QWidget *widget) : QAccessibleWidget(widget, QAccessible::Button)
    {
    }
    // Asked anew each time, so a widget that setActivatable() turns off is read as plain text
    // without a new interface.
    QAccessible::Role role() const override
    {
        return isActivatable(widget()) ? QAccessible::Button : QAccessible::StaticText;
    }
    // As a control: its name, and what it shows as the description. Taken
    // out of the keyboard's way: what it shows, as any label.
    QString text(QAccessible::Text t) const override
    {
        const auto *label = qobject_cast<const ElidedLabel *>(widget());
        const QString shown = label ? label->text() : widget()->accessibleDescription();
        const bool control = isActivatable(widget());
        if (t == QAccessible::Name)
            return control ? widget()->property(controlNameProperty).toString() : shown;
        if (t == QAccessible::Description)
            return control ? shown : QString();
        return QAccessibleWidget::text(t);
    }
    QStringList actionNames() const override
    {
        QStringList names = QAccessibleWidget::actionNames();
        if (isActivatable(widget()))
            names.prepend(pressAction());
        return names;
    }
    void doAction(const QString &actionName) override
    {
        if (actionName != pressAction() || !isActivatable(widget())) {
            QAccessibleWidget::doAction(actionName);
            return;
        }
        if (auto *activation =
                widget()->findChild<Activation *>(QString(), Qt::FindDirectChildrenOnly))
            activation->activate();
    }
};

// Screen readers read an ElidedLabel as the text it is, whole, and a widget
// made a control by makeActivatable() as a button.
QAccessibleInterface *panelAccessible(const QString &className, QObject *object)
{
    if (!object || !object->isWidgetType())
        return nullptr;
    auto *widget = static_cast<QWidget *>(object);
    // Tests that the property exists, not that it is true: a control that is switched off at the
    // moment still needs this interface, since it may be switched on again later. Returning null
    // further down leaves the object to Qt's other factories.
    if (object->property(activatableProperty).isValid())
        return new ActivatableAccessible(widget);
    if (className == QLatin1String("ElidedLabel"))
        return new QAccessibleWidget(widget, QAccessible::StaticText);
    return nullptr;
}

void installPanelAccessible()
{
    // A static local is initialised once, so repeated calls add no second factory; the comma
    // expression just supplies a value to store.
    static const bool installed = (QAccessible::installFactory(panelAccessible), true);
    Q_UNUSED(installed);
}

} // namespace

void PanelStyle::makeFocusable(QAbstractButton *button)
{
    button->setFocusPolicy(Qt::StrongFocus);
    pressOnReturn(button);
}

// Separate from makeFocusable() for buttons that should keep the focus policy they have. Call it
// once per button, as each call adds another filter.
void PanelStyle::pressOnReturn(QAbstractButton *button)
{
    button->installEventFilter(new ReturnPresses(button));
}

// `activate` must hold a function, since it is called without a check. TabFocus makes the widget
// reachable by keyboard while a mouse click doesn't move the focus to it; mouse presses aren't
// handled here.
void PanelStyle::makeActivatable(QWidget *widget, const QString &name,
                                 std::function<void()> activate)
{
    installPanelAccessible();
    widget->setProperty(activatableProperty, true);
    widget->setProperty(controlNameProperty, name);
    widget->setFocusPolicy(Qt::TabFocus);
    widget->installEventFilter(new Activation(std::move(activate), widget));
}

// Meant for widgets that went through makeActivatable() before: this changes the flag and the
// focus policy but installs no key filter.
void PanelStyle::setActivatable(QWidget *widget, bool enabled)
{
    widget->setProperty(activatableProperty, enabled);
    widget->setFocusPolicy(enabled ? Qt::TabFocus : Qt::NoFocus);
    // A new focus policy doesn't take away a focus the widget already has, so it is dropped by
    // hand.
    if (!enabled && widget->hasFocus())
        widget->clearFocus();
}

bool PanelStyle::isActivatable(const QWidget *widget)
{
    return widget->property(activatableProperty).toBool();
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
    // The pen is 2 wide and centred on its path, so an inset of 1 puts the stroke right inside
    // `rect`, where the widget's edge can't cut it. save() and restore() hand the painter back
    // with the caller's pen and brush.
    painter.drawRoundedRect(rect.adjusted(1, 1, -1, -1), radius, radius);
    painter.restore();
}

// Labels draw with WindowText and text fields with Text; setting both makes this work for either.
void PanelStyle::setTextColor(QWidget *widget, const QColor &color)
{
    QPalette p = widget->palette();
    p.setColor(QPalette::WindowText, color);
    p.setColor(QPalette::Text, color);
    widget->setPalette(p);
}

// Cleans the input instead of refusing it, so pasted text with line breaks is still accepted.
// `pos` stays right because singleLine() keeps the length.
QValidator::State SingleLineValidator::validate(QString &input, int &pos) const
{
    Q_UNUSED(pos);
    input = PanelStyle::singleLine(input);
    return Acceptable;
}

ElidedLabel::ElidedLabel(QWidget *parent) : QWidget(parent), m_color(SystemColors::label())
{
    installPanelAccessible();
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
}

void ElidedLabel::setText(const QString &text)
{
    // Compared after the clean-up, so "a\nb" followed by "a b" counts as no change and causes no
    // new layout or repaint.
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

// Depends on the current width, so it is worked out at each call; the full text stays in m_text
// and is what screen readers get.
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
    // A minimum width of 0 lets the layout squeeze the label below its text, which is when the
    // text is elided.
    return {0, fontMetrics().height()};
}

void ElidedLabel::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setPen(m_color);
    painter.setFont(font());
    painter.drawText(rect(), Qt::AlignLeft | Qt::AlignVCenter, shownText());
    if (hasFocus())
        PanelStyle::drawFocusRing(painter, QRectF(rect()), 4);
}

Divider::Divider(int padding, QWidget *parent) : QWidget(parent), m_padding(padding)
{
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    // The line is 1 point high with the padding above and below it: a padding of 8 gives a height
    // of 17 and puts the line at y = 8.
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
    // paintEvent() draws inside contentsRect(), so the margins are added here; otherwise a button
    // with margins would cut its own text.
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
