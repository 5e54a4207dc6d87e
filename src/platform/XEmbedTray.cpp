#include "platform/XEmbedTray.h"

#include <QByteArray>
#include <QGuiApplication>

// Xlib's macros (Bool, None, Status, ...) clash with Qt: include it last.
#include <X11/Xlib.h>

bool xembedTrayRuns()
{
#if QT_CONFIG(xcb)
    auto *x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    Display *display = x11 ? x11->display() : nullptr;
    if (!display)
        return false;
    // One display for the process's life: the atom is asked for once.
    static const Atom atom = [display] {
        const QByteArray selection =
            "_NET_SYSTEM_TRAY_S" + QByteArray::number(DefaultScreen(display));
        return XInternAtom(display, selection.constData(), False);
    }();
    return XGetSelectionOwner(display, atom) != 0;
#else
    return false;
#endif
}
