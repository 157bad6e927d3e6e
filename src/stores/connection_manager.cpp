/*
 * Keeps named connection profiles as one JSON object in memory and mirrors it to a file, while the
 * passwords go to the secret store. The two are linked by the "password_id" member: saving stores
 * the secret first and then writes the id into the profile, and reading follows the id back to the
 * secret. The constructor loads the file once; after that the map in memory is authoritative and
 * each successful change rewrites the whole file. Changes are made in memory first and rolled back
 * from a copy when the write fails, so map and file stay in step.
 */
#include "stores/connection_manager.h"

#include "utils/paths.h"
#include "utils/secret_store.h"

#include <QDir>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QUuid>

#include <nlohmann/json.hpp>

namespace {
Q_LOGGING_CATEGORY(lc_connection_manager, "stores.connection_manager")

QString text_or(const Json& profile, const char* key, const QString& fallback = {}) {
    // A member of the wrong type counts as missing: "server": 5 gives the fallback instead of an
    // exception from the JSON library.
    const auto it = profile.find(key);
    return it != profile.end() && it->is_string() ? json_file::to_qstring(*it) : fallback;
}

bool bool_or(const Json& profile, const char* key, bool fallback) {
    const auto it = profile.find(key);
    return it != profile.end() && it->is_boolean() ? it->get<bool>() : fallback;
}

// The random part makes each id new, so storing a changed password does not overwrite the secret
// that the file still points at. For the name "mail" the id is "mail_" followed by 32 hex digits.
QString new_password_id(const QString& name) {
    return name + u'_' + QUuid::createUuid().toString(QUuid::Id128);
}
} // namespace

// connections_file is built from the member config_dir, not from the parameter, so config_dir must
// stay declared before it in the class. The directory is prepared before the file in it is read.
ConnectionManager::ConnectionManager(const QString& dir)
    : config_dir(dir.isEmpty() ? user_config_dir() : dir),
      connections_file(QDir(config_dir).filePath(QStringLiteral("connections.json"))) {
    ensure_private_dir(config_dir);
    _load();
}

void ConnectionManager::_load() {
    connections = Json::object();
    try {
        std::optional<Json> data = json_file::read(connections_file);
        // No file yet is the normal first start: the map stays empty and no backup is requested.
        if (!data)
            return;
        if (!data->is_object())
            throw JsonFileError(QStringLiteral("Die Datei enthält kein JSON-Objekt"));
        // One profile that is not an object rejects the whole file. The map is taken over only
        // after this loop, so a failed load leaves it empty rather than half filled.
        for (const auto& item : data->items()) {
            if (!item.value().is_object())
                throw JsonFileError(QStringLiteral("Profil '%1' ist kein JSON-Objekt")
                                        .arg(QString::fromStdString(item.key())));
        }
        connections = std::move(*data);
    } catch (const JsonFileError& e) {
        qCCritical(lc_connection_manager).noquote()
            << QStringLiteral("Fehler beim Laden der Verbindungsprofile: %1").arg(e.message());
        // The map is now empty although the file is not, so the next _save must set the file aside
        // before replacing it.
        m_keep_unreadable_file = true;
    }
}

bool ConnectionManager::_save(QString* error) {
    try {
        // The unreadable file may still hold profiles the user wants back: keep it aside.
        if (m_keep_unreadable_file) {
            const QString backup = json_file::keep_as_backup(connections_file);
            if (!backup.isEmpty())
                qCWarning(lc_connection_manager).noquote()
                    << QStringLiteral("Unlesbare Verbindungsprofile gesichert als %1").arg(backup);
            // Cleared so that later saves do not back up the file this manager has written itself.
            m_keep_unreadable_file = false;
        }
        json_file::write(connections_file, *connections, 2);
        return true;
    } catch (const JsonFileError& e) {
        qCCritical(lc_connection_manager).noquote()
            << QStringLiteral("Fehler beim Speichern der Verbindungsprofile: %1").arg(e.message());
        if (error)
            *error = e.message();
        return false;
    }
}

QStringList ConnectionManager::get_connection_names() const {
    QStringList names;
    for (const auto& item : connections->items())
        names.append(QString::fromStdString(item.key()));
    return names;
}

// The password is included in plain text, so a caller that writes the result to disk has to take
// it out first, as save_connection does. The certificate members exist only for TLS profiles;
// "ca_cert_path" is null when no path is set.
Json ConnectionManager::profile_to_json(const ConnectionParams& params) {
    Json profile = Json::object();
    profile["server"] = params.server.toStdString();
    profile["username"] = params.username.toStdString();
    profile["password"] = params.password.toStdString();
    profile["base_dn"] = params.base_dn.toStdString();
    profile["timeout"] = params.timeout;
    profile["use_tls"] = params.use_tls;
    if (params.use_tls) {
        profile["verify_cert"] = params.verify_cert;
        profile["ca_cert_path"] =
            params.ca_cert_path ? Json(params.ca_cert_path->toStdString()) : Json(nullptr);
    }
    return profile;
}

// Members that are missing or of the wrong type keep a default, and a value that is not an object
// gives default parameters. Certificate checking defaults to on, so a TLS profile that lacks
// "verify_cert" is still verified.
ConnectionParams ConnectionManager::profile_from_json(const Json& profile) {
    ConnectionParams params;
    if (!profile.is_object())
        return params;
    params.server = text_or(profile, "server");
    params.username = text_or(profile, "username");
    params.password = text_or(profile, "password");
    params.base_dn = text_or(profile, "base_dn");
    if (const auto it = profile.find("timeout"); it != profile.end() && it->is_number_integer())
        params.timeout = it->get<int>();
    params.use_tls = bool_or(profile, "use_tls", false);
    params.verify_cert = bool_or(profile, "verify_cert", true);
    if (const auto it = profile.find("ca_cert_path"); it != profile.end() && it->is_string())
        params.ca_cert_path = json_file::to_qstring(*it);
    return params;
}

std::optional<ConnectionParams> ConnectionManager::get_connection(const QString& name) const {
    const auto it = connections->find(name.toStdString());
    if (it == connections->end())
        return std::nullopt;
    ConnectionParams params = profile_from_json(*it);
    const QString password_id = text_or(*it, "password_id");
    // With an id, the store alone decides the password, and a "password" member in the profile is
    // ignored. Without an id, that member is used as it stands. A status other than Ok or Error
    // leaves the password empty without a log line.
    if (!password_id.isEmpty()) {
        params.password.clear();
        const SecretStore::ReadResult secret = secret_store().read(SECRET_SERVICE, password_id);
        if (secret.status == SecretStore::Status::Ok)
            params.password = secret.secret;
        else if (secret.status == SecretStore::Status::Error)
            qCWarning(lc_connection_manager).noquote()
                << QStringLiteral("Passwort der Verbindung '%1' konnte nicht gelesen werden: %2")
                       .arg(name, secret.error);
    }
    return params;
}

bool ConnectionManager::save_connection(const QString& name, const ConnectionParams& params,
                                        QString* password_error) {
    // The old id is copied out now because the assignment further down replaces the profile that
    // holds it.
    const std::string key = name.toStdString();
    const auto existing = connections->find(key);
    const QString old_password_id =
        existing != connections->end() ? text_or(*existing, "password_id") : QString();

    Json profile = profile_to_json(params);
    QString new_id;
    QString error;
    if (!params.password.isEmpty()) {
        new_id = new_password_id(name);
        if (secret_store().store(SECRET_SERVICE, new_id, params.password, &error)) {
            profile.erase("password");
            profile["password_id"] = new_id.toStdString();
        } else {
            // The profile is kept all the same, without its password (never in the file).
            qCWarning(lc_connection_manager).noquote()
                << QStringLiteral("Passwort der Verbindung '%1' nicht im Schlüsselbund gespeichert: %2")
                       .arg(name, error);
            if (password_error)
                *password_error = error;
            // An empty id together with a non-empty password marks the failed store further down,
            // and tells the rollback that there is no new secret to remove.
            new_id.clear();
            profile["password"] = "";
        }
    }

    // The old password goes only once the file no longer points at it, so that a failed write
    // leaves the previous profile usable.
    const Json previous = *connections;
    (*connections)[key] = std::move(profile);
    // On failure the map returns to its former state and the new secret is removed, since no
    // profile refers to it. The old secret has not been touched yet.
    if (!_save(&error)) {
        connections = previous;
        if (!new_id.isEmpty())
            secret_store().remove(SECRET_SERVICE, new_id);
        qCCritical(lc_connection_manager).noquote()
            << QStringLiteral("Fehler beim Speichern der Verbindung '%1': %2").arg(name, error);
        return false;
    }
    // A store that just failed is not asked again (each call may wait for its time-out): the old
    // secret then stays behind in the store, unused.
    const bool store_failed = !params.password.isEmpty() && new_id.isEmpty();
    // Saving with an empty password also gets here: new_id is empty but the store did not fail, so
    // the old secret is removed. A failure is only logged, because the profile is already written
    // and valid.
    if (!old_password_id.isEmpty() && old_password_id != new_id && !store_failed &&
        !secret_store().remove(SECRET_SERVICE, old_password_id, &error)) {
        qCWarning(lc_connection_manager).noquote()
            << QStringLiteral("Altes Passwort der Verbindung '%1' konnte nicht entfernt werden: %2")
                   .arg(name, error);
    }
    return true;
}

// The secret goes before the profile: if the store refuses, the profile still holds the id and the
// deletion can be repeated. A profile without an id skips the store.
bool ConnectionManager::delete_connection(const QString& name) {
    const std::string key = name.toStdString();
    const auto existing = connections->find(key);
    if (existing == connections->end())
        return false;

    QString error;
    const QString password_id = text_or(*existing, "password_id");
    if (!password_id.isEmpty() && !secret_store().remove(SECRET_SERVICE, password_id, &error)) {
        qCCritical(lc_connection_manager).noquote()
            << QStringLiteral("Fehler beim Löschen der Verbindung '%1': %2").arg(name, error);
        return false;
    }

    const Json previous = *connections;
    connections->erase(key);
    if (!_save(&error)) {
        connections = previous;
        qCCritical(lc_connection_manager).noquote()
            << QStringLiteral("Fehler beim Löschen der Verbindung '%1': %2").arg(name, error);
        return false;
    }
    return true;
}
