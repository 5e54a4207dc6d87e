#pragma once

#include "activity/PointerSource.h"

// The global pointer position. On X11 it is asked over an X connection of its
// own (xcb QueryPointer, opened at the first sample and kept): a query on Qt's
// connection, as QCursor::pos() makes, would wake Qt's X event thread at every
// sample, and xcb takes fewer system calls per round trip than Xlib. Where
// that connection cannot be opened, or breaks, QCursor::pos().
// Wayland gives clients no global pointer position: there the position is
// unknown, said once in the debug log.
class CursorPointerSource : public PointerSource
{
public:
    CursorPointerSource();
    ~CursorPointerSource() override;
    CursorPointerSource(const CursorPointerSource &) = delete;
    CursorPointerSource &operator=(const CursorPointerSource &) = delete;

    std::optional<QPointF> position() override;

    // Whether the samples come over the connection of its own (after the
    // first sample).
    bool usesOwnConnection() const { return m_connection != nullptr; }

private:
    bool openConnection();

    bool m_reportedUnavailable = false;
    bool m_triedConnection = false;
    void *m_connection = nullptr; // xcb_connection_t *
    quint32 m_root = 0;           // xcb_window_t
};
