#pragma once

// The entry editor: the attributes of one entry by category, a widget per attribute that fits its
// kind, and a tab for new attributes. Edits are collected and written on "💾 Speichern", one
// modification per change; what the server accepted is dropped from the pending edits, so a save
// that failed half-way sends only the rest when tried again.

#include "ldap/entry_record.h"
#include "ldap/schema.h"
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
class QDateTimeEdit;
class QFormLayout;
class QLabel;
class QLineEdit;
class QPushButton;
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
    // Object classes added or removed, each with the attributes that come or go with it: one
    // modification, since the server checks the entry against its classes after each.
    struct ClassChange {
        QString object_class;
        bool added = false;
        QList<Change> changes;
    };
    // Pending edits in the order they will be written.
    const QList<ClassChange>& class_changes() const { return m_class_changes; }
    const QList<Pending>& replacements() const { return m_replacements; }
    const QList<Pending>& additions() const { return m_additions; }
    const QList<Removal>& removals() const { return m_removals; }

    static QString category_for(const QString& attribute);
    static QString readable_name(const QString& attribute);
    // A value as a field shows it: text, "TRUE"/"FALSE", or "<Binärdaten, 1.717 Bytes>".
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
    // "Aus Datei..." of the add tab: the value of a binary attribute.
    void choose_new_value_file();
    // "+ Objektklasse hinzufügen" (asks for the class and its new MUST attributes) and "✕" on a class.
    void add_object_class();
    void remove_object_class(const QString& object_class);

    // The attributes "Hinzufügen" offers: the MUST and MAY attributes of the entry's object classes
    // that can still take a value (all common ones without a schema).
    QStringList offered_attributes() const;
    // How a value of the attribute is entered.
    InputKind input_kind(const QString& attribute) const;
    // "💾 Speichern": true when everything was written (the dialog is then accepted).
    bool save();
    // Whether edits wait to be saved.
    bool has_pending_edits() const;
    // "Abbrechen", Esc and closing the window: asks before pending edits are discarded.
    void reject() override;

private:
    void _build_ui();
    QWidget* _create_tab(const QList<AttributeMap::Item>& items);
    QWidget* _create_add_tab();
    void _add_row(QFormLayout* form, const QString& attribute, const LdapValues& values);
    QWidget* _password_row(const QString& attribute, const LdapValues& values);
    QWidget* _membership_row(const QString& attribute, const LdapValues& values);
    QWidget* _values_row(const QString& attribute, const LdapValues& values);
    QWidget* _object_class_row(const LdapValues& values);
    QWidget* _value_field(const QString& attribute, int index, const LdapValue& value, bool fixed);
    // A value asked for in a prompt fitting the attribute's syntax; none when cancelled or refused.
    std::optional<LdapValue> _ask_value(const QString& attribute, const QString& title, const QString& label);
    // Why the attribute cannot get a new value, or nothing when it can.
    std::optional<QString> _refusal(const QString& attribute) const;
    bool _read_only(const QString& attribute) const;
    bool _single_valued(const QString& attribute) const;
    // Whether the attribute has a value stored or pending.
    bool _has_value(const QString& attribute) const;
    void _fill_offered_attributes();
    void _on_new_attribute_changed(const QString& attribute);
    void _set_pending_value(const QString& attribute, int index, const LdapValue& value);
    void _append_addition(const QString& attribute, const LdapValue& value);
    bool _append_removal(const QString& attribute, const LdapValue& value);
    // The original values of an attribute (an empty list counts as one empty value).
    LdapValues _original(const QString& attribute) const;

    std::shared_ptr<LDAPClient> m_client;
    EntryRecord m_entry;
    // Null when the server hid its schema (an anonymous bind): common attributes are then offered
    // and nothing is checked before the server sees it.
    std::shared_ptr<const Schema> m_schema;
    // The entry's object classes with the pending class changes applied.
    QStringList m_classes;
    QList<ClassChange> m_class_changes;
    // Saving waits here, with "Abbrechen".
    BusyWait* m_busy = nullptr;
    QList<Pending> m_replacements;
    QList<Pending> m_additions;
    QList<Removal> m_removals;
    QTabWidget* m_tabs = nullptr;
    QComboBox* m_new_attribute = nullptr;
    QLabel* m_attribute_info = nullptr;
    QLineEdit* m_new_value = nullptr;
    QPushButton* m_new_value_dn = nullptr;
    QComboBox* m_new_boolean = nullptr;
    QDateTimeEdit* m_new_time = nullptr;
    QPushButton* m_new_file = nullptr;
    std::optional<QByteArray> m_new_file_data;
};
