// Floods one user from a friend, through the store the environment names, and
// measures what it costs the receiving application:
//   changes   --changes profile updates written as fast as the friend's client
//             can: the reads the receiver's live listeners make for the burst;
//   pokes     --pokes pokes queued for the receiver: the reads, the pokes
//             played (the latest per sender) and the time until the queue is
//             empty;
// and through both the longest stall of the receiver's main thread, as the
// largest gap between two ticks of a 10 ms timer (goal: under 50 ms).
#include "BenchSupport.h"

#include "backend/BackendWorker.h"
#include "backend/FirebaseService.h"

#include <QAbstractEventDispatcher>
#include <QCommandLineParser>
#include <QCoreApplication>
#include <QCoroTask>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QTimer>

#include <cstdio>
#include <ctime>

using bench::waitUntil;

namespace {

double threadCpuMs()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return now.tv_sec * 1e3 + now.tv_nsec / 1e6;
}

// The largest gap between ticks of a 10 ms timer on this thread, and the
// most processor time this thread spent between waking up and waiting again
// (which, unlike the gap, a machine busy with other work does not stretch).
class StallMeter
{
public:
    StallMeter()
    {
        auto *dispatcher = QAbstractEventDispatcher::instance();
        QObject::connect(dispatcher, &QAbstractEventDispatcher::awake,
                         [this] { m_awakeCpuMs = threadCpuMs(); });
        QObject::connect(dispatcher, &QAbstractEventDispatcher::aboutToBlock, [this] {
            if (m_awakeCpuMs >= 0)
                m_longestBusyMs = std::max(m_longestBusyMs, threadCpuMs() - m_awakeCpuMs);
            m_awakeCpuMs = -1;
        });
        m_sinceTick.start();
        QObject::connect(&m_timer, &QTimer::timeout, [this] {
            m_longestMs = std::max(m_longestMs, m_sinceTick.nsecsElapsed() / 1e6);
            m_sinceTick.restart();
        });
        m_timer.start(10);
    }
    void reset()
    {
        m_longestMs = 0;
        m_longestBusyMs = 0;
        m_sinceTick.restart();
    }
    double longestMs() const { return m_longestMs; }
    double longestBusyMs() const { return m_longestBusyMs; }

private:
    QTimer m_timer;
    QElapsedTimer m_sinceTick;
    double m_longestMs = 0;
    double m_awakeCpuMs = -1;
    double m_longestBusyMs = 0;
};

// Waits until the reads have not moved for `quietMs`.
void settle(Backend &backend, int quietMs)
{
    quint64 last = backend.listenerReadCount();
    QElapsedTimer quiet;
    quiet.start();
    waitUntil(
        [&] {
            if (backend.listenerReadCount() != last) {
                last = backend.listenerReadCount();
                quiet.restart();
            }
            return quiet.elapsed() >= quietMs;
        },
        120000);
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.addHelpOption();
    const QCommandLineOption changesOption("changes", "Profile updates in the burst.", "n", "2000");
    const QCommandLineOption pokesOption("pokes", "Pokes queued for the receiver.", "n", "2000");
    parser.addOptions({changesOption, pokesOption});
    parser.process(app);

    QTemporaryDir home;
    const std::optional<BackendConfig> config = bench::storeConfig(home.path());
    if (!config)
        return 1;
    auto annBackend = bench::signedInClient(*config, home.path() + "/ann");
    auto bobBackend = bench::signedInClient(*config, home.path() + "/bob");
    const QString annId = bench::newUserId(), bobId = bench::newUserId();
    FirebaseService ann(*annBackend, annId), bob(*bobBackend, bobId);

    // Friends through Ann's invite code, as the application makes them.
    if (!bench::befriend(ann, bob))
        return 1;

    qint64 played = 0;
    QObject::connect(&bob, &FirebaseService::incomingPoke, &bob,
                     [&](const QString &, const QString &, const std::optional<QString> &message) {
                         if (!message)
                             ++played;
                     });
    bob.startFriendshipListener();
    bob.startPokeListener();
    bob.startProfileListener(annId);
    settle(*bobBackend, 1000);

    // The baseline: the same timer while nothing happens (a loaded machine
    // stalls it too).
    StallMeter stall;
    waitUntil([] { return false; }, 3000);
    const double idleStallMs = stall.longestMs(), idleBusyMs = stall.longestBusyMs();
    stall.reset();

    // A burst of profile changes.
    const int changes = parser.value(changesOption).toInt();
    quint64 before = bobBackend->listenerReadCount();
    QElapsedTimer burst;
    burst.start();
    for (int i = 0; i < changes; ++i)
        annBackend->setDocumentUnawaited({"users", annId}, {{"status", QString::number(i)}}, true);
    // The friend's client shares this thread: its own loop above is not
    // the receiver's cost.
    stall.reset();
    waitUntil([&] { return annBackend->pendingWriteCount() == 0; }, 600000);
    const double burstMs = burst.elapsed();
    settle(*bobBackend, 1000);
    std::printf("changes: %d updates written in %.0f ms; the receiver's listeners read %llu "
                "times (3 listeners; at most one pass every %d ms)\n",
                changes, burstMs, (unsigned long long)(bobBackend->listenerReadCount() - before),
                BackendWorker::floodPassIntervalMs);
    const double changesStallMs = stall.longestMs(), changesBusyMs = stall.longestBusyMs();
    stall.reset();

    // Pokes queued while the receiver listens. The networked store's rules
    // take pokes only as created documents and limit them per pair and per
    // recipient, so no friend can queue thousands there.
    const int pokes =
        config->kind == BackendConfig::Kind::Sqlite ? parser.value(pokesOption).toInt() : 0;
    if (pokes == 0)
        std::printf("pokes: none queued (the networked store limits a friend's pokes)\n");
    before = bobBackend->listenerReadCount();
    burst.restart();
    for (int i = 0; i < pokes; ++i)
        annBackend->setDocumentUnawaited({"pokes", Backend::generateDocumentId()},
                                         {{"from", annId},
                                          {"to", bobId},
                                          {"animation", "wiggle"},
                                          {"status", "queued"},
                                          {"timestamp", FieldValue::serverTimestamp()}},
                                         false);
    // The friend's client shares this thread: its own loop above is not
    // the receiver's cost.
    stall.reset();
    waitUntil([&] { return annBackend->pendingWriteCount() == 0; }, 600000);
    const double writtenMs = burst.elapsed();
    QElapsedTimer sinceCheck;
    sinceCheck.start();
    const bool emptied = waitUntil(
        [&] {
            // A look at the queue five times a second, not on every event.
            if (sinceCheck.elapsed() < 200)
                return false;
            sinceCheck.restart();
            const auto queued = QCoro::waitFor(bobBackend->runQuery(
                Query("pokes").whereEqualTo("to", bobId).whereEqualTo("status", "queued")));
            return queued.ok() && queued.value().isEmpty() && bobBackend->pendingWriteCount() == 0;
        },
        600000);
    const double emptiedMs = burst.elapsed();
    settle(*bobBackend, 1000);
    if (pokes > 0)
        std::printf("pokes: %d written in %.0f ms, the queue %s after %.0f ms; %lld played; the "
                    "receiver's listeners read %llu times\n",
                    pokes, writtenMs, emptied ? "empty" : "NOT empty", emptiedMs, played,
                    (unsigned long long)(bobBackend->listenerReadCount() - before));
    std::printf("main thread: longest stall %.1f ms during the changes, %.1f ms during the pokes, "
                "%.1f ms idle for 3 s before (goal: under 50 ms)\n",
                changesStallMs, stall.longestMs(), idleStallMs);
    std::printf("main thread: most processor time between two waits %.1f ms during the changes, "
                "%.1f ms during the pokes, %.1f ms idle\n",
                changesBusyMs, stall.longestBusyMs(), idleBusyMs);
    return 0;
}
