#pragma once

// Program version, the process-wide log format and the settings file ~/.quorvia/config.json
// (private like every per-user file; an unreadable one is kept as a backup before it is replaced).

#include "utils/json_file.h"

#include <QDateTime>
#include <QString>
#include <QtGlobal>

inline const QString APP_VERSION = QStringLiteral("1.2.9");

// Installs the one log setup of the process: level INFO, standard error,
// "{asctime} - {name} - {levelname} - {message}". Each source unit logs through its own
// category named after the unit ("config", "ldap.client", "ui.main_window").
void setup_logging();
QString format_log_line(QtMsgType type, const char* category, const QString& message, const QDateTime& when);

struct SmtpSettings {
    // With TLS on this port the connection is encrypted from the start (SMTPS); on any other port
    // it is upgraded with STARTTLS.
    static constexpr int IMPLICIT_TLS_PORT = 465;

    QString server;
    int port = 587;
    QString user;
    QString password;
    QString sender;
    bool use_tls = true;
    // The organisation or system that mails to users come from (their signature); empty: none
    // named. Kept in the file only while set, so files without it read as before.
    QString organization;

    bool implicit_tls() const { return use_tls && port == IMPLICIT_TLS_PORT; }
};

class Config {
public:
    // Sets the defaults and loads the file.
    Config();

    void load();
    void save();

    SmtpSettings get_smtp_settings() const;
    // Replaces the smtp section (the organisation too: left out, it is cleared), keeps the
    // password in the credential store and saves at once.
    // Returns false when the password could not be stored or removed there: the other settings
    // are saved all the same and the previous password stays until the store takes a new one.
    bool set_smtp_settings(const QString& server, int port, const QString& user, const QString& password,
                           const QString& sender, bool use_tls = true, const QString& organization = {});

    QString config_file;
    JsonBox config;

    static Json defaults();
    static inline const QString SMTP_PASSWORD_KEY = QStringLiteral("smtp_password");

private:
    // Set when the file could not be read: the next save keeps it as a backup first.
    bool m_keep_unreadable_file = false;
};

// The process-wide settings object, created and loaded on first use.
Config& config();
