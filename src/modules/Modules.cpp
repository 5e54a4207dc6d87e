#include "modules/Modules.h"

#include "diagnostics/DebugLog.h"

#include <QElapsedTimer>
#include <QFileInfo>
#include <QHash>

#include <dlfcn.h>

#include <mutex>

namespace Modules {
namespace {

struct Registry
{
    // Recursive: a module registers itself (provide) from within dlopen,
    // called with the lock held.
    std::recursive_mutex mutex;
    QHash<QByteArray, const void *> entries;
    // Modules that could not be used, and why; never tried again.
    QHash<QByteArray, QString> failures;
};

Registry &registry()
{
    static Registry instance;
    return instance;
}

QString executableDirectory()
{
    // The running executable, wherever it was started from (symbolic links
    // resolved): the modules are installed relative to it.
    return QFileInfo(QStringLiteral("/proc/self/exe")).canonicalPath();
}

} // namespace

void provide(const char *name, const void *entry, const char *build)
{
    Registry &r = registry();
    const std::lock_guard lock(r.mutex);
    if (qstrcmp(build, BuildInfo::buildId) != 0) {
        r.failures.insert(
            name, QStringLiteral("it is from another build of Nookling (%1, this is "
                                 "%2); restart Nookling after an upgrade")
                      .arg(QString::fromUtf8(build), QString::fromUtf8(BuildInfo::buildId)));
        return;
    }
    r.entries.insert(name, entry);
}

QString path(const char *name)
{
    return executableDirectory() + QStringLiteral("/" NOOKLING_MODULE_DIRECTORY "/nookling-") +
           QString::fromUtf8(name) + QStringLiteral(".so");
}

const void *entry(const char *name, QString *error)
{
    Registry &r = registry();
    const std::lock_guard lock(r.mutex);
    const QByteArray key(name);
    if (const void *found = r.entries.value(key))
        return found;
    if (!r.failures.contains(key)) {
        const QString file = path(name);
        QElapsedTimer timer;
        timer.start();
        // Never closed: its code stays in use for the rest of the process.
        // RTLD_NOW: a symbol the module misses fails here, not when called.
        if (!dlopen(QFile::encodeName(file).constData(), RTLD_NOW | RTLD_LOCAL)) {
            r.failures.insert(key, QString::fromLocal8Bit(dlerror()));
        } else if (r.entries.contains(key)) {
            DebugLog::log(QStringLiteral("Loaded the %1 module (%2 ms)")
                              .arg(QString::fromUtf8(name))
                              .arg(timer.elapsed()));
            return r.entries.value(key);
        } else if (!r.failures.contains(key)) {
            r.failures.insert(key, file + QStringLiteral(" is not a Nookling module"));
        }
        DebugLog::log(QStringLiteral("The %1 module could not be loaded: %2")
                          .arg(QString::fromUtf8(name), r.failures.value(key)));
    }
    if (error)
        *error = r.failures.value(key);
    return nullptr;
}

} // namespace Modules
