#include "diagnostics/DebugLog.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QMutexLocker>

DebugLog &DebugLog::shared()
{
    // Created on first use and kept to the end of the process; deliberately
    // never destroyed so that late loggers during shutdown stay safe.
    static DebugLog *instance = new DebugLog;
    return *instance;
}

DebugLog::DebugLog()
{
    m_startTime.start();
    if (QCoreApplication *app = QCoreApplication::instance())
        moveToThread(app->thread());
}

QString DebugLog::formatLine(double seconds, const QString &message)
{
    return QStringLiteral("[") + QString::asprintf("%.2f", seconds) + QStringLiteral("s] ") +
           message + QLatin1Char('\n');
}

double DebugLog::secondsSinceStart() const
{
    QMutexLocker locker(&m_clockMutex);
    return double(m_startTime.nsecsElapsed()) / 1e9;
}

void DebugLog::restartClock()
{
    QMutexLocker locker(&m_clockMutex);
    m_startTime.restart();
}

void DebugLog::log(const QString &message)
{
    DebugLog &self = shared();
    const QString line = formatLine(self.secondsSinceStart(), message);
    // Queued even on the main thread: lines appear in call order, one append at
    // a time, after the caller has returned.
    QMetaObject::invokeMethod(
        &self, [line, &self] { self.append(line); }, Qt::QueuedConnection);
}

void DebugLog::append(const QString &line)
{
    m_text += line;
    emit lineAppended(line);
}
