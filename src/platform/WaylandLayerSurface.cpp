/*
 * Shows frames painted by the application on a layer-shell surface, through two shared-memory
 * buffers. create() commits the surface without content, and the compositor's configure event then
 * gives the size for which the buffers are allocated. draw() stores a paint function, and
 * showPending() runs it once there is a size and a free buffer. It is therefore tried again from
 * configure() and released(), the two events that can end the wait. A buffer belongs to the
 * compositor from its commit until its release.
 */
#include "platform/WaylandLayerSurface.h"

#include "platform/WaylandConnection.h"

#include "layer-shell-client.h"

#include <QPainter>

#include <wayland-client.h>

#include <cstring>
#include <sys/mman.h>
#include <unistd.h>

namespace {

const zwlr_layer_surface_v1_listener layerListener = {&WaylandLayerSurface::configure,
                                                      &WaylandLayerSurface::closed};
const wl_buffer_listener bufferListener = {&WaylandLayerSurface::released};

} // namespace

std::unique_ptr<WaylandLayerSurface>
WaylandLayerSurface::create(const Placement &placement, const QString &purpose, QObject *parent)
{
    WaylandConnection *connection = WaylandConnection::shared();
    if (!connection || !connection->hasLayerShell())
        return nullptr;
    // The constructor is private, so std::make_unique cannot be used here.
    std::unique_ptr<WaylandLayerSurface> self(new WaylandLayerSurface(connection, parent));
    self->m_surface = wl_compositor_create_surface(connection->compositor());
    if (!placement.takesPointer) {
        // Clicks go through to whatever lies below.
        wl_region *nothing = wl_compositor_create_region(connection->compositor());
        // A new surface takes input everywhere, so an empty region has to be set. The surface
        // copies it, which is why the region can be destroyed at once.
        wl_surface_set_input_region(self->m_surface, nothing);
        wl_region_destroy(nothing);
    }
    // The null output leaves the choice of screen to the compositor.
    self->m_layerSurface = zwlr_layer_shell_v1_get_layer_surface(
        connection->layerShell(), self->m_surface, nullptr, uint32_t(placement.layer),
        purpose.toUtf8().constData());
    // The listener keeps the object's address, which stays the same when the unique_ptr is handed
    // to the caller.
    zwlr_layer_surface_v1_add_listener(self->m_layerSurface, &layerListener, self.get());
    zwlr_layer_surface_v1_set_anchor(self->m_layerSurface, placement.anchors);
    // A 0 lets the compositor choose that dimension, which the protocol allows only when both
    // opposite edges are anchored. Negative values, as in a default QSize, become 0.
    zwlr_layer_surface_v1_set_size(self->m_layerSurface, uint32_t(qMax(0, placement.size.width())),
                                   uint32_t(qMax(0, placement.size.height())));
    zwlr_layer_surface_v1_set_margin(self->m_layerSurface, placement.margins.top(),
                                     placement.margins.right(), placement.margins.bottom(),
                                     placement.margins.left());
    zwlr_layer_surface_v1_set_exclusive_zone(self->m_layerSurface, placement.exclusiveZone);
    zwlr_layer_surface_v1_set_keyboard_interactivity(self->m_layerSurface, 0);
    // The first commit carries no buffer; the compositor answers with the size.
    wl_surface_commit(self->m_surface);
    connection->flush();
    return self;
}

WaylandLayerSurface::WaylandLayerSurface(WaylandConnection *connection, QObject *parent)
    : QObject(parent), m_connection(connection)
{
}

WaylandLayerSurface::~WaylandLayerSurface()
{
    if (!m_connection->isAlive())
        return; // the connection's end freed everything
    // The protocol wants the layer role destroyed before the surface that carries it.
    if (m_layerSurface)
        zwlr_layer_surface_v1_destroy(m_layerSurface);
    if (m_surface)
        wl_surface_destroy(m_surface);
    freeBuffers();
    m_connection->flush();
}

void WaylandLayerSurface::configure(void *data, zwlr_layer_surface_v1 *surface, uint32_t serial,
                                    uint32_t width, uint32_t height)
{
    auto *self = static_cast<WaylandLayerSurface *>(data);
    // A configure has to be acknowledged before the commit that answers it, here the one in
    // showPending().
    zwlr_layer_surface_v1_ack_configure(surface, serial);
    // The limit keeps the buffer arithmetic within 32 bits: 16384 × 16384 pixels of 4 bytes are
    // 1073741824 bytes, which still fits the int32_t pool size.
    const QSize size(int(qMin<uint32_t>(width, 16384)), int(qMin<uint32_t>(height, 16384)));
    // A configure that repeats the size keeps the buffers and what they show.
    if (size != self->m_size) {
        self->m_size = size;
        self->freeBuffers();
        // On failure the size is emptied: isConfigured() turns false, nothing is drawn, and a
        // later configure with the same size tries again. Buffers made before the failure are
        // freed by the next freeBuffers().
        if (!self->allocateBuffers())
            self->m_size = QSize();
    }
    if (self->isConfigured()) {
        // Emitted before the waiting frame is shown, so a slot can still replace it with one drawn
        // for the new size.
        emit self->configured(self->m_size);
        self->showPending();
    }
}

void WaylandLayerSurface::closed(void *data, zwlr_layer_surface_v1 *)
{
    auto *self = static_cast<WaylandLayerSurface *>(data);
    self->m_closed = true;
    emit self->closedByCompositor();
}

void WaylandLayerSurface::released(void *data, wl_buffer *buffer)
{
    auto *self = static_cast<WaylandLayerSurface *>(data);
    for (Buffer &candidate : self->m_buffers) {
        if (candidate.buffer == buffer)
            candidate.busy = false;
    }
    // A frame that found both buffers busy gets its turn now.
    self->showPending();
}

bool WaylandLayerSurface::allocateBuffers()
{
    if (m_size.isEmpty())
        return false;
    // Four bytes per pixel without padding: 1920 × 1080 gives a stride of 7680 and 8294400 bytes
    // for each buffer.
    const int stride = m_size.width() * 4;
    const size_t bytes = size_t(stride) * size_t(m_size.height());
    for (Buffer &buffer : m_buffers) {
        // An anonymous file in memory, whose descriptor lets the compositor map the same pixels.
        const int fd = memfd_create("nookling-overlay", MFD_CLOEXEC);
        if (fd < 0)
            return false;
        if (ftruncate(fd, off_t(bytes)) < 0) {
            close(fd);
            return false;
        }
        void *pixels = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (pixels == MAP_FAILED) {
            close(fd);
            return false;
        }
        wl_shm_pool *pool = wl_shm_create_pool(m_connection->shm(), fd, int32_t(bytes));
        // ARGB32 premultiplied in the machine's byte order is the protocol's ARGB8888.
        buffer.buffer = wl_shm_pool_create_buffer(pool, 0, m_size.width(), m_size.height(), stride,
                                                  WL_SHM_FORMAT_ARGB8888);
        // The buffer keeps the pool's memory alive, and the mapping outlasts the descriptor, so
        // both can go now.
        wl_shm_pool_destroy(pool);
        close(fd);
        wl_buffer_add_listener(buffer.buffer, &bufferListener, this);
        buffer.pixels = static_cast<uchar *>(pixels);
        buffer.bytes = bytes;
        buffer.busy = false;
    }
    return true;
}

void WaylandLayerSurface::freeBuffers()
{
    for (Buffer &buffer : m_buffers) {
        if (buffer.buffer)
            wl_buffer_destroy(buffer.buffer);
        if (buffer.pixels)
            munmap(buffer.pixels, buffer.bytes);
        // Resetting the entry makes a second call harmless and clears the busy mark.
        buffer = Buffer();
    }
}

void WaylandLayerSurface::draw(std::function<void(QImage &)> paint)
{
    m_pending = std::move(paint);
    showPending();
}

void WaylandLayerSurface::showPending()
{
    if (!m_pending || !isConfigured() || m_closed || !m_connection->isAlive())
        return;
    Buffer *free = nullptr;
    // A busy buffer may still be read by the compositor, so painting into it could show a
    // half-drawn frame.
    for (Buffer &candidate : m_buffers) {
        if (!candidate.busy && candidate.buffer) {
            free = &candidate;
            break;
        }
    }
    if (!free)
        return; // shown when the compositor releases one
    // The image wraps the shared memory without copying, so painting writes straight into the
    // buffer.
    QImage target(free->pixels, m_size.width(), m_size.height(), m_size.width() * 4,
                  QImage::Format_ARGB32_Premultiplied);
    // The buffer still holds an older frame.
    target.fill(Qt::transparent);
    // Taken out before it runs, so each function paints one frame. The explicit null is needed
    // because a moved-from std::function has an unspecified state.
    const auto paint = std::move(m_pending);
    m_pending = nullptr;
    paint(target);
    free->busy = true;
    wl_surface_attach(m_surface, free->buffer, 0, 0);
    // Damage in buffer coordinates exists from version 4 of wl_surface. As no buffer scale is set,
    // both calls cover the same area.
    if (wl_proxy_get_version(reinterpret_cast<wl_proxy *>(m_surface)) >= 4)
        wl_surface_damage_buffer(m_surface, 0, 0, m_size.width(), m_size.height());
    else
        wl_surface_damage(m_surface, 0, 0, m_size.width(), m_size.height());
    // The attached buffer and the damage take effect together with this commit.
    wl_surface_commit(m_surface);
    ++m_framesShown;
    m_connection->flush();
}
