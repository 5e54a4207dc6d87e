#pragma once

#include <QIcon>
#include <QList>
#include <QPixmap>

// An icon of fixed pixmaps whose pixmaps at other sizes are made when asked
// for and never put in the process-wide pixmap cache.
//
// A QIcon made from pixmaps keeps every pixmap it hands out (also at its own
// sizes) in QPixmapCache, under a key no later icon uses again. An animation
// gives the tray a new icon for every frame, so each frame's pixels would stay
// in the cache, long after the icon is gone, until the cache is full: about
// ten megabytes that the process never gives back.
QIcon uncachedIcon(const QList<QPixmap> &pixmaps);
