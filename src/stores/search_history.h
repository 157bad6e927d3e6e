#pragma once

// The user's recent searches and saved searches, kept in search_history.json in ~/.config/quorvia/
// (or ~/.quorvia/ when ~/.config does not exist). Each belongs to the server it was made on (its
// URI in "server"); records of older files, without a server, are offered on every server.

#include "utils/json_file.h"

#include <QList>
#include <QString>

struct SearchHistoryRecord {
    QString type; // "simple" or "advanced"
    QString filter;
    QString base_dn;
    QString scope = QStringLiteral("subtree");
    qint64 result_count = 0;
    QString timestamp;
    QString server;

    Json to_dict() const;
    // Missing keys get their defaults; throws std::invalid_argument for a malformed record.
    static SearchHistoryRecord from_dict(const Json& data);
};

struct SavedSearch {
    QString name;
    QString type;
    QString filter;
    QString base_dn;
    QString scope = QStringLiteral("subtree");
    QString description;
    QString created;
    QString server;

    Json to_dict() const;
    static SavedSearch from_dict(const Json& data);
};

class SearchHistoryManager {
public:
    static constexpr int MAX_HISTORY_ENTRIES = 50;

    // The per-user file (from HOME at the time of the call).
    SearchHistoryManager();
    // A store keeping its file in another directory (tests).
    explicit SearchHistoryManager(const QString& config_dir);

    SearchHistoryManager(const SearchHistoryManager&) = delete;
    SearchHistoryManager& operator=(const SearchHistoryManager&) = delete;

    // The per-user directory: ~/.config/quorvia when ~/.config exists, else ~/.quorvia.
    static QString default_dir();

    // Every change saves the file; a failure to save is logged and the change stays in memory.
    // `server` is the server's URI; an empty one stands for every server (in queries) or none.
    // The history keeps MAX_HISTORY_ENTRIES searches per server.
    void add_to_history(const QString& search_type, const QString& filter, const QString& base_dn,
                        const QString& scope, qint64 result_count = 0, const QString& server = {});
    QList<SearchHistoryRecord> get_history(const QString& server = {}) const;
    // Removes the server's history (and that of no server).
    void clear_history(const QString& server = {});

    // A saved search's name is unique per server.
    void add_favorite(const QString& name, const QString& search_type, const QString& filter,
                      const QString& base_dn, const QString& scope, const QString& description = {},
                      const QString& server = {});
    QList<SavedSearch> get_favorites(const QString& server = {}) const;
    void delete_favorite(const QString& name, const QString& server = {});

    QString history_file() const { return m_file; }

private:
    void _load();
    void _save();

    QString m_file;
    QList<SearchHistoryRecord> m_history;
    QList<SavedSearch> m_favorites;
    // The file could not be read: it is kept as a backup before the first save replaces it.
    bool m_keep_unreadable = false;
};

// The process-wide store, created and loaded on the first call.
SearchHistoryManager& get_search_history_manager();
