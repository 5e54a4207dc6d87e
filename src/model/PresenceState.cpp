/*
 * Converts presence states to and from their text through one shared table, so the two directions
 * cannot disagree.
 */
#include "PresenceState.h"

#include <array>
#include <utility>

namespace {
// A new state needs a row here and a larger array size: rawValue() treats a state without a row as
// unreachable, which is undefined behaviour.
constexpr std::array<std::pair<PresenceState, const char16_t *>, 4> rawValues{{
    {PresenceState::Active, u"active"},
    {PresenceState::Idle, u"idle"},
    {PresenceState::Away, u"away"},
    {PresenceState::Offline, u"offline"},
}};
} // namespace

QString rawValue(PresenceState state)
{
    for (const auto &[candidate, text] : rawValues) {
        if (candidate == state)
            return QString::fromUtf16(text);
    }
    Q_UNREACHABLE();
    return {};
}

std::optional<PresenceState> presenceStateFromRawValue(const QString &rawValue)
{
    for (const auto &[state, text] : rawValues) {
        if (rawValue == QStringView(text))
            return state;
    }
    return std::nullopt;
}
