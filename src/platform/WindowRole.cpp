/*
 * Merges two skip states into a window's _NET_WM_STATE property: it reads the list, adds what is
 * missing and writes the whole list back. Without an X11 display, or for a null window, it does
 * nothing.
 */
#include "platform/WindowRole.h"

#include <QGuiApplication>

#include <algorithm>
#include <vector>

// Xlib's macros (Bool, None, Status, ...) clash with Qt: include it last.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

void setSkipTaskbar(WId window)
{
#if QT_CONFIG(xcb)
    auto *x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    Display *display = x11 ? x11->display() : nullptr;
    if (!display || !window)
        return;
    const Atom state = XInternAtom(display, "_NET_WM_STATE", False);
    const Atom skipTaskbar = XInternAtom(display, "_NET_WM_STATE_SKIP_TASKBAR", False);
    const Atom skipPager = XInternAtom(display, "_NET_WM_STATE_SKIP_PAGER", False);

    // The states the window has already (Qt's "above", say) stay.
    std::vector<Atom> atoms;
    Atom type = 0;
    int format = 0;
    unsigned long count = 0;
    unsigned long remaining = 0;
    unsigned char *data = nullptr;
    // The length counts 32-bit units, so at most 64 atoms are read. A window without the property
    // still gives Success, but with type None, and atoms stays empty.
    if (XGetWindowProperty(display, Window(window), state, 0, 64, False, XA_ATOM, &type, &format,
                           &count, &remaining, &data) == Success &&
        data) {
        if (type == XA_ATOM && format == 32) {
            // Xlib hands out format 32 items as C longs, 8 bytes each on 64-bit Linux, which
            // matches Atom.
            const auto *existing = reinterpret_cast<const Atom *>(data);
            atoms.assign(existing, existing + count);
        }
        XFree(data);
    }
    // A list holding only "above" grows to three atoms; a second call finds both and adds none.
    for (Atom wanted : {skipTaskbar, skipPager})
        if (std::find(atoms.begin(), atoms.end(), wanted) == atoms.end())
            atoms.push_back(wanted);
    XChangeProperty(display, Window(window), state, XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char *>(atoms.data()), int(atoms.size()));
    XFlush(display);
#else
    Q_UNUSED(window);
#endif
}
