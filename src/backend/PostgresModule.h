#pragma once

#include "backend/StorageEngine.h"

#include <memory>

// The networked store's engine lives in the "postgres" module (see
// modules/Modules.h): the PostgreSQL client library and the TLS, Kerberos and
// LDAP libraries it brings are loaded only by a Nookling whose store is a
// PostgreSQL server.
struct PostgresModule
{
    static constexpr const char *name = "postgres";
    // A PostgresEngine for `url`.
    std::unique_ptr<StorageEngine> (*createEngine)(const QString &url);
};
