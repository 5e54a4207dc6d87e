#pragma once

#include <QDateTime>
#include <QSettings>
#include <QString>

#include <optional>

// Every preference key the application uses.
namespace PreferenceKey {
inline constexpr char userId[] = "Perchly_userId";                           // string
inline constexpr char userStatus[] = "Perchly_userStatus";                   // string
inline constexpr char userStatusUpdatedAt[] = "Perchly_userStatusUpdatedAt"; // date
inline constexpr char profileName[] = "Perchly_profileName";                 // string
inline constexpr char inviteCode[] = "Perchly_inviteCode";                   // string
inline constexpr char isOnline[] = "Perchly_isOnline";                       // boolean
inline constexpr char launchAtLogin[] = "Perchly_launchAtLogin";             // boolean
inline constexpr char pokeNotifications[] = "Perchly_pokeNotifications";     // boolean
inline constexpr char onboardingStep[] = "Perchly_onboardingStep";           // integer
inline constexpr char onboardingCompleted[] = "Perchly_onboardingCompleted"; // boolean
inline constexpr char mouseDistanceToday[] = "Perchly_mouseDistanceToday";   // double
inline constexpr char activeMinutesToday[] = "Perchly_activeMinutesToday";   // integer
inline constexpr char activityDate[] = "Perchly_activityDate"; // string, local "yyyy-MM-dd"
} // namespace PreferenceKey

// The per-user key-value store, kept in one INI file. No defaults are
// registered: an absent key reads as its type's empty value.
//
// The INI format keeps dates (as @DateTime) but stores every other value as
// plain text, so after a restart a boolean or a number comes back as a
// string; the typed reads below accept both forms. Every write is synced to
// the file at once, so nothing is lost if the process ends abruptly. The file
// is 0600 in a 0700 folder, whatever the umask.
class Preferences
{
public:
    explicit Preferences(const QString &iniFilePath);
    Preferences(const Preferences &) = delete;
    Preferences &operator=(const Preferences &) = delete;

    // Absent, or a value that is not text (a date, a list), gives nothing.
    std::optional<QString> string(const QString &key) const;
    // "true" / "yes" (any case) or a non-zero number; anything else is false.
    bool boolean(const QString &key) const;
    // A fractional number is truncated toward zero; unreadable text gives 0.
    qint64 integer(const QString &key) const;
    double number(const QString &key) const;
    // Only a stored date counts; text that merely looks like one does not.
    std::optional<QDateTime> date(const QString &key) const;

    void setString(const QString &key, const QString &value);
    void setBoolean(const QString &key, bool value);
    void setInteger(const QString &key, qint64 value);
    void setNumber(const QString &key, double value);
    void setDate(const QString &key, const QDateTime &value);
    void remove(const QString &key);
    bool contains(const QString &key) const;

    // Writes pending changes and picks up changes made to the file by others.
    void sync();

    // While one lives, writes wait, and the file is written once when the
    // outermost one ends: several keys that change together cost one write.
    class Batch
    {
    public:
        explicit Batch(Preferences &preferences);
        ~Batch();
        Batch(const Batch &) = delete;
        Batch &operator=(const Batch &) = delete;

    private:
        Preferences &m_preferences;
    };

    // Files written so far (for tests).
    int fileWrites() const { return m_fileWrites; }

private:
    void write(const QString &key, const QVariant &value);
    void syncPrivately();

    QSettings m_settings;
    int m_batchDepth = 0;
    bool m_pending = false;
    int m_fileWrites = 0;
};
