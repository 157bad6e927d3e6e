#pragma once

// Applies an LDIF file (RFC 2849) to the directory: handed to OpenLDAP's ldapmodify when it is
// installed (it opens a connection of its own), otherwise record by record as requests on the
// client's connection. The whole file is read before anything is sent, so a malformed line changes
// nothing. Imports are neither logged entry by entry nor recorded in the audit log.

#include <QString>

#include <utility>

class LDAPClient;

class LdifImporter {
public:
    explicit LdifImporter(LDAPClient& client);

    // How ldapmodify checks the server's certificate (in its environment); the client's own check
    // unless changed.
    bool verify_cert = true;
    QString ca_cert_path;
    // Where SASL EXTERNAL reaches the local server.
    QString ldapi_uri = QStringLiteral("ldapi:///");
    // The tool; empty: "ldapmodify" on the program search path. Without it the internal path runs.
    QString ldapmodify_path;
    bool use_command = true;
    // ldapmodify is stopped when it has neither written nor ended for this long.
    int idle_timeout_seconds = 300;

    // (success, messages). Failures of single records are reported in the pair, never raised.
    std::pair<bool, QString> import_ldif(const QString& ldif_file, bool use_sasl_external = false,
                                         bool continue_on_error = false);

    // The tool that the command path would run, or empty.
    QString command_program() const;

private:
    std::pair<bool, QString> _import_with_command(const QString& program, const QString& ldif_file,
                                                  bool use_sasl_external, bool continue_on_error);
    std::pair<bool, QString> _import_internal(const QByteArray& data, bool continue_on_error);

    LDAPClient& m_client;
};
