#pragma once

// The per-user choice of columns for the directory tree, kept in ~/.config/quorvia/tree_columns.json.

#include "utils/json_file.h"

#include <QList>
#include <QString>
#include <QStringList>

class TreeColumnConfig {
public:
    TreeColumnConfig() = default;
    // An empty header means the attribute itself.
    explicit TreeColumnConfig(const QString& attribute, const QString& header = {}, int width = 150,
                              bool visible = true);

    QString attribute; // "_name" stands for the entry's display name
    QString header;
    int width = 150;
    bool visible = true;

    Json to_dict() const;
    // Missing keys get their defaults. Throws std::invalid_argument for anything that is not a
    // column object or has fields of the wrong type.
    static TreeColumnConfig from_dict(const Json& data);

    bool operator==(const TreeColumnConfig&) const = default;
};

// The columns a fresh installation shows and the order the hidden ones come in.
extern const QList<TreeColumnConfig> DEFAULT_COLUMNS;

class TreeColumnsManager {
public:
    // The per-user file (from HOME at the time of the call).
    TreeColumnsManager();
    // A store on another file (tests).
    explicit TreeColumnsManager(const QString& config_file);

    TreeColumnsManager(const TreeColumnsManager&) = delete;
    TreeColumnsManager& operator=(const TreeColumnsManager&) = delete;

    // In tree order; the column dialog replaces it and then calls save().
    QList<TreeColumnConfig> columns;

    // Writes the list; a failure is logged and otherwise ignored.
    void save();
    QList<TreeColumnConfig> get_visible_columns() const;
    QStringList get_column_headers() const;
    void reset_to_defaults();

    QString config_file() const { return m_config_file; }

private:
    void _load();

    QString m_config_file;
    bool m_keep_unreadable_file = false;
};

// The process-wide store, created and loaded on the first call.
TreeColumnsManager& get_columns_manager();
