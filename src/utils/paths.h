#pragma once

#include <QDir>
#include <QString>

// Per-user locations, found through the home directory at each call so that tests can point
// HOME at a temporary directory.
inline QString user_config_dir() { return QDir::homePath() + QStringLiteral("/.config/quorvia"); }
inline QString user_config_file(const QString& name) { return user_config_dir() + u'/' + name; }
