#pragma once

#include <QElapsedTimer>
#include <QMutex>
#include <QObject>
#include <QString>

// The application's one diagnostic channel: an in-memory text that grows by one
// time-stamped line per event. It exists for the whole process; the debug log
// window only shows it.
class DebugLog : public QObject
{
    Q_OBJECT

public:
    static DebugLog &shared();

    // Appends "[" + seconds since the start time with two decimals + "s] " +
    // message + "\n". The time stamp is taken now, on the calling thread; the
    // append itself is queued to the main thread, so it returns before the line
    // is shown. Safe to call from any thread.
    static void log(const QString &message);

    // Restarts the clock from which time stamps count.
    void restartClock();

    // The whole log text as appended so far (main thread).
    QString text() const { return m_text; }

    // The line `log` would build for `message` logged `seconds` after the start.
    static QString formatLine(double seconds, const QString &message);

signals:
    // Emitted on the main thread after each append, with the appended line.
    void lineAppended(const QString &line);

private:
    DebugLog();
    void append(const QString &line);
    double secondsSinceStart() const;

    mutable QMutex m_clockMutex;
    QElapsedTimer m_startTime;
    QString m_text;
};
