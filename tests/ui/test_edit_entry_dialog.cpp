// The entry editor against a real directory server: what each kind of edit sends, binary values,
// a save that fails half-way and is tried again, a group of 10,000 members, and what the schema
// decides: the attributes offered, how values are entered, object classes added and removed.

#include "ldap/client.h"
#include "ui/dn_picker.h"
#include "ui/edit_entry_dialog.h"
#include "ui/member_picker.h"
#include "ui/prompts.h"
#include "ui/value_views.h"

#include "support/slapd_fixture.h"
#include "support/test_env.h"
#include "support/ui_context.h"
#include "support/ui_helpers.h"

#include <QApplication>
#include <QComboBox>
#include <QDateTimeEdit>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

namespace {

// Entry that init() adds before each test, so tests can edit it freely and compare with the values
// in add_person(). The literal DN is reused as the target of open() and of the direct server
// reads, so both sides speak of the same entry.
const QString PERSON = QStringLiteral("uid=eve,ou=people,dc=example,dc=com");
// A person with two auxiliary classes.
const QString POSIX_PERSON = QStringLiteral("uid=pat,ou=people,dc=example,dc=com");
// Ten bytes each, which is where the "10 Bytes" in the expected placeholder text comes from. They
// contain zero bytes and the byte ff, which valid UTF-8 never has, so a detour through text would
// damage them and fail the byte comparisons.
const QByteArray PHOTO_A = QByteArray::fromHex("ffd8ffe000104a464946");
const QByteArray PHOTO_B = QByteArray::fromHex("ffd8ffdb00430003c2c3");

} // namespace

// Each test follows one path: open() reads an entry through the client, edits collect in the
// dialog as pending replacements, additions and removals, save() sends them, and the result is
// read back from the server, not from the dialog. Answers to prompts are queued before the action
// that asks, because a click returns only after its prompts have been handled.
class TestEditEntryDialog : public QObject {
    Q_OBJECT

private:
    // Shared by all tests: the server, the client and the scripted prompts. Recorded prompt calls
    // and unused answers pile up within a test, which is why some tests clear them between two
    // phases.
    UiTestContext m_ui;

    // The dialog works on the entry as read at this moment. Whatever a test changes on the server
    // directly must therefore be written before open(), and a second look after a save needs a new
    // dialog. There is no parent, so the caller's unique_ptr is the sole owner. A missing entry
    // ends the whole test program, as no test could go on without it.
    std::unique_ptr<EditEntryDialog> open(const QString& dn) {
        const std::optional<EntryRecord> entry = m_ui.client->get_entry(dn);
        if (!entry)
            qFatal("entry %s missing", qPrintable(dn));
        return std::make_unique<EditEntryDialog>(nullptr, m_ui.client, *entry);
    }
    // Returns a bool instead of checking by itself: QVERIFY leaves only the function it stands in,
    // so a failed check in here would let the calling test run on. Callers wrap the call in
    // QVERIFY; the server's message goes to the log first.
    bool add(const QString& ldif) {
        if (m_ui.slapd.ldap_add(ldif))
            return true;
        qWarning("%s", qPrintable(m_ui.slapd.error()));
        return false;
    }
    // Three telephone numbers give a middle value with neighbours on both sides, and two photos
    // let a test change one and check that the other stays. The double colon in LDIF marks a
    // base64 value, which is how the photo bytes get through a text format.
    bool add_person() {
        return add(QStringLiteral("dn: %1\nobjectClass: inetOrgPerson\nuid: eve\ncn: Eve\nsn: Adams\n"
                                  "description: alt\ntelephoneNumber: 111\ntelephoneNumber: 222\n"
                                  "telephoneNumber: 333\njpegPhoto:: %2\njpegPhoto:: %3\n")
                       .arg(PERSON, QString::fromLatin1(PHOTO_A.toBase64()),
                            QString::fromLatin1(PHOTO_B.toBase64())));
    }
    // uidNumber, gidNumber and homeDirectory must be present because posixAccount requires them.
    // loginShell, shadowMax and displayName are left out on purpose for the tests: they have to be
    // free to be offered. The manager value gives the editor a DN row to pick for.
    bool add_posix_person() {
        return add(QStringLiteral("dn: %1\nobjectClass: inetOrgPerson\nobjectClass: posixAccount\n"
                                  "objectClass: shadowAccount\nuid: pat\ncn: Pat\nsn: Lee\nuidNumber: 7001\n"
                                  "gidNumber: 7001\nhomeDirectory: /home/pat\n"
                                  "manager: uid=bob,ou=people,dc=example,dc=com\n")
                       .arg(POSIX_PERSON));
    }
    // Goes through the widgets as a user would, but sets the texts directly. setEditText() accepts
    // names that are not in the list, and QLineEdit::setText() is not filtered by a validator, so
    // unknown attributes and bad values such as "viele" reach the check behind the button. A
    // successful click only makes the value pending; save() sends it.
    static void add_in_tab(EditEntryDialog& dialog, const QString& attribute, const QString& value) {
        child<QComboBox>(dialog, "new_attribute")->setEditText(attribute);
        child<QLineEdit>(dialog, "new_value")->setText(value);
        child<QPushButton>(dialog, "add_attribute_button")->click();
    }
    // The path of a file with these bytes in `dir`.
    static QString write_file(const QTemporaryDir& dir, const char* name, const QByteArray& data) {
        // The bytes may still sit in QFile's buffer after write(). The destructor closes and
        // flushes the file on return, before the caller can use the path. The directory is removed
        // with its QTemporaryDir, so that object has to outlive the read.
        QFile file(dir.filePath(QString::fromLatin1(name)));
        if (!file.open(QIODevice::WriteOnly) || file.write(data) != data.size())
            qFatal("cannot write %s", name);
        return file.fileName();
    }
    // Sends real key events, unlike setText(): input filters apply and the signals for user edits
    // are emitted. Selecting everything first makes the first key replace the old text instead of
    // adding to it.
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
    // Qt Test runs this before every test function and again before every data row, so each row
    // starts with an unedited PERSON. The order matters: the server refuses to add a DN that
    // exists, so begin_test() has to come first and leave no entry of an earlier test behind. If a
    // check fails here, the test function is not run.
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
        // Fields are named field_<attribute>_<index>, counting from 0. Index 1 is thus 222, and
        // the expected list has the new value in its place with 111 and 333 still around it.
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
        // Typing "neu" changes the field three times, and telephoneNumber has three values, yet
        // one replacement is pending: edits are gathered per attribute, not per key or per value.
        QCOMPARE(dialog->replacements().size(), 1);
        // The outcome is kept instead of being verified at once, because the uid row is expected
        // to fail. The server's values are compared first, in both outcomes; for uid they must
        // still be the old ones.
        const bool saved = dialog->save();
        QCOMPARE(utf8_texts(m_ui.slapd.values(PERSON, attribute)), expected);
        QCOMPARE(saved, attribute != "uid");
        // Only the start of the failure message is compared, since the text after "LDAP-Fehler: "
        // comes from the directory server. The success case compares the complete list and so also
        // proves that no second prompt appeared.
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
        // The queued text stands in for the path chosen in the file prompt. Reading fails before a
        // replacement is recorded, so the old photo is not swapped for empty data.
        child<QPushButton>(*dialog, "replace_jpegPhoto_1")->click();
        QVERIFY(shown(m_ui.prompts())
                    .last()
                    .startsWith(
                        "warning | Fehler | Die Datei kann nicht gelesen werden:\n/nonexistent/photo.jpg"));
        QVERIFY(dialog->replacements().isEmpty());

        // Replacing the second photo from a file keeps the first as its bytes; a text edit of a
        // sibling attribute leaves the photos alone.
        QTemporaryDir dir;
        // Eleven bytes, different from both photos already stored, so the comparison below shows
        // which of the two values was replaced.
        const QByteArray photo_c = QByteArray::fromHex("ffd8ffee0000ff00a1b2c3");
        m_ui.prompts().answer_text(write_file(dir, "c.jpg", photo_c));
        child<QPushButton>(*dialog, "replace_jpegPhoto_1")->click();
        type(*dialog, "field_description_0", QStringLiteral("mit Foto"));
        QVERIFY(dialog->save());
        // The extra parentheses are needed: the preprocessor does not treat braces as grouping, so
        // the comma in the list would otherwise split it into two macro arguments.
        QCOMPARE(m_ui.slapd.values(PERSON, "jpegPhoto"), (QList<QByteArray>{PHOTO_A, photo_c}));
        QCOMPARE(utf8_texts(m_ui.slapd.values(PERSON, "description")), QStringList{"mit Foto"});

        // "✕" on a photo removes exactly that value.
        auto again = open(PERSON);
        // The removal asks for confirmation, so the "Yes" has to be queued before the click. Index
        // 0 is PHOTO_A, the value left alone by the previous save; afterwards only photo_c
        // remains.
        m_ui.prompts().answer(QMessageBox::Yes);
        child<QPushButton>(*again, "remove_jpegPhoto_0")->click();
        QVERIFY(again->save());
        QCOMPARE(m_ui.slapd.values(PERSON, "jpegPhoto"), (QList<QByteArray>{photo_c}));
    }

    // What "Hinzufügen" offers for a person with the auxiliary classes posixAccount and
    // shadowAccount: inherited and auxiliary attributes that can still take a value.
    void add_tab_offers_what_the_classes_allow_data() {
        QTest::addColumn<QString>("attribute");
        QTest::addColumn<bool>("offered");
        QTest::newRow("inherited MAY of person") << "seeAlso" << true;
        QTest::newRow("inherited MAY of organizationalPerson") << "street" << true;
        QTest::newRow("auxiliary class") << "loginShell" << true;
        QTest::newRow("second auxiliary class") << "shadowMax" << true;
        QTest::newRow("single-valued, still free") << "displayName" << true;
        QTest::newRow("multi-valued, has a value") << "cn" << true;
        // The counterpart of the two rows above: uidNumber already holds 7001 and takes a single
        // value, so there is no room left. cn has a value too but accepts more, and displayName is
        // single-valued but still empty.
        QTest::newRow("single-valued, has a value") << "uidNumber" << false;
        QTest::newRow("operational") << "entryDN" << false;
        QTest::newRow("kept by the server") << "pwdChangedTime" << false;
        QTest::newRow("not in the classes") << "ipHostNumber" << false;
        QTest::newRow("object classes") << "objectClass" << false;
    }
    void add_tab_offers_what_the_classes_allow() {
        QFETCH(QString, attribute);
        QFETCH(bool, offered);
        QVERIFY(add_posix_person());
        auto dialog = open(POSIX_PERSON);
        QCOMPARE(dialog->offered_attributes().contains(attribute), offered);
        auto* box = child<QComboBox>(*dialog, "new_attribute");
        // findText() gives -1 for a missing name, so the sign of the row tells whether the box
        // offers it. Both the dialog's list and the box are checked, as the box is what the user
        // sees.
        const int row = box->findText(attribute);
        QCOMPARE(row >= 0, offered);
        // Columns 1 and 2 of the box's model carry the description and the syntax name of the
        // attribute. They are read only for loginShell, a row that is offered, so the index is
        // valid here.
        if (attribute == "loginShell") {
            QCOMPARE(box->model()->index(row, 1).data().toString(),
                     QStringLiteral("The path to the login shell"));
            QCOMPARE(box->model()->index(row, 2).data().toString(), QStringLiteral("IA5 String"));
        }
    }

    void typed_names_and_values_are_checked_before_saving_data() {
        QTest::addColumn<QString>("attribute");
        QTest::addColumn<QString>("value");
        QTest::addColumn<QString>("message");
        QTest::newRow("unknown") << "nosuchAttribute"
                                 << "x"
                                 << "Das Attribut 'nosuchAttribute' ist im Schema des Servers nicht bekannt.";
        QTest::newRow("operational") << "entryDN"
                                     << "x"
                                     << "Das Attribut 'entryDN' wird vom Server verwaltet und kann nicht "
                                        "geändert werden.";
        // The server knows this attribute, which sets the case apart from the unknown name above:
        // no object class of the entry allows it. The message lists the classes in the order in
        // which add_posix_person() writes them.
        QTest::newRow("not allowed")
            << "ipHostNumber"
            << "10.0.0.1"
            << "Das Attribut 'ipHostNumber' ist für die Objektklassen dieses Eintrags "
               "(inetOrgPerson, posixAccount, shadowAccount) nicht erlaubt.";
        QTest::newRow("second value") << "uidNumber"
                                      << "5"
                                      << "Das Attribut 'uidNumber' ist einwertig und hat bereits einen Wert.";
        QTest::newRow("not a number") << "shadowMax"
                                      << "viele"
                                      << "Der Wert für 'shadowMax' muss eine ganze Zahl sein.";
        // A typed path was once saved as the photo itself.
        QTest::newRow("typed text for a photo")
            << "jpegPhoto"
            << "/tmp/photo.jpg"
            << "Das Attribut 'jpegPhoto' nimmt Binärdaten auf: Bitte wählen Sie die Datei mit \"Aus "
               "Datei...\". Getippter Text wird nicht gespeichert.";
    }
    void typed_names_and_values_are_checked_before_saving() {
        QFETCH(QString, attribute);
        QFETCH(QString, value);
        QFETCH(QString, message);
        QVERIFY(add_posix_person());
        auto dialog = open(POSIX_PERSON);
        add_in_tab(*dialog, attribute, value);
        QCOMPARE(shown(m_ui.prompts()), QStringList{"warning | Fehler | " + message});
        // A refused value must leave nothing pending. save() then has nothing to send and still
        // returns true, as it does for an untouched dialog.
        QVERIFY(dialog->additions().isEmpty());
        QVERIFY(dialog->save());
        // At most one value, not zero, because the same check serves all rows: uidNumber keeps its
        // 7001, while an attribute such as shadowMax has no value at all. A second uidNumber would
        // make it two.
        QVERIFY(m_ui.slapd.values(POSIX_PERSON, attribute.toLatin1()).size() <= 1);
    }

    // An anonymous client gets no schema: the common attributes are offered unchecked, and the
    // dialog says why.
    void without_a_schema_common_attributes_are_offered() {
        // Starts from the administrator's parameters and empties name and password, which makes
        // the connection anonymous. The client is local to this test, so the shared one keeps its
        // login.
        ConnectionParams params = m_ui.slapd.admin_params();
        params.username.clear();
        params.password.clear();
        params.base_dn = SlapdFixture::OTHER_BASE_DN;
        auto anonymous = std::make_shared<LDAPClient>(params);
        QVERIFY(!anonymous->schema());
        const std::optional<EntryRecord> entry = anonymous->get_entry(PERSON);
        QVERIFY(entry);
        EditEntryDialog dialog(nullptr, anonymous, *entry);
        // mid(1) is the fixed list without its first name, so the test depends on the order of
        // ADDABLE_ATTRIBUTES: a name put at the front changes what is expected here.
        QCOMPARE(dialog.offered_attributes(), EditEntryDialog::ADDABLE_ATTRIBUTES.mid(1));
        QVERIFY(child<QLabel>(dialog, "schema_note")
                    ->text()
                    .startsWith("Das Schema des Servers ist nicht lesbar"));
        // Without a schema there are no class definitions to choose from or to take required
        // attributes from, so the button is absent.
        QVERIFY(!dialog.findChild<QPushButton*>("add_object_class"));
        // The photo is still known as binary by its name.
        QCOMPARE(dialog.input_kind(QStringLiteral("jpegPhoto")), InputKind::Binary);
    }

    void rows_follow_the_schema() {
        QVERIFY(add_posix_person());
        auto dialog = open(POSIX_PERSON);
        // Single-valued: no second value, also not through the action itself.
        QVERIFY(!dialog->findChild<QPushButton*>("add_value_uidNumber"));
        QVERIFY(dialog->findChild<QPushButton*>("add_value_cn"));
        // Calls the action directly, because the button that would lead to it does not exist. The
        // rule has to hold in add_value() itself and not depend on the hidden button.
        dialog->add_value(QStringLiteral("uidNumber"));
        QCOMPARE(
            shown(m_ui.prompts()),
            QStringList{
                "warning | Fehler | Das Attribut 'uidNumber' ist einwertig und hat bereits einen Wert."});
        QVERIFY(dialog->additions().isEmpty());
        // Kept by the server: shown, never editable. An operational attribute that the
        // administrator sets is no object class's business.
        QVERIFY(child<QLineEdit>(*dialog, "field_entryDN_0")->isReadOnly());
        QVERIFY(!dialog->findChild<QPushButton*>("add_value_entryDN"));
        add_in_tab(*dialog, QStringLiteral("pwdPolicySubentry"),
                   QStringLiteral("cn=default,ou=policies,dc=example,dc=org"));
        QCOMPARE(dialog->additions().size(), 1);
        m_ui.prompts().calls.clear();
        // A whole number takes no letters; a DN has the picker.
        QLineEdit* number = child<QLineEdit>(*dialog, "field_uidNumber_0");
        // The letter is dropped while typing: "7a2" leaves "72", and that is the number saved
        // below in place of 7001.
        number->selectAll();
        QTest::keyClicks(number, "7a2");
        QCOMPARE(number->text(), QStringLiteral("72"));
        // The function is queued now and runs when the click on pick_manager_0 opens the picker. A
        // failing QVERIFY in it leaves only the lambda, not the test, so the check of the saved
        // manager value further down is still needed. The cast relies on that click opening a
        // DnPickerDialog.
        m_ui.prompts().answer_dialog([](QDialog& picker) {
            child<QLineEdit>(picker, "dn_field")
                ->setText(QStringLiteral("uid=lonely,ou=people,dc=example,dc=com"));
            QVERIFY(static_cast<DnPickerDialog&>(picker).confirm());
        });
        child<QPushButton>(*dialog, "pick_manager_0")->click();
        QVERIFY(dialog->save());
        QCOMPARE(utf8_texts(m_ui.slapd.values(POSIX_PERSON, "uidNumber")), QStringList{"72"});
        QCOMPARE(utf8_texts(m_ui.slapd.values(POSIX_PERSON, "manager")),
                 QStringList{"uid=lonely,ou=people,dc=example,dc=com"});
        QCOMPARE(utf8_texts(m_ui.slapd.values(POSIX_PERSON, "pwdPolicySubentry")),
                 QStringList{"cn=default,ou=policies,dc=example,dc=org"});

        // A point in time is a date and time field, in UTC whatever the local zone.
        QVERIFY(
            m_ui.slapd.ldap_modify(QStringLiteral("dn: %1\nchangetype: modify\nadd: pwdAccountLockedTime\n"
                                                  "pwdAccountLockedTime: 20300101120000Z\n")
                                       .arg(SlapdFixture::JDOE_DN)));
        // Opened after the modify above, since a dialog made earlier would not have the lock time
        // in its entry.
        auto locked = open(SlapdFixture::JDOE_DN);
        auto* time = child<QDateTimeEdit>(*locked, "field_pwdAccountLockedTime_0");
        QCOMPARE(time->text(), QStringLiteral("01.01.2030 12:00:00 UTC"));
        // One year on, 20300101120000Z becomes 20310101120000Z. The hour has to stay 12 in the
        // stored value, which would fail if the field converted to local time on the way in or
        // out.
        time->setDateTime(time->dateTime().addYears(1));
        QVERIFY(locked->save());
        QCOMPARE(utf8_texts(m_ui.slapd.values(SlapdFixture::JDOE_DN, "pwdAccountLockedTime")),
                 QStringList{"20310101120000Z"});

        // A boolean is a choice of TRUE and FALSE.
        const std::optional<EntryRecord> policy =
            m_ui.client->get_entry("cn=default,ou=policies,dc=example,dc=org");
        QVERIFY(policy);
        EditEntryDialog policy_editor(nullptr, m_ui.client, *policy);
        auto* lockout = child<QComboBox>(policy_editor, "field_pwdLockout_0");
        QCOMPARE(lockout->currentText(), QStringLiteral("TRUE"));
        lockout->setCurrentText(QStringLiteral("FALSE"));
        QVERIFY(policy_editor.save());
        QCOMPARE(utf8_texts(m_ui.slapd.values("cn=default,ou=policies,dc=example,dc=org", "pwdLockout")),
                 QStringList{"FALSE"});
    }

    void a_photo_for_an_entry_without_one_comes_from_a_file() {
        QVERIFY(add_posix_person());
        auto dialog = open(POSIX_PERSON);
        QTemporaryDir dir;
        const QByteArray photo = QByteArray::fromHex("ffd8ffe0000a4a46494600ff00d9");
        child<QComboBox>(*dialog, "new_attribute")->setEditText(QStringLiteral("jpegPhoto"));
        // isVisibleTo() tells whether the field would show if the dialog were shown. isVisible()
        // would be false for every field here, because this dialog is never shown.
        QVERIFY(!child<QLineEdit>(*dialog, "new_value")->isVisibleTo(dialog.get()));
        m_ui.prompts().answer_text(write_file(dir, "photo.jpg", photo));
        // Two steps: this button reads the file whose path was queued, and the next one makes its
        // content a pending addition. The size in the message, 14 bytes, is that of the file
        // content and not of the path.
        child<QPushButton>(*dialog, "new_value_file")->click();
        child<QPushButton>(*dialog, "add_attribute_button")->click();
        QCOMPARE(
            shown(m_ui.prompts()).last(),
            QStringLiteral("information | OK | Attribut 'jpegPhoto' mit Wert '<Binärdaten, 14 Bytes>' wird "
                           "beim Speichern hinzugefügt."));
        QVERIFY(dialog->save());
        QCOMPARE(m_ui.slapd.values(POSIX_PERSON, "jpegPhoto"), QList<QByteArray>{photo});
    }

    void object_classes_come_with_their_must_attributes_and_go_with_theirs() {
        auto dialog = open(PERSON);
        // The answers are used up in this order: first the class, then one for each required
        // attribute the entry lacks. posixAccount also requires cn and uid, but PERSON has both,
        // so three questions follow and not five.
        m_ui.prompts()
            .answer_text(QStringLiteral("posixAccount"))
            .answer_text(QStringLiteral("7002"))
            .answer_text(QStringLiteral("7002"))
            .answer_text(QStringLiteral("/home/eve"));
        child<QPushButton>(*dialog, "add_object_class")->click();
        QStringList asked;
        for (const ScriptedPrompts::Call& call : std::as_const(m_ui.prompts().calls))
            asked.append(call.text);
        QCOMPARE(asked,
                 (QStringList{"Objektklasse:", "Pflichtattribut 'uidNumber' der Objektklasse 'posixAccount':",
                              "Pflichtattribut 'gidNumber' der Objektklasse 'posixAccount':",
                              "Pflichtattribut 'homeDirectory' der Objektklasse 'posixAccount':",
                              "Objektklasse 'posixAccount' wird beim Speichern hinzugefügt."}));
        // The class's optional attributes are offered at once.
        QVERIFY(dialog->offered_attributes().contains("loginShell"));
        // The counter runs on over the whole life of the server, so only the difference around
        // save() says something about this save.
        const int modifies = m_ui.slapd.operations_initiated("Modify");
        QVERIFY(dialog->save());
        // The class and its required attributes have to arrive in a single modify. Sent one after
        // the other, either part would be refused: the class without its attributes, or the
        // attributes without a class that allows them.
        QCOMPARE(m_ui.slapd.operations_initiated("Modify") - modifies, 1);
        QVERIFY(utf8_texts(m_ui.slapd.values(PERSON, "objectClass")).contains("posixAccount"));
        QCOMPARE(utf8_texts(m_ui.slapd.values(PERSON, "homeDirectory")), QStringList{"/home/eve"});

        m_ui.prompts().calls.clear();
        auto again = open(PERSON);
        m_ui.prompts().answer(QMessageBox::Yes);
        child<QPushButton>(*again, "remove_class_posixAccount")->click();
        // Only attributes that no remaining class allows are listed. cn and uid belong to
        // posixAccount as well, but inetOrgPerson still covers them, so they stay; the check of cn
        // after the save confirms it.
        QCOMPARE(
            m_ui.prompts().calls.first().text,
            QStringLiteral("Möchten Sie die Objektklasse 'posixAccount' wirklich entfernen?\n\n"
                           "Mit ihr werden diese Attribute entfernt: uidNumber, gidNumber, homeDirectory"));
        QCOMPARE(m_ui.prompts().calls.first().default_button, QMessageBox::No);
        QVERIFY(again->save());
        QVERIFY(!utf8_texts(m_ui.slapd.values(PERSON, "objectClass")).contains("posixAccount"));
        QVERIFY(m_ui.slapd.values(PERSON, "uidNumber").isEmpty());
        QCOMPARE(utf8_texts(m_ui.slapd.values(PERSON, "cn")), QStringList{"Eve"});

        // The structural class stays: the server's refusal is explained in German.
        m_ui.prompts().calls.clear();
        auto structural = open(PERSON);
        m_ui.prompts().answer(QMessageBox::Yes);
        structural->remove_object_class(QStringLiteral("inetOrgPerson"));
        QVERIFY(!structural->save());
        QVERIFY2(shown(m_ui.prompts()).last().contains("Der Server lehnt ab: "),
                 qPrintable(shown(m_ui.prompts()).last()));
        QVERIFY(utf8_texts(m_ui.slapd.values(PERSON, "objectClass")).contains("inetOrgPerson"));
    }

    void a_retry_sends_only_what_the_server_has_not_taken() {
        auto dialog = open(PERSON);
        // Sets up one change of each kind: a replacement of description, an added telephone number
        // and, below, a removal of a mail value. save() sends them in that order, so the failing
        // removal comes last.
        type(*dialog, "field_description_0", QStringLiteral("eins"));
        m_ui.prompts().answer_text(QStringLiteral("444"));
        child<QPushButton>(*dialog, "add_value_telephoneNumber")->click();
        // Removing a value that is not there yet fails: the save stops after the first two passes.
        m_ui.prompts().answer(QMessageBox::Yes);
        dialog->remove_value(QStringLiteral("mail"), LdapValue(QStringLiteral("eve@example.com")));
        // Both queues are emptied so that the count after save() covers that save alone and no
        // leftover answer can reach a later question.
        m_ui.prompts().calls.clear();
        m_ui.prompts().answers.clear();
        QVERIFY(!dialog->save());
        QCOMPARE(m_ui.prompts().calls.size(), 1);
        QVERIFY(m_ui.prompts().calls.first().text.startsWith(
            "Fehler beim Speichern:\nFehler beim Löschen von mail"));
        // What the server has accepted is no longer pending; the failed removal is. This is what
        // makes a second save() possible without sending the telephone number twice, which the
        // server would refuse as a value that already exists.
        QVERIFY(dialog->replacements().isEmpty());
        QVERIFY(dialog->additions().isEmpty());
        QCOMPARE(dialog->removals().size(), 1);
        QCOMPARE(utf8_texts(m_ui.slapd.values(PERSON, "telephoneNumber")),
                 (QStringList{"111", "222", "333", "444"}));

        // Writes the missing mail value past the dialog, so that the same pending removal now
        // succeeds without being entered again.
        QVERIFY(m_ui.slapd.ldap_modify(
            QStringLiteral("dn: %1\nchangetype: modify\nadd: mail\nmail: eve@example.com\n").arg(PERSON)));
        const int modifies = m_ui.slapd.operations_initiated("Modify");
        m_ui.prompts().calls.clear();
        QVERIFY(dialog->save());
        // One modify, the removal. Any more would mean that the description or the telephone
        // number had been sent again.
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
        // Both edits stay pending, the refused one and the one never sent, so the user can correct
        // the first without typing the second again.
        QCOMPARE(dialog->replacements().size(), 2);
        QVERIFY(dialog->result() != QDialog::Accepted);
    }

    void nothing_pending_closes_with_a_notice() {
        auto dialog = open(PERSON);
        const int modifies = m_ui.slapd.operations_initiated("Modify");
        // An empty save counts as success and returns true, but must not reach the server, as the
        // unchanged modify counter shows.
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
        // "userpw" is the stored password of this entry, so no text field may contain it. The
        // object name in the failure message tells which field did.
        for (const QLineEdit* field : dialog->findChildren<QLineEdit*>())
            QVERIFY2(!field->text().contains("userpw"), qPrintable(field->objectName()));
        QVERIFY(!dialog->findChild<QLineEdit*>("field_objectClass_0"));
    }

    void password_change_waits_for_the_save() {
        auto dialog = open(SlapdFixture::JDOE_DN);
        // Fills in the password dialog when it opens. Both inputs get the same text, then accept()
        // closes it as its OK button would.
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
        // Read before save(): the dialog has confirmed the new password, but the server must still
        // hold the old one.
        QCOMPARE(utf8_texts(m_ui.slapd.values(SlapdFixture::JDOE_DN, "userPassword")), QStringList{"userpw"});
        QVERIFY(dialog->save());
        // Logging in with the new password proves the change whatever form the server stores it
        // in, which comparing the stored value would not.
        LDAPClient bound(m_ui.slapd.user_params(SlapdFixture::JDOE_DN, "Editor-Pass 7?"));
        QVERIFY(bound.is_authenticated());
    }

    // "Abbrechen", Esc and closing the window ask before typed changes go; without changes they
    // close at once.
    void discarding_edits_asks_first() {
        auto dialog = open(PERSON);
        dialog->show();
        QTest::keyClick(dialog.get(), Qt::Key_Escape);
        QVERIFY(m_ui.prompts().calls.isEmpty());
        QVERIFY(!dialog->isVisible());

        // Assigning the new dialog destroys the first one. The dialog has to be shown in both
        // parts, as otherwise isVisible() would be false from the start and prove nothing about
        // closing.
        dialog = open(PERSON);
        dialog->show();
        type(*dialog, "field_description_0", QStringLiteral("neu"));
        QTest::keyClick(dialog.get(), Qt::Key_Escape); // unanswered: "Nein" is the default
        QCOMPARE(
            shown(m_ui.prompts()),
            QStringList{QStringLiteral("question | Änderungen verwerfen? | Die Änderungen an '%1' sind noch "
                                       "nicht gespeichert.\n\nMöchten Sie sie verwerfen?")
                            .arg(PERSON)});
        QCOMPARE(m_ui.prompts().calls.first().default_button, QMessageBox::No);
        QVERIFY(dialog->isVisible());
        // Declining keeps the dialog open and the typed text pending. The following "Yes" through
        // the cancel button then closes it as rejected, with the old description still on the
        // server.
        QCOMPARE(dialog->replacements().size(), 1);
        m_ui.prompts().answer(QMessageBox::Yes);
        child<QPushButton>(*dialog, "cancel_button")->click();
        QVERIFY(!dialog->isVisible());
        QCOMPARE(dialog->result(), int(QDialog::Rejected));
        QCOMPARE(utf8_texts(m_ui.slapd.values(PERSON, "description")), QStringList{"alt"});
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
        // With one field per member there would be at least 10,000 line edits. The low limit
        // leaves room for the dialog's other fields and fails as soon as members get widgets of
        // their own.
        QVERIFY(dialog->findChildren<QLineEdit*>().size() < 20);

        // Members are numbered from 0, so row 4711 is u4711 as long as the list keeps the server's
        // order; the question text below confirms it. The current row is what the remove button
        // acts on.
        list->setCurrentIndex(list->model()->index(4711, 0));
        m_ui.prompts().answer(QMessageBox::Yes);
        child<QPushButton>(*dialog, "remove_member_member")->click();
        QCOMPARE(
            m_ui.prompts().calls.first().text,
            QStringLiteral(
                "Möchten Sie dieses Mitglied wirklich entfernen?\n\nuid=u4711,ou=people,dc=example,dc=com"));
        QCOMPARE(m_ui.prompts().calls.first().default_button, QMessageBox::No);
        // The change has to be one removal of one value. As a replacement it would send the other
        // 9,999 members back and undo changes made to the group in the meantime.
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
        // The shared client is exchanged for one whose base is the other tree, so the picker
        // searches there. open() uses it too from here on.
        ConnectionParams params = m_ui.slapd.admin_params();
        params.base_dn = SlapdFixture::OTHER_BASE_DN;
        m_ui.client = std::make_unique<LDAPClient>(params);
        MemberPickerDialog picker(nullptr, m_ui.client, QStringLiteral("Mitglied hinzufügen"),
                                  QStringLiteral(" angezeigt"));
        QCOMPARE(picker.status_label()->text(), QStringLiteral("Lade Benutzer..."));
        picker.search_field()->setText(QStringLiteral("b")); // typed before the users have come
        // The users arrive while the event loop runs, so the check is repeated until it holds or
        // times out. The "b" typed earlier must take effect on arrival: one of the four users
        // matches.
        QTRY_COMPARE(picker.status_label()->text(), QStringLiteral("1 von 4 Benutzern angezeigt"));
        // The filter has to go before selectAll(), so that all four users are selected and not
        // just the one match.
        picker.search_field()->clear();
        picker.list()->selectAll();
        const QList<MemberPickerDialog::User> users = picker.selected_users();

        auto posix = open(QStringLiteral("cn=unix,ou=groups,dc=example,dc=com"));
        // memberUid holds plain uids, not DNs. Of the four users one has no uid: it is left out
        // with a warning, and the other three are saved.
        posix->add_picked_members(QStringLiteral("memberUid"), users);
        QVERIFY(posix->save());
        QCOMPARE(utf8_texts(m_ui.slapd.values("cn=unix,ou=groups,dc=example,dc=com", "memberUid")),
                 (QStringList{"bob", "lonely", "eve"}));
        QVERIFY(
            shown(m_ui.prompts()).first().startsWith("warning | Hinweis | Diese Benutzer haben keine uid"));

        m_ui.prompts().calls.clear();
        auto team = open(QStringLiteral("cn=team,ou=groups,dc=example,dc=com"));
        // The first user is picked twice, alone and then together with the second. The repeated DN
        // is dropped and both picks join one pending addition, so the result is one addition with
        // two values and not three. Nothing is saved here.
        team->add_picked_members(QStringLiteral("member"), {users.at(0)});
        team->add_picked_members(QStringLiteral("member"), {users.at(0), users.at(1)});
        QCOMPARE(team->additions().size(), 1);
        QCOMPARE(team->additions().first().values.size(), 2);
    }
};

// Creates the QApplication that widgets need and runs the private slots as tests. The include
// after it is required because a class with Q_OBJECT is defined in a source file, so its generated
// code has to be compiled in here.
QTEST_MAIN(TestEditEntryDialog)
#include "test_edit_entry_dialog.moc"
