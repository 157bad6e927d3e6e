#pragma once

// User templates: object classes and default attributes for new user accounts, kept in
// ~/.config/quorvia/user_templates.json.

#include "utils/json_file.h"

#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>

class UserTemplate {
public:
    static inline const QStringList DEFAULT_OBJECT_CLASSES = {
        QStringLiteral("inetOrgPerson"), QStringLiteral("posixAccount"), QStringLiteral("shadowAccount")};

    QString name;
    QString description;
    QStringList object_classes = DEFAULT_OBJECT_CLASSES;
    // Attribute name and value, in the template's order; values may hold placeholders.
    QList<QPair<QString, QString>> attributes;
    QString default_ou;

    Json to_dict() const;
    // Missing keys get their defaults; throws std::invalid_argument for a malformed record.
    static UserTemplate from_dict(const Json& data);
};

// Replaces {uid}, {cn}, {sn} and {givenName} in one pass from left to right, so that text put in
// for one placeholder is never searched for another.
QString fill_placeholders(const QString& text, const QString& uid, const QString& cn, const QString& sn,
                          const QString& given_name);

class TemplateManager {
public:
    // The per-user file (from HOME at the time of the call); written with the default templates
    // when it does not exist yet.
    TemplateManager();
    explicit TemplateManager(const QString& template_file);

    static QList<UserTemplate> default_templates();

    QList<UserTemplate> templates;

    // Re-reads the file; an unreadable file gives an empty list and is kept as "<file>.bak" before
    // the next save replaces it.
    void load();
    // Throws JsonFileError.
    void save();
    // Each change is saved at once; they throw JsonFileError when the file cannot be written (the
    // list in memory then holds the change: load() again to match the file).
    void add_template(const UserTemplate& user_template);
    void update_template(int index, const UserTemplate& user_template);
    void delete_template(int index);

    QString template_file() const { return m_template_file; }

private:
    QString m_template_file;
    bool m_keep_unreadable_file = false;
};

// The process-wide store, created on the first call.
TemplateManager& get_template_manager();
