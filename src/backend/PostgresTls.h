#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

#include <utility>

// The TLS a PostgreSQL connection gets when its URL says nothing about it.
//
// A server on this machine (the host "localhost", "127.0.0.1" or "::1", a
// Unix socket directory, or no host at all) keeps libpq's own default. Any
// other server, including other loopback addresses such as 127.0.0.2, is
// reached with sslmode=verify-full: encrypted, and only when its certificate
// is signed by the trusted root (sslrootcert= in the URL, PGSSLROOTCERT, or
// ~/.postgresql/root.crt) and names the host the URL names. A URL that sets
// sslmode itself (sslmode=disable, say) is taken as it stands.
namespace PostgresTls {

// Whether one libpq host or hostaddr entry means this machine.
bool isLocalHost(const QString &host);

// The sslmode to add to the libpq URL or key=value string `conninfo`:
// "verify-full", or empty when the string sets sslmode, only names this
// machine, or cannot be parsed (libpq then reports it when connecting).
QByteArray defaultSslMode(const QString &conninfo);

// The file settings of `conninfo` (sslrootcert, sslcert, sslkey, sslcrl,
// sslcrldir, passfile) that begin with "~/", as keyword and value pairs with
// the "~" replaced by `home`, to be given after the string (libpq takes
// these paths literally). Empty when there are none or the string cannot
// be parsed.
QList<std::pair<QByteArray, QByteArray>> homeExpandedFiles(const QString &conninfo,
                                                           const QString &home);

} // namespace PostgresTls
