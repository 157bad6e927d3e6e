#pragma once

// The new-entry dialog: an object-class template, its attributes as form fields on tabs, a preview
// of the DN, validation, and one add request.

#include "ldap/entry_record.h"
#include "ui/dialog_base.h"
#include "ui/member_picker.h"

#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>

class BusyWait;
class NextFreeIds;
class LDAPClient;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QTabWidget;
class PasswordStrengthMeter;

class AddEntryDialog : public ResizableDialog {
    Q_OBJECT

public:
    struct TemplateTab {
        QString name;
        QStringList required;
        QStringList optional;
    };
    struct Template {
        QString name;
        QStringList object_classes;
        QString rdn_attribute;
        QList<TemplateTab> tabs;
    };
    static const QList<Template> OBJECT_CLASS_TEMPLATES;
    static const QHash<QString, QString> TAB_ICONS;
    static const QHash<QString, QString> READABLE_NAMES;
    static const QHash<QString, QString> PLACEHOLDERS;
    static const QStringList SHELLS;

    AddEntryDialog(QWidget* parent, std::shared_ptr<LDAPClient> client, const QString& parent_dn);

    // Rebuilds the form for the template of that name.
    void apply_template(const QString& name);
    const Template& current_template() const { return m_template; }

    // The value of a field: empty when the attribute is not in the form or has no value.
    LdapValues field_value(const QString& attribute) const;
    // The field widget of an attribute (null when the form has none).
    QWidget* field_widget(const QString& attribute) const;
    void set_members(const QString& attribute, const QList<MemberPickerDialog::User>& users);
    void pick_members(const QString& attribute);
    // "🎲 Generieren": a new 16-character password in the field, shown in clear.
    void generate_password();

    QString dn_preview() const;
    QString new_dn() const;
    AttributeMap new_attributes() const;
    // "✓ Erstellen": validates and sends the add; true when the entry was created (accepted).
    bool create();
    std::optional<QString> get_created_dn() const { return m_created_dn; }

    static QString readable_name(const QString& attribute);

    // "Erstellen in": where the entry will be created, and its change through the DN picker.
    QString parent_dn() const { return m_parent_dn; }
    void choose_parent();
    // Users and groups hold no entries: for one of them the dialog proposes its container. The
    // note the dialog shows then, or nothing when the entry is kept as the parent.
    static std::optional<QString> leaf_note(const QString& dn, const QStringList& object_classes);

private:
    struct Field {
        enum Kind { Line, Number, Text, Members, Shell, Password };
        QString attribute;
        bool required = false;
        Kind kind = Line;
        QWidget* widget = nullptr;
        QLabel* members_label = nullptr;
    };

    void _build_ui();
    QWidget* _make_field(Field& field, QWidget* parent);
    QWidget* _make_password_field(Field& field, QWidget* parent);
    void _update_preview();
    void _set_parent(const QString& dn);
    // Reads the object classes of the given parent in the background and proposes its container.
    void _propose_parent();
    void _apply_proposal(const QStringList& object_classes);
    void _update_strength(const QString& password);
    const Field* _field(const QString& attribute) const;
    // The one-line field of an attribute (null when the form has none) and its trimmed text.
    QLineEdit* _line(const QString& attribute) const;
    QString _line_text(const QString& attribute) const;
    // The field of `target` shows `proposal()` whenever a field of `sources` changes, until the
    // user types into it.
    void _follow(const QString& target, const QStringList& sources, const std::function<QString()>& proposal);
    QString _rdn_text() const;

    std::shared_ptr<LDAPClient> m_client;
    // Creating waits here, with "Abbrechen".
    BusyWait* m_busy = nullptr;
    NextFreeIds* m_ids = nullptr;
    QString m_parent_dn;
    // The object classes of the given parent are still being read.
    bool m_proposal_pending = false;
    Template m_template;
    QList<Field> m_fields;
    QHash<QString, QStringList> m_members;
    std::optional<QString> m_created_dn;

    QComboBox* m_template_box = nullptr;
    QLabel* m_preview = nullptr;
    QLineEdit* m_parent_field = nullptr;
    QLabel* m_parent_note = nullptr;
    QTabWidget* m_tabs = nullptr;
    QLineEdit* m_password = nullptr;
    QLineEdit* m_password_confirm = nullptr;
    QPushButton* m_show_password = nullptr;
    PasswordStrengthMeter* m_meter = nullptr;
    QLabel* m_strength_label = nullptr;
};
