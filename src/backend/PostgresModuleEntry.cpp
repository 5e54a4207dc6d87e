/*
 * Registers, under the module's name, a constant table whose one function builds a PostgresEngine
 * for a URL.
 */
#include "backend/PostgresModule.h"

#include "backend/PostgresEngine.h"
#include "modules/Modules.h"

namespace {

const PostgresModule postgresModule{
    [](const QString &url) -> std::unique_ptr<StorageEngine> {
        return std::make_unique<PostgresEngine>(url);
    },
};

} // namespace

NOOKLING_MODULE(PostgresModule::name, postgresModule)
