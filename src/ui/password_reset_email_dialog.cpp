/*
 * Gives a directory user a new generated password and, if wanted, sends it by mail.
 * _generate_password keeps the plain text in m_password, from which the field, the preview, the
 * stored hash and the mail are all made. _reset_password first checks the mail address, then
 * writes the hash and only then sends. m_written marks the point of no return: after it the
 * password is not regenerated or written again, and closing counts as accepted. The mail runs in a
 * worker whose result comes back to _on_mail_finished, which ends the dialog whether sending
 * worked or not.
 */
#include "ui/password_reset_email_dialog.h"

#include "config.h"
#include "ldap/client.h"
#include "ldap/dn.h"
#include "ui/busy_wait.h"
#include "ui/prompts.h"
#include "utils/mailer.h"
#include "utils/passwords.h"

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QFont>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHash>
#include <QLabel>
#include <QLineEdit>
#include <QLoggingCategory>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QSpinBox>
#include <QVBoxLayout>

namespace {
Q_LOGGING_CATEGORY(lc_password_reset_email_dialog, "ui.password_reset_email_dialog")

const QString ORANGE = QStringLiteral("#e67e22");
const QString GREEN = QStringLiteral("#27ae60");
const QString BLUE = QStringLiteral("#3498db");

// The first value of an attribute as text; empty when missing.
QString first_value(const AttributeMap& attributes, const QString& name) {
    const LdapValues* values = attributes.find_ci(name);
    // Covers a missing attribute as well as one that is present without values.
    return values && !values->isEmpty() ? values->first().to_text() : QString();
}
} // namespace

// The names in braces must also appear in the pattern and the value table of email_body. A name
// known only here would reach the user as literal text.
const QString PasswordResetEmailDialog::EMAIL_TEMPLATE =
    QStringLiteral("{greeting}\n"
                   "\n"
                   "Ihr Passwort wurde von einem Administrator zurückgesetzt.\n"
                   "\n"
                   "Benutzername: {username}\n"
                   "Neues Passwort: {password}\n"
                   "\n"
                   "Bitte ändern Sie dieses Passwort gleich nach Ihrer nächsten Anmeldung.\n"
                   "\n"
                   "Bei Fragen wenden Sie sich bitte an Ihre IT-Administration.\n"
                   "\n"
                   "Mit freundlichen Grüßen\n"
                   "{signature}\n");

QString PasswordResetEmailDialog::email_body(const QString& person_name, const QString& username,
                                             const QString& password, const QString& organization) {
    QString signature = QStringLiteral("Ihre IT-Administration");
    // The organization gets a line of its own below the standing signature; without one no blank
    // line is left behind.
    if (!organization.isEmpty())
        signature += QLatin1Char('\n') + organization;
    const QHash<QString, QString> values{
        {QStringLiteral("greeting"), person_name.isEmpty()
                                         ? QStringLiteral("Guten Tag,")
                                         : QStringLiteral("Guten Tag %1,").arg(person_name)},
        {QStringLiteral("username"), username},
        {QStringLiteral("password"), password},
        {QStringLiteral("signature"), signature}};
    // One pass over the template: a value that holds "{password}" or the like stays as it is.
    static const QRegularExpression placeholder(
        QStringLiteral("\\{(greeting|username|password|signature)\\}"));
    QString body;
    qsizetype done = 0;
    for (QRegularExpressionMatchIterator matches = placeholder.globalMatch(EMAIL_TEMPLATE);
         matches.hasNext();) {
        const QRegularExpressionMatch match = matches.next();
        // Adds the text since the previous match, then the value. The template starts with
        // "{greeting}", so the first match begins at 0, the text before it is empty, and done
        // moves to 10. The next round copies from there up to "{username}".
        body += EMAIL_TEMPLATE.mid(done, match.capturedStart() - done) + values.value(match.captured(1));
        done = match.capturedEnd();
    }
    // The text after the last placeholder, here the final line break.
    return body + EMAIL_TEMPLATE.mid(done);
}

bool is_admin_bind_dn(const QString& bind_dn) {
    const QString lower = bind_dn.toLower();
    // Only the DN is lower-cased, so the patterns have to be written in lower case to match. A
    // pattern may occur anywhere in the DN, not just in its first part.
    for (const QString& pattern : PasswordResetEmailDialog::ADMIN_PATTERNS)
        if (lower.contains(pattern))
            return true;
    return false;
}

bool is_admin_user(const LDAPClient* client) {
    // No client, or one without a user name as with an anonymous bind, counts as not being an
    // administrator.
    return client && !client->username().isEmpty() && is_admin_bind_dn(client->username());
}

PasswordResetEmailDialog::PasswordResetEmailDialog(QWidget* parent, const QString& dn,
                                                   std::shared_ptr<LDAPClient> client,
                                                   const AttributeMap& attributes)
    : QDialog(parent), m_dn(dn), m_client(std::move(client)) {
    setObjectName(QStringLiteral("password_reset_email_dialog"));
    setWindowTitle(QStringLiteral("🔑 Passwort zurücksetzen und per E-Mail senden"));
    setModal(true);
    setMinimumSize(550, 450);

    m_user_email = first_value(attributes, QStringLiteral("mail"));
    m_username = first_value(attributes, QStringLiteral("uid"));
    // The name in the mail is the uid if there is one, then the cn, and finally the value taken
    // from the DN, so an entry with few attributes still gets one.
    if (m_username.isEmpty())
        m_username = first_value(attributes, QStringLiteral("cn"));
    if (m_username.isEmpty())
        m_username = first_rdn_value(dn);
    // The greeting uses the person's name, when the entry has one.
    m_person_name = first_value(attributes, QStringLiteral("displayName"));
    const QString given_name = first_value(attributes, QStringLiteral("givenName"));
    const QString surname = first_value(attributes, QStringLiteral("sn"));
    // Given name and surname are used only as a pair. An entry with givenName "Test", no sn and cn
    // "Test User" is greeted by its cn, not by half a name.
    if (m_person_name.isEmpty() && !given_name.isEmpty() && !surname.isEmpty())
        m_person_name = given_name + QLatin1Char(' ') + surname;
    if (m_person_name.isEmpty())
        m_person_name = first_value(attributes, QStringLiteral("cn"));
    // Turns line breaks and runs of blanks into single blanks, so that the greeting stays on one
    // line of the mail.
    m_person_name = m_person_name.simplified();
    // Needs the names and the address read above, since the labels and the initial tick are made
    // from them.
    _build_ui();
    m_busy = new BusyWait(this);
    // Comes last because it reads the length box and writes to the password field and the preview.
    _generate_password();
}

// Defined here, where MailWorker is a complete type, because the unique_ptr in m_worker has to be
// able to delete it.
PasswordResetEmailDialog::~PasswordResetEmailDialog() = default;

void PasswordResetEmailDialog::_build_ui() {
    auto* layout = new QVBoxLayout(this);
    layout->setSpacing(15);

    auto* user_group = new QGroupBox(QStringLiteral("Benutzerinformationen"), this);
    auto* user_form = new QFormLayout(user_group);
    auto* dn_label = new QLabel(m_dn, user_group);
    dn_label->setObjectName(QStringLiteral("dn_label"));
    dn_label->setWordWrap(true);
    dn_label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    // A QLabel guesses the format by default; as plain text, a DN that contains angle brackets is
    // shown as it is and not rendered as markup.
    dn_label->setTextFormat(Qt::PlainText);
    user_form->addRow(QStringLiteral("DN:"), dn_label);
    auto* name_label = new QLabel(m_username, user_group);
    name_label->setObjectName(QStringLiteral("username_label"));
    name_label->setTextFormat(Qt::PlainText);
    user_form->addRow(QStringLiteral("Benutzername:"), name_label);
    m_email = new QLineEdit(m_user_email, user_group);
    m_email->setObjectName(QStringLiteral("email_input"));
    m_email->setPlaceholderText(QStringLiteral("E-Mail-Adresse des Benutzers"));
    user_form->addRow(QStringLiteral("E-Mail:"), m_email);
    // Tells what the entry held when the dialog opened. It stays visible when an address is typed
    // in later.
    if (m_user_email.isEmpty()) {
        auto* warning =
            new QLabel(QStringLiteral("⚠️ Keine E-Mail-Adresse im LDAP gefunden!"), user_group);
        warning->setObjectName(QStringLiteral("no_email_label"));
        warning->setStyleSheet(QStringLiteral("color: %1; font-weight: bold;").arg(ORANGE));
        user_form->addRow(warning);
    }
    layout->addWidget(user_group);

    auto* password_group = new QGroupBox(QStringLiteral("Neues Passwort"), this);
    auto* password_box = new QVBoxLayout(password_group);
    auto* length_row = new QHBoxLayout();
    length_row->addWidget(new QLabel(QStringLiteral("Passwortlänge:"), password_group));
    m_length = new QSpinBox(password_group);
    m_length->setObjectName(QStringLiteral("length_spin"));
    m_length->setRange(12, 32);
    // Set before the signal is connected, so the first password comes from the constructor and is
    // not generated twice.
    m_length->setValue(16);
    length_row->addWidget(m_length);
    length_row->addStretch();
    password_box->addLayout(length_row);
    auto* field_row = new QHBoxLayout();
    m_password_field = new QLineEdit(password_group);
    m_password_field->setObjectName(QStringLiteral("password_field"));
    // The field only displays m_password. Text edited here would not reach the hash or the mail.
    m_password_field->setReadOnly(true);
    QFont mono(QStringLiteral("monospace"));
    mono.setStyleHint(QFont::Monospace);
    mono.setPointSize(12);
    m_password_field->setFont(mono);
    m_regenerate = new QPushButton(QStringLiteral("🔄 Neu"), password_group);
    m_regenerate->setObjectName(QStringLiteral("regenerate_button"));
    m_regenerate->setToolTip(QStringLiteral("Neues Passwort generieren"));
    m_copy = new QPushButton(QStringLiteral("📋 Kopieren"), password_group);
    m_copy->setObjectName(QStringLiteral("copy_button"));
    m_copy->setToolTip(QStringLiteral("Passwort in Zwischenablage kopieren"));
    field_row->addWidget(m_password_field, 1);
    field_row->addWidget(m_regenerate);
    field_row->addWidget(m_copy);
    password_box->addLayout(field_row);
    auto* hint =
        new QLabel(QStringLiteral("Das Passwort wird als SSHA-Hash im LDAP gespeichert."), password_group);
    hint->setStyleSheet(QStringLiteral("color: #7f8c8d; font-size: 10px;"));
    password_box->addWidget(hint);
    layout->addWidget(password_group);

    auto* preview_group = new QGroupBox(QStringLiteral("E-Mail-Vorschau"), this);
    auto* preview_box = new QVBoxLayout(preview_group);
    m_preview = new QPlainTextEdit(preview_group);
    m_preview->setObjectName(QStringLiteral("preview_text"));
    m_preview->setReadOnly(true);
    m_preview->setMaximumHeight(150);
    preview_box->addWidget(m_preview);
    layout->addWidget(preview_group);

    m_send = new QCheckBox(QStringLiteral("E-Mail an Benutzer senden"), this);
    m_send->setObjectName(QStringLiteral("send_check"));
    // Ticked only if the entry has an address. As the signal is connected further down, this does
    // not run _on_send_toggled.
    m_send->setChecked(!m_user_email.isEmpty());
    layout->addWidget(m_send);

    auto* buttons = new QHBoxLayout();
    buttons->addStretch();
    m_reset = new QPushButton(QStringLiteral("🔑 Passwort zurücksetzen"), this);
    m_reset->setObjectName(QStringLiteral("reset_button"));
    m_reset->setDefault(true);
    m_cancel = new QPushButton(QStringLiteral("Abbrechen"), this);
    m_cancel->setObjectName(QStringLiteral("cancel_button"));
    buttons->addWidget(m_reset);
    buttons->addWidget(m_cancel);
    layout->addLayout(buttons);

    m_status = new QLabel(this);
    m_status->setObjectName(QStringLiteral("status_label"));
    m_status->setWordWrap(true);
    layout->addWidget(m_status);

    // Changing the length generates a new password at once, so the field matches the number shown.
    // Qt drops the new value of the box, because the slot takes no arguments.
    connect(m_length, &QSpinBox::valueChanged, this, &PasswordResetEmailDialog::_generate_password);
    connect(m_regenerate, &QPushButton::clicked, this, &PasswordResetEmailDialog::_generate_password);
    connect(m_copy, &QPushButton::clicked, this, &PasswordResetEmailDialog::_copy_password);
    connect(m_send, &QCheckBox::toggled, this, &PasswordResetEmailDialog::_on_send_toggled);
    connect(m_reset, &QPushButton::clicked, this, &PasswordResetEmailDialog::_reset_password);
    // Goes to the overridden reject, which decides whether the dialog may close and with which
    // result.
    connect(m_cancel, &QPushButton::clicked, this, &PasswordResetEmailDialog::reject);
}

void PasswordResetEmailDialog::_generate_password() {
    // The written password is the one the user gets; it is not replaced afterwards.
    if (m_written)
        return;
    // m_password is set first, since _update_preview reads it to build the text.
    m_password = SecurePasswordGenerator::generate(m_length->value());
    m_password_field->setText(m_password);
    _update_preview();
}

void PasswordResetEmailDialog::_update_preview() {
    // Uses the same email_body as the real mail, so the preview shows its wording, with the
    // password in plain text.
    m_preview->setPlainText(email_body(m_person_name, m_username,
                                       m_password.isEmpty() ? QStringLiteral("***") : m_password,
                                       config().get_smtp_settings().organization));
}

void PasswordResetEmailDialog::_set_status(const QString& text, const QString& color) {
    m_status->setText(text);
    // An empty colour removes the style again, so a plain status does not inherit the colour of
    // the last one.
    m_status->setStyleSheet(color.isEmpty() ? QString() : QStringLiteral("color: %1;").arg(color));
    // Paints immediately. Without it the text would wait for the event loop, which the step
    // announced by the status may hold up.
    m_status->repaint();
}

void PasswordResetEmailDialog::_on_send_toggled(bool checked) {
    // Only a hint while the user is still filling in the form; _reset_password is where a missing
    // address stops the process.
    if (checked && m_email->text().trimmed().isEmpty())
        _set_status(QStringLiteral("⚠️ Bitte geben Sie eine E-Mail-Adresse ein."), ORANGE);
}

void PasswordResetEmailDialog::_copy_password() {
    QApplication::clipboard()->setText(m_password);
    _set_status(QStringLiteral("✅ Passwort in Zwischenablage kopiert!"), GREEN);
}

void PasswordResetEmailDialog::_set_busy(bool busy) {
    // The length box and the regenerate button are not listed, because they are already disabled
    // for good once a mail is sent. Copying stays possible during the sending.
    for (QWidget* widget : std::initializer_list<QWidget*>{m_reset, m_cancel, m_send, m_email})
        widget->setEnabled(!busy);
}

void PasswordResetEmailDialog::reject() {
    // Qt also routes the Escape key and closing the window through reject, so none of these ends
    // the dialog while a mail is on its way.
    if (is_sending())
        return;
    // The directory has already changed, so the caller must not be told that the dialog was
    // cancelled.
    if (m_written) {
        accept();
        return;
    }
    QDialog::reject();
}

// Everything that can be checked locally comes before the write, so a missing or malformed address
// leaves the old password in place. Repeated calls are harmless to the directory: a password
// already written is not written again.
void PasswordResetEmailDialog::_reset_password() {
    if (is_sending())
        return;
    const QString email = m_email->text().trimmed();
    const bool send = m_send->isChecked();
    if (send && email.isEmpty()) {
        prompts().warning(this, QStringLiteral("E-Mail fehlt"),
                          QStringLiteral("Bitte geben Sie eine E-Mail-Adresse ein oder deaktivieren Sie den "
                                         "E-Mail-Versand."));
        return;
    }
    // One plain address: a line break or a comma would add headers or recipients of the password.
    if (send && !is_valid_mail_address(email)) {
        prompts().warning(this, QStringLiteral("Ungültige E-Mail-Adresse"),
                          QStringLiteral("Bitte geben Sie eine gültige E-Mail-Adresse ein."));
        return;
    }
    // The second half runs only if nothing has been written yet. When it fails or is cancelled,
    // the dialog stays open.
    if (!m_written && !_write_password())
        return;
    // _send_mail returns before the mail is out; closing the dialog is then left to
    // _on_mail_finished or _report_mail_failure.
    if (send) {
        _send_mail(email);
        return;
    }
    // Without a mail this message is how the administrator learns that the password is in force,
    // so it repeats it in plain text.
    prompts().information(
        this, QStringLiteral("Passwort zurückgesetzt"),
        QStringLiteral("Das Passwort wurde erfolgreich zurückgesetzt.\n\nNeues Passwort:\n%1\n\n"
                       "Bitte teilen Sie dieses Passwort dem Benutzer mit.")
            .arg(m_password));
    accept();
}

// Returns true only when the server has confirmed the change. Each kind of failure, be it no
// connection, a refusal or an exception, is turned into a text in error and reported in one place
// below.
bool PasswordResetEmailDialog::_write_password() {
    _set_status(QStringLiteral("⏳ Setze Passwort im LDAP..."), BLUE);
    QString error;
    try {
        if (!m_client) {
            error = QStringLiteral("Keine aktive Verbindung zum LDAP-Server.");
        } else {
            // Replace removes all earlier userPassword values and creates the attribute if it is
            // missing. Only the hash goes to the directory; the plain text stays in m_password for
            // the mail and the messages.
            const ChangeSet change{m_dn,
                                   {Change{ChangeOperation::Replace,
                                           QStringLiteral("userPassword"),
                                           {LdapValue(SSHAHasher::hash_password(m_password))}}}};
            // The lambda captures copies of the client pointer and the change, so the work does
            // not reach into the dialog's members. The optional is empty when the user cancels the
            // wait.
            const std::optional<LdapResult> result = m_busy->call(
                QStringLiteral("Setze Passwort..."), [client = m_client, change](const BackgroundTask::Job&) {
                    return client->modify_entry(change);
                });
            // Cancelled: the server may still set it; nothing is sent by mail.
            if (!result) {
                _set_status({});
                // m_written stays false, so another click on the reset button writes again, with
                // the same password unless a new one was generated.
                return false;
            }
            if (!result->ok())
                error = QStringLiteral("LDAP-Modifikation fehlgeschlagen (%1)").arg(result->text());
        }
    } catch (const LDAPError& e) {
        error = e.message();
    } catch (const std::exception& e) {
        error = QString::fromUtf8(e.what());
    }
    // An empty text stands for success at this point.
    if (!error.isEmpty()) {
        qCCritical(lc_password_reset_email_dialog).noquote()
            << QStringLiteral("Fehler beim Setzen des Passworts: %1").arg(error);
        _set_status({});
        prompts().critical(this, QStringLiteral("Fehler"),
                           QStringLiteral("Passwort konnte nicht gesetzt werden:\n\n%1").arg(error));
        return false;
    }
    qCInfo(lc_password_reset_email_dialog).noquote()
        << QStringLiteral("Passwort für %1 wurde zurückgesetzt").arg(m_dn);
    // From here on _generate_password returns at once, reject accepts and _reset_password skips
    // the write. The two controls below are disabled to show the same thing to the user.
    m_written = true;
    m_length->setEnabled(false);
    m_regenerate->setEnabled(false);
    return true;
}

void PasswordResetEmailDialog::_send_mail(const QString& email) {
    const SmtpSettings settings = config().get_smtp_settings();
    // By now the password has been changed, so a missing mail server cannot simply stop the
    // process. It is handled like a failed mail, which still shows the password to the
    // administrator.
    if (settings.server.trimmed().isEmpty()) {
        _report_mail_failure(QStringLiteral(
            "SMTP-Server nicht konfiguriert. Bitte konfigurieren Sie die SMTP-Einstellungen."));
        return;
    }
    const QString body = email_body(m_person_name, m_username, m_password, settings.organization);
    _set_status(QStringLiteral("⏳ Sende E-Mail..."), BLUE);
    // Locked before the worker starts, so the address and the buttons cannot change while the mail
    // is being sent.
    _set_busy(true);
    m_worker = std::make_unique<MailWorker>(
        settings, MailMessage{settings.sender.trimmed(), email, EMAIL_SUBJECT, body});
    // Connected before the job starts, so that its result cannot be missed. The address is
    // captured by value, because the lambda runs after this method has returned.
    connect(m_worker.get(), &MailWorker::mail_finished, this,
            [this, email](const MailResult& result) { _on_mail_finished(result, email); });
    m_worker->start_job();
}

void PasswordResetEmailDialog::_on_mail_finished(const MailResult& result, const QString& email) {
    // The worker may still be finishing when its result arrives, so it is waited for before it is
    // destroyed.
    m_worker->wait();
    m_worker.reset();
    _set_busy(false);
    // A failed mail takes the other way out: _report_mail_failure shows the password and closes
    // the dialog itself, hence the return.
    if (!result.ok()) {
        _report_mail_failure(result.text());
        return;
    }
    qCInfo(lc_password_reset_email_dialog).noquote()
        << QStringLiteral("Passwort-Reset-E-Mail an %1 gesendet").arg(email);
    _set_status(QStringLiteral("✅ E-Mail gesendet"), GREEN);
    prompts().information(
        this, QStringLiteral("Erfolg"),
        QStringLiteral("Das Passwort wurde zurückgesetzt und eine E-Mail an %1 gesendet.").arg(email));
    accept();
}

// Reached only after the password has been written. The directory holds just a hash, so the plain
// text is shown here and offered for copying before the dialog and its copy are gone.
void PasswordResetEmailDialog::_report_mail_failure(const QString& error) {
    qCCritical(lc_password_reset_email_dialog).noquote()
        << QStringLiteral("Fehler beim E-Mail-Versand: %1").arg(error);
    _set_status(QStringLiteral("⚠️ E-Mail-Versand fehlgeschlagen"), ORANGE);
    const auto answer = prompts().warning(
        this, QStringLiteral("E-Mail-Versand fehlgeschlagen"),
        QStringLiteral("Das Passwort wurde erfolgreich zurückgesetzt, aber die E-Mail konnte nicht gesendet "
                       "werden:\n\n%1\n\nDas neue Passwort lautet:\n%2\n\nMöchten Sie das Passwort in die "
                       "Zwischenablage kopieren?")
            .arg(error, m_password),
        QMessageBox::Yes | QMessageBox::No);
    if (answer == QMessageBox::Yes)
        _copy_password();
    // Accepted whatever the answer, since the password was changed even though the mail failed.
    accept();
}
