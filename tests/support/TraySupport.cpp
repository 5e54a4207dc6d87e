/*
 * Finds out how the desktop's tray presents a StatusItem: its place, its readable tooltip and its
 * registration. Place and registration depend on other processes, so those checks keep handling
 * events while they wait. The functions share no state.
 */
#include "TraySupport.h"

#include "app/StatusItem.h"
#include "platform/StatusNotifierItem.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QElapsedTimer>
#include <QTest>
#include <QTextDocument>

QRect settledGeometry(const StatusItem *item)
{
    QRect last = item->geometry();
    QElapsedTimer stable, overall;
    stable.start();
    overall.start();
    // The place must stay unchanged and not empty for 500 ms. An empty one restarts that clock, so
    // an item without a place takes the full 10 seconds, after which the latest value is returned.
    while (stable.elapsed() < 500 && overall.elapsed() < 10000) {
        QTest::qWait(50);
        const QRect now = item->geometry();
        if (now != last || now.isEmpty()) {
            last = now;
            stable.restart();
        }
    }
    return last;
}

QString toolTipAsShown(const StatusItem *item)
{
    const QString sent = item->trayIcon()->toolTip();
    // Plain text skips the HTML parser, which would merge its line breaks and repeated spaces.
    if (!Qt::mightBeRichText(sent))
        return sent;
    QTextDocument document;
    document.setHtml(sent);
    return document.toPlainText();
}

bool isRegisteredWithWatcher(const StatusItem *item)
{
    const StatusNotifierItem *notifier = item->trayIcon()->notifierItem();
    if (!notifier || notifier->serviceName().isEmpty())
        return false;
    QDBusMessage get = QDBusMessage::createMethodCall(
        QStringLiteral("org.kde.StatusNotifierWatcher"), QStringLiteral("/StatusNotifierWatcher"),
        QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
    get << QStringLiteral("org.kde.StatusNotifierWatcher")
        << QStringLiteral("RegisteredStatusNotifierItems");
    // The item answers on this thread: the call must let events through.
    const QDBusMessage reply = QDBusConnection::sessionBus().call(get, QDBus::BlockWithGui, 5000);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
        return false;
    // Properties.Get wraps the value in a variant, which is opened before the list can be read.
    const QStringList items =
        qvariant_cast<QDBusVariant>(reply.arguments().constFirst()).variant().toStringList();
    for (const QString &entry : items)
        if (entry.section(QLatin1Char('/'), 0, 0) == notifier->serviceName())
            return true;
    return false;
}
