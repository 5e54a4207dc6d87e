// What a friend's change costs the main thread when one friend has a huge
// photo (5600 x 5600, a flat colour: 100 KB of PNG that unpacks to 125 MB).
//
// 1. A status change of another friend, as the backend reports them: the
//    time the items' refresh holds the main thread, and the photo decodes it
//    causes (median and maximum over --changes changes).
// 2. A change of the huge photo itself: the time the refresh holds the main
//    thread, the time until the decoded photo reaches the item (off the main
//    thread), and the decodes it causes.
#include "app/AppDelegate.h"
#include "app/FriendItemImage.h"
#include "app/FriendItems.h"
#include "backend/UnavailableBackend.h"
#include "platform/FreedesktopNotifier.h"

#include "BenchSupport.h"

#include <QApplication>
#include <QBuffer>
#include <QCommandLineParser>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QTextStream>

namespace {

QByteArray flatPng(QSize size, QColor color)
{
    QImage image(size, QImage::Format_RGB32);
    image.fill(color);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

} // namespace

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    QCommandLineParser parser;
    parser.addHelpOption();
    const QCommandLineOption changesOption("changes", "Status changes to time.", "n", "50");
    parser.addOption(changesOption);
    parser.process(app);
    const int changes = qMax(1, parser.value(changesOption).toInt());

    QTextStream out(stdout);
    QTemporaryDir home;
    bench::useHome(home.path());

    AppDelegate delegate(Profile(), std::make_unique<UnavailableBackend>(),
                         std::make_unique<FreedesktopNotifier>());
    FriendItems &items = delegate.friendItems();
    const auto landed = [&] {
        return bench::waitUntil([&] { return items.pendingPhotoDecodes() == 0; }, 120000);
    };

    QList<Friend> friends;
    for (int i = 0; i < 6; ++i) {
        Friend f;
        f.id = QUuid::createUuid();
        f.name = QStringLiteral("Friend %1").arg(i + 1);
        f.imageData = i == 0 ? flatPng({5600, 5600}, Qt::red) : flatPng({64, 64}, Qt::blue);
        friends.append(f);
    }
    out << QStringLiteral("huge photo: 5600 x 5600, %1 bytes of PNG\n")
               .arg(friends.first().imageData.size());
    items.refresh(friends);
    landed();

    // 1. Status changes of another friend.
    QList<double> blocks;
    const int decodesBefore = friendPhotoDecodeCount();
    for (int i = 0; i < changes; ++i) {
        friends[1].status = QStringLiteral("status %1").arg(i);
        QElapsedTimer timer;
        timer.start();
        items.refresh(friends);
        blocks.append(double(timer.nsecsElapsed()) / 1e6);
        landed();
    }
    out << QStringLiteral("status change of another friend: main thread %1 ms median, %2 ms "
                          "max; %3 photo decodes over %4 changes\n")
               .arg(bench::percentile(blocks, 0.5), 0, 'f', 3)
               .arg(bench::percentile(blocks, 1.0), 0, 'f', 3)
               .arg(friendPhotoDecodeCount() - decodesBefore)
               .arg(changes);

    // 2. The huge photo changes (another flat colour).
    friends[0].imageData = flatPng({5600, 5600}, Qt::green);
    const int decodesBeforePhoto = friendPhotoDecodeCount();
    QElapsedTimer timer;
    timer.start();
    items.refresh(friends);
    const double block = double(timer.nsecsElapsed()) / 1e6;
    landed();
    const double total = double(timer.nsecsElapsed()) / 1e6;
    out << QStringLiteral("huge photo changed: main thread %1 ms, shown after %2 ms, %3 photo "
                          "decode(s)\n")
               .arg(block, 0, 'f', 3)
               .arg(total, 0, 'f', 1)
               .arg(friendPhotoDecodeCount() - decodesBeforePhoto);
    return 0;
}
