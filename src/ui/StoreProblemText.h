#pragma once

#include "backend/BackendTypes.h"

#include <QString>

#include <optional>

class QLabel;

// What a person is told when the store refuses or cannot be reached: what
// happened and what they can do, in one or two short sentences. The
// technical description stays for the debug log.
QString storeProblemText(const BackendError &error);

// The short note the panel's card shows while the store cannot be reached.
inline const QString offlineTryingAgainText = QStringLiteral("Offline \u2014 trying again");

// The failure of a view that was given no backend (the configuration named
// none that can be used).
inline BackendError noBackendError()
{
    return BackendError{BackendError::Internal, QStringLiteral("No backend is available")};
}

// Shows `text` (or hides the label without one) in a word-wrapped label of
// `width`: a file path on the last line, which cannot wrap, is shortened in
// its middle, and the whole of it is the label's tooltip.
void showStoreProblem(QLabel *label, const std::optional<QString> &text, int width);
