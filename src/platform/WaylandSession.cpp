/*
 * Works out the kind of session from environment variables, Qt's platform name and the shared
 * Wayland connection, keeping no state of its own. The checks build on one another, so the
 * connection is asked for only once the environment says Wayland. choosePlatform() acts by setting
 * QT_QPA_PLATFORM, which Qt reads when the application object is built.
 */
#include "platform/WaylandSession.h"

#include "platform/WaylandConnection.h"

#include <QGuiApplication>

namespace WaylandSession {

QString choosePlatform()
{
    if (qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY"))
        return {};
    const QByteArray chosen = qgetenv("QT_QPA_PLATFORM");
    if (!chosen.isEmpty())
        return QStringLiteral("Display: Wayland session, platform '%1' as set")
            .arg(QString::fromLocal8Bit(chosen));
    // Forcing xcb without an X display would keep the application from starting, so the variable
    // stays unset and Qt picks the platform.
    if (qEnvironmentVariableIsEmpty("DISPLAY"))
        return QStringLiteral("Display: Wayland session without Xwayland: windows cannot be "
                              "placed beside the tray");
    qputenv("QT_QPA_PLATFORM", "xcb");
    return QStringLiteral("Display: Wayland session, windows on Xwayland");
}

bool isActive()
{
    return !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY");
}

bool onXwayland()
{
    return isActive() && QGuiApplication::platformName() == QLatin1String("xcb");
}

bool hasLayerShell()
{
    if (!isActive())
        return false;
    WaylandConnection *connection = WaylandConnection::shared();
    return connection && connection->hasLayerShell();
}

bool compositorPlacesWindows()
{
    if (!onXwayland())
        return false;
    WaylandConnection *connection = WaylandConnection::shared();
    return connection && connection->hasLayerShell() && !connection->isKWin();
}

} // namespace WaylandSession
