#pragma once

#include <QString>
#include <QStringList>

// The XDG autostart entry that starts Nookling when the user logs in:
// <XDG config home>/autostart/<app id>.desktop for the default profile, and
// <app id>.<profile>.desktop for another one, so that each profile's choice
// stands on its own. The entry starts the same executable (the AppImage when
// running from one) with the same "--profile" option.
class Autostart
{
public:
    // `profileName` empty: the default profile.
    explicit Autostart(const QString &profileName);

    // The program the entry starts: $APPIMAGE when set, else this executable.
    static QString currentProgram();
    // The text of the entry for `program` with `arguments`.
    static QByteArray desktopEntry(const QString &program, const QStringList &arguments);
    // One argument quoted as the desktop entry format's Exec key wants it.
    static QString quoteExecArgument(const QString &argument);

    QString entryPath() const { return m_entryPath; }
    bool isInstalled() const;
    // Writes or removes the entry; false with the reason in `error`.
    bool install(QString *error) const;
    bool remove(QString *error) const;

    QString program() const { return m_program; }
    void setProgram(const QString &program) { m_program = program; }
    QStringList arguments() const;

private:
    QString m_profileName;
    QString m_entryPath;
    QString m_program;
};
