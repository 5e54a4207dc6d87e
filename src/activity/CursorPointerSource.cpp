#include "activity/CursorPointerSource.h"

#include "diagnostics/DebugLogWindow.h"

#include <QCursor>
#include <QGuiApplication>
#include <QScreen>

// Xlib's macros (Bool, None, Status, ...) clash with Qt: include it last.
#include <X11/Xlib.h>

namespace {

Display *qtDisplay()
{
#if QT_CONFIG(xcb)
    if (auto *x11 =
            qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr)
        return x11->display();
#endif
    return nullptr;
}

} // namespace

CursorPointerSource::CursorPointerSource() = default;

CursorPointerSource::~CursorPointerSource()
{
    if (m_display)
        XCloseDisplay(static_cast<Display *>(m_display));
}

bool CursorPointerSource::openDisplay()
{
    m_triedDisplay = true;
    // The server Qt talks to, even when it was chosen with -display.
    Display *shared = qtDisplay();
    if (!shared)
        return false;
    Display *own = XOpenDisplay(DisplayString(shared));
    if (!own)
        return false;
    m_display = own;
    m_root = DefaultRootWindow(own);
    return true;
}

std::optional<QPointF> CursorPointerSource::position()
{
    if (QGuiApplication::platformName().startsWith(QLatin1String("wayland"))) {
        if (!m_reportedUnavailable) {
            m_reportedUnavailable = true;
            DebugLogWindow::log(
                QStringLiteral("No global pointer position on Wayland: mouse distance stays 0"));
        }
        return std::nullopt;
    }
    if (!m_triedDisplay)
        openDisplay();
    if (m_display) {
        Window root = 0;
        Window child = 0;
        int rootX = 0;
        int rootY = 0;
        int windowX = 0;
        int windowY = 0;
        unsigned int mask = 0;
        // False only when the pointer is on another screen of the display
        // (a multi-head setup without Xinerama); the root coordinates are
        // still that screen's.
        XQueryPointer(static_cast<Display *>(m_display), Window(m_root), &root, &child, &rootX,
                      &rootY, &windowX, &windowY, &mask);
        // The server counts device pixels; Qt's coordinates are device
        // independent.
        const QScreen *screen = QGuiApplication::primaryScreen();
        const qreal ratio = screen ? screen->devicePixelRatio() : 1.0;
        return QPointF(rootX / ratio, rootY / ratio);
    }
    return QPointF(QCursor::pos());
}
