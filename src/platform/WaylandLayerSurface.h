#pragma once

#include <QImage>
#include <QMargins>
#include <QObject>
#include <QSize>

#include <array>
#include <functional>
#include <memory>

struct wl_surface;
struct wl_buffer;
struct zwlr_layer_surface_v1;
class WaylandConnection;

// A surface of our own on the compositor's layer shell, above the windows:
// what overlays (screen flashes, the onboarding arrow and its dimming) show
// where a window of the application could not be placed or kept above the
// others, or would take the clicks meant for what lies below. It never takes
// the keyboard, and the pointer only when its placement asks for it (by
// default its input region is empty: clicks reach what lies below).
//
// The application draws each frame into a QImage and hands it over; frames
// that come faster than the compositor takes them replace each other.
class WaylandLayerSurface : public QObject
{
    Q_OBJECT

public:
    enum class Layer : uint32_t { Bottom = 1, Top = 2, Overlay = 3 };
    enum Edge : uint32_t { TopEdge = 1, BottomEdge = 2, LeftEdge = 4, RightEdge = 8 };
    static constexpr uint32_t allEdges = TopEdge | BottomEdge | LeftEdge | RightEdge;

    struct Placement
    {
        Layer layer = Layer::Overlay;
        uint32_t anchors = allEdges;
        // 0 × 0 (with all edges anchored): as large as the output.
        QSize size;
        QMargins margins;
        // -1: over the panels too; 0: beside the panels (the area they leave).
        int exclusiveZone = -1;
        bool takesPointer = false;
    };

    // Null when this is not a Wayland session or the compositor has no layer
    // shell. `purpose` names the surface to the compositor.
    static std::unique_ptr<WaylandLayerSurface>
    create(const Placement &placement, const QString &purpose, QObject *parent = nullptr);
    ~WaylandLayerSurface() override;

    // The size the compositor gave, once configured().
    QSize size() const { return m_size; }
    bool isConfigured() const { return !m_size.isEmpty(); }
    // Frames shown so far (each one committed to the compositor).
    int framesShown() const { return m_framesShown; }
    wl_surface *surface() const { return m_surface; }

    // Shows what `paint` draws into a cleared image of size() (premultiplied
    // ARGB, the compositor's own buffer) as soon as a buffer is free; before
    // the compositor's first configure, keeps it for then. A later call
    // replaces one still waiting.
    void draw(std::function<void(QImage &)> paint);

    // The protocol's callbacks.
    static void configure(void *data, zwlr_layer_surface_v1 *surface, uint32_t serial,
                          uint32_t width, uint32_t height);
    static void closed(void *data, zwlr_layer_surface_v1 *surface);
    static void released(void *data, wl_buffer *buffer);

signals:
    void configured(QSize size);
    // The compositor will not show it any more (its output went away).
    void closedByCompositor();

private:
    struct Buffer
    {
        wl_buffer *buffer = nullptr;
        uchar *pixels = nullptr;
        size_t bytes = 0;
        bool busy = false;
    };

    WaylandLayerSurface(WaylandConnection *connection, QObject *parent);
    bool allocateBuffers();
    void freeBuffers();
    void showPending();

    WaylandConnection *m_connection;
    wl_surface *m_surface = nullptr;
    zwlr_layer_surface_v1 *m_layerSurface = nullptr;
    std::array<Buffer, 2> m_buffers;
    QSize m_size;
    std::function<void(QImage &)> m_pending;
    bool m_closed = false;
    int m_framesShown = 0;
};
