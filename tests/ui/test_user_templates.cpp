// User templates: the file (its bytes, the defaults, an unreadable file kept as .bak, a failed
// save), the editor and the management window, and creating users from a template on a real
// slapd, proved by a bind as the new user.

#include "ldap/client.h"
#include "ui/dn_picker.h"
#include "ui/prompts.h"
#include "ui/user_templates.h"

#include "support/slapd_fixture.h"
#include "support/test_env.h"
#include "support/ui_context.h"
#include "support/ui_helpers.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QSpinBox>
#include <QTableWidget>
#include <QTextEdit>

#include <memory>

namespace {
// The OU in which the tests create their users. Some data rows spell it out in full, so a change
// here has to be made there too.
const QString PEOPLE = QStringLiteral("ou=people,dc=example,dc=org");

// The description is not set. An empty default_ou means that the template names no target of its
// own, and the window then shows "(Standard)".
UserTemplate make_template(const QString& name, QStringList classes,
                           QList<QPair<QString, QString>> attributes, const QString& default_ou = {}) {
    UserTemplate t;
    t.name = name;
    t.object_classes = std::move(classes);
    t.attributes = std::move(attributes);
    t.default_ou = default_ou;
    return t;
}
} // namespace

// m_ui holds the home, the slapd, the client and the recorded prompts for the whole class, and
// begin_test and end_test enclose each test. Tests of the windows use the process-wide template
// manager, which init fills with the defaults; tests of the file format open a TempHome and a
// TemplateManager of their own.
class TestUserTemplates : public QObject {
    Q_OBJECT

private:
    UiTestContext m_ui;

    // The process-wide store (in the test's HOME) holding exactly these templates.
    static void use_templates(const QList<UserTemplate>& templates) {
        // Saving keeps memory and file in step, so a window using the shared manager and a new
        // TemplateManager on the same path see the same list.
        get_template_manager().templates = templates;
        get_template_manager().save();
    }

    // The next free UID number comes in the background; a test that sets its own waits for it.
    std::unique_ptr<CreateUserFromTemplateDialog>
    creation_dialog(const QString& uid, const QString& cn, const QString& sn, bool wait_for_number = true) {
        // The dialog has no parent and belongs to the returned pointer alone.
        auto dialog = std::make_unique<CreateUserFromTemplateDialog>(nullptr, m_ui.client, PEOPLE);
        // The number field stays disabled until the lookup is done, and a value set before that
        // could be overwritten by its result. A timeout only warns, because QVERIFY cannot be used
        // in a function that returns a value.
        if (wait_for_number &&
            !QTest::qWaitFor([&dialog] { return dialog->uid_number_spin->isEnabled(); }, 30000))
            qWarning("Die nächste freie UID-Nummer kam nicht");
        dialog->uid_edit->setText(uid);
        dialog->cn_edit->setText(cn);
        dialog->sn_edit->setText(sn);
        return dialog;
    }

private slots:
    void initTestCase() {
        // The home comes first, so that the shared template file is created there and not in the
        // home of whoever runs the tests.
        m_ui.start_home();
        QUORVIA_REQUIRE_SLAPD(m_ui.slapd);
    }
    void cleanupTestCase() { m_ui.stop(); }
    void init() {
        // On failure this returns from init, so no templates are written without a working
        // context.
        QVERIFY2(m_ui.begin_test(), qPrintable(m_ui.error()));
        use_templates(TemplateManager::default_templates());
    }
    void cleanup() { m_ui.end_test(); }

    void fresh_home_gets_the_default_file() {
        // Replaces the home for this test, so the manager built next finds no file and has to
        // write the defaults.
        TempHome home;
        TemplateManager manager;
        const QString path = home.file(".config/quorvia/user_templates.json");
        QCOMPARE(manager.template_file(), path);
        // No save is called: constructing the manager has already written the file.
        const QByteArray bytes = read_file(path);
        QVERIFY(bytes.startsWith(R"([
  {
    "name": "Standard-Benutzer",
    "description": "Einfacher Benutzer mit POSIX-Attributen",
    "object_classes": [
      "inetOrgPerson",
      "posixAccount",
      "shadowAccount"
    ],
    "attributes": {
      "loginShell": "/bin/bash",
      "homeDirectory": "/home/{uid}",
      "shadowMax": "99999",
      "shadowWarning": "7"
    },
    "default_ou": ""
  },
  {
    "name": "Service-Account",
    "description": "Account f\u00fcr Dienste ohne Login-Shell",)"));
        QVERIFY(bytes.contains(
            R"("description": "Tempor\u00e4rer Gast-Account mit eingeschr\u00e4nkten Rechten")"));
        // The file ends with the bracket, without a line break after it.
        QVERIFY(bytes.endsWith("  }\n]"));
        QStringList names;
        for (const UserTemplate& t : manager.templates)
            names << t.name;
        QCOMPARE(names,
                 (QStringList{"Standard-Benutzer", "Service-Account", "Administrator", "Gast-Benutzer"}));

        // Emptied, the list stays empty: the defaults come only for a missing file.
        manager.delete_template(3);
        // Deleting from the end keeps the remaining indices valid; starting with 0 would move the
        // others down and leave index 3 out of range.
        manager.delete_template(2);
        manager.delete_template(1);
        manager.delete_template(0);
        // A new manager reads the file again, so this also proves that delete_template saves by
        // itself.
        QCOMPARE(TemplateManager().templates.size(), 0);
    }

    void umlaut_name_and_missing_keys_read_back() {
        TempHome home;
        const QString path = home.file("t.json");
        // The first entry has no object classes, the second has no name and an empty class list.
        // Neither gap may make the whole file unreadable.
        write_file(
            path,
            R"([{"name": "Gr\u00fc\u00dfe", "attributes": {"l": "K\u00f6ln"}}, {"object_classes": []}])");
        TemplateManager manager(path);
        QCOMPARE(manager.templates.size(), 2);
        QCOMPARE(manager.templates[0].name, QStringLiteral("Grüße"));
        QCOMPARE(manager.templates[0].attributes, (QList<QPair<QString, QString>>{{"l", "Köln"}}));
        QCOMPARE(manager.templates[1].name, QStringLiteral("Unbenannt"));
        // The list is present but empty, and the default classes are used all the same.
        QCOMPARE(manager.templates[1].object_classes, UserTemplate::DEFAULT_OBJECT_CLASSES);
        manager.save();
        // Escapes are decoded on reading and written again on saving, so a round trip changes
        // neither the name nor the ASCII form of the file.
        QVERIFY(read_file(path).contains(R"("name": "Gr\u00fc\u00dfe")"));
        QCOMPARE(TemplateManager(path).templates[0].name, QStringLiteral("Grüße"));
    }

    void unreadable_file_is_kept_as_bak() {
        TempHome home;
        const QString path = home.file("user_templates.json");
        // Valid JSON of the wrong shape: attributes is an array where an object is expected. The
        // entry is not repaired or loaded in part; the list stays empty.
        const QByteArray broken = R"([{"name": "Eigene", "attributes": ["kaputt"]}])";
        write_file(path, broken);
        // Must stand before the call that logs. Qt Test also fails the test if the announced
        // message never comes, so this checks the warning as well.
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^Fehler beim Laden der Benutzer-Vorlagen: "));
        TemplateManager manager(path);
        QCOMPARE(manager.templates.size(), 0);
        QCOMPARE(read_file(path), broken); // untouched until the first change

        QTest::ignoreMessage(
            QtWarningMsg,
            QRegularExpression("^Unlesbare Vorlagendatei gesichert als .*user_templates\\.json\\.bak$"));
        // The first change saves, and that save puts the old bytes into the .bak file before the
        // new list takes their place.
        manager.add_template(make_template("Neu", {"person"}, {}));
        QCOMPARE(read_file(path + ".bak"), broken);
        // The new file holds just "Neu"; nothing from the broken one is carried over.
        QCOMPARE(TemplateManager(path).templates.size(), 1);
    }

    // Qt Test runs the function of the same name without "_data" once for each row added here.
    void placeholders_are_replaced_in_one_pass_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("uid");
        QTest::addColumn<QString>("expected");
        QTest::newRow("home") << "/home/{uid}"
                              << "u1"
                              << "/home/u1";
        // The inserted user name is not searched again. A second pass would turn "/home/{cn}" into
        // "/home/Max M.".
        QTest::newRow("user name holding a placeholder") << "/home/{uid}"
                                                         << "{cn}"
                                                         << "/home/{cn}";
        QTest::newRow("all of them") << "{givenName} {sn} ({cn}, {uid})"
                                     << "mm"
                                     << "Max Mustermann (Max M., mm)";
        // {mail} is not a known name and "{uid" has no closing brace, so both are copied unchanged
        // and no error is raised.
        QTest::newRow("unknown and unclosed stay") << "{mail} {uid"
                                                   << "mm"
                                                   << "{mail} {uid";
    }
    void placeholders_are_replaced_in_one_pass() {
        QFETCH(QString, text);
        QFETCH(QString, uid);
        QFETCH(QString, expected);
        // The values follow in the order uid, cn, sn, given name; the last three are the same for
        // all rows.
        QCOMPARE(fill_placeholders(text, uid, QStringLiteral("Max M."), QStringLiteral("Mustermann"),
                                   QStringLiteral("Max")),
                 expected);
    }

    void editor_builds_the_template() {
        // extensibleObject has no check box in the editor, and the attribute "l" is set again
        // further down, so both rules checked at the end have something to act on.
        UserTemplate given = make_template("Alt", {"inetOrgPerson", "extensibleObject"}, {{"l", "Bonn"}});
        TemplateEditorDialog editor(nullptr, given);
        QCOMPARE(editor.windowTitle(), QStringLiteral("Vorlage bearbeiten"));
        QCOMPARE(editor.attributes_table->rowCount(), 1);
        editor.name_edit->setText(QStringLiteral("  Neu  "));
        editor.default_ou_edit->setText(QStringLiteral(" ou=x,dc=example,dc=org "));
        child<QCheckBox>(editor, "class_account")->setChecked(true);
        // Appends row 1 below the given row 0, "l: Bonn". The next two calls add row 2, left
        // without a name, and row 3, "title" without a value.
        editor.add_attribute();
        editor.attributes_table->item(1, 0)->setText(QStringLiteral(" l "));
        editor.attributes_table->item(1, 1)->setText(QStringLiteral(" Köln "));
        editor.add_attribute(); // a row without a name is skipped
        editor.add_attribute();
        editor.attributes_table->item(3, 0)->setText(QStringLiteral("title"));
        // Trims the texts and accepts the dialog; get_template is read after that.
        editor.save();
        QCOMPARE(editor.result(), int(QDialog::Accepted));
        const UserTemplate result = editor.get_template();
        QCOMPARE(result.name, QStringLiteral("Neu"));
        QCOMPARE(result.default_ou, QStringLiteral("ou=x,dc=example,dc=org"));
        // A class outside the check boxes is dropped; the later row of a name wins.
        QCOMPARE(result.object_classes, (QStringList{"inetOrgPerson", "account"}));
        // Row 1 replaces "Bonn" by "Köln" in the place of the first "l", row 2 is gone, and
        // "title" stays with an empty value, because only an empty name drops a row.
        QCOMPARE(result.attributes, (QList<QPair<QString, QString>>{{"l", "Köln"}, {"title", ""}}));
    }

    void editor_refuses_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("untick_all");
        QTest::addColumn<QString>("expected");
        // Two spaces count as no name, since the field is trimmed before it is checked. The
        // expected text has the form kind, title and message, as shown() joins them.
        QTest::newRow("no name") << "  " << false << "warning | Fehler | Bitte geben Sie einen Namen ein.";
        QTest::newRow("no class") << "X" << true
                                  << "warning | Fehler | Bitte wählen Sie mindestens eine ObjectClass.";
    }
    void editor_refuses() {
        QFETCH(QString, name);
        QFETCH(bool, untick_all);
        QFETCH(QString, expected);
        // Without a given template the editor is in its creating mode, which the window title
        // shows.
        TemplateEditorDialog editor(nullptr, std::nullopt);
        QCOMPARE(editor.windowTitle(), QStringLiteral("Neue Vorlage erstellen"));
        editor.name_edit->setText(name);
        if (untick_all)
            for (QCheckBox* check : editor.class_checks)
                check->setChecked(false);
        editor.save();
        // Comparing the whole list proves that exactly one message appeared.
        QCOMPARE(shown(m_ui.prompts()), QStringList{expected});
        // Rejected is also the value of a dialog that was never closed, so this says that save did
        // not accept.
        QCOMPARE(editor.result(), int(QDialog::Rejected));
    }

    void management_window_changes_the_file() {
        UserTemplatesDialog dialog;
        QCOMPARE(dialog.template_list->count(), 4);
        QCOMPARE(dialog.template_list->item(1)->text(), QStringLiteral("📋 Service-Account"));
        // Nothing is selected at first, so there is no template for the buttons to act on and the
        // details show "-".
        QVERIFY(!dialog.edit_button->isEnabled());
        QCOMPARE(dialog.name_label->text(), QStringLiteral("-"));

        dialog.template_list->setCurrentRow(1);
        QVERIFY(dialog.delete_button->isEnabled());
        // The template's default OU is empty, which the window displays as "(Standard)".
        QCOMPARE(dialog.default_ou_label->text(), QStringLiteral("(Standard)"));
        QCOMPARE(dialog.classes_label->text(), QStringLiteral("inetOrgPerson, posixAccount"));
        QCOMPARE(
            dialog.attributes_text->toPlainText(),
            QStringLiteral(
                "loginShell: /usr/sbin/nologin\nhomeDirectory: /nonexistent\ndescription: Service Account"));

        // Takes the place of the modal editor. It receives the selected template when editing and
        // nullopt for a new one, which is how the two cases get different names.
        dialog.edit_template = [](QWidget*,
                                  const std::optional<UserTemplate>& t) -> std::optional<UserTemplate> {
            UserTemplate changed = t.value_or(UserTemplate());
            changed.name = t ? t->name + QStringLiteral(" 2") : QStringLiteral("Ganz neu");
            return changed;
        };
        // Acts on row 1, which becomes "Service-Account 2" and keeps its position; the new
        // template is then added at the end.
        dialog.edit_selected();
        dialog.new_template();
        // The answer is queued before the deletion, because delete_selected asks while it runs.
        m_ui.prompts().answer(QMessageBox::Yes);
        dialog.template_list->setCurrentRow(0);
        dialog.delete_selected();
        QCOMPARE(m_ui.prompts().calls.last().text,
                 QStringLiteral("Möchten Sie die Vorlage 'Standard-Benutzer' wirklich löschen?"));
        // Pressing Enter without reading must not delete anything, so the default is No.
        QCOMPARE(m_ui.prompts().calls.last().default_button, QMessageBox::No);

        // Read by a new manager, so the names come from the file and not from the window's memory.
        QStringList names;
        for (const UserTemplate& t : TemplateManager().templates)
            names << t.name;
        QCOMPARE(names, (QStringList{"Service-Account 2", "Administrator", "Gast-Benutzer", "Ganz neu"}));
        // Four templates, one added and one deleted, leave four rows.
        QCOMPARE(dialog.template_list->count(), 4);
    }

    void failed_save_is_shown_and_the_file_reread() {
        UserTemplatesDialog dialog;
        // The window was built first and already shows the four defaults, so an empty list at the
        // end can only come from reading again.
        const QString path = get_template_manager().template_file();
        // A directory where the file should be: the save cannot replace it.
        QVERIFY(QFile::remove(path));
        QVERIFY(QDir().mkdir(path));
        dialog.edit_template = [](QWidget*,
                                  const std::optional<UserTemplate>&) -> std::optional<UserTemplate> {
            return make_template("Neu", {"person"}, {});
        };
        // Two warnings are expected from one call: the save fails, and then the reload fails as
        // well, because a directory cannot be read as a file.
        QTest::ignoreMessage(QtWarningMsg,
                             QRegularExpression("^Vorlagen konnten nicht gespeichert werden: "));
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^Fehler beim Laden der Benutzer-Vorlagen: "));
        dialog.new_template();
        QCOMPARE(m_ui.prompts().calls.size(), 1);
        QCOMPARE(m_ui.prompts().calls[0].kind, QStringLiteral("critical"));
        QVERIFY(m_ui.prompts().calls[0].text.startsWith(
            QStringLiteral("Vorlagen konnten nicht gespeichert werden:\n")));
        QCOMPARE(dialog.template_list->count(), 0); // what the file gives, not the unsaved change
        // rmdir removes only an empty directory, so this also shows that the failed save left
        // nothing inside.
        QVERIFY(QDir().rmdir(path));
        // Loads again now that the path is free, so the shared manager does not keep the list from
        // the failed read.
        get_template_manager().load();
    }

    void creates_a_user_who_can_bind() {
        // The existing number 10005 decides the result: the next free one is 10006, which is
        // checked on the new entry.
        QVERIFY(m_ui.slapd.ldap_add(
            QStringLiteral("dn: uid=p1,%1\nobjectClass: inetOrgPerson\nobjectClass: posixAccount\n"
                           "uid: p1\ncn: p1\nsn: p1\nuidNumber: 10005\ngidNumber: 100\n"
                           "homeDirectory: /home/p1\n")
                .arg(PEOPLE)));
        // The spaces around the uid must not reach the preview, the DN or the home directory. The
        // final false skips the wait for the number.
        auto dialog = creation_dialog(QStringLiteral(" u1 "), QStringLiteral("Uwe Eins"),
                                      QStringLiteral("Eins"), false);
        QCOMPARE(dialog->template_combo->currentText(), QStringLiteral("📋 Standard-Benutzer"));
        QCOMPARE(dialog->dn_preview->text(), QStringLiteral("uid=u1,%1").arg(PEOPLE));
        // Created at once: the next free number still being looked up is waited for.
        dialog->password_edit->setText(QStringLiteral("Geheim-42"));
        dialog->confirm_edit->setText(QStringLiteral("Geheim-42"));
        // Runs while the number may still be unknown and must not go on with the field's initial
        // value.
        dialog->create_user();

        const QString dn = QStringLiteral("uid=u1,%1").arg(PEOPLE);
        QCOMPARE(shown(m_ui.prompts()),
                 QStringList{
                     QStringLiteral(
                         "information | Erfolg | Benutzer 'Uwe Eins' wurde erfolgreich erstellt.\n\nDN: %1")
                         .arg(dn)});
        QCOMPARE(dialog->result(), int(QDialog::Accepted));
        QCOMPARE(dialog->get_created_dn(), dn);
        // The template's "/home/{uid}" is filled with the trimmed name.
        QCOMPARE(m_ui.slapd.values(dn, QStringLiteral("homeDirectory")), QList<QByteArray>{"/home/u1"});
        QCOMPARE(m_ui.slapd.values(dn, QStringLiteral("uidNumber")), QList<QByteArray>{"10006"});
        QCOMPARE(m_ui.slapd.values(dn, QStringLiteral("gidNumber")), QList<QByteArray>{"100"});
        // The hash is salted and differs on each run, so only its scheme can be compared. value(0)
        // gives an empty array if the attribute is missing, which fails the check without a crash.
        QVERIFY(m_ui.slapd.values(dn, QStringLiteral("userPassword")).value(0).startsWith("{SSHA}"));
        // A bind with the typed password shows that the stored hash really belongs to it.
        LDAPClient user(m_ui.slapd.user_params(dn, QStringLiteral("Geheim-42")));
        QVERIFY(user.is_authenticated());
    }

    void template_rules_on_the_entry() {
        // Without posixAccount no POSIX attributes may be written. The template also sets cn,
        // which the form fills too, and uses {givenName}, which this test leaves empty.
        use_templates({make_template(
            "Ohne POSIX", {"inetOrgPerson"},
            {{"cn", "aus Vorlage"}, {"description", "{uid} / {givenName}"}, {"title", "{givenName}"}},
            QStringLiteral("ou=people,dc=example,dc=org"))});
        auto dialog = creation_dialog(QStringLiteral("a,b"), QStringLiteral("A B"), QStringLiteral("B"));
        dialog->target_edit->setText(QString()); // the template's default OU comes back with the template
        // Choosing the index that is already current sends no signal. Going through -1 makes 0 a
        // real change, so the template is applied again.
        dialog->template_combo->setCurrentIndex(-1);
        dialog->template_combo->setCurrentIndex(0);
        QCOMPARE(dialog->target_edit->text(), PEOPLE);
        // The picker chooses another target; cancelled, it leaves the field alone.
        m_ui.prompts().answer_dialog([](QDialog& picker) {
            child<QLineEdit>(picker, "dn_field")->setText(QStringLiteral("ou=groups,dc=example,dc=org"));
            // The cast relies on the button opening a DnPickerDialog; confirm() takes over the DN
            // typed in the line before.
            QVERIFY(static_cast<DnPickerDialog&>(picker).confirm());
        });
        child<QPushButton>(*dialog, "choose_target")->click();
        QCOMPARE(dialog->target_edit->text(), QStringLiteral("ou=groups,dc=example,dc=org"));
        // Back to the OU in which the entry is looked up below.
        dialog->target_edit->setText(PEOPLE);
        m_ui.prompts().calls.clear();
        // Set on purpose although the template is not a POSIX one: the number must not appear on
        // the entry.
        dialog->uid_number_spin->setValue(2000);
        dialog->create_user();
        // The comma would end the RDN, so it is escaped in the DN as a\,b, while the uid attribute
        // holds the plain "a,b".
        const QString dn = QStringLiteral("uid=a\\,b,%1").arg(PEOPLE);
        QCOMPARE(dialog->result(), int(QDialog::Accepted));
        QCOMPARE(m_ui.slapd.values(dn, QStringLiteral("uid")), QList<QByteArray>{"a,b"});
        // The name from the form wins over the template's "aus Vorlage".
        QCOMPARE(m_ui.slapd.values(dn, QStringLiteral("cn")), QList<QByteArray>{"A B"});
        // The empty given name leaves "a,b / " with its trailing space; the value as a whole is
        // not empty, so it is kept.
        QCOMPARE(m_ui.slapd.values(dn, QStringLiteral("description")), QList<QByteArray>{"a,b / "});
        QVERIFY(m_ui.slapd.values(dn, QStringLiteral("title")).isEmpty()); // empty after filling: left out
        QVERIFY(m_ui.slapd.values(dn, QStringLiteral("uidNumber")).isEmpty());
        // Both password fields were left empty, so the user is created without a password.
        QVERIFY(m_ui.slapd.values(dn, QStringLiteral("userPassword")).isEmpty());
    }

    void taken_uid_number_asks_first_data() {
        QTest::addColumn<int>("answer");
        QTest::addColumn<bool>("created");
        QTest::newRow("Nein") << int(QMessageBox::No) << false;
        QTest::newRow("Ja") << int(QMessageBox::Yes) << true;
    }
    void taken_uid_number_asks_first() {
        QFETCH(int, answer);
        QFETCH(bool, created);
        // This entry owns 10005, the number the new user is about to ask for.
        QVERIFY(m_ui.slapd.ldap_add(
            QStringLiteral("dn: uid=p1,%1\nobjectClass: inetOrgPerson\nobjectClass: posixAccount\n"
                           "uid: p1\ncn: p1\nsn: p1\nuidNumber: 10005\ngidNumber: 100\n"
                           "homeDirectory: /home/p1\n")
                .arg(PEOPLE)));
        // Waits for the lookup, so that the 10005 set next is not replaced by the suggested
        // number.
        auto dialog = creation_dialog(QStringLiteral("u2"), QStringLiteral("U Zwei"), QStringLiteral("Zwei"));
        dialog->uid_number_spin->setValue(10005);
        m_ui.prompts().answer(QMessageBox::StandardButton(answer));
        dialog->create_user();
        // The question is the first call; after Yes a message about the created user can follow,
        // so the last call would be the wrong one.
        QCOMPARE(m_ui.prompts().calls.first().kind, QStringLiteral("question"));
        QCOMPARE(m_ui.prompts().calls.first().text,
                 QStringLiteral("UID-Nummer 10005 wird bereits von uid=p1,%1 verwendet. Trotzdem erstellen?")
                     .arg(PEOPLE));
        QCOMPARE(m_ui.prompts().calls.first().default_button, QMessageBox::No);
        // The server is asked as well as the dialog, so a refusal that still created the entry
        // would be noticed.
        QCOMPARE(m_ui.slapd.entry_exists(QStringLiteral("uid=u2,%1").arg(PEOPLE)), created);
        QCOMPARE(dialog->result(), int(created ? QDialog::Accepted : QDialog::Rejected));
    }

    void creation_refuses_data() {
        QTest::addColumn<QStringList>("fields"); // uid, cn, sn, target, password, confirmation
        QTest::addColumn<QString>("expected");
        // From here to the differing passwords the rows show the order of the checks: the text "t"
        // is no usable OU, yet the message is about the field that is wrong.
        QTest::newRow("uid") << QStringList{" ", "c", "s", "t", "", ""}
                             << "warning | Fehler | Bitte geben Sie einen Benutzernamen (uid) ein.";
        QTest::newRow("cn") << QStringList{"u", "", "s", "t", "", ""}
                            << "warning | Fehler | Bitte geben Sie den vollständigen Namen (cn) ein.";
        QTest::newRow("sn") << QStringList{"u", "c", "", "t", "", ""}
                            << "warning | Fehler | Bitte geben Sie den Nachnamen (sn) ein.";
        QTest::newRow("target") << QStringList{"u", "c", "s", " ", "", ""}
                                << "warning | Fehler | Bitte geben Sie die Ziel-OU ein.";
        // The passwords are compared before the target is looked up, or this row would complain
        // about "t".
        QTest::newRow("passwords differ") << QStringList{"u", "c", "s", "t", "a", "b"}
                                          << "warning | Fehler | Die Passwörter stimmen nicht überein.";
        // A well-formed DN that is not in the directory, so the form is complete and the lookup
        // refuses it.
        QTest::newRow("typed OU missing")
            << QStringList{"u", "c", "s", "ou=nirgends,dc=example,dc=org", "", ""}
            << "warning | Fehler | Die Ziel-OU 'ou=nirgends,dc=example,dc=org' "
               "existiert nicht.\n\nBitte wählen Sie eine vorhandene OU aus.";
        // Every field passes the dialog's own checks, so the message comes from the failed
        // creation itself.
        QTest::newRow("refused by the server")
            << QStringList{"jdoe", "c", "s", "ou=people,dc=example,dc=org", "", ""}
            << "critical | Fehler | Benutzer konnte nicht erstellt werden.";
    }
    void creation_refuses() {
        QFETCH(QStringList, fields);
        QFETCH(QString, expected);
        auto dialog = creation_dialog(fields[0], fields[1], fields[2]);
        dialog->target_edit->setText(fields[3]);
        dialog->password_edit->setText(fields[4]);
        dialog->confirm_edit->setText(fields[5]);
        dialog->create_user();
        // One message and no more: the first failing check ends the attempt.
        QCOMPARE(shown(m_ui.prompts()), QStringList{expected});
        QCOMPARE(dialog->result(), int(QDialog::Rejected));
    }

    void manager_closing_refills_the_choice() {
        // The name fields stay empty, as no user is created here.
        auto dialog = creation_dialog({}, {}, {});
        dialog->template_combo->setCurrentIndex(2); // Administrator
        // Runs in place of the management window and changes the templates as a user might do
        // there.
        dialog->manage_templates = [](QWidget*) {
            TemplateManager& manager = get_template_manager();
            // Put in front, the new template moves "Administrator" from index 2 to 3. Keeping the
            // index would select "Service-Account", so the choice has to be restored by name.
            manager.templates.prepend(make_template("Vorne", {"person"}, {}));
            manager.save();
            manager.templates.clear(); // the dialog must read the file again
        };
        dialog->open_manager();
        // The four defaults and the new one, all taken from the file, since the list in memory was
        // emptied.
        QCOMPARE(dialog->template_combo->count(), 5);
        QCOMPARE(dialog->template_combo->currentText(), QStringLiteral("📋 Administrator"));
    }
};

QTEST_MAIN(TestUserTemplates)
#include "test_user_templates.moc"
