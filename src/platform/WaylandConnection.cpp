/*
 * Opens one Wayland connection for the process and collects the compositor's globals in a blocking
 * round trip. From then on the Qt event loop drives it: a read notifier leads to readEvents(),
 * which runs the protocol listeners and then flushes the requests they made. Outgoing requests
 * pass through flush(), which falls back on a write notifier when the socket is full. A later
 * read, dispatch or write error ends in fail(), which marks the connection lost for good, so that
 * shared() answers null from then on.
 */
#include "platform/WaylandConnection.h"

#include "diagnostics/DebugLog.h"

#include "ext-idle-notify-v1-client.h"
#include "idle-client.h"
#include "layer-shell-client.h"

#include <QCoreApplication>
#include <QSocketNotifier>

#include <wayland-client.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {

const wl_registry_listener registryListener = {&WaylandConnection::global,
                                               &WaylandConnection::globalRemove};

// Set at the first real attempt, so that neither a failed connection nor a lost one is tried
// again.
bool attempted = false;
WaylandConnection *instance = nullptr;

} // namespace

WaylandConnection *WaylandConnection::shared()
{
    if (attempted)
        return instance && instance->isAlive() ? instance : nullptr;
    // Comes before the flag is set: a call made too early does not use up the one attempt.
    if (!QCoreApplication::instance())
        return nullptr;
    attempted = true;
    if (qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY"))
        return nullptr;
    wl_display *display = wl_display_connect(nullptr);
    if (!display) {
        DebugLog::log(QStringLiteral("Wayland: the compositor cannot be reached"));
        return nullptr;
    }
    instance = new WaylandConnection(display);
    // The constructor reports a failed round trip only through isAlive().
    if (!instance->isAlive()) {
        delete instance;
        instance = nullptr;
    }
    return instance;
}

WaylandConnection::WaylandConnection(wl_display *display)
    : QObject(QCoreApplication::instance()), m_display(display)
{
    m_registry = wl_display_get_registry(m_display);
    // Attached before the round trip, because the globals are announced during it.
    wl_registry_add_listener(m_registry, &registryListener, this);
    // One round trip for the globals; their own events come later, as read.
    if (wl_display_roundtrip(m_display) < 0) {
        m_lost = true;
        return;
    }
    m_notifier = new QSocketNotifier(wl_display_get_fd(m_display), QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &WaylandConnection::readEvents);
    // Watched only while requests wait for room in the socket.
    m_writable = new QSocketNotifier(wl_display_get_fd(m_display), QSocketNotifier::Write, this);
    m_writable->setEnabled(false);
    connect(m_writable, &QSocketNotifier::activated, this, &WaylandConnection::flush);
}

WaylandConnection::~WaylandConnection()
{
    if (instance == this)
        instance = nullptr;
    // The notifiers go first: disconnecting closes the descriptor they watch.
    delete m_notifier;
    delete m_writable;
    // The compositor drops everything of the connection's when it closes;
    // our proxies' memory goes with the process (this object lives as long
    // as the application).
    if (m_display)
        wl_display_disconnect(m_display);
}

// NOLINTNEXTLINE(bugprone-easily-swappable-parameters): the protocol's callback
void WaylandConnection::global(void *data, wl_registry *registry, uint32_t name,
                               const char *interface, uint32_t version)
{
    auto *self = static_cast<WaylandConnection *>(data);
    // Binding above the announced version is a protocol error, so the lower one is taken: with a
    // limit of 4, an offer of 6 binds 4 and an offer of 3 binds 3.
    const auto bind = [&](const wl_interface *wanted, uint32_t highest) {
        return wl_registry_bind(registry, name, wanted, std::min(version, highest));
    };
    // The first global of an interface is kept; a second seat, for example, matches no branch and
    // stays unbound.
    if (std::strcmp(interface, wl_compositor_interface.name) == 0 && !self->m_compositor)
        self->m_compositor = static_cast<wl_compositor *>(bind(&wl_compositor_interface, 4));
    else if (std::strcmp(interface, wl_shm_interface.name) == 0 && !self->m_shm)
        self->m_shm = static_cast<wl_shm *>(bind(&wl_shm_interface, 1));
    else if (std::strcmp(interface, wl_seat_interface.name) == 0 && !self->m_seat)
        self->m_seat = static_cast<wl_seat *>(bind(&wl_seat_interface, 5));
    else if (std::strcmp(interface, zwlr_layer_shell_v1_interface.name) == 0 && !self->m_layerShell)
        self->m_layerShell =
            static_cast<zwlr_layer_shell_v1 *>(bind(&zwlr_layer_shell_v1_interface, 1));
    else if (std::strcmp(interface, ext_idle_notifier_v1_interface.name) == 0 &&
             !self->m_idleNotifier)
        self->m_idleNotifier =
            static_cast<ext_idle_notifier_v1 *>(bind(&ext_idle_notifier_v1_interface, 1));
    else if (std::strcmp(interface, org_kde_kwin_idle_interface.name) == 0 && !self->m_kwinIdle)
        self->m_kwinIdle = static_cast<org_kde_kwin_idle *>(bind(&org_kde_kwin_idle_interface, 1));
    else if (std::strcmp(interface, "org_kde_plasma_shell") == 0)
        self->m_plasmaShell = true;
}

void WaylandConnection::globalRemove(void *, wl_registry *, uint32_t) {}

void WaylandConnection::flush()
{
    if (!isAlive())
        return;
    // EAGAIN means the socket is full: libwayland keeps the unsent rest, and the write notifier
    // calls here again once there is room.
    const bool sent = wl_display_flush(m_display) >= 0;
    if (!sent && errno != EAGAIN) {
        fail();
        return;
    }
    if (m_writable)
        m_writable->setEnabled(!sent);
}

void WaylandConnection::readEvents()
{
    if (!isAlive())
        return;
    // Preparing to read fails while events are still queued, so these are dispatched first. Once
    // it succeeds, the read below has to follow.
    while (wl_display_prepare_read(m_display) != 0) {
        if (wl_display_dispatch_pending(m_display) < 0) {
            fail();
            return;
        }
    }
    // Reading only queues the events; the dispatch after it runs the listeners.
    if (wl_display_read_events(m_display) < 0 || wl_display_dispatch_pending(m_display) < 0) {
        fail();
        return;
    }
    flush();
}

void WaylandConnection::fail()
{
    if (m_lost)
        return;
    m_lost = true;
    // A closed socket stays readable, so an enabled notifier would fire without end.
    if (m_notifier)
        m_notifier->setEnabled(false);
    if (m_writable)
        m_writable->setEnabled(false);
    DebugLog::log(QStringLiteral("Wayland: the connection to the compositor ended"));
    // Emitted once, after m_lost is set, so slots already see isAlive() as false.
    emit lost();
}
