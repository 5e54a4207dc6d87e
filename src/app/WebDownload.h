#pragma once

#include "app/NetworkModule.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QObject>
#include <QPointer>
#include <QTimer>

// One GET of a small document (see NetworkModule): the body read as it
// arrives and cut off past its limit, the whole download bounded in time.
class WebDownload : public QObject
{
    Q_OBJECT

public:
    WebDownload(const WebDownloadRequest &request,
                std::function<void(const WebDownloadResult &)> done, QObject *parent);
    ~WebDownload() override;

private:
    void abortReply();
    void handleFinished();
    void finish(const WebDownloadResult &result);

    QNetworkAccessManager m_network;
    QPointer<QNetworkReply> m_reply;
    std::function<void(const WebDownloadResult &)> m_done;
    qint64 m_maximumBytes;
    QByteArray m_body;
    bool m_tooLarge = false;
    QTimer m_deadline;
};
