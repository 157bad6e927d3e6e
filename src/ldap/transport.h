#pragma once

// The TCP connection under an LDAP connection, opened by the program itself so that an
// unreachable server is told apart from a failed TLS handshake (libldap reports both as
// "Can't contact LDAP server"). The socket is then handed to libldap.

#include <QString>

// Connects within the time-out, which covers all addresses of the host together. Returns a
// blocking socket, or -1 with a German reason in *error.
int tcp_connect(const QString& host, int port, int timeout_seconds, QString* error);
