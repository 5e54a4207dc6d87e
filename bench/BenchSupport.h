#pragma once

// What the benchmarks share: figures over samples, waiting on the event loop,
// and a signed-in client of the store the environment names.
#include "backend/Backend.h"
#include "backend/BackendConfig.h"

#include <QCoreApplication>
#include <QCoroTask>
#include <QDir>
#include <QElapsedTimer>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>

namespace bench {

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

} // namespace bench
