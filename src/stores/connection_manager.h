#pragma once

// Saved connection profiles in ~/.config/quorvia/connections.json. Bind passwords never reach
// the file: they sit in the system credential store under a per-save key ("password_id").

#include "ldap/entry_record.h"
#include "utils/json_file.h"

#include <QString>
#include <QStringList>

#include <optional>

class ConnectionManager {
public:
    // An empty config_dir means ~/.config/quorvia. Creates the directory and loads the file.
    explicit ConnectionManager(const QString& config_dir = {});

    QStringList get_connection_names() const;
    // The profile with its password from the credential store, or no value for an unknown name.
    // When the store cannot be reached the profile comes back without password.
    std::optional<ConnectionParams> get_connection(const QString& name) const;
    // False (and nothing changed) when the file cannot be written. The credential store never
    // costs the profile: when it cannot take the password, the profile is saved without it,
    // *password_error (when given) says why, and the password is asked for when connecting.
    bool save_connection(const QString& name, const ConnectionParams& params,
                         QString* password_error = nullptr);
    // False for an unknown name, when the credential store fails or the file cannot be written;
    // the profile then stays. A password already missing from the store is no obstacle.
    bool delete_connection(const QString& name);

    QString config_dir;
    QString connections_file;
    JsonBox connections; // profile name -> stored profile, in file order

    // The stored form of a profile, without the password handling.
    static Json profile_to_json(const ConnectionParams& params);
    static ConnectionParams profile_from_json(const Json& profile);

private:
    void _load();
    // Writes the whole map; logs and returns false on failure, with the reason in *error.
    bool _save(QString* error);

    bool m_keep_unreadable_file = false;
};
