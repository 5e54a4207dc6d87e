#pragma once

#include "animations/Transform3D.h"

#include <QImage>
#include <QWidget>

// A transparent, click-through window above everything in which a tray item
// is drawn while an animation carries it outside its slot. The window is
// only as large as the item's current bounds and moves with it. Without a
// compositing manager it is shaped to the item's opaque pixels, since X11
// would show its transparent pixels black.
class ItemOverlayWindow : public QWidget
{
    Q_OBJECT

public:
    ItemOverlayWindow();

    // Draws `picture` (`pointSize` points wide, its centre at `globalCentre`)
    // under `transform`; hides the window when nothing would be visible.
    void showItem(const QPointF &globalCentre, const QImage &picture, const Transform3D &transform,
                  int pointSize);
    // The last frame, in the window's pixels.
    const QImage &frame() const { return m_frame; }
    bool isShaped() const { return !m_compositing; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QImage m_frame;
    bool m_compositing = true;
};
