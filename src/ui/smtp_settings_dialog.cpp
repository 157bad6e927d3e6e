/*
 * Lets the user edit, test and save the settings for sending mail over SMTP. The constructor
 * builds the fields and fills them from the configuration; changes to the port or the TLS box
 * update a label that names the kind of encryption. Saving checks the input and stores it, and
 * closes the dialog if both succeed. Testing passes the values now in the fields to a MailWorker
 * without storing them, and the result comes back by signal. Both paths read the port through the
 * same parser.
 */
#include "ui/smtp_settings_dialog.h"

#include "config.h"
#include "ui/prompts.h"
#include "utils/mailer.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QLoggingCategory>
#include <QPushButton>
#include <QVBoxLayout>

namespace {
Q_LOGGING_CATEGORY(lc_smtp_settings_dialog, "ui.smtp_settings_dialog")

const QString INPUT_ERROR = QStringLiteral("Eingabefehler");

// The port as typed (trimmed), or no value with the reason in *error.
std::optional<int> parse_port(const QString& text, QString* error) {
    // toInt reports failure through ok, since its return value 0 could also be a typed number. "
    // 587 " gives 587, while an empty field or "587a" gives no value; *error is written in the
    // failing case alone.
    bool ok = false;
    const int port = text.trimmed().toInt(&ok, 10);
    if (!ok) {
        *error = QStringLiteral("'%1' ist keine gültige ganze Zahl").arg(text.trimmed());
        return std::nullopt;
    }
    return port;
}
} // namespace

// The order matters: _load_settings writes into widgets that _build_ui creates, and the
// connections made there already react to the values being filled in.
SmtpSettingsDialog::SmtpSettingsDialog(QWidget* parent) : ResizableDialog(parent) {
    setObjectName(QStringLiteral("smtp_settings_dialog"));
    setWindowTitle(QStringLiteral("SMTP-Einstellungen"));
    setModal(true);
    setMinimumSize(500, 300);
    _build_ui();
    _load_settings();
}

// Defined in this file, where MailWorker is a complete type, which the smart pointer m_worker
// needs in order to destroy it.
SmtpSettingsDialog::~SmtpSettingsDialog() = default;

void SmtpSettingsDialog::_build_ui() {
    auto* layout = new QVBoxLayout(this);
    // Adds a caption and its input to the layout at once, so the order of the calls is the order
    // on screen.
    auto add_field = [&](const QString& label, const char* name,
                         QLineEdit::EchoMode mode = QLineEdit::Normal) {
        layout->addWidget(new QLabel(label, this));
        auto* field = new QLineEdit(this);
        field->setObjectName(QString::fromLatin1(name));
        field->setEchoMode(mode);
        layout->addWidget(field);
        return field;
    };
    m_server = add_field(QStringLiteral("SMTP-Server:"), "server_input");
    m_port = add_field(QStringLiteral("Port:"), "port_input");
    m_tls = new QCheckBox(QStringLiteral("TLS verwenden"), this);
    m_tls->setObjectName(QStringLiteral("tls_check"));
    layout->addWidget(m_tls);
    // Which kind of TLS the port means: STARTTLS (587, 25) or TLS from the start (465).
    m_tls_mode = new QLabel(this);
    m_tls_mode->setObjectName(QStringLiteral("tls_mode_label"));
    m_tls_mode->setWordWrap(true);
    layout->addWidget(m_tls_mode);
    // Both signals also fire when _load_settings changes the values in code. Setting the port text
    // into the empty field is enough to fill the label, even if the TLS box stays unchecked.
    connect(m_tls, &QCheckBox::toggled, this, &SmtpSettingsDialog::_show_tls_mode);
    connect(m_port, &QLineEdit::textChanged, this, &SmtpSettingsDialog::_show_tls_mode);
    m_user = add_field(QStringLiteral("Benutzername:"), "user_input");
    m_password = add_field(QStringLiteral("Passwort:"), "password_input", QLineEdit::Password);
    m_sender = add_field(QStringLiteral("Absender E-Mail-Adresse:"), "sender_input");
    // Signs the mails to users, so that they know where a mail comes from.
    m_organization = add_field(QStringLiteral("Organisation oder System (Absender der E-Mails an Benutzer):"),
                               "organization_input");
    m_organization->setPlaceholderText(QStringLiteral("z.B. Beispiel GmbH – IT-Service"));
    layout->addStretch();

    auto* buttons = new QHBoxLayout();
    m_test = new QPushButton(QStringLiteral("Verbindung testen"), this);
    m_test->setObjectName(QStringLiteral("test_button"));
    auto* save = new QPushButton(QStringLiteral("Speichern"), this);
    save->setObjectName(QStringLiteral("save_button"));
    auto* cancel = new QPushButton(QStringLiteral("Abbrechen"), this);
    cancel->setObjectName(QStringLiteral("cancel_button"));
    buttons->addWidget(m_test);
    buttons->addStretch();
    buttons->addWidget(save);
    buttons->addWidget(cancel);
    layout->addLayout(buttons);

    connect(m_test, &QPushButton::clicked, this, &SmtpSettingsDialog::_test_connection);
    // Save goes to the overridden accept(), so the dialog closes only after the input has been
    // checked and stored.
    connect(save, &QPushButton::clicked, this, &SmtpSettingsDialog::accept);
    connect(cancel, &QPushButton::clicked, this, &SmtpSettingsDialog::reject);
}

// Puts the two inputs into a temporary SmtpSettings and asks implicit_tls(), so the label uses the
// settings' own rule instead of a second copy of it.
void SmtpSettingsDialog::_show_tls_mode() {
    QString error;
    const std::optional<int> port = parse_port(m_port->text(), &error);
    SmtpSettings settings;
    settings.use_tls = m_tls->isChecked();
    // The slot runs on each keystroke, when the port may be empty or incomplete. 0 then stands in
    // and no warning is shown.
    settings.port = port.value_or(0);
    if (!settings.use_tls)
        m_tls_mode->setText(
            QStringLiteral("Unverschlüsselt: Anmeldung nur bei einem Server auf diesem Rechner"));
    else if (settings.implicit_tls())
        m_tls_mode->setText(
            QStringLiteral("TLS ab Verbindungsbeginn (SMTPS, Port %1)").arg(SmtpSettings::IMPLICIT_TLS_PORT));
    else
        m_tls_mode->setText(QStringLiteral("STARTTLS (üblich Port 587); Port %1: TLS ab Verbindungsbeginn")
                                .arg(SmtpSettings::IMPLICIT_TLS_PORT));
}

void SmtpSettingsDialog::_load_settings() {
    const SmtpSettings settings = config().get_smtp_settings();
    m_server->setText(settings.server);
    m_port->setText(QString::number(settings.port));
    m_tls->setChecked(settings.use_tls);
    m_user->setText(settings.user);
    m_password->setText(settings.password);
    m_sender->setText(settings.sender);
    m_organization->setText(settings.organization);
}

// Checks port, server and sender in turn. The first failure shows one warning and returns, which
// leaves the dialog open with the input intact.
void SmtpSettingsDialog::accept() {
    QString error;
    const std::optional<int> port = parse_port(m_port->text(), &error);
    const QString server = m_server->text().trimmed();
    const QString sender = m_sender->text().trimmed();
    if (!port) {
        prompts().warning(this, INPUT_ERROR, QStringLiteral("Bitte geben Sie einen gültigen Port an."));
        return;
    }
    if (server.isEmpty()) {
        prompts().warning(this, INPUT_ERROR, QStringLiteral("Bitte geben Sie einen SMTP-Server an."));
        return;
    }
    if (sender.isEmpty()) {
        prompts().warning(this, INPUT_ERROR,
                          QStringLiteral("Bitte geben Sie eine Absender-E-Mail-Adresse an."));
        return;
    }
    // The sender goes into the From header: one plain address only.
    if (!is_valid_mail_address(sender)) {
        prompts().warning(this, INPUT_ERROR,
                          QStringLiteral("Bitte geben Sie eine gültige E-Mail-Adresse ein."));
        return;
    }
    // User name, server and sender are trimmed, but the password is passed exactly as typed
    // because spaces can belong to it. simplified() also collapses inner whitespace, so "  IT
    // Service " is stored as "IT Service". A false result keeps the dialog open.
    if (!config().set_smtp_settings(server, *port, m_user->text().trimmed(), m_password->text(), sender,
                                    m_tls->isChecked(), m_organization->text().simplified())) {
        prompts().warning(this, QStringLiteral("Fehler"),
                          QStringLiteral("Das Passwort konnte nicht im Schlüsselbund gespeichert werden."));
        return;
    }
    ResizableDialog::accept();
}

// Tests what is in the fields now, saved or not. The sender is not needed, as no mail is sent.
void SmtpSettingsDialog::_test_connection() {
    if (is_testing())
        return;
    QString error;
    const std::optional<int> port = parse_port(m_port->text(), &error);
    if (!port) {
        // The log gets the parser's exact reason, while the user sees a general request for a
        // valid port.
        qCWarning(lc_smtp_settings_dialog).noquote() << QStringLiteral("Ungültiger Port: %1").arg(error);
        prompts().warning(this, INPUT_ERROR, QStringLiteral("Bitte geben Sie einen gültigen Port an."));
        return;
    }
    SmtpSettings settings;
    settings.server = m_server->text().trimmed();
    if (settings.server.isEmpty()) {
        prompts().warning(this, INPUT_ERROR, QStringLiteral("Bitte geben Sie einen SMTP-Server an."));
        return;
    }
    settings.port = *port;
    settings.user = m_user->text().trimmed();
    settings.password = m_password->text();
    settings.use_tls = m_tls->isChecked();
    // Disabled until _on_test_finished, so a second click cannot replace the worker of a running
    // test.
    m_test->setEnabled(false);
    m_test->setText(QStringLiteral("⏳ Teste Verbindung..."));
    // The empty optional takes the place of a mail, which makes this a connection test. The signal
    // is connected before the job starts so that a quick result is not missed.
    m_worker = std::make_unique<MailWorker>(settings, std::nullopt);
    connect(m_worker.get(), &MailWorker::mail_finished, this, &SmtpSettingsDialog::_on_test_finished);
    m_worker->start_job();
}

// Waits for the worker and releases it before the button is enabled again, so a new test starts
// with m_worker empty. The message box comes last, when the dialog is already back in its normal
// state.
void SmtpSettingsDialog::_on_test_finished(const MailResult& result) {
    m_worker->wait();
    m_worker.reset();
    m_test->setEnabled(true);
    m_test->setText(QStringLiteral("Verbindung testen"));
    if (result.ok()) {
        prompts().information(this, QStringLiteral("Verbindungstest"),
                              QStringLiteral("Die Verbindung zum SMTP-Server war erfolgreich!"));
        return;
    }
    // A protocol error is worded as a problem during the test, other failures as a failed
    // connection. The same text goes to the log and to the user.
    const QString text =
        result.kind == MailResult::Kind::Protocol
            ? QStringLiteral("Fehler beim Testen der SMTP-Verbindung: %1").arg(result.error)
            : QStringLiteral("Die Verbindung zum SMTP-Server ist fehlgeschlagen: %1").arg(result.error);
    qCCritical(lc_smtp_settings_dialog).noquote() << text;
    prompts().critical(this, QStringLiteral("Fehler"), text);
}
