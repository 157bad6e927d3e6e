/*
 * Checks the audit log store from the outside: records are put into a JSON file or logged through
 * an AuditLogger, and the entries, the saved bytes, the CSV exports and the derived histories are
 * compared with literal values. Stores built on the test's file write with a delay, so a test that
 * reads the file back first flushes, ends a batch, clears or destroys the store. Expected log
 * lines are announced before the call that emits them. Queries such as get_entries and get_history
 * answer newest first, while entries() and the file keep recording order.
 */
#include "stores/audit_log.h"
#include "stores/audit_reversal.h"

#include "support/test_env.h"

#include <QLoggingCategory>
#include <QThread>

#include <nlohmann/json.hpp>

namespace {
// Builds one record as it stands in the log file, so tests can seed the file without going through
// a store. A null timestamp leaves the key out altogether, which is the case where loading has to
// supply a time. A failed record also gets an error text; a successful one keeps the key with an
// empty string.
Json record(const char* timestamp, const char* operation, const char* dn, bool success = true) {
    Json r = Json::object();
    if (timestamp)
        r["timestamp"] = timestamp;
    r["operation"] = operation;
    r["dn"] = dn;
    r["user"] = "cn=admin,dc=example,dc=org";
    r["details"] = Json::object();
    r["success"] = success;
    r["error_message"] = success ? "" : "insufficientAccess";
    return r;
}

// Keeps the order of the entries, so comparing the result with a list checks the sorting as well
// as the selection.
QStringList dns_of(const QList<AuditEntry>& entries) {
    QStringList dns;
    for (const AuditEntry& e : entries)
        dns << e.dn;
    return dns;
}
} // namespace

// Qt Test runs the private slots in the order they are declared. init and cleanup are reserved
// names that run around each test function and each data row, and a slot ending in _data only
// supplies rows for the function it is named after.
class TestAuditLog : public QObject {
    Q_OBJECT

private slots:
    // Each test starts with a home directory of its own, so no log file is left over from the test
    // before. m_file is only a path at this point; a test that needs content writes it before
    // building its store, because loading happens in the constructor.
    void init() {
        m_home = std::make_unique<TempHome>();
        m_file = m_home->file(".config/quorvia/audit_log.json");
    }
    // Also runs after a failed test. Stores that are locals of a test have been destroyed by then,
    // so their last write still finds the directory.
    void cleanup() { m_home.reset(); }

    void the_10001st_record_drops_the_oldest() {
        Json data = Json::array();
        // Fills the file exactly to the cap with cn=u0, cn=u1 and so on. The temporary QByteArray
        // is passed as a const char* and lives until the end of the full expression, by which time
        // record() has copied the text into the JSON.
        for (int i = 0; i < AuditLogger::MAX_LOG_ENTRIES; ++i)
            data.push_back(
                record("2026-01-01T10:00:00", "delete", QByteArray("cn=u" + QByteArray::number(i))));
        json_file::write(m_file, data, 2);

        AuditLogger store(m_file);
        QCOMPARE(store.count(), AuditLogger::MAX_LOG_ENTRIES);
        // Has to come before the call that logs. It also acts as a check: Qt Test fails the test
        // if the announced message never arrives.
        QTest::ignoreMessage(QtInfoMsg, "AUDIT: DELETE cn=neu");
        store.log("delete", "cn=neu", "cn=admin");

        QCOMPARE(store.count(), AuditLogger::MAX_LOG_ENTRIES);
        // log() changes the list in memory at once, but the file follows later, so it is read only
        // after a flush. With the list full, one new record pushes out cn=u0, which leaves cn=u1
        // in front and the count unchanged.
        store.flush();
        const Json saved = *json_file::read(m_file);
        QCOMPARE(int(saved.size()), AuditLogger::MAX_LOG_ENTRIES);
        QCOMPARE(json_file::to_qstring(saved.front()["dn"]), QStringLiteral("cn=u1"));
        QCOMPARE(json_file::to_qstring(saved.back()["dn"]), QStringLiteral("cn=neu"));
        QCOMPARE(store.entries().front().dn, QStringLiteral("cn=u1"));
    }

    // Five records cover the filter cases: a day too early, exactly on the bound, half a second
    // past it, an unreadable time on a failed record, and no time at all.
    void filters_and_order() {
        Json data = Json::array();
        data.push_back(record("2026-01-24T12:00:00", "add", "cn=Alt,ou=People,dc=example,dc=org"));
        data.push_back(record("2026-01-25T23:59:59", "modify", "cn=Grenze,ou=People,dc=example,dc=org"));
        data.push_back(
            record("2026-01-25T23:59:59.500000", "modify", "cn=Spaet,ou=People,dc=example,dc=org"));
        data.push_back(record("kein Datum", "delete", "cn=Kaputt,ou=groups,dc=example,dc=org", false));
        data.push_back(record(nullptr, "move", "cn=OhneZeit,ou=people,dc=example,dc=org"));
        json_file::write(m_file, data, 2);

        const QDateTime before_load = QDateTime::currentDateTime().addSecs(-1);
        AuditLogger store(m_file);
        const QDateTime after_load = QDateTime::currentDateTime().addSecs(1);

        // A missing timestamp gets the time of loading, in the stored form.
        const QString stamped = store.entries().last().timestamp;
        // The six-digit fraction is optional because a time on a whole second is stored without
        // one, as timestamp_form shows.
        QVERIFY2(
            QRegularExpression(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{6})?$)").match(stamped).hasMatch(),
            qPrintable(stamped));
        // The first 19 characters are date and time down to the second. Cutting the fraction can
        // move the stamp back by almost a second, so the lower bound is cut to a whole second too:
        // a load at 10:00:05.700 gives a stamp of 10:00:05 and a lower bound of 10:00:04.
        const QDateTime stamped_time = QDateTime::fromString(stamped.left(19), Qt::ISODate);
        QVERIFY(stamped_time >= before_load.addMSecs(-before_load.time().msec()) &&
                stamped_time <= after_load);

        // Empty filters let everything through. The result is the reverse of the file order and
        // not a sort by time, which is why the record with the unreadable date keeps its place
        // between its neighbours.
        QCOMPARE(
            dns_of(store.get_entries({}, {}, std::nullopt, std::nullopt, false, 1000)),
            QStringList({"cn=OhneZeit,ou=people,dc=example,dc=org", "cn=Kaputt,ou=groups,dc=example,dc=org",
                         "cn=Spaet,ou=People,dc=example,dc=org", "cn=Grenze,ou=People,dc=example,dc=org",
                         "cn=Alt,ou=People,dc=example,dc=org"}));
        QCOMPARE(store.get_entries({}, {}, std::nullopt, std::nullopt, false, 2).size(), 2);

        // Case-insensitive substring on the DN.
        QCOMPARE(dns_of(store.get_entries("OU=PEOPLE")).size(), 4);
        QCOMPARE(dns_of(store.get_entries_for_dn("ou=groups")),
                 QStringList({"cn=Kaputt,ou=groups,dc=example,dc=org"}));
        QCOMPARE(dns_of(store.get_entries({}, "modify")).size(), 2);
        // With the fifth argument set, only successful records remain: five minus the failed
        // cn=Kaputt.
        QCOMPARE(store.get_entries({}, {}, std::nullopt, std::nullopt, true).size(), 4);

        // End bound 23:59:59: the record half a second later is dropped, the one exactly on it
        // stays, unreadable timestamps pass.
        const QDateTime end(QDate(2026, 1, 25), QTime(23, 59, 59));
        const QDateTime start(QDate(2026, 1, 25), QTime(0, 0, 0));
        // cn=Alt lies before the start bound. cn=OhneZeit drops out as well, because it carries
        // the time of loading, which is later than the end bound.
        QCOMPARE(
            dns_of(store.get_entries({}, {}, start, end)),
            QStringList({"cn=Kaputt,ou=groups,dc=example,dc=org", "cn=Grenze,ou=People,dc=example,dc=org"}));
        // The start bound is compared to the millisecond: cn=Spaet at .500 falls out against .501.
        // cn=OhneZeit now passes, since only a start is given and its time of loading lies after
        // it.
        QCOMPARE(dns_of(store.get_entries({}, {}, QDateTime(QDate(2026, 1, 25), QTime(23, 59, 59, 501)))),
                 QStringList(
                     {"cn=OhneZeit,ou=people,dc=example,dc=org", "cn=Kaputt,ou=groups,dc=example,dc=org"}));
    }

    void file_keeps_escapes_while_csv_is_plain_utf8() {
        AuditLogger store(m_file);
        const QString dn = QStringLiteral("cn=Jürgen Müller,ou=people,dc=example,dc=org");
        // The keys are set in the order operation, attribute, new_value and are expected in that
        // order in both outputs. Json therefore has to preserve insertion order; an alphabetically
        // sorted object would put attribute first.
        Json change = Json::object();
        change["operation"] = "replace";
        change["attribute"] = "description";
        change["new_value"] = "['Grüße \"x\"']";
        Json details = Json::object();
        details["changes"] = Json::array({change});
        QTest::ignoreMessage(QtInfoMsg, "AUDIT: MODIFY cn=Jürgen Müller,ou=people,dc=example,dc=org");
        store.log("modify", dn, "cn=admin,dc=example,dc=org", details);
        QTest::ignoreMessage(QtWarningMsg, "AUDIT: DELETE cn=x FAILED: notAllowedOnNonLeaf");
        // Null details are stored as an empty object and a null user as an empty string, so every
        // key is present in the file. A failed operation is logged as a warning with its error
        // text, not as an info line.
        store.log("delete", "cn=x", {}, Json(), false, "notAllowedOnNonLeaf");

        store.flush();
        const QList<AuditEntry> entries = store.entries();
        QCOMPARE(entries.size(), 2);
        // The stamps are taken from the clock inside log(), so they are read back and spliced into
        // the expected bytes.
        const QByteArray t1 = entries[0].timestamp.toUtf8();
        const QByteArray t2 = entries[1].timestamp.toUtf8();
        const QByteArray expected_file =
            "[\n"
            "  {\n"
            "    \"timestamp\": \"" +
            t1 +
            "\",\n"
            "    \"operation\": \"modify\",\n"
            "    \"dn\": \"cn=J\\u00fcrgen M\\u00fcller,ou=people,dc=example,dc=org\",\n"
            "    \"user\": \"cn=admin,dc=example,dc=org\",\n"
            "    \"details\": {\n"
            "      \"changes\": [\n"
            "        {\n"
            "          \"operation\": \"replace\",\n"
            "          \"attribute\": \"description\",\n"
            "          \"new_value\": \"['Gr\\u00fc\\u00dfe \\\"x\\\"']\"\n"
            "        }\n"
            "      ]\n"
            "    },\n"
            "    \"success\": true,\n"
            "    \"error_message\": \"\"\n"
            "  },\n"
            "  {\n"
            "    \"timestamp\": \"" +
            t2 +
            "\",\n"
            "    \"operation\": \"delete\",\n"
            "    \"dn\": \"cn=x\",\n"
            "    \"user\": \"\",\n"
            "    \"details\": {},\n"
            "    \"success\": false,\n"
            "    \"error_message\": \"notAllowedOnNonLeaf\"\n"
            "  }\n"
            "]";
        QCOMPARE(read_file(m_file), expected_file);

        const QString csv_path = m_home->file("export.csv");
        store.export_csv(csv_path);
        // Fields are quoted only where they contain a comma, a quote or a line break: the long DN
        // is quoted, cn=x is not. Details are one line of JSON whose quotes are then doubled for
        // CSV, so \"x\" in the JSON becomes \""x\"" in the file. Umlauts stay as plain UTF-8 here,
        // unlike in the log file.
        const QByteArray expected_csv =
            "Zeitstempel,Operation,DN,Benutzer,Erfolg,Fehler,Details\r\n" + t1 +
            ",modify,\"cn=Jürgen Müller,ou=people,dc=example,dc=org\",\"cn=admin,dc=example,dc=org\",Ja,,"
            "\"{\"\"changes\"\": [{\"\"operation\"\": \"\"replace\"\", \"\"attribute\"\": "
            "\"\"description\"\", "
            "\"\"new_value\"\": \"\"['Grüße \\\"\"x\\\"\"']\"\"}]}\"\r\n" +
            t2 + ",delete,cn=x,,Nein,notAllowedOnNonLeaf,{}\r\n";
        QCOMPARE(read_file(csv_path), expected_csv);

        // A chosen list, and a field with a line break.
        AuditEntry only;
        only.timestamp = "2026-01-25T14:30:05.123456";
        only.operation = "add";
        only.dn = "cn=a";
        only.error_message = "Zeile 1\nZeile 2";
        // A given list replaces the store's own entries, and the earlier export is overwritten,
        // not appended to. The fields left unset show the defaults of AuditEntry: success, no user
        // and empty details.
        store.export_csv(csv_path, QList<AuditEntry>{only});
        QCOMPARE(read_file(csv_path),
                 QByteArray("Zeitstempel,Operation,DN,Benutzer,Erfolg,Fehler,Details\r\n"
                            "2026-01-25T14:30:05.123456,add,cn=a,,Ja,\"Zeile 1\nZeile 2\",{}\r\n"));

        // An export does not create missing directories; the failure reaches the caller as an
        // exception.
        QVERIFY_THROWS_EXCEPTION(AuditLogError, store.export_csv(m_home->file("kein/ordner/x.csv")));
    }

    // The spreadsheet form: byte order mark, ";", German words and time, the details as shown.
    void spreadsheet_export() {
        AuditLogger store(m_file);
        AuditEntry rename;
        rename.timestamp = "2026-01-25T14:30:05.123456";
        rename.operation = "move";
        rename.dn = "cn=Jürgen,dc=x";
        rename.details = Json{{"old_dn", "cn=Jürgen,dc=x"}, {"new_dn", "cn=Jörg,dc=x"}};
        AuditEntry failed;
        failed.timestamp = "kaputt";
        failed.operation = "modify";
        failed.dn = "cn=x,dc=x";
        // A spreadsheet would take a cell starting with "=" for a formula, so the export puts an
        // apostrophe in front to keep it as text.
        failed.user = "=SUM(A1)";
        failed.success = false;
        failed.error_message = "insufficientAccess";
        const QString path = m_home->file("export.csv");
        store.export_csv(path, QList<AuditEntry>{rename, failed}, CsvStyle::Spreadsheet);
        // The time is shortened to the minute, while an unreadable one is written as it stands.
        // DNs need no quotes because the comma is not the separator here; the details are quoted
        // for their line break. The hex escape before the heading ends only because "Z" is not a
        // hex digit, so a heading starting with A to F would need a split literal.
        QCOMPARE(read_file(path),
                 QByteArray("\xEF\xBB\xBFZeitpunkt;Operation;DN;Benutzer;Erfolg;Fehler;Details\r\n"
                            "25.01.2026 14:30;Umbenannt;cn=Jürgen,dc=x;;Ja;;\"Von: cn=Jürgen,dc=x\nNach: cn=Jörg,dc=x\"\r\n"
                            "kaputt;Geändert;cn=x,dc=x;'=SUM(A1);Nein;insufficientAccess;\r\n"));
    }

    // An entry's history follows it back through its renames and the moves of its parents; a
    // later entry under one of its old names is no part of it.
    void history_follows_renames_and_moves() {
        AuditLogger store(m_file);
        QLoggingCategory::setFilterRules(QStringLiteral("utils.audit_log.info=false"));
        // A move is recorded under the old DN, with both names in the details; the history needs
        // that pair to step back from the new name to the old one.
        const auto moved = [&](const char* from, const char* to) {
            store.log("move", from, {}, Json{{"old_dn", from}, {"new_dn", to}});
        };
        store.log("add", "uid=a,ou=people,dc=x");
        store.log("modify", "uid=a,ou=people,dc=x");
        moved("uid=a,ou=people,dc=x", "uid=b,ou=people,dc=x");
        moved("ou=people,dc=x", "ou=staff,dc=x");
        store.log("modify", "UID=b, ou=Staff,dc=x");
        store.log("add", "uid=a,ou=people,dc=x");
        QLoggingCategory::setFilterRules(QString());

        // Walking back from uid=b,ou=staff, the modify matches despite its different case and the
        // space. The move of the parent turns the name into uid=b,ou=people, and the rename turns
        // that into uid=a,ou=people, under which the first modify and add are found. The parent's
        // move is not listed itself. The last add used the old name after the entry had left it,
        // so it is left out.
        const QList<AuditEntry> history = store.get_history("uid=b,ou=staff,dc=x", false);
        QCOMPARE(dns_of(history), (QStringList{"UID=b, ou=Staff,dc=x", "uid=a,ou=people,dc=x",
                                               "uid=a,ou=people,dc=x", "uid=a,ou=people,dc=x"}));
        QStringList labels;
        for (const AuditEntry& entry : history)
            labels << entry.operation_label();
        QCOMPARE(labels, (QStringList{"Geändert", "Umbenannt", "Geändert", "Angelegt"}));
        QCOMPARE(store.get_history("ou=staff,dc=x", false).first().operation_label(), QStringLiteral("Umbenannt"));
        // With true, entries below the DN count too: all six records except the last add, which
        // lies under the container's old name.
        QCOMPARE(store.get_history("ou=staff,dc=x", true).size(), 5);
        // The operation filter must not stop the tracing of names: the older modify is found only
        // by way of moves that the filter itself leaves out.
        QCOMPARE(store.get_history("uid=b,ou=staff,dc=x", false, "modify").size(), 2);
    }

    void timestamp_form() {
        // Milliseconds are padded to three digits and then filled up to six, so 7 ms becomes
        // .007000 and not .7. A whole second has no fraction at all.
        QCOMPARE(json_file::timestamp(QDateTime(QDate(2026, 1, 25), QTime(14, 30, 5, 123))),
                 QStringLiteral("2026-01-25T14:30:05.123000"));
        QCOMPARE(json_file::timestamp(QDateTime(QDate(2026, 1, 25), QTime(14, 30, 5, 7))),
                 QStringLiteral("2026-01-25T14:30:05.007000"));
        QCOMPARE(json_file::timestamp(QDateTime(QDate(2026, 1, 25), QTime(14, 30, 5))),
                 QStringLiteral("2026-01-25T14:30:05"));
    }

    // The column names and types must match the QFETCH calls in format_details, which runs once
    // for each row.
    void format_details_data() {
        QTest::addColumn<QString>("operation");
        QTest::addColumn<QByteArray>("details");
        QTest::addColumn<QString>("expected");

        // Seven changes give five lines, since an unknown operation and a change without one are
        // skipped. A delete shows only old_value, so the one carrying just new_value ends after
        // the colon and a space. A replace shows the arrow only when the old value is known.
        QTest::newRow("modify") << "modify" << QByteArray(R"({"changes": [
                {"operation": "add", "attribute": "mail", "new_value": "['a@b.de']"},
                {"operation": "delete", "attribute": "member", "old_value": "cn=x"},
                {"operation": "delete", "attribute": "description", "new_value": "['weg']"},
                {"operation": "replace", "attribute": "sn", "old_value": "Alt", "new_value": "Neu"},
                {"operation": "replace", "attribute": "cn", "new_value": "['Neu']"},
                {"operation": "rename", "attribute": "ou", "new_value": "x"},
                {"attribute": "ohne", "new_value": "x"}]})")
                                << QStringLiteral("+ mail: ['a@b.de']\n"
                                                  "- member: cn=x\n"
                                                  "- description: \n"
                                                  "  sn: Alt → Neu\n"
                                                  "  cn: ['Neu']");
        // Each value of a list gets a line of its own under the repeated attribute name, and a
        // number is printed like text.
        QTest::newRow("add with lists")
            << "add" << QByteArray(R"({"attributes": {"objectClass": ["top", "person"],
                                           "cn": "Müller", "userPassword": "***", "uidNumber": 1000}})")
            << QStringLiteral("  objectClass: top\n  objectClass: person\n  cn: Müller\n"
                              "  userPassword: ***\n  uidNumber: 1000");
        QTest::newRow("move") << "move" << QByteArray(R"({"old_dn": "cn=a,ou=x", "new_dn": "cn=a,ou=y"})")
                              << QStringLiteral("Von: cn=a,ou=x\nNach: cn=a,ou=y");
        // Any details lead to the same fixed sentence, so their content is not shown; empty
        // details give no text at all.
        QTest::newRow("password") << "password" << QByteArray(R"({"by": "reset"})")
                                  << QStringLiteral("Passwort geändert");
        QTest::newRow("password without details") << "password" << QByteArray("{}") << QString();
        QTest::newRow("delete") << "delete" << QByteArray(R"({"x": 1})") << QString();
        QTest::newRow("empty modify") << "modify" << QByteArray("{}") << QString();
    }

    void format_details() {
        QFETCH(QString, operation);
        QFETCH(QByteArray, details);
        QFETCH(QString, expected);
        AuditEntry entry;
        entry.operation = operation;
        entry.details = Json::parse(details.toStdString());
        QCOMPARE(entry.format_details(), expected);
    }

    void clear_leaves_an_empty_list() {
        AuditLogger store(m_file);
        QTest::ignoreMessage(QtInfoMsg, "AUDIT: ADD cn=a");
        store.log("add", "cn=a");
        // No flush follows, so clear() must have written the empty list by the time it returns,
        // with the preceding add no longer showing up in the file.
        store.clear();
        QCOMPARE(store.count(), 0);
        QCOMPARE(read_file(m_file), QByteArray("[]"));
    }

    void unreadable_file_is_kept_as_backup() {
        const QByteArray broken = "[{\"dn\": \"cn=a\"}, kaputt";
        write_file(m_file, broken);
        // Announced before the store is built, because the constructor is what loads the file and
        // reports the error.
        QTest::ignoreMessage(QtCriticalMsg, QRegularExpression("^Fehler beim Laden des Audit-Logs: "));
        AuditLogger store(m_file);
        QCOMPARE(store.count(), 0);
        QCOMPARE(read_file(m_file), broken); // untouched until something is recorded

        QTest::ignoreMessage(
            QtWarningMsg,
            QRegularExpression("^Unlesbares Audit-Log gesichert als .*audit_log\\.json\\.bak$"));
        QTest::ignoreMessage(QtInfoMsg, "AUDIT: ADD cn=b");
        // The first record after a failed load is what triggers the backup. The old bytes go to
        // the .bak file, and the new log starts with this record alone.
        store.log("add", "cn=b");
        store.flush();
        QCOMPARE(read_file(m_file + ".bak"), broken);
        const Json saved = *json_file::read(m_file);
        QCOMPARE(int(saved.size()), 1);
        QCOMPARE(json_file::to_qstring(saved[0]["dn"]), QStringLiteral("cn=b"));
    }

    void wrongly_typed_record_counts_as_unreadable() {
        // This is valid JSON, but "success" holds a string where a boolean belongs. One such field
        // makes the whole file count as unreadable, and the message names the field.
        write_file(m_file, R"([{"dn": "cn=a", "success": "ja"}])");
        QTest::ignoreMessage(QtCriticalMsg,
                             QRegularExpression("^Fehler beim Laden des Audit-Logs: .*success"));
        AuditLogger store(m_file);
        QCOMPARE(store.count(), 0);
    }

    void concurrent_writers_lose_nothing() {
        AuditLogger store(m_file);
        QLoggingCategory::setFilterRules(QStringLiteral("stores.audit_log.info=false"));
        QList<QThread*> threads;
        for (int t = 0; t < 4; ++t) {
            // t is captured by value because the loop variable changes while the threads run. The
            // store is captured by reference, which is sound only because every thread is waited
            // for before it goes out of scope. QThread::create leaves deleting the thread to the
            // caller, and that must not happen before it has finished.
            threads << QThread::create([&store, t] {
                for (int i = 0; i < 50; ++i)
                    store.log("modify", QStringLiteral("cn=t%1-%2").arg(t).arg(i));
            });
            threads.last()->start();
        }
        for (QThread* thread : threads) {
            thread->wait();
            delete thread;
        }
        // Filter rules apply to the whole process. Left in place, they would silence the info
        // lines that other tests announce with ignoreMessage, and those tests would fail.
        QLoggingCategory::setFilterRules(QString());
        QCOMPARE(store.count(), 200);
        store.flush();
        QCOMPARE(int(json_file::read(m_file)->size()), 200);
    }

    // A batch writes the file at most once per interval and when it ends (or on flush); nothing it
    // recorded is missing from the file then, the cap included.
    void batch_writes_at_its_end() {
        Json data = Json::array();
        // One record short of the cap: the three from the thread push out cn=u0 and cn=u1, and
        // cn=letzter pushes out cn=u2, so cn=u3 is in front at the end.
        for (int i = 0; i < AuditLogger::MAX_LOG_ENTRIES - 1; ++i)
            data.push_back(
                record("2026-01-01T10:00:00", "delete", QByteArray("cn=u" + QByteArray::number(i))));
        json_file::write(m_file, data, 2);
        AuditLogger store(m_file);
        QLoggingCategory::setFilterRules(QStringLiteral("stores.audit_log.info=false"));
        {
            AuditBatch batch(store);
            QThread* writer = QThread::create([&store] {
                // Batches may nest across threads: this one begins and ends while the outer one on
                // the main thread is still open.
                AuditBatch nested(store);
                for (int i = 0; i < 3; ++i)
                    store.log("modify", QStringLiteral("cn=neu%1").arg(i));
            });
            writer->start();
            writer->wait();
            delete writer;
            QCOMPARE(store.count(), AuditLogger::MAX_LOG_ENTRIES);
            store.flush();
            QCOMPARE(int(json_file::read(m_file)->size()), AuditLogger::MAX_LOG_ENTRIES);
            // Logged after the flush and followed by no other, so it reaches the file only through
            // the end of the outer batch at the closing brace.
            store.log("modify", "cn=letzter");
        }
        QLoggingCategory::setFilterRules(QString());
        const Json saved = *json_file::read(m_file);
        QCOMPARE(int(saved.size()), AuditLogger::MAX_LOG_ENTRIES);
        QCOMPARE(json_file::to_qstring(saved.front()["dn"]), QStringLiteral("cn=u3"));
        QCOMPARE(json_file::to_qstring(saved.back()["dn"]), QStringLiteral("cn=letzter"));

        // Outside a batch the store's writer follows a record on its own, shortly after.
        QTest::ignoreMessage(QtInfoMsg, "AUDIT: ADD cn=einzeln");
        store.log("add", "cn=einzeln");
        // The write happens in the background, so the file is read again and again until the
        // record appears or the time runs out.
        QTRY_COMPARE(json_file::to_qstring(json_file::read(m_file)->back()["dn"]), QStringLiteral("cn=einzeln"));
    }

    // Writes of one batch form a run; each record gets a time stamp of its own; a record naming
    // another one under "reverses" marks that one as reversed, also after loading the file again.
    void records_name_their_run_and_what_they_reverse() {
        auto store = std::make_unique<AuditLogger>(m_file);
        // The sink holds a reference to the local variable store, so it has to be removed before
        // that variable is reassigned or goes out of scope.
        set_audit_sink([&store](const AuditRecord& r) {
            store->log(r.operation, r.dn, r.user, r.details, r.success, r.error_message);
        });
        QLoggingCategory::setFilterRules(QStringLiteral("stores.audit_log.info=false"));
        {
            AuditBatch batch(*store);
            record_audit({"modify", "cn=a", {}, Json::object(), true, {}});
            record_audit({"modify", "cn=b", {}, Json::object(), true, {}});
        }
        record_audit({"modify", "cn=a", {}, Json::object(), true, {}});
        QList<AuditEntry> all = store->entries();
        QVERIFY(!all[0].run().isEmpty());
        QCOMPARE(all[1].run(), all[0].run());
        QVERIFY(all[2].run().isEmpty());
        // Comparing the stamps as strings gives their order in time, because the fields run from
        // year to fraction and are padded with zeros.
        QVERIFY(all[0].timestamp < all[1].timestamp && all[1].timestamp < all[2].timestamp);
        QCOMPARE(dns_of(store->get_run(all[0].run())), (QStringList{"cn=b", "cn=a"}));

        {
            Json link = Json::object();
            link["reverses"] = all[0].reference();
            // While this scope lives, its details are added to what is recorded: the call below
            // passes an empty object, yet the record carries the link.
            const AuditDetailsScope reversing(link);
            record_audit({"modify", "cn=a", {}, Json::object(), true, {}});
        }
        const QString reversal = store->entries().constLast().timestamp;
        // get_entries answers newest first, so the list is walked backwards to give the marks in
        // recording order.
        const auto reversed_by = [](const AuditLogger& logger) {
            QStringList marks;
            const QList<AuditEntry> newest_first = logger.get_entries({}, {}, {}, {}, false, 10);
            for (auto it = newest_first.crbegin(); it != newest_first.crend(); ++it)
                marks << it->reversed_by;
            return marks;
        };
        // Only the first record is marked, with the time stamp of the record that reversed it. The
        // third has the same DN and stays unmarked, so the link goes by reference and not by name.
        QCOMPARE(reversed_by(*store), (QStringList{reversal, {}, {}, {}}));
        // make_unique builds the new store and reads the file before the assignment destroys the
        // old one. Without this flush, the old store's final write could come too late for that
        // load.
        store->flush();
        set_audit_sink({});
        QLoggingCategory::setFilterRules(QString());
        store = std::make_unique<AuditLogger>(m_file);
        QCOMPARE(reversed_by(*store), (QStringList{reversal, {}, {}, {}}));
    }

    // Records of an older version (no reverse), failed ones and password changes are offered for
    // undoing with the reason why they cannot be.
    void what_cannot_be_undone_says_why() {
        Json data = Json::array();
        data.push_back(record("2026-01-24T12:00:00", "modify", "cn=alt,dc=example,dc=org"));
        data.push_back(record("2026-01-24T12:00:01", "delete", "cn=fehler,dc=example,dc=org", false));
        data.push_back(record("2026-01-24T12:00:02", "password", "uid=pw,dc=example,dc=org"));
        Json broken = record("2026-01-24T12:00:03", "modify", "cn=kaputt,dc=example,dc=org");
        // This reverse holds no changes, and its DN is not that of the record, so it is reported
        // as incomplete.
        broken["details"]["reverse"] = Json::parse(R"({"operation": "modify", "dn": "cn=kaputt"})");
        data.push_back(broken);
        Json damaged = record("2026-01-24T12:00:04", "delete", "cn=foto,dc=example,dc=org");
        // "!" is not part of the Base64 alphabet, so the attribute value cannot be restored.
        damaged["details"]["reverse"] = Json::parse(
            R"({"operation": "add", "dn": "cn=foto,dc=example,dc=org", "attributes": {"jpegPhoto": [{"base64": "/9j!"}]}})");
        data.push_back(damaged);
        // A group attribute that is not a name would change the filter that checks the group.
        Json filter = record("2026-01-24T12:00:05", "delete", "cn=filter,dc=example,dc=org");
        filter["details"]["reverse"] = Json::parse(
            R"({"operation": "add", "dn": "cn=filter,dc=example,dc=org", "attributes": {"cn": ["filter"]},
                "groups": [{"dn": "cn=g,dc=example,dc=org", "attribute": "member)(cn=*", "value": "x"}]})");
        data.push_back(filter);
        json_file::write(m_file, data, 2);
        const AuditLogger store(m_file);
        const ReversalPlan plan(store.entries());
        QCOMPARE(plan.sendable(true), 0);
        // Each entry yields one line made of its DN and the reason. The entries go in oldest first
        // and the problems come out newest first, the order in which changes would have to be
        // undone.
        QCOMPARE(plan.problems(),
                 (QStringList{"cn=filter,dc=example,dc=org: Die Angaben zum Rückgängigmachen sind unvollständig",
                              "cn=foto,dc=example,dc=org: Die Angaben zum Rückgängigmachen sind unvollständig",
                              "cn=kaputt,dc=example,dc=org: Die Angaben zum Rückgängigmachen sind unvollständig",
                              "uid=pw,dc=example,dc=org: Passwortänderungen können nicht rückgängig gemacht werden",
                              "cn=fehler,dc=example,dc=org: Die Änderung ist fehlgeschlagen; es gibt nichts "
                              "rückgängig zu machen",
                              "cn=alt,dc=example,dc=org: Für diese Änderung ist nicht aufgezeichnet, wie sie "
                              "rückgängig zu machen ist (Aufzeichnung einer älteren Version)"}));
    }

    void store_going_away_writes_the_rest() {
        {
            AuditLogger store(m_file);
            store.begin_batch(); // never ended, as when the program quits during a run
            QTest::ignoreMessage(QtInfoMsg, "AUDIT: DELETE cn=a");
            store.log("delete", "cn=a");
        }
        // There is neither a flush nor an end of the batch, so the record can only have been
        // written by the destructor.
        QCOMPARE(int(json_file::read(m_file)->size()), 1);
    }

    void process_wide_store_uses_home_of_first_call() {
        // The path is fixed by the first call in the process, so no earlier test in this class may
        // call get_audit_logger(), or log_file() would point into that test's home.
        AuditLogger& first = get_audit_logger();
        QCOMPARE(first.log_file(), m_file);
        QVERIFY(QFileInfo(m_file).dir().exists()); // directory made when the store is created
        // A second home created afterwards must change neither the object nor its path.
        TempHome other;
        QCOMPARE(&get_audit_logger(), &first);
        QCOMPARE(get_audit_logger().log_file(), m_file);
    }

private:
    std::unique_ptr<TempHome> m_home;
    QString m_file;
};

// The guiless main still provides a QCoreApplication, whose event loop QTRY_COMPARE needs. The
// class with Q_OBJECT is defined in a source file, so its generated moc code has to be included
// after it.
QTEST_GUILESS_MAIN(TestAuditLog)
#include "test_audit_log.moc"
