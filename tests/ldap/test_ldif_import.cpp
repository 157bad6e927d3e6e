// The LDIF import against a real slapd, on both paths: ldapmodify (command) and the client's own
// writes (internal); the password handed over without a file, StartTLS, SASL EXTERNAL on a
// cn=config server, that a malformed file changes nothing, that no imported password shows in
// the result, and that a SIGTERM during the import leaves no secret behind.

#include "ldap/client.h"
#include "ldap/ldif_import.h"
#include "stores/audit_log.h"
#include "utils/process_signals.h"

#include "support/slapd_config_fixture.h"
#include "support/slapd_fixture.h"
#include "support/test_env.h"

#include <QDirIterator>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTimer>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <csignal>
#include <memory>

namespace {

// Whether the process runs: a zombie (ended, not yet reaped) does not.
bool runs(pid_t pid) {
    // Signal 0 delivers nothing and only asks whether the pid can be signalled; a failed check
    // counts as not running.
    if (::kill(pid, 0) != 0)
        return false;
    // The process can vanish between the check above and this open, so a missing stat file also
    // means that it no longer runs.
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return false;
    // "pid (name) state ...": the state follows the name's closing parenthesis.
    const QByteArray line = stat.readAll();
    // The name itself may hold blanks and parentheses, so the last closing one is searched. In
    // "812 (sleep) S 1" it is at index 10, and close + 2 skips it and the blank to reach the S at
    // index 12.
    const qsizetype close = line.lastIndexOf(')');
    // A line without a parenthesis counts as running: the caller waits for the process to be gone,
    // so unreadable data must not pass as success.
    return close < 0 || line.mid(close + 2, 1) != "Z";
}
// The tests take these entries as present after every reset_data(): new people are added below the
// first one, the other two are modified, renamed, deleted or added again to provoke a refusal.
const QString PEOPLE = QStringLiteral("ou=people,dc=example,dc=org");
const QString ASMITH = QStringLiteral("uid=asmith,ou=people,dc=example,dc=org");
const QString DEVS = QStringLiteral("cn=devs,ou=groups,dc=example,dc=org");

// Log lines of the process, to check what the import wrote to the log.
QStringList g_log;
// Installed as Qt's message handler around a single import. Meanwhile messages go to g_log instead
// of the previous handler, so a test clears g_log first and puts the previous handler back before
// its checks.
void capture(QtMsgType, const QMessageLogContext&, const QString& message) {
    g_log.append(message);
}

// Unusual enough that a plain substring search through messages, log lines and files finds a leak
// without false hits.
const QByteArray IMPORTED_PASSWORD = "Klartext-Geheimnis-4711";

// A record without changetype, which is an add. It ends with a single line break, so a caller
// joining two records has to put the blank line between them itself.
QByteArray user_with_password(const QString& uid) {
    return "dn: uid=" + uid.toUtf8() + "," + PEOPLE.toUtf8() +
           "\nobjectClass: inetOrgPerson\ncn: n\nsn: n\nuserPassword: " + IMPORTED_PASSWORD + "\n";
}

// The import as the program runs it, in a process of its own (this executable started again with
// QUORVIA_IMPORT_CHILD set): termination handlers as in main(), a batch of audit records still
// open (a bulk run in progress), the import started from the event loop with the ldapmodify of
// QUORVIA_IMPORT_TOOL, and the unsaved audit records written after the event loop, as main() does.
int run_import_child(int argc, char** argv) {
    // One application object per process: main() calls this function before it creates its own.
    QCoreApplication app(argc, argv);
    // As a terminal starts it: a test runner in the background may have passed SIGINT ignored.
    for (const int signal : {SIGTERM, SIGINT, SIGHUP})
        std::signal(signal, SIG_DFL);
    // The exit code follows the shell's convention, 128 plus the signal number: SIGTERM (15) gives
    // 143. The parent test compares exactly this value.
    install_termination_handlers([](int signal) { QCoreApplication::exit(128 + signal); });
    // The address comes from the parent test, the identity from the fixture's constants, so the
    // parent knows which password it has to search for in the files left behind.
    ConnectionParams params;
    params.server = qEnvironmentVariable("QUORVIA_IMPORT_URI");
    params.username = SlapdFixture::ADMIN_DN;
    params.password = SlapdFixture::ADMIN_PASSWORD;
    params.base_dn = SlapdFixture::BASE_DN;
    LDAPClient client(params);
    // Not deleted on purpose: the record logged next must still be waiting in the open batch when
    // the signal arrives, so that the flush() after the event loop is what the parent test sees
    // the effect of.
    new AuditBatch(get_audit_logger()); // never ended, like a worker still running
    get_audit_logger().log(QStringLiteral("modify"), QStringLiteral("cn=vor-dem-import,dc=example,dc=org"));
    // exit() has an effect only on a running event loop. The timer with 0 ms therefore starts the
    // import from inside exec(); called directly here, a signal's exit() would come before there
    // is a loop to end.
    QTimer::singleShot(0, &app, [&client] {
        LdifImporter importer(client);
        importer.ldapmodify_path = qEnvironmentVariable("QUORVIA_IMPORT_TOOL");
        // Blocks inside the event loop's callback until the tool has ended or was stopped. exec()
        // below cannot return before this lambda does, so the result file is written before the
        // process ends.
        const auto [ok, message] = importer.import_ldif_data(user_with_password("sigterm"));
        write_file(qEnvironmentVariable("QUORVIA_IMPORT_MARKS") + "/result", message.toUtf8());
    });
    // Returns the value given to exit(), that is 128 + signal. It is kept in a variable because
    // the audit records have to be flushed before the process returns it.
    const int code = QCoreApplication::exec();
    get_audit_logger().flush();
    return code;
}

// Every file below `dir`, with the path relative to it.
QStringList files_below(const QString& dir) {
    QStringList found;
    // Hidden brings in dot files and directories such as .config, System brings in pipes and
    // sockets, so a leftover of those kinds is reported too. Directories themselves are not
    // listed: an empty list means no files, not no subdirectories.
    QDirIterator it(dir, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext())
        found << QDir(dir).relativeFilePath(it.next());
    return found;
}
} // namespace

// One slapd and one connection serve all tests, and init() restores the data before each data row,
// so a test may delete or rename entries freely. Each test runs the import and then asks the
// server itself, through m_slapd, what has changed, instead of believing the import's message
// alone.
class TestLdifImport : public QObject {
    Q_OBJECT

private:
    // Declared before m_client, so that the client is destroyed first even when cleanupTestCase()
    // did not run.
    SlapdFixture m_slapd;
    std::unique_ptr<TempHome> m_home;
    std::unique_ptr<LDAPClient> m_client;
    QTemporaryDir m_dir;
    // Private to this process, so the checks that no "quorvia*" entry is left in QDir::temp()
    // cannot be disturbed by another running program.
    QTemporaryDir m_tmp; // this process's temporary directory

    // The clock in the name keeps the files of successive imports apart. They stay until m_dir is
    // destroyed, so a path can be imported twice.
    QString write_ldif(const QByteArray& text) {
        const QString path =
            m_dir.filePath(QStringLiteral("import-%1.ldif").arg(QDateTime::currentMSecsSinceEpoch()));
        write_file(path, text);
        return path;
    }

    // ldapmodify behind a wrapper that records its arguments, its standard input, the kind and
    // content of what it got as password file (handing the password on, since a pipe is read once)
    // and the LDIF it was given.
    QString wrapper() {
        // The script writes its records beside itself, so tests read args, stdin, mode, secret,
        // pwfile and ldif from m_dir. A later run overwrites them, but a run without -y leaves the
        // password records of an earlier one in place.
        const QString path = m_dir.filePath(QStringLiteral("ldapmodify"));
        // For -y the pipe is emptied by the first cat, so the script opens a new pipe with the
        // same text on a free descriptor and passes that on. The LDIF needs no such step: opening
        // /dev/fd/N of a regular file on Linux starts at its beginning again, so the tool still
        // reads all of it after the cat. The final exec replaces the shell, so the exit status is
        // that of the real ldapmodify.
        write_file(path, "#!/bin/bash\n"
                         "dir=$(dirname \"$0\")\n"
                         "printf '%s\\n' \"$@\" > \"$dir/args\"\n"
                         "ls -l /proc/$$/fd/0 > \"$dir/stdin\"\n"
                         "args=(); prev=''\n"
                         "for a in \"$@\"; do\n"
                         "  if [ \"$prev\" = -y ]; then\n"
                         "    stat -L -c '%F %a' \"$a\" > \"$dir/mode\"; secret=$(cat \"$a\")\n"
                         "    printf '%s' \"$secret\" > \"$dir/secret\"; echo \"$a\" > \"$dir/pwfile\"\n"
                         "    exec {pw}< <(printf '%s' \"$secret\"); a=/dev/fd/$pw\n"
                         "  fi\n"
                         "  if [ \"$prev\" = -f ]; then cat \"$a\" > \"$dir/ldif\"; fi\n"
                         "  args+=(\"$a\"); prev=$a\n"
                         "done\n"
                         "exec " +
                             QStandardPaths::findExecutable("ldapmodify").toUtf8() + " \"${args[@]}\"\n");
        // write_file() gives the text only; without the execute bit the script could not be
        // started as a program.
        QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        return path;
    }

    // Chooses the path under test: command true asks for ldapmodify, false for the client's own
    // writes. Tests set further fields, such as the tool's path, on the returned object before
    // they import.
    LdifImporter importer(LDAPClient& client, bool command) {
        LdifImporter result(client);
        result.use_command = command;
        result.idle_timeout_seconds = 30;
        return result;
    }

private slots:
    void initTestCase() {
        // Must come before the fixtures start: QDir::temp() and child processes take the temporary
        // directory from this variable.
        qputenv("TMPDIR", m_tmp.path().toUtf8());
        m_home = std::make_unique<TempHome>();
        QUORVIA_REQUIRE_SLAPD(m_slapd);
        // Created only after slapd runs, since the parameters name the address of the started
        // server.
        m_client = std::make_unique<LDAPClient>(m_slapd.admin_params());
    }
    // The client goes first, so that it closes its connection while the server still answers.
    void cleanupTestCase() {
        m_client.reset();
        m_slapd.stop();
    }
    // Qt Test calls this before each data row, not once per test function, so the command and the
    // internal row of a case start from the same data.
    void init() {
        QVERIFY2(m_slapd.reset_data(), qPrintable(m_slapd.error()));
        // The client is shared, so a connection lost in one row must not make the following ones
        // fail.
        if (!m_client->is_connected())
            m_client->reconnect();
    }

    // Qt Test pairs this with applies_records() by name. Each case gives two rows with the same
    // LDIF and the same checks, which is how the two paths are held to the same behaviour.
    void applies_records_data() {
        QTest::addColumn<bool>("command");
        QTest::addColumn<QByteArray>("ldif");
        QTest::addColumn<bool>("success");
        // "DN" exists, "!DN" does not, "DN|attr|v1|v2" has exactly these values.
        QTest::addColumn<QStringList>("checks");

        // The expected outcome is kept per path, so that a difference between ldapmodify and the
        // internal import could be written down; in the present table both values agree in every
        // case.
        struct Case {
            const char* name;
            QByteArray ldif;
            bool ok_command;
            bool ok_internal;
            QStringList checks;
        };
        // The length is given because the fourth byte is zero: without it the array would end
        // after three bytes. The blank and the line break at the end show whether a value is
        // trimmed on its way.
        const QByteArray photo_b64 = QByteArray("\xff\xd8\xff\x00\x80 \n", 7).toBase64();
        // Worked values: "sn: Ne" continued by " w" unfolds to New, since just the one leading
        // blank is dropped, while cn keeps its two trailing blanks. The increment starts at 5 and
        // adds 2, hence 7. deleteoldrdn 0 leaves both uid values, 1 leaves only the new one. In
        // the malformed case the first record is good and must still be missing afterwards, so the
        // whole file has to be parsed before anything is sent.
        const QList<Case> cases = {
            {"content record, CRLF, version, folding, trailing blanks",
             "version: 1\r\n\r\ndn: uid=new,ou=people,dc=example,dc=org\r\nobjectClass: inetOrgPerson\r\n"
             "uid: new\r\ncn: New  \r\nsn: Ne\r\n w\r\ndescription:: bGluZQpicmVhaw==\r\n\r\n",
             true,
             true,
             {"uid=new,ou=people,dc=example,dc=org|cn|New  ", "uid=new,ou=people,dc=example,dc=org|sn|New",
              "uid=new,ou=people,dc=example,dc=org|description|line\nbreak"}},
            {"bytes that are not UTF-8",
             "dn: " + ASMITH.toUtf8() + "\nchangetype: modify\nadd: jpegPhoto\njpegPhoto:: " + photo_b64 +
                 "\n",
             true,
             true,
             {ASMITH + "|jpegPhoto|" + QString::fromLatin1(QByteArray("\xff\xd8\xff\x00\x80 \n", 7))}},
            {"modify add, delete, replace",
             "dn: " + ASMITH.toUtf8() +
                 "\nchangetype: modify\nadd: mail\nmail: second@example.org\n-\ndelete: userPassword\n-\n"
                 "replace: sn\nsn: Schmidt\n-\n",
             true,
             true,
             {ASMITH + "|mail|asmith@example.org|second@example.org", ASMITH + "|sn|Schmidt",
              ASMITH + "|userPassword"}},
            {"delete", "dn: " + DEVS.toUtf8() + "\nchangetype: delete\n", true, true, {"!" + DEVS}},
            {"modrdn",
             "dn: " + ASMITH.toUtf8() + "\nchangetype: modrdn\nnewrdn: uid=anna\ndeleteoldrdn: 1\n",
             true,
             true,
             {"!" + ASMITH, "uid=anna,ou=people,dc=example,dc=org|uid|anna"}},
            {"moddn with new superior",
             "dn: " + DEVS.toUtf8() +
                 "\nchangetype: moddn\nnewrdn: cn=devs\ndeleteoldrdn: 1\nnewsuperior: "
                 "ou=people,dc=example,dc=org\n",
             true,
             true,
             {"!" + DEVS, "cn=devs,ou=people,dc=example,dc=org"}},
            {"modrdn keeping the old RDN",
             "dn: " + ASMITH.toUtf8() + "\nchangetype: modrdn\nnewrdn: uid=anna\ndeleteoldrdn: 0\n",
             true,
             true,
             {"!" + ASMITH, "uid=anna,ou=people,dc=example,dc=org|uid|asmith|anna"}},
            {"increment",
             "dn: cn=counter,dc=example,dc=org\nobjectClass: posixGroup\ncn: counter\ngidNumber: 5\n\n"
             "dn: cn=counter,dc=example,dc=org\nchangetype: modify\nincrement: gidNumber\ngidNumber: 2\n-\n",
             true,
             true,
             {"cn=counter,dc=example,dc=org|gidNumber|7"}},
            {"existing entry refused",
             "dn: " + ASMITH.toUtf8() + "\nobjectClass: inetOrgPerson\ncn: X\nsn: X\n",
             false,
             false,
             {ASMITH + "|cn|Anna Smith"}},
            {"malformed line after a good record changes nothing",
             "dn: uid=new,ou=people,dc=example,dc=org\nobjectClass: inetOrgPerson\ncn: n\nsn: n\n\n"
             "dn: uid=new2,ou=people,dc=example,dc=org\nthis line has no colon\n",
             false,
             false,
             {"!uid=new,ou=people,dc=example,dc=org"}},
            {"URL value is refused",
             "dn: uid=new,ou=people,dc=example,dc=org\nobjectClass: inetOrgPerson\ncn: n\nsn: n\n"
             "jpegPhoto:< file:///etc/hostname\n",
             false,
             false,
             {"!uid=new,ou=people,dc=example,dc=org"}},
        };
        for (const Case& c : cases) {
            QTest::addRow("command: %s", c.name) << true << c.ldif << c.ok_command << c.checks;
            QTest::addRow("internal: %s", c.name) << false << c.ldif << c.ok_internal << c.checks;
        }
    }

    // Imports the row's LDIF, compares success with the expected one, then walks through the
    // checks against the server and finally compares the growth of the audit log with the outcome
    // lines in the message.
    void applies_records() {
        QFETCH(bool, command);
        QFETCH(QByteArray, ldif);
        QFETCH(bool, success);
        QFETCH(QStringList, checks);
        // The audit log keeps growing over all rows, so only the difference to this count says
        // something about this import.
        const qsizetype audit_before = get_audit_logger().count();
        const auto [ok, message] = importer(*m_client, command).import_ldif(write_ldif(ldif));
        QVERIFY2(ok == success, qPrintable(message));
        // A parse error has to name the line it was found in, so that the user can find it in a
        // long file.
        if (message.startsWith(QStringLiteral("Fehler beim Parsen")))
            QVERIFY2(message.contains(QStringLiteral("Zeile ")), qPrintable(message));
        for (const QString& check : checks) {
            // Part 0 is the DN, part 1 the attribute, the rest its values:
            // "uid=anna,...|uid|asmith|anna" expects asmith and anna. A value in the table
            // therefore must not contain the separator itself.
            const QStringList parts = check.split(QLatin1Char('|'));
            // Has to be tested before the number of parts, because "!DN" consists of a single part
            // as well.
            if (check.startsWith(QLatin1Char('!'))) {
                QVERIFY2(!m_slapd.entry_exists(check.mid(1)), qPrintable(check));
            } else if (parts.size() == 1) {
                QVERIFY2(m_slapd.entry_exists(check), qPrintable(check));
            } else {
                // The photo went into the check as Latin-1, one character per byte, and toLatin1()
                // gives the bytes back; toUtf8() would turn 0xff into two bytes. Other attributes
                // hold text and are compared as UTF-8.
                QList<QByteArray> expected;
                for (const QString& value : parts.mid(2))
                    expected.append(parts[1] == QLatin1String("jpegPhoto") ? value.toLatin1()
                                                                           : value.toUtf8());
                // Compares the complete list including its order. "DN|userPassword" has no value
                // parts, so the expected list is empty and the attribute must be gone.
                QCOMPARE(m_slapd.values(parts[0], parts[1]), expected);
            }
        }
        // Every record that reached the server is in the audit log (a malformed file sends none).
        static const QRegularExpression sent(
            QStringLiteral(": (hinzugefügt|geändert|gelöscht|umbenannt in .*|fehlgeschlagen: .*)$"));
        // Counts the lines that end in an outcome, such as "...: hinzugefügt". A summary like
        // "Nicht verarbeitet: 1 Eintrag" does not match and stands for records that were never
        // sent.
        qsizetype sent_records = 0;
        for (const QString& line : message.split(u'\n'))
            sent_records += sent.match(line).hasMatch() ? 1 : 0;
        QCOMPARE(get_audit_logger().count(), audit_before + sent_records);
    }

    void reports_each_record_and_continues_on_request_data() {
        QTest::addColumn<bool>("command");
        QTest::newRow("command") << true;
        QTest::newRow("internal") << false;
    }

    // Runs the same file twice, first stopping at the refused record, then going on after it, and
    // checks entries, message and audit log.
    void reports_each_record_and_continues_on_request() {
        QFETCH(bool, command);
        // The second of three adds is refused (the entry exists).
        const QByteArray ldif = "dn: uid=a1," + PEOPLE.toUtf8() +
                                "\nobjectClass: inetOrgPerson\ncn: a\nsn: a\n\n" + "dn: " + ASMITH.toUtf8() +
                                "\nobjectClass: inetOrgPerson\ncn: a\nsn: a\n\n" + "dn: uid=a3," +
                                PEOPLE.toUtf8() + "\nobjectClass: inetOrgPerson\ncn: a\nsn: a\n";
        const QString path = write_ldif(ldif);
        // The last argument decides whether the import goes on after a refused record. The one
        // before it selects SASL EXTERNAL and is true only in the cn=config test.
        auto [ok, message] = importer(*m_client, command).import_ldif(path, false, false);
        QVERIFY(!ok);
        QVERIFY(!m_slapd.entry_exists("uid=a3," + PEOPLE));
        // One German line per record on either path, not the tool's own output.
        QCOMPARE(message.split('\n'), (QStringList{"uid=a1," + PEOPLE + ": hinzugefügt",
                                                   ASMITH + ": fehlgeschlagen: Eintrag existiert bereits",
                                                   "Nicht verarbeitet: 1 Eintrag"}));

        // The first run has already added uid=a1; without the reset the second run would have it
        // refused too.
        QVERIFY(m_slapd.reset_data());
        // Taken after the first run, whose records must not be mixed into the comparison below.
        const qsizetype audited = get_audit_logger().count();
        std::tie(ok, message) = importer(*m_client, command).import_ldif(path, false, true);
        // A refused record makes the import fail even when it went on.
        QVERIFY2(!ok, qPrintable(message));
        QVERIFY(m_slapd.entry_exists("uid=a3," + PEOPLE));
        QCOMPARE(message.split('\n').size(), 3);
        QCOMPARE(message.split('\n').last(), "uid=a3," + PEOPLE + ": hinzugefügt");
        // The import is found in the audit log: each record sent, the refused one as a failure.
        const QList<AuditEntry> records = get_audit_logger().entries().mid(audited);
        QCOMPARE(records.size(), 3);
        QStringList seen;
        // Each record becomes one line of text for a readable comparison. A successful one has an
        // empty error message, hence the blank after "ok" in the expected lines.
        for (const AuditEntry& record : records)
            seen << QStringLiteral("%1 %2 %3 %4")
                        .arg(record.operation, record.dn, record.success ? "ok" : "failed",
                             record.error_message);
        QCOMPARE(seen,
                 (QStringList{"add uid=a1," + PEOPLE + " ok ", "add " + ASMITH + " failed entryAlreadyExists",
                              "add uid=a3," + PEOPLE + " ok "}));
        QCOMPARE(records.first().user, SlapdFixture::ADMIN_DN);
        QVERIFY(records.first().details->contains("attributes"));
    }

    // Asked to stop, the import ends between records: what was sent stays, the messages say how
    // far it came, and the counter went up to there. ldapmodify names a record before sending it,
    // so there the last one named may or may not be in.
    void stops_between_records_data() {
        QTest::addColumn<bool>("command");
        QTest::newRow("command") << true;
        QTest::newRow("internal") << false;
    }
    // The progress callback asks for the stop while the import runs, and the number in the message
    // is then compared with the entries that are really on the server.
    void stops_between_records() {
        QFETCH(bool, command);
        // Large enough that many records are left when the stop is requested after 20. The number
        // also stands in the expected message below, so both have to change together.
        constexpr int TOTAL = 3000;
        QByteArray ldif;
        for (int i = 0; i < TOTAL; ++i)
            ldif += "dn: cn=s" + QByteArray::number(i) +
                    ",ou=people,dc=example,dc=org\nobjectClass: device\ncn: s" + QByteArray::number(i) +
                    "\n\n";
        LdifImporter stopping = importer(*m_client, command);
        // The source is used by the callback and its token by the import, so it has to live until
        // import_ldif_data() has returned.
        std::stop_source stop;
        stopping.stop = stop.get_token();
        QList<int> seen;
        // A failing QCOMPARE returns only from this lambda: the test is marked as failed, but the
        // import carries on and that call does not reach the stop request.
        stopping.on_progress = [&](LdifImporter::Stage stage, int done, int total) {
            QCOMPARE(stage, LdifImporter::Stage::Sending);
            QCOMPARE(total, TOTAL);
            seen.append(done);
            // Not "== 20", because the test does not rely on every number being reported. Repeated
            // requests do no harm, a stop source ignores all but the first.
            if (done >= 20)
                stop.request_stop();
        };
        const auto [ok, message] = stopping.import_ldif_data(ldif);
        QVERIFY(!ok);
        QVERIFY(!seen.isEmpty());
        QCOMPARE(seen.first(), 0);
        // The counter may repeat a number but must never go back.
        QVERIFY(std::is_sorted(seen.begin(), seen.end()));
        static const QRegularExpression stopped(
            QStringLiteral("Import abgebrochen nach (\\d+) von 3000 Einträgen. Die bis dahin importierten "
                           "Einträge bleiben erhalten."));
        const QRegularExpressionMatch match = stopped.match(message);
        QVERIFY2(match.hasMatch(), qPrintable(message));
        const int done = match.captured(1).toInt();
        // Below 20 the stop had not been requested yet; TOTAL would mean that it had no effect.
        QVERIFY2(done >= 20 && done < TOTAL, qPrintable(message));
        // "1.1" asks for no attributes, which keeps the answer small, as only the number of
        // entries matters. The filter picks the imported devices and leaves out the people who
        // were there before.
        const qsizetype present = m_client
                                      ->search(PEOPLE, QStringLiteral("(objectClass=device)"),
                                               QStringList{QStringLiteral("1.1")}, QStringLiteral("one"))
                                      .size();
        // With 57 reported, the ldapmodify path may have left 57 or 58 entries, the internal path
        // exactly 57.
        if (command)
            QVERIFY2(present == done || present == done + 1, qPrintable(QString::number(present)));
        else
            QCOMPARE(present, done);
    }

    // The password reaches ldapmodify through a pipe and LDIF held in memory through a file
    // without a name: neither ever has a path on disk.
    void command_path_arguments_and_password_pipe() {
        const QString tool = wrapper();
        LdifImporter import = importer(*m_client, true);
        import.ldapmodify_path = tool;
        // Lines captured by an earlier test would otherwise satisfy or spoil the checks on the
        // log.
        g_log.clear();
        const QtMessageHandler previous = qInstallMessageHandler(capture);
        const QByteArray ldif =
            "dn: uid=new," + PEOPLE.toUtf8() + "\nobjectClass: inetOrgPerson\ncn: n\nsn: n\n";
        // Passes the LDIF from memory instead of as a file, which is what makes the importer hand
        // over a descriptor. The last argument, true, is what appears as -c.
        const auto [ok, message] = import.import_ldif_data(ldif, false, true);
        // Restored before the first check, because a failing QVERIFY2 returns at once and would
        // leave the handler installed for the following tests.
        qInstallMessageHandler(previous);
        QVERIFY2(ok, qPrintable(message));
        QCOMPARE(message, "uid=new," + PEOPLE + ": hinzugefügt");
        QVERIFY(m_slapd.entry_exists("uid=new," + PEOPLE));

        // The wrapper wrote one argument per line; trimmed() removes the last line break, which
        // would otherwise give an empty extra argument.
        const QStringList args = QString::fromUtf8(read_file(m_dir.filePath("args"))).trimmed().split('\n');
        const QString password_file = QString::fromUtf8(read_file(m_dir.filePath("pwfile"))).trimmed();
        // The two descriptor paths are taken from the recording, as their numbers can vary; the
        // next two checks look at their form. The rest, including the order, has to match exactly.
        QCOMPARE(args, (QStringList{"-a", "-x", "-H", m_slapd.ldap_uri(), "-D", SlapdFixture::ADMIN_DN, "-y",
                                    password_file, "-c", "-f", args.last()}));
        QVERIFY2(password_file.startsWith("/dev/fd/"), qPrintable(password_file));
        QVERIFY2(args.last().startsWith("/dev/fd/"), qPrintable(args.last()));
        // A pipe that only its owner may open. A regular file here would mean that the password
        // had been stored.
        QCOMPARE(read_file(m_dir.filePath("mode")).trimmed(), QByteArray("fifo 600"));
        QCOMPARE(read_file(m_dir.filePath("secret")), SlapdFixture::ADMIN_PASSWORD.toUtf8());
        QCOMPARE(read_file(m_dir.filePath("ldif")), ldif);
        // With /dev/null as standard input the tool cannot sit waiting for something to be typed
        // there.
        QVERIFY2(read_file(m_dir.filePath("stdin")).contains("/dev/null"),
                 read_file(m_dir.filePath("stdin")));
        // value(0) gives an empty string when no line matches, so the next check can fail with the
        // whole log as its text.
        const QString line = g_log.filter(QStringLiteral("Führe LDIF-Import aus: ldapmodify -a -x")).value(0);
        QVERIFY2(!line.isEmpty(), qPrintable(g_log.join('\n')));
        QVERIFY(!g_log.join('\n').contains(SlapdFixture::ADMIN_PASSWORD));
        // QDir::temp() is m_tmp here; nothing of the importer's own may remain there after the
        // tool has ended.
        QCOMPARE(QDir::temp().entryList({"quorvia*"}), QStringList());
    }

    // An imported password shows neither in the result text nor in the log, on either path.
    void imported_password_is_not_shown_data() {
        QTest::addColumn<bool>("command");
        QTest::newRow("command") << true;
        QTest::newRow("internal") << false;
    }
    // Imports the same user twice in one file: the first add succeeds and the second is refused,
    // so the texts of both outcomes are searched for the password.
    void imported_password_is_not_shown() {
        QFETCH(bool, command);
        g_log.clear();
        const QtMessageHandler previous = qInstallMessageHandler(capture);
        const auto [ok, message] = importer(*m_client, command)
                                       .import_ldif(write_ldif(user_with_password("pw") + "\n" +
                                                               user_with_password("pw") /* refused */),
                                                    false, true);
        qInstallMessageHandler(previous);
        QVERIFY(!ok);
        QVERIFY2(message.contains("uid=pw," + PEOPLE), qPrintable(message));
        // Shows that the password really reached the server. Without this, its absence from the
        // message and the log would prove little.
        QCOMPARE(m_slapd.values("uid=pw," + PEOPLE, "userPassword"), QList<QByteArray>{IMPORTED_PASSWORD});
        QVERIFY2(!message.contains(QString::fromUtf8(IMPORTED_PASSWORD)), qPrintable(message));
        QVERIFY(!g_log.join('\n').contains(QString::fromUtf8(IMPORTED_PASSWORD)));
    }

    // SIGTERM (SIGINT, SIGHUP) while ldapmodify runs: the program stops the tool, ends with 128 +
    // the signal, writes the open batch of audit records, and no file with the bind password or
    // the imported password is left (before: the password file stayed in the temporary directory,
    // ldapmodify ran on, and the batch was lost).
    void signal_during_command_import_leaves_no_secret_data() {
        QTest::addColumn<int>("signal");
        QTest::newRow("SIGTERM") << int(SIGTERM);
        QTest::newRow("SIGINT") << int(SIGINT);
        QTest::newRow("SIGHUP") << int(SIGHUP);
    }
    void signal_during_command_import_leaves_no_secret() {
        QFETCH(int, signal);
        // The child gets a temporary directory and a home of its own, so what is found there later
        // comes from its run. The tool's recordings go to marks, because they contain the secrets
        // on purpose.
        QTemporaryDir child_tmp;
        QTemporaryDir child_home;
        QTemporaryDir marks;
        const QString tool = marks.filePath("ldapmodify");
        // The pid is written last, so the password and the LDIF have been read completely once
        // that file appears. exec keeps the pid, so the number belongs to the sleep that has to be
        // stopped; 300 seconds is far longer than the waits below.
        write_file(tool, "#!/bin/bash\n"
                         "dir=$(dirname \"$0\"); prev=''\n"
                         "for a in \"$@\"; do\n"
                         "  [ \"$prev\" = -y ] && cat \"$a\" > \"$dir/secret\"\n"
                         "  [ \"$prev\" = -f ] && cat \"$a\" > \"$dir/ldif\"\n"
                         "  prev=$a\n"
                         "done\n"
                         "echo $$ > \"$dir/tool.pid\"\n"
                         "exec sleep 300\n");
        QFile::setPermissions(tool, QFileDevice::ReadOwner | QFileDevice::ExeOwner);

        QProcess child;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // This variable sends main() into run_import_child() instead of the tests.
        env.insert("QUORVIA_IMPORT_CHILD", "1");
        env.insert("QUORVIA_IMPORT_URI", m_slapd.ldap_uri());
        env.insert("QUORVIA_IMPORT_TOOL", tool);
        env.insert("QUORVIA_IMPORT_MARKS", marks.path());
        env.insert("TMPDIR", child_tmp.path());
        env.insert("HOME", child_home.path());
        child.setProcessEnvironment(env);
        // The child's output goes straight to that of the test, so its messages can be read when
        // something fails.
        child.setProcessChannelMode(QProcess::ForwardedChannels);
        child.start(QCoreApplication::applicationFilePath(), {});
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(marks.filePath("tool.pid")), 20000);
        const pid_t tool_pid = read_file(marks.filePath("tool.pid")).trimmed().toInt();
        // Confirms that the secrets were in use before the signal; only then does finding no trace
        // of them later mean something.
        QCOMPARE(read_file(marks.filePath("secret")), SlapdFixture::ADMIN_PASSWORD.toUtf8());
        QCOMPARE(read_file(marks.filePath("ldif")), user_with_password("sigterm"));

        // Only the child is signalled, not its process group as with Ctrl+C in a terminal. If the
        // tool ends, it is because the child saw to it.
        QVERIFY(::kill(pid_t(child.processId()), signal) == 0);
        QVERIFY(child.waitForFinished(15000));
        // A child killed by the signal's default action would be reported as CrashExit; NormalExit
        // shows that it went through its handler and returned from main().
        QCOMPARE(child.exitStatus(), QProcess::NormalExit);
        QCOMPARE(child.exitCode(), 128 + signal);
        // A killed tool may stay a zombie until whoever inherited it reaps it; one that runs on stays.
        QTRY_VERIFY2_WITH_TIMEOUT(!runs(tool_pid), "ldapmodify still runs", 10000);

        // No file at all may remain here, whatever its name or content.
        QCOMPARE(files_below(child_tmp.path()), QStringList());
        // The home may hold files, the audit log among them, so here the contents are searched
        // instead of requiring an empty directory.
        for (const QString& file : files_below(child_home.path())) {
            const QByteArray content = read_file(child_home.filePath(file));
            QVERIFY2(!content.contains(IMPORTED_PASSWORD) &&
                         !content.contains(SlapdFixture::ADMIN_PASSWORD.toUtf8()),
                     qPrintable(file));
        }
        // This record was logged in the open batch before the import began, so its presence shows
        // that the batch was written on the way out.
        QVERIFY(
            read_file(child_home.filePath(".config/quorvia/audit_log.json")).contains("cn=vor-dem-import"));
        // Written by the child after import_ldif_data() had returned, so the import came to an
        // orderly end and gave its reason.
        const QString result = QString::fromUtf8(read_file(marks.filePath("result")));
        QVERIFY2(result.contains("Der Import wurde abgebrochen, weil das Programm beendet wird."),
                 qPrintable(result));
    }

    // The file exists and is executable, but its interpreter does not exist, so it fails at start.
    // This differs from a missing tool, which leads to the internal path in the next test.
    void tool_that_cannot_start_leaves_nothing() {
        const QString tool = m_dir.filePath(QStringLiteral("broken-ldapmodify"));
        write_file(tool, "#!/nonexistent/interpreter\n");
        QFile::setPermissions(tool, QFileDevice::ReadOwner | QFileDevice::ExeOwner);
        LdifImporter import = importer(*m_client, true);
        import.ldapmodify_path = tool;
        // The record would delete an entry, but no tool ever reads it; the message has to count it
        // as not processed.
        const auto [ok, message] =
            import.import_ldif(write_ldif("dn: cn=x,dc=example,dc=org\nchangetype: delete\n"));
        QVERIFY(!ok);
        // Started line-buffered through stdbuf, which names the tool it could not run.
        QVERIFY2(message.startsWith(QStringLiteral("Nicht verarbeitet: 1 Eintrag\nldapmodify: ")) &&
                     message.contains(tool),
                 qPrintable(message));
        QCOMPARE(QDir::temp().entryList({"quorvia*"}), QStringList());
    }

    // Although the command path is asked for, nothing exists at the given path, so the client does
    // the writes itself. The message has the same form, so the caller sees no difference.
    void missing_tool_falls_back_to_the_internal_path() {
        LdifImporter import = importer(*m_client, true);
        import.ldapmodify_path = m_dir.filePath(QStringLiteral("no-such-ldapmodify"));
        const auto [ok, message] =
            import.import_ldif(write_ldif("dn: " + DEVS.toUtf8() + "\nchangetype: delete\n"));
        QVERIFY2(ok, qPrintable(message));
        QCOMPARE(message, DEVS + ": gelöscht");
    }

    // Deletes the same entry twice over StartTLS: with the server's own CA it works, with a
    // foreign one the entry has to survive.
    void start_tls_session_goes_to_ldapmodify_with_zz_and_the_ca() {
        ConnectionParams params = m_slapd.admin_params();
        params.use_tls = true;
        params.ca_cert_path = m_slapd.ca_cert_path();
        LDAPClient client(params);
        const QString tool = wrapper();
        // Uses the local client with TLS, not the shared m_client, since the importer takes its
        // connection settings from the client.
        LdifImporter import = importer(client, true);
        import.ldapmodify_path = tool;
        QCOMPARE(import.ca_cert_path, m_slapd.ca_cert_path()); // the connection's own check
        const auto [ok, message] =
            import.import_ldif(write_ldif("dn: " + DEVS.toUtf8() + "\nchangetype: delete\n"));
        QVERIFY2(ok, qPrintable(message));
        // The doubled option makes ldapmodify give up when StartTLS fails; with a single -Z it
        // would carry on unencrypted.
        QVERIFY(
            QString::fromUtf8(read_file(m_dir.filePath("args"))).split('\n').contains(QStringLiteral("-ZZ")));
        // An unrelated CA: ldapmodify refuses the server instead of sending the password in clear.
        QVERIFY(m_slapd.reset_data());
        import.ca_cert_path = m_slapd.other_ca_cert_path();
        const auto [refused, text] =
            import.import_ldif(write_ldif("dn: " + DEVS.toUtf8() + "\nchangetype: delete\n"));
        QVERIFY2(!refused, qPrintable(text));
        // The reset had brought the entry back, so its presence now shows that the second import
        // did not reach the data.
        QVERIFY(m_slapd.entry_exists(DEVS));
    }

    void anonymous_import_does_not_wait_for_a_prompt() {
        ConnectionParams params = m_slapd.admin_params();
        // An empty name and password stand for an anonymous session.
        params.username.clear();
        params.password.clear();
        LDAPClient client(params);
        QElapsedTimer timer;
        timer.start();
        // The import has to come back with a failure by itself, and the entry has to be still
        // there.
        const auto [ok, message] =
            importer(client, true).import_ldif(write_ldif("dn: " + DEVS.toUtf8() + "\nchangetype: delete\n"));
        QVERIFY2(!ok, qPrintable(message));
        QVERIFY(m_slapd.entry_exists(DEVS));
    }

    // Signs in over the local socket as the Unix user of the process, so no password is involved,
    // and adds an attribute type and an object class to the running server's schema.
    void sasl_external_changes_the_schema_of_a_cn_config_server() {
        QUORVIA_REQUIRE_COMPONENT(SlapdConfigFixture::available(),
                                  "slapd with cn=config (slapadd, core.ldif)");
        // A server of its own, so the schema change does not reach the slapd that the other tests
        // share.
        SlapdConfigFixture config;
        QVERIFY2(config.start(), qPrintable(config.error()));
        const QString tool = wrapper();
        LdifImporter import = importer(*m_client, true);
        import.ldapmodify_path = tool;
        import.ldapi_uri = config.ldapi_uri();
        // One record with two changes separated by "-". The attribute type comes first because
        // nsAccount names it under MAY. The text ends without a closing "-" or line break, so the
        // end of the file has to finish the last change.
        const QByteArray ldif =
            "dn: cn=schema,cn=config\nchangetype: modify\nadd: olcAttributeTypes\nolcAttributeTypes: ( "
            "2.16.840.1.113730.3.1.610 NAME 'nsAccountLock' DESC 'Netscape defined attribute type' SYNTAX "
            "1.3.6.1.4.1.1466.115.121.1.15 SINGLE-VALUE X-ORIGIN 'Netscape Directory Server' )\n-\nadd: "
            "olcObjectClasses\nolcObjectClasses: ( 2.16.840.1.113730.3.2.112 NAME 'nsAccount' DESC 'Netscape "
            "defined objectclass' SUP top AUXILIARY MAY nsAccountLock X-ORIGIN 'Netscape Directory Server' )";
        const QString path = write_ldif(ldif);
        const auto [ok, message] = import.import_ldif(path, true, false);
        QVERIFY2(ok, qPrintable(message));
        // No -x, -D or -y, since there is no simple bind, and no -c, since the last argument is
        // false. The LDIF has a path on disk here and is passed by it, unlike the data held in
        // memory.
        QCOMPARE(QString::fromUtf8(read_file(m_dir.filePath("args"))).trimmed().split('\n'),
                 (QStringList{"-a", "-Y", "EXTERNAL", "-H", config.ldapi_uri(), "-f", path}));
        // Asks the server for its schema, so the success does not rest on the exit code of the
        // tool alone.
        QVERIFY(config.search("cn=schema,cn=config", "olcAttributeTypes").contains("nsAccountLock"));
        QVERIFY(config.search("cn=schema,cn=config", "olcObjectClasses").contains("'nsAccount'"));
    }
};

int main(int argc, char** argv) {
    // Decided before anything else is created: the child needs its own application object and must
    // not set up the test class.
    if (qEnvironmentVariableIsSet("QUORVIA_IMPORT_CHILD"))
        return run_import_child(argc, argv);
    QCoreApplication app(argc, argv);
    TestLdifImport test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}
#include "test_ldif_import.moc"
