#include "app/UpdateCheck.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>

namespace {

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

UpdateCheck::UpdateCheck(QObject *parent) : QObject(parent)
{
    m_network.setRedirectPolicy(QNetworkRequest::NoLessSafeRedirectPolicy);
    m_network.setTransferTimeout(timeoutMs);
    // The transfer timeout only counts silence: a server sending a byte now
    // and then would hold the check for ever.
    m_deadline.setSingleShot(true);
    m_deadline.setInterval(timeoutMs);
    connect(&m_deadline, &QTimer::timeout, this, [this] {
        if (m_reply)
            m_reply->abort();
    });
}

UpdateCheck::~UpdateCheck()
{
    if (m_reply) {
        m_reply->disconnect(this);
        m_reply->abort();
        m_reply->deleteLater();
    }
}

void UpdateCheck::start(const QString &feed, const QVersionNumber &current)
{
    if (m_reply) {
        m_reply->disconnect(this);
        m_reply->abort();
        m_reply->deleteLater();
    }
    m_deadline.stop();
    m_current = current;
    m_body.clear();
    m_tooLarge = false;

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

    QNetworkRequest request(url);
    request.setMaximumRedirectsAllowed(maximumRedirects);
    request.setTransferTimeout(timeoutMs);
    request.setHeader(QNetworkRequest::UserAgentHeader, QStringLiteral("Nookling"));
    m_reply = m_network.get(request);
    connect(m_reply, &QNetworkReply::readyRead, this, [this] {
        if (!m_reply || m_tooLarge)
            return;
        m_body += m_reply->read(maximumFeedSize + 1 - m_body.size());
        if (m_body.size() > maximumFeedSize) {
            m_tooLarge = true;
            m_reply->abort();
        }
    });
    connect(m_reply, &QNetworkReply::metaDataChanged, this, [this] {
        if (!m_reply)
            return;
        const QVariant length = m_reply->header(QNetworkRequest::ContentLengthHeader);
        if (length.isValid() && length.toLongLong() > maximumFeedSize) {
            m_tooLarge = true;
            m_reply->abort();
        }
    });
    connect(m_reply, &QNetworkReply::finished, this, &UpdateCheck::handleFinished);
    m_deadline.start();
}

void UpdateCheck::handleFinished()
{
    QNetworkReply *reply = m_reply;
    if (!reply)
        return;
    m_reply = nullptr;
    m_deadline.stop();
    reply->deleteLater();

    if (m_tooLarge) {
        finish(failure(Outcome::Unreadable, QStringLiteral("The feed is too large.")));
        return;
    }
    const QNetworkReply::NetworkError error = reply->error();
    if (error == QNetworkReply::OperationCanceledError || error == QNetworkReply::TimeoutError) {
        finish(failure(Outcome::Unreachable, QStringLiteral("The feed did not answer in time.")));
        return;
    }
    if (error == QNetworkReply::TooManyRedirectsError ||
        error == QNetworkReply::InsecureRedirectError) {
        finish(failure(Outcome::Unreachable, QStringLiteral("The feed redirects too often.")));
        return;
    }
    if (error != QNetworkReply::NoError) {
        QString reason = reply->errorString();
        if (reason.size() > maximumReasonLength)
            reason = reason.left(maximumReasonLength) + QChar(0x2026);
        finish(failure(Outcome::Unreachable, reason));
        return;
    }
    m_body += reply->read(maximumFeedSize + 1 - m_body.size());
    if (m_body.size() > maximumFeedSize) {
        finish(failure(Outcome::Unreadable, QStringLiteral("The feed is too large.")));
        return;
    }
    finish(judge(m_body, m_current));
}

UpdateCheck::Result UpdateCheck::judge(const QByteArray &document, const QVersionNumber &current)
{
    QJsonParseError parseError;
    const QJsonDocument json = QJsonDocument::fromJson(document, &parseError);
    if (parseError.error != QJsonParseError::NoError || !json.isObject())
        return failure(Outcome::Unreadable, QStringLiteral("The feed is not a JSON object."));
    const QJsonObject object = json.object();

    const QString versionText = object.value(QStringLiteral("version")).toString().trimmed();
    qsizetype suffix = 0;
    const QVersionNumber version = QVersionNumber::fromString(versionText, &suffix);
    if (versionText.isEmpty() || version.isNull() || suffix != versionText.size())
        return failure(Outcome::Unreadable, QStringLiteral("The feed names no version."));

    Result result;
    result.version = version.toString();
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
