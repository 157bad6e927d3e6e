/*
 * Lets the user enter, load, save, delete and test the settings of an LDAP connection. A chosen
 * profile goes from connection_manager into the form, and get_connection_params() reads the form
 * back for both the connection test and the save in accept(). The server URI and the port field
 * follow each other through their change signals, with m_syncing_port keeping one handler from
 * setting off the other. Calls that may wait for the credential store run inside a BusyScope; its
 * m_busy flag makes the load, delete, test and OK handlers return at once and turns reject() into
 * the end of that wait.
 */
#include "ui/connection_dialog.h"

#include "ldap/connection_test.h"
#include "ui/prompts.h"
#include "utils/secret_store.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QCompleter>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QLoggingCategory>
#include <QPushButton>
#include <QSignalBlocker>
#include <QSpinBox>
#include <QStringListModel>
#include <QVBoxLayout>

#include <nlohmann/json.hpp>

namespace {
Q_LOGGING_CATEGORY(lc_connection_dialog, "ui.connection_dialog")

const QString ERROR_TITLE = QStringLiteral("Fehler");

// Whether the stored profile carries a value of the given JSON kind under `key` (a JSON null,
// as written for "no CA file", is no value).
bool has_value(const Json* profile, const char* key, Json::value_t kind) {
    // The kind must match exactly: text stored where a boolean is expected counts as absent, just
    // like a missing key or a missing profile.
    if (!profile)
        return false;
    const auto it = profile->find(key);
    return it != profile->end() && it->type() == kind;
}

// Where the port of a URI's host part sits. The host part runs from after "://" to the first
// "/"; an IPv6 address in brackets may itself contain ":".
struct PortSpan {
    qsizetype host_end = 0; // end of the host part (start of a path, or the end)
    qsizetype colon = -1;   // the ":" before the port, -1 when there is none
};

PortSpan port_span(const QString& uri) {
    const qsizetype scheme_end = uri.indexOf(QStringLiteral("://"));
    const qsizetype host_start = scheme_end < 0 ? 0 : scheme_end + 3;
    PortSpan span;
    span.host_end = uri.indexOf(QLatin1Char('/'), host_start);
    if (span.host_end < 0)
        span.host_end = uri.size();
    qsizetype search_from = host_start;
    if (uri.mid(host_start, 1) == QLatin1String("[")) {
        const qsizetype bracket = uri.indexOf(QLatin1Char(']'), host_start);
        // With the bracket unclosed, or closed only after the first "/", a port cannot be told
        // from the address, so colon stays -1.
        if (bracket < 0 || bracket > span.host_end)
            return span;
        search_from = bracket;
    }
    const qsizetype colon = uri.lastIndexOf(QLatin1Char(':'), span.host_end - 1);
    if (colon >= search_from)
        span.colon = colon;
    return span;
}

bool is_ldapi(const QString& uri) {
    return uri.startsWith(QLatin1String("ldapi://"), Qt::CaseInsensitive);
}

int default_port(const QString& uri) {
    // Every scheme but ldaps counts as 389, also a URI that has no scheme yet.
    // _on_server_changed() relies on there being just these two defaults.
    return uri.startsWith(QLatin1String("ldaps://"), Qt::CaseInsensitive) ? 636 : 389;
}

// The URI's port when it has a valid one (1 to 65535).
std::optional<int> uri_port(const QString& uri) {
    const PortSpan span = port_span(uri);
    if (span.colon < 0)
        return std::nullopt;
    bool ok = false;
    const int port = QStringView(uri).mid(span.colon + 1, span.host_end - span.colon - 1).toInt(&ok);
    if (!ok || port < 1 || port > 65535)
        return std::nullopt;
    return port;
}

// The URI with its port replaced, added after the host, or (no value) removed; a lone trailing
// "/" is dropped when a port is added.
QString with_uri_port(const QString& uri, std::optional<int> port) {
    const PortSpan span = port_span(uri);
    const qsizetype host_end = span.colon >= 0 ? span.colon : span.host_end;
    QString rest = uri.mid(span.host_end);
    if (port && span.colon < 0 && rest == QLatin1String("/"))
        rest.clear();
    return uri.left(host_end) + (port ? QStringLiteral(":%1").arg(*port) : QString()) + rest;
}
} // namespace

// Disables the dialog's buttons and the profile list for the lifetime of one credential store
// call and puts each back as it was, shows the waiting row with "Abbrechen" and lets the store
// wait long enough for the user to unlock it; nested scopes leave the outer one in charge.
class ConnectionDialog::BusyScope {
public:
    // m_outer takes the flag's value before it is set below, so an inner scope sees true and both
    // its constructor and its destructor do nothing.
    explicit BusyScope(ConnectionDialog& dialog) : m_dialog(dialog), m_outer(dialog.m_busy) {
        if (m_outer)
            return;
        m_dialog.m_busy = true;
        for (QWidget* widget : controls()) {
            // This attribute tells whether the widget was disabled itself. isEnabled() would also
            // be false when merely a parent is disabled, and the widget would then be left
            // disabled for good after the scope.
            m_was_enabled.append(!widget->testAttribute(Qt::WA_ForceDisabled));
            widget->setEnabled(false);
        }
        // The old timeout must be read before it is replaced. It is put back in the destructor, so
        // the long wait holds only for calls made inside a scope.
        m_timeout_ms = secret_store().timeout_ms();
        secret_store().set_timeout_ms(KEYRING_WAIT_MS);
        m_dialog.m_keyring_wait_row->show();
    }
    ~BusyScope() {
        if (m_outer)
            return;
        secret_store().set_timeout_ms(m_timeout_ms);
        m_dialog.m_keyring_wait_row->hide();
        const QList<QWidget*> widgets = controls();
        // The saved states are matched by position, so controls() has to return the same widgets
        // in the same order both times.
        for (qsizetype i = 0; i < widgets.size(); ++i)
            widgets[i]->setEnabled(m_was_enabled.value(i, true));
        m_dialog.m_busy = false;
    }
    BusyScope(const BusyScope&) = delete;
    BusyScope& operator=(const BusyScope&) = delete;

private:
    // The widgets locked during a wait. The cancel button of the waiting row is left out on
    // purpose, as it has to stay usable.
    QList<QWidget*> controls() const {
        return {m_dialog.m_button_box, m_dialog.m_connection_combo, m_dialog.m_load_button,
                m_dialog.m_delete_button, m_dialog.m_test_button};
    }

    ConnectionDialog& m_dialog;
    const bool m_outer;
    QList<bool> m_was_enabled;
    int m_timeout_ms = 0;
};

ConnectionDialog::ConnectionDialog(QWidget* parent) : ResizableDialog(parent, 0.5, 0.3) {
    setObjectName(QStringLiteral("connection_dialog"));
    setWindowTitle(QStringLiteral("Mit LDAP-Server verbinden"));
    setModal(true);
    // The order matters: the widgets must exist before they are filled, and
    // _populate_connections() keeps the combo box silent, so the form gets its first values only
    // from _reset_form().
    _build_ui();
    _populate_connections();
    _reset_form();
}

void ConnectionDialog::_build_ui() {
    auto* layout = new QVBoxLayout(this);

    m_connections_group = new QGroupBox(QStringLiteral("Gespeicherte Verbindungen"), this);
    m_connections_group->setObjectName(QStringLiteral("connections_group"));
    auto* saved_row = new QHBoxLayout(m_connections_group);
    m_connection_combo = new QComboBox(m_connections_group);
    m_connection_combo->setObjectName(QStringLiteral("connection_combo"));
    m_load_button = new QPushButton(QStringLiteral("Laden"), m_connections_group);
    m_load_button->setObjectName(QStringLiteral("load_button"));
    m_delete_button = new QPushButton(QStringLiteral("Löschen"), m_connections_group);
    m_delete_button->setObjectName(QStringLiteral("delete_button"));
    saved_row->addWidget(m_connection_combo, 1);
    saved_row->addWidget(m_load_button);
    saved_row->addWidget(m_delete_button);
    layout->addWidget(m_connections_group);

    auto* form = new QFormLayout();
    const auto form_label = [this](const QString& text, const char* name) {
        auto* label = new QLabel(text, this);
        label->setObjectName(QString::fromLatin1(name));
        return label;
    };
    m_server_input = new QLineEdit(this);
    m_server_input->setObjectName(QStringLiteral("server_input"));
    form->addRow(form_label(QStringLiteral("Server-URI:"), "server_label"), m_server_input);

    auto* port_row = new QHBoxLayout();
    m_port_check = new QCheckBox(QStringLiteral("Port:"), this);
    m_port_check->setObjectName(QStringLiteral("port_check"));
    m_port_spin = new QSpinBox(this);
    m_port_spin->setObjectName(QStringLiteral("port_spin"));
    // The same range that uri_port() accepts, so a port taken from the URI always fits the field
    // without being clamped.
    m_port_spin->setRange(1, 65535);
    port_row->addWidget(m_port_check);
    port_row->addWidget(m_port_spin);
    port_row->addStretch(1);
    form->addRow(QString(), port_row);

    m_tls_check = new QCheckBox(QStringLiteral("TLS/SSL verwenden"), this);
    m_tls_check->setObjectName(QStringLiteral("tls_check"));
    form->addRow(QString(), m_tls_check);

    // One container for all certificate widgets, so that a single setEnabled() call switches them
    // together with the TLS check box.
    m_tls_block = new QWidget(this);
    m_tls_block->setObjectName(QStringLiteral("tls_block"));
    auto* tls_layout = new QVBoxLayout(m_tls_block);
    tls_layout->setContentsMargins(0, 0, 0, 0);
    m_verify_cert_check = new QCheckBox(QStringLiteral("Zertifikat prüfen"), m_tls_block);
    m_verify_cert_check->setObjectName(QStringLiteral("verify_cert_check"));
    tls_layout->addWidget(m_verify_cert_check);
    auto* ca_row = new QHBoxLayout();
    auto* ca_label = new QLabel(QStringLiteral("CA-Zertifikat:"), m_tls_block);
    ca_label->setObjectName(QStringLiteral("ca_cert_label"));
    m_ca_cert_input = new QLineEdit(m_tls_block);
    m_ca_cert_input->setObjectName(QStringLiteral("ca_cert_input"));
    m_browse_button = new QPushButton(QStringLiteral("Durchsuchen..."), m_tls_block);
    m_browse_button->setObjectName(QStringLiteral("browse_button"));
    ca_row->addWidget(ca_label);
    ca_row->addWidget(m_ca_cert_input, 1);
    ca_row->addWidget(m_browse_button);
    tls_layout->addLayout(ca_row);
    form->addRow(QString(), m_tls_block);

    m_bind_dn_input = new QLineEdit(this);
    m_bind_dn_input->setObjectName(QStringLiteral("bind_dn_input"));
    m_bind_dn_input->setPlaceholderText(BIND_DN_PLACEHOLDER);
    form->addRow(form_label(QStringLiteral("Bind DN:"), "bind_dn_label"), m_bind_dn_input);

    m_password_input = new QLineEdit(this);
    m_password_input->setObjectName(QStringLiteral("password_input"));
    m_password_input->setEchoMode(QLineEdit::Password);
    form->addRow(form_label(QStringLiteral("Passwort:"), "password_label"), m_password_input);

    m_base_dn_input = new QLineEdit(this);
    m_base_dn_input->setObjectName(QStringLiteral("base_dn_input"));
    form->addRow(form_label(QStringLiteral("Basis-DN:"), "base_dn_label"), m_base_dn_input);

    m_timeout_spin = new QSpinBox(this);
    m_timeout_spin->setObjectName(QStringLiteral("timeout_spin"));
    m_timeout_spin->setRange(1, 300);
    m_timeout_spin->setSuffix(QStringLiteral(" Sekunden"));
    form->addRow(form_label(QStringLiteral("Timeout:"), "timeout_label"), m_timeout_spin);

    auto* save_row = new QHBoxLayout();
    m_save_check = new QCheckBox(QStringLiteral("Verbindungseinstellungen speichern"), this);
    m_save_check->setObjectName(QStringLiteral("save_check"));
    m_connection_name_input = new QLineEdit(this);
    m_connection_name_input->setObjectName(QStringLiteral("connection_name_input"));
    m_connection_name_input->setPlaceholderText(QStringLiteral("Verbindungsname"));
    save_row->addWidget(m_save_check);
    save_row->addWidget(m_connection_name_input, 1);
    form->addRow(QString(), save_row);
    layout->addLayout(form);

    auto* test_row = new QHBoxLayout();
    m_test_button = new QPushButton(QStringLiteral("🔌 Verbindung testen"), this);
    m_test_button->setObjectName(QStringLiteral("test_button"));
    m_test_result_label = new QLabel(this);
    m_test_result_label->setObjectName(QStringLiteral("test_result_label"));
    // The label shows error texts and names that come from the server; as plain text, a "<" in
    // them is not read as markup.
    m_test_result_label->setTextFormat(Qt::PlainText);
    test_row->addWidget(m_test_button);
    test_row->addWidget(m_test_result_label, 1);
    layout->addLayout(test_row);

    // Shown only while the credential store is asked (it may wait for its own unlock prompt).
    m_keyring_wait_row = new QWidget(this);
    m_keyring_wait_row->setObjectName(QStringLiteral("keyring_wait_row"));
    auto* wait_layout = new QHBoxLayout(m_keyring_wait_row);
    wait_layout->setContentsMargins(0, 0, 0, 0);
    auto* wait_label =
        new QLabel(QStringLiteral("⏳ Warte auf den Schlüsselbund... Falls er nach seinem Passwort fragt, "
                                  "entsperren Sie ihn bitte in seinem eigenen Fenster."),
                   m_keyring_wait_row);
    wait_label->setObjectName(QStringLiteral("keyring_wait_label"));
    wait_label->setWordWrap(true);
    auto* wait_cancel = new QPushButton(QStringLiteral("Abbrechen"), m_keyring_wait_row);
    wait_cancel->setObjectName(QStringLiteral("keyring_cancel_button"));
    connect(wait_cancel, &QPushButton::clicked, this, [] { secret_store().cancel_wait(); });
    wait_layout->addWidget(wait_label, 1);
    wait_layout->addWidget(wait_cancel);
    m_keyring_wait_row->hide();
    layout->addWidget(m_keyring_wait_row);

    m_button_box = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    m_button_box->setObjectName(QStringLiteral("button_box"));
    layout->addWidget(m_button_box);

    // The signals are connected only after every widget is built and has its range. setRange() on
    // a fresh spin box already moves its value from 0 to 1, which would otherwise run the port
    // handler while the form is still empty.
    connect(m_connection_combo, &QComboBox::currentIndexChanged, this,
            &ConnectionDialog::_on_connection_selected);
    connect(m_load_button, &QPushButton::clicked, this, &ConnectionDialog::_on_connection_selected);
    connect(m_delete_button, &QPushButton::clicked, this, &ConnectionDialog::_delete_connection);
    // The port field and the URI agree: a URI with a port sets the field, the field changes the
    // URI's port, and "Port:" unchecked removes it (the field is then disabled).
    connect(m_server_input, &QLineEdit::textChanged, this, &ConnectionDialog::_on_server_changed);
    connect(m_port_spin, &QSpinBox::valueChanged, this, &ConnectionDialog::_on_port_changed);
    connect(m_port_check, &QCheckBox::toggled, this, &ConnectionDialog::_on_port_toggled);
    connect(m_tls_check, &QCheckBox::toggled, m_tls_block, &QWidget::setEnabled);
    connect(m_browse_button, &QPushButton::clicked, this, &ConnectionDialog::_browse_ca_cert);
    connect(m_save_check, &QCheckBox::toggled, m_connection_name_input, &QWidget::setEnabled);
    connect(m_test_button, &QPushButton::clicked, this, &ConnectionDialog::_test_connection);
    connect(m_button_box, &QDialogButtonBox::accepted, this, &ConnectionDialog::accept);
    connect(m_button_box, &QDialogButtonBox::rejected, this, &ConnectionDialog::reject);
}

void ConnectionDialog::_populate_connections() {
    // Rebuilding the list must not load a profile: the form is set by the caller.
    const QSignalBlocker blocker(m_connection_combo);
    m_connection_combo->clear();
    // This entry carries no data, and that is how the handlers tell it from a profile. A profile
    // that happens to have the same text is still recognised, since its name is stored as data as
    // well.
    m_connection_combo->addItem(NEW_CONNECTION_ITEM);
    for (const QString& name : connection_manager.get_connection_names())
        m_connection_combo->addItem(name, name);
    m_connection_combo->setCurrentIndex(0);
}

void ConnectionDialog::_reset_form() {
    m_server_input->setText(DEFAULT_SERVER_URI);
    m_port_check->setChecked(true);
    // Set after the URI, because a default URI without a port would leave a custom value such as
    // 1389 from the previous form in the field.
    m_port_spin->setValue(DEFAULT_PORT);
    m_tls_check->setChecked(false);
    m_verify_cert_check->setChecked(true);
    m_ca_cert_input->clear();
    m_bind_dn_input->clear();
    m_password_input->clear();
    m_base_dn_input->setText(DEFAULT_BASE_DN);
    m_timeout_spin->setValue(DEFAULT_TIMEOUT);
    m_save_check->setChecked(false);
    m_connection_name_input->clear();
    m_password_missing = false;
    // The toggled signals do not fire when a state stays the same.
    m_tls_block->setEnabled(false);
    m_connection_name_input->setEnabled(false);
    _update_port_row();
}

void ConnectionDialog::_on_server_changed(const QString& uri) {
    if (m_syncing_port)
        return;
    // Setting the check box and the field below fires their handlers. Without the flag they would
    // write back into the URI while the user is still typing in it.
    m_syncing_port = true;
    if (const std::optional<int> port = uri_port(uri)) {
        // A URI with a port wins.
        m_port_check->setChecked(true);
        m_port_spin->setValue(*port);
    } else {
        // Without a port the field follows the scheme's default, unless the user chose another.
        const int wanted = default_port(uri);
        const int other = wanted == 636 ? 389 : 636;
        if (m_port_spin->value() == other)
            m_port_spin->setValue(wanted);
    }
    m_syncing_port = false;
    _update_port_row();
}

void ConnectionDialog::_on_port_changed(int port) {
    if (m_syncing_port)
        return;
    const QString uri = m_server_input->text();
    // A URI without a port is left as typed; get_connection_params() adds the field's value to it
    // later. An ldapi URI is not touched, since a colon in it would not start a port.
    if (!uri_port(uri) || is_ldapi(uri))
        return; // appended on connecting
    m_syncing_port = true;
    m_server_input->setText(with_uri_port(uri, port));
    m_syncing_port = false;
}

void ConnectionDialog::_on_port_toggled(bool checked) {
    // The test is for the colon and not for a valid port, so that an unusable one like ":99999" is
    // removed too. Checking the box writes nothing into the URI, it only enables the field.
    if (!m_syncing_port && !checked && port_span(m_server_input->text()).colon >= 0) {
        // No port chosen: the URI keeps none either, so no field is silently ignored.
        m_syncing_port = true;
        m_server_input->setText(with_uri_port(m_server_input->text(), std::nullopt));
        m_syncing_port = false;
    }
    _update_port_row();
}

void ConnectionDialog::_update_port_row() {
    // ldapi:// has no port at all.
    const bool socket = is_ldapi(m_server_input->text());
    // The check mark itself is kept while the row is disabled, so it applies again once the URI is
    // no longer ldapi. Until then get_connection_params() ignores it.
    m_port_check->setEnabled(!socket);
    m_port_spin->setEnabled(!socket && m_port_check->isChecked());
}

void ConnectionDialog::_on_connection_selected() {
    if (m_busy)
        return;
    const QVariant data = m_connection_combo->currentData();
    if (!data.isValid()) {
        _reset_form();
        return;
    }
    _load_connection(data.toString());
}

void ConnectionDialog::_load_connection(const QString& name) {
    std::optional<ConnectionParams> params;
    {
        // The block ends the scope before the warning below; otherwise the waiting row would still
        // be shown and the buttons locked behind the message box.
        const BusyScope busy(*this);
        params = connection_manager.get_connection(name);
    }
    if (!params) {
        const QString message = QStringLiteral("Verbindung '%1' konnte nicht geladen werden.").arg(name);
        qCCritical(lc_connection_dialog).noquote() << message;
        prompts().warning(this, ERROR_TITLE, message);
        return;
    }
    // The raw JSON is needed next to params because it shows whether a value was really stored.
    // The pointer leads into the manager's own data, so nothing may change the profiles before its
    // last use below.
    const auto stored_it = connection_manager.connections->find(name.toStdString());
    const Json* stored = stored_it != connection_manager.connections->end() ? &*stored_it : nullptr;

    const QString server =
        has_value(stored, "server", Json::value_t::string) ? params->server : DEFAULT_SERVER_URI;
    m_server_input->setText(server);
    // A loaded URI is used as stored: "Port:" is checked only when it has a port, which the field
    // then shows (a port the field cannot hold counts as none).
    {
        const QSignalBlocker block_check(m_port_check);
        // With its signal let through, unchecking would run _on_port_toggled(), which cuts an
        // unusable port such as ":99999" out of the URI that was just loaded.
        m_port_check->setChecked(uri_port(server).has_value());
    }
    // Called by hand because textChanged does not fire when the loaded URI equals the one already
    // in the field, and because the blocked signal above has left the port row's enabled state out
    // of date.
    _on_server_changed(server);
    m_tls_check->setChecked(params->use_tls);
    m_tls_block->setEnabled(params->use_tls);
    if (has_value(stored, "verify_cert", Json::value_t::boolean))
        m_verify_cert_check->setChecked(params->verify_cert);
    if (has_value(stored, "ca_cert_path", Json::value_t::string))
        m_ca_cert_input->setText(params->ca_cert_path.value_or(QString()));
    m_bind_dn_input->setText(params->username);
    m_password_input->setText(params->password);
    // A bind DN without a password means that the store had none for it. accept() uses this to ask
    // before connecting; a profile without a bind DN is anonymous and does not prompt.
    m_password_missing = !params->username.isEmpty() && params->password.isEmpty();
    m_base_dn_input->setText(params->base_dn);
    // The spin box clamps to 1 to 300, so a stored timeout of 600 appears as 300 and is also
    // returned and saved as 300.
    m_timeout_spin->setValue(params->timeout);
    m_connection_name_input->setText(name);
    m_save_check->setChecked(true);
    m_connection_name_input->setEnabled(true);
}

void ConnectionDialog::_delete_connection() {
    if (m_busy)
        return;
    const QVariant data = m_connection_combo->currentData();
    if (!data.isValid())
        return;
    const QString name = data.toString();
    const auto answer =
        prompts().question(this, QStringLiteral("Verbindung löschen"),
                           QStringLiteral("Möchten Sie die Verbindung '%1' wirklich löschen?").arg(name),
                           QMessageBox::Yes | QMessageBox::No, QMessageBox::No);
    if (answer != QMessageBox::Yes)
        return;
    bool deleted = false;
    {
        const BusyScope busy(*this);
        deleted = connection_manager.delete_connection(name);
    }
    if (!deleted) {
        prompts().warning(this, ERROR_TITLE,
                          QStringLiteral("Verbindung '%1' konnte nicht gelöscht werden.").arg(name));
        return;
    }
    prompts().information(this, QStringLiteral("Erfolgreich"),
                          QStringLiteral("Verbindung '%1' wurde gelöscht.").arg(name));
    // Refilling the list emits no selection signal, so the form would go on showing the deleted
    // profile without the reset that follows.
    _populate_connections();
    _reset_form();
}

void ConnectionDialog::_browse_ca_cert() {
    const QString path =
        prompts().get_open_file(this, QStringLiteral("CA-Zertifikat auswählen"), QString(),
                                QStringLiteral("Zertifikate (*.pem *.crt *.cer);;Alle Dateien (*)"));
    // An empty path means the file dialog was cancelled; the path entered before is kept.
    if (!path.isEmpty())
        m_ca_cert_input->setText(path);
}

void ConnectionDialog::_set_result(const QString& text, const QString& colour) {
    m_test_result_label->setText(text);
    // An empty colour clears the style sheet, so a neutral text does not keep the green or red of
    // the previous result.
    m_test_result_label->setStyleSheet(colour.isEmpty() ? QString()
                                                        : QStringLiteral("color: %1;").arg(colour));
}

void ConnectionDialog::_test_connection() {
    if (m_busy)
        return;
    // The test runs on the GUI thread: show the waiting text before it blocks. User input is
    // held back meanwhile, so the test cannot be started twice.
    _set_result(QStringLiteral("⏳ Teste Verbindung..."), QString());
    m_test_result_label->repaint();
    QApplication::processEvents(QEventLoop::ExcludeUserInputEvents);

    // A snapshot of the form is tested, and the messages below refer to it. The base DN field may
    // be filled in from the result afterwards, but params.base_dn still says what was tested.
    const ConnectionParams params = get_connection_params();
    const ConnectionTestResult result = run_connection_test(params);
    // Done for every outcome, because the contexts are of most use when the base DN was not found.
    // An empty list is ignored there.
    _offer_naming_contexts(result.naming_contexts);
    switch (result.outcome) {
    case ConnectionTestResult::Outcome::Ok:
        if (!params.base_dn.isEmpty()) {
            _set_result(QStringLiteral("✅ Verbindung erfolgreich! Base-DN gefunden."),
                        QStringLiteral("green"));
        } else if (!result.naming_contexts.isEmpty()) {
            // An empty base DN takes the server's own.
            m_base_dn_input->setText(result.naming_contexts.first());
            _set_result(QStringLiteral("✅ Verbindung erfolgreich! Basis-DN vom Server übernommen: %1")
                            .arg(result.naming_contexts.first()),
                        QStringLiteral("green"));
        } else {
            _set_result(QStringLiteral("✅ Verbindung erfolgreich!"), QStringLiteral("green"));
        }
        break;
    case ConnectionTestResult::Outcome::BaseNotFound:
        _set_result(QStringLiteral("⚠️ Verbunden, aber Base-DN '%1' nicht gefunden.").arg(params.base_dn),
                    QStringLiteral("orange"));
        break;
    case ConnectionTestResult::Outcome::BindRefused:
        _set_result(QStringLiteral("❌ Authentifizierung fehlgeschlagen: %1")
                        .arg(result.result_name.isEmpty() ? QStringLiteral("Unbekannter Fehler")
                                                          : result.result_name),
                    QStringLiteral("red"));
        break;
    case ConnectionTestResult::Outcome::Error: {
        qCCritical(lc_connection_dialog).noquote()
            << QStringLiteral("Verbindungstest fehlgeschlagen: %1").arg(result.error);
        QString text = result.error;
        // Only the label is shortened; the log line above has the full text.
        if (text.size() > MAX_ERROR_TEXT)
            text = text.left(MAX_ERROR_TEXT) + QStringLiteral("...");
        _set_result(QStringLiteral("❌ Fehler: %1").arg(text), QStringLiteral("red"));
        break;
    }
    }
}

void ConnectionDialog::_offer_naming_contexts(const QStringList& contexts) {
    // A test that brought no contexts leaves the offer of an earlier one in place.
    if (contexts.isEmpty())
        return;
    auto* completer = new QCompleter(contexts, m_base_dn_input);
    completer->setCaseSensitivity(Qt::CaseInsensitive);
    // The popup lists every context whatever has been typed, so the user can pick one even when
    // the present text matches none.
    completer->setCompletionMode(QCompleter::UnfilteredPopupCompletion);
    if (QCompleter* old = m_base_dn_input->completer())
        old->deleteLater();
    m_base_dn_input->setCompleter(completer);
    m_base_dn_input->setToolTip(
        QStringLiteral("Namenskontexte des Servers: %1").arg(contexts.join(QStringLiteral("; "))));
}

QStringList ConnectionDialog::offered_naming_contexts() const {
    const QCompleter* completer = m_base_dn_input->completer();
    // A QCompleter built from a string list keeps it in a QStringListModel, which is read back
    // here. Before the first successful offer there is no completer and the result is empty.
    const auto* model = completer ? qobject_cast<const QStringListModel*>(completer->model()) : nullptr;
    return model ? model->stringList() : QStringList();
}

ConnectionParams ConnectionDialog::get_connection_params() const {
    ConnectionParams params;
    const QString uri = m_server_input->text();
    params.server = m_port_check->isChecked() && !is_ldapi(uri) && !uri_port(uri)
                        ? with_uri_port(uri, m_port_spin->value())
                        : uri;
    params.username = m_bind_dn_input->text();
    params.password = m_password_input->text();
    params.base_dn = m_base_dn_input->text();
    params.timeout = m_timeout_spin->value();
    params.use_tls = m_tls_check->isChecked();
    // Without TLS the certificate settings keep the defaults of ConnectionParams, and the CA path
    // is passed on only when certificates are checked. As accept() saves these same parameters, a
    // path that does not apply is not handed to the save either.
    if (params.use_tls) {
        params.verify_cert = m_verify_cert_check->isChecked();
        if (params.verify_cert)
            params.ca_cert_path = m_ca_cert_input->text();
    }
    return params;
}

void ConnectionDialog::accept() {
    // A second OK while the first one waits for the credential store must not save again.
    if (m_busy)
        return;
    // A profile whose password the credential store does not have: ask for it now.
    if (m_password_missing && m_password_input->text().isEmpty() && !m_bind_dn_input->text().isEmpty()) {
        const std::optional<QString> typed = prompts().get_text(
            this, QStringLiteral("Passwort erforderlich"),
            QStringLiteral("Das Passwort für '%1' ist nicht gespeichert. Bitte geben Sie es ein:")
                .arg(m_bind_dn_input->text()),
            QLineEdit::Password);
        if (!typed)
            return; // cancelled: back to the form
        // Written into the form because get_connection_params() reads the password from there, for
        // the save below as well as for the connection.
        m_password_input->setText(*typed);
    }
    if (m_save_check->isChecked()) {
        QString name = m_connection_name_input->text().trimmed();
        if (name.isEmpty()) {
            const std::optional<QString> typed =
                prompts().get_text(this, QStringLiteral("Verbindungsname"),
                                   QStringLiteral("Bitte geben Sie einen Namen für die Verbindung ein:"));
            // Cancelling this question or entering only spaces leaves the name empty. The save is
            // then skipped after the warning, but the dialog is still accepted.
            if (typed && !typed->trimmed().isEmpty()) {
                name = *typed;
            } else {
                prompts().warning(
                    this, ERROR_TITLE,
                    QStringLiteral(
                        "Es wurde kein gültiger Name angegeben. Verbindung kann nicht gespeichert werden."));
            }
        }
        if (!name.isEmpty()) {
            bool saved = false;
            QString password_error;
            {
                const BusyScope busy(*this);
                // password_error is separate from the return value: the profile can be saved while
                // the credential store refused the password. The three branches below therefore
                // tell apart saved without password, fully saved and not saved.
                saved = connection_manager.save_connection(name, get_connection_params(), &password_error);
            }
            if (saved && !password_error.isEmpty()) {
                // The profile is saved without its password; this connection still has it.
                prompts().warning(this, QStringLiteral("Schlüsselbund"),
                                  PASSWORD_NOT_STORED.arg(password_error));
            } else if (saved) {
                qCInfo(lc_connection_dialog).noquote()
                    << QStringLiteral("Verbindung '%1' erfolgreich gespeichert").arg(name);
            } else {
                prompts().warning(
                    this, ERROR_TITLE,
                    QStringLiteral("Verbindung '%1' konnte nicht gespeichert werden.").arg(name));
            }
        }
    }
    // A failed or skipped save never keeps the user from connecting.
    ResizableDialog::accept();
}

void ConnectionDialog::reject() {
    // Closing (Escape, the window's close button) while the credential store is asked ends that
    // wait; the dialog stays open.
    if (m_busy) {
        // This only ends the wait. The call that is waiting sits further up the stack and needs
        // the dialog alive when it returns, since its BusyScope then restores the buttons.
        secret_store().cancel_wait();
        return;
    }
    ResizableDialog::reject();
}
