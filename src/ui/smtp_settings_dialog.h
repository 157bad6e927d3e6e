#pragma once

// "SMTP-Einstellungen": the outgoing mail server of the password reset mail. Loads and saves the
// mail settings of the settings file (the password in the credential store) and tests the typed
// values with the same sending code as the reset, off the GUI thread.

#include "ui/dialog_base.h"

#include <memory>

class MailWorker;
struct MailResult;
class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;

class SmtpSettingsDialog : public ResizableDialog {
    Q_OBJECT

public:
    explicit SmtpSettingsDialog(QWidget* parent = nullptr);
    ~SmtpSettingsDialog() override;

    bool is_testing() const { return m_worker != nullptr; }

public slots:
    void accept() override;

private:
    void _build_ui();
    void _load_settings();
    void _test_connection();
    void _on_test_finished(const MailResult& result);
    void _show_tls_mode();

    QLineEdit* m_server = nullptr;
    QLineEdit* m_port = nullptr;
    QCheckBox* m_tls = nullptr;
    QLabel* m_tls_mode = nullptr;
    QLineEdit* m_user = nullptr;
    QLineEdit* m_password = nullptr;
    QLineEdit* m_sender = nullptr;
    QLineEdit* m_organization = nullptr;
    QPushButton* m_test = nullptr;
    std::unique_ptr<MailWorker> m_worker;
};
