// What playing pokes leaves behind in memory.
//
// Plays --pokes pokes (2,000 by default) on friends' tray items through the
// application's own player: every animation of the catalogue in turn, among
// them the screen-flash ones ("flash", "nuke", "strobe" and a gift), one
// every --interval milliseconds spread over several friends, so that flights,
// overlays and flash windows overlap as in a flood. Then it waits until every
// animation and flash is over, rests --rest seconds (60 by default) with the
// event loop running, and compares the resident set size with the one taken
// after a warm-up round (every animation once, so that fonts, glyph caches
// and the X connection's buffers are counted in both).
//
// Before each measurement malloc_trim(0) hands freed heap back to the system,
// so that memory the allocator merely keeps cached is not counted.
//
// Run it on a real X server with a tray host to include the tray's side:
//   tests/support/run-in-x-session.sh build/bench/poke_memory_bench
// Ends with status 1 when memory grew by more than 2 MB.
#include "animations/ItemAnimation.h"
#include "app/AppDelegate.h"
#include "app/StatusItem.h"
#include "backend/UnavailableBackend.h"
#include "model/PngData.h"
#include "platform/FreedesktopNotifier.h"

#include "BenchSupport.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QFile>
#include <QImage>
#include <QTemporaryDir>
#include <QTextStream>

#include <malloc.h>
#include <unistd.h>

namespace {

constexpr qint64 allowedGrowth = 2 * 1024 * 1024;

// Resident set size in bytes; with `trim`, after giving freed heap back.
qint64 residentBytes(bool trim = true)
{
    if (trim)
        malloc_trim(0);
    QFile statm(QStringLiteral("/proc/self/statm"));
    if (!statm.open(QIODevice::ReadOnly))
        return -1;
    const QList<QByteArray> fields = statm.readAll().split(' ');
    if (fields.size() < 2)
        return -1;
    return fields.at(1).toLongLong() * sysconf(_SC_PAGESIZE);
}

// Bytes the allocator has handed out and not had back.
qint64 heapInUse()
{
    const struct mallinfo2 info = mallinfo2();
    return qint64(info.uordblks + info.hblkhd);
}

double megabytes(qint64 bytes)
{
    return double(bytes) / (1024.0 * 1024.0);
}

// Runs the event loop for `milliseconds`.
void rest(int milliseconds)
{
    bench::waitUntil([] { return false; }, milliseconds);
}

bool everythingSettled(AppDelegate &delegate)
{
    if (!delegate.activeFlashWindows().isEmpty())
        return false;
    for (StatusItem *item : delegate.friendStatusItems())
        if (item->animationPlayer().isPlaying())
            return false;
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    QCommandLineParser parser;
    parser.addHelpOption();
    const QCommandLineOption pokesOption("pokes", "Pokes to play.", "n", "2000");
    const QCommandLineOption intervalOption("interval", "Milliseconds between pokes.", "ms", "40");
    const QCommandLineOption restOption("rest", "Seconds of rest before measuring.", "s", "60");
    const QCommandLineOption friendsOption("friends", "Friends' items to play on.", "n", "6");
    parser.addOptions({pokesOption, intervalOption, restOption, friendsOption});
    parser.process(app);
    const int pokes = parser.value(pokesOption).toInt();
    const int interval = parser.value(intervalOption).toInt();
    const int restSeconds = parser.value(restOption).toInt();
    const int friendCount = qMax(1, parser.value(friendsOption).toInt());

    QTextStream out(stdout);
    QTemporaryDir home;
    bench::useHome(home.path());

    QFile photoFile(QStringLiteral(NOOKLING_BENCH_PHOTO));
    photoFile.open(QIODevice::ReadOnly);
    const QByteArray photo = photoFile.readAll();

    AppDelegate delegate(Profile(), std::make_unique<UnavailableBackend>(),
                         std::make_unique<FreedesktopNotifier>());
    QList<Friend> friends;
    for (int i = 0; i < friendCount; ++i) {
        Friend f;
        f.id = QUuid::createUuid();
        f.name = QStringLiteral("Friend %1").arg(i + 1);
        f.imageData = photo;
        f.bgColor = QStringLiteral("blue");
        friends.append(f);
    }
    delegate.store().setFriends(friends);
    delegate.refreshFriendItems(friends);
    const QList<StatusItem *> items = delegate.friendStatusItems().values();
    bench::waitUntil(
        [&] {
            for (StatusItem *item : items)
                if (item->geometry().isEmpty())
                    return false;
            return true;
        },
        3000);

    QStringList names = AnimationCatalogue::names();
    names << QStringLiteral("gift_\U0001F381");
    const auto settle = [&] {
        bench::waitUntil([&] { return everythingSettled(delegate); }, 60000);
    };

    // Warm-up: every animation once, on every item.
    for (const QString &name : std::as_const(names)) {
        for (const Friend &f : std::as_const(friends))
            delegate.playPoke(name, f.id, false);
        settle();
    }
    rest(3000);
    const qint64 before = residentBytes();
    const qint64 heapBefore = heapInUse();
    out << QStringLiteral("%1, %2 friends' items, tray %3\n")
               .arg(QGuiApplication::platformName())
               .arg(friendCount)
               .arg(items.first()->geometry().isEmpty() ? QStringLiteral("gives no geometry")
                                                        : QStringLiteral("gives geometry"));
    out << QStringLiteral("RSS after warm-up: %1 MB (malloc_trim(0) before each measurement)\n")
               .arg(megabytes(before), 0, 'f', 2);
    out.flush();

    int flashPokes = 0;
    for (int i = 0; i < pokes; ++i) {
        const QString &name = names.at(i % names.size());
        if (!AnimationCatalogue::sideEffects(name).flashes.isEmpty())
            ++flashPokes;
        delegate.playPoke(name, friends.at(i % friendCount).id, false);
        rest(interval);
    }
    settle();
    const qint64 settled = residentBytes();
    out << QStringLiteral("RSS once %1 pokes (%2 with screen flashes) had played: %3 MB\n")
               .arg(pokes)
               .arg(flashPokes)
               .arg(megabytes(settled), 0, 'f', 2);
    out.flush();

    rest(restSeconds * 1000);
    const qint64 untrimmed = residentBytes(false);
    const qint64 after = residentBytes();
    out << QStringLiteral("RSS after %1 s of rest before malloc_trim(0): %2 MB\n")
               .arg(restSeconds)
               .arg(megabytes(untrimmed), 0, 'f', 2);
    out << QStringLiteral("Heap in use: %1 MB before, %2 MB after\n")
               .arg(megabytes(heapBefore), 0, 'f', 2)
               .arg(megabytes(heapInUse()), 0, 'f', 2);
    const qint64 growth = after - before;
    out << QStringLiteral("RSS after %1 s of rest: %2 MB\n")
               .arg(restSeconds)
               .arg(megabytes(after), 0, 'f', 2);
    out << QStringLiteral("Growth: %1 MB, %2 bytes per poke; within 2 MB: %3\n")
               .arg(megabytes(growth), 0, 'f', 2)
               .arg(pokes > 0 ? growth / pokes : 0)
               .arg(growth <= allowedGrowth ? QStringLiteral("yes") : QStringLiteral("no"));
    return growth <= allowedGrowth ? 0 : 1;
}
