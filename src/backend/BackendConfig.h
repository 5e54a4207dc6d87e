#pragma once

#include <QProcessEnvironment>
#include <QString>

#include <optional>

// Which document store the application uses. This lies outside the
// application's preferences: NOOKLING_BACKEND_URL in the environment, else the
// "url" key of ~/.config/Nookling/backend.conf, else the embedded store.
//   (empty)                          the embedded store, one SQLite file per OS user
//   sqlite:/path/to/file.sqlite3     an embedded store in another file
//   postgresql://user:pw@host/db     a PostgreSQL server shared by a circle of friends
struct BackendConfig
{
    enum class Kind { Sqlite, Postgresql };

    Kind kind = Kind::Sqlite;
    QString sqlitePath;  // Kind::Sqlite
    QString postgresUrl; // Kind::Postgresql; may hold a password: never log it

    static std::optional<BackendConfig> fromUrl(const QString &url, QString *error);
    static std::optional<BackendConfig> load(const QProcessEnvironment &environment,
                                             QString *error);
    static QString defaultSqlitePath();
    static QString configFilePath();

    // Where the release feed of "Check for Updates..." is: NOOKLING_UPDATE_URL
    // in the environment, else the "update_url" key of the same file; empty
    // when neither is set.
    static QString updateUrl(const QProcessEnvironment &environment);

    // Names the store without secrets: accounts are kept per store.
    QString storeIdentity() const;
};
