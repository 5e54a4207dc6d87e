#pragma once

#include <QString>

#include <optional>

// How present a user is at the computer. The raw values travel through the
// backend as text and are compared as text by every reader.
enum class PresenceState { Active, Idle, Away, Offline };

// "active", "idle", "away" or "offline".
QString rawValue(PresenceState state);

// Exactly one of the four raw values (case-sensitive, untrimmed); anything
// else gives nothing.
std::optional<PresenceState> presenceStateFromRawValue(const QString &rawValue);
