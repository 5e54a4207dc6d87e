/*
 * Finds the pointer by mapping a surface that takes pointer input and waiting for the first of
 * three events: the pointer entering it, the compositor closing it, or the timeout. Each ends in
 * finish(), which keeps the first result and takes the surface and the wl_pointer down. The reply
 * then waits for both a display sync and a settle timer, in whichever order they end, before
 * deliver() hands it out and schedules the probe's deletion. The probe is a child of the caller's
 * context and goes with it.
 */
#include "platform/WaylandPointerProbe.h"

#include "platform/WaylandConnection.h"
#include "platform/WaylandLayerSurface.h"

#include <QImage>
#include <QPointer>
#include <QTimer>

#include <wayland-client.h>

namespace {

// libwayland aborts on an event whose listener entry is null, so events the probe has no use for
// still get an empty function.
void ignoreLeave(void *, wl_pointer *, uint32_t, wl_surface *) {}
void ignoreMotion(void *, wl_pointer *, uint32_t, wl_fixed_t, wl_fixed_t) {}
void ignoreButton(void *, wl_pointer *, uint32_t, uint32_t, uint32_t, uint32_t) {}
void ignoreAxis(void *, wl_pointer *, uint32_t, uint32_t, wl_fixed_t) {}
void ignoreFrame(void *, wl_pointer *) {}
void ignoreAxisSource(void *, wl_pointer *, uint32_t) {}
void ignoreAxisStop(void *, wl_pointer *, uint32_t, uint32_t) {}
void ignoreAxisDiscrete(void *, wl_pointer *, uint32_t, int32_t) {}
void ignoreAxisValue120(void *, wl_pointer *, uint32_t, int32_t) {}

// Wayland sends coordinates in 1/256 steps and the conversion drops the fraction: 2688 stands for
// 10.5 and becomes 10.
void enteredThunk(void *data, wl_pointer *pointer, uint32_t serial, wl_surface *surface,
                  wl_fixed_t x, wl_fixed_t y)
{
    WaylandPointerProbe::entered(data, pointer, serial, surface, wl_fixed_to_int(x),
                                 wl_fixed_to_int(y));
}

const wl_callback_listener syncListener = {&WaylandPointerProbe::synced};

// The entries are positional and must keep the protocol's order of events.
const wl_pointer_listener pointerListener = {
    enteredThunk, ignoreLeave,      ignoreMotion,   ignoreButton,       ignoreAxis,
    ignoreFrame,  ignoreAxisSource, ignoreAxisStop, ignoreAxisDiscrete, ignoreAxisValue120,
};

} // namespace

bool WaylandPointerProbe::isAvailable()
{
    WaylandConnection *connection = WaylandConnection::shared();
    return connection && connection->hasLayerShell() && connection->seat();
}

// When isAvailable() is false the reply runs before locate() returns, so a caller must be ready
// for it at once. A surface that cannot be created goes through finish() instead, like a timeout.
void WaylandPointerProbe::locate(QObject *context, std::function<void(std::optional<QPoint>)> reply,
                                 int timeoutMs)
{
    if (!isAvailable()) {
        reply(std::nullopt);
        return;
    }
    auto *probe = new WaylandPointerProbe(context);
    probe->m_reply = std::move(reply);
    WaylandLayerSurface::Placement placement;
    placement.takesPointer = true;
    probe->m_surface = WaylandLayerSurface::create(placement, QStringLiteral("nookling-pointer"));
    if (!probe->m_surface) {
        probe->finish(std::nullopt);
        return;
    }
    WaylandLayerSurface *surface = probe->m_surface.get();
    // A clear frame maps it (draw() starts from a cleared image).
    connect(surface, &WaylandLayerSurface::configured, probe,
            [surface] { surface->draw([](QImage &) {}); });
    connect(surface, &WaylandLayerSurface::closedByCompositor, probe,
            [probe] { probe->finish(std::nullopt); });
    WaylandConnection *connection = WaylandConnection::shared();
    probe->m_pointer = wl_seat_get_pointer(connection->seat());
    wl_pointer_add_listener(probe->m_pointer, &pointerListener, probe);
    connection->flush();
    // With the probe as its context the timer dies with it. A timeout after an answer does
    // nothing, because m_done is set by then.
    QTimer::singleShot(timeoutMs, probe, [probe] { probe->finish(std::nullopt); });
}

WaylandPointerProbe::WaylandPointerProbe(QObject *context) : QObject(context) {}

WaylandPointerProbe::~WaylandPointerProbe()
{
    releasePointer();
    // A sync still pending must go too, or synced() would be called with a deleted probe as its
    // data.
    if (m_sync && WaylandConnection::shared())
        wl_callback_destroy(m_sync);
}

void WaylandPointerProbe::entered(void *data, wl_pointer *, uint32_t, wl_surface *surface,
                                  int32_t x, int32_t y)
{
    auto *probe = static_cast<WaylandPointerProbe *>(data);
    // The wl_pointer reports enters for any surface of this connection, so the others are filtered
    // out.
    if (probe->m_surface && surface == probe->m_surface->surface())
        probe->finish(QPoint(x, y));
}

void WaylandPointerProbe::finish(std::optional<QPoint> position)
{
    if (m_done)
        return;
    m_done = true;
    m_position = position;
    m_surface.reset();
    releasePointer();
    // The answer goes out once the compositor has taken the surface away:
    // a window that Xwayland maps while it is still there stays unseen in
    // sway. A round trip says so; a short wait covers what follows it.
    WaylandConnection *connection = WaylandConnection::shared();
    if (!connection) {
        deliver();
        return;
    }
    // This must follow the reset of m_surface: the compositor handles requests in order, so its
    // answer covers what was sent before.
    m_sync = wl_display_sync(connection->display());
    wl_callback_add_listener(m_sync, &syncListener, this);
    connection->flush();
    // The later of timer and sync delivers. If the sync is back after 5 ms, the timer delivers at
    // 100 ms; if it takes 140 ms, the timer only sets m_settled and synced() delivers.
    QTimer::singleShot(settleMs, this, [this] {
        m_settled = true;
        if (!m_sync)
            deliver();
    });
}

void WaylandPointerProbe::synced(void *data, wl_callback *callback, uint32_t)
{
    auto *probe = static_cast<WaylandPointerProbe *>(data);
    wl_callback_destroy(callback);
    // Cleared so that the timer sees the sync is over and the destructor does not destroy the
    // callback a second time.
    probe->m_sync = nullptr;
    if (probe->m_settled)
        probe->deliver();
}

void WaylandPointerProbe::deliver()
{
    if (m_delivered)
        return;
    m_delivered = true;
    // The reply may delete the context, and with it this probe.
    QPointer<WaylandPointerProbe> self(this);
    // Moved to a local so that the function outlives the probe if the reply deletes it while
    // running.
    auto reply = std::move(m_reply);
    reply(m_position);
    if (self)
        self->deleteLater();
}

void WaylandPointerProbe::releasePointer()
{
    WaylandConnection *connection = WaylandConnection::shared();
    if (m_pointer && connection) {
        // The release request exists from version 3 of wl_pointer; an older one can only be
        // destroyed on the client's side.
        if (wl_proxy_get_version(reinterpret_cast<wl_proxy *>(m_pointer)) >= 3)
            wl_pointer_release(m_pointer);
        else
            wl_pointer_destroy(m_pointer);
        connection->flush();
    }
    m_pointer = nullptr;
}
