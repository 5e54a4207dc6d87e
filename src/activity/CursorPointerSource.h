#pragma once

#include "activity/PointerSource.h"

// The global pointer position. On X11 it is asked over a display connection
// of its own (XQueryPointer, opened at the first sample and kept): a query on
// Qt's connection, as QCursor::pos() makes, would wake Qt's X event thread at
// every sample. Where that connection cannot be opened, QCursor::pos().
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
    bool usesOwnConnection() const { return m_display != nullptr; }

private:
    bool openDisplay();

    bool m_reportedUnavailable = false;
    bool m_triedDisplay = false;
    void *m_display = nullptr; // Display *
    unsigned long m_root = 0;  // Window
};
