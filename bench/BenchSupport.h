#pragma once

// What the benchmarks share: figures over samples, waiting on the event loop,
// and a signed-in client of the store the environment names.
#include "backend/Backend.h"
#include "backend/BackendConfig.h"
#include "backend/FirebaseService.h"

#include <QCoreApplication>
#include <QCoroTask>
#include <QDir>
#include <QElapsedTimer>
#include <QUuid>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>

namespace bench {

// Points HOME and the XDG config and data folders into `home`, so that what
// the application stores goes to a throwaway place.
inline void useHome(const QString &home)
{
    qputenv("HOME", home.toUtf8());
    qputenv("XDG_CONFIG_HOME", (home + "/config").toUtf8());
    qputenv("XDG_DATA_HOME", (home + "/data").toUtf8());
}

inline double percentile(QList<double> values, double p)
{
    if (values.isEmpty())
        return 0;
    std::sort(values.begin(), values.end());
    const qsizetype index = qMin(values.size() - 1, qsizetype(p * double(values.size())));
    return values.at(index);
}

// Runs the event loop until `condition` holds; false after `timeoutMs`.
inline bool waitUntil(const std::function<bool()> &condition, int timeoutMs)
{
    QElapsedTimer timer;
    timer.start();
    while (!condition()) {
        if (timer.elapsed() > timeoutMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
    }
    return true;
}

// A client with its own profile folder and anonymous account; ends the
// program when it cannot sign in.
inline std::unique_ptr<Backend> signedInClient(const BackendConfig &config,
                                               const QString &directory)
{
    QDir().mkpath(directory);
    auto backend = Backend::create(config, directory);
    if (!backend->currentUserId()) {
        const Outcome<QString> signedIn = QCoro::waitFor(backend->signInAnonymously());
        if (!signedIn.ok()) {
            std::fprintf(stderr, "sign-in failed: %s\n",
                         qPrintable(signedIn.error().fullDescription()));
            std::exit(1);
        }
    }
    return backend;
}

// A fresh user id in the application's form.
inline QString newUserId()
{
    return QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
}

// Makes the two users friends as the application does: both publish a
// profile, `second` looks up `first`'s invite code and writes the
// friendship. The networked store shows a user's documents, and announces
// their changes, to friends only. False (after saying why) on failure.
inline bool befriend(FirebaseService &first, FirebaseService &second)
{
    if (!QCoro::waitFor(first.publishProfile(QStringLiteral("First"), std::nullopt)).ok() ||
        !QCoro::waitFor(second.publishProfile(QStringLiteral("Second"), std::nullopt)).ok()) {
        std::fprintf(stderr, "publishing the profiles failed\n");
        return false;
    }
    const Outcome<QString> code = QCoro::waitFor(first.fetchOrCreateInviteCode());
    if (!code.ok() || !QCoro::waitFor(second.findUserByInviteCode(code.value())).ok() ||
        !QCoro::waitFor(second.createFriendship(first.userId())).ok()) {
        std::fprintf(stderr, "befriending failed\n");
        return false;
    }
    return true;
}

// The store the environment names, as for the application; without
// NOOKLING_BACKEND_URL a fresh embedded store in `directory` rather than the
// user's own. Prints the engine; nothing (after saying why) on a bad URL.
inline std::optional<BackendConfig> storeConfig(const QString &directory)
{
    QString error;
    std::optional<BackendConfig> config =
        BackendConfig::load(QProcessEnvironment::systemEnvironment(), &error);
    if (!config) {
        std::fprintf(stderr, "%s\n", qPrintable(error));
        return std::nullopt;
    }
    if (config->kind == BackendConfig::Kind::Sqlite &&
        !qEnvironmentVariableIsSet("NOOKLING_BACKEND_URL"))
        config->sqlitePath = directory + "/store.sqlite3";
    std::printf("engine: %s\n",
                config->kind == BackendConfig::Kind::Sqlite ? "sqlite" : "postgresql");
    return config;
}

} // namespace bench
