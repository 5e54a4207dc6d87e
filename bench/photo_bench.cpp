// The profile photo's image work, measured:
//   photo_bench                  1280 x 960 photo -> stored PNG through PhotoFlow:
//                                median time, longest main-thread block, and the
//                                cut-out's intersection over union with the
//                                hand-drawn person mask of the astronaut photo
//   photo_bench --no-face        the same with a photo without a face
//   photo_bench --stickers DIR   the sticker of each test photo, as PNG files in DIR
//   photo_bench --file [W H]     "Choose a Photo…" with a 4000 x 3000 JPEG: file ->
//                                crop window painted -> "Use This Crop" -> stored PNG,
//                                and the longest main-thread block on the way
#include "model/FriendStore.h"
#include "model/PngData.h"
#include "model/Preferences.h"
#include "photo/ManualCropView.h"
#include "photo/PhotoFlow.h"
#include "photo/PhotoProcessing.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QPainter>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>

#include <opencv2/core.hpp>

#include <algorithm>
#include <cstdio>

namespace {

const QString dataDir = QStringLiteral(NOOKLING_BENCH_DATA);

// The astronaut portrait enlarged to fill the height of a 1280 x 960 camera
// frame, the sides filled with its own edge colours.
QImage cameraFrame()
{
    const QImage portrait(dataDir + QStringLiteral("/astronaut.png"));
    QImage frame(1280, 960, QImage::Format_RGB32);
    QPainter painter(&frame);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.drawImage(QRect(0, 0, 160, 960), portrait, QRect(0, 0, 1, 512));
    painter.drawImage(QRect(1120, 0, 160, 960), portrait, QRect(511, 0, 1, 512));
    painter.drawImage(QRect(160, 0, 960, 960), portrait);
    return frame;
}

double iouWithReference()
{
    const QImage reference = QImage(dataDir + QStringLiteral("/astronaut-person-mask.png"))
                                 .convertToFormat(QImage::Format_Grayscale8);
    const std::optional<cv::Mat> mask =
        PhotoProcessing::personMask(QImage(dataDir + QStringLiteral("/astronaut.png")));
    if (reference.isNull() || !mask)
        return 0;
    long inter = 0, uni = 0;
    for (int y = 0; y < reference.height(); ++y) {
        const uchar *r = reference.constScanLine(y);
        const uchar *m = mask->ptr<uchar>(y);
        for (int x = 0; x < reference.width(); ++x) {
            const bool a = r[x] > 127, b = m[x] > 127;
            inter += a && b;
            uni += a || b;
        }
    }
    return uni ? double(inter) / double(uni) : 0;
}

int renderStickers(const QString &folder)
{
    QDir().mkpath(folder);
    const QStringList photos =
        QDir(dataDir).entryList({QStringLiteral("*.png")}, QDir::Files, QDir::Name);
    for (const QString &name : photos) {
        if (name.contains(QStringLiteral("mask")))
            continue;
        const std::optional<QImage> sticker =
            PhotoProcessing::processCapturedPhoto(QImage(dataDir + QLatin1Char('/') + name));
        if (!sticker)
            continue;
        QImage image = *sticker;
        image.setDevicePixelRatio(1);
        const QString out = folder + QStringLiteral("/sticker-") + name;
        image.save(out);
        std::printf("%s (%dx%d)\n", qPrintable(out), image.width(), image.height());
    }
    // The mask next to the photo, for looking at the cut-out's mistakes.
    const std::optional<cv::Mat> mask =
        PhotoProcessing::personMask(QImage(dataDir + QStringLiteral("/astronaut.png")));
    if (mask) {
        QImage grey(mask->cols, mask->rows, QImage::Format_Grayscale8);
        for (int y = 0; y < mask->rows; ++y)
            std::copy_n(mask->ptr<uchar>(y), mask->cols, grey.scanLine(y));
        grey.save(folder + QStringLiteral("/mask-astronaut.png"));
    }
    return 0;
}

// The longest stretch of the main thread without running its event loop: a
// 1 ms timer that notes the gaps between its ticks.
class BlockMeter
{
public:
    BlockMeter()
    {
        m_clock.start();
        m_ticker.setTimerType(Qt::PreciseTimer);
        QObject::connect(&m_ticker, &QTimer::timeout, [this] {
            const qint64 now = m_clock.nsecsElapsed();
            m_longest = std::max(m_longest, now - m_last);
            m_last = now;
        });
    }
    void start()
    {
        m_last = m_clock.nsecsElapsed();
        m_longest = 0;
        m_ticker.start(1);
    }
    double stopMs()
    {
        m_ticker.stop();
        return m_longest / 1e6;
    }

private:
    QElapsedTimer m_clock;
    QTimer m_ticker;
    qint64 m_last = 0, m_longest = 0;
};

// A JPEG of the astronaut on a wide background, as a phone takes.
QString largeJpeg(const QString &folder, QSize size)
{
    QImage photo(size, QImage::Format_RGB32);
    photo.fill(QColor(90, 120, 150));
    QPainter painter(&photo);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    const int edge = size.height() * 2 / 3;
    painter.drawImage(QRect((size.width() - edge) / 2, size.height() / 6, edge, edge),
                      QImage(dataDir + QStringLiteral("/astronaut.png")));
    painter.end();
    const QString path = folder + QStringLiteral("/large.jpg");
    photo.save(path, "JPEG", 90);
    return path;
}

int chooseFileRounds(QSize size)
{
    QTemporaryDir home;
    Preferences preferences(home.path() + QStringLiteral("/prefs.ini"));
    FriendStore store(home.path(), preferences);
    PhotoFlow flow(store);
    const QString path = largeJpeg(home.path(), size);
    QEventLoop loop;
    QObject::connect(&flow, &PhotoFlow::photoStored, &loop, &QEventLoop::quit);
    int failures = 0;
    QObject::connect(&flow, &PhotoFlow::photoFailed, &loop, [&](const QString &message) {
        std::printf("failed: %s\n", qPrintable(message));
        ++failures;
        loop.quit();
    });
    // The crop window's "Use This Crop" once it has been painted.
    BlockMeter block;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        QWidget *window = cropWindow();
        auto *view = window ? window->findChild<ManualCropView *>() : nullptr;
        if (!view || !window->isVisible() || !view->initialized())
            return;
        poll.stop();
        QTimer::singleShot(50, view->useButton(), &QPushButton::click);
    });
    const int rounds = 6;
    QList<double> times, blocks;
    for (int i = 0; i <= rounds; ++i) {
        QElapsedTimer round;
        round.start();
        block.start();
        poll.start(5);
        flow.usePhotoFile(path);
        loop.exec();
        const double blocked = block.stopMs();
        if (i == 0)
            continue; // loads the face cascade and warms the thread pool
        times << round.nsecsElapsed() / 1e6 - 50;
        blocks << blocked;
    }
    std::sort(times.begin(), times.end());
    std::sort(blocks.begin(), blocks.end());
    std::printf("%dx%d JPEG -> crop window -> stored PNG, %d rounds: median %.1f ms "
                "(without the 50 ms before the click)\n",
                size.width(), size.height(), rounds, times.at(rounds / 2));
    std::printf("longest main-thread block: median %.1f ms, worst %.1f ms (goal: under 16 ms)\n",
                blocks.at(rounds / 2), blocks.last());
    return failures == 0 ? 0 : 1;
}

} // namespace

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    const QStringList args = app.arguments();
    const int stickers = args.indexOf(QStringLiteral("--stickers"));
    if (stickers > 0 && stickers + 1 < args.size())
        return renderStickers(args.at(stickers + 1));
    if (const int file = args.indexOf(QStringLiteral("--file")); file > 0) {
        QSize size(4000, 3000);
        if (file + 2 < args.size())
            size = QSize(args.at(file + 1).toInt(), args.at(file + 2).toInt());
        return chooseFileRounds(size);
    }

    QTemporaryDir home;
    Preferences preferences(home.path() + QStringLiteral("/prefs.ini"));
    FriendStore store(home.path(), preferences);
    PhotoFlow flow(store);
    // --no-face: the coffee cup, which has none, at the same size.
    const bool noFace = args.contains(QStringLiteral("--no-face"));
    const QImage frame =
        noFace ? QImage(dataDir + QStringLiteral("/coffee.png"))
                     .scaled(1280, 960, Qt::IgnoreAspectRatio, Qt::SmoothTransformation)
                     .convertToFormat(QImage::Format_RGB32)
               : cameraFrame();

    // The main thread's longest stretch without running its event loop: a
    // 1 ms timer that notes the gaps between its ticks.
    QElapsedTimer clock;
    clock.start();
    qint64 lastTick = clock.nsecsElapsed();
    qint64 longestGap = 0;
    QTimer ticker;
    ticker.setTimerType(Qt::PreciseTimer);
    QObject::connect(&ticker, &QTimer::timeout, [&] {
        const qint64 now = clock.nsecsElapsed();
        longestGap = std::max(longestGap, now - lastTick);
        lastTick = now;
    });

    const int rounds = 15;
    QList<double> times;
    QEventLoop loop;
    QObject::connect(&flow, &PhotoFlow::photoStored, &loop, &QEventLoop::quit);
    QObject::connect(&flow, &PhotoFlow::photoFailed, &loop, &QEventLoop::quit);
    // One round to load the cascade and warm the thread pool.
    flow.handlePhotoTaken(frame);
    loop.exec();
    ticker.start(1);
    for (int i = 0; i < rounds; ++i) {
        QElapsedTimer round;
        round.start();
        lastTick = clock.nsecsElapsed();
        flow.handlePhotoTaken(frame);
        loop.exec();
        times << round.nsecsElapsed() / 1e6;
    }
    ticker.stop();
    std::sort(times.begin(), times.end());
    std::printf("1280x960 photo%s -> stored PNG, %d rounds: median %.1f ms (min %.1f, max "
                "%.1f)\n",
                noFace ? " without a face" : "", rounds, times.at(rounds / 2), times.first(),
                times.last());
    std::printf("longest main-thread block meanwhile: %.1f ms (1 ms timer)\n", longestGap / 1e6);
    std::printf("stored PNG: %lld bytes\n",
                qlonglong(store.userPhoto() ? store.userPhoto()->size() : 0));
    // The steps of a round apart, on this thread.
    QList<double> processing, encoding;
    for (int i = 0; i < 5; ++i) {
        QElapsedTimer step;
        step.start();
        const std::optional<QImage> sticker = PhotoProcessing::processCapturedPhoto(frame);
        processing << step.nsecsElapsed() / 1e6;
        step.restart();
        if (sticker)
            pngData(*sticker);
        encoding << step.nsecsElapsed() / 1e6;
    }
    std::sort(processing.begin(), processing.end());
    std::sort(encoding.begin(), encoding.end());
    std::printf("of which: face, crop and cut-out %.1f ms, PNG encoding %.1f ms (medians)\n",
                processing.at(2), encoding.at(2));
    if (!noFace)
        std::printf("cut-out IoU with the hand-drawn astronaut mask: %.3f\n", iouWithReference());
    return 0;
}
