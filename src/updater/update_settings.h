#pragma once

// Keys and defaults of the update settings in the Qt settings store (organisation "Tallgrove",
// application "Quorvia").

#include <QSettings>
#include <QString>

namespace update_settings {

inline const QString AUTO_CHECK = QStringLiteral("updates/auto_check");
inline const QString CHECK_INTERVAL = QStringLiteral("updates/check_interval");
inline const QString INCLUDE_PRERELEASE = QStringLiteral("updates/include_prerelease");
inline const QString SKIPPED_VERSION = QStringLiteral("updates/skipped_version");
inline const QString DOWNLOAD_BEHAVIOR = QStringLiteral("updates/download_behavior");
inline const QString LAST_CHECK = QStringLiteral("updates/last_check");

// Where updates come from. Base addresses (scheme, host and port); the paths are fixed.
inline const QString WEB_SERVER = QStringLiteral("updates/web_server");
inline const QString DOWNLOAD_SERVER = QStringLiteral("updates/download_server");
inline const QString GITHUB_SERVER = QStringLiteral("updates/github_server");
inline const QString GITHUB_REPOSITORY = QStringLiteral("updates/github_repository");
// Base64 of the raw 32-byte Ed25519 key that signs the packages; replaces the built-in one.
inline const QString PUBLIC_KEY = QStringLiteral("updates/public_key");

inline const QString DEFAULT_WEB_SERVER = QStringLiteral("https://quorvia.example.org");
inline const QString DEFAULT_DOWNLOAD_SERVER = QStringLiteral("https://quorvia.example.org");
inline const QString DEFAULT_GITHUB_SERVER = QStringLiteral("https://api.github.com");
inline const QString DEFAULT_GITHUB_REPOSITORY = QStringLiteral("tallgrove/quorvia");

inline QSettings store() {
    return QSettings(QStringLiteral("Tallgrove"), QStringLiteral("Quorvia"));
}

inline QString text(const QString& key, const QString& fallback) {
    const QString value = store().value(key).toString();
    return value.isEmpty() ? fallback : value;
}

} // namespace update_settings
