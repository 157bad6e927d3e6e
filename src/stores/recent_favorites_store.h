#pragma once

// The entries a user looked at recently and the user's favourites, kept in
// ~/.config/quorvia/recent_entries.json and ~/.config/quorvia/favorites.json.

#include "utils/json_file.h"

#include <QList>
#include <QString>

#include <optional>

class RecentEntry {
public:
    RecentEntry() = default;
    // An empty display name means the DN's first RDN; the timestamp is the current local time.
    explicit RecentEntry(const QString& dn, const QString& display_name = {},
                         const QString& entry_type = QStringLiteral("entry"));

    QString dn;
    QString display_name;
    QString entry_type = QStringLiteral("entry");
    QString timestamp;

    Json to_dict() const;
    // Missing keys get their defaults; throws std::invalid_argument for a malformed record.
    static RecentEntry from_dict(const Json& data);
};

class Favorite {
public:
    Favorite() = default;
    // An empty name means the DN's first RDN.
    explicit Favorite(const QString& dn, const QString& name = {},
                      const QString& entry_type = QStringLiteral("entry"),
                      const std::optional<QString>& notes = std::nullopt);

    QString dn;
    QString name;
    QString entry_type = QStringLiteral("entry");
    std::optional<QString> color;
    std::optional<QString> notes;

    Json to_dict() const;
    // Missing keys get their defaults; throws std::invalid_argument for a malformed record.
    static Favorite from_dict(const Json& data);
};

// "👤" for "user", "👥" for "group" ... and "📄" for anything unknown.
QString entry_type_icon(const QString& entry_type);

class RecentFavoritesManager {
public:
    static constexpr int MAX_RECENT_ENTRIES = 25;

    // The per-user files (from HOME at the time of the call).
    RecentFavoritesManager();
    // A store keeping its two files in another directory (tests).
    explicit RecentFavoritesManager(const QString& config_dir);

    RecentFavoritesManager(const RecentFavoritesManager&) = delete;
    RecentFavoritesManager& operator=(const RecentFavoritesManager&) = delete;

    // Every change saves both files; a write failure throws JsonFileError after the change
    // has been made in memory.
    void add_recent(const QString& dn, const QString& display_name = {},
                    const QString& entry_type = QStringLiteral("entry"));
    QList<RecentEntry> get_recent(int limit = 10) const;
    void clear_recent();

    bool add_favorite(const QString& dn, const QString& name = {},
                      const QString& entry_type = QStringLiteral("entry"),
                      const std::optional<QString>& notes = std::nullopt);
    bool remove_favorite(const QString& dn);
    bool is_favorite(const QString& dn) const;
    // Sets the given fields; false (and nothing saved) for an unknown DN.
    bool update_favorite(const QString& dn, const std::optional<QString>& name = std::nullopt,
                         const std::optional<QString>& notes = std::nullopt,
                         const std::optional<QString>& color = std::nullopt);
    QList<Favorite> get_favorites() const { return m_favorites; }

    QString recent_file() const { return m_recent_file; }
    QString favorites_file() const { return m_favorites_file; }

    void save();

private:
    void _load();
    void _save_file(const QString& path, const Json& data, bool& keep_unreadable);

    QString m_recent_file;
    QString m_favorites_file;
    QList<RecentEntry> m_recent;
    QList<Favorite> m_favorites;
    bool m_keep_unreadable_recent = false;
    bool m_keep_unreadable_favorites = false;
};

// The process-wide store, created and loaded on the first call.
RecentFavoritesManager& get_recent_favorites_manager();
