// The new-entry dialog against a real directory server: every template creates its entry, RDN
// values are escaped, Unix numbers start at the next free one, validation and refusals.

#include "ldap/client.h"
#include "ui/add_entry_dialog.h"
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

class TestAddEntryDialog : public QObject {
    Q_OBJECT

private:
    UiTestContext m_ui;

    static void fill(AddEntryDialog& dialog, const QString& attribute, const QString& text) {
        QWidget* widget = dialog.field_widget(attribute);
        if (auto* line = qobject_cast<QLineEdit*>(widget))
            line->setText(text);
        else
            qFatal("no line field %s", qPrintable(attribute));
    }

private slots:
    void initTestCase() {
        m_ui.start_home();
        QUORVIA_REQUIRE_SLAPD(m_ui.slapd);
    }
    void cleanupTestCase() { m_ui.stop(); }
    void init() { QVERIFY2(m_ui.begin_test(), qPrintable(m_ui.error())); }
    void cleanup() { m_ui.end_test(); }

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
        child<QComboBox>(dialog, "template_box")->setCurrentText(name);
        QCOMPARE(dialog.current_template().name, name);
        for (const QString& field : fields)
            fill(dialog, field.section('=', 0, 0), field.section('=', 1));
        if (name == "groupOfNames (Gruppe)")
            dialog.set_members("member", {{SlapdFixture::JDOE_DN, "Jürgen Döe (jdoe)", "jdoe"}});
        QCOMPARE(child<QLabel>(dialog, "dn_preview")->text(), dn);
        QVERIFY(dialog.create());
        QCOMPARE(dialog.get_created_dn(), std::optional<QString>(dn));
        QCOMPARE(shown(m_ui.prompts()),
                 QStringList{"information | Erfolg | Eintrag erfolgreich erstellt!\n\n" + dn});
        const QStringList classes = utf8_texts(m_ui.slapd.values(dn, "objectClass"));
        for (const QString& object_class : dialog.current_template().object_classes)
            QVERIFY2(classes.contains(object_class), qPrintable(object_class));
        if (name == "simpleSecurityObject (Service-Account)") {
            QVERIFY(utf8_texts(m_ui.slapd.values(dn, "userPassword")).first().startsWith("{SSHA}"));
            LDAPClient bound(m_ui.slapd.user_params(dn, "geheim")); // throws when the hash is wrong
            QVERIFY(bound.is_authenticated());
        }
    }

    void rdn_values_are_escaped_into_the_dn_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("value");
        QTest::addColumn<QString>("dn");
        QTest::newRow("plus and equals") << "organizationalUnit (OU)"
                                         << "a+uid=admin"
                                         << "ou=a\\+uid=admin," + PEOPLE;
        QTest::newRow("comma and blank") << "organizationalUnit (OU)"
                                         << "Smith, John"
                                         << "ou=Smith\\, John," + PEOPLE;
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
        const QString attribute = dialog.current_template().rdn_attribute;
        fill(dialog, attribute, value);
        QCOMPARE(dialog.new_dn(), dn);
        QVERIFY(dialog.create());
        QVERIFY(m_ui.slapd.entry_exists(dn));
        QCOMPARE(utf8_texts(m_ui.slapd.values(dn, attribute)), QStringList{value});
        QVERIFY(m_ui.slapd.values(dn, "uid").isEmpty());
    }

    void unix_numbers_start_at_the_next_free_one() {
        QVERIFY(
            m_ui.slapd.ldap_add("dn: uid=old,ou=people,dc=example,dc=org\nobjectClass: inetOrgPerson\n"
                                "objectClass: posixAccount\nuid: old\ncn: Old\nsn: Old\nuidNumber: 10041\n"
                                "gidNumber: 10007\nhomeDirectory: /home/old\n"));
        AddEntryDialog dialog(nullptr, m_ui.client, PEOPLE);
        dialog.apply_template("inetOrgPerson + POSIX (Linux-User)");
        // The form is there at once; the numbers follow from the background.
        const auto* uid_number = qobject_cast<QSpinBox*>(dialog.field_widget("uidNumber"));
        QVERIFY(!uid_number->isEnabled());
        QCOMPARE(uid_number->text(), QStringLiteral("wird ermittelt..."));
        QTRY_COMPARE(uid_number->value(), 10042);
        QVERIFY(uid_number->isEnabled());
        QTRY_COMPARE(qobject_cast<QSpinBox*>(dialog.field_widget("gidNumber"))->value(), 10008);
        QCOMPARE(dialog.field_value("loginShell"), LdapValues{LdapValue("/bin/bash")});
        dialog.apply_template("posixGroup (Linux-Gruppe)");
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
    }
    void validation_sends_nothing() {
        QFETCH(QString, name);
        QFETCH(QStringList, fields);
        QFETCH(QString, message);
        AddEntryDialog dialog(nullptr, m_ui.client, PEOPLE);
        dialog.apply_template(name);
        for (const QString& field : fields)
            fill(dialog, field.section('=', 0, 0), field.section('=', 1));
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
        QVERIFY(!QApplication::activeModalWidget());
        QCOMPARE(password->text().size(), 16);
        QCOMPARE(password->echoMode(), QLineEdit::Normal);
        QCOMPARE(child<QLabel>(dialog, "strength_label")->text(), QStringLiteral("Sehr stark"));

        password->setText("  Kurz 1  ");
        QVERIFY(dialog.create());
        const QString stored = utf8_texts(m_ui.slapd.values("uid=pw," + PEOPLE, "userPassword")).first();
        QVERIFY(stored.startsWith("{SSHA}"));
        LDAPClient bound(m_ui.slapd.user_params("uid=pw," + PEOPLE, "Kurz 1"));
        QVERIFY(bound.is_authenticated());
    }

    void a_refused_add_keeps_the_dialog_and_its_input() {
        AddEntryDialog dialog(nullptr, m_ui.client, PEOPLE);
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
        QVERIFY(dialog.result() != QDialog::Accepted);
    }
};

QTEST_MAIN(TestAddEntryDialog)
#include "test_add_entry_dialog.moc"
