// nookling-backend-setup: installs or migrates the networked store's schema on
// a PostgreSQL server (see backend/PostgresEngine.h).
//
//   export NOOKLING_ADMIN_URL=postgresql://<superuser>:<pw>@host:port/nookling
//   export NOOKLING_SIGNUP_PASSWORD=<password for nookling_signup>
//   nookling-backend-setup
//
// Both come from the environment, not the command line, so that neither
// shows in the process list. Without NOOKLING_SIGNUP_PASSWORD the signup
// role keeps its password. Safe to run again.

#include "backend/PostgresEngine.h"

#include <QCoreApplication>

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
    QString error;
    if (!PostgresEngine::installSchema(adminUrl, qEnvironmentVariable("NOOKLING_SIGNUP_PASSWORD"),
                                       &error)) {
        std::fprintf(stderr, "nookling-backend-setup: %s\n", qPrintable(error));
        return 1;
    }
    return 0;
}
