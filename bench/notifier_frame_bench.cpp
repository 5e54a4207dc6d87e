// How many icon changes a second a StatusNotifierItem host takes: one item
// sends a new picture at 10, 20, 30 and 60 frames a second for a few seconds
// each; printed per rate are the frames sent, the frames the host fetched
// (reads of IconPixmap) and the host's processor time. Run inside a desktop
// with the host, e.g.
//   NOOKLING_TEST_TRAY=xfce4-panel tests/support/run-in-x-session.sh
//   build/bench/notifier_frame_bench
#include "platform/StatusNotifierItem.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QGuiApplication>
#include <QIcon>
#include <QImage>
#include <QPainter>
#include <QPixmap>
#include <QTimer>

#include <cstdio>
#include <unistd.h>

namespace {

// Processor seconds used so far by the processes whose command name is one
// of `names` (the host and its plugin helpers).
double hostCpuSeconds(const QStringList &names)
{
    double ticks = 0;
    for (const QString &pid : QDir("/proc").entryList(QDir::Dirs)) {
        if (!pid.toInt())
            continue;
        QFile comm("/proc/" + pid + "/comm");
        if (!comm.open(QIODevice::ReadOnly) ||
            !names.contains(QString::fromUtf8(comm.readAll().trimmed())))
            continue;
        QFile stat("/proc/" + pid + "/stat");
        if (!stat.open(QIODevice::ReadOnly))
            continue;
        const QByteArray line = stat.readAll();
        const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
        ticks += fields.value(11).toDouble() + fields.value(12).toDouble();
    }
    return ticks / double(sysconf(_SC_CLK_TCK));
}

QIcon frame(int index)
{
    QIcon icon;
    for (int side : {22, 44}) {
        QImage image(side, side, QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::transparent);
        QPainter painter(&image);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setBrush(QColor::fromHsv((index * 23) % 360, 200, 230));
        painter.setPen(Qt::NoPen);
        const double inset = side * (0.1 + 0.1 * (index % 4));
        painter.drawEllipse(QRectF(inset, inset, side - 2 * inset, side - 2 * inset));
        painter.end();
        icon.addPixmap(QPixmap::fromImage(image));
    }
    return icon;
}

bool registered(const QString &service)
{
    QDBusMessage get =
        QDBusMessage::createMethodCall("org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
                                       "org.freedesktop.DBus.Properties", "Get");
    get << QStringLiteral("org.kde.StatusNotifierWatcher")
        << QStringLiteral("RegisteredStatusNotifierItems");
    const QDBusMessage reply = QDBusConnection::sessionBus().call(get, QDBus::BlockWithGui, 3000);
    const QStringList items =
        qvariant_cast<QDBusVariant>(reply.arguments().value(0)).variant().toStringList();
    for (const QString &item : items)
        if (item.startsWith(service))
            return true;
    return false;
}

} // namespace

int main(int argc, char **argv)
{
    QGuiApplication app(argc, argv);
    const QStringList hostNames = {"xfce4-panel", "panel-1-systray", "lxqt-panel"};
    constexpr int secondsPerRate = 5;

    StatusNotifierItem item(QStringLiteral("nookling-frame-bench"));
    item.setTitle(QStringLiteral("frame bench"));
    item.setIcon(frame(0));
    QElapsedTimer wait;
    wait.start();
    while (!registered(item.serviceName()) && wait.elapsed() < 10000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 100);
    if (!registered(item.serviceName())) {
        std::fprintf(stderr, "notifier_frame_bench: no StatusNotifierItem host took the item\n");
        return 1;
    }
    QTimer::singleShot(1000, [] {}); // let the host settle
    QElapsedTimer settle;
    settle.start();
    while (settle.elapsed() < 1000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);

    std::printf("%6s %12s %14s %10s %14s\n", "fps", "sent/s", "fetched/s", "fetched", "host CPU %");
    for (int rate : {10, 20, 30, 60}) {
        const quint64 readsBefore = item.iconReads();
        const double cpuBefore = hostCpuSeconds(hostNames);
        QElapsedTimer clock;
        clock.start();
        int sent = 0;
        QTimer timer;
        timer.setTimerType(Qt::PreciseTimer);
        QObject::connect(&timer, &QTimer::timeout, [&] { item.setIcon(frame(++sent)); });
        timer.start(1000 / rate);
        while (clock.elapsed() < secondsPerRate * 1000)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        timer.stop();
        // Fetches still on their way are counted with their rate.
        QElapsedTimer drain;
        drain.start();
        while (drain.elapsed() < 500)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        const double seconds = clock.elapsed() / 1000.0;
        const quint64 reads = item.iconReads() - readsBefore;
        const double cpu = hostCpuSeconds(hostNames) - cpuBefore;
        std::printf("%6d %12.1f %14.1f %9.0f%% %14.1f\n", rate, sent / seconds, reads / seconds,
                    sent ? 100.0 * double(reads) / sent : 0.0, 100.0 * cpu / seconds);
        std::fflush(stdout);
    }
    return 0;
}
