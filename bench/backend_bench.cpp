// Measures the document store as friends feel it, on the engine the
// environment names (NOOKLING_BACKEND_URL, as for the application):
//   latency   a committed write in one client to the listener callback in
//             another, over --writes writes (median and 99th percentile);
//   fan-out   one write to --listeners listening clients, until the last of
//             them has its callback;
//   commit    a profile write's round trip with one friend, and with the
//             --listeners friends once they are offline (what the server's
//             transaction costs, without their wake-ups on this machine);
//   --idle N  keeps N more clients signed in throughout, listening but
//             nobody's friends, as a busy server has.
// Each client is a Backend of its own (own thread, own connection), as two
// processes would be.
#include "BenchSupport.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QCoroTask>
#include <QElapsedTimer>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <memory>

using bench::newUserId;
using bench::percentile;
using bench::waitUntil;

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.addHelpOption();
    const QCommandLineOption writesOption("writes", "Writes for the latency run.", "n", "1000");
    const QCommandLineOption listenersOption("listeners", "Clients for the fan-out run.", "n",
                                             "200");
    const QCommandLineOption roundsOption("rounds", "Writes for the fan-out run.", "n", "20");
    const QCommandLineOption idleOption("idle", "Clients online that are nobody's friends.", "n",
                                        "0");
    parser.addOptions({writesOption, listenersOption, roundsOption, idleOption});
    parser.process(app);

    QTemporaryDir home;
    const std::optional<BackendConfig> config = bench::storeConfig(home.path());
    if (!config)
        return 1;

    std::vector<std::unique_ptr<Backend>> idle;
    for (int i = 0; i < parser.value(idleOption).toInt(); ++i)
        idle.push_back(bench::signedInClient(*config, home.path() + QString("/idle-%1").arg(i)));
    if (!idle.empty())
        std::printf("%zu more clients online, nobody's friends\n", idle.size());

    // Latency: one writer, one listener in another client.
    {
        auto writer = bench::signedInClient(*config, home.path() + "/writer");
        auto reader = bench::signedInClient(*config, home.path() + "/reader");
        // The writer's own profile, which its friend the reader may follow.
        FirebaseService writerUser(*writer, newUserId()), readerUser(*reader, newUserId());
        if (!bench::befriend(writerUser, readerUser))
            return 1;
        const DocumentPath path{"users", writerUser.userId()};
        qint64 lastSeen = -1;
        QElapsedTimer clock;
        clock.start();
        reader->addDocumentListener(path, [&](const DocumentSnapshot &snapshot) {
            if (auto n = snapshot.fields.value("n").integer())
                lastSeen = *n;
        });
        waitUntil([&] { return lastSeen == -1; }, 100);
        const int writes = parser.value(writesOption).toInt();
        QList<double> latencies, commits;
        for (int i = 0; i < writes; ++i) {
            const qint64 started = clock.nsecsElapsed();
            const Completion written = QCoro::waitFor(writer->setDocument(path, {{"n", i}}, true));
            const qint64 committed = clock.nsecsElapsed();
            commits.append(double(committed - started) / 1e6);
            if (!written.ok() || !waitUntil([&] { return lastSeen == i; }, 5000)) {
                std::fprintf(stderr, "write %d lost\n", i);
                return 1;
            }
            latencies.append(double(clock.nsecsElapsed() - committed) / 1e6);
        }
        std::printf("latency over %d writes: median %.2f ms, p99 %.2f ms, max %.2f ms\n", writes,
                    percentile(latencies, 0.5), percentile(latencies, 0.99),
                    percentile(latencies, 1.0));
        std::printf("write with 1 friend: median %.2f ms, p99 %.2f ms\n", percentile(commits, 0.5),
                    percentile(commits, 0.99));
    }

    // Fan-out: one write, many listening clients.
    {
        const int count = parser.value(listenersOption).toInt();
        auto writer = bench::signedInClient(*config, home.path() + "/fan-writer");
        FirebaseService writerUser(*writer, newUserId());
        const DocumentPath path{"users", writerUser.userId()};
        std::vector<std::unique_ptr<Backend>> listeners;
        std::vector<qint64> seen(count, -1);
        for (int i = 0; i < count; ++i) {
            listeners.push_back(
                bench::signedInClient(*config, home.path() + QString("/fan-%1").arg(i)));
            FirebaseService listenerUser(*listeners.back(), newUserId());
            if (!bench::befriend(writerUser, listenerUser))
                return 1;
            listeners.back()->addDocumentListener(path, [&seen, i](const DocumentSnapshot &s) {
                if (auto n = s.fields.value("n").integer())
                    seen[i] = *n;
            });
        }
        QCoreApplication::processEvents();
        const int rounds = parser.value(roundsOption).toInt();
        QList<double> lastArrivals;
        QElapsedTimer clock;
        clock.start();
        for (int round = 0; round < rounds; ++round) {
            const Completion written =
                QCoro::waitFor(writer->setDocument(path, {{"n", round}}, true));
            const qint64 committed = clock.nsecsElapsed();
            const bool all =
                written.ok() && waitUntil(
                                    [&] {
                                        return std::all_of(seen.begin(), seen.end(),
                                                           [&](qint64 v) { return v == round; });
                                    },
                                    20000);
            if (!all) {
                std::fprintf(stderr, "fan-out round %d incomplete\n", round);
                return 1;
            }
            lastArrivals.append(double(clock.nsecsElapsed() - committed) / 1e6);
        }
        std::printf("fan-out to %d listeners over %d writes: last arrival median %.2f ms, "
                    "p99 %.2f ms\n",
                    count, rounds, percentile(lastArrivals, 0.5), percentile(lastArrivals, 0.99));
        // The listeners' callbacks share this thread with the writer's
        // completions: the write is timed again once they are gone.
        listeners.clear();
        QList<double> commits;
        for (int round = 0; round < rounds; ++round) {
            const qint64 started = clock.nsecsElapsed();
            if (!QCoro::waitFor(writer->setDocument(path, {{"n", rounds + round}}, true)).ok()) {
                std::fprintf(stderr, "write with the friends offline failed\n");
                return 1;
            }
            commits.append(double(clock.nsecsElapsed() - started) / 1e6);
        }
        std::printf("write with %d friends offline: median %.2f ms, p99 %.2f ms\n", count,
                    percentile(commits, 0.5), percentile(commits, 0.99));
    }
    return 0;
}
