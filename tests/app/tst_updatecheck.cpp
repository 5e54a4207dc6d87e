// The update check against a release feed served from 127.0.0.1 by a small
// HTTP server in the test.
#include "app/UpdateCheck.h"
#include "backend/BackendConfig.h"

#include "TestSupport.h"

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <QTimer>

namespace {

// Answers every request with the same canned response; an empty response
// means the server reads the request and never answers. What follows
// "%DRIP%" in a response is sent one byte every 3 s.
class FeedServer : public QTcpServer
{
public:
    // The server shares the test's thread, so it answers only while the test runs the event loop,
    // as in finished.wait().
    explicit FeedServer(QByteArray response) : m_response(std::move(response))
    {
        connect(this, &QTcpServer::newConnection, this, [this] {
            // One signal may stand for several waiting connections, so the queue is drained.
            while (QTcpSocket *socket = nextPendingConnection()) {
                connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
                // With the socket as context, the handler is dropped when the socket is destroyed.
                connect(socket, &QTcpSocket::readyRead, socket, [this, socket] {
                    // A request may arrive in pieces, so they are gathered until the blank line
                    // that ends the headers. The buffer belongs to the server, not the socket,
                    // which counts on one request at a time.
                    m_request += socket->readAll();
                    if (!m_request.contains("\r\n\r\n") || m_response.isEmpty())
                        return;
                    // Emptied so that the next request, such as the following hop of the redirect
                    // loop, is recognised by its own headers.
                    m_request.clear();
                    ++m_answered;
                    const qsizetype drip = m_response.indexOf("%DRIP%");
                    if (drip >= 0) {
                        socket->write(m_response.left(drip));
                        // A child of the socket, so the dripping ends when the client's connection
                        // goes away.
                        auto *timer = new QTimer(socket);
                        // 6 is the length of "%DRIP%"; the marker itself is not sent.
                        const QByteArray rest = m_response.mid(drip + 6);
                        // The counter lives in the lambda and moves on by one with each byte. The
                        // 99 bytes of the drip row would take 297 s, far beyond a test's patience,
                        // so the client has to give up first.
                        connect(timer, &QTimer::timeout, socket,
                                [socket, rest, sent = 0]() mutable {
                                    if (sent < rest.size())
                                        socket->write(rest.mid(sent++, 1));
                                });
                        timer->start(3000);
                        // Returns without closing: the connection must stay open for the timer's
                        // bytes.
                        return;
                    }
                    socket->write(m_response);
                    socket->flush();
                    // Closes only after the bytes still queued have been written.
                    socket->disconnectFromHost();
                });
            }
        });
    }

    QString url(const QString &path = QStringLiteral("/feed.json")) const
    {
        // The port is known only once listen() has succeeded, so call this afterwards.
        return QStringLiteral("http://127.0.0.1:%1%2").arg(serverPort()).arg(path);
    }
    int answered() const { return m_answered; }
    // The response is looked up when a request arrives, so it can be replaced after listen(), when
    // the port is known.
    void setResponse(const QByteArray &response) { m_response = response; }

private:
    QByteArray m_response;
    QByteArray m_request;
    int m_answered = 0;
};

// The length is computed from the body: "{}" gives Content-Length: 2. Extra headers must bring
// their own "\r\n", because the blank line that ends the headers follows them directly.
QByteArray httpResponse(const QByteArray &body, const QByteArray &status = "200 OK",
                        const QByteArray &extraHeaders = {})
{
    return "HTTP/1.1 " + status + "\r\nContent-Type: application/json\r\nContent-Length: " +
           QByteArray::number(body.size()) + "\r\nConnection: close\r\n" + extraHeaders + "\r\n" +
           body;
}

} // namespace

// Covers the check at three levels: answers() runs whole checks over HTTP, judgesDocuments() feeds
// documents straight to judge() without a network, and the last test looks at where the feed
// address comes from.
class TestUpdateCheck : public QObject
{
    Q_OBJECT

private slots:
    void answers_data();
    void answers();
    void judgesDocuments_data();
    void judgesDocuments();
    void readsTheFeedAddressFromTheConfiguration();
};

void TestUpdateCheck::answers_data()
{
    QTest::addColumn<QByteArray>("response"); // "%PORT%" stands for the server's port
    QTest::addColumn<bool>("configured");
    QTest::addColumn<UpdateCheck::Outcome>("outcome");
    QTest::addColumn<QString>("version");

    const QByteArray newer =
        R"({"version": "9.1.0", "url": "https://example.org/Nookling.AppImage", "notes": "Faster pokes"})";
    // The same version as the one answers() passes as running, 0.1.0: equal does not count as
    // newer.
    QTest::newRow("up to date") << httpResponse(
                                       R"({"version": "0.1.0", "url": "https://example.org/x"})")
                                << true << UpdateCheck::Outcome::UpToDate << "0.1.0";
    // Has no url and is still accepted: a download address is needed only when the version is
    // newer.
    QTest::newRow("older feed") << httpResponse(R"({"version": "0.0.9"})") << true
                                << UpdateCheck::Outcome::UpToDate << "0.0.9";
    QTest::newRow("newer") << httpResponse(newer) << true << UpdateCheck::Outcome::NewerVersion
                           << "9.1.0";
    QTest::newRow("garbage") << httpResponse("<html>not json</html>") << true
                             << UpdateCheck::Outcome::Unreadable << "";
    QTest::newRow("5 MB") << httpResponse(QByteArray(5 * 1024 * 1024, '{')) << true
                          << UpdateCheck::Outcome::Unreadable << "";
    // No Content-Length: the size is found while reading.
    QTest::newRow("5 MB unannounced") << QByteArray("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" +
                                                    QByteArray(5 * 1024 * 1024, ' '))
                                      << true << UpdateCheck::Outcome::Unreadable << "";
    // The port is not known while the rows are built, so answers() fills in the placeholder. Each
    // hop leads back to the same address until the client stops following.
    QTest::newRow("redirect loop")
        << httpResponse({}, "302 Found", "Location: http://127.0.0.1:%PORT%/feed.json\r\n") << true
        << UpdateCheck::Outcome::Unreachable << "";
    QTest::newRow("server error") << httpResponse("{}", "500 Internal Server Error") << true
                                  << UpdateCheck::Outcome::Unreachable << "";
    QTest::newRow("no answer") << QByteArray() << true << UpdateCheck::Outcome::Unreachable << "";
    // Never silent for long enough for a transfer timeout: the check still
    // ends after its time in all.
    QTest::newRow("a byte every 3 s")
        << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 100\r\nConnection: close\r\n\r\n{%DRIP%" +
                      QByteArray(99, ' '))
        << true << UpdateCheck::Outcome::Unreachable << "";
    // The reason phrase is the server's: kept short (the dialog shows it as
    // plain text, see tst_applicationmenu).
    QTest::newRow("long reason phrase")
        << httpResponse("{}", "500 <b>Big</b><img src=\"/dev/zero\">" + QByteArray(5000, 'x'))
        << true << UpdateCheck::Outcome::Unreachable << "";
    QTest::newRow("no feed configured")
        << QByteArray() << false << UpdateCheck::Outcome::NotConfigured << "";
}

void TestUpdateCheck::answers()
{
    QFETCH(QByteArray, response);
    QFETCH(bool, configured);
    QFETCH(UpdateCheck::Outcome, outcome);
    QFETCH(QString, version);

    // Starts with an empty response because a redirect has to name the port, which exists only
    // after listen().
    FeedServer answering({});
    QVERIFY(answering.listen(QHostAddress::LocalHost));
    // A redirect loop points at the server itself.
    response.replace("%PORT%", QByteArray::number(answering.serverPort()));
    answering.setResponse(response);

    UpdateCheck check;
    // Connected before start(), so that a signal sent too early would be caught by the check
    // below.
    QSignalSpy finished(&check, &UpdateCheck::finished);
    // An empty address is how a missing configuration reaches the check.
    const QString feed = configured ? answering.url() : QString();
    check.start(feed, QVersionNumber(0, 1, 0));
    // The result must come through the event loop even when no feed is configured, so a caller can
    // finish its own set-up after start() returns.
    QVERIFY(finished.isEmpty()); // never at once
    // The transfer timeout ends the silent case; the wait here is generous.
    QVERIFY(finished.wait(UpdateCheck::timeoutMs * 3));
    QCOMPARE(finished.size(), 1);
    const auto result = finished.at(0).at(0).value<UpdateCheck::Result>();
    QCOMPARE(result.outcome, outcome);
    QCOMPARE(result.version, version);
    if (outcome == UpdateCheck::Outcome::NewerVersion) {
        QCOMPARE(result.downloadUrl, QUrl("https://example.org/Nookling.AppImage"));
        QCOMPARE(result.notes, QStringLiteral("Faster pokes"));
    }
    // Both failures must carry a text to show; the other outcomes need none.
    if (outcome == UpdateCheck::Outcome::Unreachable || outcome == UpdateCheck::Outcome::Unreadable)
        QVERIFY(!result.reason.isEmpty());
    // One character beyond the limit is allowed. The row with 5000 extra characters in its reason
    // phrase fails here if the text is passed on uncut.
    QVERIFY(result.reason.size() <= UpdateCheck::maximumReasonLength + 1);
    // By the time the result is out, the check must count as ended.
    QVERIFY(!check.isRunning());
}

void TestUpdateCheck::judgesDocuments_data()
{
    QTest::addColumn<QByteArray>("document");
    QTest::addColumn<UpdateCheck::Outcome>("outcome");

    QTest::newRow("same version") << QByteArray(R"({"version":"1.2"})")
                                  << UpdateCheck::Outcome::UpToDate;
    // Compared with 1.2, the extra segment makes 1.2.1 the newer version. Plain http is accepted
    // for the download.
    QTest::newRow("newer patch") << QByteArray(
                                        R"({"version":"1.2.1","url":"http://example.org/a"})")
                                 << UpdateCheck::Outcome::NewerVersion;
    QTest::newRow("newer without url")
        << QByteArray(R"({"version":"2"})") << UpdateCheck::Outcome::Unreadable;
    // The version is newer, but the address is not a web address, so the whole document is refused
    // rather than offered for opening.
    QTest::newRow("newer with file url") << QByteArray(R"({"version":"2","url":"file:///bin/sh"})")
                                         << UpdateCheck::Outcome::Unreadable;
    // The delimiter j is needed because the text contains )" after alert(1, which would end a
    // plain raw string early.
    QTest::newRow("newer with javascript url")
        << QByteArray(R"j({"version":"2","url":"javascript:alert(1)"})j")
        << UpdateCheck::Outcome::Unreadable;
    // QVersionNumber::fromString stops at the first part it cannot read and would yield 2.0, so
    // the leftover text has to be noticed separately.
    QTest::newRow("version with words")
        << QByteArray(R"({"version":"2.0 final"})") << UpdateCheck::Outcome::Unreadable;
    // A JSON number where a string is expected; it must not be converted.
    QTest::newRow("version a number")
        << QByteArray(R"({"version":2})") << UpdateCheck::Outcome::Unreadable;
    // Valid JSON, but not an object, so there is no version to look up.
    QTest::newRow("array") << QByteArray("[1,2]") << UpdateCheck::Outcome::Unreadable;
    QTest::newRow("empty") << QByteArray() << UpdateCheck::Outcome::Unreadable;
}

void TestUpdateCheck::judgesDocuments()
{
    QFETCH(QByteArray, document);
    QFETCH(UpdateCheck::Outcome, outcome);
    // Judged as if 1.2 were running. Only the outcome is compared, so the rows need no expected
    // texts.
    QCOMPARE(UpdateCheck::judge(document, QVersionNumber(1, 2)).outcome, outcome);
}

void TestUpdateCheck::readsTheFeedAddressFromTheConfiguration()
{
    // Created before the first lookup, so that the user's own configuration is not read.
    TemporaryHome home;
    QProcessEnvironment environment;
    // With neither a file nor a variable, the address is empty, which answers() expects to end as
    // NotConfigured.
    QCOMPARE(BackendConfig::updateUrl(environment), QString());

    QVERIFY(QDir().mkpath(home.configHome() + "/Nookling"));
    QFile file(BackendConfig::configFilePath());
    QVERIFY(file.open(QIODevice::WriteOnly));
    // The empty "url" line comes first: the lookup must match the whole key and not take "url" for
    // "update_url".
    file.write("url=\nupdate_url=http://127.0.0.1:1/feed.json\n");
    file.close();
    QCOMPARE(BackendConfig::updateUrl(environment), QStringLiteral("http://127.0.0.1:1/feed.json"));

    // The variable wins over the file, which still holds port 1, and the spaces around its value
    // are trimmed.
    environment.insert("NOOKLING_UPDATE_URL", " http://127.0.0.1:2/other.json ");
    QCOMPARE(BackendConfig::updateUrl(environment),
             QStringLiteral("http://127.0.0.1:2/other.json"));
}

QTEST_MAIN(TestUpdateCheck)
#include "tst_updatecheck.moc"
