#pragma once

#include "modules/Modules.h"

#include <QByteArray>
#include <QString>
#include <QUrl>

#include <functional>

class QObject;

// Qt's network stack (and the TLS library it loads for https) is used only
// to read the update feed: it lives in the "network" module (see
// modules/Modules.h), loaded when an update check first starts.

struct WebDownloadRequest
{
    QUrl url; // http or https
    // The whole download's limit, however slowly the server answers.
    int timeoutMs = 5000;
    // Redirects followed at most; never from https to http.
    int maximumRedirects = 5;
    // Bytes kept at most: a larger answer (announced or sent) is TooLarge.
    qint64 maximumBytes = 0;
    QString userAgent;
};

struct WebDownloadResult
{
    enum class Failure { None, TimedOut, TooManyRedirects, TooLarge, Other };
    Failure failure = Failure::None;
    QByteArray body;
    // Other: the network stack's words.
    QString reason;
};

struct NetworkModule
{
    static constexpr const char *name = "network";

    // Starts a GET of request.url. `done` follows exactly once on the
    // calling thread's event loop, never before get() has returned, unless
    // the returned object (a child of `parent`) is deleted first, which
    // abandons the download.
    QObject *(*get)(const WebDownloadRequest &request,
                    std::function<void(const WebDownloadResult &)> done, QObject *parent);
};

inline const NetworkModule *networkModule(QString *error = nullptr)
{
    return Modules::load<NetworkModule>(NetworkModule::name, error);
}
