/*
 * Fetches a release feed and turns it into one Result. start() checks the address, gets the
 * network module and hands it a request; handleDownloaded() maps a failed download to an outcome
 * or passes the body to judge(), which compares versions without using the object's state. Each
 * result leaves through finish(), which queues the signal. m_download marks the running check, and
 * m_current keeps the version to compare until the body arrives.
 */
#include "app/UpdateCheck.h"

#include "app/NetworkModule.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QTimer>

namespace {

// The right scheme is not enough: the address must also name a host. QUrl keeps the scheme in
// lower case, so HTTP in capitals passes too.
bool isWebUrl(const QUrl &url)
{
    return url.isValid() && !url.host().isEmpty() &&
           (url.scheme() == QLatin1String("http") || url.scheme() == QLatin1String("https"));
}

UpdateCheck::Result failure(UpdateCheck::Outcome outcome, const QString &reason)
{
    UpdateCheck::Result result;
    result.outcome = outcome;
    result.reason = reason;
    return result;
}

} // namespace

UpdateCheck::UpdateCheck(QObject *parent) : QObject(parent) {}

UpdateCheck::~UpdateCheck() = default;

void UpdateCheck::start(const QString &feed, const QVersionNumber &current)
{
    // A check still running is abandoned: its download goes without a word.
    delete m_download.data();
    m_current = current;

    if (feed.trimmed().isEmpty()) {
        finish(failure(Outcome::NotConfigured, {}));
        return;
    }
    const QUrl url(feed.trimmed(), QUrl::StrictMode);
    if (!isWebUrl(url)) {
        finish(failure(Outcome::Unreachable,
                       QStringLiteral("The feed address is not an http or https address.")));
        return;
    }
    QString error;
    const NetworkModule *network = networkModule(&error);
    if (!network) {
        finish(failure(Outcome::Unreachable,
                       QStringLiteral("The network module could not be loaded: ") + error));
        return;
    }

    WebDownloadRequest request;
    request.url = url;
    request.timeoutMs = timeoutMs;
    request.maximumRedirects = maximumRedirects;
    request.maximumBytes = maximumFeedSize;
    request.userAgent = QStringLiteral("Nookling");
    // The callback comes through the event loop, after this assignment, so handleDownloaded()
    // clears a pointer that has already been set. With `this` as parent, the download ends with
    // the check.
    m_download = network->get(
        request, [this](const WebDownloadResult &download) { handleDownloaded(download); }, this);
}

void UpdateCheck::handleDownloaded(const WebDownloadResult &download)
{
    // Cleared before finish(), so isRunning() is already false when finished() is emitted. The
    // download deletes itself.
    m_download = nullptr;
    using Failure = WebDownloadResult::Failure;
    switch (download.failure) {
    case Failure::TooLarge:
        finish(failure(Outcome::Unreadable, QStringLiteral("The feed is too large.")));
        return;
    case Failure::TimedOut:
        finish(failure(Outcome::Unreachable, QStringLiteral("The feed did not answer in time.")));
        return;
    case Failure::TooManyRedirects:
        finish(failure(Outcome::Unreachable, QStringLiteral("The feed redirects too often.")));
        return;
    case Failure::Other: {
        QString reason = download.reason;
        // A reason of 350 characters is kept as its first 300 and an ellipsis.
        if (reason.size() > maximumReasonLength)
            reason = reason.left(maximumReasonLength) + QChar(0x2026);
        finish(failure(Outcome::Unreachable, reason));
        return;
    }
    case Failure::None:
        break;
    }
    finish(judge(download.body, m_current));
}

UpdateCheck::Result UpdateCheck::judge(const QByteArray &document, const QVersionNumber &current)
{
    QJsonParseError parseError;
    const QJsonDocument json = QJsonDocument::fromJson(document, &parseError);
    if (parseError.error != QJsonParseError::NoError || !json.isObject())
        return failure(Outcome::Unreadable, QStringLiteral("The feed is not a JSON object."));
    const QJsonObject object = json.object();

    const QString versionText = object.value(QStringLiteral("version")).toString().trimmed();
    // fromString() reads the leading numbers and sets suffix to where they stop. For "0.2.0-beta"
    // that is 5 of 10 characters, so the feed is refused; for "0.2.0" it is 5 of 5. A version that
    // is missing or not a JSON string reads as empty and is refused too.
    qsizetype suffix = 0;
    const QVersionNumber version = QVersionNumber::fromString(versionText, &suffix);
    if (versionText.isEmpty() || version.isNull() || suffix != versionText.size())
        return failure(Outcome::Unreadable, QStringLiteral("The feed names no version."));

    Result result;
    result.version = version.toString();
    // Segments compare as numbers: 0.9.0 in the feed against a current 0.10.0 is up to date. The
    // download address is read only for a newer version, so a feed without one can still answer
    // UpToDate.
    if (QVersionNumber::compare(version, current) <= 0) {
        result.outcome = Outcome::UpToDate;
        return result;
    }

    const QUrl url(object.value(QStringLiteral("url")).toString().trimmed(), QUrl::StrictMode);
    if (!isWebUrl(url))
        return failure(Outcome::Unreadable,
                       QStringLiteral("The feed gives no http or https download address."));
    result.outcome = Outcome::NewerVersion;
    result.downloadUrl = url;
    result.notes = object.value(QStringLiteral("notes")).toString().trimmed();
    if (result.notes.size() > maximumNotesLength)
        result.notes = result.notes.left(maximumNotesLength) + QChar(0x2026);
    return result;
}

void UpdateCheck::finish(const Result &result)
{
    // Always after the caller's start() has returned.
    QTimer::singleShot(0, this, [this, result] { emit finished(result); });
}
