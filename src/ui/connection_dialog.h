#pragma once

// The dialog in which the user enters or picks the parameters of a directory connection, tests
// them and confirms. It never opens the connection the program works with: the main window
// takes get_connection_params() after acceptance and connects itself.

#include "ldap/entry_record.h"
#include "stores/connection_manager.h"
#include "ui/dialog_base.h"

class QCheckBox;
class QComboBox;
class QDialogButtonBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QSpinBox;

class ConnectionDialog : public ResizableDialog {
    Q_OBJECT

public:
    static inline const QString NEW_CONNECTION_ITEM = QStringLiteral("-- Neue Verbindung --");
    static inline const QString DEFAULT_SERVER_URI = QStringLiteral("ldap://");
    static inline const QString DEFAULT_BASE_DN = QStringLiteral("dc=example,dc=com");
    static inline const QString BIND_DN_PLACEHOLDER = QStringLiteral("cn=admin,dc=example,dc=com");
    static constexpr int DEFAULT_PORT = 389;
    static constexpr int DEFAULT_TIMEOUT = 30;
    // Longest piece of an error text shown in the result line.
    static constexpr int MAX_ERROR_TEXT = 60;
    static inline const QString PASSWORD_NOT_STORED =
        QStringLiteral("Das Passwort konnte nicht im Schlüsselbund gespeichert werden: %1. "
                       "Es wird beim Verbinden abgefragt.");

    explicit ConnectionDialog(QWidget* parent = nullptr);

    // The parameter set built from the fields. The port field mirrors the URI: a URI with a port
    // sets it, changing it changes the URI's port; a URI without a port gets the field's port
    // appended while "Port:" is checked (never an ldapi:// socket).
    ConnectionParams get_connection_params() const;

    // A fresh profile store for every opening, so profiles saved elsewhere are seen.
    ConnectionManager connection_manager;

    // How long a credential store call of the dialog waits: long enough to unlock the keyring in
    // its own prompt, since the dialog offers "Abbrechen" meanwhile.
    static constexpr int KEYRING_WAIT_MS = 120'000;

    // True while a credential store call runs: it spins a nested event loop, during which the
    // dialog's buttons are disabled, a row with "Abbrechen" ends the wait, and closing the dialog
    // (Escape) ends the wait instead of the dialog.
    bool is_busy() const { return m_busy; }

    // The naming contexts the last test found on the server, offered for the base DN field.
    QStringList offered_naming_contexts() const;

public slots:
    void accept() override;
    void reject() override;

private:
    class BusyScope;

    void _build_ui();
    void _populate_connections();
    void _reset_form();
    void _load_connection(const QString& name);
    void _on_connection_selected();
    void _on_server_changed(const QString& uri);
    void _on_port_changed(int port);
    void _on_port_toggled(bool checked);
    void _update_port_row();
    void _delete_connection();
    void _browse_ca_cert();
    void _test_connection();
    void _set_result(const QString& text, const QString& colour);
    void _offer_naming_contexts(const QStringList& contexts);

    QGroupBox* m_connections_group = nullptr;
    QComboBox* m_connection_combo = nullptr;
    QPushButton* m_load_button = nullptr;
    QPushButton* m_delete_button = nullptr;
    QLineEdit* m_server_input = nullptr;
    QCheckBox* m_port_check = nullptr;
    QSpinBox* m_port_spin = nullptr;
    QCheckBox* m_tls_check = nullptr;
    QWidget* m_tls_block = nullptr;
    QCheckBox* m_verify_cert_check = nullptr;
    QLineEdit* m_ca_cert_input = nullptr;
    QPushButton* m_browse_button = nullptr;
    QLineEdit* m_bind_dn_input = nullptr;
    QLineEdit* m_password_input = nullptr;
    QLineEdit* m_base_dn_input = nullptr;
    QSpinBox* m_timeout_spin = nullptr;
    QCheckBox* m_save_check = nullptr;
    QLineEdit* m_connection_name_input = nullptr;
    QPushButton* m_test_button = nullptr;
    QLabel* m_test_result_label = nullptr;
    QDialogButtonBox* m_button_box = nullptr;
    QWidget* m_keyring_wait_row = nullptr;
    bool m_busy = false;
    bool m_syncing_port = false;
    // The loaded profile has a bind DN but its password is not in the credential store: it is
    // asked for on OK.
    bool m_password_missing = false;
};
