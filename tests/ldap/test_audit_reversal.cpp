// Undoing recorded changes against a real server: each kind of change made, reversed from its
// audit records, and the directory compared with how it was before.

#include "ldap/client.h"
#include "ldap/dn.h"
#include "ldap/ldif_import.h"
#include "stores/audit_log.h"
#include "stores/audit_reversal.h"

#include "support/slapd_fixture.h"
#include "support/test_certificates.h"
#include "support/test_env.h"

#include <QProcess>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <memory>

namespace {

const QString PEOPLE = QStringLiteral("ou=people,dc=example,dc=org");
const QString GROUPS = QStringLiteral("ou=groups,dc=example,dc=org");
const QString ASMITH_DN = QStringLiteral("uid=asmith,ou=people,dc=example,dc=org");

LdapValues texts(const QStringList& list) {
    LdapValues values;
    for (const QString& text : list)
        values.append(LdapValue(text));
    return values;
}

} // namespace

class TestAuditReversal : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() {
        m_home = std::make_unique<TempHome>();
        QUORVIA_REQUIRE_SLAPD(m_slapd);
        m_client = std::make_shared<LDAPClient>(m_slapd.admin_params());
    }
    void cleanupTestCase() {
        m_client.reset();
        m_slapd.stop();
        m_home.reset();
    }
    void init() {
        QVERIFY2(m_slapd.reset_data(), qPrintable(m_slapd.error()));
        m_audit_count = get_audit_logger().count();
    }

    // Each kind of change, made and then undone from its records: the directory's user attributes
    // are as before, byte for byte, and the undone records are not offered again.
    void reversal_restores_the_directory_data() {
        QTest::addColumn<QString>("kind");
        QTest::newRow("modify: added, replaced and deleted values") << "modify";
        QTest::newRow("add") << "add";
        QTest::newRow("delete of a subtree with binary values") << "subtree";
        QTest::newRow("rename") << "rename";
        QTest::newRow("rename to the cn it has, uid kept") << "rename-keep";
        QTest::newRow("rename to the cn it has, uid dropped") << "rename-drop";
        QTest::newRow("move") << "move";
        QTest::newRow("bulk modify") << "bulk";
        QTest::newRow("LDIF import (internal)") << "import";
        QTest::newRow("LDIF import (ldapmodify)") << "import-tool";
    }
    void reversal_restores_the_directory() {
        QFETCH(QString, kind);
        if (kind == u"subtree")
            QVERIFY(m_slapd.ldap_add(subtree_ldif()));
        if (kind == u"bulk")
            QVERIFY(m_slapd.add_people(PEOPLE, 120, QStringLiteral("bulk")));
        const QByteArray before = dump();

        QString run;
        {
            AuditBatch batch(get_audit_logger());
            make_change(kind);
            run = get_audit_logger().entries().constLast().run();
        }
        QVERIFY(dump() != before);
        const QList<AuditEntry> records = get_audit_logger().get_run(run);
        QVERIFY(!records.isEmpty());

        ReversalPlan plan(records);
        QVERIFY(check_reversal(*m_client, plan));
        QVERIFY2(plan.problems().isEmpty(), qPrintable(plan.problems().join(u'\n')));
        QCOMPARE(plan.sendable(false), int(records.size()));
        const ReversalOutcome outcome = apply_reversal(*m_client, plan, false);
        QVERIFY2(outcome.success(), qPrintable(outcome.summary()));
        QCOMPARE(outcome.reversed, int(records.size()));
        QCOMPARE(dump(), before);

        // Each reversal is audited with what undoes it, linked to the record it undid, and that
        // record is marked and blocked.
        const QList<AuditEntry> reversals =
            get_audit_logger().get_entries({}, {}, {}, {}, false, int(records.size()));
        for (const AuditEntry& reversal : reversals) {
            QVERIFY(reversal.details->contains("reverse"));
            QVERIFY(std::any_of(records.begin(), records.end(), [&reversal](const AuditEntry& record) {
                return record.is(reversal.reverses());
            }));
        }
        const ReversalPlan again(get_audit_logger().get_run(run));
        for (const ReversalItem& item : again.items) {
            QVERIFY(!item.record.reversed_by.isEmpty());
            QVERIFY2(item.blocked.startsWith(QStringLiteral("Bereits rückgängig gemacht")),
                     qPrintable(item.blocked));
        }
        QCOMPARE(again.sendable(true), 0);
    }

    // The newest change is sent first; the preview shows exactly that, photos as Base64.
    void preview_lists_the_requests_newest_first() {
        QVERIFY(m_slapd.ldap_add(subtree_ldif()));
        make_change(QStringLiteral("subtree"));
        const ReversalPlan plan(get_audit_logger().entries().mid(m_audit_count));
        const QString ldif = plan.ldif(false);
        const qsizetype unit =
            ldif.indexOf(QStringLiteral("dn: ou=unit,dc=example,dc=org\nchangetype: add\n"));
        const qsizetype child =
            ldif.indexOf(QStringLiteral("dn: uid=photo,ou=unit,dc=example,dc=org\nchangetype: add\n"));
        QVERIFY2(unit >= 0 && child > unit, qPrintable(ldif));
        QVERIFY(ldif.contains(QStringLiteral("jpegPhoto:: /9j/4AAQ")));
        QVERIFY(ldif.contains(QStringLiteral("# Macht rückgängig: Gelöscht ou=unit,dc=example,dc=org")));
    }

    // A deleted member comes back into its groups of every kind, whether the server took it out
    // of them (memberof with referential integrity, below BASE_DN: only groupOfNames) or kept it
    // listed (no overlay below OTHER_BASE_DN): only what is missing is sent.
    void deleted_member_comes_back_to_its_groups_data() {
        QTest::addColumn<QString>("base");
        QTest::addColumn<QString>("member");
        QTest::addColumn<QStringList>("sent_to");
        QTest::newRow("server took it out")
            << SlapdFixture::BASE_DN << ASMITH_DN << QStringList{QStringLiteral("cn=devs,") + GROUPS};
        QTest::newRow("server kept it")
            << SlapdFixture::OTHER_BASE_DN << SlapdFixture::BOB_DN << QStringList{};
    }
    void deleted_member_comes_back_to_its_groups() {
        QFETCH(QString, base);
        QFETCH(QString, member);
        QFETCH(QStringList, sent_to);
        const QString uid = first_rdn_value(member);
        QVERIFY(
            m_slapd.ldap_add(QStringLiteral("dn: cn=unique,ou=groups,%1\nobjectClass: groupOfUniqueNames\n"
                                            "cn: unique\nuniqueMember: %2\n\n"
                                            "dn: cn=posix,ou=groups,%1\nobjectClass: posixGroup\ncn: posix\n"
                                            "gidNumber: 500\nmemberUid: %3\n")
                                 .arg(base, member, uid)));
        const QByteArray before = dump(base);
        const QList<QByteArray> member_of = m_slapd.values(member, QStringLiteral("memberOf"));

        QVERIFY(m_client->delete_entry(member).ok());
        ReversalPlan plan(get_audit_logger().entries().mid(m_audit_count));
        QCOMPARE(plan.items.size(), 1);
        QCOMPARE(plan.items[0].memberships.size(), 3);
        QVERIFY(check_reversal(*m_client, plan));
        QVERIFY2(plan.problems().isEmpty(), qPrintable(plan.problems().join(u'\n')));
        QStringList groups;
        for (const GroupMembership& membership : plan.items[0].memberships_to_send)
            groups.append(membership.group_dn);
        QCOMPARE(groups, sent_to);
        for (const QString& group : std::as_const(sent_to))
            QVERIFY2(plan.ldif(false).contains(
                         QStringLiteral("dn: %1\nchangetype: modify\nadd: member\nmember: %2\n")
                             .arg(group, member)),
                     qPrintable(plan.ldif(false)));

        const ReversalOutcome outcome = apply_reversal(*m_client, plan, false);
        QVERIFY2(outcome.success(), qPrintable(outcome.summary()));
        QCOMPARE(dump(base), before);
        QCOMPARE(m_slapd.values(member, QStringLiteral("memberOf")), member_of);
    }

    // A member and its group deleted together come back together: the group, restored first with
    // the member still listed (no overlay took it out), is not an error for the member's return.
    void member_and_group_deleted_together() {
        const QString staff = QStringLiteral("cn=staff,ou=groups,") + SlapdFixture::OTHER_BASE_DN;
        const QByteArray before = dump(SlapdFixture::OTHER_BASE_DN);
        QVERIFY(m_client->delete_entry(SlapdFixture::BOB_DN).ok());
        QVERIFY(m_client->delete_entry(staff).ok());
        ReversalPlan plan(get_audit_logger().entries().mid(m_audit_count));
        QVERIFY(check_reversal(*m_client, plan));
        QVERIFY2(plan.problems().isEmpty(), qPrintable(plan.problems().join(u'\n')));
        const ReversalOutcome outcome = apply_reversal(*m_client, plan, false);
        QVERIFY2(outcome.success(), qPrintable(outcome.summary()));
        QCOMPARE(dump(SlapdFixture::OTHER_BASE_DN), before);
    }

    // A group gone since the member was deleted is named; the member comes back all the same.
    void group_gone_since_is_a_note() {
        const QString devs = QStringLiteral("cn=devs,") + GROUPS;
        QVERIFY(m_client->delete_entry(ASMITH_DN).ok());
        QVERIFY(m_slapd.ldap_modify(QStringLiteral("dn: %1\nchangetype: delete\n").arg(devs)));
        ReversalPlan plan(get_audit_logger().entries().mid(m_audit_count));
        QVERIFY(check_reversal(*m_client, plan));
        QVERIFY(!plan.has_conflicts());
        QCOMPARE(plan.problems(),
                 QStringList{QStringLiteral("%1: Die Gruppe %2 existiert nicht mehr; die Mitgliedschaft wird "
                                            "nicht wiederhergestellt")
                                 .arg(ASMITH_DN, devs)});
        const ReversalOutcome outcome = apply_reversal(*m_client, plan, false);
        QVERIFY2(outcome.success(), qPrintable(outcome.summary()));
        QVERIFY(m_slapd.entry_exists(ASMITH_DN));
    }

    // Before ldapmodify runs, an entry shows the state before the whole file: one that an earlier
    // record changes is not read for a later record, whose undoing would bring back the wrong state.
    void tool_import_reads_no_state_between_records() {
        LdifImporter importer(*m_client);
        QVERIFY(!importer.command_program().isEmpty());
        const auto [ok, messages] = importer.import_ldif_data(
            QStringLiteral("dn: %1\nchangetype: modify\nreplace: mail\nmail: zwischen@example.org\n-\n\n"
                           "dn: %1\nchangetype: delete\n")
                .arg(ASMITH_DN)
                .toUtf8());
        QVERIFY2(ok, qPrintable(messages));
        const ReversalPlan plan(get_audit_logger().entries().mid(m_audit_count));
        QCOMPARE(plan.items.size(), 2);
        QCOMPARE(plan.items[0].record.operation, QStringLiteral("delete"));
        QCOMPARE(plan.items[0].blocked, QStringLiteral("Der Eintrag war vor dem Löschen nicht lesbar"));
        QVERIFY2(plan.items[1].request, qPrintable(plan.items[1].blocked));
    }

    // An attribute changed again since the record: listed, not sent unless the user overwrites.
    void changed_since_is_a_conflict() {
        QVERIFY(m_client
                    ->modify_entry({ASMITH_DN,
                                    {{ChangeOperation::Replace, QStringLiteral("mail"),
                                      texts({QStringLiteral("neu@example.org")})},
                                     {ChangeOperation::Add, QStringLiteral("description"),
                                      texts({QStringLiteral("eins")})}}})
                    .ok());
        QVERIFY(m_slapd.ldap_modify(QStringLiteral("dn: %1\nchangetype: modify\nreplace: mail\nmail: "
                                                   "spaeter@example.org\n-\ndelete: description\n")
                                        .arg(ASMITH_DN)));
        ReversalPlan plan(get_audit_logger().entries().mid(m_audit_count));
        QVERIFY(check_reversal(*m_client, plan));
        QVERIFY(plan.has_conflicts());
        QCOMPARE(plan.problems(),
                 QStringList{
                     QStringLiteral("%1: description: \"eins\" ist nicht mehr vorhanden; mail wurde seither "
                                    "geändert")
                         .arg(ASMITH_DN)});
        QCOMPARE(plan.sendable(false), 0);
        QVERIFY(plan.ldif(false).isEmpty());
        // Overwriting puts the old mail back and leaves out the value that is gone already.
        QVERIFY(!plan.ldif(true).contains(QStringLiteral("description")));
        const ReversalOutcome outcome = apply_reversal(*m_client, plan, true);
        QVERIFY2(outcome.success(), qPrintable(outcome.summary()));
        QCOMPARE(m_slapd.values(ASMITH_DN, QStringLiteral("mail")), QList<QByteArray>{"asmith@example.org"});
    }

    // Other conflicts: an added entry changed since, a deleted one back again, a moved one gone.
    void entries_that_moved_on() {
        const QString added = QStringLiteral("cn=neu,") + GROUPS;
        QVERIFY(
            m_client
                ->add_entry(added, {{QStringLiteral("objectClass"), texts({QStringLiteral("groupOfNames")})},
                                    {QStringLiteral("cn"), texts({QStringLiteral("neu")})},
                                    {QStringLiteral("member"), texts({ASMITH_DN, SlapdFixture::JDOE_DN})}})
                .ok());
        // At once, within the second of the add: the value tells.
        QVERIFY(m_slapd.ldap_modify(QStringLiteral("dn: %1\nchangetype: modify\ndelete: member\nmember: %2\n")
                                        .arg(added, SlapdFixture::JDOE_DN)));
        QVERIFY(m_client->move_entry(ASMITH_DN, GROUPS).ok());
        QVERIFY(m_slapd.ldap_modify(QStringLiteral("dn: uid=asmith,%1\nchangetype: delete\n").arg(GROUPS)));
        ReversalPlan plan(get_audit_logger().entries().mid(m_audit_count));
        QVERIFY(check_reversal(*m_client, plan));
        QCOMPARE(
            plan.problems(),
            (QStringList{QStringLiteral("%1: Der Eintrag ist nicht mehr unter uid=asmith,%2 (gelöscht oder "
                                        "verschoben) (wird nicht gesendet)")
                             .arg(ASMITH_DN, GROUPS),
                         QStringLiteral("%1: Der Eintrag wurde nach dem Anlegen geändert").arg(added)}));
        QCOMPARE(plan.sendable(true), 1);
    }

    // A change recorded on one server is not undone on another one unless the user overwrites
    // (here the same server under another name).
    void another_server_is_a_conflict() {
        QVERIFY(m_client->rename_entry(ASMITH_DN, QStringLiteral("uid=anna")).ok());
        const QString other = QStringLiteral("ldap://localhost:%1").arg(m_slapd.ldap_port());
        LDAPClient elsewhere(m_slapd.admin_params(other));
        ReversalPlan plan(get_audit_logger().entries().mid(m_audit_count));
        QVERIFY(check_reversal(elsewhere, plan));
        QCOMPARE(plan.problems(),
                 QStringList{QStringLiteral("%1: Die Änderung wurde auf %2 gemacht, verbunden ist %3")
                                 .arg(ASMITH_DN, m_slapd.ldap_uri(), other)});
        QCOMPARE(plan.sendable(false), 0);
        QCOMPARE(plan.sendable(true), 1);
    }

    // Password changes are never recorded, so never undone; the reason is given before anything
    // is sent.
    void password_change_cannot_be_undone() {
        QVERIFY(m_client
                    ->modify_entry({SlapdFixture::JDOE_DN,
                                    {{ChangeOperation::Replace, QStringLiteral("userPassword"),
                                      texts({QStringLiteral("neu")})}}})
                    .ok());
        ReversalPlan plan(get_audit_logger().entries().mid(m_audit_count));
        QVERIFY(check_reversal(*m_client, plan));
        QCOMPARE(plan.problems(), QStringList{SlapdFixture::JDOE_DN +
                                              QStringLiteral(": Passwortänderungen können nicht rückgängig "
                                                             "gemacht werden")});
        QCOMPARE(plan.sendable(true), 0);
        const ReversalOutcome outcome = apply_reversal(*m_client, plan, true);
        QCOMPARE(outcome.reversed + outcome.failed, 0);
        QCOMPARE(outcome.skipped, 1);
    }

    // A long run's preview is cut at a line, and says how many changes it does not show whole.
    void preview_is_bounded() {
        const ReversalPlan plan = five_modifies(QStringLiteral("preview"));
        const QString whole = plan.ldif(false);
        QCOMPARE(plan.ldif(false, 1000), whole);
        const QStringList lines = plan.ldif(false, 10).split(u'\n');
        // Seven lines each: the first change whole, three lines of the second.
        QCOMPARE(lines.mid(0, 10), whole.split(u'\n').mid(0, 10));
        QCOMPARE(lines.mid(10),
                 (QStringList{QStringLiteral("# ... 4 weitere Änderungen werden ebenfalls gesendet (in der "
                                             "Vorschau nicht gezeigt)"),
                              QString()}));
    }

    // A run stopped part-way says what was done and what was not.
    void stopped_run_says_how_far_it_came() {
        const ReversalPlan plan = five_modifies(QStringLiteral("stop"));
        std::stop_source stop;
        const ReversalOutcome outcome =
            apply_reversal(*m_client, plan, false, stop.get_token(), [&stop](int done, int, const QString&) {
                if (done == 2)
                    stop.request_stop();
            });
        QCOMPARE(outcome.reversed, 3);
        QCOMPARE(outcome.not_processed, 2);
        QVERIFY(outcome.summary().contains(QStringLiteral("Nicht ausgeführt: 2")));
    }

    // The server gone part-way: the run stops there and says what was done and what was not.
    // (Last: the server stays down.)
    void lost_connection_stops_the_run() {
        const ReversalPlan plan = five_modifies(QStringLiteral("lost"));
        QString stopped_before;
        const ReversalOutcome outcome =
            apply_reversal(*m_client, plan, false, {}, [&](int done, int, const QString& dn) {
                if (done == 2) {
                    stopped_before = dn;
                    m_slapd.stop();
                }
            });
        QCOMPARE(outcome.reversed, 2);
        QCOMPARE(outcome.not_processed, 3);
        QCOMPARE(outcome.lost_at, stopped_before);
        QVERIFY(!outcome.success());
        QVERIFY2(outcome.summary().startsWith(
                     QStringLiteral("Rückgängig gemacht: 2\nFehlgeschlagen: 0\nNicht "
                                    "ausgeführt: 3\n\nVerbindung zum Server verloren bei:\n") +
                     stopped_before),
                 qPrintable(outcome.summary()));
    }

private:
    // Five people, each given a description: five records to undo.
    ReversalPlan five_modifies(const QString& prefix) {
        [&] { QVERIFY(m_slapd.add_people(PEOPLE, 5, prefix)); }();
        for (int i = 1; i <= 5; ++i)
            [&] {
                QVERIFY(m_client
                            ->modify_entry({QStringLiteral("uid=%1%2,%3").arg(prefix).arg(i).arg(PEOPLE),
                                            {{ChangeOperation::Replace, QStringLiteral("description"),
                                              texts({QStringLiteral("x")})}}})
                            .ok());
            }();
        return ReversalPlan(get_audit_logger().entries().mid(m_audit_count));
    }

    // A unit with a person holding a photo and a certificate (binary values), and a child below it.
    QString subtree_ldif() const {
        const QByteArray photo = QByteArray::fromBase64(
            "/9j/4AAQSkZJRgABAQAAAQABAAD/"
            "2wBDAAMCAgICAgMCAgIDAwMDBAYEBAQEBAgGBgUGCQgKCgkICQkKDA8MCgsOCwkJDRENDg8QEBEQCgwS");
        return QStringLiteral(
                   "dn: ou=unit,dc=example,dc=org\nobjectClass: organizationalUnit\nou: unit\ndescription: "
                   "Einheit für Tests\n\n"
                   "dn: uid=photo,ou=unit,dc=example,dc=org\nobjectClass: inetOrgPerson\nuid: photo\ncn: "
                   "Foto Person\nsn: Person\njpegPhoto:: %1\nuserCertificate;binary:: %2\n\n"
                   "dn: cn=child,uid=photo,ou=unit,dc=example,dc=org\nobjectClass: device\ncn: child\n")
            .arg(QString::fromLatin1(photo.toBase64()),
                 QString::fromLatin1(make_test_certificate().der.toBase64()));
    }

    void make_change(const QString& kind) {
        if (kind == u"modify") {
            QVERIFY(m_client
                        ->modify_entry({SlapdFixture::JDOE_DN,
                                        {{ChangeOperation::Add, QStringLiteral("telephoneNumber"),
                                          texts({QStringLiteral("+49 30 1234")})},
                                         {ChangeOperation::Replace, QStringLiteral("cn"),
                                          texts({QStringLiteral("Neuer Name"), QStringLiteral("Zweiter")})},
                                         {ChangeOperation::Delete, QStringLiteral("mail"),
                                          texts({QStringLiteral("jdoe@example.org")})}}})
                        .ok());
        } else if (kind == u"add") {
            QVERIFY(
                m_client
                    ->add_entry(QStringLiteral("uid=neu,") + PEOPLE,
                                {{QStringLiteral("objectClass"), texts({QStringLiteral("inetOrgPerson")})},
                                 {QStringLiteral("uid"), texts({QStringLiteral("neu")})},
                                 {QStringLiteral("cn"), texts({QStringLiteral("Neu")})},
                                 {QStringLiteral("sn"), texts({QStringLiteral("Neu")})}})
                    .ok());
        } else if (kind == u"subtree") {
            // Children first, as a subtree is deleted.
            for (const char* dn : {"cn=child,uid=photo,ou=unit,dc=example,dc=org",
                                   "uid=photo,ou=unit,dc=example,dc=org", "ou=unit,dc=example,dc=org"})
                QVERIFY(m_client->delete_entry(QString::fromLatin1(dn)).ok());
        } else if (kind == u"rename") {
            QVERIFY(m_client->rename_entry(ASMITH_DN, QStringLiteral("uid=anna")).ok());
        } else if (kind.startsWith(u"rename-")) {
            // Renaming back must not take the cn the entry had all along.
            QVERIFY(m_client->rename_entry(ASMITH_DN, QStringLiteral("cn=Anna Smith"), kind == u"rename-drop")
                        .ok());
        } else if (kind == u"move") {
            QVERIFY(m_client->move_entry(ASMITH_DN, GROUPS).ok());
        } else if (kind == u"bulk") {
            for (int i = 1; i <= 120; ++i)
                QVERIFY(m_client
                            ->modify_entry({QStringLiteral("uid=bulk%1,%2").arg(i).arg(PEOPLE),
                                            {{ChangeOperation::Replace, QStringLiteral("description"),
                                              texts({QStringLiteral("Massenänderung")})}}})
                            .ok());
        } else if (kind.startsWith(u"import")) {
            LdifImporter importer(*m_client);
            importer.use_command = kind == u"import-tool";
            if (importer.use_command)
                QVERIFY(!importer.command_program().isEmpty());
            const QByteArray ldif =
                QStringLiteral("dn: uid=importiert,%1\nchangetype: add\nobjectClass: inetOrgPerson\n"
                               "uid: importiert\ncn: Importiert\nsn: Importiert\n\n"
                               "dn: %2\nchangetype: modify\nreplace: mail\nmail: neu@example.org\n-\n"
                               "add: description\ndescription: importiert\n-\n\n"
                               "dn: cn=admins,%3\nchangetype: delete\n\n"
                               "dn: cn=devs,%3\nchangetype: modrdn\nnewrdn: cn=entwickler\n"
                               "deleteoldrdn: 1\n")
                    .arg(PEOPLE, ASMITH_DN, GROUPS)
                    .toUtf8();
            const auto [ok, messages] = importer.import_ldif_data(ldif);
            QVERIFY2(ok, qPrintable(messages));
        }
    }

    // The user attributes below the base, entries by DN, each entry's lines sorted (the order of
    // values and attributes carries no meaning), photos and certificates as Base64. Passwords
    // are left out: their values are never recorded, so never restored.
    QByteArray dump(const QString& base = SlapdFixture::BASE_DN) const {
        QProcess search;
        search.start(QStringLiteral("ldapsearch"),
                     {QStringLiteral("-x"), QStringLiteral("-LLL"), QStringLiteral("-o"),
                      QStringLiteral("ldif-wrap=no"), QStringLiteral("-H"), m_slapd.ldap_uri(),
                      QStringLiteral("-D"), SlapdFixture::ADMIN_DN, QStringLiteral("-w"),
                      SlapdFixture::ADMIN_PASSWORD, QStringLiteral("-b"), base,
                      QStringLiteral("(objectClass=*)"), QStringLiteral("*")});
        if (!search.waitForFinished(30000) || search.exitCode() != 0)
            return "ldapsearch failed: " + search.readAllStandardError();
        QList<QByteArray> entries = search.readAllStandardOutput().trimmed().split('\n');
        QList<QByteArray> blocks;
        QList<QByteArray> lines;
        const auto close_block = [&] {
            std::sort(lines.begin(), lines.end());
            blocks.append(lines.join('\n'));
            lines.clear();
        };
        for (const QByteArray& line : std::as_const(entries)) {
            if (line.isEmpty())
                close_block();
            else if (!line.startsWith("userPassword:"))
                lines.append(line);
        }
        close_block();
        std::sort(blocks.begin(), blocks.end());
        return blocks.join("\n\n");
    }

    std::unique_ptr<TempHome> m_home;
    SlapdFixture m_slapd;
    std::shared_ptr<LDAPClient> m_client;
    qsizetype m_audit_count = 0;
};

QTEST_GUILESS_MAIN(TestAuditReversal)
#include "test_audit_reversal.moc"
