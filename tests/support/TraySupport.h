#pragma once

#include <QRect>

class StatusItem;

// A tray item's place once the tray host has stopped laying its icons out (it
// moves them as each new one arrives); empty when it never embeds the item.
QRect settledGeometry(const StatusItem *item);
