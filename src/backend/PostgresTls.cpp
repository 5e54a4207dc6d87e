/*
 * Works out what to add to a libpq connection string before connecting: a strict sslmode when a
 * server is on another machine, and file paths with their leading "~" filled in. Both functions
 * let libpq parse the string, look at the options that are set, and free the option array before
 * they return.
 */
#include "backend/PostgresTls.h"

#include <QStringList>

#include <libpq-fe.h>

namespace PostgresTls {

bool isLocalHost(const QString &host)
{
    // Entries of a list such as "localhost, ::1" keep the space after the comma.
    const QString name = host.trimmed();
    // An empty entry is libpq's default: the Unix socket; "/..." and "@..."
    // are socket directories (the latter in the abstract namespace).
    if (name.isEmpty() || name.startsWith(QLatin1Char('/')) || name.startsWith(QLatin1Char('@')))
        return true;
    return name.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0 ||
           name == QLatin1String("127.0.0.1") || name == QLatin1String("::1") ||
           name == QLatin1String("[::1]");
}

QByteArray defaultSslMode(const QString &conninfo)
{
    const QByteArray text = conninfo.toUtf8();
    PQconninfoOption *options = PQconninfoParse(text.constData(), nullptr);
    if (!options)
        return {};
    bool sslmodeSet = false;
    QString hosts, addresses;
    for (PQconninfoOption *option = options; option->keyword; ++option) {
        // The array lists the keywords libpq knows; a null value marks one the string does not
        // set.
        if (!option->val)
            continue;
        if (qstrcmp(option->keyword, "sslmode") == 0)
            sslmodeSet = true;
        else if (qstrcmp(option->keyword, "host") == 0)
            hosts = QString::fromUtf8(option->val);
        else if (qstrcmp(option->keyword, "hostaddr") == 0)
            addresses = QString::fromUtf8(option->val);
    }
    PQconninfoFree(options);
    if (sslmodeSet)
        return {};
    // What libpq falls back to when the string names no host.
    if (hosts.isEmpty())
        hosts = qEnvironmentVariable("PGHOST");
    if (addresses.isEmpty())
        addresses = qEnvironmentVariable("PGHOSTADDR");
    // Every host of a list, and the address it is reached at, must be local.
    for (const QString &list : {hosts, addresses}) {
        // Splitting an empty list gives one empty entry, which counts as local. In "localhost,db"
        // the second entry decides for verify-full.
        for (const QString &host : list.split(QLatin1Char(','))) {
            if (!isLocalHost(host))
                return QByteArrayLiteral("verify-full");
        }
    }
    return {};
}

QList<std::pair<QByteArray, QByteArray>> homeExpandedFiles(const QString &conninfo,
                                                           const QString &home)
{
    static const char *const fileKeywords[] = {"sslrootcert", "sslcert",   "sslkey",
                                               "sslcrl",      "sslcrldir", "passfile"};
    QList<std::pair<QByteArray, QByteArray>> expanded;
    const QByteArray text = conninfo.toUtf8();
    PQconninfoOption *options = PQconninfoParse(text.constData(), nullptr);
    if (!options || home.isEmpty()) {
        // PQconninfoFree() accepts null, so a failed parse and an empty home can share this exit.
        PQconninfoFree(options);
        return expanded;
    }
    for (PQconninfoOption *option = options; option->keyword; ++option) {
        if (!option->val || qstrncmp(option->val, "~/", 2) != 0)
            continue;
        // With home "/home/u", the value "~/ca.crt" loses its first character and becomes
        // "/home/u/ca.crt".
        for (const char *keyword : fileKeywords) {
            if (qstrcmp(option->keyword, keyword) == 0)
                expanded.append({QByteArray(keyword), home.toUtf8() + QByteArray(option->val + 1)});
        }
    }
    PQconninfoFree(options);
    return expanded;
}

} // namespace PostgresTls
