#include "backend/Backend.h"
#include "backend/PostgresEngine.h"
#include "backend/SqliteEngine.h"

Backend::EngineFactory Backend::engineFactory(const BackendConfig &config)
{
    if (config.kind == BackendConfig::Kind::Postgresql) {
        const QString url = config.postgresUrl;
        return [url] { return std::unique_ptr<StorageEngine>(new PostgresEngine(url)); };
    }
    const QString path = config.sqlitePath;
    return [path] { return std::unique_ptr<StorageEngine>(new SqliteEngine(path)); };
}

std::unique_ptr<Backend> Backend::create(const BackendConfig &config,
                                         const QString &profileDirectory, QObject *parent)
{
    return std::make_unique<Backend>(engineFactory(config), config.storeIdentity(),
                                     profileDirectory, parent);
}
