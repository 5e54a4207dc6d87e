#pragma once

#include "backend/BackendTypes.h"

#include <QString>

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
