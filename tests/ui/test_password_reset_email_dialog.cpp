// Password reset by e-mail against slapd and a real SMTP server on loopback: derived user data,
// the checks before anything is written, the write, the mail as received (and its password
// binding as the user), every failure path, and no password in any log line or file.

#include "config.h"
#include "ldap/client.h"
#include "ui/password_reset_email_dialog.h"
#include "ui/prompts.h"
#include "utils/mailer.h"
#include "utils/secret_store.h"

#include "support/slapd_fixture.h"
#include "support/smtp_fixture.h"
#include "support/test_env.h"
#include "support/ui_helpers.h"

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QDirIterator>
#include <QJsonArray>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QSpinBox>

#include <memory>

namespace {
// Used where the account must be someone other than jdoe: the reset without mail, and the write
// that jdoe is not allowed to make.
const QString ASMITH_DN = QStringLiteral("uid=asmith,ou=people,dc=example,dc=org");
// The en dash lies outside ASCII, so finding this text again in the received body also shows that
// the mail encoding kept it intact.
const QString ORGANIZATION = QStringLiteral("Beispiel GmbH – IT-Service");

// Every log line of the process, as written.
QStringList& log_lines() {
    // Built on first use and then shared by the message handler, which appends, and the tests,
    // which clear and search it.
    static QStringList lines;
    return lines;
}
// Formats each message through format_log_line(), so that tests can search for category, level and
// text together. The line is only stored here; it is not passed on to the previous handler.
void capture(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    log_lines().append(format_log_line(type, context.category, message, QDateTime::currentDateTime()));
}

} // namespace

// The two servers start once for the whole class, while directory data, received mail, mail
// settings and prompts are renewed before each test. Settings, CA file, secret store and message
// handler are process-wide, so a test that changes one depends on init(), cleanup() or
// cleanupTestCase() to put it back.
class TestPasswordResetEmailDialog : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() {
        // This directory is the one that assert_no_secret_anywhere() searches later, so it has to
        // exist before the other steps run.
        m_home = std::make_unique<TempHome>();
        QUORVIA_REQUIRE_COMPONENT(credential_store_available(),
                                  "credential store (gnome-keyring over D-Bus)");
        QUORVIA_REQUIRE_SLAPD(m_slapd);
        QUORVIA_REQUIRE_SMTP(m_smtp);
        // Installed last, once the requirements above are met. The handler that was active before
        // is kept so that cleanupTestCase() can put it back.
        m_previous_handler = qInstallMessageHandler(capture);
    }
    void cleanupTestCase() {
        // Undone in this order: first the process-wide handler, CA file and mail settings, then
        // the admin client before the slapd it talks to, and the temporary home at the end.
        qInstallMessageHandler(m_previous_handler);
        Mailer::set_ca_file_override({});
        config().set_smtp_settings({}, 587, {}, {}, {});
        m_admin.reset();
        m_slapd.stop();
        m_smtp.stop();
        m_home.reset();
    }
    void init() {
        // Runs before every data row as well. Several tests replace a user's password, and later
        // ones bind with the original, so the directory must be back in its starting state each
        // time.
        QVERIFY2(m_slapd.reset_data(), qPrintable(m_slapd.error()));
        // The admin connection is made once and reused; only the data behind it is reset between
        // tests.
        if (!m_admin)
            m_admin = std::make_shared<LDAPClient>(m_slapd.admin_params());
        m_smtp.clear();
        // Set again each time because the "certificate" row of mail_failures() empties the
        // override. The settings below are restored for the same reason: other tests change the
        // server, the password or the organisation.
        Mailer::set_ca_file_override(m_smtp.ca_cert_path());
        use_mail_settings(m_smtp.settings());
        m_prompts = std::make_unique<ScriptedPrompts>();
        // The override holds on to the scripted prompts, so they are created first here and
        // destroyed last in cleanup().
        m_override = std::make_unique<PromptsOverride>(*m_prompts);
    }
    void cleanup() {
        // The "keyring" row of mail_failures() installs a store that is a local variable. A failed
        // check leaves that test before its own reset, so the pointer is cleared here as well.
        set_secret_store(nullptr);
        m_override.reset();
        m_prompts.reset();
    }

    // The rows fix the order in which the user name is found: uid, then cn, then the value of the
    // first RDN. In the first row both cn and uid are present and "jdoe" is expected.
    void derived_user_data_data() {
        QTest::addColumn<QString>("dn");
        QTest::addColumn<QStringList>("attributes"); // name=value pairs
        QTest::addColumn<QString>("username");
        QTest::addColumn<QString>("email");
        QTest::newRow("uid before cn")
            << "uid=jdoe,dc=y" << QStringList{"cn=Jürgen", "uid=jdoe", "mail=j@x.de"} << "jdoe"
            << "j@x.de";
        QTest::newRow("cn") << "cn=Anna,dc=y" << QStringList{"cn=Anna Smith"} << "Anna Smith"
                            << "";
        QTest::newRow("first RDN") << "cn=x,dc=y" << QStringList{} << "x"
                                   << "";
        // The DN is cut at the first comma without a backslash, and the backslash stays in the
        // name: "cn=Smith\, John,dc=y" gives "Smith\, John".
        QTest::newRow("escaped comma") << "cn=Smith\\, John,dc=y" << QStringList{} << "Smith\\, John"
                                       << "";
        // Without an equals sign there is no value to take, so the whole text serves as the name.
        QTest::newRow("RDN without =") << "weird" << QStringList{} << "weird"
                                       << "";
    }
    void derived_user_data() {
        QFETCH(QString, dn);
        QFETCH(QStringList, attributes);
        QFETCH(QString, username);
        QFETCH(QString, email);
        AttributeMap map;
        // Split at the first equals sign only: the name is what stands before it, the value all
        // that follows, so a value may itself contain one.
        for (const QString& pair : attributes)
            map.insert(pair.section('=', 0, 0), {LdapValue(pair.section('=', 1))});
        // No client is passed: the dialog is built and read here, and the reset button is not
        // touched.
        PasswordResetEmailDialog dialog(nullptr, dn, nullptr, map);
        QCOMPARE(dialog.windowTitle(), QStringLiteral("🔑 Passwort zurücksetzen und per E-Mail senden"));
        QCOMPARE(dialog.minimumSize(), QSize(550, 450));
        QCOMPARE(child<QLabel>(dialog, "dn_label")->text(), dn);
        QCOMPARE(child<QLabel>(dialog, "username_label")->text(), username);
        QCOMPARE(child<QLineEdit>(dialog, "email_input")->text(), email);
        // An address in the entry switches sending on from the start. Without one the box is
        // unticked and the hint label exists; with one the label is not created at all.
        QCOMPARE(child<QCheckBox>(dialog, "send_check")->isChecked(), !email.isEmpty());
        QCOMPARE(dialog.findChild<QLabel*>("no_email_label") != nullptr, email.isEmpty());
        QVERIFY(child<QPlainTextEdit>(dialog, "preview_text")
                    ->toPlainText()
                    .contains("Benutzername: " + username));
    }

    // The person's name when the entry has one; the organisation signs when it is set.
    void greeting_and_signature_data() {
        QTest::addColumn<QStringList>("attributes");
        QTest::addColumn<QString>("organization");
        QTest::addColumn<QString>("greeting");
        QTest::addColumn<QString>("signature");
        // The fixed end of the signature. An organisation follows on a line of its own; when it is
        // empty the text has to stop right here, which the endsWith() check below makes sure of.
        const QString it = QStringLiteral("Mit freundlichen Grüßen\nIhre IT-Administration\n");
        // Every kind of name is present, and displayName wins over the others.
        QTest::newRow("display name first")
            << QStringList{"displayName=Dr. Anna Schmidt", "givenName=Anna", "sn=Schmidt", "cn=A. Schmidt",
                           "uid=as"}
            << ORGANIZATION << "Guten Tag Dr. Anna Schmidt," << it + ORGANIZATION + "\n";
        // Given name plus surname is preferred to cn, otherwise the greeting would read "A.
        // Schmidt".
        QTest::newRow("given name and surname")
            << QStringList{"givenName=Anna", "sn=Schmidt", "cn=A. Schmidt"} << QString()
            << "Guten Tag Anna Schmidt," << it;
        // A surname alone is not enough, so cn is used, and its two spaces are reduced to one in
        // the greeting.
        QTest::newRow("common name") << QStringList{"sn=Schmidt", "cn=Anna  Schmidt"} << QString()
                                     << "Guten Tag Anna Schmidt," << it;
        // The uid is a login, not a person's name, so the greeting stays without one.
        QTest::newRow("no name") << QStringList{"uid=as"} << QString() << "Guten Tag," << it;
    }
    void greeting_and_signature() {
        QFETCH(QStringList, attributes);
        QFETCH(QString, organization);
        QFETCH(QString, greeting);
        QFETCH(QString, signature);
        SmtpSettings settings = m_smtp.settings();
        // Done before the dialog is built, because the preview is read right after construction.
        // Only the organisation differs from the fixture's settings; the next init() sets
        // ORGANIZATION again.
        config().set_smtp_settings(settings.server, settings.port, settings.user, settings.password,
                                   settings.sender, settings.use_tls, organization);
        AttributeMap map;
        for (const QString& pair : attributes)
            map.insert(pair.section('=', 0, 0), {LdapValue(pair.section('=', 1))});
        PasswordResetEmailDialog dialog(nullptr, QStringLiteral("uid=as,dc=x"), nullptr, map);
        const QString preview = child<QPlainTextEdit>(dialog, "preview_text")->toPlainText();
        // The blank line and the start of the next paragraph belong to the comparison, so nothing
        // may follow the comma of the greeting.
        QVERIFY2(preview.startsWith(greeting + "\n\nIhr Passwort wurde"), qPrintable(preview));
        QVERIFY2(preview.endsWith(signature), qPrintable(preview));
    }

    void password_and_preview() {
        PasswordResetEmailDialog dialog(nullptr, SlapdFixture::JDOE_DN, nullptr,
                                        {{"uid", {LdapValue("jdoe")}}});
        auto* spin = child<QSpinBox>(dialog, "length_spin");
        auto* field = child<QLineEdit>(dialog, "password_field");
        // The length starts at 16 and can be set from 12 to 32; the generated password has to
        // match it from the beginning.
        QCOMPARE(spin->value(), 16);
        QCOMPARE(spin->minimum(), 12);
        QCOMPARE(spin->maximum(), 32);
        QVERIFY(field->isReadOnly());
        QCOMPARE(field->text().size(), 16);
        // No name in the entry: a plain greeting; signed by the IT administration of the organisation.
        QCOMPARE(child<QPlainTextEdit>(dialog, "preview_text")->toPlainText(),
                 "Guten Tag,\n\n"
                 "Ihr Passwort wurde von einem Administrator zurückgesetzt.\n\n"
                 "Benutzername: jdoe\n"
                 "Neues Passwort: " +
                     field->text() +
                     "\n\n"
                     "Bitte ändern Sie dieses Passwort gleich nach Ihrer nächsten Anmeldung.\n\n"
                     "Bei Fragen wenden Sie sich bitte an Ihre IT-Administration.\n\n"
                     "Mit freundlichen Grüßen\n"
                     "Ihre IT-Administration\n" +
                     ORGANIZATION + "\n");
        // Changing the length creates a new password at once, without a click, and the preview has
        // to show that same password.
        spin->setValue(20);
        QCOMPARE(field->text().size(), 20);
        QVERIFY(child<QPlainTextEdit>(dialog, "preview_text")
                    ->toPlainText()
                    .contains("Neues Passwort: " + field->text()));
        // A new password of unchanged length is expected. Two random passwords of 20 characters
        // being equal by chance is too unlikely to matter.
        const QString before = field->text();
        child<QPushButton>(dialog, "regenerate_button")->click();
        QVERIFY(field->text() != before);
        QCOMPARE(field->text().size(), 20);

        child<QPushButton>(dialog, "copy_button")->click();
        QCOMPARE(QApplication::clipboard()->text(), field->text());
        QCOMPARE(child<QLabel>(dialog, "status_label")->text(),
                 QStringLiteral("✅ Passwort in Zwischenablage kopiert!"));
        // The warning comes from ticking the box while the address is blank, and a box that is
        // already ticked emits no signal. It is therefore unticked first; two spaces then count as
        // no address.
        auto* send = child<QCheckBox>(dialog, "send_check");
        send->setChecked(false);
        child<QLineEdit>(dialog, "email_input")->setText("  ");
        send->setChecked(true);
        QCOMPARE(child<QLabel>(dialog, "status_label")->text(),
                 QStringLiteral("⚠️ Bitte geben Sie eine E-Mail-Adresse ein."));
    }

    // Nothing is written and nothing sent while the address is missing or more than one address.
    void refused_before_writing_data() {
        // The comma, the line break and the name with angle brackets each make the input more than
        // one bare address. Those three share one message, while blank input gets its own, which
        // also offers switching the mail off.
        QTest::addColumn<QString>("email");
        QTest::addColumn<QString>("expected");
        QTest::newRow("blank") << "   "
                               << "warning | E-Mail fehlt | Bitte geben Sie eine E-Mail-Adresse ein oder "
                                  "deaktivieren Sie den E-Mail-Versand.";
        const QString invalid =
            "warning | Ungültige E-Mail-Adresse | Bitte geben Sie eine gültige E-Mail-Adresse ein.";
        QTest::newRow("two recipients") << "jdoe@example.org, evil@example.org" << invalid;
        QTest::newRow("added header") << "jdoe@example.org\nBcc: evil@example.org" << invalid;
        QTest::newRow("display name") << "Jürgen <jdoe@example.org>" << invalid;
    }
    void refused_before_writing() {
        QFETCH(QString, email);
        QFETCH(QString, expected);
        // The address typed here replaces the one the dialog took from the entry, so the refusal
        // depends on the field as it stands when the button is clicked.
        auto dialog = open(SlapdFixture::JDOE_DN);
        child<QLineEdit>(*dialog, "email_input")->setText(email);
        child<QPushButton>(*dialog, "reset_button")->click();
        // Comparing the whole list also proves that the warning was the only prompt.
        QCOMPARE(shown(*m_prompts), QStringList{expected});
        QVERIFY(!dialog->password_written());
        QVERIFY(!dialog->is_sending());
        // Zero rules out Accepted, which is 1.
        QCOMPARE(dialog->result(), 0);
        // Read from slapd itself rather than from the dialog: the fixture's starting value has to
        // be still in place.
        QCOMPARE(m_slapd.values(SlapdFixture::JDOE_DN, "userPassword"), QList<QByteArray>{"userpw"});
        QVERIFY(m_smtp.events().isEmpty());
    }

    void reset_and_mail_end_to_end() {
        // The list grows over the whole run; emptied here, the checks at the end see this reset
        // alone.
        log_lines().clear();
        auto dialog = open(SlapdFixture::JDOE_DN);
        QCOMPARE(child<QLineEdit>(*dialog, "email_input")->text(), QStringLiteral("jdoe@example.org"));
        // Taken before the click, so that it can be compared with the password in the mail and
        // searched for in logs and files.
        const QString password = child<QLineEdit>(*dialog, "password_field")->text();
        auto* reset = child<QPushButton>(*dialog, "reset_button");
        reset->click();

        // The password is written at once; the mail goes out while the dialog stays usable.
        QVERIFY(dialog->password_written());
        // The fixture starts with the plain value "userpw", so the {SSHA} prefix, a salted SHA-1
        // hash, shows that the value was replaced and is not stored as readable text.
        QVERIFY(m_slapd.values(SlapdFixture::JDOE_DN, "userPassword").first().startsWith("{SSHA}"));
        QVERIFY(dialog->is_sending());
        QCOMPARE(child<QLabel>(*dialog, "status_label")->text(), QStringLiteral("⏳ Sende E-Mail..."));
        // Both buttons stay disabled while the mail is under way, so that neither a second reset
        // nor a cancel can interfere.
        QVERIFY(!reset->isEnabled());
        QVERIFY(!child<QPushButton>(*dialog, "cancel_button")->isEnabled());
        dialog->reject(); // closing the window meanwhile does not end it
        // Calls the slot without a mouse event. QAbstractButton::click() does nothing on a
        // disabled button, so no second password is written and no second mail sent; the single
        // prompt and the single message below confirm it.
        QMetaObject::invokeMethod(reset, "click");
        QVERIFY(dialog->is_sending());
        // Runs the event loop, which the sending needs in order to finish, and gives up after 40
        // seconds.
        QTRY_VERIFY_WITH_TIMEOUT(!dialog->is_sending(), 40000);

        QCOMPARE(shown(*m_prompts),
                 QStringList{"information | Erfolg | Das Passwort wurde zurückgesetzt und eine "
                             "E-Mail an jdoe@example.org gesendet."});
        QCOMPARE(dialog->result(), int(QDialog::Accepted));
        const QList<QJsonObject> mails = m_smtp.messages();
        QCOMPARE(mails.size(), 1);
        // The envelope, not just the header, has to name a single recipient.
        QCOMPARE(mails.first()["rcpt_tos"].toArray().size(), 1);
        QCOMPARE(mails.first()["subject"].toString(), QStringLiteral("Ihr Passwort wurde zurückgesetzt"));
        QCOMPARE(mails.first()["from"].toString(), QStringLiteral("it@example.org"));
        const QString body = mails.first()["body"].toString();
        // The entry read from slapd carries a name, so the greeting is personal here, unlike in
        // password_and_preview(), where only a uid is given.
        QVERIFY(body.startsWith("Guten Tag Jürgen Döe,\n\nIhr Passwort wurde von einem Administrator"));
        QVERIFY(body.contains("Benutzername: jdoe\n"));
        QVERIFY(body.endsWith("Mit freundlichen Grüßen\nIhre IT-Administration\n" + ORGANIZATION + "\n"));
        // Takes the run of non-blank characters up to the line end, just as a reader would copy
        // it. A password broken or altered by the mail encoding would fail the comparison below.
        const QString mailed = QRegularExpression("Neues Passwort: (\\S+)\n").match(body).captured(1);
        QCOMPARE(mailed, password);
        // The password as the user received it is the one that binds.
        QVERIFY(binds(SlapdFixture::JDOE_DN, mailed));
        // The old password must have stopped working; otherwise the new one would merely have been
        // added beside it.
        QVERIFY(!binds(SlapdFixture::JDOE_DN, SlapdFixture::JDOE_PASSWORD));

        const QString all = log_lines().join('\n');
        // The log names the account and the recipient, so a reset can be traced, while the
        // password itself must not appear.
        QVERIFY2(all.contains("ui.password_reset_email_dialog - INFO - Passwort für " +
                              SlapdFixture::JDOE_DN + " wurde zurückgesetzt"),
                 qPrintable(all));
        QVERIFY(all.contains("INFO - Passwort-Reset-E-Mail an jdoe@example.org gesendet"));
        assert_no_secret_anywhere(password);
    }

    // The first column says which part of the set-up mail_failures() breaks, the second how the
    // reported error has to begin. Only the beginning is compared, so further detail may follow
    // it.
    void mail_failures_data() {
        QTest::addColumn<QString>("fault");
        QTest::addColumn<QString>("error");
        QTest::newRow("wrong SMTP password") << "password"
                                             << "SMTP-Fehler: Anmeldung abgelehnt";
        QTest::newRow("untrusted certificate") << "certificate"
                                               << "Verbindungsfehler: Das Zertifikat des SMTP-Servers";
        QTest::newRow("refused recipient")
            << "recipient"
            << "SMTP-Fehler: Der Server hat den Empfänger abgelehnt (Antwort 550)";
        QTest::newRow("no server configured")
            << "server"
            << "SMTP-Server nicht konfiguriert. Bitte konfigurieren Sie die SMTP-Einstellungen.";
        QTest::newRow("keyring missing") << "keyring"
                                         << "SMTP-Fehler: Der Server verlangt eine Anmeldung";
    }
    // The password is set, the failure said as such, the password shown once and copied on Yes.
    void mail_failures() {
        QFETCH(QString, fault);
        QFETCH(QString, error);
        log_lines().clear();
        SmtpSettings settings = m_smtp.settings();
        // Faults in the settings have to be in place before they are saved below. The CA file and
        // the secret store are swapped only afterwards, so that saving still runs with the normal
        // store.
        if (fault == "password")
            settings.password = "falsch";
        if (fault == "server")
            settings.server.clear();
        use_mail_settings(settings);
        if (fault == "certificate")
            Mailer::set_ca_file_override({});
        // Declared outside the condition because it must stay alive until
        // set_secret_store(nullptr) near the end of the test.
        UnreachableSecretStore failing;
        if (fault == "keyring")
            set_secret_store(&failing);
        auto dialog = open(SlapdFixture::JDOE_DN);
        // The refusal is tied to this address: the row expects the server's 550 reply for it.
        if (fault == "recipient")
            child<QLineEdit>(*dialog, "email_input")->setText("refuse.jdoe@example.org");
        const QString password = child<QLineEdit>(*dialog, "password_field")->text();
        // Emptied so that the password found there later can only come from answering Yes.
        QApplication::clipboard()->clear();
        // Queued before the click, because the question appears while the event loop runs in the
        // wait below, where the test can no longer step in.
        m_prompts->answer(QMessageBox::Yes);
        child<QPushButton>(*dialog, "reset_button")->click();
        QTRY_VERIFY_WITH_TIMEOUT(!dialog->is_sending(), 40000);

        QCOMPARE(m_prompts->calls.size(), 1);
        const auto& call = m_prompts->calls.first();
        QCOMPARE(call.kind + " | " + call.title, QStringLiteral("warning | E-Mail-Versand fehlgeschlagen"));
        QVERIFY2(
            call.text.startsWith("Das Passwort wurde erfolgreich zurückgesetzt, aber die E-Mail konnte nicht "
                                 "gesendet werden:\n\n" +
                                 error),
            qPrintable(call.text));
        // With the mail undelivered this prompt is where the administrator learns the new
        // password, so it has to contain it in full.
        QVERIFY(call.text.endsWith("\n\nDas neue Passwort lautet:\n" + password +
                                   "\n\nMöchten Sie das Passwort in die Zwischenablage kopieren?"));
        QCOMPARE(QApplication::clipboard()->text(), password);
        // The password is already written, so the dialog closes as accepted although the mail
        // failed.
        QCOMPARE(dialog->result(), int(QDialog::Accepted));
        QVERIFY(m_smtp.messages().isEmpty());
        QVERIFY(binds(SlapdFixture::JDOE_DN, password));
        // The log gets the cause of the failure but not the text of the prompt, which holds the
        // password; assert_no_secret_anywhere() checks that below.
        QVERIFY(log_lines().join('\n').contains("ERROR - Fehler beim E-Mail-Versand: " + error));
        // The normal store returns before the local one goes out of scope.
        set_secret_store(nullptr);
        assert_no_secret_anywhere(password);
    }

    void reset_without_mail() {
        auto dialog = open(ASMITH_DN);
        // Switches the mail off, so the click does all its work before it returns and no waiting
        // is needed.
        child<QCheckBox>(*dialog, "send_check")->setChecked(false);
        const QString password = child<QLineEdit>(*dialog, "password_field")->text();
        child<QPushButton>(*dialog, "reset_button")->click();
        // Nobody is informed by mail, so the box shows the new password and asks for it to be
        // passed on.
        QCOMPARE(shown(*m_prompts),
                 QStringList{"information | Passwort zurückgesetzt | Das Passwort wurde erfolgreich "
                             "zurückgesetzt.\n\nNeues Passwort:\n" +
                             password + "\n\nBitte teilen Sie dieses Passwort dem Benutzer mit."});
        QCOMPARE(dialog->result(), int(QDialog::Accepted));
        QVERIFY(binds(ASMITH_DN, password));
        QVERIFY(m_smtp.events().isEmpty());
    }

    // A user may not set another user's password: the server's refusal is shown and nothing else happens.
    void refused_write_keeps_the_dialog_open() {
        // The dialog gets jdoe's own connection instead of the admin's, so the server's access
        // rules decide about the write.
        auto jdoe = std::make_shared<LDAPClient>(
            m_slapd.user_params(SlapdFixture::JDOE_DN, SlapdFixture::JDOE_PASSWORD));
        const auto entry = jdoe->get_entry(ASMITH_DN);
        QVERIFY(entry);
        PasswordResetEmailDialog dialog(nullptr, ASMITH_DN, jdoe, entry->attributes);
        child<QPushButton>(dialog, "reset_button")->click();
        QCOMPARE(m_prompts->calls.size(), 1);
        QCOMPARE(m_prompts->calls.first().kind + " | " + m_prompts->calls.first().title,
                 QStringLiteral("critical | Fehler"));
        // Stops after the name of the LDAP error, since what follows it is left open here.
        QVERIFY2(m_prompts->calls.first().text.startsWith(
                     "Passwort konnte nicht gesetzt werden:\n\nLDAP-Modifikation fehlgeschlagen "
                     "(insufficientAccessRights"),
                 qPrintable(m_prompts->calls.first().text));
        QVERIFY(!dialog.password_written());
        QCOMPARE(dialog.result(), 0);
        QVERIFY(m_smtp.events().isEmpty());
        // The server kept the original password, so the refusal left the account usable as before.
        QVERIFY(binds(ASMITH_DN, "annapw"));
        child<QPushButton>(dialog, "cancel_button")->click();
        QCOMPARE(dialog.result(), int(QDialog::Rejected));
    }

    // The rows cover cn and uid, upper and lower case, and names that only end in "admin". An
    // ordinary user and an empty bind DN do not count as administrators.
    void admin_user_data() {
        QTest::addColumn<QString>("bind_dn");
        QTest::addColumn<bool>("admin");
        QTest::newRow("cn=Admin any case") << "cn=Admin,dc=x" << true;
        QTest::newRow("manager") << "CN=Manager,dc=x" << true;
        QTest::newRow("directory manager") << "cn=Directory Manager" << true;
        QTest::newRow("sysadmin") << "uid=sysadmin,dc=x" << true;
        QTest::newRow("ldapadmin") << "cn=ldapadmin,ou=x" << true;
        QTest::newRow("user") << "uid=u1,ou=people,dc=x" << false;
        QTest::newRow("empty") << "" << false;
    }
    void admin_user() {
        QFETCH(QString, bind_dn);
        QFETCH(bool, admin);
        QCOMPARE(is_admin_bind_dn(bind_dn), admin);
    }
    void admin_user_of_a_client() {
        // A missing client is answered with false, so callers may ask before a connection exists.
        QVERIFY(!is_admin_user(nullptr));
        QVERIFY(is_admin_user(m_admin.get()));
        LDAPClient user(m_slapd.user_params(SlapdFixture::JDOE_DN, SlapdFixture::JDOE_PASSWORD));
        QVERIFY(!is_admin_user(&user));
    }

private:
    // Reads the entry as admin and hands its attributes to the dialog, which shares ownership of
    // the client. A missing entry ends the process through qFatal(), since QVERIFY contains a bare
    // return and cannot be used in a function that returns a value.
    std::unique_ptr<PasswordResetEmailDialog> open(const QString& dn) {
        const auto entry = m_admin->get_entry(dn);
        if (!entry)
            qFatal("no entry %s", qPrintable(dn));
        return std::make_unique<PasswordResetEmailDialog>(nullptr, dn, m_admin, entry->attributes);
    }

    // Tries a login by building a client, which throws when it fails. Any std::exception counts as
    // false, so the result does not tell a refused password from a server that cannot be reached.
    bool binds(const QString& dn, const QString& password) {
        try {
            LDAPClient client(m_slapd.user_params(dn, password));
            return client.is_authenticated();
        } catch (const std::exception&) {
            return false;
        }
    }

    // Always sets ORGANIZATION; a test that needs another one has to call set_smtp_settings()
    // itself, as greeting_and_signature() does.
    static void use_mail_settings(const SmtpSettings& s) {
        config().set_smtp_settings(s.server, s.port, s.user, s.password, s.sender, s.use_tls, ORGANIZATION);
    }

    // Neither the new password nor the mail password in any log line or in any file of the user.
    void assert_no_secret_anywhere(const QString& password) {
        // A failed check leaves this helper only, not its caller, but the test is still marked as
        // failed. Both callers use it as their last step.
        for (const QString& secret : {password, SmtpFixture::PASSWORD}) {
            for (const QString& line : log_lines())
                QVERIFY2(!line.contains(secret), qPrintable(line));
            // Hidden files and subdirectories are included, as configuration often lives there.
            // The search runs on raw bytes, hence the conversion of the password to UTF-8.
            QDirIterator files(m_home->path(), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
            while (files.hasNext()) {
                const QString path = files.next();
                QVERIFY2(!read_file(path).contains(secret.toUtf8()), qPrintable(path));
            }
        }
    }

    std::unique_ptr<TempHome> m_home;
    SlapdFixture m_slapd;
    SmtpFixture m_smtp;
    std::shared_ptr<LDAPClient> m_admin;
    // Declared before the override, so that the override is destroyed first even without
    // cleanup().
    std::unique_ptr<ScriptedPrompts> m_prompts;
    std::unique_ptr<PromptsOverride> m_override;
    QtMessageHandler m_previous_handler = nullptr;
};

// The tests need widgets and a clipboard, and this main creates the QApplication for them. The
// .moc include is required because the Q_OBJECT class is defined in a .cpp file.
QTEST_MAIN(TestPasswordResetEmailDialog)
#include "test_password_reset_email_dialog.moc"
