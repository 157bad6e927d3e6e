#pragma once

// The connection dialog's own short-lived test connection: one attempt with short time-outs, a
// simple bind and a read of the base entry. Deliberately not an LDAPClient: no retries, no root
// DSE or schema read, and the handle is closed before the call returns.

#include "ldap/entry_record.h"

#include <QString>
#include <QStringList>

struct ConnectionTestResult {
    enum class Outcome {
        Ok,           // bound; the base entry exists (or no base DN was given)
        BaseNotFound, // bound, but the base entry does not exist or is not visible
        BindRefused,  // the server answered the bind with an error
        Error,        // anything else: unreachable, TLS, a bad URI, no answer, ...
    };
    Outcome outcome = Outcome::Error;
    QString result_name; // BindRefused: the LDAP result name the server sent; empty when unknown
    QString error;       // Error: what went wrong, in German
    // Bound: the naming contexts the server's root DSE announces (empty when it hides them).
    QStringList naming_contexts;
};

// Seconds allowed for the TCP connect and for every answer of the server.
inline constexpr int CONNECTION_TEST_TIMEOUT = 5;

// TLS is used from the first byte for "ldaps://"; an "ldap://" URI with params.use_tls set is
// upgraded with StartTLS before the bind.
// The certificate is checked unless use_tls is set and verify_cert is off; a non-empty
// ca_cert_path (read only then) replaces the system's trust store.
ConnectionTestResult run_connection_test(const ConnectionParams& params,
                                         int timeout_seconds = CONNECTION_TEST_TIMEOUT);
