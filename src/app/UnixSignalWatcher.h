#pragma once

#include <QObject>

class QSocketNotifier;

// Turns SIGTERM (sent by the session at logout) and SIGINT into a Qt signal on
// the main thread, so that they end the application through its normal quit
// path. Only one watcher may exist.
class UnixSignalWatcher : public QObject
{
    Q_OBJECT

public:
    explicit UnixSignalWatcher(QObject *parent = nullptr);
    ~UnixSignalWatcher() override;

signals:
    void terminationRequested(int signalNumber);

private:
    static void handle(int signalNumber);
    QSocketNotifier *m_notifier = nullptr;
};
