#pragma once

// The one way the program talks SMTP (libcurl): the connection test of the mail settings and the
// password reset mail. With TLS on, STARTTLS is required and the certificate verified; without
// TLS the login is only allowed to a server on this machine. Every wait on the server is bounded.

#include "config.h"

#include <QMetaType>
#include <QString>
#include <QThread>

#include <atomic>
#include <optional>

struct MailMessage {
    QString from;
    QString to;
    QString subject;
    QString body; // plain text, sent as UTF-8
};

struct MailResult {
    // Protocol: the server answered, but refused (login, recipient, STARTTLS missing...).
    // Connection: the server could not be reached or talked to (name, refused, TLS, time-out).
    enum class Kind { Ok, Protocol, Connection };
    Kind kind = Kind::Ok;
    QString error; // German, without the prefix of text()

    bool ok() const { return kind == Kind::Ok; }
    // "SMTP-Fehler: {error}" or "Verbindungsfehler: {error}"; empty when ok.
    QString text() const;
};
Q_DECLARE_METATYPE(MailResult)

// Exactly one plain address (local@domain): no display name, blanks, commas or control characters.
bool is_valid_mail_address(const QString& address);

class Mailer {
public:
    static constexpr int TIMEOUT_SECONDS = 30;

    explicit Mailer(SmtpSettings settings) : m_settings(std::move(settings)) {}

    // For connecting and for each answer of the server.
    int timeout_seconds = TIMEOUT_SECONDS;

    // Connects (STARTTLS and login as configured), sends NOOP and closes with QUIT.
    MailResult test_connection(const std::atomic_bool* cancel = nullptr) const;
    // One message as MIME (multipart/mixed with one UTF-8 text part).
    MailResult send(const MailMessage& message, const std::atomic_bool* cancel = nullptr) const;

    // Tests: trust this CA file instead of the system's certificate authorities; empty undoes it.
    static void set_ca_file_override(const QString& path);

private:
    MailResult _run(const MailMessage* message, const std::atomic_bool* cancel) const;

    SmtpSettings m_settings;
};

// Runs one connection test or one message off the GUI thread. It runs its job once: starting it
// again does nothing. Deleting it cancels the job and waits for the thread.
class MailWorker : public QThread {
    Q_OBJECT

public:
    MailWorker(const SmtpSettings& settings, std::optional<MailMessage> message, QObject* parent = nullptr);
    ~MailWorker() override;

    void set_timeout_seconds(int seconds) { m_mailer.timeout_seconds = seconds; }
    // Starts the job; false when it was started before.
    bool start_job();
    void cancel() { m_cancel = true; }

signals:
    void mail_finished(const MailResult& result);

protected:
    void run() override;

private:
    Mailer m_mailer;
    std::optional<MailMessage> m_message;
    std::atomic_bool m_started{false};
    std::atomic_bool m_ran{false};
    std::atomic_bool m_cancel{false};
};
