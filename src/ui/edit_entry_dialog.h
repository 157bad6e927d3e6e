#pragma once

// The entry editor: the attributes of one entry by category, a widget per attribute that fits its
// kind, and a tab for new attributes. Edits are collected and written on "💾 Speichern", one
// modification per change; what the server accepted is dropped from the pending edits, so a save
// that failed half-way sends only the rest when tried again.

#include "ldap/entry_record.h"
#include "ui/dialog_base.h"
#include "ui/member_picker.h"

#include <QHash>
#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>

#include <memory>

class BusyWait;
class LDAPClient;
class QComboBox;
class QFormLayout;
class QLineEdit;
class QTabWidget;

class EditEntryDialog : public ResizableDialog {
    Q_OBJECT

public:
    static const QList<QPair<QString, QString>> TAB_CONFIG; // category, icon
    static const QList<QPair<QString, QStringList>> CATEGORY_MAPPING;
    static const QHash<QString, QString> READABLE_NAMES;
    static const QStringList READONLY_ATTRIBUTES;
    static const QStringList PASSWORD_ATTRIBUTES;
    static const QStringList MEMBERSHIP_ATTRIBUTES;
    static const QStringList ADDABLE_ATTRIBUTES;

    EditEntryDialog(QWidget* parent, std::shared_ptr<LDAPClient> client, const EntryRecord& entry);

    struct Pending {
        QString attribute;
        LdapValues values;
    };
    struct Removal {
        QString attribute;
        LdapValue value;
    };
    // Pending edits in the order they will be written.
    const QList<Pending>& replacements() const { return m_replacements; }
    const QList<Pending>& additions() const { return m_additions; }
    const QList<Removal>& removals() const { return m_removals; }

    static QString category_for(const QString& attribute);
    static QString readable_name(const QString& attribute);
    // A value as a field shows it: text, "TRUE"/"FALSE", or "<Binärdaten, {n} Bytes>".
    static QString format_value(const LdapValue& value);
    // Whether the row of this attribute can be changed by the user.
    static bool is_read_only(const QString& attribute);

    // The actions behind the row buttons (public for the tests; they ask through the prompts).
    void change_password(const QString& attribute);
    void pick_members(const QString& attribute);
    void add_picked_members(const QString& attribute, const QList<MemberPickerDialog::User>& users);
    void remove_member(const QString& attribute, const LdapValue& value);
    void remove_value(const QString& attribute, const LdapValue& value);
    void add_value(const QString& attribute);
    void replace_binary_value(const QString& attribute, int index);
    void add_attribute_from_tab();
    // "💾 Speichern": true when everything was written (the dialog is then accepted).
    bool save();

private:
    void _build_ui();
    QWidget* _create_tab(const QList<AttributeMap::Item>& items);
    QWidget* _create_add_tab();
    void _add_row(QFormLayout* form, const QString& attribute, const LdapValues& values);
    QWidget* _password_row(const QString& attribute, const LdapValues& values);
    QWidget* _membership_row(const QString& attribute, const LdapValues& values);
    QWidget* _values_row(const QString& attribute, const LdapValues& values);
    void _set_pending_value(const QString& attribute, int index, const LdapValue& value);
    void _append_addition(const QString& attribute, const LdapValue& value);
    bool _append_removal(const QString& attribute, const LdapValue& value);
    // The original values of an attribute (an empty list counts as one empty value).
    LdapValues _original(const QString& attribute) const;

    std::shared_ptr<LDAPClient> m_client;
    EntryRecord m_entry;
    // Saving waits here, with "Abbrechen".
    BusyWait* m_busy = nullptr;
    QList<Pending> m_replacements;
    QList<Pending> m_additions;
    QList<Removal> m_removals;
    QTabWidget* m_tabs = nullptr;
    QComboBox* m_new_attribute = nullptr;
    QLineEdit* m_new_value = nullptr;
};
