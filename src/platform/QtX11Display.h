#pragma once

#include <QByteArray>

// The name of the X display Qt talks to, even when it was chosen with
// -display; empty when Qt does not run on X11. Connections of our own open it.
QByteArray qtX11DisplayName();
