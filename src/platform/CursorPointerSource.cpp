/*
 * Answers position samples from a private X connection, opened lazily, with Qt's cursor as the
 * fallback. The cached position, the pending flag and the notifier's enabled state work together:
 * a motion event sets the flag and silences the notifier, and the next sample drains the socket,
 * queries the server, renews the cache and rearms the notifier unless more motion came in with the
 * reply.
 */
#include "platform/CursorPointerSource.h"

#include "diagnostics/DebugLog.h"
#include "platform/QtX11Display.h"
#include "platform/WaylandSession.h"

#include <QCursor>
#include <QGuiApplication>
#include <QScreen>

#include <cstdlib>

#include <xcb/xcb.h>
#include <xcb/xinput.h>

namespace {

xcb_connection_t *xcb(void *connection)
{
    return static_cast<xcb_connection_t *>(connection);
}

} // namespace

CursorPointerSource::CursorPointerSource() = default;

// The notifier watches the connection's file descriptor, so it must go before xcb_disconnect
// closes it.
CursorPointerSource::~CursorPointerSource()
{
    m_readable.reset();
    if (m_connection)
        xcb_disconnect(xcb(m_connection));
}

bool CursorPointerSource::openConnection()
{
    // Set before the attempt, so a failure is final: later samples go straight to QCursor::pos()
    // without a retry.
    m_triedConnection = true;
    const QByteArray displayName = qtX11DisplayName();
    if (displayName.isEmpty())
        return false;
    int screenNumber = 0;
    xcb_connection_t *connection = xcb_connect(displayName.constData(), &screenNumber);
    // xcb_connect returns an object even on failure, so the error is tested here and the object
    // still released.
    if (xcb_connection_has_error(connection)) {
        xcb_disconnect(connection);
        return false;
    }
    xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(connection));
    // A display name such as ":0.1" sets screenNumber to 1, so the iterator advances once; testing
    // rem keeps it from stepping past the last screen.
    for (int i = 0; i < screenNumber && screens.rem > 0; ++i)
        xcb_screen_next(&screens);
    if (screens.rem == 0) {
        xcb_disconnect(connection);
        return false;
    }
    m_connection = connection;
    m_root = screens.data->root;
    watchMotion();
    return true;
}

void CursorPointerSource::watchMotion()
{
    xcb_connection_t *connection = xcb(m_connection);
    const xcb_query_extension_reply_t *extension =
        xcb_get_extension_data(connection, &xcb_input_id);
    if (!extension || !extension->present)
        return;
    // 2.1 and later deliver raw events even while another client grabs the
    // pointer (a menu open, a drag).
    xcb_input_xi_query_version_reply_t *version = xcb_input_xi_query_version_reply(
        connection, xcb_input_xi_query_version(connection, 2, 2), nullptr);
    const bool usable = version && version->major_version >= 2;
    std::free(version);
    if (!usable)
        return;
    // The request expects the mask words directly behind the header; the 1 is their count, in
    // 32-bit units.
    struct
    {
        xcb_input_event_mask_t head;
        uint32_t bits;
    } mask{{XCB_INPUT_DEVICE_ALL_MASTER, 1}, XCB_INPUT_XI_EVENT_MASK_RAW_MOTION};
    xcb_generic_error_t *error = xcb_request_check(
        connection,
        xcb_input_xi_select_events_checked(connection, xcb_window_t(m_root), 1, &mask.head));
    if (error) {
        std::free(error);
        return;
    }
    // Set only once the server has accepted the selection: watchesMotion() tests this value, so
    // the early returns above leave sampling on plain queries.
    m_motionOpcode = extension->major_opcode;
    m_readable = std::make_unique<QSocketNotifier>(xcb_get_file_descriptor(connection),
                                                   QSocketNotifier::Read);
    QObject::connect(m_readable.get(), &QSocketNotifier::activated, m_readable.get(),
                     [this] { connectionReadable(); });
}

void CursorPointerSource::connectionReadable()
{
    // Other events leave the watch on. An error counts as motion, so the next sample queries,
    // fails and switches to the fallback.
    if (!drainMotion(true) && !xcb_connection_has_error(xcb(m_connection)))
        return;
    // Moved (or broke): the next sample asks; until then the loop need not
    // wake for more.
    m_motionPending = true;
    m_readable->setEnabled(false);
    if (onMotion)
        onMotion();
}

bool CursorPointerSource::drainMotion(bool readSocket)
{
    xcb_connection_t *connection = xcb(m_connection);
    bool moved = false;
    while (xcb_generic_event_t *event = readSocket ? xcb_poll_for_event(connection)
                                                   : xcb_poll_for_queued_event(connection)) {
        // The top bit only marks events sent by another client and is masked off: 0xa3 becomes
        // 0x23, the generic event code.
        if ((event->response_type & 0x7f) == XCB_GE_GENERIC) {
            const auto *generic = reinterpret_cast<const xcb_ge_generic_event_t *>(event);
            if (generic->extension == m_motionOpcode && generic->event_type == XCB_INPUT_RAW_MOTION)
                moved = true;
        }
        std::free(event);
    }
    return moved;
}

std::optional<QPointF> CursorPointerSource::queryPosition()
{
    xcb_connection_t *connection = xcb(m_connection);
    ++m_queries;
    xcb_query_pointer_reply_t *reply =
        xcb_query_pointer_reply(connection, xcb_query_pointer(connection, m_root), nullptr);
    if (!reply)
        return std::nullopt;
    // The server counts device pixels; Qt's coordinates are device
    // independent. (On another screen of a multi-head display without
    // Xinerama the root coordinates are that screen's.)
    const QScreen *screen = QGuiApplication::primaryScreen();
    const qreal ratio = screen ? screen->devicePixelRatio() : 1.0;
    // With a ratio of 2, root position (3000, 1500) becomes (1500.0, 750.0).
    const QPointF position(reply->root_x / ratio, reply->root_y / ratio);
    std::free(reply);
    return position;
}

std::optional<QPointF> CursorPointerSource::position()
{
    // Xwayland sees the pointer only while it is over one of its windows.
    if (WaylandSession::isActive()) {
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
        // The increment comes last, so only samples that could use the cache count. After a query,
        // 19 samples reuse its answer; the 20th brings the counter to 20 and asks again.
        if (watchesMotion() && !m_motionPending && m_lastPosition &&
            ++m_samplesSinceQuery < requeryEverySamples)
            return m_lastPosition;
        // Motion up to here is covered by the coming answer; left queued, it would mark that
        // answer stale at once.
        if (watchesMotion())
            drainMotion(true);
        m_samplesSinceQuery = 0;
        m_lastPosition = queryPosition();
        if (m_lastPosition) {
            if (watchesMotion()) {
                // Events read along with the reply never reach the socket
                // watch: look at them here.
                m_motionPending = drainMotion(false);
                m_readable->setEnabled(!m_motionPending);
                if (m_motionPending && onMotion)
                    onMotion();
            }
            return m_lastPosition;
        }
        // The connection broke: Qt's own from now on.
        m_readable.reset();
        // m_triedConnection stays true, so the connection is not reopened; the zero opcode makes
        // watchesMotion() false, which keeps later samples off the deleted notifier.
        xcb_disconnect(xcb(m_connection));
        m_connection = nullptr;
        m_motionOpcode = 0;
        m_motionPending = false;
    }
    return QPointF(QCursor::pos());
}
