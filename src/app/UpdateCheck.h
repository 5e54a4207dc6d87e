#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>
#include <QVersionNumber>

struct WebDownloadResult;

// A user-initiated look at the release feed: a small JSON document at a
// configured http(s) address,
//   {"version": "0.2.0", "url": "https://example.org/Nookling.AppImage",
//    "notes": "What changed"}
// "version" and "url" are required ("url" http or https), "notes" optional.
// The request gives up after timeoutMs in all (however slowly the server
// trickles its answer), follows at most maximumRedirects
// redirects (never from https to http) and reads at most maximumFeedSize
// bytes. Everything runs on the event loop; nothing waits. The download is
// the network module's (NetworkModule.h), loaded by the first check.
class UpdateCheck : public QObject
{
    Q_OBJECT

public:
    enum class Outcome { UpToDate, NewerVersion, NotConfigured, Unreachable, Unreadable };
    Q_ENUM(Outcome)

    struct Result
    {
        Outcome outcome = Outcome::NotConfigured;
        QString version;  // the feed's version, when read
        QString notes;    // NewerVersion: the release notes, cut to maximumNotesLength
        QUrl downloadUrl; // NewerVersion: http or https
        QString reason;   // Unreachable / Unreadable: what went wrong
    };

    static constexpr int timeoutMs = 5000;
    static constexpr int maximumRedirects = 5;
    static constexpr qint64 maximumFeedSize = 256 * 1024;
    static constexpr int maximumNotesLength = 2000;
    // The longest reason kept from the network stack (it may quote the
    // server's own words).
    static constexpr int maximumReasonLength = 300;

    explicit UpdateCheck(QObject *parent = nullptr);
    ~UpdateCheck() override;

    // Starts a check of `feed` against `current`; finished() follows exactly
    // once (at once, queued, for an empty or unusable address). A check
    // still running is abandoned.
    void start(const QString &feed, const QVersionNumber &current);
    bool isRunning() const { return m_download; }

    // The answer of a feed document, judged against `current`.
    static Result judge(const QByteArray &document, const QVersionNumber &current);

signals:
    void finished(const UpdateCheck::Result &result);

private:
    void finish(const Result &result);
    void handleDownloaded(const WebDownloadResult &download);

    QPointer<QObject> m_download;
    QVersionNumber m_current;
};

Q_DECLARE_METATYPE(UpdateCheck::Result)
