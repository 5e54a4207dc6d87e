#pragma once

#include <QRect>
#include <QString>

class StatusItem;

// A tray item's place once the tray host has stopped laying its icons out (it
// moves them as each new one arrives); empty when it never embeds the item.
QRect settledGeometry(const StatusItem *item);

// A tray item's tooltip as the user reads it from what the tray is given:
// text no tray takes for markup as it is, markup as the text it shows.
QString toolTipAsShown(const StatusItem *item);

// Whether the StatusNotifierWatcher on the session bus lists the item (it
// is shown by a StatusNotifierItem host).
bool isRegisteredWithWatcher(const StatusItem *item);
