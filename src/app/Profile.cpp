/*
 * Settles which profile name applies and turns it into paths below the standard data,
 * configuration and runtime locations. The default profile gets fixed paths, the others paths that
 * contain their name. applicationSupportDir and settingsFile only build strings, while runtimeDir
 * and backendDir also create their folder and return an empty string when that fails.
 */
#include "app/Profile.h"

#include "app/PrivateDirectory.h"

#include <QRegularExpression>
#include <QStandardPaths>

namespace {
const QString environmentName = QStringLiteral("NOOKLING_PROFILE");
} // namespace

bool Profile::isValidName(const QString &name)
{
    // The 32 has to agree with maximumNameLength, which select prints in its message.
    static const QRegularExpression pattern(QStringLiteral("^[A-Za-z0-9_-]{1,32}$"));
    return pattern.match(name).hasMatch();
}

std::optional<Profile> Profile::select(const std::optional<QString> &option,
                                       const QProcessEnvironment &environment, QString *error)
{
    std::optional<QString> name = option;
    // An option given as an empty string still counts as given: it hides the environment variable
    // and selects the default profile.
    if (!name && environment.contains(environmentName))
        name = environment.value(environmentName);
    if (!name || name->isEmpty())
        return Profile();
    if (!isValidName(*name)) {
        if (error)
            *error = QStringLiteral("Invalid profile name \"%1\": use 1 to %2 letters, digits, "
                                    "\"-\" or \"_\"")
                         .arg(*name)
                         .arg(maximumNameLength);
        return std::nullopt;
    }
    return Profile(*name);
}

QString Profile::applicationSupportDir() const
{
    const QString dataHome = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    if (isDefault())
        return dataHome;
    return dataHome + QStringLiteral("/Nookling/profiles/") + m_name;
}

QString Profile::settingsFile() const
{
    const QString configHome =
        QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
        QStringLiteral("/Nookling/");
    if (isDefault())
        return configHome + QStringLiteral("Nookling.conf");
    return configHome + QStringLiteral("profiles/") + m_name + QStringLiteral(".conf");
}

QString Profile::runtimeDir() const
{
    const QString base = privateBaseDirectory() + QStringLiteral("/nookling");
    // Made private in a step of its own, because ensurePrivateDirectory sets the mode of the last
    // folder only, not of the parents it creates.
    if (!ensurePrivateDirectory(base))
        return {};
    // The prefix keeps a profile named "default" apart from the default profile: its folder is
    // "profile-default".
    const QString dir =
        base + QLatin1Char('/') +
        (isDefault() ? QStringLiteral("default") : QStringLiteral("profile-") + m_name);
    return ensurePrivateDirectory(dir) ? dir : QString();
}

QString Profile::backendDir() const
{
    const QString base = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) +
                         QStringLiteral("/Nookling/");
    const QString dir =
        base + (isDefault() ? QString() : QStringLiteral("profiles/") + m_name + QLatin1Char('/')) +
        QStringLiteral("backend");
    return ensurePrivateDirectory(dir) ? dir : QString();
}
