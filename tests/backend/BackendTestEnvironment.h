#pragma once

#include "backend/BackendConfig.h"

#include <QFile>
#include <QProcessEnvironment>
#include <QString>

// The store a backend test runs against: NOOKLING_TEST_ENGINE = "sqlite" (a
// file in the test's temporary home) or "postgresql" (the throwaway server
// whose URLs the fixture wrote to $NOOKLING_TEST_POSTGRES_ENV).
namespace BackendTestEnvironment {

inline QString engine()
{
    const QString value = qEnvironmentVariable("NOOKLING_TEST_ENGINE");
    return value.isEmpty() ? QStringLiteral("sqlite") : value;
}

// KEY=VALUE lines of the PostgreSQL fixture's env file.
inline QString postgresValue(const QString &key)
{
    QFile file(qEnvironmentVariable("NOOKLING_TEST_POSTGRES_ENV"));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    for (const QByteArray &line : file.readAll().split('\n')) {
        const qsizetype equals = line.indexOf('=');
        if (equals > 0 && QString::fromUtf8(line.left(equals)) == key)
            return QString::fromUtf8(line.mid(equals + 1)).trimmed();
    }
    return {};
}

inline BackendConfig config(const QString &temporaryHome)
{
    BackendConfig config;
    if (engine() == QLatin1String("postgresql")) {
        config.kind = BackendConfig::Kind::Postgresql;
        config.postgresUrl = postgresValue(QStringLiteral("NOOKLING_TEST_POSTGRES_URL"));
    } else {
        config.sqlitePath = temporaryHome + QStringLiteral("/store/backend.sqlite3");
    }
    return config;
}

} // namespace BackendTestEnvironment
