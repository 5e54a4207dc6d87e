/*
 * Asks GNOME's Mutter for the idle time: it builds the GetIdletime call and leaves the sending and
 * the answer to callIdleMilliseconds.
 */
#include "platform/MutterIdleSource.h"

#include "platform/DBusIdleCall.h"

MutterIdleSource::MutterIdleSource(QDBusConnection bus) : m_bus(std::move(bus)) {}

void MutterIdleSource::idleSeconds(QObject *context, std::function<void(double)> reply)
{
    callIdleMilliseconds(
        m_bus,
        QDBusMessage::createMethodCall(
            QString::fromLatin1(service), QStringLiteral("/org/gnome/Mutter/IdleMonitor/Core"),
            QStringLiteral("org.gnome.Mutter.IdleMonitor"), QStringLiteral("GetIdletime")),
        context, std::move(reply));
}
