#pragma once

// "Passwort zurücksetzen und per E-Mail senden": gives a user account a new random password,
// writes it as {SSHA} into userPassword and, when asked, mails it to the user. The directory
// write runs at once; the mail is sent by a worker thread while the dialog stays responsive.

#include "ldap/entry_record.h"

#include <QDialog>
#include <QString>

#include <memory>

class BusyWait;
class LDAPClient;
class MailWorker;
struct MailResult;
class QCheckBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QSpinBox;

// Whether the client's bind DN looks like an administrator's (a text test; the server is not asked).
bool is_admin_user(const LDAPClient* client);
bool is_admin_bind_dn(const QString& bind_dn);

class PasswordResetEmailDialog : public QDialog {
    Q_OBJECT

public:
    static inline const QString EMAIL_SUBJECT = QStringLiteral("Ihr Passwort wurde zurückgesetzt");
    // Placeholders {greeting}, {username}, {password}, {signature}.
    static const QString EMAIL_TEMPLATE;
    // The mail text: "Guten Tag {person_name}," (without a name "Guten Tag,"), signed by the IT
    // administration and, when set, the organisation of the mail settings.
    static QString email_body(const QString& person_name, const QString& username, const QString& password,
                              const QString& organization);
    static inline const QStringList ADMIN_PATTERNS = {
        QStringLiteral("cn=admin"),    QStringLiteral("cn=manager"), QStringLiteral("cn=directory manager"),
        QStringLiteral("cn=root"),     QStringLiteral("uid=admin"),  QStringLiteral("admin,dc="),
        QStringLiteral("cn=ldapadmin")};

    // `attributes` are the entry's (for the user's name and address); the client writes the password.
    PasswordResetEmailDialog(QWidget* parent, const QString& dn, std::shared_ptr<LDAPClient> client,
                             const AttributeMap& attributes = {});
    ~PasswordResetEmailDialog() override;

    QString user_email() const { return m_user_email; }
    QString username() const { return m_username; }
    // Whether the password has been written / the mail is on its way.
    bool password_written() const { return m_written; }
    bool is_sending() const { return m_worker != nullptr; }

public slots:
    // Once the password is written the dialog ends accepted; while the mail is sent it stays open.
    void reject() override;

private:
    void _build_ui();
    void _generate_password();
    void _update_preview();
    void _on_send_toggled(bool checked);
    void _copy_password();
    void _reset_password();
    bool _write_password();
    void _send_mail(const QString& email);
    void _on_mail_finished(const MailResult& result, const QString& email);
    void _report_mail_failure(const QString& error);
    void _set_status(const QString& text, const QString& color = {});
    void _set_busy(bool busy);

    QString m_dn;
    std::shared_ptr<LDAPClient> m_client;
    BusyWait* m_busy = nullptr;
    QString m_user_email;
    QString m_username;
    QString m_person_name;
    QString m_password;
    bool m_written = false;
    std::unique_ptr<MailWorker> m_worker;

    QLineEdit* m_email = nullptr;
    QSpinBox* m_length = nullptr;
    QLineEdit* m_password_field = nullptr;
    QPushButton* m_regenerate = nullptr;
    QPushButton* m_copy = nullptr;
    QPlainTextEdit* m_preview = nullptr;
    QCheckBox* m_send = nullptr;
    QPushButton* m_reset = nullptr;
    QPushButton* m_cancel = nullptr;
    QLabel* m_status = nullptr;
};
