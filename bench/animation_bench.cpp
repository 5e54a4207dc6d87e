// What animations cost the application.
//
// 1. One frame: the catalogue evaluated and the item painted into a 44 × 44
//    icon, as the renderer does 60 times a second (every animation, a frame at
//    each 1/60 s of its run, repeated).
// 2. A whole "nuke" poke played on a tray item with its three screen flashes:
//    the process's CPU time over the run (2.5 s plus the settle delay), less
//    the same span idle. Run it on a real X server with a tray host
//    (bench/run-animation-bench.sh) to include the tray's icon updates.
//    "yeet", "freakout" and "flash" run the same way for comparison;
//    `--whole NAME...` runs only this part, for the animations named.
#include "animations/ItemAnimation.h"
#include "animations/ItemAnimationPlayer.h"
#include "app/AppDelegate.h"
#include "app/FriendItemImage.h"
#include "app/StatusItem.h"
#include "backend/UnavailableBackend.h"
#include "model/FriendStore.h"
#include "platform/FreedesktopNotifier.h"

#include "BenchSupport.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QIcon>
#include <QPixmap>
#include <QTemporaryDir>
#include <QTextStream>
#include <QTimer>

#include <ctime>

namespace {

double processCpuSeconds()
{
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

double cpuShareWhileRunning(int milliseconds)
{
    const double cpuBefore = processCpuSeconds();
    QElapsedTimer wall;
    wall.start();
    QEventLoop loop;
    QTimer::singleShot(milliseconds, &loop, &QEventLoop::quit);
    loop.exec();
    return (processCpuSeconds() - cpuBefore) / (double(wall.nsecsElapsed()) / 1e9);
}

// Evaluates and paints every animation at each 1/60 s of its run, as the
// renderer does, and prints the medians and 99th percentiles.
void benchmarkFrames(QTextStream &out, const QImage &picture)
{
    QStringList names = AnimationCatalogue::names();
    names << QStringLiteral("gift_x");
    QList<double> all;
    out << "Frame (44 x 44 icon, evaluate + paint + icon), microseconds:\n";
    for (const QString &name : std::as_const(names)) {
        const ItemAnimation animation = *AnimationCatalogue::animation(name, false);
        QList<double> samples;
        for (int round = 0; round < 20; ++round) {
            for (double t = 0; t < animation.totalDuration(); t += 1.0 / 60) {
                QElapsedTimer timer;
                timer.start();
                const QImage frame =
                    ItemAnimationPlayer::renderFrame(picture, animation.transformAt(t), 22, 44);
                const QIcon icon(QPixmap::fromImage(frame));
                samples.append(double(timer.nsecsElapsed()) / 1000.0);
                Q_UNUSED(icon);
            }
        }
        all += samples;
        out << QStringLiteral("  %1 median %2 p99 %3\n")
                   .arg(name, -11)
                   .arg(bench::percentile(samples, 0.5), 6, 'f', 1)
                   .arg(bench::percentile(samples, 0.99), 6, 'f', 1);
    }
    out << QStringLiteral("  all         median %1 p99 %2 (%3 frames)\n")
               .arg(bench::percentile(all, 0.5), 6, 'f', 1)
               .arg(bench::percentile(all, 0.99), 6, 'f', 1)
               .arg(all.size());
}

} // namespace

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    QTextStream out(stdout);
    QTemporaryDir home;
    bench::useHome(home.path());

    QFile photoFile(QStringLiteral(NOOKLING_BENCH_PHOTO));
    photoFile.open(QIODevice::ReadOnly);
    const QByteArray photo = photoFile.readAll();
    const QImage picture = makeFriendItemImage(photo, QStringLiteral("blue"))->render(44);

    // `--whole NAME...` runs only the second part, for the animations named.
    QStringList wholeNames = {QStringLiteral("nuke"), QStringLiteral("yeet"),
                              QStringLiteral("freakout"), QStringLiteral("flash")};
    const QStringList arguments = QCoreApplication::arguments().mid(1);
    const bool onlyWhole = !arguments.isEmpty() && arguments.first() == QLatin1String("--whole");
    if (onlyWhole && arguments.size() > 1)
        wholeNames = arguments.mid(1);

    // 1. Frames.
    if (!onlyWhole)
        benchmarkFrames(out, picture);
    out.flush();

    // 2. Whole animations on a tray item.
    Friend ann;
    ann.id = QUuid::createUuid();
    ann.name = QStringLiteral("Ann");
    ann.imageData = photo;
    AppDelegate delegate(Profile(), std::make_unique<UnavailableBackend>(),
                         std::make_unique<FreedesktopNotifier>());
    delegate.store().setFriends({ann});
    delegate.refreshFriendItems({ann});
    StatusItem *item = delegate.friendStatusItems().value(ann.id);
    bench::waitUntil([&] { return !item->geometry().isEmpty(); }, 3000);
    cpuShareWhileRunning(1000); // let the tray settle

    // The nuke, and for comparison a flight without flashes, an animation
    // inside the icon and a flash alone.
    for (const QString &name : std::as_const(wholeNames)) {
        const int runMs = int((AnimationCatalogue::pokeSettleDelay(name) + 0.2) * 1000);
        const double idle = cpuShareWhileRunning(runMs);
        QList<double> shares;
        int frames = 0;
        for (int round = 0; round < 5; ++round) {
            delegate.playPoke(name, ann.id, false);
            shares.append(cpuShareWhileRunning(runMs));
            frames += item->animationPlayer().framesDrawn();
        }
        const double share = bench::percentile(shares, 0.5);
        out << QStringLiteral("Whole %1 (%2, %3, %4 frames per run): CPU %5 % of one core over "
                              "%6 ms, idle %7 %, so %8 % for the animation\n")
                   .arg(name)
                   .arg(QGuiApplication::platformName())
                   .arg(item->geometry().isEmpty() ? QStringLiteral("no tray geometry")
                                                   : QStringLiteral("tray gives geometry"))
                   .arg(frames / 5)
                   .arg(share * 100, 0, 'f', 2)
                   .arg(runMs)
                   .arg(idle * 100, 0, 'f', 2)
                   .arg((share - idle) * 100, 0, 'f', 2);
        out.flush();
    }
    return 0;
}
