#pragma once

#include <QAbstractButton>
#include <QApplication>
#include <QFont>
#include <QLabel>
#include <QLineEdit>
#include <QList>
#include <QRect>
#include <QStringList>
#include <QWidget>

#include <utility>

#include "ui/PanelWidgets.h"

// What is wrong with how `content` lies in `window`: each text, field and
// button shown must lie inside the window, have the room it asks for (a
// wrapped label its height for its width, another label its width too), and
// lie over no other. One line per fault; empty when all is well.
inline QStringList layoutFaults(QWidget *window, QWidget *content)
{
    QStringList faults;
    const QRect bounds = window->rect();
    QList<std::pair<QRect, QWidget *>> placed;
    for (QWidget *widget : content->findChildren<QWidget *>()) {
        auto *label = qobject_cast<QLabel *>(widget);
        const bool text = label && !label->text().isEmpty();
        const bool control =
            qobject_cast<QAbstractButton *>(widget) || qobject_cast<QLineEdit *>(widget);
        if (!widget->isVisibleTo(window) || (!text && !control))
            continue;
        const QRect area(widget->mapTo(window, QPoint(0, 0)), widget->size());
        const QString name = widget->accessibleName().isEmpty() && label ? label->text().left(30)
                                                                         : widget->accessibleName();
        const QString what = QStringLiteral("%1 \"%2\" at %3,%4 %5x%6")
                                 .arg(QString::fromLatin1(widget->metaObject()->className()), name)
                                 .arg(area.x())
                                 .arg(area.y())
                                 .arg(area.width())
                                 .arg(area.height());
        if (!bounds.contains(area))
            faults << what + QStringLiteral(" is outside the window");
        if (label) {
            const int needed = label->wordWrap() ? label->heightForWidth(label->width())
                                                 : label->sizeHint().height();
            if (label->height() + 1 < needed ||
                (!label->wordWrap() && label->width() + 1 < label->sizeHint().width()))
                faults << what + QStringLiteral(" is cut");
        } else if (widget->height() + 1 < widget->minimumSizeHint().height()) {
            faults << what + QStringLiteral(" is cut");
        }
        for (const auto &[other, otherWidget] : std::as_const(placed)) {
            if (otherWidget->isAncestorOf(widget) || widget->isAncestorOf(otherWidget))
                continue;
            const QRect overlap = area & other;
            if (overlap.width() > 2 && overlap.height() > 2)
                faults << what + QStringLiteral(" lies over ") +
                              QString::fromLatin1(otherWidget->metaObject()->className());
        }
        placed.append({area, widget});
    }
    return faults;
}

// The desktop's text at `factor` times the panel's design size while it
// lives, as a larger font setting gives it; the font before afterwards.
class LargerText
{
public:
    explicit LargerText(qreal factor) : m_before(QApplication::font())
    {
        QFont larger = m_before;
        larger.setPointSizeF(PanelStyle::designTextPoints * factor);
        QApplication::setFont(larger);
    }
    ~LargerText() { QApplication::setFont(m_before); }
    LargerText(const LargerText &) = delete;
    LargerText &operator=(const LargerText &) = delete;

private:
    QFont m_before;
};
