#pragma once

#include <QPoint>
#include <QString>
#include <QStringList>

// Arguments for the Wayland session's input tools, as a person's mouse and
// keyboard act.

// wl-pointer's commands for moving the mouse onto `at` as a mouse arrives:
// in two steps, the last a motion inside whatever is under `at`, then a
// pause of `settleMs`. Xwayland takes the place of a press from the last
// motion over its windows; the entering event alone leaves it where the
// pointer was before (a jump straight onto a menu entry would press there).
inline QStringList pointerApproach(const QPoint &at, int settleMs)
{
    return {QStringLiteral("move"),   QString::number(at.x() - 2), QString::number(at.y() - 2),
            QStringLiteral("sleep"),  QStringLiteral("20"),        QStringLiteral("move"),
            QString::number(at.x()),  QString::number(at.y()),     QStringLiteral("sleep"),
            QString::number(settleMs)};
}

// wtype plugs in a keyboard of its own each time, with a keymap of its own:
// Xwayland drops a key that comes before it has taken that keymap in, so
// the keys wait a moment first.
// A name may be a chord as xdotool writes it ("shift+Tab", "ctrl+v"): its
// modifiers are held around the key.
inline QStringList keyboardKeys(const QStringList &names)
{
    QStringList arguments{QStringLiteral("-s"), QStringLiteral("150")};
    for (const QString &name : names) {
        QStringList parts = name.split(QLatin1Char('+'));
        const QString key = parts.size() > 1 && !parts.last().isEmpty() ? parts.takeLast() : name;
        if (key == name)
            parts.clear();
        for (QString &modifier : parts) {
            modifier = modifier.toLower();
            if (modifier == QLatin1String("super"))
                modifier = QStringLiteral("logo");
            arguments << QStringLiteral("-M") << modifier;
        }
        arguments << QStringLiteral("-k") << key;
        for (auto it = parts.crbegin(); it != parts.crend(); ++it)
            arguments << QStringLiteral("-m") << *it;
        arguments << QStringLiteral("-s") << QStringLiteral("30");
    }
    return arguments;
}

inline QStringList keyboardText(const QString &text, int delayMs)
{
    return {QStringLiteral("-s"),     QStringLiteral("150"), QStringLiteral("-d"),
            QString::number(delayMs), QStringLiteral("--"),  text};
}
