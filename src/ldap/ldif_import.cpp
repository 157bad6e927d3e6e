#include "ldap/ldif_import.h"

#include "ldap/client.h"
#include "ldap/ldif.h"
#include "utils/error.h"
#include "utils/process_signals.h"
#include "utils/safe_file.h"

#include <QElapsedTimer>
#include <QFile>
#include <QLoggingCategory>
#include <QProcess>
#include <QStandardPaths>

#include <array>
#include <exception>

#include <fcntl.h>
#include <ldap.h>
#include <unistd.h>

namespace {
Q_LOGGING_CATEGORY(lc, "ldap.ldif_import")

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
} // namespace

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
    return _import(data, QString(), use_sasl_external, continue_on_error);
}

std::pair<bool, QString> LdifImporter::_import(const QByteArray& data, const QString& ldif_file,
                                               bool use_sasl_external, bool continue_on_error) {
    try {
        count_records(data);
    } catch (const ldif::ParseError& error) {
        qCWarning(lc).noquote() << PARSE_ERROR.arg(error.message());
        return {false, PARSE_ERROR.arg(error.message())};
    }
    const QString program = command_program();
    if (!program.isEmpty())
        return _import_with_command(program, data, ldif_file, use_sasl_external, continue_on_error);
    return _import_internal(data, continue_on_error);
}

std::pair<bool, QString> LdifImporter::_import_with_command(const QString& program, const QByteArray& data,
                                                            const QString& ldif_file, bool use_sasl_external,
                                                            bool continue_on_error) {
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

        qCInfo(lc).noquote()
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
        // Runs in the child between fork and exec: only async-signal-safe calls.
        const std::array<int, 2> inherited{password.fd, nameless_ldif.fd};
        process.setChildProcessModifier([inherited] {
            for (const int fd : inherited)
                if (fd >= 0)
                    ::fcntl(fd, F_SETFD, 0);
        });
        process.start(program, args);
        if (!process.waitForStarted(10000))
            throw std::runtime_error(process.errorString().toStdString());
        // The tool holds its own copies now.
        password.reset();
        nameless_ldif.reset();

        QByteArray out;
        QByteArray err;
        QElapsedTimer idle;
        idle.start();
        bool timed_out = false;
        bool ended_by_signal = false;
        while (!process.waitForFinished(200)) {
            const QByteArray more_out = process.readAllStandardOutput();
            const QByteArray more_err = process.readAllStandardError();
            if (!more_out.isEmpty() || !more_err.isEmpty())
                idle.restart();
            out += more_out;
            err += more_err;
            if (process.state() == QProcess::NotRunning)
                break;
            ended_by_signal = termination_signal() != 0;
            timed_out = idle.elapsed() > qint64(idle_timeout_seconds) * 1000;
            if (ended_by_signal || timed_out) {
                process.terminate();
                if (!process.waitForFinished(3000)) {
                    process.kill();
                    process.waitForFinished(3000);
                }
                break;
            }
        }
        out += process.readAllStandardOutput();
        err += process.readAllStandardError();

        const QString stdout_text = QString::fromUtf8(out);
        QString stderr_text = QString::fromUtf8(err);
        if (ended_by_signal)
            stderr_text += u'\n' + ENDED_BY_SIGNAL;
        else if (timed_out)
            stderr_text += QStringLiteral("\nldapmodify wurde nach %1 Sekunden ohne Fortschritt abgebrochen.")
                               .arg(idle_timeout_seconds);
        if (!timed_out && !ended_by_signal && process.exitStatus() == QProcess::NormalExit &&
            process.exitCode() == 0)
            return {true, QStringLiteral("Import erfolgreich:\n%1").arg(stdout_text)};
        return {false,
                QStringLiteral("Fehler beim Import:\n%1\n\nAusgabe:\n%2").arg(stderr_text, stdout_text)};
    } catch (const std::exception& error) {
        const QString text = error_message(error);
        qCCritical(lc).noquote() << QStringLiteral("Fehler beim LDIF-Import: %1").arg(text);
        return {false, QStringLiteral("Ausnahmefehler: %1").arg(text)};
    }
}

std::pair<bool, QString> LdifImporter::_import_internal(const QByteArray& data, bool continue_on_error) {
    // Each record goes to the server as one request of its own, without the log lines and audit
    // records of the client's writes.
    ldif::Reader reader(data);
    // One text that grows line by line (a list of 100,000 short lines would leave the heap
    // fragmented for every later entry, and be joined at the end anyway).
    QString messages;
    const auto report = [&messages](const QString& line) {
        if (!messages.isEmpty())
            messages += QLatin1Char('\n');
        messages += line;
    };
    bool success = true;
    while (true) {
        std::optional<ldif::Record> record;
        try {
            record = reader.next();
        } catch (const ldif::ParseError& error) {
            return {false, PARSE_ERROR.arg(error.message())};
        }
        if (!record)
            break;
        if (termination_signal() != 0) {
            report(ENDED_BY_SIGNAL);
            return {false, messages};
        }
        const QString op = record->changetype.toUpper();
        const QString& dn = record->dn;
        // Empty: applied; otherwise why the record was not applied.
        std::optional<QString> refusal;
        try {
            LdapResult result;
            if (!record->controls.isEmpty()) {
                refusal =
                    QStringLiteral("Steuerelemente (control:) werden ohne ldapmodify nicht unterstützt");
            } else {
                WriteRequest request;
                request.dn = dn;
                if (op == QLatin1String("ADD")) {
                    request.kind = WriteRequest::Kind::Add;
                    request.attributes = record->attributes;
                } else if (op == QLatin1String("DELETE")) {
                    request.kind = WriteRequest::Kind::Delete;
                } else if (op == QLatin1String("MODIFY")) {
                    request.kind = WriteRequest::Kind::Modify;
                    request.changes = record->changes;
                } else {
                    request.kind = WriteRequest::Kind::Rename;
                    request.new_rdn = record->new_rdn;
                    request.new_superior = record->new_superior;
                    request.delete_old_rdn = record->delete_old_rdn;
                }
                result = m_client.write_unaudited(request);
            }
            if (!refusal && !result.ok())
                refusal = result.text();
            if (refusal)
                report(QStringLiteral("Fehler: %1 für %2: %3").arg(op, dn, *refusal));
            else
                report(QStringLiteral("Erfolgreich: %1 für %2").arg(op, dn));
        } catch (const std::exception& error) {
            refusal = error_message(error);
            if (const auto* ldap_error = dynamic_cast<const LDAPError*>(&error))
                refusal = ldap_error->message();
            report(QStringLiteral("Fehler bei %1 für %2: %3").arg(op, dn, *refusal));
        }
        if (refusal) {
            success = false;
            if (!continue_on_error)
                break;
        }
    }
    return {success, messages};
}
