// The entry editor against a real directory server: what each kind of edit sends, binary values,
// a save that fails half-way and is tried again, and a group of 10,000 members.

#include "ldap/client.h"
#include "ui/edit_entry_dialog.h"
#include "ui/member_picker.h"
#include "ui/prompts.h"
#include "ui/value_views.h"

#include "support/slapd_fixture.h"
#include "support/test_env.h"
#include "support/ui_context.h"
#include "support/ui_helpers.h"

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

namespace {

const QString PERSON = QStringLiteral("uid=eve,ou=people,dc=example,dc=com");
const QByteArray PHOTO_A = QByteArray::fromHex("ffd8ffe000104a464946");
const QByteArray PHOTO_B = QByteArray::fromHex("ffd8ffdb00430003c2c3");

} // namespace

class TestEditEntryDialog : public QObject {
    Q_OBJECT

private:
    UiTestContext m_ui;

    std::unique_ptr<EditEntryDialog> open(const QString& dn) {
        const std::optional<EntryRecord> entry = m_ui.client->get_entry(dn);
        if (!entry)
            qFatal("entry %s missing", qPrintable(dn));
        return std::make_unique<EditEntryDialog>(nullptr, m_ui.client, *entry);
    }
    bool add(const QString& ldif) {
        if (m_ui.slapd.ldap_add(ldif))
            return true;
        qWarning("%s", qPrintable(m_ui.slapd.error()));
        return false;
    }
    bool add_person() {
        return add(QStringLiteral("dn: %1\nobjectClass: inetOrgPerson\nuid: eve\ncn: Eve\nsn: Adams\n"
                                  "description: alt\ntelephoneNumber: 111\ntelephoneNumber: 222\n"
                                  "telephoneNumber: 333\njpegPhoto:: %2\njpegPhoto:: %3\n")
                       .arg(PERSON, QString::fromLatin1(PHOTO_A.toBase64()),
                            QString::fromLatin1(PHOTO_B.toBase64())));
    }
    static void type(EditEntryDialog& dialog, const char* name, const QString& text) {
        QLineEdit* field = child<QLineEdit>(dialog, name);
        field->selectAll();
        QTest::keyClicks(field, text);
    }

private slots:
    void initTestCase() {
        m_ui.start_home();
        QUORVIA_REQUIRE_SLAPD(m_ui.slapd);
    }
    void cleanupTestCase() { m_ui.stop(); }
    void init() {
        QVERIFY2(m_ui.begin_test(), qPrintable(m_ui.error()));
        QVERIFY(add_person());
    }
    void cleanup() { m_ui.end_test(); }

    void typed_values_are_written_as_one_replacement_each_data() {
        QTest::addColumn<QString>("field");
        QTest::addColumn<QString>("attribute");
        QTest::addColumn<QStringList>("expected");
        QTest::newRow("single value") << "field_description_0"
                                      << "description" << QStringList{"neu"};
        QTest::newRow("second of three") << "field_telephoneNumber_1"
                                         << "telephoneNumber" << QStringList{"111", "neu", "333"};
        // The naming value is replaced in place, not renamed: the server refuses.
        QTest::newRow("naming attribute") << "field_uid_0"
                                          << "uid" << QStringList{"eve"};
    }
    void typed_values_are_written_as_one_replacement_each() {
        QFETCH(QString, field);
        QFETCH(QString, attribute);
        QFETCH(QStringList, expected);
        auto dialog = open(PERSON);
        type(*dialog, qPrintable(field), QStringLiteral("neu"));
        QCOMPARE(dialog->replacements().size(), 1);
        const bool saved = dialog->save();
        QCOMPARE(utf8_texts(m_ui.slapd.values(PERSON, attribute)), expected);
        QCOMPARE(saved, attribute != "uid");
        if (!saved)
            QVERIFY(shown(m_ui.prompts())
                        .last()
                        .startsWith("critical | Fehler | Fehler beim Speichern:\nFehler beim Ändern von "
                                    "uid\n\nLDAP-Fehler: "));
        else
            QCOMPARE(shown(m_ui.prompts()),
                     QStringList{"information | Erfolg | Änderungen wurden gespeichert."});
    }

    void binary_values_are_never_text_and_stay_bytes() {
        auto dialog = open(PERSON);
        QLineEdit* first = child<QLineEdit>(*dialog, "field_jpegPhoto_0");
        QVERIFY(first->isReadOnly());
        QCOMPARE(first->text(), QStringLiteral("<Binärdaten, 10 Bytes>"));

        // A file that cannot be read: a warning, nothing pending.
        m_ui.prompts().answer_text(QStringLiteral("/nonexistent/photo.jpg"));
        child<QPushButton>(*dialog, "replace_jpegPhoto_1")->click();
        QVERIFY(shown(m_ui.prompts())
                    .last()
                    .startsWith(
                        "warning | Fehler | Die Datei kann nicht gelesen werden:\n/nonexistent/photo.jpg"));
        QVERIFY(dialog->replacements().isEmpty());

        // Replacing the second photo from a file keeps the first as its bytes; a text edit of a
        // sibling attribute leaves the photos alone.
        QTemporaryDir dir;
        const QByteArray photo_c = QByteArray::fromHex("ffd8ffee0000ff00a1b2c3");
        QFile file(dir.filePath("c.jpg"));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(photo_c);
        file.close();
        m_ui.prompts().answer_text(file.fileName());
        child<QPushButton>(*dialog, "replace_jpegPhoto_1")->click();
        type(*dialog, "field_description_0", QStringLiteral("mit Foto"));
        QVERIFY(dialog->save());
        QCOMPARE(m_ui.slapd.values(PERSON, "jpegPhoto"), (QList<QByteArray>{PHOTO_A, photo_c}));
        QCOMPARE(utf8_texts(m_ui.slapd.values(PERSON, "description")), QStringList{"mit Foto"});

        // "✕" on a photo removes exactly that value.
        auto again = open(PERSON);
        m_ui.prompts().answer(QMessageBox::Yes);
        child<QPushButton>(*again, "remove_jpegPhoto_0")->click();
        QVERIFY(again->save());
        QCOMPARE(m_ui.slapd.values(PERSON, "jpegPhoto"), (QList<QByteArray>{photo_c}));
    }

    void a_retry_sends_only_what_the_server_has_not_taken() {
        auto dialog = open(PERSON);
        type(*dialog, "field_description_0", QStringLiteral("eins"));
        m_ui.prompts().answer_text(QStringLiteral("444"));
        child<QPushButton>(*dialog, "add_value_telephoneNumber")->click();
        // Removing a value that is not there yet fails: the save stops after the first two passes.
        m_ui.prompts().answer(QMessageBox::Yes);
        dialog->remove_value(QStringLiteral("mail"), LdapValue(QStringLiteral("eve@example.com")));
        m_ui.prompts().calls.clear();
        m_ui.prompts().answers.clear();
        QVERIFY(!dialog->save());
        QCOMPARE(m_ui.prompts().calls.size(), 1);
        QVERIFY(m_ui.prompts().calls.first().text.startsWith(
            "Fehler beim Speichern:\nFehler beim Löschen von mail"));
        QVERIFY(dialog->replacements().isEmpty());
        QVERIFY(dialog->additions().isEmpty());
        QCOMPARE(dialog->removals().size(), 1);
        QCOMPARE(utf8_texts(m_ui.slapd.values(PERSON, "telephoneNumber")),
                 (QStringList{"111", "222", "333", "444"}));

        QVERIFY(m_ui.slapd.ldap_modify(
            QStringLiteral("dn: %1\nchangetype: modify\nadd: mail\nmail: eve@example.com\n").arg(PERSON)));
        const int modifies = m_ui.slapd.operations_initiated("Modify");
        m_ui.prompts().calls.clear();
        QVERIFY(dialog->save());
        QCOMPARE(m_ui.slapd.operations_initiated("Modify") - modifies, 1);
        QCOMPARE(dialog->result(), int(QDialog::Accepted));
        QVERIFY(m_ui.slapd.values(PERSON, "mail").isEmpty());
        QCOMPARE(utf8_texts(m_ui.slapd.values(PERSON, "description")), QStringList{"eins"});
    }

    void a_first_failing_replacement_stops_the_save() {
        auto dialog = open(PERSON);
        type(*dialog, "field_uid_0", QStringLiteral("other")); // refused: the naming value
        type(*dialog, "field_description_0", QStringLiteral("nie gesendet"));
        QVERIFY(!dialog->save());
        QCOMPARE(utf8_texts(m_ui.slapd.values(PERSON, "description")), QStringList{"alt"});
        QCOMPARE(dialog->replacements().size(), 2);
        QVERIFY(dialog->result() != QDialog::Accepted);
    }

    void nothing_pending_closes_with_a_notice() {
        auto dialog = open(PERSON);
        const int modifies = m_ui.slapd.operations_initiated("Modify");
        QVERIFY(dialog->save());
        QCOMPARE(shown(m_ui.prompts()), QStringList{"information | Hinweis | Keine Änderungen vorgenommen."});
        QCOMPARE(m_ui.slapd.operations_initiated("Modify"), modifies);
    }

    void rows_by_kind_of_attribute() {
        // jdoe is a member of two groups: memberOf comes from the server.
        auto dialog = open(SlapdFixture::JDOE_DN);
        QVERIFY(dialog->findChild<QWidget*>("row_memberOf"));
        QVERIFY(!dialog->findChild<QPushButton*>("remove_memberOf_0"));
        QVERIFY(!dialog->findChild<QPushButton*>("add_member_memberOf"));
        QVERIFY(dialog->findChild<QPushButton*>("change_password_userPassword"));
        for (const QLineEdit* field : dialog->findChildren<QLineEdit*>())
            QVERIFY2(!field->text().contains("userpw"), qPrintable(field->objectName()));
        QVERIFY(!dialog->findChild<QLineEdit*>("field_objectClass_0"));
    }

    void password_change_waits_for_the_save() {
        auto dialog = open(SlapdFixture::JDOE_DN);
        m_ui.prompts().answer_dialog([](QDialog& password) {
            QVERIFY(child<QLabel>(password, "hint_label")->text().contains("beim Speichern"));
            child<QLineEdit>(password, "password_input")->setText("Editor-Pass 7?");
            child<QLineEdit>(password, "confirm_input")->setText("Editor-Pass 7?");
            password.accept();
        });
        child<QPushButton>(*dialog, "change_password_userPassword")->click();
        QCOMPARE(shown(m_ui.prompts()),
                 (QStringList{"dialog | Passwort ändern | password_dialog",
                              "information | OK | Passwort wird beim Speichern geändert."}));
        QCOMPARE(utf8_texts(m_ui.slapd.values(SlapdFixture::JDOE_DN, "userPassword")), QStringList{"userpw"});
        QVERIFY(dialog->save());
        LDAPClient bound(m_ui.slapd.user_params(SlapdFixture::JDOE_DN, "Editor-Pass 7?"));
        QVERIFY(bound.is_authenticated());
    }

    void large_group_opens_as_list_rows_and_removes_one_value() {
        const QString group = QStringLiteral("cn=big,ou=groups,dc=example,dc=com");
        QString ldif = QStringLiteral("dn: %1\nobjectClass: groupOfNames\ncn: big\n").arg(group);
        for (int i = 0; i < 10000; ++i)
            ldif += QStringLiteral("member: uid=u%1,ou=people,dc=example,dc=com\n").arg(i);
        QVERIFY(add(ldif));
        auto dialog = open(group);
        auto* list = child<ValueListView>(*dialog, "members_member");
        QCOMPARE(list->value_count(), 10000);
        QVERIFY(dialog->findChildren<QLineEdit*>().size() < 20);

        list->setCurrentIndex(list->model()->index(4711, 0));
        m_ui.prompts().answer(QMessageBox::Yes);
        child<QPushButton>(*dialog, "remove_member_member")->click();
        QCOMPARE(
            m_ui.prompts().calls.first().text,
            QStringLiteral(
                "Möchten Sie dieses Mitglied wirklich entfernen?\n\nuid=u4711,ou=people,dc=example,dc=com"));
        QCOMPARE(dialog->removals().size(), 1);
        QVERIFY(dialog->replacements().isEmpty());
        QVERIFY(dialog->save());
        const QList<QByteArray> members = m_ui.slapd.values(group, "member");
        QCOMPARE(members.size(), 9999);
        QVERIFY(!members.contains("uid=u4711,ou=people,dc=example,dc=com"));
    }

    void picked_members_become_dns_or_uids() {
        QVERIFY(add(
            "dn: cn=unix,ou=groups,dc=example,dc=com\nobjectClass: posixGroup\ncn: unix\ngidNumber: 5000\n"
            "\ndn: cn=team,ou=groups,dc=example,dc=com\nobjectClass: groupOfNames\ncn: team\n"
            "member: uid=lonely,ou=people,dc=example,dc=com\n"));
        ConnectionParams params = m_ui.slapd.admin_params();
        params.base_dn = SlapdFixture::OTHER_BASE_DN;
        m_ui.client = std::make_unique<LDAPClient>(params);
        MemberPickerDialog picker(nullptr, m_ui.client, QStringLiteral("Mitglied hinzufügen"),
                                  QStringLiteral(" angezeigt"));
        QCOMPARE(picker.status_label()->text(), QStringLiteral("Lade Benutzer..."));
        picker.search_field()->setText(QStringLiteral("b")); // typed before the users have come
        QTRY_COMPARE(picker.status_label()->text(), QStringLiteral("1 von 4 Benutzern angezeigt"));
        picker.search_field()->clear();
        picker.list()->selectAll();
        const QList<MemberPickerDialog::User> users = picker.selected_users();

        auto posix = open(QStringLiteral("cn=unix,ou=groups,dc=example,dc=com"));
        posix->add_picked_members(QStringLiteral("memberUid"), users);
        QVERIFY(posix->save());
        QCOMPARE(utf8_texts(m_ui.slapd.values("cn=unix,ou=groups,dc=example,dc=com", "memberUid")),
                 (QStringList{"bob", "lonely", "eve"}));
        QVERIFY(
            shown(m_ui.prompts()).first().startsWith("warning | Hinweis | Diese Benutzer haben keine uid"));

        m_ui.prompts().calls.clear();
        auto team = open(QStringLiteral("cn=team,ou=groups,dc=example,dc=com"));
        team->add_picked_members(QStringLiteral("member"), {users.at(0)});
        team->add_picked_members(QStringLiteral("member"), {users.at(0), users.at(1)});
        QCOMPARE(team->additions().size(), 1);
        QCOMPARE(team->additions().first().values.size(), 2);
    }
};

QTEST_MAIN(TestEditEntryDialog)
#include "test_edit_entry_dialog.moc"
