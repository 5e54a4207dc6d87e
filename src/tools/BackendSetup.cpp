// nookling-backend-setup: installs or migrates the networked store's schema on
// a PostgreSQL server (see backend/PostgresEngine.h and
// backend/postgres/schema.sql).
//
//   export NOOKLING_ADMIN_URL=postgresql://<superuser>:<pw>@host:port/nookling
//   export NOOKLING_SIGNUP_PASSWORD=<password for nookling_signup>
//   nookling-backend-setup [--set <limit>=<number>]...
//   nookling-backend-setup --status
//
// Both secrets come from the environment, not the command line, so that
// neither shows in the process list. Without NOOKLING_SIGNUP_PASSWORD the
// signup role keeps its password. --set changes one of the server's limits
// (the keys of nookling.settings, e.g. --set accounts_per_hour=120); limits
// not named keep their current values. It also schedules the server's own
// upkeep with pg_cron where the server has the extension (see
// PostgresEngine::scheduleUpkeep), and says what the host must do where it
// does not. Safe to run again. --status only reports what the store holds and
// when its upkeep ran.

#include "backend/PostgresEngine.h"

#include <QCoreApplication>
#include <QRegularExpression>
#include <QStringList>

#include <cmath>
#include <cstdio>

int main(int argc, char **argv)
{
    QCoreApplication application(argc, argv);
    const QString adminUrl = qEnvironmentVariable("NOOKLING_ADMIN_URL");
    if (adminUrl.isEmpty()) {
        std::fprintf(stderr, "nookling-backend-setup: set NOOKLING_ADMIN_URL (and "
                             "NOOKLING_SIGNUP_PASSWORD) in the environment\n");
        return 2;
    }
    QMap<QString, double> settings;
    const QStringList arguments = application.arguments().mid(1);
    if (arguments == QStringList{QStringLiteral("--status")}) {
        const Outcome<QStringList> status = PostgresEngine::serverStatus(adminUrl);
        if (!status.ok()) {
            std::fprintf(stderr, "nookling-backend-setup: %s\n",
                         qPrintable(status.error().description));
            return 1;
        }
        for (const QString &line : status.value())
            std::printf("%s\n", qPrintable(line));
        return 0;
    }
    static const QRegularExpression setting(QStringLiteral("^([a-z_0-9]{1,64})=([0-9.]{1,20})$"));
    for (qsizetype i = 0; i < arguments.size(); ++i) {
        const QRegularExpressionMatch match =
            arguments[i] == QLatin1String("--set") && i + 1 < arguments.size()
                ? setting.match(arguments[++i])
                : QRegularExpressionMatch();
        bool numeric = false;
        const double value = match.hasMatch() ? match.captured(2).toDouble(&numeric) : 0;
        if (!match.hasMatch() || !numeric || !std::isfinite(value)) {
            std::fprintf(stderr, "nookling-backend-setup: usage: nookling-backend-setup "
                                 "[--set <limit>=<number>]... | --status\n");
            return 2;
        }
        settings.insert(match.captured(1), value);
    }
    QString error;
    if (!PostgresEngine::installSchema(adminUrl, qEnvironmentVariable("NOOKLING_SIGNUP_PASSWORD"),
                                       &error, settings)) {
        std::fprintf(stderr, "nookling-backend-setup: %s\n", qPrintable(error));
        return 1;
    }
    // What was done and what comes next; never a password or the URL.
    QStringList done{QStringLiteral("the schema is installed and up to date")};
    done << (qEnvironmentVariableIsEmpty("NOOKLING_SIGNUP_PASSWORD")
                 ? QStringLiteral("the sign-up role nookling_signup keeps its password")
                 : QStringLiteral("the sign-up role nookling_signup has the password "
                                  "from NOOKLING_SIGNUP_PASSWORD"));
    for (auto it = settings.cbegin(); it != settings.cend(); ++it)
        done << QStringLiteral("%1 is now %2").arg(it.key()).arg(it.value());
    QString upkeep;
    const auto scheduled = PostgresEngine::scheduleUpkeep(adminUrl, &upkeep);
    if (!scheduled.ok()) {
        std::fprintf(stderr, "nookling-backend-setup: scheduling the upkeep failed: %s\n",
                     qPrintable(scheduled.error().description));
        return 1;
    }
    done << upkeep;
    std::printf("nookling-backend-setup: done: %s.\n"
                "Next: open the server to friends over TLS only, check it from a friend's "
                "machine, then give each friend the sign-up URL (the README's \"Friends on "
                "different machines\", steps 2 to 4).\n",
                qPrintable(done.join(QStringLiteral("; "))));
    return 0;
}
