#pragma once

#include <QByteArray>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QRect>
#include <QString>
#include <QTemporaryDir>
#include <QTemporaryFile>
#include <QTimer>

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
