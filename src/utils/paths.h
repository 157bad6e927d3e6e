#pragma once

#include <QDir>
#include <QString>

// Per-user locations, found through the home directory at each call so that tests can point
// HOME at a temporary directory.
inline QString user_config_dir() {
    return QDir::homePath() + QStringLiteral("/.config/quorvia");
}
inline QString user_config_file(const QString& name) {
    return user_config_dir() + u'/' + name;
}

// The per-user files hold DNs, changed values and profiles: they are the user's alone.
// Directories are created (with every missing parent) for the owner only (0700), and a directory
// that already exists is narrowed to that; false when it cannot be created or narrowed.
bool ensure_private_dir(const QString& path);
// Narrows a file to read and write for the owner (0600); false on failure. A link is left as it
// is (never the file it points to).
bool make_private_file(const QString& path);
