// Comparing and copying entries against a real directory server, with binary values and RDNs that
// hold escaped characters.

#include "ldap/client.h"
#include "ui/entry_compare_dialog.h"
#include "ui/prompts.h"

#include "support/slapd_fixture.h"
#include "support/test_env.h"
#include "support/ui_context.h"
#include "support/ui_helpers.h"

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QTableWidget>
#include <QTest>
#include <QTreeWidget>

#include <memory>

namespace {
const QString PEOPLE = QStringLiteral("ou=people,dc=example,dc=com");
// The C++ text "\\," puts a single backslash before the comma in the DN, so the RDN value is
// "Smith, John". Without the backslash the comma would end the RDN.
const QString SMITH = QStringLiteral("cn=Smith\\, John,ou=people,dc=example,dc=com");
const QString OTHER = QStringLiteral("cn=Other,ou=people,dc=example,dc=com");
// Both photos are five bytes long and differ in the last byte alone, so neither their size nor
// their leading bytes can tell them apart.
const QByteArray PHOTO_A = QByteArray::fromHex("ffd8ffe0a1");
const QByteArray PHOTO_B = QByteArray::fromHex("ffd8ffe0b2");

// Gives the first row whose first cell holds exactly this text. Cells that were never filled yield
// a null item and are skipped. No match gives -1, which lies below every real row, so a missing
// heading fails a check such as heading > row_of(dialog, "title").
int row_of(const EntryCompareDialog& dialog, const QString& text) {
    for (int row = 0; row < dialog.table()->rowCount(); ++row)
        if (dialog.table()->item(row, 0) && dialog.table()->item(row, 0)->text() == text)
            return row;
    return -1;
}

QString shown_cells(const EntryCompareDialog& dialog) {
    QStringList texts;
    for (int row = 0; row < dialog.table()->rowCount(); ++row)
        for (int column = 0; column < 3; ++column)
            if (const QTableWidgetItem* item = dialog.table()->item(row, column))
                texts << item->text();
    // The line break keeps the end of one cell and the start of the next from reading as one text.
    return texts.join('\n');
}

} // namespace

// Qt Test finds the private slots through the meta object. It runs initTestCase once, then init
// and cleanup around each test function and each data row, so every case starts from the two
// entries that init adds.
class TestEntryCompareDialog : public QObject {
    Q_OBJECT

private:
    UiTestContext m_ui;

private slots:
    void initTestCase() {
        m_ui.start_home();
        QUORVIA_REQUIRE_SLAPD(m_ui.slapd);
    }
    void cleanupTestCase() { m_ui.stop(); }
    void init() {
        QVERIFY2(m_ui.begin_test(), qPrintable(m_ui.error()));
        // The two entries are built to give one row of each kind: sn is equal, mail has the same
        // values in opposite order, jpegPhoto differs, userPassword exists only in the first and
        // title only in the second. In LDIF a double colon marks a base64 value and an empty line
        // separates records.
        QVERIFY(m_ui.slapd.ldap_add(
            QStringLiteral("dn: %1\nobjectClass: inetOrgPerson\ncn: Smith, John\nsn: Smith\n"
                           "mail: a@x\nmail: b@x\njpegPhoto:: %2\nuserPassword: {SSHA}abc\n\n"
                           "dn: %3\nobjectClass: inetOrgPerson\ncn: Other\nsn: Smith\n"
                           "mail: b@x\nmail: a@x\njpegPhoto:: %4\ntitle: Chef\n")
                .arg(SMITH, QString::fromLatin1(PHOTO_A.toBase64()), OTHER,
                     QString::fromLatin1(PHOTO_B.toBase64()))));
    }
    void cleanup() { m_ui.end_test(); }

    void compare_rows_by_kind() {
        EntryCompareDialog dialog(nullptr, m_ui.client, SMITH);
        dialog.second_field()->setText(OTHER);
        dialog.compare();
        // No prompt means that the comparison went through, so the table can be read straight
        // away.
        QVERIFY(m_ui.prompts().calls.isEmpty());
        QHash<QString, QStringList> rows;
        // Each kept row becomes a list of first value, second value and background colour. The
        // heading spans three columns and has to be left out, because its other two cells need not
        // hold items and the calls below dereference them.
        for (int row = 0; row < dialog.table()->rowCount(); ++row)
            if (dialog.table()->columnSpan(row, 0) == 1) // not the heading row
                rows.insert(dialog.table()->item(row, 0)->text(),
                            {dialog.table()->item(row, 1)->text(), dialog.table()->item(row, 2)->text(),
                             dialog.table()->item(row, 0)->background().color().name()});
        // OTHER was added with b@x before a@x, yet both cells list a@x first and the row is white:
        // the order of values does not count as a difference.
        QCOMPARE(rows.value("mail"), (QStringList{"a@x\nb@x", "a@x\nb@x", "#ffffff"}));
        QCOMPARE(rows.value("sn").at(2), QStringLiteral("#ffffff"));
        // Two photos of one size differ, and say so.
        QCOMPARE(rows.value("jpegPhoto").at(2), QStringLiteral("#fcf3cf"));
        // With equal sizes, the digest is what makes the two cells differ.
        QVERIFY(rows.value("jpegPhoto").at(0).startsWith("<Binärdaten, 5 Bytes, SHA-256 "));
        QVERIFY(rows.value("jpegPhoto").at(0) != rows.value("jpegPhoto").at(1));
        // The side that lacks the attribute shows an empty text. Green marks a row found only in
        // the second entry, blue one found only in the first.
        QCOMPARE(rows.value("title"), (QStringList{"", "Chef", "#d5f5e3"}));
        // The hash is not shown, only that a password is set.
        QCOMPARE(rows.value("userPassword"), (QStringList{"●●●●●●●● (gesetzt)", "", "#d6eaf8"}));
        QVERIFY(!shown_cells(dialog).contains("abc"));
        // The server's own attributes follow apart, below their heading, and are not counted.
        const int heading = row_of(dialog, EntryCompareDialog::OPERATIONAL_HEADING);
        QVERIFY(heading > row_of(dialog, "title"));
        QCOMPARE(dialog.table()->columnSpan(heading, 0), 3);
        for (const char* name : {"entryUUID", "createTimestamp", "entryCSN", "structuralObjectClass"})
            QVERIFY2(row_of(dialog, name) > heading, name);
        // Each entry has its own entryUUID, so this row is coloured as different although the
        // totals below leave it out.
        QCOMPARE(rows.value("entryUUID").at(2), QStringLiteral("#fcf3cf"));
        QVERIFY(row_of(dialog, "sn") < heading);
        // Identical are objectClass, sn and mail; different are cn and jpegPhoto; userPassword is
        // only in 1 and title only in 2. The check stops at the bracket and leaves the rest of the
        // text open.
        QVERIFY(dialog.status_label()->text().startsWith(
            "Vergleich: 3 identisch, 2 unterschiedlich, 1 nur in 1, 1 nur in 2 (ohne "));
    }

    void compare_reports_missing_input_and_entries() {
        EntryCompareDialog dialog(nullptr, m_ui.client);
        // Both fields are still empty here, which gives the first of the two warnings expected
        // below.
        dialog.compare();
        dialog.first_field()->setText(SMITH);
        dialog.second_field()->setText("cn=gone," + PEOPLE);
        dialog.compare();
        QCOMPARE(shown(m_ui.prompts()),
                 (QStringList{"warning | Fehler | Bitte geben Sie beide DNs ein.",
                              "warning | Fehler | Eintrag nicht gefunden: cn=gone," + PEOPLE}));
        // One entry exists, but a failed comparison shows no half-filled table.
        QCOMPARE(dialog.table()->rowCount(), 0);
    }

    void copy_cases_data() {
        QTest::addColumn<QString>("source");
        QTest::addColumn<QString>("rdn");
        QTest::addColumn<QString>("attribute");
        QTest::addColumn<QStringList>("values");
        // The whole value list is compared, so the old "Smith, John" must be gone from cn and not
        // merely joined by the new name.
        QTest::newRow("escaped comma") << SMITH << "cn=Smith\\, Jane"
                                       << "cn" << QStringList{"Smith, Jane"};
        // An unescaped plus would make an RDN of two parts, cn=a and uid=admin. Escaped, it stays
        // one cn value, stored without the backslashes.
        QTest::newRow("escaped plus") << SMITH << "cn=a\\+uid\\=admin"
                                      << "cn" << QStringList{"a+uid=admin"};
        QTest::newRow("other attribute kept") << OTHER << "cn=Kopie"
                                              << "sn" << QStringList{"Smith"};
    }
    void copy_cases() {
        QFETCH(QString, source);
        QFETCH(QString, rdn);
        QFETCH(QString, attribute);
        QFETCH(QStringList, values);
        CopyEntryDialog dialog(nullptr, m_ui.client, source);
        // Prefilled by the DN rule: the escaped comma stays in the RDN.
        QCOMPARE(dialog.rdn_field()->text(), source.section(",ou=", 0, 0));
        QCOMPARE(dialog.container_field()->text(), PEOPLE);
        dialog.rdn_field()->setText(rdn);
        const QString new_dn = rdn + "," + PEOPLE;
        QCOMPARE(dialog.preview_label()->text(), new_dn);
        QVERIFY(dialog.copy());
        QCOMPARE(dialog.get_created_dn(), std::optional<QString>(new_dn));
        QCOMPARE(utf8_texts(m_ui.slapd.values(new_dn, attribute)), values);
        // Bytes and hashed passwords come over unchanged.
        QCOMPARE(m_ui.slapd.values(new_dn, "jpegPhoto"), m_ui.slapd.values(source, "jpegPhoto"));
        // OTHER has no password, so for that source both sides are empty and the check shows that
        // the copy gained none.
        QCOMPARE(m_ui.slapd.values(new_dn, "userPassword"), m_ui.slapd.values(source, "userPassword"));
    }

    void copy_refusals_keep_the_dialog_open() {
        CopyEntryDialog same(nullptr, m_ui.client, SMITH);
        // The attributes to copy come from the background and show the password as set, not its hash.
        QTRY_COMPARE(same.attribute_tree()->findItems("userPassword", Qt::MatchExactly).size(), 1);
        const QList<QTreeWidgetItem*> password =
            same.attribute_tree()->findItems("userPassword", Qt::MatchExactly);
        QCOMPARE(password.first()->child(0)->text(1), QStringLiteral("●●●●●●●● (gesetzt)"));
        // The container is still the prefilled one, so this RDN makes the new DN equal to the
        // source.
        same.rdn_field()->setText(QStringLiteral("cn=Smith\\, John"));
        QVERIFY(!same.copy());
        QCOMPARE(shown(m_ui.prompts()),
                 QStringList{"warning | Fehler | Der neue DN ist identisch mit dem Quell-DN."});
        // A typed container that does not exist is said before anything is sent.
        const int adds = m_ui.slapd.operations_initiated("Add");
        same.rdn_field()->setText(QStringLiteral("cn=Elsewhere"));
        same.container_field()->setText(QStringLiteral("ou=nowhere,dc=example,dc=org"));
        QVERIFY(!same.copy());
        QCOMPARE(
            shown(m_ui.prompts()).last(),
            QStringLiteral(
                "warning | Fehler | Der Ziel-Container 'ou=nowhere,dc=example,dc=org' existiert nicht."));
        QCOMPARE(m_ui.slapd.operations_initiated("Add"), adds);
    }

    // The source's RDN always fails: the proposed one names no entry yet. A POSIX user gets the
    // next free uidNumber (its group stays) and a home directory after its new name.
    void copy_of_a_posix_user_gets_a_free_name_and_number() {
        const QString people = QStringLiteral("ou=people,dc=example,dc=org");
        // With posix and posix2 taken, the next free name is posix3; with 10007 and 10008 taken,
        // the next number is 10009. Both entries must exist before the dialog is built, because it
        // derives its proposal from them.
        QVERIFY(m_ui.slapd.ldap_add(
            "dn: uid=posix," + people +
            "\nobjectClass: inetOrgPerson\nobjectClass: posixAccount\nuid: posix\ncn: Posix\nsn: P\n"
            "uidNumber: 10007\ngidNumber: 500\nhomeDirectory: /home/posix\n\n"
            "dn: uid=posix2," +
            people +
            "\nobjectClass: inetOrgPerson\nobjectClass: posixAccount\nuid: posix2\ncn: Posix\nsn: P\n"
            "uidNumber: 10008\ngidNumber: 500\nhomeDirectory: /home/posix2\n"));
        CopyEntryDialog dialog(nullptr, m_ui.client, "uid=posix," + people);
        // The proposed name arrives some time after construction, so the check keeps the event
        // loop running until it appears.
        QTRY_COMPARE(dialog.rdn_field()->text(), QStringLiteral("uid=posix3"));
        QVERIFY(dialog.copy());
        const QString copy = "uid=posix3," + people;
        QCOMPARE(utf8_texts(m_ui.slapd.values(copy, "uidNumber")), QStringList{"10009"});
        QCOMPARE(utf8_texts(m_ui.slapd.values(copy, "gidNumber")), QStringList{"500"});
        QCOMPARE(utf8_texts(m_ui.slapd.values(copy, "uid")), QStringList{"posix3"});
        QCOMPARE(utf8_texts(m_ui.slapd.values(copy, "homeDirectory")), QStringList{"/home/posix3"});
        QCOMPARE(shown(m_ui.prompts()).last(),
                 "information | Erfolg | Eintrag erfolgreich kopiert:\n" + copy + "\n\nuidNumber: 10009");
    }

    // A groupOfNames cannot be empty: by default its members come along; cleared by the user, the
    // copy is refused in German before anything is sent.
    void copy_of_a_group_of_names() {
        // Neither init nor this test adds the group, so the directory must already hold it.
        const QString admins = QStringLiteral("cn=admins,ou=groups,dc=example,dc=org");
        CopyEntryDialog refused(nullptr, m_ui.client, admins);
        QTRY_COMPARE(refused.rdn_field()->text(), QStringLiteral("cn=admins (Kopie)"));
        QVERIFY(refused.members_box()->isChecked());
        // A click toggles the box, so it clears the choice only because the line above made sure
        // it was set.
        refused.members_box()->click();
        const int adds = m_ui.slapd.operations_initiated("Add");
        QVERIFY(!refused.copy());
        QCOMPARE(
            shown(m_ui.prompts()).last(),
            QStringLiteral("warning | Fehler | Diese Gruppe braucht mindestens ein Mitglied (member).\n\n"
                           "Bitte setzen Sie „Gruppen-Mitglieder kopieren“."));
        QCOMPARE(m_ui.slapd.operations_initiated("Add"), adds);

        // A new dialog starts with the box at its default. It proposes the same name again, as the
        // refused copy left no entry that would occupy it.
        CopyEntryDialog dialog(nullptr, m_ui.client, admins);
        QTRY_COMPARE(dialog.rdn_field()->text(), QStringLiteral("cn=admins (Kopie)"));
        QVERIFY(dialog.copy());
        QCOMPARE(dialog.get_created_dn(),
                 std::optional<QString>("cn=admins (Kopie),ou=groups,dc=example,dc=org"));
        QCOMPARE(m_ui.slapd.values(*dialog.get_created_dn(), "member"), m_ui.slapd.values(admins, "member"));
        // The new name replaces "admins" in cn instead of standing beside it.
        QCOMPARE(utf8_texts(m_ui.slapd.values(*dialog.get_created_dn(), "cn")),
                 QStringList{"admins (Kopie)"});
    }
};

// The macro supplies main with the application object that widgets need. The moc file is included
// below because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_MAIN(TestEntryCompareDialog)
#include "test_entry_compare_dialog.moc"
