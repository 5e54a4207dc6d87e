#pragma once

#include <QObject>

struct wl_display;
struct wl_registry;
struct wl_compositor;
struct wl_shm;
struct wl_seat;
struct zwlr_layer_shell_v1;
struct ext_idle_notifier_v1;
struct org_kde_kwin_idle;

class QSocketNotifier;

// A connection of our own to the Wayland compositor of the session, beside
// whatever Qt's windows use (Xwayland, or a Wayland connection of Qt's): the
// globals Nookling needs that Qt does not offer, namely the layer shell for
// overlays above every window and the compositor's idle notifications.
// Events are read on the main thread as they arrive.
class WaylandConnection : public QObject
{
    Q_OBJECT

public:
    // The connection, made on first use (once the application object
    // exists, which owns it); null outside a Wayland session (no
    // WAYLAND_DISPLAY) or when the compositor cannot be reached.
    static WaylandConnection *shared();
    ~WaylandConnection() override;

    wl_display *display() const { return m_display; }
    wl_compositor *compositor() const { return m_compositor; }
    wl_shm *shm() const { return m_shm; }
    // The first seat the compositor announced, or null.
    wl_seat *seat() const { return m_seat; }
    // Null where the compositor lacks the protocol (GNOME has neither the
    // layer shell nor the idle protocols).
    zwlr_layer_shell_v1 *layerShell() const { return m_layerShell; }
    ext_idle_notifier_v1 *idleNotifier() const { return m_idleNotifier; }
    org_kde_kwin_idle *kwinIdle() const { return m_kwinIdle; }

    // Whether the compositor is KWin (it announces Plasma's shell).
    bool isKWin() const { return m_plasmaShell; }
    // Whether overlays can be put above the windows (and the bar).
    bool hasLayerShell() const { return m_compositor && m_shm && m_layerShell; }

    // Sends the requests made so far. Every user calls it after its requests.
    void flush();
    // Whether the connection still works.
    bool isAlive() const { return m_display && !m_lost; }

    // The registry's callbacks.
    static void global(void *data, wl_registry *registry, uint32_t name, const char *interface,
                       uint32_t version);
    static void globalRemove(void *data, wl_registry *registry, uint32_t name);

signals:
    // The compositor went away or broke the connection; nothing more arrives.
    void lost();

private:
    explicit WaylandConnection(wl_display *display);
    void readEvents();
    void fail();

    wl_display *m_display;
    wl_registry *m_registry = nullptr;
    wl_compositor *m_compositor = nullptr;
    wl_shm *m_shm = nullptr;
    wl_seat *m_seat = nullptr;
    zwlr_layer_shell_v1 *m_layerShell = nullptr;
    ext_idle_notifier_v1 *m_idleNotifier = nullptr;
    org_kde_kwin_idle *m_kwinIdle = nullptr;
    QSocketNotifier *m_notifier = nullptr;
    QSocketNotifier *m_writable = nullptr;
    bool m_lost = false;
    bool m_plasmaShell = false;
};
