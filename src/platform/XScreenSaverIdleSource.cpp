/*
 * Opens a second connection to the X display Qt uses and asks the server how long it has been
 * without input. create() builds an object only when the display, the extension and the info
 * buffer are all there, so the other methods use both pointers unchecked.
 */
#include "platform/XScreenSaverIdleSource.h"

#include "platform/QtX11Display.h"

// Xlib's macros (Bool, None, Status, ...) clash with Qt: include it last.
#include <X11/Xlib.h>
#include <X11/extensions/scrnsaver.h>

std::unique_ptr<XScreenSaverIdleSource> XScreenSaverIdleSource::create()
{
    const QByteArray displayName = qtX11DisplayName();
    if (displayName.isEmpty())
        return nullptr;
    Display *display = XOpenDisplay(displayName.constData());
    if (!display)
        return nullptr;
    int eventBase = 0;
    int errorBase = 0;
    XScreenSaverInfo *info = nullptr;
    // The order matters: the info is allocated only once the extension is found, so either failure
    // leaves just the display to close.
    if (!XScreenSaverQueryExtension(display, &eventBase, &errorBase) ||
        !(info = XScreenSaverAllocInfo())) {
        XCloseDisplay(display);
        return nullptr;
    }
    return std::unique_ptr<XScreenSaverIdleSource>(new XScreenSaverIdleSource(display, info));
}

XScreenSaverIdleSource::XScreenSaverIdleSource(void *display, void *info)
    : m_display(display), m_info(info)
{
}

XScreenSaverIdleSource::~XScreenSaverIdleSource()
{
    XFree(m_info);
    XCloseDisplay(static_cast<Display *>(m_display));
}

std::optional<double> XScreenSaverIdleSource::query()
{
    auto *display = static_cast<Display *>(m_display);
    auto *info = static_cast<XScreenSaverInfo *>(m_info);
    if (!XScreenSaverQueryInfo(display, DefaultRootWindow(display), info))
        return std::nullopt;
    return double(info->idle) / 1000.0; // the server counts milliseconds
}

void XScreenSaverIdleSource::idleSeconds(QObject *context, std::function<void(double)> reply)
{
    Q_UNUSED(context);
    // The reply runs before idleSeconds() returns, so the context needs no watching. A failed
    // query counts as 0 seconds, as if the user were active.
    reply(query().value_or(0.0));
}
