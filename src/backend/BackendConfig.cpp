/*
 * Turns a line of text from the environment or an INI file into the choice between an embedded
 * SQLite file and a PostgreSQL server. load picks the source and leaves the checking to fromUrl,
 * which takes blank text as the default file but answers text it cannot use with nothing and a
 * message. storeIdentity then reduces the chosen store to a key under which accounts can be kept.
 */
#include "backend/BackendConfig.h"

#include <QDir>
#include <QFileInfo>
#include <QSettings>
#include <QStandardPaths>
#include <QUrl>

QString BackendConfig::defaultSqlitePath()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) +
           QStringLiteral("/Nookling/backend.sqlite3");
}

QString BackendConfig::configFilePath()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
           QStringLiteral("/Nookling/backend.conf");
}

std::optional<BackendConfig> BackendConfig::fromUrl(const QString &text, QString *error)
{
    BackendConfig config;
    const QString url = text.trimmed();
    if (url.isEmpty()) {
        config.sqlitePath = defaultSqlitePath();
        return config;
    }
    if (url.startsWith(QLatin1String("sqlite:"))) {
        // Skips the seven characters of "sqlite:", so "sqlite:/data/a.db" gives "/data/a.db"; a
        // relative path would depend on the working directory.
        const QString path = url.mid(7);
        if (path.isEmpty() || !QDir::isAbsolutePath(path)) {
            if (error)
                *error = QStringLiteral("The sqlite: backend URL needs an absolute file path");
            return std::nullopt;
        }
        // The path becomes part of storeIdentity: "/data/x/../a.db" and "/data/a.db" must give one
        // key, or the same file would get two accounts.
        config.sqlitePath = QDir::cleanPath(path);
        return config;
    }
    if (url.startsWith(QLatin1String("postgresql://")) ||
        url.startsWith(QLatin1String("postgres://"))) {
        // Parsed only to check it; the text itself is kept, with its user, password and options.
        const QUrl parsed(url, QUrl::StrictMode);
        if (!parsed.isValid() || parsed.host().isEmpty()) {
            if (error)
                *error = QStringLiteral("The PostgreSQL backend URL is not valid");
            return std::nullopt;
        }
        config.kind = Kind::Postgresql;
        config.postgresUrl = url;
        return config;
    }
    if (error)
        *error = QStringLiteral("Unknown backend URL: use sqlite:/path or postgresql://...");
    return std::nullopt;
}

std::optional<BackendConfig> BackendConfig::load(const QProcessEnvironment &environment,
                                                 QString *error)
{
    // A variable that is set but empty still wins over the file and selects the default store.
    if (environment.contains(QStringLiteral("NOOKLING_BACKEND_URL")))
        return fromUrl(environment.value(QStringLiteral("NOOKLING_BACKEND_URL")), error);
    const QString file = configFilePath();
    if (QFileInfo::exists(file)) {
        QSettings settings(file, QSettings::IniFormat);
        return fromUrl(settings.value(QStringLiteral("url")).toString(), error);
    }
    return fromUrl(QString(), error);
}

QString BackendConfig::storeIdentity() const
{
    if (kind == Kind::Sqlite)
        return QStringLiteral("sqlite:") + sqlitePath;
    QUrl url(postgresUrl);
    const int port = url.port(5432);
    return QStringLiteral("postgresql://%1:%2%3").arg(url.host()).arg(port).arg(url.path());
}

QString BackendConfig::updateUrl(const QProcessEnvironment &environment)
{
    // Set but empty, the variable hides the file's key and the result is empty.
    if (environment.contains(QStringLiteral("NOOKLING_UPDATE_URL")))
        return environment.value(QStringLiteral("NOOKLING_UPDATE_URL")).trimmed();
    const QString file = configFilePath();
    if (!QFileInfo::exists(file))
        return {};
    QSettings settings(file, QSettings::IniFormat);
    return settings.value(QStringLiteral("update_url")).toString().trimmed();
}
