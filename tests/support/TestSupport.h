#pragma once

#include <QByteArray>
#include <QColor>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QImage>
#include <QRect>
#include <QString>
#include <QTemporaryDir>
#include <QTemporaryFile>
#include <QTimer>
#include <QtMath>

#include <memory>

// Points HOME and the XDG folders at a fresh temporary directory for as long
// as it lives, so that no test touches the real profile.
class TemporaryHome
{
public:
    TemporaryHome();
    ~TemporaryHome();
    TemporaryHome(const TemporaryHome &) = delete;
    TemporaryHome &operator=(const TemporaryHome &) = delete;

    QString path() const { return m_dir.path(); }
    QString dataHome() const;   // XDG_DATA_HOME
    QString configHome() const; // XDG_CONFIG_HOME
    QString runtimeDir() const; // XDG_RUNTIME_DIR

private:
    QTemporaryDir m_dir;
    QByteArray m_saved[5];
    bool m_wasSet[5] = {};
};

// Captures what the process writes to its standard output (file descriptor 1)
// between construction and text().
class StdoutCapture
{
public:
    StdoutCapture();
    ~StdoutCapture();
    StdoutCapture(const StdoutCapture &) = delete;
    StdoutCapture &operator=(const StdoutCapture &) = delete;

    // Stops capturing (if still capturing) and returns everything captured.
    QString text();

private:
    void stop();
    int m_savedFd = -1;
    QTemporaryFile *m_file = nullptr;
    QString m_text;
};

// Full path of a file in tests/data.
QString testDataPath(const QString &name);
QByteArray readTestData(const QString &name);

// The permission bits of `path` itself (a link is not followed); -1 when it
// is absent.
int modeOf(const QString &path);

// Handles events until `condition` holds; false after `timeoutMs`. Unlike
// QTest::qWait and QTRY_*, it does not flush deferred deletions by itself,
// which could delete a finished backend call before the event that resumes its
// awaiting coroutine.
template <typename Condition> bool eventually(Condition condition, int timeoutMs = 20000)
{
    QDeadlineTimer deadline(timeoutMs);
    QTimer tick;
    tick.start(10);
    while (!condition()) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
    return true;
}

// WCAG's contrast of two colours: 1 (none) to 21 (black on white).
inline double contrastRatio(const QColor &a, const QColor &b)
{
    auto luminance = [](const QColor &c) {
        auto channel = [](double v) {
            return v <= 0.04045 ? v / 12.92 : qPow((v + 0.055) / 1.055, 2.4);
        };
        return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) +
               0.0722 * channel(c.blueF());
    };
    const double la = luminance(a), lb = luminance(b);
    return (qMax(la, lb) + 0.05) / (qMin(la, lb) + 0.05);
}

// The contrast of a text rendered in `area` of `image`: the background is the
// colour at the area's top left corner, the text the pixel that differs from
// it most.
inline double renderedTextContrast(const QImage &image, const QRect &area)
{
    const QRect inside = area & image.rect();
    if (inside.isEmpty())
        return 1;
    const QColor background = image.pixelColor(inside.topLeft());
    double best = 1;
    for (int y = inside.top(); y <= inside.bottom(); ++y) {
        for (int x = inside.left(); x <= inside.right(); ++x)
            best = qMax(best, contrastRatio(image.pixelColor(x, y), background));
    }
    return best;
}
