#pragma once

#include <QDBusConnection>
#include <QObject>
#include <QTimer>

class QDBusServiceWatcher;

// Which tray the desktop offers now, followed as trays start and stop: a
// StatusNotifierItem host (preferred: it runs wherever a watcher with a host
// is registered), an XEmbed tray (the owner of the X screen's
// _NET_SYSTEM_TRAY selection), or none.
class TrayHostWatcher : public QObject
{
    Q_OBJECT

public:
    enum class Kind { None, Embedded, Notifier };

    explicit TrayHostWatcher(QDBusConnection sessionBus = QDBusConnection::sessionBus(),
                             QObject *parent = nullptr);
    ~TrayHostWatcher() override;

    // The watcher of the process's session bus.
    static TrayHostWatcher &shared();

    Kind kind() const { return m_kind; }
    static QString kindName(Kind kind);

public slots:
    // Looks again (the bus's answer arrives later; the X server's at once).
    void check();

signals:
    void kindChanged(TrayHostWatcher::Kind kind);
    // A StatusNotifierWatcher has (re)appeared: items register with it again.
    void notifierWatcherAppeared();

private:
    void checkNotifierHost();
    bool embeddedTrayRuns() const;
    // What the last answers call for: a notifier host first, then XEmbed.
    Kind wantedKind() const;
    // The X screen is asked often while there is no tray, rarely while the
    // items are in an XEmbed one, never while a notifier host shows them.
    void updatePolling();
    void update();

    QDBusConnection m_bus;
    QDBusServiceWatcher *m_serviceWatcher = nullptr;
    QTimer m_embeddedPoll;
    bool m_notifierHost = false;
    bool m_embedded = false;
    Kind m_kind = Kind::None;
};
