/*
 * Manages a per-profile desktop entry in the user's autostart folder. The constructor fixes the
 * entry's path and takes the current program as the one to start; install() then turns that
 * program and arguments() into text through desktopEntry() and writes it. No installed state is
 * cached: isInstalled() and remove() look at the disk each time, so changes made outside the
 * application are seen.
 */
#include "app/Autostart.h"

#include "BuildInfo.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStandardPaths>

Autostart::Autostart(const QString &profileName)
    : m_profileName(profileName), m_program(currentProgram())
{
    QString fileName = QString::fromUtf8(BuildInfo::appId);
    if (!profileName.isEmpty())
        fileName += QLatin1Char('.') + profileName;
    m_entryPath = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
                  QStringLiteral("/autostart/") + fileName + QStringLiteral(".desktop");
}

QString Autostart::currentProgram()
{
    // Inside an AppImage the executable's own path lies in a temporary mount that is gone after
    // exit, so the entry must name the image file.
    const QString appImage = qEnvironmentVariable("APPIMAGE");
    if (!appImage.isEmpty())
        return appImage;
    return QCoreApplication::applicationFilePath();
}

QStringList Autostart::arguments() const
{
    if (m_profileName.isEmpty())
        return {};
    // Two separate elements, so that a profile name with spaces is quoted on its own and stays one
    // argument.
    return {QStringLiteral("--profile"), m_profileName};
}

QString Autostart::quoteExecArgument(const QString &argument)
{
    // Characters that make quoting necessary, and those that must be escaped
    // with a backslash inside the quotes.
    static const QString reserved = QStringLiteral(" \t\n\"'\\><~|&;$*?#()`");
    // An empty argument needs quotes too, or it would vanish from the command line.
    bool needsQuotes = argument.isEmpty();
    for (const QChar c : argument)
        needsQuotes = needsQuotes || reserved.contains(c);
    QString quoted;
    if (needsQuotes) {
        quoted = QStringLiteral("\"");
        for (const QChar c : argument) {
            if (c == QLatin1Char('"') || c == QLatin1Char('`') || c == QLatin1Char('$') ||
                c == QLatin1Char('\\'))
                quoted += QLatin1Char('\\');
            quoted += c;
        }
        quoted += QLatin1Char('"');
    } else {
        quoted = argument;
    }
    // A literal percent sign is written twice (field codes start with one).
    quoted.replace(QLatin1Char('%'), QStringLiteral("%%"));
    return quoted;
}

QByteArray Autostart::desktopEntry(const QString &program, const QStringList &arguments)
{
    QStringList exec{quoteExecArgument(program)};
    for (const QString &argument : arguments)
        exec << quoteExecArgument(argument);
    // The value of a string key escapes backslashes once more, and may hold
    // no line breaks.
    QString execValue = exec.join(QLatin1Char(' '));
    // Second escaping layer, on top of quoteExecArgument(): a$b becomes "a\$b" there and "a\\$b"
    // here. Backslashes go first, otherwise those added for line breaks and tabs below would be
    // doubled as well.
    execValue.replace(QLatin1Char('\\'), QStringLiteral("\\\\"));
    execValue.replace(QLatin1Char('\n'), QStringLiteral("\\n"));
    execValue.replace(QLatin1Char('\t'), QStringLiteral("\\t"));

    QString text;
    text += QStringLiteral("[Desktop Entry]\n");
    text += QStringLiteral("Type=Application\n");
    text += QStringLiteral("Name=Nookling\n");
    text += QStringLiteral("Comment=Your friends in your tray\n");
    text += QStringLiteral("Exec=") + execValue + QLatin1Char('\n');
    text += QStringLiteral("Icon=") + QString::fromUtf8(BuildInfo::appId) + QLatin1Char('\n');
    text += QStringLiteral("Terminal=false\n");
    text += QStringLiteral("NoDisplay=true\n");
    text += QStringLiteral("X-GNOME-Autostart-enabled=true\n");
    return text.toUtf8();
}

bool Autostart::isInstalled() const
{
    return QFileInfo(m_entryPath).isFile();
}

bool Autostart::install(QString *error) const
{
    const QString folder = QFileInfo(m_entryPath).absolutePath();
    if (!QDir().mkpath(folder)) {
        if (error)
            *error = QStringLiteral("cannot create ") + folder;
        return false;
    }
    // QSaveFile writes to a temporary file and replaces the entry only in commit(), so a failure
    // leaves an earlier entry intact. The result of write() needs no check because commit() fails
    // after a write error.
    QSaveFile file(m_entryPath);
    if (!file.open(QIODevice::WriteOnly)) {
        if (error)
            *error = file.errorString();
        return false;
    }
    file.write(desktopEntry(m_program, arguments()));
    if (!file.commit()) {
        if (error)
            *error = file.errorString();
        return false;
    }
    return true;
}

bool Autostart::remove(QString *error) const
{
    QFile file(m_entryPath);
    // An entry that is already absent counts as removed, so calling this twice succeeds.
    if (!file.exists())
        return true;
    if (!file.remove()) {
        if (error)
            *error = file.errorString();
        return false;
    }
    return true;
}
