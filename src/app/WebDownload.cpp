/*
 * Runs one HTTP GET bounded in size and time, and hands the result to a callback unless it is
 * destroyed first. The constructor starts the request, and readyRead collects the body; the size
 * checks and the deadline stop it by aborting the reply. Success, error and abort all reach
 * handleFinished() through the reply's finished signal, and finish() queues the callback together
 * with the object's own deletion.
 */
#include "app/WebDownload.h"

#include "modules/Modules.h"

#include <QNetworkRequest>

WebDownload::WebDownload(const WebDownloadRequest &request,
                         std::function<void(const WebDownloadResult &)> done, QObject *parent)
    : QObject(parent), m_done(std::move(done)), m_maximumBytes(request.maximumBytes)
{
    // This policy refuses a redirect from https to http. The reply then fails with
    // InsecureRedirectError, which handleFinished() reports as TooManyRedirects.
    m_network.setRedirectPolicy(QNetworkRequest::NoLessSafeRedirectPolicy);
    m_network.setTransferTimeout(request.timeoutMs);
    // The transfer timeout only counts silence: a server sending a byte now
    // and then would hold the download for ever.
    m_deadline.setSingleShot(true);
    m_deadline.setInterval(request.timeoutMs);
    connect(&m_deadline, &QTimer::timeout, this, [this] {
        if (m_reply)
            m_reply->abort();
    });

    QNetworkRequest get(request.url);
    get.setMaximumRedirectsAllowed(request.maximumRedirects);
    get.setTransferTimeout(request.timeoutMs);
    get.setHeader(QNetworkRequest::UserAgentHeader, request.userAgent);
    m_reply = m_network.get(get);
    connect(m_reply, &QNetworkReply::readyRead, this, [this] {
        if (!m_reply || m_tooLarge)
            return;
        // Reading may go one byte past the limit, to tell a full body from one that is too long.
        // With a limit of 100 and 90 bytes held, at most 11 are read, and a total of 101 means too
        // large.
        m_body += m_reply->read(m_maximumBytes + 1 - m_body.size());
        if (m_body.size() > m_maximumBytes) {
            // Set before abort(), which emits finished() at once: handleFinished() would otherwise
            // take the cancellation for a timeout.
            m_tooLarge = true;
            m_reply->abort();
        }
    });
    connect(m_reply, &QNetworkReply::metaDataChanged, this, [this] {
        if (!m_reply)
            return;
        // An announced length over the limit ends the download early. The header may be missing,
        // so readyRead counts the bytes as well.
        const QVariant length = m_reply->header(QNetworkRequest::ContentLengthHeader);
        if (length.isValid() && length.toLongLong() > m_maximumBytes) {
            m_tooLarge = true;
            m_reply->abort();
        }
    });
    connect(m_reply, &QNetworkReply::finished, this, &WebDownload::handleFinished);
    m_deadline.start();
}

WebDownload::~WebDownload()
{
    abortReply();
}

void WebDownload::abortReply()
{
    if (m_reply) {
        // Disconnected first, because abort() would otherwise run handleFinished() on an object
        // that is being destroyed.
        m_reply->disconnect(this);
        m_reply->abort();
        m_reply->deleteLater();
        m_reply = nullptr;
    }
}

void WebDownload::handleFinished()
{
    QNetworkReply *reply = m_reply;
    if (!reply)
        return;
    m_reply = nullptr;
    m_deadline.stop();
    reply->deleteLater();

    WebDownloadResult result;
    using Failure = WebDownloadResult::Failure;
    const QNetworkReply::NetworkError error = reply->error();
    if (m_tooLarge) {
        result.failure = Failure::TooLarge;
    } else if (error == QNetworkReply::OperationCanceledError ||
               error == QNetworkReply::TimeoutError) {
        result.failure = Failure::TimedOut;
    } else if (error == QNetworkReply::TooManyRedirectsError ||
               error == QNetworkReply::InsecureRedirectError) {
        result.failure = Failure::TooManyRedirects;
    } else if (error != QNetworkReply::NoError) {
        result.failure = Failure::Other;
        result.reason = reply->errorString();
    } else {
        // Takes the bytes that no readyRead has collected; the limit holds for them too.
        m_body += reply->read(m_maximumBytes + 1 - m_body.size());
        if (m_body.size() > m_maximumBytes)
            result.failure = Failure::TooLarge;
        else
            result.body = m_body;
    }
    finish(result);
}

void WebDownload::finish(const WebDownloadResult &result)
{
    // Always after get() has returned; the download is over with it.
    QTimer::singleShot(0, this, [this, result] {
        const auto done = std::move(m_done);
        deleteLater();
        if (done)
            done(result);
    });
}

namespace {

const NetworkModule networkEntry{
    [](const WebDownloadRequest &request, std::function<void(const WebDownloadResult &)> done,
       QObject *parent) -> QObject * { return new WebDownload(request, std::move(done), parent); },
};

} // namespace

NOOKLING_MODULE(NetworkModule::name, networkEntry)
