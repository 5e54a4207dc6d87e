#pragma once

#include <QObject>
#include <QPoint>

#include <functional>
#include <memory>
#include <optional>

struct wl_callback;
struct wl_pointer;
struct wl_surface;
class WaylandLayerSurface;

// Where the pointer is, in a Wayland session, where no window system call
// says (and Xwayland only knows it while the pointer is over one of its
// windows): a transparent surface over the whole output is shown for a
// moment, and the compositor tells it where the pointer enters it. Used when
// a tray host reports a click without usable coordinates. Needs the layer
// shell; the surface is gone again as soon as the answer is in.
class WaylandPointerProbe : public QObject
{
    Q_OBJECT

public:
    // Calls `reply` on the main thread with the position in the output's
    // coordinates, or nothing when it cannot be found within `timeoutMs`.
    // Nothing is called once `context` is gone.
    static void locate(QObject *context, std::function<void(std::optional<QPoint>)> reply,
                       int timeoutMs = 250);
    // Whether locate() can work here at all.
    static bool isAvailable();

    ~WaylandPointerProbe() override;

    // How long the answer waits after the surface is gone (see finish()).
    static constexpr int settleMs = 100;

    // The protocol's callbacks.
    static void synced(void *data, wl_callback *callback, uint32_t time);
    static void entered(void *data, wl_pointer *pointer, uint32_t serial, wl_surface *surface,
                        int32_t x, int32_t y);

private:
    explicit WaylandPointerProbe(QObject *context);
    void finish(std::optional<QPoint> position);
    void deliver();
    void releasePointer();

    std::function<void(std::optional<QPoint>)> m_reply;
    std::unique_ptr<WaylandLayerSurface> m_surface;
    wl_pointer *m_pointer = nullptr;
    wl_callback *m_sync = nullptr;
    std::optional<QPoint> m_position;
    bool m_done = false;
    bool m_settled = false;
    bool m_delivered = false;
};
