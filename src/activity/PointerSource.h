#pragma once

#include <QPointF>

#include <optional>

// The pointer position in global screen coordinates.
class PointerSource
{
public:
    virtual ~PointerSource() = default;

    // Nothing where the desktop gives no global position.
    virtual std::optional<QPointF> position() = 0;
};
