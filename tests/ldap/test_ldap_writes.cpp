// Writes: what reaches the directory, the flags and messages returned, and the audit records.

#include "ldap/client.h"
#include "stores/audit_log.h"

#include "support/slapd_fixture.h"
#include "support/test_env.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <memory>
#include <thread>

namespace {

// These DNs and the tests' expected values have to agree with the directory contents that
// reset_data() restores.
const QString PEOPLE = QStringLiteral("ou=people,dc=example,dc=org");
const QString GROUPS = QStringLiteral("ou=groups,dc=example,dc=org");
const QString ASMITH_DN = QStringLiteral("uid=asmith,ou=people,dc=example,dc=org");
// The tests count on this group starting with the description "Entwickler" and with jdoe and
// asmith as members: deleting jdoe must leave asmith, and deleting asmith must report this group.
const QString DEVS_DN = QStringLiteral("cn=devs,ou=groups,dc=example,dc=org");
// jdoe's photo in the test directory.
const QString JDOE_PHOTO_BASE64 = QStringLiteral(
    "/9j/4AAQSkZJRgABAQAAAQABAAD/"
    "2wBDAAMCAgICAgMCAgIDAwMDBAYEBAQEBAgGBgUGCQgKCgkICQkKDA8MCgsOCwkJDRENDg8QEBEQCgwSExIQEw8QEBD/"
    "2wBDAQMDAwQDBAgEBAgQCwkLEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBD/"
    "wAARCAACAAIDAREAAhEBAxEB/8QAFAABAAAAAAAAAAAAAAAAAAAACP/EABQQAQAAAAAAAAAAAAAAAAAAAAD/"
    "xAAVAQEBAAAAAAAAAAAAAAAAAAAHCf/EABQRAQAAAAAAAAAAAAAAAAAAAAD/2gAMAwEAAhEDEQA/ADoDFU3/2Q==");

// Builds one text value per string, in order. Binary values do not go through here: the photo
// tests construct LdapValue from a QByteArray instead.
LdapValues texts(const QStringList& list) {
    LdapValues values;
    for (const QString& text : list)
        values.append(LdapValue(text));
    return values;
}

// Decodes raw server values as UTF-8 so they can be compared with a QStringList. Order is kept, so
// comparisons depend on it. Bytes that are not valid UTF-8 would be altered by the decoding, which
// is why the photo in the add test is compared as QByteArray.
QStringList strings(const QList<QByteArray>& list) {
    QStringList result;
    for (const QByteArray& bytes : list)
        result.append(QString::fromUtf8(bytes));
    return result;
}

} // namespace

// Lets QList<Change> travel through a QTest data column, since addColumn and QFETCH work on Qt's
// meta types. It has to stand at global scope, outside the anonymous namespace.
Q_DECLARE_METATYPE(Change)

class TestLdapWrites : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() {
        // The process-wide audit log lives below this HOME for the whole run.
        m_home = std::make_unique<TempHome>();
        // Comes before the client, which takes its connection parameters from this fixture.
        QUORVIA_REQUIRE_SLAPD(m_slapd);
        m_client = std::make_unique<LDAPClient>(m_slapd.admin_params());
    }
    void cleanupTestCase() {
        // Teardown runs against the order of setup: the client goes while its server is still up,
        // and the temporary HOME goes last because the audit log lies below it.
        m_client.reset();
        m_slapd.stop();
        m_home.reset();
    }
    // QTest runs this before each test function and again before each data row. Every row
    // therefore starts from the same directory, so the row that deletes a member does not affect
    // the rows after it.
    void init() {
        QVERIFY2(m_slapd.reset_data(), qPrintable(m_slapd.error()));
        // One client serves the whole run, so a connection lost in an earlier test is restored
        // here instead of failing the next one.
        if (!m_client->is_connected())
            m_client->reconnect();
        // The audit log is not emptied between tests. Its size at this point is the baseline by
        // which last_audit() tells a new record from an old one.
        m_audit_count = get_audit_logger().count();
    }

    void add_entry_writes_the_entry_and_masks_passwords_in_the_audit() {
        const QString dn = QStringLiteral("uid=new,") + PEOPLE;
        const QByteArray photo("\xff\xd8\xff\xe0", 4);
        AttributeMap attributes{{QStringLiteral("objectClass"), texts({QStringLiteral("inetOrgPerson")})},
                                {QStringLiteral("uid"), texts({QStringLiteral("new")})},
                                {QStringLiteral("cn"), texts({QStringLiteral("Neue Person")})},
                                {QStringLiteral("sn"), texts({QStringLiteral("Person")})},
                                {QStringLiteral("userPassword"), texts({QStringLiteral("geheim")})},
                                {QStringLiteral("jpegPhoto"), LdapValues{LdapValue(photo)}}};
        // ignoreMessage() is also a check: QTest fails the test if the announced message never
        // arrives. It must therefore be set up before the call that logs it.
        QTest::ignoreMessage(QtInfoMsg,
                             qPrintable(QStringLiteral("Füge neuen LDAP-Eintrag mit DN '%1' hinzu").arg(dn)));
        QTest::ignoreMessage(
            QtInfoMsg, qPrintable(QStringLiteral("Eintrag mit DN '%1' erfolgreich hinzugefügt").arg(dn)));
        QVERIFY(m_client->add_entry(dn, attributes).ok());
        // Read back through the fixture, not through the client, so the client does not vouch for
        // its own write. The directory has to hold the real password, although the audit record
        // shows a mask.
        QCOMPARE(m_slapd.values(dn, QStringLiteral("userPassword")), QList<QByteArray>{"geheim"});
        QCOMPARE(m_slapd.values(dn, QStringLiteral("jpegPhoto")), QList<QByteArray>{photo});

        const AuditEntry record = last_audit();
        QCOMPARE(record.operation, QStringLiteral("add"));
        QCOMPARE(record.dn, dn);
        QCOMPARE(record.user, SlapdFixture::ADMIN_DN);
        QVERIFY(record.success);
        QCOMPARE(record.error_message, QString());
        // The password's whole value list collapses to the plain string "***", while the photo
        // stays a list whose element gives just the size, here 4 bytes. Undoing an add is a delete
        // of the same DN. The server field of the reversal is missing here because last_audit()
        // has checked and removed it.
        QCOMPARE(*record.details,
                 Json::parse(R"({"attributes": {"objectClass": ["inetOrgPerson"], "uid": ["new"],
            "cn": ["Neue Person"], "sn": ["Person"], "userPassword": "***", "jpegPhoto": ["<Binärdaten, 4 Bytes>"]},
            "reverse": {"operation": "delete", "dn": "uid=new,ou=people,dc=example,dc=org"}})"));
        // Nor does the password reach the audit file.
        QVERIFY(!read_file(get_audit_logger().log_file()).contains("geheim"));

        // Deleted again, the record keeps the photo byte-exact to bring it back.
        QVERIFY(m_client->delete_entry(dn).ok());
        // Copied into a local value because the record returned by last_audit() is a temporary
        // that ends with this statement.
        const Json reverse = (*last_audit().details)["reverse"];
        // The four bytes ff d8 ff e0 encode as "/9j/" for the first three and "4A==" for the last.
        // The object with a "base64" key sets bytes apart from ordinary text values, which are
        // plain strings.
        QCOMPARE(reverse["attributes"]["jpegPhoto"], Json::parse(R"([{"base64": "/9j/4A=="}])"));
        QCOMPARE(QByteArray::fromBase64(QByteArray::fromStdString(
                     reverse["attributes"]["jpegPhoto"][0]["base64"].get<std::string>())),
                 photo);
    }

    void add_entry_refused() {
        // The entry has its object class, uid, cn and sn like the one that succeeds above, so the
        // taken DN is what the server objects to, not an incomplete entry.
        AttributeMap attributes{{QStringLiteral("objectClass"), texts({QStringLiteral("inetOrgPerson")})},
                                {QStringLiteral("uid"), texts({QStringLiteral("jdoe")})},
                                {QStringLiteral("cn"), texts({QStringLiteral("x")})},
                                {QStringLiteral("sn"), texts({QStringLiteral("x")})}};
        QTest::ignoreMessage(
            QtCriticalMsg,
            qPrintable(QStringLiteral("Fehler beim Hinzufügen des Eintrags '%1': entryAlreadyExists")
                           .arg(SlapdFixture::JDOE_DN)));
        // This warning comes in addition to the client's own error message. The pattern leaves the
        // DN open but anchors both ends, so the line has to finish with the result name.
        QTest::ignoreMessage(
            QtWarningMsg, QRegularExpression(QStringLiteral("^AUDIT: ADD .* FAILED: entryAlreadyExists$")));
        const LdapResult result = m_client->add_entry(SlapdFixture::JDOE_DN, attributes);
        QCOMPARE(result.code, ldap_code::ENTRY_ALREADY_EXISTS);
        QCOMPARE(result.description, QStringLiteral("entryAlreadyExists"));
        // A refusal by the server is still audited, as a failed record. A call that fails inside
        // the client leaves none, as the closed connection tests show.
        const AuditEntry record = last_audit();
        QCOMPARE(record.operation, QStringLiteral("add"));
        QVERIFY(!record.success);
        QCOMPARE(record.error_message, QStringLiteral("entryAlreadyExists"));
    }

    // Runs once per row of modify_entry_changes_data(). Each row is checked three ways: the
    // client's result, the values the server then holds, and the audit record with its reversal.
    void modify_entry_changes() {
        QFETCH(QList<Change>, changes);
        QFETCH(QString, dn);
        QFETCH(QString, attribute);
        QFETCH(bool, accepted);
        QFETCH(QStringList, values_after);
        QFETCH(QString, audited);
        QFETCH(QString, reversed);
        // Announced for refused rows only, because an expected message that does not arrive would
        // fail the accepted ones.
        if (!accepted)
            QTest::ignoreMessage(QtCriticalMsg, QRegularExpression(QStringLiteral("^LDAP modify Fehler: ")));
        QCOMPARE(m_client->modify_entry(ChangeSet{dn, changes}).ok(), accepted);
        QCOMPARE(strings(m_slapd.values(dn, attribute)), values_after);
        const AuditEntry record = last_audit();
        QCOMPARE(record.operation, QStringLiteral("modify"));
        QCOMPARE(record.dn, dn);
        QCOMPARE(record.success, accepted);
        // The expected text is the client's last result, so this must stay ahead of any further
        // client call in this function.
        QCOMPARE(record.error_message, accepted ? QString() : m_client->last_result().description);
        // What undoes the change is kept beside what it did; a refused change needs none.
        Json details = *record.details;
        // The reversal is taken out and compared on its own. If the record has none, value()
        // yields a null Json and the erase below removes nothing, so refused changes pass through
        // the same lines.
        const Json reverse = details.value("reverse", Json());
        details.erase("reverse");
        QCOMPARE(details, Json::parse(audited.toStdString()));
        // An empty "reversed" column stands for no reversal at all and is compared as null, which
        // differs from the explicit "none" reversal of the password row.
        QCOMPARE(reverse, reversed.isEmpty() ? Json() : Json::parse(reversed.toStdString()));
    }
    void modify_entry_changes_data() {
        // Each row must stream its values in exactly this order and with these types, and the
        // names must match the QFETCH calls above.
        QTest::addColumn<QList<Change>>("changes");
        QTest::addColumn<QString>("dn");
        QTest::addColumn<QString>("attribute");
        QTest::addColumn<bool>("accepted");
        QTest::addColumn<QStringList>("values_after");
        QTest::addColumn<QString>("audited");
        QTest::addColumn<QString>("reversed");
        QTest::newRow("delete one member")
            << QList<Change>{{ChangeOperation::Delete, QStringLiteral("member"),
                              texts({SlapdFixture::JDOE_DN})}}
            << DEVS_DN << "member" << true << QStringList{ASMITH_DN}
            << QStringLiteral(
                   R"({"changes": [{"operation": "delete", "attribute": "member", "new_value": "['%1']"}]})")
                   .arg(SlapdFixture::JDOE_DN)
            // The removed value only, not the group's remaining members.
            << QStringLiteral(R"({"operation": "modify", "dn": "%1", "changes": [
                   {"operation": "add", "attribute": "member", "values": ["%2"]}]})")
                   .arg(DEVS_DN, SlapdFixture::JDOE_DN);
        // An empty value list deletes the whole attribute and is audited as an empty string. The
        // reversal is a replace that carries the old values and, under "after", what the change
        // left behind, here an empty list. Deleting a single member needs no "after", since adding
        // the value back is enough.
        QTest::newRow("delete all descriptions")
            << QList<Change>{{ChangeOperation::Delete, QStringLiteral("description"), {}}} << DEVS_DN
            << "description" << true << QStringList{}
            << R"({"changes": [{"operation": "delete", "attribute": "description", "new_value": ""}]})"
            << QStringLiteral(R"({"operation": "modify", "dn": "%1", "changes": [
                   {"operation": "replace", "attribute": "description", "values": ["Entwickler"],
                    "after": []}]})")
                   .arg(DEVS_DN);
        QTest::newRow("add and delete together, delete refused: nothing changes")
            << QList<Change>{{ChangeOperation::Add, QStringLiteral("mail"),
                              texts({QStringLiteral("a@example.org")})},
                             {ChangeOperation::Delete, QStringLiteral("mail"),
                              texts({QStringLiteral("b@example.org")})}}
            << SlapdFixture::JDOE_DN << "mail" << false << QStringList{QStringLiteral("jdoe@example.org")}
            << R"({"changes": [{"operation": "add", "attribute": "mail", "new_value": "['a@example.org']"},
                               {"operation": "delete", "attribute": "mail", "new_value": "['b@example.org']"}]})"
            << QString();
        QTest::newRow("add then delete the old value")
            << QList<Change>{{ChangeOperation::Add, QStringLiteral("mail"),
                              texts({QStringLiteral("a@example.org")})},
                             {ChangeOperation::Delete, QStringLiteral("mail"),
                              texts({QStringLiteral("jdoe@example.org")})}}
            << SlapdFixture::JDOE_DN << "mail" << true << QStringList{QStringLiteral("a@example.org")}
            << R"({"changes": [{"operation": "add", "attribute": "mail", "new_value": "['a@example.org']"},
                               {"operation": "delete", "attribute": "mail", "new_value": "['jdoe@example.org']"}]})"
            // Two changes of one attribute: it gets back what it held.
            << QStringLiteral(R"({"operation": "modify", "dn": "%1", "changes": [
                   {"operation": "replace", "attribute": "mail", "values": ["jdoe@example.org"],
                    "after": ["a@example.org"]}]})")
                   .arg(SlapdFixture::JDOE_DN);
        // In the record, new_value is one string that spells out the list with brackets and single
        // quotes, while the reversal keeps its values as real JSON arrays.
        QTest::newRow("replace with two values")
            << QList<Change>{{ChangeOperation::Replace, QStringLiteral("description"),
                              texts({QStringLiteral("eins"), QStringLiteral("zwei")})}}
            << DEVS_DN << "description" << true << QStringList{QStringLiteral("eins"), QStringLiteral("zwei")}
            << R"({"changes": [{"operation": "replace", "attribute": "description", "new_value": "['eins', 'zwei']"}]})"
            << QStringLiteral(R"({"operation": "modify", "dn": "%1", "changes": [
                   {"operation": "replace", "attribute": "description", "values": ["Entwickler"],
                    "after": ["eins", "zwei"]}]})")
                   .arg(DEVS_DN);
        // Neither the old nor the new password may appear in the record, so there is nothing to
        // restore from. The reversal has the operation "none" and a reason, and last_audit() does
        // not look for a server name in it.
        QTest::newRow("password masked")
            << QList<Change>{{ChangeOperation::Replace, QStringLiteral("userPassword"),
                              texts({QStringLiteral("neu123")})}}
            << SlapdFixture::JDOE_DN << "userPassword" << true << QStringList{QStringLiteral("neu123")}
            << R"({"changes": [{"operation": "replace", "attribute": "userPassword", "new_value": "***"}]})"
            << R"({"operation": "none", "reason": "Passwortänderungen können nicht rückgängig gemacht werden"})";
        // The change itself is described by size, 3 bytes for "abc". The reversal needs real
        // content, so it holds the former photo as base64 and lists the new value under "after".
        QTest::newRow("bytes as a marker with their size")
            << QList<Change>{{ChangeOperation::Replace, QStringLiteral("jpegPhoto"),
                              LdapValues{LdapValue(QByteArray("abc"))}}}
            << SlapdFixture::JDOE_DN << "jpegPhoto" << true << QStringList{QStringLiteral("abc")}
            << R"({"changes": [{"operation": "replace", "attribute": "jpegPhoto", "new_value": "['<Binärdaten, 3 Bytes>']"}]})"
            // The photo before, byte-exact.
            << QStringLiteral(R"({"operation": "modify", "dn": "%1", "changes": [
                   {"operation": "replace", "attribute": "jpegPhoto", "values": [{"base64": "%2"}],
                    "after": ["abc"]}]})")
                   .arg(SlapdFixture::JDOE_DN, JDOE_PHOTO_BASE64);
    }

    void changed_password_binds() {
        QVERIFY(m_client
                    ->modify_entry({SlapdFixture::JDOE_DN,
                                    {{ChangeOperation::Replace, QStringLiteral("userPassword"),
                                      texts({QStringLiteral("neu")})}}})
                    .ok());
        // A second client logs in as jdoe with the new password, which shows that the stored value
        // works for a bind and not merely that the attribute changed.
        LDAPClient user(m_slapd.user_params(SlapdFixture::JDOE_DN, QStringLiteral("neu")));
        QVERIFY(user.is_connected());
    }

    // Each write reports its own result, also while another thread uses the client.
    void results_belong_to_the_call_that_asked() {
        LDAPClient& client = *m_client;
        const QString missing_parent = QStringLiteral("ou=missing,") + SlapdFixture::BASE_DN;
        const qsizetype audited_before = get_audit_logger().count();
        std::atomic<bool> done{false};
        // The reader keeps producing successful results on the same client, since jdoe is never
        // actually moved. If the last result were shared between threads, these successes would
        // overwrite the errors checked below.
        std::thread reader([&] {
            while (!done)
                client.search(QString(), QStringLiteral("(uid=jdoe)"));
        });
        // Mismatches are counted instead of verified inside the loop. A failing QVERIFY returns
        // from the function at once, and destroying a thread that is still joinable terminates the
        // program.
        int wrong = 0;
        for (int i = 0; i < 60; ++i) {
            // Both writes of a round fail because ou=missing does not exist, so the directory
            // stays the same and all 60 rounds meet the same conditions.
            const LdapResult moved = client.move_entry(SlapdFixture::JDOE_DN, missing_parent);
            if (moved.ok() || !move_result_text(moved, {}).startsWith(QLatin1String("Fehler: noSuchObject")))
                ++wrong;
            // The last result is this thread's: the reader's searches do not replace it.
            if (client.delete_entry(missing_parent).code != ldap_code::NO_SUCH_OBJECT ||
                client.last_result().description != "noSuchObject")
                ++wrong;
        }
        // Must be set before join(), since the reader loops until it sees the flag. It is atomic
        // because both threads use it.
        done = true;
        reader.join();
        QCOMPARE(wrong, 0);
        // Two refused writes in each of 60 rounds make 120 records. The exact count also shows
        // that the reader's searches add none of their own.
        QCOMPARE(get_audit_logger().count() - audited_before, 120);
        // The last argument matches the 120 records just written. Each must carry noSuchObject, so
        // a result picked up from the reader's successful search would show here.
        for (const AuditEntry& record :
             get_audit_logger().get_entries({}, {}, std::nullopt, std::nullopt, false, 120))
            QCOMPARE(record.error_message, QStringLiteral("noSuchObject"));
    }

    // A write that never went out fails with the client's reason and leaves no audit record.
    void writes_on_a_closed_connection_fail_without_audit() {
        // Uses its own client so that the shared one stays connected for the other tests.
        LDAPClient client(m_slapd.admin_params());
        client.disconnect();
        const qsizetype before = get_audit_logger().count();
        QTest::ignoreMessage(QtCriticalMsg, "Exception bei modify_entry: Nicht verbunden");
        const LdapResult modified =
            client.modify_entry({DEVS_DN, {{ChangeOperation::Delete, QStringLiteral("description"), {}}}});
        // The missing connection is reported in the same form as a server result: the code is
        // SERVER_DOWN and the message gives the client's own reason.
        QCOMPARE(modified.code, ldap_code::SERVER_DOWN);
        QCOMPARE(modified.message, QStringLiteral("Nicht verbunden"));
        QTest::ignoreMessage(QtCriticalMsg,
                             qPrintable(QStringLiteral("Fehler beim Löschen des Eintrags '%1': "
                                                       "serverDown - Nicht verbunden")
                                            .arg(ASMITH_DN)));
        QVERIFY(!client.delete_entry(ASMITH_DN).ok());
        // Both the modify and the delete are covered by this one count. The entry is then looked
        // up through the fixture, because this client has no connection left.
        QCOMPARE(get_audit_logger().count(), before);
        QVERIFY(m_slapd.entry_exists(ASMITH_DN));
    }

    void delete_entry() {
        QTest::ignoreMessage(QtInfoMsg,
                             qPrintable(QStringLiteral("Lösche LDAP-Eintrag mit DN '%1'").arg(ASMITH_DN)));
        QTest::ignoreMessage(
            QtInfoMsg, qPrintable(QStringLiteral("Eintrag mit DN '%1' erfolgreich gelöscht").arg(ASMITH_DN)));
        QVERIFY(m_client->delete_entry(ASMITH_DN).ok());
        QVERIFY(!m_slapd.entry_exists(ASMITH_DN));
        AuditEntry record = last_audit();
        // The old attributes can only have been read before the delete, since nothing is left to
        // read afterwards. The password is named under "not_restored" without its value. Each
        // group entry gives the attribute and value to put back, and the value is again the
        // deleted DN, hence %1 twice.
        QCOMPARE(record.operation, QStringLiteral("delete"));
        // The entry as it was, to bring it back, and the groups that listed it; never its password.
        QCOMPARE(*record.details, Json::parse(QStringLiteral(R"({"reverse": {"operation": "add", "dn": "%1",
            "attributes": {"objectClass": ["inetOrgPerson"], "uid": ["asmith"], "cn": ["Anna Smith"],
                           "sn": ["Smith"], "mail": ["asmith@example.org"]},
            "not_restored": ["userPassword"],
            "groups": [{"dn": "%2", "attribute": "member", "value": "%1"}]}})")
                                                  .arg(ASMITH_DN, DEVS_DN)
                                                  .toStdString()));
        QVERIFY(record.success);
        QVERIFY(!read_file(get_audit_logger().log_file()).contains("annapw"));

        // Only leaves: the children stay and so does the entry.
        QTest::ignoreMessage(
            QtCriticalMsg,
            qPrintable(QStringLiteral("Fehler beim Löschen des Eintrags '%1': notAllowedOnNonLeaf - "
                                      "subordinate objects must be deleted first")
                           .arg(PEOPLE)));
        // ou=people still has jdoe below it, so the server refuses. The log message carries the
        // result name and the server's diagnostic, whereas the audit record checked below keeps
        // the name alone.
        QCOMPARE(m_client->delete_entry(PEOPLE).code, ldap_code::NOT_ALLOWED_ON_NON_LEAF);
        QVERIFY(m_slapd.entry_exists(SlapdFixture::JDOE_DN));
        record = last_audit();
        QCOMPARE(record.dn, PEOPLE);
        QVERIFY(!record.success);
        QCOMPARE(record.error_message, QStringLiteral("notAllowedOnNonLeaf"));
    }

    void rename_entry() {
        // Sets up an entry of its own, through the fixture and not through the client being
        // tested. A device is named by cn, so the rename has a single cn value to replace.
        QVERIFY(m_slapd.ldap_add(QStringLiteral("dn: cn=a,%1\nobjectClass: device\ncn: a\n").arg(GROUPS)));
        QTest::ignoreMessage(QtInfoMsg,
                             qPrintable(QStringLiteral("Benenne Eintrag um: cn=a,%1 -> cn=b").arg(GROUPS)));
        QTest::ignoreMessage(QtInfoMsg, "Eintrag erfolgreich umbenannt");
        QVERIFY(m_client->rename_entry(QStringLiteral("cn=a,") + GROUPS, QStringLiteral("cn=b")).ok());
        QVERIFY(!m_slapd.entry_exists(QStringLiteral("cn=a,") + GROUPS));
        // The old RDN value is gone from the entry.
        QCOMPARE(strings(m_slapd.values(QStringLiteral("cn=b,") + GROUPS, QStringLiteral("cn"))),
                 QStringList{QStringLiteral("b")});
        // A rename is recorded as a "move" whose parent stays the same. Its reversal swaps the two
        // DNs and so starts from the new name, cn=b.
        const AuditEntry record = last_audit();
        QCOMPARE(record.operation, QStringLiteral("move"));
        QCOMPARE(record.dn, QStringLiteral("cn=a,") + GROUPS);
        QCOMPARE(*record.details, Json::parse(QStringLiteral(R"({"old_dn": "cn=a,%1", "new_dn": "cn=b,%1",
                "reverse": {"operation": "move", "dn": "cn=b,%1", "new_dn": "cn=a,%1"}})")
                                                  .arg(GROUPS)
                                                  .toStdString()));

        // The group cn=devs already exists under the same parent, so the new name is taken and
        // cn=b keeps its own.
        QTest::ignoreMessage(QtCriticalMsg, "Fehler beim Umbenennen: entryAlreadyExists");
        QCOMPARE(m_client->rename_entry(QStringLiteral("cn=b,") + GROUPS, QStringLiteral("cn=devs")).code,
                 ldap_code::ENTRY_ALREADY_EXISTS);
        QVERIFY(!last_audit().success);

        // An error of the client is a failed result, without an audit record.
        LDAPClient closed(m_slapd.admin_params());
        closed.disconnect();
        const qsizetype before = get_audit_logger().count();
        QTest::ignoreMessage(QtCriticalMsg, "Ausnahme beim Umbenennen: Nicht verbunden");
        QVERIFY(!closed.rename_entry(QStringLiteral("cn=b,") + GROUPS, QStringLiteral("cn=c")).ok());
        QCOMPARE(get_audit_logger().count(), before);
    }

    void move_entry() {
        QTest::ignoreMessage(
            QtInfoMsg, qPrintable(QStringLiteral("Verschiebe Eintrag: %1 -> %2").arg(ASMITH_DN, GROUPS)));
        QTest::ignoreMessage(QtInfoMsg, "RDN: uid=asmith");
        // Without a new RDN the entry keeps its own, uid=asmith, and only the part behind it
        // changes.
        const QString moved = QStringLiteral("uid=asmith,") + GROUPS;
        const LdapResult result_moved = m_client->move_entry(ASMITH_DN, GROUPS);
        QVERIFY(result_moved.ok());
        // The second argument supplies the DN shown after a success. The failure cases below pass
        // an empty one, as their text is built from the result.
        QCOMPARE(move_result_text(result_moved, moved),
                 QStringLiteral("Eintrag erfolgreich verschoben nach:\n%1").arg(moved));
        QVERIFY(m_slapd.entry_exists(moved));
        AuditEntry record = last_audit();
        QCOMPARE(record.operation, QStringLiteral("move"));
        QCOMPARE(record.dn, ASMITH_DN);
        QCOMPARE(*record.details, Json::parse(QStringLiteral(R"({"old_dn": "%1", "new_dn": "%2",
                "reverse": {"operation": "move", "dn": "%2", "new_dn": "%1"}})")
                                                  .arg(ASMITH_DN, moved)
                                                  .toStdString()));

        // With a new RDN as well.
        const QString renamed = QStringLiteral("uid=anna,") + PEOPLE;
        // Changes parent and RDN in one call, from uid=asmith below the groups to uid=anna below
        // the people. The check that follows expects anna as the sole uid, so the old RDN value
        // must be gone.
        QVERIFY(m_client->move_entry(moved, PEOPLE, QStringLiteral("uid=anna")).ok());
        QCOMPARE(strings(m_slapd.values(renamed, QStringLiteral("uid"))),
                 QStringList{QStringLiteral("anna")});

        // Below a parent that does not exist: the result name and the server's diagnostic.
        const LdapResult result =
            m_client->move_entry(renamed, QStringLiteral("ou=missing,dc=example,dc=org"));
        QCOMPARE(result.description, QStringLiteral("noSuchObject"));
        QVERIFY(!result.message.isEmpty());
        // A refusal by the server reads "Fehler:" with the result name and the diagnostic on a
        // second line. A failure inside the client, checked at the end, reads "Fehler beim
        // Verschieben:" with just the reason.
        QCOMPARE(move_result_text(result, {}), QStringLiteral("Fehler: noSuchObject\n") + result.message);
        QVERIFY(!last_audit().success);
        QCOMPARE(last_audit().error_message, QStringLiteral("noSuchObject"));

        LDAPClient closed(m_slapd.admin_params());
        closed.disconnect();
        QTest::ignoreMessage(QtCriticalMsg, "Ausnahme beim Verschieben des Eintrags: Nicht verbunden");
        QCOMPARE(move_result_text(closed.move_entry(renamed, GROUPS), {}),
                 QStringLiteral("Fehler beim Verschieben: Nicht verbunden"));
    }

    // The store's writer puts the record into the file shortly after, unasked.
    void audit_records_reach_the_file() {
        QVERIFY(m_client->delete_entry(ASMITH_DN).ok());
        // Gives "operation dn" for the last record in the file, or an empty string while the file
        // is unreadable, not an array or still empty. Those states count as not yet written, so
        // the caller can go on polling.
        const auto last_in_file = [] {
            const std::optional<Json> file = json_file::read(get_audit_logger().log_file());
            if (!file || !file->is_array() || file->empty())
                return QString();
            return json_file::to_qstring(file->back()["operation"]) + u' ' +
                   json_file::to_qstring(file->back()["dn"]);
        };
        // QTRY_COMPARE evaluates the lambda again and again until it matches or the time runs out,
        // reading the file afresh each time. A single read could come before the writer has
        // finished.
        QTRY_COMPARE(last_in_file(), QStringLiteral("delete ") + ASMITH_DN);
    }

private:
    // Returns a copy of the newest audit record, provided the log has grown since init(). In a
    // test with several writes this proves just that one of them was recorded, so the later checks
    // must look at fields that differ, such as success or dn.
    AuditEntry last_audit() {
        const QList<AuditEntry> entries = get_audit_logger().entries();
        // With a baseline of 5, a log of 5 entries means that nothing was written. qFail() marks
        // the test as failed but does not leave the calling test, so an empty record is returned
        // to it.
        if (entries.size() <= m_audit_count) {
            QTest::qFail("no new audit record", __FILE__, __LINE__);
            return {};
        }
        // Each reversal names the server it belongs to; the comparisons below leave that out.
        AuditEntry last = entries.last();
        // Records without a reversal, such as refused writes, and those marked "none" skip the
        // server check.
        if (const auto reverse = last.details->find("reverse");
            reverse != last.details->end() && reverse->value("operation", "") != "none") {
            // The address is known only at run time, so it is compared here and then removed,
            // which lets the tests state the expected reversal as fixed JSON.
            if (reverse->value("server", "") != m_slapd.ldap_uri().toStdString())
                QTest::qFail("the reversal does not name the server", __FILE__, __LINE__);
            reverse->erase("server");
        }
        return last;
    }

    // Members are destroyed in reverse order, so declaring the home first and the client after the
    // server gives the same teardown order as cleanupTestCase().
    std::unique_ptr<TempHome> m_home;
    SlapdFixture m_slapd;
    std::unique_ptr<LDAPClient> m_client;
    // Number of audit records when the current test or data row began, set by init().
    qsizetype m_audit_count = 0;
};

// Runs the tests with a QCoreApplication, so no display is needed. The moc output is included
// below because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(TestLdapWrites)
#include "test_ldap_writes.moc"
