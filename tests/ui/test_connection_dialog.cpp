/*
 * Drives the connection dialog through its widgets and checks the form, the saved profiles, the
 * prompts and the built-in connection test. For each test, init sets up a temporary home and
 * scripted prompts, the test fills fields found by object name and clicks buttons, and the outcome
 * is read from the widgets, the recorded prompts or a new ConnectionManager. Scripted answers and
 * expected log messages have to be set before the click, because a click runs the whole action
 * before it returns. Password tests use either a store that refuses every call or the desktop's
 * real one, and the connection tests talk to a slapd shared by the class.
 */
#include "ui/connection_dialog.h"
#include "ui/prompts.h"
#include "utils/secret_store.h"

#include "support/server_process.h"
#include "support/slapd_fixture.h"
#include "support/test_env.h"
#include "support/ui_helpers.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QSpinBox>
#include <QTcpServer>
#include <QTimer>

#include <nlohmann/json.hpp>

namespace {
// Names the required component in the tests that need the real credential store. They pass it to
// QUORVIA_REQUIRE_COMPONENT together with credential_store_available().
const char* const STORE = "credential store (gnome-keyring over D-Bus)";

// A credential store that refuses every call, for the store's failure paths.
class FailingStore final : public SecretStore {
public:
    // The text "gesperrt" turns up again in the expected log lines and warnings, which shows that
    // the store's own reason reaches the user and is not replaced by a general one.
    ReadResult read(const QString&, const QString&) override { return {Status::Error, {}, "gesperrt"}; }
    bool store(const QString&, const QString&, const QString&, QString* error) override {
        // The error pointer is optional, so it is checked before the write. The false return alone
        // already reports the failure.
        if (error)
            *error = "gesperrt";
        return false;
    }
    bool remove(const QString&, const QString&, QString* error) override {
        if (error)
            *error = "gesperrt";
        return false;
    }
};

// Builds a profile whose values differ from the dialog's defaults: the time-out is 12 instead of
// 30 and the base DN ends in dc=org instead of dc=com. A field that was not loaded therefore shows
// up as a mismatch. The default empty password lets a test save a profile without needing a
// credential store.
ConnectionParams profile(const QString& server, const QString& password = {}) {
    ConnectionParams p;
    p.server = server;
    p.username = "cn=admin,dc=example,dc=org";
    p.password = password;
    p.base_dn = "dc=example,dc=org";
    p.timeout = 12;
    return p;
}

// Reads the combo box from top to bottom, so comparisons cover the order as well as the names.
// Index 0 is the "-- Neue Verbindung --" entry, which is not a profile.
QStringList combo_items(const ConnectionDialog& dialog) {
    QStringList items;
    const auto* combo = child<QComboBox>(dialog, "connection_combo");
    for (int i = 0; i < combo->count(); ++i)
        items << combo->itemText(i);
    return items;
}

// Changing the index is enough to make the dialog load the profile; no click on "Laden" is needed.
// findText gives -1 for an unknown name, which would clear the selection. Selecting the item that
// is already current changes nothing and so does not load it again.
void select_profile(ConnectionDialog& dialog, const QString& name) {
    auto* combo = child<QComboBox>(dialog, "connection_combo");
    combo->setCurrentIndex(combo->findText(name));
}

// Uses QAbstractButton::click, which also works on a dialog that was never shown. It returns after
// the whole OK handling is done, including prompts and any wait for the credential store. On a
// disabled button it does nothing.
void click_ok(ConnectionDialog& dialog) {
    child<QDialogButtonBox>(dialog, "button_box")->button(QDialogButtonBox::Ok)->click();
}

// Flattens one recorded prompt to "kind | title | text", so that a single comparison covers all
// three. The index counts from the start of the test, since init makes a new recorder, and it must
// be below calls.size() because at() asserts on the range.
QString call_text(const ScriptedPrompts& prompts, int i) {
    const auto& call = prompts.calls.at(i);
    return call.kind + " | " + call.title + " | " + call.text;
}
} // namespace

// Qt Test runs the private slots in the order of declaration. A slot ending in _data is no test
// itself: it supplies the rows for the slot of the same name, which then runs once per row with
// init and cleanup around each run.
class TestConnectionDialog : public QObject {
    Q_OBJECT

private slots:
    // The home comes first, so that any ConnectionManager or dialog made by the test works on
    // files below it. From the last line on, prompts go to the recorder instead of opening a modal
    // box that would block the run.
    void init() {
        m_home = std::make_unique<TempHome>();
        m_prompts = std::make_unique<ScriptedPrompts>();
        m_override = std::make_unique<PromptsOverride>(*m_prompts);
    }
    void cleanup() {
        // Has to be first: a FailingStore is a local variable of its test and is already destroyed
        // here, so the pointer to it must be gone before the manager below uses a store.
        set_secret_store(nullptr);
        // Passwords saved in the real store lie outside the temporary home and would outlive the
        // test. Deleting the profiles through the manager removes their store entries too, which
        // needs the profile file, so this happens while m_home still exists.
        if (credential_store_available()) {
            ConnectionManager manager;
            for (const QString& name : manager.get_connection_names())
                manager.delete_connection(name);
        }
        // Undone in the reverse order of init, because the override refers to *m_prompts and must
        // go before it.
        m_override.reset();
        m_prompts.reset();
        m_home.reset();
    }
    // The server is kept over all rows and tests that use it and stopped once at the end, not in
    // cleanup, which would mean a new start for each row.
    void cleanupTestCase() { m_slapd.stop(); }

    void defaults() {
        ConnectionDialog dialog;
        QCOMPARE(dialog.windowTitle(), QStringLiteral("Mit LDAP-Server verbinden"));
        QCOMPARE(dialog.width_factor, 0.5);
        QCOMPARE(dialog.height_factor, 0.3);
        QCOMPARE(child<QGroupBox>(dialog, "connections_group")->title(),
                 QStringLiteral("Gespeicherte Verbindungen"));
        // A fresh home has no profiles, so the list holds the entry for a new connection and
        // nothing else.
        QCOMPARE(combo_items(dialog), QStringList{"-- Neue Verbindung --"});
        QCOMPARE(child<QLineEdit>(dialog, "server_input")->text(), QStringLiteral("ldap://"));
        QVERIFY(child<QCheckBox>(dialog, "port_check")->isChecked());
        QCOMPARE(child<QSpinBox>(dialog, "port_spin")->value(), 389);
        QCOMPARE(child<QSpinBox>(dialog, "port_spin")->maximum(), 65535);
        QVERIFY(!child<QCheckBox>(dialog, "tls_check")->isChecked());
        QVERIFY(!child<QWidget>(dialog, "tls_block")->isEnabled());
        QVERIFY(child<QCheckBox>(dialog, "verify_cert_check")->isChecked());
        QCOMPARE(child<QLineEdit>(dialog, "bind_dn_input")->placeholderText(),
                 QStringLiteral("cn=admin,dc=example,dc=com"));
        QCOMPARE(child<QLineEdit>(dialog, "password_input")->echoMode(), QLineEdit::Password);
        QCOMPARE(child<QLineEdit>(dialog, "base_dn_input")->text(), QStringLiteral("dc=example,dc=com"));
        auto* timeout = child<QSpinBox>(dialog, "timeout_spin");
        // text() includes the suffix of the spin box, so this checks the number and its unit
        // together.
        QCOMPARE(timeout->text(), QStringLiteral("30 Sekunden"));
        QCOMPARE(timeout->maximum(), 300);
        QVERIFY(!child<QCheckBox>(dialog, "save_check")->isChecked());
        auto* name = child<QLineEdit>(dialog, "connection_name_input");
        QCOMPARE(name->placeholderText(), QStringLiteral("Verbindungsname"));
        QVERIFY(!name->isEnabled());
        QCOMPARE(child<QPushButton>(dialog, "test_button")->text(), QStringLiteral("🔌 Verbindung testen"));
        QCOMPARE(child<QLabel>(dialog, "test_result_label")->text(), QString());

        // The TLS block and the name field follow their check boxes at once, without OK or a
        // reload.
        child<QCheckBox>(dialog, "tls_check")->setChecked(true);
        QVERIFY(child<QWidget>(dialog, "tls_block")->isEnabled());
        child<QCheckBox>(dialog, "save_check")->setChecked(true);
        QVERIFY(name->isEnabled());
    }

    void uri_and_port_data() {
        QTest::addColumn<QString>("uri");
        QTest::addColumn<bool>("port_checked");
        QTest::addColumn<QString>("expected");
        QTest::newRow("port appended") << "ldap://host" << true << "ldap://host:389";
        QTest::newRow("trailing slash") << "ldap://host/" << true << "ldap://host:389";
        QTest::newRow("own port stays") << "ldap://host:10389" << true << "ldap://host:10389";
        QTest::newRow("port unchecked") << "ldap://host" << false << "ldap://host";
        // The colons inside the brackets belong to the address and must not be taken for a port
        // separator. The port search has to start after the closing bracket.
        QTest::newRow("IPv6 gets the port after the bracket")
            << "ldap://[2001:db8::1]" << true << "ldap://[2001:db8::1]:389";
        QTest::newRow("IPv6 with port") << "ldap://[2001:db8::1]:1389" << true << "ldap://[2001:db8::1]:1389";
        // The port field starts at 389. The result is 636 because typing the ldaps scheme moves
        // the field to that scheme's default before the parameters are read.
        QTest::newRow("ldaps takes its default port") << "ldaps://host" << true << "ldaps://host:636";
        QTest::newRow("ldapi has no port")
            << "ldapi://%2Fvar%2Frun%2Fldapi" << true << "ldapi://%2Fvar%2Frun%2Fldapi";
        QTest::newRow("bare host") << "host" << true << "host:389";
        // The port belongs after the host, not after a DN path.
        QTest::newRow("path") << "ldap://host/dc=example,dc=org" << true
                              << "ldap://host:389/dc=example,dc=org";
        QTest::newRow("port and path") << "ldap://host:10389/x" << true << "ldap://host:10389/x";
    }

    void uri_and_port() {
        QFETCH(QString, uri);
        QFETCH(bool, port_checked);
        QFETCH(QString, expected);
        ConnectionDialog dialog;
        // The text is set before the box because typing a URI can itself change the port row. In
        // the other order that could undo the state the row asks for.
        child<QLineEdit>(dialog, "server_input")->setText(uri);
        child<QCheckBox>(dialog, "port_check")->setChecked(port_checked);
        QCOMPARE(dialog.get_connection_params().server, expected);
    }

    // The port field and the URI agree, whichever the user changes.
    void port_field_and_uri_stay_in_step() {
        ConnectionDialog dialog;
        auto* uri = child<QLineEdit>(dialog, "server_input");
        auto* check = child<QCheckBox>(dialog, "port_check");
        auto* spin = child<QSpinBox>(dialog, "port_spin");

        // Typing a URI with a port shows that port in the field.
        uri->setText("ldap://host:10389");
        QVERIFY(check->isChecked());
        QCOMPARE(spin->value(), 10389);
        // Changing the field changes the URI's port.
        spin->setValue(20389);
        QCOMPARE(uri->text(), QStringLiteral("ldap://host:20389"));
        QCOMPARE(dialog.get_connection_params().server, QStringLiteral("ldap://host:20389"));
        // Unchecking "Port:" takes the port out of the URI and disables the field.
        check->setChecked(false);
        QCOMPARE(uri->text(), QStringLiteral("ldap://host"));
        QVERIFY(!spin->isEnabled());
        QCOMPARE(dialog.get_connection_params().server, QStringLiteral("ldap://host"));
        // Checked again: the field's port is used.
        check->setChecked(true);
        // The field kept 20389 while it was disabled. Checking the box again therefore brings back
        // the port used before and not the default 389.
        QVERIFY(spin->isEnabled());
        QCOMPARE(dialog.get_connection_params().server, QStringLiteral("ldap://host:20389"));

        // The field follows the scheme's default port, but a port the user chose stays.
        uri->setText("ldap://other");
        // The field still holds 20389, which counts as a chosen port and would stay. Setting it to
        // 389, the default of the current scheme, lets it follow again: 389 becomes 636 with ldaps
        // and returns to 389 with ldap. The 1234 set afterwards is no default, so it survives the
        // change of scheme.
        spin->setValue(389);
        uri->setText("ldaps://other");
        QCOMPARE(spin->value(), 636);
        uri->setText("ldap://other");
        QCOMPARE(spin->value(), 389);
        spin->setValue(1234);
        uri->setText("ldaps://other");
        QCOMPARE(spin->value(), 1234);
        QCOMPARE(dialog.get_connection_params().server, QStringLiteral("ldaps://other:1234"));

        // A socket has no port: the row is disabled and nothing is appended.
        uri->setText("ldapi://%2Frun%2Fslapd");
        QVERIFY(!check->isEnabled());
        QVERIFY(!spin->isEnabled());
        QCOMPARE(dialog.get_connection_params().server, QStringLiteral("ldapi://%2Frun%2Fslapd"));
    }

    // Reads the parameters without pressing OK, so get_connection_params is checked on its own,
    // with no saving and no prompts involved.
    void params_from_the_fields() {
        ConnectionDialog dialog;
        child<QLineEdit>(dialog, "bind_dn_input")->setText(" cn=x ");
        child<QLineEdit>(dialog, "password_input")->setText("pw ");
        child<QLineEdit>(dialog, "base_dn_input")->setText("dc=a");
        child<QSpinBox>(dialog, "timeout_spin")->setValue(7);
        child<QLineEdit>(dialog, "ca_cert_input")->setText("/ca.pem");
        ConnectionParams p = dialog.get_connection_params();
        QCOMPARE(p.username, QStringLiteral(" cn=x ")); // nothing is trimmed
        QCOMPARE(p.password, QStringLiteral("pw "));
        QCOMPARE(p.base_dn, QStringLiteral("dc=a"));
        QCOMPARE(p.timeout, 7);
        QVERIFY(!p.use_tls);
        // The path typed above stays in the field but is left out of the parameters. It is passed
        // on when TLS and certificate checking are both on, as the two steps below show.
        QCOMPARE(p.ca_cert_path, std::nullopt); // TLS off: no CA file

        child<QCheckBox>(dialog, "tls_check")->setChecked(true);
        p = dialog.get_connection_params();
        QVERIFY(p.use_tls && p.verify_cert);
        QCOMPARE(p.ca_cert_path, std::optional<QString>("/ca.pem"));
        child<QCheckBox>(dialog, "verify_cert_check")->setChecked(false);
        p = dialog.get_connection_params();
        QVERIFY(p.use_tls && !p.verify_cert);
        QCOMPARE(p.ca_cert_path, std::nullopt);
    }

    // A port in the saved URI checks the box and fills the field. If there is none, or it is no
    // number from the valid range, both keep their earlier values: 70000 is above the field's
    // maximum of 65535, so 1234 stays.
    void loading_sets_the_port_data() {
        QTest::addColumn<QString>("server");
        QTest::addColumn<bool>("checked");
        QTest::addColumn<int>("port");
        // Before loading, "Port:" is unchecked and holds 1234.
        QTest::newRow("ldaps with port") << "ldaps://host:636" << true << 636;
        QTest::newRow("port before a path") << "ldap://host:10389/x" << true << 10389;
        QTest::newRow("not a number") << "ldap://host:abc" << false << 1234;
        QTest::newRow("out of range") << "ldap://host:70000" << false << 1234;
        QTest::newRow("no port") << "ldap://host" << false << 1234;
    }

    void loading_sets_the_port() {
        QFETCH(QString, server);
        QFETCH(bool, checked);
        QFETCH(int, port);
        // Saved before the dialog is made, because the dialog fills its list when it is
        // constructed. The profile has no password, so this works without a credential store.
        QVERIFY(ConnectionManager().save_connection("P", profile(server)));
        ConnectionDialog dialog;
        // Starts from values that no row's URI contains, so a port that was loaded can be told
        // from one that was left alone. The defaults, checked and 389, would hide that difference.
        child<QCheckBox>(dialog, "port_check")->setChecked(false);
        child<QSpinBox>(dialog, "port_spin")->setValue(1234);
        select_profile(dialog, "P");
        QCOMPARE(child<QLineEdit>(dialog, "server_input")->text(), server);
        QCOMPARE(child<QCheckBox>(dialog, "port_check")->isChecked(), checked);
        QCOMPARE(child<QSpinBox>(dialog, "port_spin")->value(), port);
        QCOMPARE(dialog.get_connection_params().server, server); // a loaded URI comes back unchanged
    }

    void loading_fills_the_form() {
        QUORVIA_REQUIRE_COMPONENT(credential_store_available(), STORE);
        // The two profiles differ in TLS, CA file, password and base DN. Switching from the first
        // to the second shows which fields are overwritten and which keep their content.
        ConnectionParams with_ca = profile("ldaps://secure:636", "geheim");
        with_ca.use_tls = true;
        with_ca.ca_cert_path = "/etc/ssl/quorvia-ca.pem";
        ConnectionParams plain = profile("ldap://plain:389");
        plain.base_dn = "dc=plain";
        {
            ConnectionManager manager;
            QVERIFY(manager.save_connection("Sicher", with_ca));
            QVERIFY(manager.save_connection("Einfach", plain));
        }
        ConnectionDialog dialog;
        // Opening the dialog lists the profiles but loads none.
        QCOMPARE(combo_items(dialog), QStringList({"-- Neue Verbindung --", "Sicher", "Einfach"}));
        QCOMPARE(child<QLineEdit>(dialog, "server_input")->text(), QStringLiteral("ldap://"));

        select_profile(dialog, "Sicher");
        QCOMPARE(child<QLineEdit>(dialog, "password_input")->text(), QStringLiteral("geheim"));
        QCOMPARE(child<QLineEdit>(dialog, "bind_dn_input")->text(), with_ca.username);
        QCOMPARE(child<QSpinBox>(dialog, "timeout_spin")->value(), 12);
        QVERIFY(child<QCheckBox>(dialog, "tls_check")->isChecked());
        QVERIFY(child<QWidget>(dialog, "tls_block")->isEnabled());
        QCOMPARE(child<QLineEdit>(dialog, "ca_cert_input")->text(),
                 QStringLiteral("/etc/ssl/quorvia-ca.pem"));
        // Loading a profile checks "save" and fills in its name, so a later OK writes the changes
        // back to the same profile. The tests below that load a profile and click OK depend on
        // this.
        QVERIFY(child<QCheckBox>(dialog, "save_check")->isChecked());
        QCOMPARE(child<QLineEdit>(dialog, "connection_name_input")->text(), QStringLiteral("Sicher"));
        QVERIFY(child<QLineEdit>(dialog, "connection_name_input")->isEnabled());

        // A profile without TLS leaves the (now disabled) CA field as it was.
        select_profile(dialog, "Einfach");
        QVERIFY(!child<QCheckBox>(dialog, "tls_check")->isChecked());
        QVERIFY(!child<QWidget>(dialog, "tls_block")->isEnabled());
        QCOMPARE(child<QLineEdit>(dialog, "ca_cert_input")->text(),
                 QStringLiteral("/etc/ssl/quorvia-ca.pem"));
        // The second profile has no password, so the field must be emptied. Otherwise the password
        // of the first one would be sent to a different server.
        QCOMPARE(child<QLineEdit>(dialog, "password_input")->text(), QString());
        QCOMPARE(child<QLineEdit>(dialog, "base_dn_input")->text(), QStringLiteral("dc=plain"));

        // "Laden" loads the current item again; the first item resets the form.
        child<QLineEdit>(dialog, "base_dn_input")->setText("dc=changed");
        // The index does not change here, so the combo box alone would not trigger a load. The
        // button is the way to discard edits to the current profile.
        child<QPushButton>(dialog, "load_button")->click();
        QCOMPARE(child<QLineEdit>(dialog, "base_dn_input")->text(), QStringLiteral("dc=plain"));
        // Unlike the switch to a profile without TLS, going back to the first item also empties
        // the CA field.
        child<QComboBox>(dialog, "connection_combo")->setCurrentIndex(0);
        QCOMPARE(child<QLineEdit>(dialog, "server_input")->text(), QStringLiteral("ldap://"));
        QCOMPARE(child<QLineEdit>(dialog, "base_dn_input")->text(), QStringLiteral("dc=example,dc=com"));
        QCOMPARE(child<QLineEdit>(dialog, "ca_cert_input")->text(), QString());
        QVERIFY(!child<QCheckBox>(dialog, "save_check")->isChecked());
        QVERIFY(!child<QLineEdit>(dialog, "connection_name_input")->isEnabled());
        QVERIFY(m_prompts->calls.isEmpty());
    }

    void loaded_profile_is_saved_again_on_ok() {
        QUORVIA_REQUIRE_COMPONENT(credential_store_available(), STORE);
        QVERIFY(ConnectionManager().save_connection("Prod", profile("ldap://prod:389", "pw1")));
        ConnectionDialog dialog;
        select_profile(dialog, "Prod");
        child<QLineEdit>(dialog, "base_dn_input")->setText("ou=neu,dc=example,dc=org");
        // ignoreMessage does more than silence the log: Qt Test fails the test if the announced
        // message never arrives. It doubles as the check that saving was reported, and has to come
        // before the click.
        QTest::ignoreMessage(QtInfoMsg, "Verbindung 'Prod' erfolgreich gespeichert");
        click_ok(dialog);
        QCOMPARE(dialog.result(), int(QDialog::Accepted));
        QVERIFY(m_prompts->calls.isEmpty()); // the name came from the loaded profile

        // A new manager reads what was written, so the check does not depend on the dialog's own
        // copy of the profiles. The password shows that saving an edited profile keeps its entry
        // in the store.
        ConnectionManager again;
        QCOMPARE(again.get_connection_names(), QStringList{"Prod"});
        QCOMPARE(again.get_connection("Prod")->base_dn, QStringLiteral("ou=neu,dc=example,dc=org"));
        QCOMPARE(again.get_connection("Prod")->password, QStringLiteral("pw1"));
    }

    // An empty optional stands for closing the input box with cancel, a string for confirming it
    // with that text. Both have to end the same way.
    void ok_without_a_valid_name_data() {
        QTest::addColumn<std::optional<QString>>("typed");
        QTest::newRow("cancelled") << std::optional<QString>();
        QTest::newRow("only blanks") << std::optional<QString>("   ");
    }

    // No valid name: a warning, nothing saved, and the dialog is accepted all the same.
    void ok_without_a_valid_name() {
        QFETCH(std::optional<QString>, typed);
        ConnectionDialog dialog;
        child<QCheckBox>(dialog, "save_check")->setChecked(true);
        // The field is not empty but holds just blanks, which does not count as a name. That is
        // why the dialog asks, and the answer is then held to the same rule.
        child<QLineEdit>(dialog, "connection_name_input")->setText("  ");
        m_prompts->answer_text(typed);
        click_ok(dialog);
        QCOMPARE(dialog.result(), int(QDialog::Accepted));
        // The count ensures that the dialog asks once and then warns, instead of asking again
        // until it gets a name.
        QCOMPARE(m_prompts->calls.size(), 2);
        QCOMPARE(call_text(*m_prompts, 0),
                 QStringLiteral(
                     "get_text | Verbindungsname | Bitte geben Sie einen Namen für die Verbindung ein:"));
        QCOMPARE(
            call_text(*m_prompts, 1),
            QStringLiteral("warning | Fehler | Es wurde kein gültiger Name angegeben. Verbindung kann nicht "
                           "gespeichert werden."));
        QVERIFY(ConnectionManager().get_connection_names().isEmpty());
    }

    void name_from_the_input_box_is_used_as_typed() {
        ConnectionDialog dialog;
        child<QLineEdit>(dialog, "server_input")->setText("ldap://neu");
        child<QCheckBox>(dialog, "save_check")->setChecked(true);
        // Blanks around a name are kept, although a name of nothing but blanks is refused. " Büro
        // " is therefore saved and found again with both of its spaces.
        m_prompts->answer_text(QStringLiteral(" Büro "));
        QTest::ignoreMessage(QtInfoMsg, "Verbindung ' Büro ' erfolgreich gespeichert");
        click_ok(dialog);
        QCOMPARE(dialog.result(), int(QDialog::Accepted));
        ConnectionManager again;
        QCOMPARE(again.get_connection_names(), QStringList{" Büro "});
        QCOMPARE(again.get_connection(" Büro ")->server, QStringLiteral("ldap://neu:389"));
    }

    void delete_flow() {
        {
            ConnectionManager manager;
            QVERIFY(manager.save_connection("A", profile("ldap://a")));
            QVERIFY(manager.save_connection("B", profile("ldap://b")));
        }
        ConnectionDialog dialog;
        auto* delete_button = child<QPushButton>(dialog, "delete_button");
        delete_button->click(); // "-- Neue Verbindung --": nothing to delete, nothing asked
        QVERIFY(m_prompts->calls.isEmpty());

        select_profile(dialog, "B");
        // Queued before the click, since the question is asked and answered while click() runs.
        m_prompts->answer(QMessageBox::No);
        delete_button->click();
        QCOMPARE(call_text(*m_prompts, 0),
                 QStringLiteral(
                     "question | Verbindung löschen | Möchten Sie die Verbindung 'B' wirklich löschen?"));
        QCOMPARE(ConnectionManager().get_connection_names(), QStringList({"A", "B"}));

        m_prompts->answer(QMessageBox::Yes);
        delete_button->click();
        // The recorder holds the prompts of the whole test: index 0 is the question answered with
        // No, 1 the question answered with Yes and 2 the message about the deletion.
        QCOMPARE(m_prompts->calls.size(), 3);
        QCOMPARE(call_text(*m_prompts, 2),
                 QStringLiteral("information | Erfolgreich | Verbindung 'B' wurde gelöscht."));
        QCOMPARE(combo_items(dialog), QStringList({"-- Neue Verbindung --", "A"}));
        // After a deletion the dialog returns to the first item and resets the form. With "save"
        // still checked, the next OK could write the deleted profile again.
        QCOMPARE(child<QComboBox>(dialog, "connection_combo")->currentIndex(), 0);
        QCOMPARE(child<QLineEdit>(dialog, "server_input")->text(), QStringLiteral("ldap://"));
        QVERIFY(!child<QCheckBox>(dialog, "save_check")->isChecked());
        QCOMPARE(ConnectionManager().get_connection_names(), QStringList{"A"});
    }

    void store_failures_are_warned() {
        // Plays three failures of the store in one dialog: reading a password, deleting a profile
        // and storing a password. The prompt indices below run on across the three parts.
        FailingStore failing;
        set_secret_store(&failing);
        // A profile whose password sits in the (now refusing) credential store.
        write_file(m_home->file(".config/quorvia/connections.json"),
                   "{\"Alt\": {\"server\": \"ldap://alt:389\", \"username\": \"\", \"base_dn\": \"\", "
                   "\"timeout\": 30, "
                   "\"use_tls\": false, \"password_id\": \"Alt_0123456789abcdef0123456789abcdef\"}}");
        // Made after the file is written, because the profiles are read during construction. The
        // password_id in the file is what sends the dialog to the store when "Alt" is selected.
        ConnectionDialog dialog;
        QTest::ignoreMessage(QtWarningMsg,
                             "Passwort der Verbindung 'Alt' konnte nicht gelesen werden: gesperrt");
        select_profile(dialog, "Alt");
        // The rest of the profile is loaded although its password could not be read. That failure
        // goes to the log and opens no prompt, so the delete question below is still call 0.
        QCOMPARE(child<QLineEdit>(dialog, "server_input")->text(), QStringLiteral("ldap://alt:389"));

        m_prompts->answer(QMessageBox::Yes);
        QTest::ignoreMessage(QtCriticalMsg, "Fehler beim Löschen der Verbindung 'Alt': gesperrt");
        child<QPushButton>(dialog, "delete_button")->click();
        QCOMPARE(call_text(*m_prompts, 1),
                 QStringLiteral("warning | Fehler | Verbindung 'Alt' konnte nicht gelöscht werden."));
        // If the store does not release the password, the profile stays too. Dropping it would
        // leave an entry in the store that no profile refers to.
        QCOMPARE(combo_items(dialog), QStringList({"-- Neue Verbindung --", "Alt"}));

        // The password cannot be stored: the profile is saved without it, the reason is given, and
        // this connection goes ahead with the typed password.
        child<QLineEdit>(dialog, "connection_name_input")->setText("Neu");
        child<QLineEdit>(dialog, "bind_dn_input")->setText("cn=admin,dc=neu");
        child<QLineEdit>(dialog, "password_input")->setText("pw");
        QTest::ignoreMessage(QtWarningMsg,
                             "Passwort der Verbindung 'Neu' nicht im Schlüsselbund gespeichert: gesperrt");
        click_ok(dialog);
        QCOMPARE(
            call_text(*m_prompts, 2),
            QStringLiteral("warning | Schlüsselbund | Das Passwort konnte nicht im Schlüsselbund gespeichert "
                           "werden: gesperrt. Es wird beim Verbinden abgefragt."));
        QCOMPARE(dialog.result(), int(QDialog::Accepted));
        QCOMPARE(dialog.get_connection_params().password, QStringLiteral("pw"));
        QCOMPARE(ConnectionManager().get_connection_names(), QStringList({"Alt", "Neu"}));
        // The search includes the quotation marks, so it matches a JSON string that is exactly pw
        // and not some longer text containing these letters.
        QVERIFY(!read_file(m_home->file(".config/quorvia/connections.json")).contains("\"pw\""));
    }

    // Connecting with a profile whose password the store does not have asks for it; cancelling
    // goes back to the form.
    void missing_password_is_asked_for_when_connecting() {
        FailingStore failing;
        set_secret_store(&failing);
        // The bind DN matters here: a user name with no password is what makes the dialog ask. The
        // earlier tests that click OK without a bind DN get no such question.
        ConnectionParams saved = profile("ldap://ohne:389", "pw");
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("nicht im Schlüsselbund gespeichert"));
        QString reason;
        // Returns true although the password was refused, since the profile itself was written.
        // The third argument is then the sign that the password is missing and says why.
        QVERIFY(ConnectionManager().save_connection("Ohne", saved, &reason));
        QCOMPARE(reason, QStringLiteral("gesperrt"));

        ConnectionDialog dialog;
        select_profile(dialog, "Ohne");
        QCOMPARE(child<QLineEdit>(dialog, "password_input")->text(), QString());
        m_prompts->answer_text(std::nullopt);
        click_ok(dialog);
        // Rejected is also the value a QDialog has before it is closed, so this shows that OK did
        // not accept. The second click below works on the same dialog.
        QCOMPARE(dialog.result(), int(QDialog::Rejected)); // still open, nothing decided
        QCOMPARE(m_prompts->calls.size(), 1);
        QCOMPARE(
            call_text(*m_prompts, 0),
            QStringLiteral("get_text | Passwort erforderlich | Das Passwort für 'cn=admin,dc=example,dc=org' "
                           "ist nicht gespeichert. Bitte geben Sie es ein:"));

        m_prompts->answer_text(QStringLiteral("neu-pw"));
        // Loading the profile left "save" checked, so the second OK saves it again and meets the
        // refusing store once more. This does not stop the dialog from being accepted with the
        // password just given.
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("nicht im Schlüsselbund gespeichert"));
        click_ok(dialog);
        QCOMPARE(dialog.result(), int(QDialog::Accepted));
        QCOMPARE(dialog.get_connection_params().password, QStringLiteral("neu-pw"));
        QCOMPARE(dialog.get_connection_params().username, QStringLiteral("cn=admin,dc=example,dc=org"));
    }

    void profile_gone_from_the_store_is_warned() {
        QVERIFY(ConnectionManager().save_connection("Weg", profile("ldap://weg:389")));
        ConnectionDialog dialog;
        // Removes the profile from the dialog's manager behind its back. The combo box still
        // offers "Weg", so selecting it leads to a name the manager does not know.
        dialog.connection_manager.connections->erase("Weg");
        QTest::ignoreMessage(QtCriticalMsg, "Verbindung 'Weg' konnte nicht geladen werden.");
        select_profile(dialog, "Weg");
        QCOMPARE(call_text(*m_prompts, 0),
                 QStringLiteral("warning | Fehler | Verbindung 'Weg' konnte nicht geladen werden."));
        // A failed load leaves the form with its defaults, not half filled.
        QCOMPARE(child<QLineEdit>(dialog, "server_input")->text(), QStringLiteral("ldap://"));
    }

    // The file dialog goes through the same scripted prompts as the text input: a queued text is
    // the chosen path, and with nothing queued the call counts as cancelled.
    void browse_for_the_ca_file() {
        ConnectionDialog dialog;
        child<QCheckBox>(dialog, "tls_check")->setChecked(true);
        auto* ca = child<QLineEdit>(dialog, "ca_cert_input");
        ca->setText("/alt.pem");
        m_prompts->answer_text(QStringLiteral("/etc/ssl/neu.pem"));
        child<QPushButton>(dialog, "browse_button")->click();
        QCOMPARE(ca->text(), QStringLiteral("/etc/ssl/neu.pem"));
        child<QPushButton>(dialog, "browse_button")->click(); // cancelled: the text stays
        QCOMPARE(ca->text(), QStringLiteral("/etc/ssl/neu.pem"));
        // Compares the kind and the title of the first call and leaves out its third part.
        QCOMPARE(call_text(*m_prompts, 0).section(" | ", 0, 1),
                 QStringLiteral("get_open_file | CA-Zertifikat auswählen"));
    }

    // The uri column holds just "ldap" or "ldaps". The addresses are taken from the fixture in the
    // test itself, after the server has been required there. Green means bound with a usable base
    // DN, orange bound but the base DN was not found, and red that no login took place.
    void connection_test_data() {
        QTest::addColumn<QString>("uri");
        QTest::addColumn<QString>("bind_dn");
        QTest::addColumn<QString>("password");
        QTest::addColumn<QString>("base_dn");
        QTest::addColumn<bool>("tls");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("colour");
        const QString admin = SlapdFixture::ADMIN_DN;
        const QString pw = SlapdFixture::ADMIN_PASSWORD;
        const QString base = SlapdFixture::BASE_DN;
        QTest::newRow("base found") << "ldap" << admin << pw << base << false
                                    << "✅ Verbindung erfolgreich! Base-DN gefunden."
                                    << "green";
        // An empty base DN takes the server's first naming context; the others are offered.
        QTest::newRow("no base DN") << "ldap" << admin << pw << "" << false
                                    << "✅ Verbindung erfolgreich! Basis-DN vom Server übernommen: " + base
                                    << "green";
        // The bind succeeds and the lookup of the base fails, which is a warning and not an error:
        // the connection works, but the chosen base does not exist on the server.
        QTest::newRow("base missing")
            << "ldap" << admin << pw << "ou=fehlt," + base << false
            << "⚠️ Verbunden, aber Base-DN 'ou=fehlt,dc=example,dc=org' nicht gefunden."
            << "orange";
        QTest::newRow("refused bind") << "ldap" << admin << "falsch" << base << false
                                      << "❌ Authentifizierung fehlgeschlagen: invalidCredentials"
                                      << "red";
        // TLS is switched on as well as using the ldaps address, because the CA path is passed on
        // only with that box checked. Without it the server's certificate would not be trusted, as
        // the error test below shows.
        QTest::newRow("ldaps with the test CA")
            << "ldaps" << admin << pw << base << true << "✅ Verbindung erfolgreich! Base-DN gefunden."
            << "green";
    }

    void connection_test() {
        QFETCH(QString, uri);
        QFETCH(QString, bind_dn);
        QFETCH(QString, password);
        QFETCH(QString, base_dn);
        QFETCH(bool, tls);
        QFETCH(QString, text);
        QFETCH(QString, colour);
        QUORVIA_REQUIRE_SLAPD(m_slapd);
        ConnectionDialog dialog;
        child<QLineEdit>(dialog, "server_input")
            ->setText(uri == QLatin1String("ldaps") ? m_slapd.ldaps_uri() : m_slapd.ldap_uri());
        child<QLineEdit>(dialog, "bind_dn_input")->setText(bind_dn);
        child<QLineEdit>(dialog, "password_input")->setText(password);
        child<QLineEdit>(dialog, "base_dn_input")->setText(base_dn);
        child<QCheckBox>(dialog, "tls_check")->setChecked(tls);
        // Set for every row, but without effect on the ldap ones, whose TLS box is off.
        child<QLineEdit>(dialog, "ca_cert_input")->setText(m_slapd.ca_cert_path());

        child<QPushButton>(dialog, "test_button")->click();
        auto* label = child<QLabel>(dialog, "test_result_label");
        QCOMPARE(label->text(), text);
        QCOMPARE(label->styleSheet(), QStringLiteral("color: %1;").arg(colour));
        QVERIFY(m_prompts->calls.isEmpty());
        QCOMPARE(dialog.result(), int(QDialog::Rejected)); // the test does not close the dialog
        // The naming contexts are offered after a successful bind, also when the base DN was not
        // found, so the user can pick one that exists. The refused bind is left out of this check.
        if (colour != QLatin1String("red"))
            QCOMPARE(dialog.offered_naming_contexts(),
                     (QStringList{SlapdFixture::BASE_DN, SlapdFixture::OTHER_BASE_DN}));
        // The adopted base DN has to reach the parameters too, not just the text of the label.
        if (base_dn.isEmpty())
            QCOMPARE(dialog.get_connection_params().base_dn, SlapdFixture::BASE_DN);
    }

    void connection_test_errors_data() {
        QTest::addColumn<QString>("kind");
        QTest::newRow("closed port") << "closed";
        QTest::newRow("certificate not trusted") << "untrusted";
        QTest::newRow("no answer") << "silent";
    }

    // Failures show at most 60 characters of the error, are logged in full, and a server that
    // never answers is given up after the test's own 5 seconds, whatever the time-out field says.
    void connection_test_errors() {
        QFETCH(QString, kind);
        QUORVIA_REQUIRE_SLAPD(m_slapd);
        QTcpServer silent;
        // Made for every row, though just one uses it. It has to stay alive until the click, so
        // that the port keeps refusing connections.
        const RefusingPort closed;
        QString uri;
        QString error;
        if (kind == QLatin1String("closed")) {
            uri = QStringLiteral("ldap://127.0.0.1:%1").arg(closed.port());
            error = QStringLiteral("Verbindung zu 127.0.0.1:%1 abgelehnt").arg(closed.port());
        } else if (kind == QLatin1String("untrusted")) {
            // The TLS box stays unchecked in this test, so no CA file is passed on and the
            // handshake fails on the certificate.
            uri = m_slapd.ldaps_uri(); // without the test CA: the system's trust store
            error =
                QStringLiteral("TLS-Handshake mit 127.0.0.1:%1 fehlgeschlagen: ").arg(m_slapd.ldaps_port());
        } else {
            QVERIFY(silent.listen(QHostAddress::LocalHost, 0)); // the kernel accepts, nobody answers
            uri = QStringLiteral("ldap://127.0.0.1:%1").arg(silent.serverPort());
            error = QStringLiteral("Keine Antwort des Servers innerhalb von 5 Sekunden");
        }
        ConnectionDialog dialog;
        child<QLineEdit>(dialog, "server_input")->setText(uri); // its port shows in the port field
        QCOMPARE(dialog.get_connection_params().server, uri);
        child<QLineEdit>(dialog, "bind_dn_input")->setText(SlapdFixture::ADMIN_DN);
        child<QLineEdit>(dialog, "password_input")->setText(SlapdFixture::ADMIN_PASSWORD);
        // With the field at its largest value, a test that used it would wait five minutes for the
        // silent server. The expected text names 5 seconds, which proves that the shorter limit
        // applied.
        child<QSpinBox>(dialog, "timeout_spin")->setValue(300);

        // Anchored at the start and open at the end, because the reason after "fehlgeschlagen: "
        // comes from the TLS library. The escape is needed since the dots in the address would
        // otherwise match any character.
        QTest::ignoreMessage(QtCriticalMsg, QRegularExpression("^Verbindungstest fehlgeschlagen: " +
                                                               QRegularExpression::escape(error)));
        child<QPushButton>(dialog, "test_button")->click();
        auto* label = child<QLabel>(dialog, "test_result_label");
        const QString prefix = QStringLiteral("❌ Fehler: ");
        if (kind == QLatin1String("untrusted")) {
            // The full text is longer than 60 characters: it is cut and marked.
            QVERIFY2(label->text().startsWith(prefix + error), qPrintable(label->text()));
            // The known start of the message has 50 characters with a five-digit port, so it fits
            // into the 60 and about 10 of the reason follow. The extra 3 are the dots. The other
            // two messages, about 39 and 50 characters, are shown whole.
            QCOMPARE(label->text().size(), prefix.size() + 60 + 3);
            QVERIFY(label->text().endsWith(QStringLiteral("...")));
        } else {
            QCOMPARE(label->text(), prefix + error);
        }
        QCOMPARE(label->styleSheet(), QStringLiteral("color: red;"));
    }

    // A credential store call spins a nested event loop (the desktop's keyring may be waiting for
    // the user to unlock it). Meanwhile the dialog's buttons are disabled, so a second click on OK
    // does not save again (nor accept twice), and a row with "Abbrechen" is shown. The store is
    // the real one, frozen for a moment.
    void double_click_on_ok_during_a_slow_credential_store() {
        QUORVIA_REQUIRE_COMPONENT(credential_store_available(), STORE);
        // Looked up and checked before anything is frozen, so FrozenProcess gets the id of a real
        // process and not zero or a negative number.
        const qint64 store_pid = credential_store_pid();
        QVERIFY(store_pid > 0);

        ConnectionDialog dialog;
        // The mouse clicks below are sent as real events, so the window has to be visible and
        // exposed first. The test with click_ok needs no window.
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        child<QLineEdit>(dialog, "server_input")->setText("ldap://langsam");
        child<QLineEdit>(dialog, "password_input")->setText("pw-langsam");
        child<QCheckBox>(dialog, "save_check")->setChecked(true);
        child<QLineEdit>(dialog, "connection_name_input")->setText("Langsam");
        QPushButton* ok = child<QDialogButtonBox>(dialog, "button_box")->button(QDialogButtonBox::Ok);
        QSignalSpy accepted(&dialog, &QDialog::accepted);
        QSignalSpy rejected(&dialog, &QDialog::rejected);

        // The results are collected in variables and checked after the click, because a failing
        // QVERIFY inside the lambda would leave just the lambda and let the test run on.
        bool busy_while_waiting = false;
        bool wait_row_shown = false;
        QStringList enabled_while_waiting;
        FrozenProcess frozen(store_pid);
        QVERIFY(frozen.is_frozen());
        // Both timers are started before the click, which does not return until the store answers.
        // They fire inside the nested event loop: at 300 ms the state is recorded and OK clicked
        // again, at 1000 ms the store continues. Without the thaw the wait would last until it is
        // cancelled or times out.
        QTimer::singleShot(300, &dialog, [&] {
            busy_while_waiting = dialog.is_busy();
            for (const char* name :
                 {"button_box", "connection_combo", "load_button", "delete_button", "test_button"})
                if (child<QWidget>(dialog, name)->isEnabled())
                    enabled_while_waiting << name;
            // isHidden reports the row's own state, so the result does not depend on whether its
            // parent windows are visible.
            wait_row_shown = !child<QWidget>(dialog, "keyring_wait_row")->isHidden();
            QTest::mouseClick(ok, Qt::LeftButton); // the second click of the double click
        });
        QTimer::singleShot(1000, &dialog, [&] { frozen.thaw(); });
        QTest::ignoreMessage(QtInfoMsg, "Verbindung 'Langsam' erfolgreich gespeichert");
        QTest::mouseClick(ok, Qt::LeftButton); // returns once the store answered

        QVERIFY(busy_while_waiting);
        QVERIFY(wait_row_shown);
        QVERIFY(child<QWidget>(dialog, "keyring_wait_row")->isHidden());
        QCOMPARE(enabled_while_waiting, QStringList());
        // One accepted signal for two clicks: the second one fell on a disabled button and was
        // dropped, not queued for later.
        QCOMPARE(accepted.count(), 1);
        QCOMPARE(rejected.count(), 0);
        QCOMPARE(dialog.result(), int(QDialog::Accepted));
        QVERIFY(m_prompts->calls.isEmpty());
        // The busy state has to end with the wait. A dialog left busy would keep its buttons
        // disabled for good.
        QVERIFY(!dialog.is_busy());
        QVERIFY(ok->isEnabled());
        QVERIFY(child<QWidget>(dialog, "load_button")->isEnabled());

        // Reads the profile and its password back through the real store, now running again. This
        // shows that the delayed call did complete and was not just given up.
        ConnectionManager again;
        QCOMPARE(again.get_connection_names(), QStringList{"Langsam"});
        QCOMPARE(again.get_connection("Langsam")->password, QStringLiteral("pw-langsam"));
    }

    // While the real store hangs, "Abbrechen" (or Escape, which ends the wait rather than the
    // dialog) stops waiting: the profile is saved without its password, the reason is given, and
    // the connection goes ahead with the typed password.
    void hanging_credential_store_can_be_cancelled_data() {
        QTest::addColumn<bool>("escape");
        QTest::newRow("Abbrechen") << false;
        QTest::newRow("Escape") << true;
    }
    void hanging_credential_store_can_be_cancelled() {
        QFETCH(bool, escape);
        QUORVIA_REQUIRE_COMPONENT(credential_store_available(), STORE);
        const qint64 store_pid = credential_store_pid();
        QVERIFY(store_pid > 0);
        ConnectionDialog dialog;
        child<QLineEdit>(dialog, "server_input")->setText("ldap://haengt:389");
        child<QLineEdit>(dialog, "bind_dn_input")->setText("cn=admin,dc=haengt");
        child<QLineEdit>(dialog, "password_input")->setText("pw-haengt");
        child<QCheckBox>(dialog, "save_check")->setChecked(true);
        child<QLineEdit>(dialog, "connection_name_input")->setText("Haengt");

        FrozenProcess frozen(store_pid);
        QVERIFY(frozen.is_frozen());
        // The store is not thawed here, so the cancel is the one thing that can end the wait
        // before the time-out. It is queued before click_ok, which blocks until then.
        QTimer::singleShot(300, &dialog, [&dialog, escape] {
            if (escape)
                QTest::keyClick(&dialog, Qt::Key_Escape);
            else
                child<QPushButton>(dialog, "keyring_cancel_button")->click();
        });
        // The part after the colon ties the message to the cancelled wait. A refusal or a time-out
        // would give another reason, and the expected message would be missing.
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("nicht im Schlüsselbund gespeichert: Warten"));
        click_ok(dialog);
        // Before the checks, since cleanup talks to the same store to delete the profiles and
        // would hang on a frozen process.
        frozen.thaw();

        // Compares the whole list of prompts, so an additional one would fail the test as well.
        QCOMPARE(shown(*m_prompts),
                 QStringList{
                     "warning | Schlüsselbund | Das Passwort konnte nicht im Schlüsselbund gespeichert "
                     "werden: Warten auf den Schlüsselbund abgebrochen. Es wird beim Verbinden abgefragt."});
        // Accepted also in the Escape row, where the key would normally reject a QDialog. During
        // the wait it ends the wait alone, and the OK already given goes ahead.
        QCOMPARE(dialog.result(), int(QDialog::Accepted));
        QCOMPARE(dialog.get_connection_params().password, QStringLiteral("pw-haengt"));
        // Cancelling must not leave a changed time-out behind, because the store object is shared
        // and later calls would inherit it.
        QCOMPARE(secret_store().timeout_ms(), KeychainSecretStore::DEFAULT_TIMEOUT_MS); // put back
        const QString file = read_file(m_home->file(".config/quorvia/connections.json"));
        QVERIFY(file.contains("ldap://haengt:389"));
        QVERIFY(!file.contains("pw-haengt"));
        // Without a password_id the profile does not point to an entry that was never confirmed.
        // The next connection asks for the password instead of looking for it.
        QVERIFY(!file.contains("password_id"));
    }

private:
    // Declared as a member and not made per test, so that the rows share one server. init and
    // cleanup leave it alone.
    SlapdFixture m_slapd;
    std::unique_ptr<TempHome> m_home;
    std::unique_ptr<ScriptedPrompts> m_prompts;
    // Declared last because it refers to *m_prompts: members are destroyed in reverse order, so it
    // would go first even if cleanup had not run.
    std::unique_ptr<PromptsOverride> m_override;
};

// QTEST_MAIN creates the QApplication that widgets need and runs the class. The .moc include after
// it is required because a class with Q_OBJECT is defined in a .cpp file; without it the
// meta-object code would be missing at link time.
QTEST_MAIN(TestConnectionDialog)
#include "test_connection_dialog.moc"
