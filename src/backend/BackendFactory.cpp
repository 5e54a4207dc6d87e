/*
 * Turns a configuration into a function that makes the storage engine, and builds the Backend
 * around it. Choosing the kind happens at once, but no module is loaded and no engine made until
 * the worker calls that function in its start. A PostgreSQL module that fails to load still yields
 * an engine, one that answers with the reason, so the failure reaches callers as an ordinary
 * error.
 */
#include "backend/Backend.h"
#include "backend/PostgresModule.h"
#include "backend/SqliteEngine.h"
#include "modules/Modules.h"

namespace {

// The engine of a PostgreSQL store when its module cannot be loaded (an
// incomplete installation): every call fails and says why.
class MissingEngine : public StorageEngine
{
public:
    explicit MissingEngine(QString reason)
        : m_error{BackendError::FailedPrecondition,
                  QStringLiteral("The PostgreSQL module could not be loaded: ") + reason}
    {
        // FailedPrecondition alone does not count as permanent; this flag makes isPermanent true,
        // while isTransient stays false.
        m_error.refusedForGood = true;
    }

    QString kind() const override { return QStringLiteral("postgresql"); }
    // Accounts do not depend on this: create takes the store's identity from the configuration.
    QString storeIdentity() const override { return {}; }
    Completion connect() override { return m_error; }
    // Being never connected sends the worker's ensureReady to connect first, whose error becomes
    // the store problem. Queued writes stay queued, since drainQueue stops before it tries to
    // write one.
    bool isConnected() const override { return false; }
    Outcome<AccountCredentials> createAccount() override { return m_error; }
    Completion signIn(const AccountCredentials &) override { return m_error; }
    Completion deleteAccount() override { return m_error; }
    Outcome<DocumentSnapshot> getDocument(const DocumentPath &) override { return m_error; }
    Completion writeDocument(const DocumentPath &, const FieldMap &, WriteMode,
                             const QString &) override
    {
        return m_error;
    }
    Completion deleteDocument(const DocumentPath &, const QString &) override { return m_error; }
    Outcome<QList<DocumentSnapshot>> runQuery(const Query &) override { return m_error; }
    Completion uploadFile(const QString &, const QByteArray &) override { return m_error; }
    Outcome<QString> downloadUrl(const QString &) override { return m_error; }
    Outcome<QByteArray> downloadFile(const QString &, qint64) override { return m_error; }

private:
    BackendError m_error;
};

} // namespace

Backend::EngineFactory Backend::engineFactory(const BackendConfig &config)
{
    if (config.kind == BackendConfig::Kind::Postgresql) {
        // Copied into the function, which runs later on another thread, when the configuration may
        // be gone.
        const QString url = config.postgresUrl;
        // Loaded on the backend's thread, when the engine is first made.
        return [url]() -> std::unique_ptr<StorageEngine> {
            QString error;
            // On failure the loader's message in error becomes the tail of the description that
            // MissingEngine reports.
            if (const auto *module = Modules::load<PostgresModule>(PostgresModule::name, &error))
                return module->createEngine(url);
            return std::make_unique<MissingEngine>(error);
        };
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
