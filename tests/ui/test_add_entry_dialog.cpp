// The new-entry dialog against a real directory server: every template creates its entry, RDN
// values are escaped, Unix numbers start at the next free one, validation and refusals.

#include "ldap/client.h"
#include "ui/add_entry_dialog.h"
#include "ui/dn_picker.h"
#include "ui/prompts.h"

#include "support/slapd_fixture.h"
#include "support/test_env.h"
#include "support/ui_context.h"
#include "support/ui_helpers.h"

#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTest>

#include <memory>

namespace {
const QString PEOPLE = QStringLiteral("ou=people,dc=example,dc=org");

} // namespace

// Drives the dialog through its fields and calls create() directly, then compares three things:
// the prompts shown, the dialog's own state and what the server stored. m_ui gives every function,
// and every data row, reset data, new prompts and a new administrator client.
class TestAddEntryDialog : public QObject {
    Q_OBJECT

private:
    UiTestContext m_ui;

    // A one-line field by attribute; "userPassword_confirm" is the password's second field, which
    // filling userPassword fills as well.
    static QLineEdit* line(AddEntryDialog& dialog, const QString& attribute) {
        // field_widget() may return something other than a line edit, or nothing, for a name that
        // is no attribute of its own. The search by object name, "field_" plus the attribute,
        // covers these cases.
        auto* found = qobject_cast<QLineEdit*>(dialog.field_widget(attribute));
        if (!found)
            found = dialog.findChild<QLineEdit*>("field_" + attribute);
        // A misspelt attribute ends the executable with its name, so callers can use the result
        // without a null check.
        if (!found)
            qFatal("no line field %s", qPrintable(attribute));
        return found;
    }
    // The password goes into both of its fields, as the dialog refuses two different ones. To test
    // a mismatch, fill userPassword first and userPassword_confirm after it, since the other order
    // overwrites the second value.
    static void fill(AddEntryDialog& dialog, const QString& attribute, const QString& text) {
        line(dialog, attribute)->setText(text);
        if (attribute == "userPassword")
            line(dialog, "userPassword_confirm")->setText(text);
    }

private slots:
    void initTestCase() {
        // The temporary home has to exist before the server starts.
        m_ui.start_home();
        QUORVIA_REQUIRE_SLAPD(m_ui.slapd);
    }
    void cleanupTestCase() { m_ui.stop(); }
    // A failure here keeps Qt Test from running the test function, so m_ui.client is connected
    // whenever one runs.
    void init() { QVERIFY2(m_ui.begin_test(), qPrintable(m_ui.error())); }
    void cleanup() { m_ui.end_test(); }

    // Each row gives a template's name as the combo box shows it, the fields to fill and the DN
    // that has to result. The names are matched literally, so renaming a template means changing
    // its row here as well.
    void each_template_creates_its_entry_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QStringList>("fields"); // attribute=value
        QTest::addColumn<QString>("dn");
        QTest::newRow("user") << "inetOrgPerson (Benutzer)"
                              << QStringList{"uid=neu", "cn=Neu Mann", "sn=Mann"} << "uid=neu," + PEOPLE;
        QTest::newRow("posix user") << "inetOrgPerson + POSIX (Linux-User)"
                                    << QStringList{"uid=tux", "cn=Tux", "sn=Pinguin",
                                                   "homeDirectory=/home/tux"}
                                    << "uid=tux," + PEOPLE;
        // Only the name is listed, because members are not typed into a line field; the test
        // function adds one itself.
        QTest::newRow("group") << "groupOfNames (Gruppe)" << QStringList{"cn=neue"} << "cn=neue," + PEOPLE;
        QTest::newRow("posix group") << "posixGroup (Linux-Gruppe)" << QStringList{"cn=unix"}
                                     << "cn=unix," + PEOPLE;
        QTest::newRow("unit") << "organizationalUnit (OU)" << QStringList{"ou=Sales"} << "ou=Sales," + PEOPLE;
        QTest::newRow("organization") << "organization" << QStringList{"o=Firma"} << "o=Firma," + PEOPLE;
        QTest::newRow("service account")
            << "simpleSecurityObject (Service-Account)"
            << QStringList{"cn=svc", "sn=Dienst", "userPassword=geheim"} << "cn=svc," + PEOPLE;
    }
    void each_template_creates_its_entry() {
        QFETCH(QString, name);
        QFETCH(QStringList, fields);
        QFETCH(QString, dn);
        AddEntryDialog dialog(nullptr, m_ui.client, PEOPLE);
        // Chosen through the combo box as a user does it, while the other functions call
        // apply_template(). The comparison below catches a name the box does not hold, which would
        // leave the old template active.
        child<QComboBox>(dialog, "template_box")->setCurrentText(name);
        QCOMPARE(dialog.current_template().name, name);
        // Everything before the first "=" is the attribute and everything after it the value:
        // "homeDirectory=/home/tux" gives "homeDirectory" and "/home/tux". Further equals signs
        // stay in the value.
        for (const QString& field : fields)
            fill(dialog, field.section('=', 0, 0), field.section('=', 1));
        // A group without members is refused by the dialog's validation, so one has to be set
        // before create().
        if (name == "groupOfNames (Gruppe)")
            dialog.set_members("member", {{SlapdFixture::JDOE_DN, "Jürgen Döe (jdoe)", "jdoe"}});
        // The preview is read before anything is sent, and the same string then has to be the DN
        // of the created entry.
        QCOMPARE(child<QLabel>(dialog, "dn_preview")->text(), dn);
        QVERIFY(dialog.create());
        QCOMPARE(dialog.get_created_dn(), std::optional<QString>(dn));
        QCOMPARE(shown(m_ui.prompts()),
                 QStringList{"information | Erfolg | Eintrag erfolgreich erstellt!\n\n" + dn});
        // The server may hold more classes than the template names, so each one is looked up
        // instead of comparing the lists.
        const QStringList classes = utf8_texts(m_ui.slapd.values(dn, "objectClass"));
        for (const QString& object_class : dialog.current_template().object_classes)
            QVERIFY2(classes.contains(object_class), qPrintable(object_class));
        if (name == "simpleSecurityObject (Service-Account)") {
            // The prefix only shows that some hash was stored. The bind below, with the plain text
            // "geheim", shows that it belongs to this password.
            QVERIFY(utf8_texts(m_ui.slapd.values(dn, "userPassword")).first().startsWith("{SSHA}"));
            LDAPClient bound(m_ui.slapd.user_params(dn, "geheim")); // throws when the hash is wrong
            QVERIFY(bound.is_authenticated());
        }
    }

    void rdn_values_are_escaped_into_the_dn_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("value");
        QTest::addColumn<QString>("dn");
        // Unescaped, the plus would start a second part of the RDN and the entry would also be
        // named by uid=admin. The equals sign needs no escape inside a value.
        QTest::newRow("plus and equals") << "organizationalUnit (OU)"
                                         << "a+uid=admin"
                                         << "ou=a\\+uid=admin," + PEOPLE;
        // An unescaped comma would end the RDN, leaving " John" as a broken next part. The blank
        // inside the value stays as it is.
        QTest::newRow("comma and blank") << "organizationalUnit (OU)"
                                         << "Smith, John"
                                         << "ou=Smith\\, John," + PEOPLE;
        // A hash is special only at the start of a value, where it announces a hex-encoded one.
        QTest::newRow("leading hash") << "organization"
                                      << "#1 Firma"
                                      << "o=\\#1 Firma," + PEOPLE;
    }
    void rdn_values_are_escaped_into_the_dn() {
        QFETCH(QString, name);
        QFETCH(QString, value);
        QFETCH(QString, dn);
        AddEntryDialog dialog(nullptr, m_ui.client, PEOPLE);
        dialog.apply_template(name);
        // The naming attribute comes from the template, so the same steps serve the "ou" rows and
        // the "o" row.
        const QString attribute = dialog.current_template().rdn_attribute;
        fill(dialog, attribute, value);
        QCOMPARE(dialog.new_dn(), dn);
        QVERIFY(dialog.create());
        QVERIFY(m_ui.slapd.entry_exists(dn));
        // The escapes belong to the DN alone: the attribute must hold the text exactly as it was
        // typed.
        QCOMPARE(utf8_texts(m_ui.slapd.values(dn, attribute)), QStringList{value});
        // For "a+uid=admin" this shows that the part after the plus did not become an attribute of
        // its own. For the other rows it holds anyway.
        QVERIFY(m_ui.slapd.values(dn, "uid").isEmpty());
    }

    void unix_numbers_start_at_the_next_free_one() {
        // Gives the search known highest numbers: uidNumber 10041 and gidNumber 10007 must lead to
        // the proposals 10042 and 10008.
        QVERIFY(
            m_ui.slapd.ldap_add("dn: uid=old,ou=people,dc=example,dc=org\nobjectClass: inetOrgPerson\n"
                                "objectClass: posixAccount\nuid: old\ncn: Old\nsn: Old\nuidNumber: 10041\n"
                                "gidNumber: 10007\nhomeDirectory: /home/old\n"));
        AddEntryDialog dialog(nullptr, m_ui.client, PEOPLE);
        dialog.apply_template("inetOrgPerson + POSIX (Linux-User)");
        // The form is there at once; the numbers follow from the background.
        const auto* uid_number = qobject_cast<QSpinBox*>(dialog.field_widget("uidNumber"));
        // No event loop has run since apply_template(), so the answer cannot have been delivered
        // yet. Keep this check ahead of the first QTRY_COMPARE, which does run the loop.
        QVERIFY(!uid_number->isEnabled());
        QCOMPARE(uid_number->text(), QStringLiteral("wird ermittelt..."));
        QTRY_COMPARE(uid_number->value(), 10042);
        QVERIFY(uid_number->isEnabled());
        QTRY_COMPARE(qobject_cast<QSpinBox*>(dialog.field_widget("gidNumber"))->value(), 10008);
        QCOMPARE(dialog.field_value("loginShell"), LdapValues{LdapValue("/bin/bash")});
        dialog.apply_template("posixGroup (Linux-Gruppe)");
        // The number 10007 was added on a user and not on a group, so a new group's proposal has
        // to take the users' gidNumber values into account too.
        QTRY_COMPARE(qobject_cast<QSpinBox*>(dialog.field_widget("gidNumber"))->value(), 10008);
    }

    void validation_sends_nothing_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QStringList>("fields");
        QTest::addColumn<QString>("message");
        QTest::newRow("empty rdn")
            << "inetOrgPerson (Benutzer)" << QStringList{"cn=A", "sn=B"}
            << "Bitte geben Sie einen Wert für 'Benutzer-ID' ein.\nDieser Wert wird für den DN verwendet.";
        QTest::newRow("required field") << "inetOrgPerson (Benutzer)" << QStringList{"uid=a", "cn=A"}
                                        << "Das Pflichtfeld 'Nachname' darf nicht leer sein.";
        QTest::newRow("no members") << "groupOfNames (Gruppe)" << QStringList{"cn=g"}
                                    << "Das Pflichtfeld 'Mitglieder (DN)' darf nicht leer sein.";
        // fill() copies "Eins 1!" into both fields, and the last item then replaces the second
        // one. The order of the list matters.
        QTest::newRow("password typed twice differently")
            << "inetOrgPerson (Benutzer)"
            << QStringList{"uid=a", "cn=A", "sn=B", "userPassword=Eins 1!", "userPassword_confirm=Eins 2!"}
            << "Die Passwörter stimmen nicht überein.";
    }
    void validation_sends_nothing() {
        QFETCH(QString, name);
        QFETCH(QStringList, fields);
        QFETCH(QString, message);
        AddEntryDialog dialog(nullptr, m_ui.client, PEOPLE);
        dialog.apply_template(name);
        for (const QString& field : fields)
            fill(dialog, field.section('=', 0, 0), field.section('=', 1));
        // The server's own count of Add operations is taken before and after. An unchanged count
        // shows that the dialog stopped the input itself; a missing entry alone could also mean
        // that the server had refused it.
        const int adds = m_ui.slapd.operations_initiated("Add");
        QVERIFY(!dialog.create());
        QCOMPARE(shown(m_ui.prompts()), QStringList{"warning | Validierungsfehler | " + message});
        QCOMPARE(m_ui.slapd.operations_initiated("Add"), adds);
    }

    void password_is_trimmed_hashed_and_generated_directly() {
        AddEntryDialog dialog(nullptr, m_ui.client, PEOPLE);
        fill(dialog, "uid", "pw");
        fill(dialog, "cn", "Pw");
        fill(dialog, "sn", "Pw");
        auto* password = child<QLineEdit>(dialog, "field_userPassword");
        QCOMPARE(child<QLabel>(dialog, "strength_label")->text(), QStringLiteral("Kein Passwort"));
        child<QPushButton>(dialog, "generate_password")->click();
        // The click writes the password straight into the form, without opening a generator window
        // first.
        QVERIFY(!QApplication::activeModalWidget());
        QCOMPARE(password->text().size(), 16);
        // A generated password is shown in plain text, since the user has not typed it and could
        // not know it otherwise. The confirmation field gets the same text and the same mode.
        QCOMPARE(password->echoMode(), QLineEdit::Normal);
        QCOMPARE(child<QLabel>(dialog, "strength_label")->text(), QStringLiteral("Sehr stark"));

        QCOMPARE(line(dialog, "userPassword_confirm")->text(), password->text());
        QCOMPARE(line(dialog, "userPassword_confirm")->echoMode(), QLineEdit::Normal);

        // The outer blanks are to be removed and the inner one kept, so the stored password is
        // "Kurz 1". The bind below would fail if the blanks had been hashed along with it.
        fill(dialog, "userPassword", "  Kurz 1  ");
        QVERIFY(dialog.create());
        const QString stored = utf8_texts(m_ui.slapd.values("uid=pw," + PEOPLE, "userPassword")).first();
        QVERIFY(stored.startsWith("{SSHA}"));
        LDAPClient bound(m_ui.slapd.user_params("uid=pw," + PEOPLE, "Kurz 1"));
        QVERIFY(bound.is_authenticated());
    }

    // A POSIX user's home directory and GECOS follow the uid and the name until the user types into
    // them; the GECOS stays ASCII, as its schema requires.
    void posix_home_and_gecos_follow_until_edited() {
        AddEntryDialog dialog(nullptr, m_ui.client, PEOPLE);
        dialog.apply_template("inetOrgPerson + POSIX (Linux-User)");
        QLineEdit* home = line(dialog, "homeDirectory");
        QLineEdit* gecos = line(dialog, "gecos");
        // The fields are set by code here, which does not count as an edit of the two dependent
        // fields: both keep following.
        fill(dialog, "uid", "jueber");
        fill(dialog, "cn", "Jürgen Über-Straße");
        fill(dialog, "sn", "Über");
        QCOMPARE(home->text(), QStringLiteral("/home/jueber"));
        // Umlauts become two letters and ß becomes "ss": "Jürgen Über-Straße" turns into "Juergen
        // Ueber-Strasse". Simply dropping the dots would give "Jurgen".
        QCOMPARE(gecos->text(), QStringLiteral("Juergen Ueber-Strasse"));

        // Real key presses are needed: QLineEdit emits textEdited for typing but not for
        // setText(), which is how an edit by the user can be told from a proposal.
        QTest::keyClicks(home, "2");
        fill(dialog, "uid", "jue");
        QCOMPARE(home->text(), QStringLiteral("/home/jueber2"));
        // Only the home directory was typed into, so the GECOS must still follow the name. The
        // accent of "é" is dropped, while "Ö" becomes "Oe".
        fill(dialog, "cn", "René Ölmann");
        QCOMPARE(gecos->text(), QStringLiteral("Rene Oelmann"));
        QVERIFY(dialog.create());
        QCOMPARE(utf8_texts(m_ui.slapd.values("uid=jue," + PEOPLE, "homeDirectory")),
                 QStringList{"/home/jueber2"});
        QCOMPARE(utf8_texts(m_ui.slapd.values("uid=jue," + PEOPLE, "gecos")), QStringList{"Rene Oelmann"});
    }

    // The form starts at its first field; Tab leaves the small description box instead of typing a tab.
    void the_form_starts_at_its_first_field_and_tab_moves_on() {
        AddEntryDialog dialog(nullptr, m_ui.client, PEOPLE);
        // focusWidget() names the child that would receive the focus, so this works without
        // showing the window.
        QCOMPARE(dialog.focusWidget(), dialog.field_widget("cn"));
        QWidget* description = dialog.field_widget("description");
        description->setFocus();
        QTest::keyClick(description, Qt::Key_Tab);
        QVERIFY(dialog.focusWidget() != description);
        // A typed tab character would make the description non-empty and be sent with the entry.
        QCOMPARE(dialog.field_value("description"), LdapValues{});
    }

    // With a user selected (as right after creating one), the next entry goes into the user's
    // container, and the dialog says so; "Ändern..." picks another parent.
    void a_selected_user_proposes_its_container() {
        AddEntryDialog dialog(nullptr, m_ui.client, SlapdFixture::JDOE_DN);
        // The constructor is given a user's DN, and the parent changes to the container only after
        // a while, so the check is retried.
        QTRY_COMPARE(dialog.parent_dn(), PEOPLE);
        QCOMPARE(child<QLineEdit>(dialog, "parent_field")->text(), PEOPLE);
        auto* note = child<QLabel>(dialog, "parent_note");
        // The dialog itself is not shown, so visibility is asked relative to it.
        QVERIFY(note->isVisibleTo(&dialog));
        QCOMPARE(note->text(),
                 QStringLiteral("Ausgewählt war 'uid=jdoe', ein Benutzer. Der neue Eintrag wird "
                                "deshalb in dessen Container erstellt; mit \"Ändern...\" wählen "
                                "Sie einen anderen."));
        fill(dialog, "uid", "pprobe");
        fill(dialog, "cn", "Paul Probe");
        fill(dialog, "sn", "Probe");
        QVERIFY(dialog.create());
        QVERIFY(m_ui.slapd.entry_exists("uid=pprobe," + PEOPLE));

        // A unit stays the parent; the picker changes it.
        AddEntryDialog other(nullptr, m_ui.client, PEOPLE);
        // Nothing is expected to change, so there is no event to wait for. The pause gives a
        // background check the time to move the parent wrongly before the comparison.
        QTest::qWait(200);
        QCOMPARE(other.parent_dn(), PEOPLE);
        QVERIFY(!child<QLabel>(other, "parent_note")->isVisibleTo(&other));
        // Queued before the click, because the picker opens and closes within it. A failing
        // QVERIFY inside the function leaves only the function, but the preview below would then
        // still show the old parent.
        m_ui.prompts().answer_dialog([](QDialog& picker) {
            child<QLineEdit>(picker, "dn_field")->setText(QStringLiteral("ou=groups,dc=example,dc=org"));
            QVERIFY(static_cast<DnPickerDialog&>(picker).confirm());
        });
        child<QPushButton>(other, "choose_parent")->click();
        // No uid has been typed, so the preview has a placeholder where the value belongs,
        // followed by the newly chosen parent.
        QCOMPARE(other.dn_preview(), QStringLiteral("uid=<Wert eingeben>,ou=groups,dc=example,dc=org"));
    }

    void a_refused_add_keeps_the_dialog_and_its_input() {
        AddEntryDialog dialog(nullptr, m_ui.client, PEOPLE);
        // This uid is already taken below the same parent, so the input passes the dialog's own
        // validation and the refusal comes from the server.
        fill(dialog, "uid", "jdoe");
        fill(dialog, "cn", "Doppelt");
        fill(dialog, "sn", "Doppelt");
        QVERIFY(!dialog.create());
        QCOMPARE(shown(m_ui.prompts()).size(), 1);
        QVERIFY(shown(m_ui.prompts())
                    .first()
                    .startsWith(
                        "critical | Fehler | Fehler beim Erstellen des Eintrags:\n\nentryAlreadyExists\n"));
        QCOMPARE(dialog.field_value("cn"), LdapValues{LdapValue("Doppelt")});
        // Had the dialog closed as accepted, the typed values would be lost and the caller would
        // take the entry as created.
        QVERIFY(dialog.result() != QDialog::Accepted);
    }
};

// QTEST_MAIN creates the QApplication that the widgets need before a test function runs.
QTEST_MAIN(TestAddEntryDialog)
#include "test_add_entry_dialog.moc"
