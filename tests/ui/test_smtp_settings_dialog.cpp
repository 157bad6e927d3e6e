// The mail settings dialog: loading, the checks of "Speichern", the password kept in the credential
// store only, the store refusing it, and "Verbindung testen" on the typed values against a real
// SMTP server, off the GUI thread.

#include "config.h"
#include "ui/prompts.h"
#include "ui/smtp_settings_dialog.h"
#include "utils/mailer.h"
#include "utils/secret_store.h"

#include "support/server_process.h"
#include "support/smtp_fixture.h"
#include "support/test_env.h"
#include "support/ui_helpers.h"

#include <QCheckBox>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include <memory>

namespace {

// Types raw values into the widgets, found by object name, and clicks nothing, so each test
// chooses between save_button and test_button. organization_input is not touched here; a test that
// needs it sets it itself.
void fill(SmtpSettingsDialog& dialog, const QString& server, const QString& port, const QString& user,
          const QString& password, const QString& sender, bool tls) {
    child<QLineEdit>(dialog, "server_input")->setText(server);
    child<QLineEdit>(dialog, "port_input")->setText(port);
    child<QLineEdit>(dialog, "user_input")->setText(user);
    child<QLineEdit>(dialog, "password_input")->setText(password);
    child<QLineEdit>(dialog, "sender_input")->setText(sender);
    child<QCheckBox>(dialog, "tls_check")->setChecked(tls);
}
} // namespace

// Qt Test runs the slots in the order of declaration, and config() and m_smtp are shared by all of
// them, so settings saved in one test are still there in the next. Only the scripted prompts are
// new for each test and each data row. Moving a slot can therefore change what the dialog loads.
class TestSmtpSettingsDialog : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() {
        m_home = std::make_unique<TempHome>();
        QUORVIA_REQUIRE_COMPONENT(credential_store_available(),
                                  "credential store (gnome-keyring over D-Bus)");
        QUORVIA_REQUIRE_SMTP(m_smtp);
    }
    void cleanupTestCase() {
        // The override is static and outlives a test: the last row of connection_test has trust
        // set, so the fixture's certificate path is still in place when the tests end.
        Mailer::set_ca_file_override({});
        // Replaces the "saved" values that connection_test leaves behind, while the temporary home
        // still exists. 587 is also the port the dialog shows when nothing is saved.
        config().set_smtp_settings({}, 587, {}, {}, {});
        m_smtp.stop();
        m_home.reset();
    }
    void init() {
        m_prompts = std::make_unique<ScriptedPrompts>();
        // Built on *m_prompts, so the prompts have to exist first; cleanup() takes the two down in
        // the opposite order.
        m_override = std::make_unique<PromptsOverride>(*m_prompts);
    }
    void cleanup() {
        // store_refusing_the_password_keeps_the_dialog_open() installs a local object as the
        // store. Clearing it here instead of at the end of that test also covers a failed check,
        // which returns early.
        set_secret_store(nullptr);
        m_override.reset();
        m_prompts.reset();
    }

    // Runs first: nothing saved yet.
    void defaults_when_nothing_is_saved() {
        SmtpSettingsDialog dialog;
        QCOMPARE(dialog.windowTitle(), QStringLiteral("SMTP-Einstellungen"));
        QCOMPARE(dialog.minimumSize(), QSize(500, 300));
        QCOMPARE(dialog.width_factor, 0.5);
        QCOMPARE(dialog.height_factor, 0.5);
        QCOMPARE(child<QLineEdit>(dialog, "server_input")->text(), QString());
        QCOMPARE(child<QLineEdit>(dialog, "port_input")->text(), QStringLiteral("587"));
        QVERIFY(child<QCheckBox>(dialog, "tls_check")->isChecked());
        QCOMPARE(child<QLineEdit>(dialog, "password_input")->echoMode(), QLineEdit::Password);
        QCOMPARE(child<QPushButton>(dialog, "test_button")->text(), QStringLiteral("Verbindung testen"));
    }

    // Each row gives the input and the one message expected for it. Where several fields are
    // wrong, the row fixes which check comes first.
    void save_checks_data() {
        QTest::addColumn<QString>("server");
        QTest::addColumn<QString>("port");
        QTest::addColumn<QString>("sender");
        QTest::addColumn<QString>("message");
        // All three fields are wrong here, and only the port is complained about: it is checked
        // before server and sender.
        QTest::newRow("port first") << ""
                                    << "abc"
                                    << ""
                                    << "Bitte geben Sie einen gültigen Port an.";
        // Blanks alone count as no server.
        QTest::newRow("server") << "  "
                                << "25"
                                << "it@example.org"
                                << "Bitte geben Sie einen SMTP-Server an.";
        QTest::newRow("sender") << "mail"
                                << "25"
                                << " "
                                << "Bitte geben Sie eine Absender-E-Mail-Adresse an.";
        // The sender has to be a single address; a comma-separated list is turned down, even
        // though both parts look valid.
        QTest::newRow("two senders") << "mail"
                                     << "25"
                                     << "a@example.org, b@example.org"
                                     << "Bitte geben Sie eine gültige E-Mail-Adresse ein.";
    }
    void save_checks() {
        QFETCH(QString, server);
        QFETCH(QString, port);
        QFETCH(QString, sender);
        QFETCH(QString, message);
        // Compared with a copy taken just before, not with fixed content, because the file depends
        // on the tests that ran earlier.
        const QByteArray file_before = read_file(config().config_file);
        SmtpSettingsDialog dialog;
        fill(dialog, server, port, "u", "p", sender, true);
        child<QPushButton>(dialog, "save_button")->click();
        QCOMPARE(shown(*m_prompts), QStringList{"warning | Eingabefehler | " + message});
        // 0 is both the start value of result() and QDialog::Rejected, so it shows that accept()
        // was not reached.
        QCOMPARE(dialog.result(), 0);
        QCOMPARE(read_file(config().config_file), file_before);
    }

    void save_keeps_the_password_in_the_store_only() {
        SmtpSettingsDialog dialog;
        // Every text has blanks around it. They are cut from server, port, user and sender, but
        // stay in the password, where a blank may be part of the secret.
        fill(dialog, "  mail.example.org ", " 2525 ", " bob ", " pass wort ", " it@example.org ", false);
        // Blanks inside the name are reduced as well: " Beispiel  GmbH " is saved as "Beispiel
        // GmbH".
        child<QLineEdit>(dialog, "organization_input")->setText(QStringLiteral(" Beispiel  GmbH "));
        child<QPushButton>(dialog, "save_button")->click();
        QVERIFY(m_prompts->calls.isEmpty());
        QCOMPARE(dialog.result(), int(QDialog::Accepted));

        const QByteArray file = read_file(config().config_file);
        const QJsonObject smtp = QJsonDocument::fromJson(file).object()["smtp"].toObject();
        QCOMPARE(smtp["server"].toString(), QStringLiteral("mail.example.org"));
        // toInt() gives 0 for a JSON string, so this also proves that the port is written as a
        // number.
        QCOMPARE(smtp["port"].toInt(), 2525);
        QCOMPARE(smtp["user"].toString(), QStringLiteral("bob"));
        QCOMPARE(smtp["sender"].toString(), QStringLiteral("it@example.org"));
        // The default of true makes a missing key fail; false has to be really in the file.
        QCOMPARE(smtp["use_tls"].toBool(true), false);
        QCOMPARE(smtp["organization"].toString(), QStringLiteral("Beispiel GmbH"));
        QVERIFY(!smtp.contains("password"));
        // Searches the raw bytes without the outer blanks, so the password would be found under
        // any other key too.
        QVERIFY(!file.contains("pass wort"));
        QCOMPARE(secret_store().read(SECRET_SERVICE, Config::SMTP_PASSWORD_KEY).secret,
                 QStringLiteral(" pass wort "));

        // A second dialog has to load what the first one saved. The file holds no password, so
        // that field can only be filled from the credential store.
        SmtpSettingsDialog reopened;
        QCOMPARE(child<QLineEdit>(reopened, "server_input")->text(), QStringLiteral("mail.example.org"));
        QCOMPARE(child<QLineEdit>(reopened, "port_input")->text(), QStringLiteral("2525"));
        QCOMPARE(child<QLineEdit>(reopened, "user_input")->text(), QStringLiteral("bob"));
        QCOMPARE(child<QLineEdit>(reopened, "password_input")->text(), QStringLiteral(" pass wort "));
        QCOMPARE(child<QLineEdit>(reopened, "sender_input")->text(), QStringLiteral("it@example.org"));
        QVERIFY(!child<QCheckBox>(reopened, "tls_check")->isChecked());
        QCOMPARE(child<QLineEdit>(reopened, "organization_input")->text(), QStringLiteral("Beispiel GmbH"));
        // Cleared, the organisation leaves the file as it was before there was such a setting.
        child<QLineEdit>(reopened, "organization_input")->clear();
        child<QPushButton>(reopened, "save_button")->click();
        QVERIFY(!read_file(config().config_file).contains("organization"));
    }

    // A refused credential store is said, and the dialog stays open with what was typed.
    void store_refusing_the_password_keeps_the_dialog_open() {
        // Installed before the dialog is built, so loading meets the failing store too. As exactly
        // one prompt is expected below, loading has to stay quiet about it and only saving may
        // warn.
        UnreachableSecretStore failing;
        set_secret_store(&failing);
        SmtpSettingsDialog dialog;
        fill(dialog, "mail.example.org", "587", "bob", "neu", "it@example.org", true);
        child<QPushButton>(dialog, "save_button")->click();
        QCOMPARE(
            shown(*m_prompts),
            QStringList{"warning | Fehler | Das Passwort konnte nicht im Schlüsselbund gespeichert werden."});
        QCOMPARE(dialog.result(), 0);
        QCOMPARE(child<QLineEdit>(dialog, "password_input")->text(), QStringLiteral("neu"));
    }

    // Rows for connection_test(). "expected" is only the beginning of the prompt, so details that
    // follow it, such as a server's answer, do not matter.
    void connection_test_data() {
        QTest::addColumn<QString>("server");
        QTest::addColumn<QString>("port"); // "fixture" for the test server's port
        QTest::addColumn<QString>("password");
        QTest::addColumn<bool>("trust");
        QTest::addColumn<QString>("expected");
        const QString pw = SmtpFixture::PASSWORD;
        // The blanks around the address show that the test trims its input just as saving does.
        QTest::newRow("works")
            << " 127.0.0.1 "
            << "fixture" << pw << true
            << "information | Verbindungstest | Die Verbindung zum SMTP-Server war erfolgreich!";
        QTest::newRow("wrong password")
            << "127.0.0.1"
            << "fixture"
            << "falsch" << true
            << "critical | Fehler | Fehler beim Testen der SMTP-Verbindung: Anmeldung "
               "abgelehnt";
        // Same input as the working row, but without the fixture's certificate authority: the
        // failure comes from the certificate alone.
        QTest::newRow("untrusted certificate")
            << "127.0.0.1"
            << "fixture" << pw << false
            << "critical | Fehler | Die Verbindung zum SMTP-Server ist fehlgeschlagen: Das Zertifikat des "
               "SMTP-Servers ist nicht vertrauenswürdig";
        // The server is empty too, yet the port is named: the checks run in the same order as for
        // saving.
        QTest::newRow("port not a number")
            << ""
            << "abc" << pw << true
            << "warning | Eingabefehler | Bitte geben Sie einen gültigen Port an.";
        QTest::newRow("no server") << " "
                                   << "587" << pw << true
                                   << "warning | Eingabefehler | Bitte geben Sie einen SMTP-Server an.";
    }
    // Nothing listening: a failed connection in German, not an "unexpected error".
    void refused_connection() {
        // Kept in scope until the end of the test, so that the port number stays reserved for a
        // refused connection while the dialog tries it.
        const RefusingPort closed;
        SmtpSettingsDialog dialog;
        fill(dialog, "127.0.0.1", QString::number(closed.port()), "", "", "", true);
        child<QPushButton>(dialog, "test_button")->click();
        // The result comes from outside the GUI thread; this macro keeps the event loop running
        // while it waits, which a plain blocking wait would not do.
        QTRY_VERIFY_WITH_TIMEOUT(!dialog.is_testing(), 40000);
        QCOMPARE(shown(*m_prompts), QStringList{"critical | Fehler | Die Verbindung zum SMTP-Server ist "
                                                "fehlgeschlagen: Verbindung abgelehnt oder Server nicht erreichbar"});
    }

    // The port tells STARTTLS from TLS at the start of the connection.
    void tls_mode_follows_the_port() {
        SmtpSettingsDialog dialog;
        auto* mode = child<QLabel>(dialog, "tls_mode_label");
        fill(dialog, "mail.example.org", "587", "", "", "", true);
        QVERIFY2(mode->text().startsWith(QStringLiteral("STARTTLS")), qPrintable(mode->text()));
        child<QLineEdit>(dialog, "port_input")->setText(QStringLiteral("465"));
        QCOMPARE(mode->text(), QStringLiteral("TLS ab Verbindungsbeginn (SMTPS, Port 465)"));
        // The port is still 465 here, so the check box outranks the port: without TLS the label
        // says unencrypted whatever the port is. The label follows each edit at once, with no
        // saving in between.
        child<QCheckBox>(dialog, "tls_check")->setChecked(false);
        QVERIFY(mode->text().startsWith(QStringLiteral("Unverschlüsselt")));
    }

    // Tests the typed values, not the saved ones, and saves nothing.
    void connection_test() {
        QFETCH(QString, server);
        QFETCH(QString, port);
        QFETCH(QString, password);
        QFETCH(bool, trust);
        QFETCH(QString, expected);
        // Has to be set before the click. The empty string takes away the certificate left by the
        // previous row.
        Mailer::set_ca_file_override(trust ? m_smtp.ca_cert_path() : QString());
        // One fixture serves all rows; without this, the QUIT count and the message check below
        // would include earlier rows.
        m_smtp.clear();
        // Differs from the typed values in every text field, so a test run on the saved settings
        // would go to the wrong server, and any saving would change the file.
        config().set_smtp_settings("saved.example.org", 25, "saved", "saved-pw", "saved@example.org", true);
        const QByteArray file_before = read_file(config().config_file);

        SmtpSettingsDialog dialog;
        // The fixture's port is known only at run time, hence the placeholder in the rows. The
        // sender stays empty: saving insists on one, testing does not.
        fill(dialog, server, port == "fixture" ? QString::number(m_smtp.port()) : port,
             " " + SmtpFixture::USER + " ", password, "", true);
        auto* test = child<QPushButton>(dialog, "test_button");
        test->click();
        // Input that is refused on the spot starts no test, so there is nothing to wait for in
        // those rows.
        if (dialog.is_testing()) {
            QVERIFY(!test->isEnabled());
            // click() does nothing on a disabled button, so this second click must not start
            // another test. The QUIT count below would show a second complete session; it may be
            // 0, since a failed connection need not get as far as QUIT.
            QMetaObject::invokeMethod(test, "click");
            QTRY_VERIFY_WITH_TIMEOUT(!dialog.is_testing(), 40000);
            QVERIFY(test->isEnabled());
            QVERIFY(m_smtp.events().count("QUIT") <= 1);
        }
        QCOMPARE(m_prompts->calls.size(), 1);
        QVERIFY2(shown(*m_prompts).first().startsWith(expected), qPrintable(shown(*m_prompts).first()));
        QCOMPARE(read_file(config().config_file), file_before);
        // The password is not in the file, so the comparison above cannot notice a change to it;
        // it has to be asked for separately.
        QCOMPARE(config().get_smtp_settings().password, QStringLiteral("saved-pw"));
        QVERIFY(m_smtp.messages().isEmpty());
    }

private:
    std::unique_ptr<TempHome> m_home;
    SmtpFixture m_smtp;
    std::unique_ptr<ScriptedPrompts> m_prompts;
    std::unique_ptr<PromptsOverride> m_override;
};

QTEST_MAIN(TestSmtpSettingsDialog)
#include "test_smtp_settings_dialog.moc"
