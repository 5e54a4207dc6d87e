// Measures a poke as friends feel it, on the engine the environment names
// (NOOKLING_BACKEND_URL, as for the application): the time from sendPoke on
// one user's service to incomingPoke on another's, over --pokes pokes, one at
// a time (median, 99th percentile and maximum). Each user has a Backend of its
// own (own thread, own connection, own account), as two installations would.
#include "BenchSupport.h"
#include "backend/FirebaseService.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QCoroTask>
#include <QElapsedTimer>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <memory>

namespace {

// A signed-in installation whose user has written its users document, as the
// activity monitor does at start (on PostgreSQL that claims the user id,
// without which it may neither send nor receive pokes).
struct Installation
{
    std::unique_ptr<Backend> backend;
    std::unique_ptr<FirebaseService> service;
};

Installation install(const BackendConfig &config, const QString &directory)
{
    Installation installation;
    installation.backend = bench::signedInClient(config, directory);
    const QString userId = bench::newUserId();
    const Completion claimed = QCoro::waitFor(installation.backend->setDocument(
        {"users", userId},
        {{"presenceState", "active"}, {"lastSeenAt", FieldValue::serverTimestamp()}}, true));
    if (!claimed.ok()) {
        std::fprintf(stderr, "first write failed: %s\n",
                     qPrintable(claimed.error().fullDescription()));
        std::exit(1);
    }
    installation.service = std::make_unique<FirebaseService>(*installation.backend, userId);
    return installation;
}

} // namespace

using bench::percentile;
using bench::waitUntil;

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.addHelpOption();
    const QCommandLineOption pokesOption("pokes", "Pokes to time.", "n", "1000");
    parser.addOption(pokesOption);
    parser.process(app);
    int pokes = parser.value(pokesOption).toInt();
    if (pokes <= 0) {
        std::fprintf(stderr, "--pokes must be a positive number\n");
        return 1;
    }

    QTemporaryDir home;
    const std::optional<BackendConfig> config = bench::storeConfig(home.path());
    if (!config)
        return 1;

    Installation sender = install(*config, home.path() + "/sender");
    Installation receiver = install(*config, home.path() + "/receiver");
    // Pokes go between friends only.
    if (!bench::befriend(*sender.service, *receiver.service))
        return 1;
    int received = 0;
    QObject::connect(receiver.service.get(), &FirebaseService::incomingPoke, receiver.service.get(),
                     [&received] { ++received; });
    receiver.service->startPokeListener();
    // The listener's first (empty) snapshot.
    waitUntil([] { return false; }, 200);

    QElapsedTimer clock;
    clock.start();
    QList<double> latencies;
    const QString to = receiver.service->userId();
    for (int i = 0; i < pokes; ++i) {
        const int before = received;
        const qint64 sent = clock.nsecsElapsed();
        QCoro::Task<Completion> sending = sender.service->sendPoke(to, "wiggle", std::nullopt);
        const auto arrived = [&] { return received > before; };
        waitUntil([&] { return arrived() || sending.isReady(); }, 10000);
        qint64 seen = clock.nsecsElapsed();
        const bool arrivedFirst = arrived();
        const Completion result = QCoro::waitFor(std::move(sending));
        if (!result.ok()) {
            // The networked store limits the pokes between two friends.
            if (result.error().code == BackendError::ResourceExhausted && i > 0) {
                std::printf("the store's poke limit stopped the run after %d pokes\n", i);
                pokes = i;
                break;
            }
            std::fprintf(stderr, "poke %d failed: %s\n", i,
                         qPrintable(result.error().fullDescription()));
            return 1;
        }
        if (!arrivedFirst) {
            if (!waitUntil(arrived, 10000)) {
                std::fprintf(stderr, "poke %d lost\n", i);
                return 1;
            }
            seen = clock.nsecsElapsed();
        }
        latencies.append(double(seen - sent) / 1e6);
    }
    // Let the receiver's "delivered" marks reach the store before leaving.
    QCoro::waitFor(receiver.backend->waitForPendingWrites(30000));
    std::printf("poke latency over %d pokes (sendPoke to incomingPoke): median %.2f ms, "
                "p99 %.2f ms, max %.2f ms\n",
                pokes, percentile(latencies, 0.5), percentile(latencies, 0.99),
                percentile(latencies, 1.0));
    return 0;
}
