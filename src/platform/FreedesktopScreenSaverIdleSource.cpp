/*
 * Builds the GetSessionIdleTime call to the screensaver service and hands it, with the caller's
 * context and reply callback, to callIdleMilliseconds, the helper the Mutter source uses too; no
 * state of a query is kept here.
 */
#include "platform/FreedesktopScreenSaverIdleSource.h"

#include "platform/DBusIdleCall.h"

FreedesktopScreenSaverIdleSource::FreedesktopScreenSaverIdleSource(QDBusConnection bus)
    : m_bus(std::move(bus))
{
}

void FreedesktopScreenSaverIdleSource::idleSeconds(QObject *context,
                                                   std::function<void(double)> reply)
{
    callIdleMilliseconds(
        m_bus,
        QDBusMessage::createMethodCall(QString::fromLatin1(service), QStringLiteral("/ScreenSaver"),
                                       QStringLiteral("org.freedesktop.ScreenSaver"),
                                       QStringLiteral("GetSessionIdleTime")),
        context, std::move(reply));
}
