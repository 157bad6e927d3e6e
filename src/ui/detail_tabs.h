#pragma once

// Read-only view of one directory entry: a header with name and DN, the account status panel,
// and the attributes grouped into category tabs.

#include "ldap/entry_record.h"
#include "ui/account_status_widget.h"

#include <QHash>
#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <optional>

class QLabel;
class QLineEdit;
class QTabWidget;

class DetailTabWidget final : public QWidget {
    Q_OBJECT

public:
    static const QStringList TAB_ORDER;
    static const QHash<QString, QString> TAB_ICONS;
    // Category -> attribute names; attributes not listed fall into "Sonstige".
    static const QList<QPair<QString, QStringList>> CATEGORY_MAPPING;
    static const QHash<QString, QString> READABLE_NAMES;

    explicit DetailTabWidget(QWidget* parent = nullptr);

    void show_entry(const EntryRecord& entry);
    void show_placeholder();
    // While the entry's attributes are read: its DN and a note, no attributes.
    void show_loading(const QString& dn);
    // Several entries chosen at once: how many, and nothing read.
    void show_selection_count(qsizetype count);
    void clear();

    const std::optional<EntryRecord>& current_entry() const { return m_current_entry; }

    // Category by case-insensitive name; label by the name exactly as spelled.
    static QString category_for(const QString& attribute);
    static QString readable_name(const QString& attribute);
    static QString display_name(const EntryRecord& entry);
    static QString format_value(const LdapValue& value);

    AccountStatusWidget* account_status = nullptr;

private:
    QWidget* _create_category_tab(const QList<AttributeMap::Item>& attributes);
    QWidget* _create_value_widget(const QString& attribute, const LdapValues& values, QWidget* parent);
    QWidget* _create_single_value(const QString& attribute, const LdapValue& value, const QString& prefix,
                                  QWidget* parent);
    void _copy_dn();
    void _show_notice(const QString& title, const QString& dn, const QString& text,
                      const QString& object_name);

    std::optional<EntryRecord> m_current_entry;
    QLabel* m_name_label = nullptr;
    QLineEdit* m_dn_edit = nullptr;
    QTabWidget* m_tabs = nullptr;
};
