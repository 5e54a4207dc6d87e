#pragma once

#include <QProcessEnvironment>
#include <QString>

#include <optional>

// Which of the user's independent Nookling identities this process runs: its
// preferences file, its data folder and the scope in which other running
// copies are stopped. The default profile has an empty name; another is chosen
// with "--profile NAME" or NOOKLING_PROFILE=NAME (the option wins).
class Profile
{
public:
    static constexpr int maximumNameLength = 32;

    // The profile named by the "--profile" option when it was given, else by
    // NOOKLING_PROFILE. A malformed name gives nothing and a message in `error`.
    static std::optional<Profile> select(const std::optional<QString> &option,
                                         const QProcessEnvironment &environment, QString *error);
    // Letters, digits, "-" and "_", 1 to 32 characters: a name never reaches
    // outside its own folder.
    static bool isValidName(const QString &name);

    Profile() = default;
    explicit Profile(const QString &name) : m_name(name) {}

    QString name() const { return m_name; }
    bool isDefault() const { return m_name.isEmpty(); }

    // The folder in which the store keeps its "Perchly" folder: the XDG data
    // home for the default profile, a folder of its own for the others.
    QString applicationSupportDir() const;
    // The INI file of the preferences.
    QString settingsFile() const;
    // A private (0700) folder that keeps this profile's backend account and
    // its queue of unsent writes; created on demand, empty when it cannot be.
    QString backendDir() const;
    // A private (0700) folder for this profile's lock and temporary files;
    // created on demand. Empty when no private folder can be made.
    QString runtimeDir() const;

private:
    QString m_name;
};
