#pragma once

// Applies an LDIF file (RFC 2849) to the directory: handed to OpenLDAP's ldapmodify when it is
// installed (it opens a connection of its own), otherwise record by record as requests on the
// client's connection. The whole file is read before anything is sent, so a malformed line changes
// nothing. Every record that reached the server is recorded in the audit log on either path (not
// logged entry by entry), and the result is one German line per record; no value reaches it
// (ldapmodify runs without -v, which would echo every value, passwords included). No secret is
// put in a file that could outlive the program: the bind password goes to ldapmodify through a
// pipe, LDIF held in memory through a file without a name.

#include <QHash>
#include <QList>
#include <QString>

#include <functional>
#include <optional>
#include <stop_token>
#include <utility>

class LDAPClient;
struct PreRead;

// What became of one record of an import.
struct LdifRecordOutcome {
    enum class State { Applied, Failed, Unknown };
    QString dn;
    QString changetype; // as in the LDIF: "add", "modify", "delete", "modrdn", "moddn"
    State state = State::Failed;
    QString reason; // German: why it failed, or why its outcome is unknown
    QString new_dn; // where the entry is after the record (a rename or move changes it)
};

// "{dn}: hinzugefügt", "{dn}: geändert", "{dn}: fehlgeschlagen: {reason}" ...
QString outcome_line(const LdifRecordOutcome& outcome);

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
    // Asked between records: a stop ends the import there; what was sent stays, and the messages
    // say how far it came.
    std::stop_token stop;
    // What the import is doing: reading, before ldapmodify runs, what undoing its records needs
    // (the internal path reads each just before sending it), then sending the records.
    enum class Stage { Reading, Sending };
    // Told how many records have been read or sent, of how many in all, as the import goes on.
    std::function<void(Stage stage, int done, int total)> on_progress;

    // (success, messages). Failures of single records are reported in the pair, never raised.
    // When the program is asked to end (termination_signal()), the import stops: ldapmodify is
    // ended, the internal path stops before the next record.
    std::pair<bool, QString> import_ldif(const QString& ldif_file, bool use_sasl_external = false,
                                         bool continue_on_error = false);
    // The same for LDIF in memory (the import dialog's text, which may hold passwords).
    std::pair<bool, QString> import_ldif_data(const QByteArray& data, bool use_sasl_external = false,
                                              bool continue_on_error = false);

    // The tool that the command path would run, or empty.
    QString command_program() const;

    // The records the last import sent (or tried to), in file order.
    const QList<LdifRecordOutcome>& outcomes() const { return m_outcomes; }

private:
    // `ldif_file` empty: the data has no file of its own.
    std::pair<bool, QString> _import(const QByteArray& data, const QString& ldif_file, bool use_sasl_external,
                                     bool continue_on_error);
    std::pair<bool, QString> _import_with_command(const QString& program, const QByteArray& data,
                                                  const QString& ldif_file, bool use_sasl_external,
                                                  bool continue_on_error, int total);
    std::pair<bool, QString> _import_internal(const QByteArray& data, bool continue_on_error, int total);
    // What undoing each record needs, read on the client's connection before the tool runs (by
    // record number); nothing when the audit log is off or the tool writes to another server.
    // Not set when the import was stopped meanwhile.
    std::optional<QHash<int, PreRead>> _read_before_tool(const QByteArray& data, bool use_sasl_external,
                                                         int total);
    // Takes the kind of change and the new DN of each outcome the tool reported from its record,
    // and audits it with what undoes it (`codes`: the result code of each refusal).
    void _complete_tool_outcomes(const QByteArray& data, const QList<int>& codes, bool use_sasl_external,
                                 const QHash<int, PreRead>& before);
    void _progress(int done, int total, Stage stage = Stage::Sending) const;
    // The result text: one line per record, the records not reached, and `notes`.
    QString _messages(int total, const QStringList& notes) const;

    LDAPClient& m_client;
    QList<LdifRecordOutcome> m_outcomes;
};
