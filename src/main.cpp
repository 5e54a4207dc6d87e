#include "BuildInfo.h"
#include "app/AppDelegate.h"
#include "app/AutomationService.h"
#include "app/Profile.h"
#include "app/UnixSignalWatcher.h"
#include "backend/Backend.h"
#include "backend/BackendConfig.h"
#include "backend/StoreSession.h"
#include "backend/UnavailableBackend.h"
#include "platform/FreedesktopNotifier.h"
#include "platform/SystemActivityPlatform.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QTimer>

#include <cstdio>

namespace {

// The store the configuration names; a misconfiguration is said on standard
// error and leaves the application running without one.
std::unique_ptr<BackendSession> makeBackendSession(const Profile &profile)
{
    QString error;
    const std::optional<BackendConfig> config =
        BackendConfig::load(QProcessEnvironment::systemEnvironment(), &error);
    if (!config) {
        std::fprintf(stderr, "nookling: %s\n", qPrintable(error));
        return std::make_unique<UnavailableBackend>(error);
    }
    const QString directory = profile.backendDir();
    if (directory.isEmpty()) {
        const QString reason = QStringLiteral("No private folder for the backend account");
        std::fprintf(stderr, "nookling: %s\n", qPrintable(reason));
        return std::make_unique<UnavailableBackend>(reason);
    }
    return std::make_unique<StoreSession>(Backend::create(*config, directory),
                                          &systemActivityPlatform);
}

} // namespace

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Nookling"));
    QApplication::setApplicationVersion(QString::fromUtf8(BuildInfo::version));
    QApplication::setDesktopFileName(QString::fromUtf8(BuildInfo::appId));
    // A tray application: closing its last window does not end it.
    QApplication::setQuitOnLastWindowClosed(false);

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Your friends in your tray."));
    parser.addHelpOption();
    parser.addVersionOption();
    const QCommandLineOption profileOption(
        QStringLiteral("profile"),
        QStringLiteral("Run the independent profile <name> (also: NOOKLING_PROFILE)."),
        QStringLiteral("name"));
    parser.addOption(profileOption);
    parser.process(app);

    QString error;
    const std::optional<Profile> profile = Profile::select(
        parser.isSet(profileOption) ? std::optional<QString>(parser.value(profileOption))
                                    : std::nullopt,
        QProcessEnvironment::systemEnvironment(), &error);
    if (!profile) {
        std::fprintf(stderr, "nookling: %s\n", qPrintable(error));
        return 2;
    }

    UnixSignalWatcher signalWatcher;
    QObject::connect(&signalWatcher, &UnixSignalWatcher::terminationRequested, &app,
                     &QCoreApplication::quit);

    AppDelegate delegate(*profile, makeBackendSession(*profile),
                         std::make_unique<FreedesktopNotifier>());
    // Local control for end-to-end tests, only with NOOKLING_AUTOMATION=1.
    const std::unique_ptr<AutomationService> automation =
        AutomationService::createIfEnabled(delegate);
    QObject::connect(&app, &QCoreApplication::aboutToQuit, &delegate,
                     &AppDelegate::applicationWillTerminate);
    QTimer::singleShot(0, &delegate, &AppDelegate::applicationDidFinishLaunching);
    return app.exec();
}
