// What a save of the friends list costs: 50 friends with 30 KB pictures
// (about 2 MB of friends.json).
//
// - main thread: the time FriendStore::save() holds its caller (the list is
//   handed to the writing thread), with the writer idle and while it is still
//   writing the previous save;
// - encoding: encodeFriendList() alone;
// - write and sync: the same bytes written atomically (QSaveFile) alone;
// - on disk: from save() until the file is written.
#include "model/FriendStore.h"
#include "model/Preferences.h"

#include "BenchSupport.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QRandomGenerator>
#include <QSaveFile>
#include <QTemporaryDir>
#include <QUuid>

#include <cstdio>

namespace {

constexpr int friendCount = 50;
constexpr int pictureBytes = 30 * 1024;
constexpr int rounds = 40;

QList<Friend> sampleFriends()
{
    QList<Friend> friends;
    QRandomGenerator generator(14);
    for (int i = 0; i < friendCount; ++i) {
        Friend f;
        f.id = QUuid::createUuid();
        f.name = QStringLiteral("Friend %1").arg(i);
        // Random bytes: as large as a compressed picture of that size.
        f.imageData.resize(pictureBytes);
        for (char &byte : f.imageData)
            byte = char(generator.bounded(256));
        f.remoteUserId = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
        f.status = QStringLiteral("at the lake \u2615");
        f.statusUpdatedAt = Timestamp::now();
        f.presenceState = QStringLiteral("active");
        f.lastSeenAt = Timestamp::now();
        f.mouseDistanceToday = 12345.678 + i;
        f.activeMinutesToday = 42 + i;
        f.photoURL = QStringLiteral("nookling-file:photos/%1.png").arg(*f.remoteUserId);
        friends.append(f);
    }
    return friends;
}

double millisecondsSince(const QElapsedTimer &timer)
{
    return double(timer.nsecsElapsed()) / 1e6;
}

void printFigure(const char *what, const QList<double> &samples)
{
    std::printf("%-44s median %7.3f ms   p90 %7.3f ms   max %7.3f ms\n", what,
                bench::percentile(samples, 0.5), bench::percentile(samples, 0.9),
                bench::percentile(samples, 1.0));
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QTemporaryDir directory;
    if (!directory.isValid()) {
        std::fprintf(stderr, "no temporary folder\n");
        return 1;
    }
    Preferences preferences(directory.filePath(QStringLiteral("settings.ini")));
    FriendStore store(directory.path(), preferences);
    QList<Friend> friends = sampleFriends();

    const QByteArray json = encodeFriendList(friends).value();
    std::printf("%d friends, %d KB pictures: friends.json is %.2f MB\n", friendCount,
                pictureBytes / 1024, double(json.size()) / (1024.0 * 1024.0));

    QList<double> encode, writeAlone, blockedIdle, blockedBusy, onDisk;
    for (int round = 0; round < rounds; ++round) {
        QElapsedTimer timer;
        timer.start();
        const std::optional<QByteArray> encoded = encodeFriendList(friends);
        encode.append(millisecondsSince(timer));
        if (!encoded)
            return 1;

        timer.start();
        QSaveFile file(directory.filePath(QStringLiteral("alone.json")));
        if (!file.open(QIODevice::WriteOnly) || file.write(*encoded) != encoded->size() ||
            !file.commit())
            return 1;
        writeAlone.append(millisecondsSince(timer));

        // A presence update of one friend, then the save, as the shell does.
        friends[round % friendCount].mouseDistanceToday = round;
        timer.start();
        store.setFriends(friends);
        store.save();
        blockedIdle.append(millisecondsSince(timer));
        // The next update arrives while that save is still being written.
        friends[(round + 1) % friendCount].activeMinutesToday = round;
        timer.start();
        store.setFriends(friends);
        store.save();
        blockedBusy.append(millisecondsSince(timer));
        if (!store.waitForSaves(10000))
            return 1;
        onDisk.append(millisecondsSince(timer));
    }

    printFigure("main thread blocked by save (writer idle)", blockedIdle);
    printFigure("main thread blocked by save (writer busy)", blockedBusy);
    printFigure("encoding (encodeFriendList)", encode);
    printFigure("writing and syncing the bytes alone", writeAlone);
    printFigure("save() until the file is written", onDisk);
    return 0;
}
