#include "ui/StoreProblemText.h"

#include "backend/BackendTypes.h"

QString storeProblemText(const BackendError &error)
{
    switch (error.cause) {
    case BackendError::Cause::CertificateUnverified:
        return QStringLiteral("The server's certificate can't be verified: ask the circle's "
                              "host for its certificate file.");
    case BackendError::Cause::SchemaOutdated:
        return QStringLiteral("The server needs an update: ask the circle's host to run "
                              "nookling-backend-setup.");
    case BackendError::Cause::StoreFileUnusable:
        return QStringLiteral("Nookling can't use its store file %1. It has been left as it "
                              "is: move it away (or put back a copy that works) and start "
                              "Nookling again.")
            .arg(error.storeFile);
    case BackendError::Cause::Other:
        break;
    }
    switch (error.code) {
    case BackendError::Unavailable:
    case BackendError::DeadlineExceeded:
        return QStringLiteral("Can't reach the server. Check your network connection, then "
                              "try again.");
    case BackendError::Unauthenticated:
        return QStringLiteral("The server refused this account: ask the circle's host to check "
                              "the server address and its password.");
    case BackendError::ResourceExhausted:
        return QStringLiteral("The server is busy or has reached a limit. Try again later.");
    default:
        return QStringLiteral("Something went wrong. Try again; the debug log has the details.");
    }
}
