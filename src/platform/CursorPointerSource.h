#pragma once

#include "activity/PointerSource.h"

// QCursor::pos(). Wayland gives clients no global pointer position: there the
// position is unknown, said once in the debug log.
class CursorPointerSource : public PointerSource
{
public:
    std::optional<QPointF> position() override;

private:
    bool m_reportedUnavailable = false;
};
