#pragma once

#include <QImage>
#include <QList>
#include <QPoint>
#include <QRect>

// The entries of the menu a tray host draws itself after a click at `click`,
// as `screen` (the whole screen) shows them: boxes around their lines of
// text, top to bottom (disabled ones too). The host's menu is the white box
// that opens at the click, below the panel (`panelHeight` high).
inline QList<QRect> hostMenuRowsOn(const QImage &screen, const QPoint &click, int panelHeight)
{
    const auto light = [&](int x, int y, int least) {
        return screen.rect().contains(x, y) && qGray(screen.pixel(x, y)) >= least;
    };
    // The menu opens at the click, to its left or right: a column of it just
    // beside the click holds no text (labels start at the far edge).
    int column = -1;
    for (int x : {click.x() - 3, click.x() + 3})
        if (column < 0 && light(x, panelHeight + 4, 250))
            column = x;
    QList<QRect> rows;
    if (column < 0)
        return rows;
    // Up and down along that column (separators are a little grey), then
    // left and right along its top padding.
    QRect box(column, panelHeight + 4, 1, 1);
    while (light(column, box.top() - 1, 220))
        box.setTop(box.top() - 1);
    while (light(column, box.bottom() + 1, 220))
        box.setBottom(box.bottom() + 1);
    while (light(box.left() - 1, box.top() + 1, 250))
        box.setLeft(box.left() - 1);
    while (light(box.right() + 1, box.top() + 1, 250))
        box.setRight(box.right() + 1);
    int start = -1;
    for (int y = box.top(); y <= box.bottom() + 1; ++y) {
        bool text = false;
        for (int x = box.left() + 8; y <= box.bottom() && x < box.right() - 8 && !text; ++x)
            text = qGray(screen.pixel(x, y)) < 200;
        if (text && start < 0)
            start = y;
        if (!text && start >= 0) {
            // A descender below a gap (an underscore) belongs to its line.
            if (!rows.isEmpty() && start - rows.last().bottom() <= 3)
                rows.last().setBottom(y - 1);
            else
                rows << QRect(box.left(), start, box.width(), y - start);
            start = -1;
        }
    }
    rows.removeIf([](const QRect &row) { return row.height() < 4; }); // borders
    return rows;
}
