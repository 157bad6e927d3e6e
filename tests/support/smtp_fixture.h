#pragma once

// A throw-away SMTP server on loopback (tests/support/smtp/smtp_server.py on Debian's
// python3-aiosmtpd), one per test executable:
//   - smtp://127.0.0.1:<port>, STARTTLS required with a certificate of its own test CA (valid for
//     127.0.0.1 and localhost), AUTH required, checked against USER / PASSWORD and offered only
//     after TLS;
//     with start(Mode::Plain) no TLS at all and AUTH on the plain connection;
//   - recipients whose local part starts with "refuse" are refused with 550;
//   - every message is kept; messages() gives them as parsed by Python's mail parser, events()
//     the AUTH, NOOP, RCPT and QUIT lines.
// The server stops with stop(), the destructor, or the test process's death.

#include "config.h"

#include "support/server_process.h"

#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <memory>

class SmtpFixture {
public:
    static inline const QString USER = QStringLiteral("mailer");
    static inline const QString PASSWORD = QStringLiteral("Mail-Pass 7ü");
    enum class Mode { StartTls, Plain };

    SmtpFixture();
    ~SmtpFixture();
    SmtpFixture(const SmtpFixture&) = delete;
    SmtpFixture& operator=(const SmtpFixture&) = delete;

    // Whether /usr/bin/python3 with aiosmtpd and openssl are installed.
    static bool available();

    bool start(Mode mode = Mode::StartTls);
    void stop();
    QString error() const { return m_error; }
    int port() const { return m_port; }
    QString ca_cert_path() const;

    // Settings that reach this server: 127.0.0.1, TLS as the mode, the right login and a sender.
    SmtpSettings settings() const;

    // Received messages in arrival order: mail_from, rcpt_tos, authenticated, tls, content_type,
    // from, to, to_count, subject (decoded), raw_subject, date_ok, message_id, mime_version,
    // body_type, body_charset, body (decoded), parts.
    QList<QJsonObject> messages() const;
    QByteArray raw_message(int index) const;
    QStringList events() const;
    // Forgets what was received so far.
    void clear();

private:
    bool fail(const QString& message);

    std::unique_ptr<QTemporaryDir> m_dir;
    ServerProcess m_process;
    Mode m_mode = Mode::StartTls;
    int m_port = 0;
    QString m_error;
};

// In initTestCase: fails under CI=true (skips elsewhere) when the mail server is missing, then starts it.
#define QUORVIA_REQUIRE_SMTP(fixture, ...)                                                                   \
    do {                                                                                                     \
        QUORVIA_REQUIRE_COMPONENT(SmtpFixture::available(), "python3-aiosmtpd (SMTP test server)");          \
        QVERIFY2((fixture).start(__VA_ARGS__), qPrintable((fixture).error()));                               \
    } while (false)
