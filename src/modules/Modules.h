#pragma once

#include "BuildInfo.h"

#include <QString>

// The parts of Nookling that need large libraries an idle Nookling never
// uses (the PostgreSQL client and its TLS, Kerberos and LDAP libraries; the
// camera and OpenCV; Qt's network stack) are built as modules of their own,
// loaded the first time they are needed. Each module registers its entry as
// it is loaded; an executable that links a module's code directly (the tests,
// the tools) has it registered at start-up and loads nothing.
//
// The installed modules live in NOOKLING_MODULE_DIRECTORY relative to the
// executable's folder (lib/<arch>/nookling beside bin/), the same in the
// build tree. A module is used only when it comes from the same build as the
// executable: one replaced by an upgrade while an older Nookling runs is
// refused instead of called with another layout of its types.
namespace Modules {

// Called by a module's own code as it is loaded: `entry` (a module-specific
// table of functions, static for the whole process) becomes the answer to
// entry(name). `build` is the module's BuildInfo::buildId.
void provide(const char *name, const void *entry, const char *build);

// The entry of module `name`, loading it on first use. Null when it cannot
// be loaded, with *error saying why (the same answer on later calls, without
// trying again). Safe to call from any thread.
const void *entry(const char *name, QString *error = nullptr);

template <typename Entry> const Entry *load(const char *name, QString *error = nullptr)
{
    return static_cast<const Entry *>(entry(name, error));
}

// Where module `name` is looked for.
QString path(const char *name);

} // namespace Modules

// Registers `entry` (an object of static storage duration) as module `name`
// when the code containing it is loaded.
#define NOOKLING_MODULE(name, entry)                                                               \
    namespace {                                                                                    \
    const bool nooklingModuleRegistered =                                                          \
        (Modules::provide(name, &(entry), BuildInfo::buildId), true);                              \
    }
