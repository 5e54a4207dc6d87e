/*
 * Turns a backend failure into advice for a person and shows it in a label. The two functions
 * share one convention: a line break in the text means that the last line is a file path. Only the
 * unusable store file message has one, so only its path is shortened and given a tooltip.
 */
#include "ui/StoreProblemText.h"

#include "backend/BackendTypes.h"

#include <QLabel>

QString storeProblemText(const BackendError &error)
{
    // The cause goes first because its advice is more exact; Other leaves the choice to the status
    // code below.
    switch (error.cause) {
    case BackendError::Cause::CertificateUnverified:
        return QStringLiteral("The server's certificate can't be verified: ask the circle's "
                              "host for its certificate file.");
    case BackendError::Cause::SchemaOutdated:
        return QStringLiteral("The server needs an update: ask the circle's host to run "
                              "nookling-backend-setup.");
    case BackendError::Cause::StoreFileUnusable:
        return QStringLiteral("Nookling can't use its store file. It has been left as it is: "
                              "move it away (or put back a copy that works) and start Nookling "
                              "again.\n%1")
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

void showStoreProblem(QLabel *label, const std::optional<QString> &text, int width)
{
    // Without a text this gives one empty line, so the path stays empty and an earlier message and
    // tooltip are cleared.
    QStringList lines = text.value_or(QString()).split(QLatin1Char('\n'));
    const QString path = lines.size() > 1 ? lines.last() : QString();
    if (!path.isEmpty()) {
        // The margins take from the text's room: a width of 280 with 8 on each side leaves 264
        // pixels.
        const int room = width - label->contentsMargins().left() - label->contentsMargins().right();
        lines.last() = label->fontMetrics().elidedText(path, Qt::ElideMiddle, room);
    }
    label->setText(lines.join(QLatin1Char('\n')));
    // The tooltip takes the path as it was before shortening.
    label->setToolTip(path);
    label->setVisible(text.has_value());
}
