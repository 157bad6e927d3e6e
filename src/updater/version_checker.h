#pragma once

// Finds out whether a newer version exists: asks the update API, the GitHub release and the
// website version file, in this order, over HTTPS. Shows nothing and installs nothing. A check
// waits on the network: it belongs on a worker thread (UpdateManager runs it there).

#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <chrono>
#include <optional>
#include <stop_token>

class VersionChecker {
public:
    // Reads the update sources from the settings store.
    VersionChecker();

    // The update-info map of the first source that reports a newer version, or no value. The
    // pre-release flag is accepted and changes nothing. A stop request ends the check at once,
    // with no value.
    std::optional<QVariantMap> check_for_updates(bool include_prerelease = false, std::stop_token stop = {});

    // Whether the last check reached no source at all, and why (one line per source).
    bool last_check_failed() const { return m_failures.size() == 3; }
    QStringList last_failures() const { return m_failures; }

    QString update_api;
    QString github_api;
    QString website_api;
    QString current_version;
    std::chrono::milliseconds timeout{10000};
    // "linux", "windows", "macos" or another kernel name: picks the GitHub assets.
    QString os_name;

    // The assets of a release whose names fit the operating system, in release order.
    static QVariantList filter_assets(const QVariantList& assets, const QString& os_name);
    static QString running_os();

private:
    std::optional<QVariantMap> _check_update_api();
    std::optional<QVariantMap> _check_github();
    std::optional<QVariantMap> _check_website();
    QVariantMap _get_json(const QString& url);

    QStringList m_failures;
    std::stop_token m_stop;
};
