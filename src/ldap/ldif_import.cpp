#include "ldap/ldif_import.h"

#include "ldap/client.h"
#include "ldap/dn.h"
#include "ldap/ldif.h"
#include "utils/error.h"
#include "utils/number_format.h"
#include "utils/process_signals.h"
#include "utils/safe_file.h"

#include <QElapsedTimer>
#include <QFile>
#include <QLoggingCategory>
#include <QProcess>
#include <QRegularExpression>
#include <QSet>
#include <QStandardPaths>

#include <algorithm>
#include <array>
#include <exception>

#include <fcntl.h>
#include <ldap.h>
#include <unistd.h>

namespace {
Q_LOGGING_CATEGORY(lc_ldif_import, "ldap.ldif_import")

const QString PARSE_ERROR = QStringLiteral("Fehler beim Parsen der LDIF-Datei: %1");

QByteArray read_file(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw std::runtime_error(QStringLiteral("%1: %2").arg(path, file.errorString()).toStdString());
    return file.readAll();
}

// Reads every record once, only to find the first malformed line before anything is sent.
int count_records(const QByteArray& data) {
    ldif::Reader reader(data);
    int count = 0;
    while (reader.next())
        ++count;
    return count;
}

// A descriptor closed with its owner.
struct Descriptor {
    int fd = -1;
    Descriptor() = default;
    explicit Descriptor(int value) : fd(value) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() { reset(); }
    void reset() {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }
    // The name under which a child that inherits it opens it.
    QString path() const { return QStringLiteral("/dev/fd/%1").arg(fd); }
};

[[noreturn]] void fail(const QString& message) {
    throw std::runtime_error(message.toStdString());
}

// A pipe holding the secret, already complete: the tool reads it as its password "file" and
// nothing of it exists on disk. Returns the reading end.
int secret_pipe(const QByteArray& secret) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0)
        fail(QStringLiteral("Passwortübergabe: %1").arg(file_error_text(errno)));
    Descriptor writing(ends[1]);
    Descriptor reading(ends[0]);
    // Never blocks: a password that does not fit into the pipe is refused.
    ::fcntl(writing.fd, F_SETFL, O_NONBLOCK);
    if (const int error = write_fully(writing.fd, secret))
        fail(QStringLiteral("Passwortübergabe: %1").arg(file_error_text(error)));
    const int result = reading.fd;
    reading.fd = -1;
    return result;
}

const QString ENDED_BY_SIGNAL =
    QStringLiteral("Der Import wurde abgebrochen, weil das Programm beendet wird.");

QString stopped_text(int done, int total) {
    return QStringLiteral("Import abgebrochen nach %1 von %2 Einträgen. Die bis dahin importierten Einträge "
                          "bleiben erhalten.")
        .arg(done)
        .arg(total);
}

// The lines ldapmodify writes (without -v) as it sends each record.
int records_started(const QByteArray& output) {
    int count = 0;
    for (const QByteArray& line : output.split('\n'))
        for (const char* start :
             {"adding new entry", "modifying entry", "deleting entry", "modifying rdn of entry"})
            if (line.startsWith(start)) {
                ++count;
                break;
            }
    return count;
}

// The request that applies a record.
WriteRequest write_request(const ldif::Record& record) {
    WriteRequest request;
    request.dn = record.dn;
    if (record.changetype == QLatin1String("add")) {
        request.kind = WriteRequest::Kind::Add;
        request.attributes = record.attributes;
    } else if (record.changetype == QLatin1String("delete")) {
        request.kind = WriteRequest::Kind::Delete;
    } else if (record.changetype == QLatin1String("modify")) {
        request.kind = WriteRequest::Kind::Modify;
        request.changes = record.changes;
    } else {
        request.kind = WriteRequest::Kind::Rename;
        request.new_rdn = record.new_rdn;
        request.new_superior = record.new_superior;
        request.delete_old_rdn = record.delete_old_rdn;
    }
    return request;
}

const QString UNKNOWN_WHEN_STOPPED =
    QStringLiteral("Import abgebrochen, während der Eintrag gesendet wurde – ob er übernommen wurde, ist "
                   "unbekannt");

// ldapmodify's output and error output, merged in the order written, read back record by record:
// it names each record before sending it ("adding new entry \"dn\""), and a refusal follows as
// "ldap_add: Already exists (68)", perhaps with "\tadditional info: ...". Failures before any
// record (the bind) and lines of other kinds become notes.
struct ToolReport {
    QList<LdifRecordOutcome> outcomes;
    QList<int> codes; // per outcome: the result code of its refusal, 0 when none
    QStringList notes;
};

ToolReport read_tool_output(const QString& output) {
    static const QList<std::pair<QString, QString>> STARTS = {
        {QStringLiteral("adding new entry "), QStringLiteral("add")},
        {QStringLiteral("modifying entry "), QStringLiteral("modify")},
        {QStringLiteral("deleting entry "), QStringLiteral("delete")},
        {QStringLiteral("modifying rdn of entry "), QStringLiteral("modrdn")}};
    static const QRegularExpression REFUSAL(QStringLiteral("^ldap_[^:]*: (.*) \\((-?\\d+)\\)$"));
    static const QString ADDITIONAL_INFO = QStringLiteral("\tadditional info: ");
    ToolReport report;
    // Where the last refusal went, for its "additional info": a record or a note (-1: none).
    qsizetype refused_record = -1;
    qsizetype refused_note = -1;
    int refusal_code = 0;
    for (const QString& raw : output.split(QLatin1Char('\n'))) {
        const QString line = raw.trimmed().isEmpty() ? QString() : raw;
        if (line.isEmpty())
            continue;
        bool started = false;
        for (const auto& [start, changetype] : STARTS) {
            if (!line.startsWith(start))
                continue;
            QString dn = line.mid(start.size()).trimmed();
            if (dn.size() >= 2 && dn.startsWith(u'"') && dn.endsWith(u'"'))
                dn = dn.mid(1, dn.size() - 2);
            report.outcomes.append({dn, changetype, LdifRecordOutcome::State::Applied, {}, dn});
            report.codes.append(0);
            refused_record = -1;
            refused_note = -1;
            started = true;
            break;
        }
        if (started)
            continue;
        if (const QRegularExpressionMatch match = REFUSAL.match(line); match.hasMatch()) {
            refusal_code = match.captured(2).toInt();
            const bool in_record = !report.outcomes.isEmpty() && report.codes.last() == 0 &&
                                   report.outcomes.last().state == LdifRecordOutcome::State::Applied;
            if (in_record) {
                refused_record = report.outcomes.size() - 1;
                refused_note = -1;
                LdifRecordOutcome& outcome = report.outcomes.last();
                // A lost connection says nothing about whether the record was applied.
                outcome.state = is_transport_error(refusal_code) ? LdifRecordOutcome::State::Unknown
                                                                 : LdifRecordOutcome::State::Failed;
                outcome.reason = german_reason(refusal_code);
                report.codes.last() = refusal_code;
            } else {
                refused_record = -1;
                refused_note = report.notes.size();
                report.notes.append(QStringLiteral("ldapmodify: %1").arg(german_reason(refusal_code)));
            }
            continue;
        }
        if (line.startsWith(ADDITIONAL_INFO)) {
            const QString info = line.mid(ADDITIONAL_INFO.size());
            if (refused_record >= 0)
                report.outcomes[refused_record].reason = german_reason(refusal_code, info);
            else if (refused_note >= 0)
                report.notes[refused_note] =
                    QStringLiteral("ldapmodify: %1").arg(german_reason(refusal_code, info));
            continue;
        }
        // The matched DN of a refusal and SASL's progress lines tell the user nothing more.
        if (line.startsWith(QLatin1String("\tmatched DN:")) || line.startsWith(QLatin1String("SASL")))
            continue;
        const QString note = line.trimmed();
        report.notes.append(
            note.startsWith(QLatin1String("ldapmodify")) ? note : QStringLiteral("ldapmodify: %1").arg(note));
    }
    return report;
}
} // namespace

QString outcome_line(const LdifRecordOutcome& outcome) {
    using State = LdifRecordOutcome::State;
    if (outcome.state == State::Failed)
        return QStringLiteral("%1: fehlgeschlagen: %2").arg(outcome.dn, outcome.reason);
    if (outcome.state == State::Unknown)
        return QStringLiteral("%1: unbestätigt: %2").arg(outcome.dn, outcome.reason);
    if (outcome.changetype == QLatin1String("add"))
        return QStringLiteral("%1: hinzugefügt").arg(outcome.dn);
    if (outcome.changetype == QLatin1String("modify"))
        return QStringLiteral("%1: geändert").arg(outcome.dn);
    if (outcome.changetype == QLatin1String("delete"))
        return QStringLiteral("%1: gelöscht").arg(outcome.dn);
    return QStringLiteral("%1: umbenannt in %2").arg(outcome.dn, outcome.new_dn);
}

QString LdifImporter::_messages(int total, const QStringList& notes) const {
    QString text;
    const auto add = [&text](const QString& line) {
        if (!text.isEmpty())
            text += QLatin1Char('\n');
        text += line;
    };
    for (const LdifRecordOutcome& outcome : m_outcomes)
        add(outcome_line(outcome));
    if (const qsizetype left = total - m_outcomes.size(); left > 0)
        add(QStringLiteral("Nicht verarbeitet: %1")
                .arg(german_count(left, QStringLiteral("Eintrag"), QStringLiteral("Einträge"))));
    for (const QString& note : notes)
        add(note);
    return text;
}

LdifImporter::LdifImporter(LDAPClient& client) : m_client(client) {
    const LDAPClient::CertificateCheck check = client.certificate_check();
    verify_cert = check.verify;
    ca_cert_path = check.ca_file;
}

QString LdifImporter::command_program() const {
    if (!use_command)
        return {};
    if (!ldapmodify_path.isEmpty())
        return QFile::exists(ldapmodify_path) ? ldapmodify_path : QString();
    return QStandardPaths::findExecutable(QStringLiteral("ldapmodify"));
}

std::pair<bool, QString> LdifImporter::import_ldif(const QString& ldif_file, bool use_sasl_external,
                                                   bool continue_on_error) {
    m_outcomes.clear();
    QByteArray data;
    try {
        data = read_file(ldif_file);
    } catch (const std::exception& error) {
        return {false, PARSE_ERROR.arg(error_message(error))};
    }
    return _import(data, ldif_file, use_sasl_external, continue_on_error);
}

std::pair<bool, QString> LdifImporter::import_ldif_data(const QByteArray& data, bool use_sasl_external,
                                                        bool continue_on_error) {
    m_outcomes.clear();
    return _import(data, QString(), use_sasl_external, continue_on_error);
}

std::pair<bool, QString> LdifImporter::_import(const QByteArray& data, const QString& ldif_file,
                                               bool use_sasl_external, bool continue_on_error) {
    int total = 0;
    try {
        total = count_records(data);
    } catch (const ldif::ParseError& error) {
        qCWarning(lc_ldif_import).noquote() << PARSE_ERROR.arg(error.message());
        return {false, PARSE_ERROR.arg(error.message())};
    }
    _progress(0, total);
    const QString program = command_program();
    if (!program.isEmpty())
        return _import_with_command(program, data, ldif_file, use_sasl_external, continue_on_error, total);
    return _import_internal(data, continue_on_error, total);
}

void LdifImporter::_progress(int done, int total, Stage stage) const {
    if (on_progress)
        on_progress(stage, done, total);
}

std::optional<QHash<int, PreRead>> LdifImporter::_read_before_tool(const QByteArray& data,
                                                                   bool use_sasl_external, int total) {
    QHash<int, PreRead> before;
    // Entries read on another server than the one the tool changes would undo the wrong state.
    if (!audit_wanted() ||
        (use_sasl_external && m_client.server_uri().compare(ldapi_uri, Qt::CaseInsensitive) != 0))
        return before;
    // The entries as they are now, which is how a record finds them only when no earlier record of
    // the file changed them: the others are not read, and their records are not undone.
    QSet<QString> touched;
    ldif::Reader reader(data);
    int index = 0;
    while (const std::optional<ldif::Record> record = reader.next()) {
        if (termination_signal() != 0 || stop.stop_requested())
            return std::nullopt;
        const WriteRequest request = write_request(*record);
        const QString dn = comparable_dn(request.dn);
        const bool read = !touched.contains(dn) && !reversal_attributes(request).isEmpty();
        if (read)
            before.insert(index, m_client.read_before(request));
        touched.insert(dn);
        touched.insert(comparable_dn(request.resulting_dn()));
        ++index;
        if (read)
            _progress(index, total, Stage::Reading);
    }
    return before;
}

std::pair<bool, QString> LdifImporter::_import_with_command(const QString& program, const QByteArray& data,
                                                            const QString& ldif_file, bool use_sasl_external,
                                                            bool continue_on_error, int total) {
    const std::optional<QHash<int, PreRead>> before = _read_before_tool(data, use_sasl_external, total);
    if (!before)
        return {false,
                _messages(total, {termination_signal() != 0 ? ENDED_BY_SIGNAL : stopped_text(0, total)})};
    try {
        // -a: records without changetype are adds, as in every export. No -v: it echoes every
        // value it sends, passwords included, into the result shown to the user.
        QStringList args{QStringLiteral("-a")};
        // What the tool inherits: the password pipe and the nameless LDIF file.
        Descriptor password;
        Descriptor nameless_ldif;
        if (use_sasl_external) {
            args << QStringLiteral("-Y") << QStringLiteral("EXTERNAL") << QStringLiteral("-H") << ldapi_uri;
        } else {
            // -x: a simple bind, never a SASL prompt.
            const ServerInfo info = m_client.server_info();
            // A bare host name is no URI for ldapmodify; the client's own reading of it is.
            const bool has_scheme = m_client.server_uri().contains(QStringLiteral("://"));
            args << QStringLiteral("-x") << QStringLiteral("-H")
                 << (has_scheme || info.uri.isEmpty() ? m_client.server_uri() : info.uri);
            const bool ldaps =
                m_client.server_uri().startsWith(QStringLiteral("ldaps://"), Qt::CaseInsensitive);
            if (info.start_tls || (m_client.use_tls() && !ldaps))
                args << QStringLiteral("-ZZ");
            if (!m_client.username().isEmpty())
                args << QStringLiteral("-D") << m_client.username();
            if (!m_client.password().isEmpty()) {
                password.fd = secret_pipe(m_client.password().toUtf8());
                args << QStringLiteral("-y") << password.path();
            }
        }
        if (continue_on_error)
            args << QStringLiteral("-c");
        if (ldif_file.isEmpty()) {
            nameless_ldif.fd = open_anonymous_temp_file();
            if (const int error = write_fully(nameless_ldif.fd, data))
                fail(QStringLiteral("LDIF für ldapmodify: %1").arg(file_error_text(error)));
            args << QStringLiteral("-f") << nameless_ldif.path();
        } else {
            args << QStringLiteral("-f") << ldif_file;
        }

        qCInfo(lc_ldif_import).noquote()
            << QStringLiteral("Führe LDIF-Import aus: %1")
                   .arg((QStringList{QStringLiteral("ldapmodify")} + args).join(QLatin1Char(' ')));

        QProcess process;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("LDAPTLS_REQCERT"),
                   verify_cert ? QStringLiteral("demand") : QStringLiteral("never"));
        if (!ca_cert_path.isEmpty())
            env.insert(QStringLiteral("LDAPTLS_CACERT"), ca_cert_path);
        process.setProcessEnvironment(env);
        process.setStandardInputFile(QProcess::nullDevice());
        // Merged, so that each refusal follows the record it belongs to.
        process.setProcessChannelMode(QProcess::MergedChannels);
        // Runs in the child between fork and exec: only async-signal-safe calls.
        const std::array<int, 2> inherited{password.fd, nameless_ldif.fd};
        process.setChildProcessModifier([inherited] {
            for (const int fd : inherited)
                if (fd >= 0)
                    ::fcntl(fd, F_SETFD, 0);
        });
        // ldapmodify names each record as it sends it; written line by line rather than in blocks,
        // those lines let the counter (and the place where a stop ended) follow it closely.
        const QString line_buffered = QStandardPaths::findExecutable(QStringLiteral("stdbuf"));
        if (line_buffered.isEmpty())
            process.start(program, args);
        else
            process.start(line_buffered, QStringList{QStringLiteral("-oL"), program} + args);
        if (!process.waitForStarted(10000))
            throw std::runtime_error(process.errorString().toStdString());
        // The tool holds its own copies now.
        password.reset();
        nameless_ldif.reset();

        QByteArray out;
        QElapsedTimer idle;
        idle.start();
        bool timed_out = false;
        bool ended_by_signal = false;
        bool stopped = false;
        int started = 0;
        QByteArray unread_lines;
        while (!process.waitForFinished(200)) {
            const QByteArray more_out = process.readAllStandardOutput();
            if (!more_out.isEmpty())
                idle.restart();
            out += more_out;
            // Counted line by line as the lines complete, not over the whole output each time.
            unread_lines += more_out;
            if (const qsizetype end = unread_lines.lastIndexOf('\n'); end >= 0) {
                started += records_started(unread_lines.left(end));
                unread_lines.remove(0, end + 1);
                // The record named last may still be under way.
                _progress(std::max(0, started - 1), total);
            }
            if (process.state() == QProcess::NotRunning)
                break;
            ended_by_signal = termination_signal() != 0;
            stopped = stop.stop_requested();
            timed_out = idle.elapsed() > qint64(idle_timeout_seconds) * 1000;
            if (ended_by_signal || stopped || timed_out) {
                process.terminate();
                if (!process.waitForFinished(3000)) {
                    process.kill();
                    process.waitForFinished(3000);
                }
                break;
            }
        }
        const QByteArray rest = process.readAllStandardOutput();
        out += rest;
        started += records_started(unread_lines + rest);

        ToolReport report = read_tool_output(QString::fromUtf8(out));
        const bool interrupted = ended_by_signal || stopped || timed_out;
        // ldapmodify names a record before it sends it: the last one named may or may not be in.
        if (interrupted && !report.outcomes.isEmpty() &&
            report.outcomes.last().state == LdifRecordOutcome::State::Applied) {
            report.outcomes.last().state = LdifRecordOutcome::State::Unknown;
            report.outcomes.last().reason = UNKNOWN_WHEN_STOPPED;
        }
        m_outcomes = std::move(report.outcomes);
        _complete_tool_outcomes(data, report.codes, use_sasl_external, *before);
        QStringList notes = report.notes;
        if (ended_by_signal)
            notes.append(ENDED_BY_SIGNAL);
        else if (stopped)
            notes.append(stopped_text(std::max(0, started - 1), total));
        else if (timed_out)
            notes.append(QStringLiteral("ldapmodify wurde nach %1 Sekunden ohne Fortschritt abgebrochen.")
                             .arg(idle_timeout_seconds));
        const bool success =
            !interrupted && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
        if (success)
            _progress(total, total);
        else if (notes.isEmpty() &&
                 std::none_of(m_outcomes.begin(), m_outcomes.end(), [](const LdifRecordOutcome& outcome) {
                     return outcome.state != LdifRecordOutcome::State::Applied;
                 }))
            // Failed without saying why (it crashed, say): the exit code is all there is.
            notes.append(QStringLiteral("ldapmodify wurde mit dem Code %1 beendet.").arg(process.exitCode()));
        return {success, _messages(total, notes)};
    } catch (const std::exception& error) {
        const QString text = error_message(error);
        qCCritical(lc_ldif_import).noquote() << QStringLiteral("Fehler beim LDIF-Import: %1").arg(text);
        return {false, QStringLiteral("Ausnahmefehler: %1").arg(text)};
    }
}

void LdifImporter::_complete_tool_outcomes(const QByteArray& data, const QList<int>& codes,
                                           bool use_sasl_external, const QHash<int, PreRead>& before) {
    // The tool's lines name the records in file order: the records themselves give the kind of
    // change, the new DN of a rename and what the audit log records.
    const bool audit = audit_wanted();
    const QString user =
        use_sasl_external ? QStringLiteral("SASL EXTERNAL (%1)").arg(ldapi_uri) : m_client.username();
    const QString server = use_sasl_external ? ldapi_uri : m_client.server_uri();
    ldif::Reader reader(data);
    for (qsizetype i = 0; i < m_outcomes.size(); ++i) {
        const std::optional<ldif::Record> record = reader.next();
        LdifRecordOutcome& outcome = m_outcomes[i];
        if (!record || comparable_dn(record->dn) != comparable_dn(outcome.dn)) {
            qCWarning(lc_ldif_import).noquote()
                << QStringLiteral("Ausgabe von ldapmodify passt nicht zur LDIF-Datei bei '%1'")
                       .arg(outcome.dn);
            return;
        }
        outcome.changetype = record->changetype;
        const WriteRequest request = write_request(*record);
        LdapResult result;
        switch (outcome.state) {
        case LdifRecordOutcome::State::Applied:
            outcome.new_dn = request.resulting_dn();
            break;
        case LdifRecordOutcome::State::Failed:
            result.code = codes.value(i, ldap_code::OTHER);
            result.description = ldap_result_name(result.code);
            break;
        case LdifRecordOutcome::State::Unknown:
            result.code = ldap_code::UNCONFIRMED;
            break;
        }
        if (audit)
            record_audit(audit_record(request, result, user, before.value(int(i)), server));
    }
}

std::pair<bool, QString> LdifImporter::_import_internal(const QByteArray& data, bool continue_on_error,
                                                        int total) {
    // Each record goes to the server as one request of its own, audited but without the log lines
    // of the client's single writes.
    ldif::Reader reader(data);
    bool success = true;
    int done = 0;
    while (true) {
        std::optional<ldif::Record> record;
        try {
            record = reader.next();
        } catch (const ldif::ParseError& error) {
            return {false, PARSE_ERROR.arg(error.message())};
        }
        if (!record)
            break;
        if (termination_signal() != 0)
            return {false, _messages(total, {ENDED_BY_SIGNAL})};
        if (stop.stop_requested())
            return {false, _messages(total, {stopped_text(done, total)})};
        const WriteRequest request = write_request(*record);
        LdifRecordOutcome outcome{
            record->dn, record->changetype, LdifRecordOutcome::State::Failed, {}, record->dn};
        if (!record->controls.isEmpty()) {
            outcome.reason =
                QStringLiteral("Steuerelemente (control:) werden ohne ldapmodify nicht unterstützt");
        } else {
            try {
                const LdapResult result = m_client.write_quietly(request);
                if (result.ok()) {
                    outcome.state = LdifRecordOutcome::State::Applied;
                    outcome.new_dn = request.resulting_dn();
                } else if (result.unconfirmed()) {
                    outcome.state = LdifRecordOutcome::State::Unknown;
                    outcome.reason = result.message;
                } else {
                    outcome.reason = german_reason(result.code, result.message);
                }
            } catch (const std::exception& error) {
                const auto* ldap_error = dynamic_cast<const LDAPError*>(&error);
                outcome.reason = ldap_error ? german_reason(ldap_error->code, ldap_error->diagnostic)
                                            : error_message(error);
            }
        }
        const bool applied = outcome.state == LdifRecordOutcome::State::Applied;
        m_outcomes.append(std::move(outcome));
        _progress(++done, total);
        if (!applied) {
            success = false;
            if (!continue_on_error)
                break;
        }
    }
    return {success, _messages(total, {})};
}
