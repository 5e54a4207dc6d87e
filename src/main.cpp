#include "BuildInfo.h"
#include "app/AppDelegate.h"
#include "app/AutomationService.h"
#include "app/Profile.h"
#include "app/UnixSignalWatcher.h"
#include "backend/Backend.h"
#include "backend/BackendConfig.h"
#include "backend/StoreSession.h"
#include "backend/UnavailableBackend.h"
#include "diagnostics/DebugLog.h"
#include "platform/FreedesktopNotifier.h"
#include "platform/SystemActivityPlatform.h"
#include "platform/WaylandSession.h"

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

// The options and what --help says about them and about the environment.
struct CommandLine
{
    QCommandLineParser parser;
    const QCommandLineOption help = parser.addHelpOption();
    const QCommandLineOption version = parser.addVersionOption();
    const QCommandLineOption profile{
        QStringLiteral("profile"),
        QStringLiteral("Run the independent profile <name>: 1 to 32 letters, digits, - or _."),
        QStringLiteral("name")};

    CommandLine()
    {
        parser.setApplicationDescription(QStringLiteral(
            "Your friends in your tray.\n"
            "\n"
            "Environment:\n"
            "  NOOKLING_PROFILE      the profile to run when --profile is not given\n"
            "  NOOKLING_BACKEND_URL  where friends meet: sqlite:/path/file.sqlite3 or\n"
            "                        postgresql://USER:PASSWORD@HOST:PORT/DATABASE\n"
            "                        (default: the url key of ~/.config/Nookling/backend.conf,\n"
            "                        else the embedded store in ~/.local/share/Nookling)\n"
            "  NOOKLING_UPDATE_URL   the release feed \"Check for Updates...\" reads, an\n"
            "                        http(s) address (default: the update_url key of\n"
            "                        ~/.config/Nookling/backend.conf)"));
        parser.addOption(profile);
    }

    bool asksForHelpOrVersion() const
    {
        return parser.isSet(help) || parser.isSet(QStringLiteral("help-all")) ||
               parser.isSet(version);
    }
};

QString versionText()
{
    QString text = QString::fromUtf8(BuildInfo::version);
    if (const QString build = QString::fromUtf8(BuildInfo::buildNumber); !build.isEmpty())
        text += QStringLiteral(" (build %1)").arg(build);
    return text;
}

// Says what was wrong with the command line; the caller exits with 2.
int refuseCommandLine(const QString &problem)
{
    std::fprintf(stderr, "nookling: %s\nTry 'nookling --help' for the options.\n",
                 qPrintable(problem));
    return 2;
}

} // namespace

int main(int argc, char *argv[])
{
    QApplication::setApplicationName(QStringLiteral("Nookling"));
    QApplication::setDesktopFileName(QString::fromUtf8(BuildInfo::appId));

    // --help and --version are answered before the window system is reached,
    // so that they work without a display.
    {
        QStringList arguments;
        for (int i = 0; i < argc; ++i)
            arguments.append(QString::fromLocal8Bit(argv[i]));
        CommandLine early;
        const bool understood = early.parser.parse(arguments);
        if (understood && early.asksForHelpOrVersion()) {
            QCoreApplication core(argc, argv);
            QCoreApplication::setApplicationVersion(versionText());
            early.parser.process(core); // prints and exits
            return 0;
        }
        // Without any window system the toolkit's options cannot be what
        // was meant, and the application could not start to say so.
        if (!understood && qEnvironmentVariableIsEmpty("DISPLAY") &&
            qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY") &&
            qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
            return refuseCommandLine(early.parser.errorText());
    }

    // In a Wayland session the windows go through Xwayland where it exists.
    const QString displayChoice = WaylandSession::choosePlatform();
    QApplication app(argc, argv);
    QApplication::setApplicationVersion(QString::fromUtf8(BuildInfo::version));
    // A tray application: closing its last window does not end it.
    QApplication::setQuitOnLastWindowClosed(false);

    // The toolkit has taken its own options (-platform, -display, ...) by now.
    CommandLine commandLine;
    if (!commandLine.parser.parse(QApplication::arguments()))
        return refuseCommandLine(commandLine.parser.errorText());
    if (!commandLine.parser.positionalArguments().isEmpty())
        return refuseCommandLine(QStringLiteral("Unexpected argument '%1'.")
                                     .arg(commandLine.parser.positionalArguments().constFirst()));
    if (commandLine.asksForHelpOrVersion()) {
        QCoreApplication::setApplicationVersion(versionText());
        commandLine.parser.process(app); // prints and exits
        return 0;
    }

    QString error;
    const QCommandLineParser &parser = commandLine.parser;
    const std::optional<Profile> profile =
        Profile::select(parser.isSet(commandLine.profile)
                            ? std::optional<QString>(parser.value(commandLine.profile))
                            : std::nullopt,
                        QProcessEnvironment::systemEnvironment(), &error);
    if (!profile) {
        std::fprintf(stderr, "nookling: %s\n", qPrintable(error));
        return 2;
    }

    if (!displayChoice.isEmpty())
        DebugLog::log(displayChoice);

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
