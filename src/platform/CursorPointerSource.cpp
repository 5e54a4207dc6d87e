#include "platform/CursorPointerSource.h"

#include "diagnostics/DebugLog.h"
#include "platform/QtX11Display.h"

#include <QCursor>
#include <QGuiApplication>
#include <QScreen>

#include <cstdlib>

#include <xcb/xcb.h>

CursorPointerSource::CursorPointerSource() = default;

CursorPointerSource::~CursorPointerSource()
{
    if (m_connection)
        xcb_disconnect(static_cast<xcb_connection_t *>(m_connection));
}

bool CursorPointerSource::openConnection()
{
    m_triedConnection = true;
    const QByteArray displayName = qtX11DisplayName();
    if (displayName.isEmpty())
        return false;
    int screenNumber = 0;
    xcb_connection_t *connection = xcb_connect(displayName.constData(), &screenNumber);
    if (xcb_connection_has_error(connection)) {
        xcb_disconnect(connection);
        return false;
    }
    xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(connection));
    for (int i = 0; i < screenNumber && screens.rem > 0; ++i)
        xcb_screen_next(&screens);
    if (screens.rem == 0) {
        xcb_disconnect(connection);
        return false;
    }
    m_connection = connection;
    m_root = screens.data->root;
    return true;
}

std::optional<QPointF> CursorPointerSource::position()
{
    if (QGuiApplication::platformName().startsWith(QLatin1String("wayland"))) {
        if (!m_reportedUnavailable) {
            m_reportedUnavailable = true;
            DebugLog::log(
                QStringLiteral("No global pointer position on Wayland: mouse distance stays 0"));
        }
        return std::nullopt;
    }
    if (!m_triedConnection)
        openConnection();
    if (m_connection) {
        auto *connection = static_cast<xcb_connection_t *>(m_connection);
        xcb_query_pointer_reply_t *reply = xcb_query_pointer_reply(
            connection, xcb_query_pointer(connection, xcb_window_t(m_root)), nullptr);
        if (reply) {
            // The server counts device pixels; Qt's coordinates are device
            // independent. (On another screen of a multi-head display without
            // Xinerama the root coordinates are that screen's.)
            const QScreen *screen = QGuiApplication::primaryScreen();
            const qreal ratio = screen ? screen->devicePixelRatio() : 1.0;
            const QPointF position(reply->root_x / ratio, reply->root_y / ratio);
            std::free(reply);
            return position;
        }
        // The connection broke: Qt's own from now on.
        xcb_disconnect(connection);
        m_connection = nullptr;
    }
    return QPointF(QCursor::pos());
}
