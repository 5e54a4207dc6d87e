#include "platform/QtX11Display.h"

#include <QGuiApplication>

// Xlib's macros (Bool, None, Status, ...) clash with Qt: include it last.
#include <X11/Xlib.h>

QByteArray qtX11DisplayName()
{
#if QT_CONFIG(xcb)
    if (auto *x11 =
            qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr) {
        if (Display *display = x11->display())
            return QByteArray(DisplayString(display));
    }
#endif
    return {};
}
