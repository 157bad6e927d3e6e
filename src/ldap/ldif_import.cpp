#include "ldap/ldif_import.h"

#include "ldap/client.h"
#include "ldap/ldif.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLoggingCategory>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryFile>

#include <exception>

#include <ldap.h>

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
        count_records(data);
    } catch (const ldif::ParseError& error) {
        qCWarning(lc).noquote() << PARSE_ERROR.arg(error.message());
        return {false, PARSE_ERROR.arg(error.message())};
    } catch (const std::exception& error) {
        return {false, PARSE_ERROR.arg(QString::fromUtf8(error.what()))};
    }
    const QString program = command_program();
    if (!program.isEmpty())
        return _import_with_command(program, ldif_file, use_sasl_external, continue_on_error);
    return _import_internal(data, continue_on_error);
}

std::pair<bool, QString> LdifImporter::_import_with_command(const QString& program, const QString& ldif_file,
                                                            bool use_sasl_external, bool continue_on_error) {
    try {
        // -a: records without changetype are adds, as in every export.
        QStringList args{QStringLiteral("-v"), QStringLiteral("-a")};
        QTemporaryFile password_file(QDir::tempPath() + QStringLiteral("/quorvia-bind-XXXXXX"));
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
                // QTemporaryFile creates the file 0600; it is gone when this scope ends, whatever happens.
                if (!password_file.open())
                    throw std::runtime_error(
                        QStringLiteral("Passwortdatei: %1").arg(password_file.errorString()).toStdString());
                password_file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
                const QByteArray secret = m_client.password().toUtf8();
                if (password_file.write(secret) != secret.size() || !password_file.flush())
                    throw std::runtime_error(
                        QStringLiteral("Passwortdatei: %1").arg(password_file.errorString()).toStdString());
                password_file.close();
                args << QStringLiteral("-y") << password_file.fileName();
            }
        }
        if (continue_on_error)
            args << QStringLiteral("-c");
        args << QStringLiteral("-f") << ldif_file;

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
        process.start(program, args);
        if (!process.waitForStarted(10000))
            throw std::runtime_error(process.errorString().toStdString());

        QByteArray out;
        QByteArray err;
        QElapsedTimer idle;
        idle.start();
        bool timed_out = false;
        while (!process.waitForFinished(200)) {
            const QByteArray more_out = process.readAllStandardOutput();
            const QByteArray more_err = process.readAllStandardError();
            if (!more_out.isEmpty() || !more_err.isEmpty())
                idle.restart();
            out += more_out;
            err += more_err;
            if (process.state() == QProcess::NotRunning)
                break;
            if (idle.elapsed() > qint64(idle_timeout_seconds) * 1000) {
                timed_out = true;
                process.kill();
                process.waitForFinished(5000);
                break;
            }
        }
        out += process.readAllStandardOutput();
        err += process.readAllStandardError();
        if (password_file.exists())
            password_file.remove();

        const QString stdout_text = QString::fromUtf8(out);
        QString stderr_text = QString::fromUtf8(err);
        if (timed_out)
            stderr_text += QStringLiteral("\nldapmodify wurde nach %1 Sekunden ohne Fortschritt abgebrochen.")
                               .arg(idle_timeout_seconds);
        if (!timed_out && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0)
            return {true, QStringLiteral("Import erfolgreich:\n%1").arg(stdout_text)};
        return {false,
                QStringLiteral("Fehler beim Import:\n%1\n\nAusgabe:\n%2").arg(stderr_text, stdout_text)};
    } catch (const std::exception& error) {
        const QString text = QString::fromUtf8(error.what());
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
            refusal = QString::fromUtf8(error.what());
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
