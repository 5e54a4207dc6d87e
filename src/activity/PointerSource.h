#pragma once

#include <QPointF>

#include <functional>
#include <optional>

// The pointer position in global screen coordinates.
class PointerSource
{
public:
    virtual ~PointerSource() = default;

    // Nothing where the desktop gives no global position.
    virtual std::optional<QPointF> position() = 0;

    // Whether the source learns of pointer motion itself. Then `onMotion`
    // is called (on the thread that asks for positions) at the first motion
    // after each position() call, or during that call when motion is
    // already waiting: nothing need ask again before. Without it, positions
    // are asked for on a steady beat.
    virtual bool announcesMotion() const { return false; }
    std::function<void()> onMotion;
};
