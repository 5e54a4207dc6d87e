#pragma once

#include "activity/PointerSource.h"

#include <QPointF>
#include <QSocketNotifier>

#include <memory>

// The global pointer position. On X11 it is asked over an X connection of its
// own (xcb QueryPointer, opened at the first sample and kept): a query on Qt's
// connection, as QCursor::pos() makes, would wake Qt's X event thread at every
// sample, and xcb takes fewer system calls per round trip than Xlib.
//
// The same connection listens for XInput 2 raw motion, and the server is
// asked only when the pointer moved since its last answer: a sample while
// nobody touches the mouse makes no system call at all. The event loop
// watches the connection; the first motion after a sample marks the next
// one as needing a query, stops the watch until then (so a moving mouse
// wakes the thread at most once between samples) and is announced
// (onMotion): a resting pointer needs no samples at all. Raw motion follows the
// devices, not pointer warps by programs; one query every
// `requeryEverySamples` samples catches those too. Without XInput 2 every
// sample asks.
//
// Where the connection cannot be opened, or breaks, QCursor::pos().
// Wayland gives clients no global pointer position, and Xwayland knows it
// only over its own windows: in a Wayland session the position is unknown,
// said once in the debug log.
class CursorPointerSource : public PointerSource
{
public:
    static constexpr int requeryEverySamples = 20;

    CursorPointerSource();
    ~CursorPointerSource() override;
    CursorPointerSource(const CursorPointerSource &) = delete;
    CursorPointerSource &operator=(const CursorPointerSource &) = delete;

    std::optional<QPointF> position() override;
    // Once raw motion is watched (after the first sample).
    bool announcesMotion() const override { return watchesMotion(); }

    // Whether the samples come over the connection of its own (after the
    // first sample).
    bool usesOwnConnection() const { return m_connection != nullptr; }
    // Whether raw motion tells when to ask (after the first sample).
    bool watchesMotion() const { return m_motionOpcode != 0; }
    // Whether pointer motion arrived since the last answer (as far as the
    // event loop has seen).
    bool motionPending() const { return m_motionPending; }
    // Round trips to the X server so far.
    int queries() const { return m_queries; }

private:
    bool openConnection();
    void watchMotion();
    // Reads what arrived without waiting (from the socket, or only what xcb
    // has read already); true when it holds pointer motion.
    bool drainMotion(bool readSocket);
    void connectionReadable();
    std::optional<QPointF> queryPosition();

    bool m_reportedUnavailable = false;
    bool m_triedConnection = false;
    void *m_connection = nullptr; // xcb_connection_t *
    quint32 m_root = 0;           // xcb_window_t
    quint8 m_motionOpcode = 0;    // XInput's major opcode, 0 without it
    std::unique_ptr<QSocketNotifier> m_readable;
    bool m_motionPending = false;
    std::optional<QPointF> m_lastPosition;
    int m_samplesSinceQuery = 0;
    int m_queries = 0;
};
