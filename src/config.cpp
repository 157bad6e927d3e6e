/*
 * Holds the application's settings as one JSON document and formats the log lines the program
 * prints. Constructing the settings object starts from built-in defaults and lays the file's
 * content over them; when reading yields nothing, the defaults are written out instead. The mail
 * password is kept apart: it goes through the secret store, and the JSON file is only a fallback
 * for it. Reading and writing errors of the file are logged here rather than passed on, so callers
 * go on with the settings in memory.
 */
#include "config.h"

#include "utils/secret_store.h"

#include <QDir>
#include <QFile>
#include <QLoggingCategory>

#include <nlohmann/json.hpp>

#include <cstdio>

namespace {
Q_LOGGING_CATEGORY(lc_config, "config")

void log_handler(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    // Needed beside the filter rule in setup_logging(), because QT_LOGGING_RULES in the
    // environment takes precedence over it and can switch debug output back on.
    if (type == QtDebugMsg)
        return;
    const QByteArray line =
        format_log_line(type, context.category, message, QDateTime::currentDateTime()).toUtf8() + '\n';
    // Text and newline go out in a single call, so lines from several threads do not mix.
    std::fwrite(line.constData(), 1, size_t(line.size()), stderr);
    std::fflush(stderr);
}

// Overlays `source` on `target`: maps merge recursively, everything else is replaced whole.
void merge_into(Json& target, const Json& source) {
    for (auto it = source.begin(); it != source.end(); ++it) {
        auto existing = target.find(it.key());
        // With the default port 587 and a file holding {"smtp": {"port": 25}}, the port becomes 25
        // and use_tls stays true. Arrays are not joined, and a key unknown to the target is added,
        // so it survives the next save. A non-object in the file replaces a whole section, which
        // is why readers check the type again.
        if (existing != target.end() && existing->is_object() && it->is_object())
            merge_into(*existing, *it);
        else
            target[it.key()] = *it;
    }
}

QString text_or(const Json& section, const char* key, const QString& fallback) {
    // A missing key and a value of another type both give the fallback; a number is not converted
    // to text.
    const auto it = section.find(key);
    return it != section.end() && it->is_string() ? json_file::to_qstring(*it) : fallback;
}
} // namespace

void setup_logging() {
    QLoggingCategory::setFilterRules(QStringLiteral("*.debug=false"));
    qInstallMessageHandler(log_handler);
}

QString format_log_line(QtMsgType type, const char* category, const QString& message, const QDateTime& when) {
    const char* level = "INFO";
    switch (type) {
    case QtDebugMsg:
        level = "DEBUG";
        break;
    case QtInfoMsg:
        level = "INFO";
        break;
    case QtWarningMsg:
        level = "WARNING";
        break;
    case QtCriticalMsg:
        level = "ERROR";
        break;
    case QtFatalMsg:
        level = "CRITICAL";
        break;
    }
    // The arg() overload with several strings substitutes them in one pass, so a "%1" inside the
    // message is printed as it stands. A null category becomes "root".
    return QStringLiteral("%1 - %2 - %3 - %4")
        .arg(when.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss,zzz")),
             QString::fromUtf8(category ? category : "root"), QString::fromLatin1(level), message);
}

Json Config::defaults() {
    Json smtp = Json::object();
    smtp["server"] = "";
    smtp["port"] = 587;
    smtp["user"] = "";
    smtp["sender"] = "";
    smtp["use_tls"] = true;
    Json ui = Json::object();
    ui["window_width"] = 1024;
    ui["window_height"] = 768;
    Json result = Json::object();
    result["smtp"] = smtp;
    result["ldap_servers"] = Json::array();
    result["ui_settings"] = ui;
    return result;
}

// The defaults are in place before load() runs, so a file that cannot be read still leaves a
// complete set of settings.
Config::Config()
    : config_file(QDir::homePath() + QStringLiteral("/.quorvia/config.json")), config(defaults()) {
    load();
}

void Config::load() {
    try {
        const std::optional<Json> content = json_file::read(config_file);
        if (!content) {
            save();
            qCInfo(lc_config).noquote()
                << QStringLiteral("Neue Konfigurationsdatei erstellt: %1").arg(config_file);
            return;
        }
        if (!content->is_object())
            throw JsonFileError(QStringLiteral("%1: oberste Ebene ist kein JSON-Objekt").arg(config_file));
        // Merged in a copy, so the current settings change only once the whole merge has
        // succeeded.
        Json merged = *config;
        merge_into(merged, *content);
        config = std::move(merged);
        qCInfo(lc_config).noquote() << QStringLiteral("Konfiguration geladen aus %1").arg(config_file);
    } catch (const JsonFileError& e) {
        qCCritical(lc_config).noquote()
            << QStringLiteral("Fehler beim Laden der Konfiguration: %1").arg(e.message());
        // The file may hold settings the user wants back: the next save keeps it as a backup.
        m_keep_unreadable_file = true;
    }
}

void Config::save() {
    Json to_write = *config;
    // A mail password from an older version's file moves into the credential store; it leaves
    // the file only once the store has it, so that it is never lost.
    auto smtp = to_write.find("smtp");
    if (smtp != to_write.end() && smtp->is_object() && smtp->contains("password")) {
        const Json& plain = (*smtp)["password"];
        QString error;
        const QString password = plain.is_string() ? json_file::to_qstring(plain) : QString();
        // An empty or non-text password has nothing to store and counts as moved, so its key is
        // simply dropped.
        const bool moved =
            password.isEmpty() || secret_store().store(SECRET_SERVICE, SMTP_PASSWORD_KEY, password, &error);
        if (moved) {
            // Removed from the copy being written and from the settings in memory; otherwise the
            // next save would bring it back.
            smtp->erase("password");
            (*config)["smtp"].erase("password");
        } else {
            qCCritical(lc_config).noquote()
                << QStringLiteral("Mail-Passwort konnte nicht in den Schlüsselbund übernommen werden: %1")
                       .arg(error);
        }
    }
    try {
        if (m_keep_unreadable_file) {
            const QString backup = json_file::keep_as_backup(config_file);
            if (!backup.isEmpty())
                qCWarning(lc_config).noquote()
                    << QStringLiteral("Unlesbare Konfiguration gesichert als %1").arg(backup);
            // Cleared only after the backup call returns: a JsonFileError from it skips the write
            // below and leaves the flag set for the next save.
            m_keep_unreadable_file = false;
        }
        json_file::write(config_file, to_write, 4);
        qCInfo(lc_config).noquote() << QStringLiteral("Konfiguration gespeichert in %1").arg(config_file);
    } catch (const JsonFileError& e) {
        qCCritical(lc_config).noquote()
            << QStringLiteral("Fehler beim Speichern der Konfiguration: %1").arg(e.message());
    }
}

SmtpSettings Config::get_smtp_settings() const {
    SmtpSettings settings;
    const auto section = config->find("smtp");
    if (section == config->end() || !section->is_object())
        return settings;
    settings.server = text_or(*section, "server", settings.server);
    // Only a JSON integer is taken; a port written as "25" in quotes leaves the preset one.
    if (const auto port = section->find("port"); port != section->end() && port->is_number_integer())
        settings.port = port->get<int>();
    settings.user = text_or(*section, "user", settings.user);
    settings.sender = text_or(*section, "sender", settings.sender);
    settings.organization = text_or(*section, "organization", settings.organization);
    if (const auto tls = section->find("use_tls"); tls != section->end() && tls->is_boolean())
        settings.use_tls = tls->get<bool>();

    const SecretStore::ReadResult stored = secret_store().read(SECRET_SERVICE, SMTP_PASSWORD_KEY);
    if (stored.status == SecretStore::Status::Ok) {
        settings.password = stored.secret;
    } else {
        if (stored.status == SecretStore::Status::Error)
            qCCritical(lc_config).noquote()
                << QStringLiteral("Mail-Passwort konnte nicht aus dem Schlüsselbund gelesen werden: %1")
                       .arg(stored.error);
        // Reached both when the store fails and when it merely has no password; only the failure
        // is logged.
        settings.password = text_or(*section, "password", QString());
    }
    return settings;
}

// The result tells whether the secret store accepted the password change, not whether the file was
// written. An empty password means removing the stored one.
bool Config::set_smtp_settings(const QString& server, int port, const QString& user, const QString& password,
                               const QString& sender, bool use_tls, const QString& organization) {
    QString error;
    const bool stored = password.isEmpty()
                            ? secret_store().remove(SECRET_SERVICE, SMTP_PASSWORD_KEY, &error)
                            : secret_store().store(SECRET_SERVICE, SMTP_PASSWORD_KEY, password, &error);
    // Built anew instead of edited, so keys not set here, an old password among them, leave the
    // section.
    Json smtp = Json::object();
    smtp["server"] = server.toStdString();
    smtp["port"] = port;
    smtp["user"] = user.toStdString();
    smtp["sender"] = sender.toStdString();
    smtp["use_tls"] = use_tls;
    if (!organization.isEmpty())
        smtp["organization"] = organization.toStdString();
    if (!stored) {
        qCCritical(lc_config).noquote()
            << QStringLiteral("Mail-Passwort konnte nicht im Schlüsselbund gespeichert werden: %1")
                   .arg(error);
        // Until the store has taken the new password, the old one stays where it is: in the store
        // (untouched) or, from an older version, in the file.
        const auto old_section = config->find("smtp");
        if (old_section != config->end() && old_section->is_object()) {
            const auto old_password = old_section->find("password");
            if (old_password != old_section->end() && old_password->is_string())
                smtp["password"] = *old_password;
        }
    }
    (*config)["smtp"] = smtp;
    // If an old password was carried over above, this call tries once more to move it into the
    // store.
    save();
    return stored;
}

Config& config() {
    // Created on the first call, which also loads the file; setup_logging() has to come earlier
    // for the messages of that load to use its format.
    static Config instance;
    return instance;
}
