#pragma once

// "Umbenennen": a new first RDN for an entry. The naming attribute may change as well (uid to
// cn), and the old RDN value may stay in the entry as an ordinary value or go with the old name.

#include "ldap/entry_record.h"

#include <QDialog>
#include <QString>

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;

class RenameDialog : public QDialog {
    Q_OBJECT

public:
    // `entry`: the entry as read, whose attributes are offered as naming attributes.
    RenameDialog(QWidget* parent, const EntryRecord& entry);

    // The first RDN with the chosen attribute and the typed value (escaped), followed by the other
    // parts of a multi-valued RDN.
    QString new_rdn() const;
    // The DN the entry will have.
    QString new_dn() const;
    // Whether the old RDN value stays in the entry (LDAP's deleteoldrdn false).
    bool keep_old_value() const;
    // Whether the new RDN names the entry differently from the old one.
    bool changes_name() const;
    // "OK": an attribute and a value are needed.
    bool confirm();

    QComboBox* attribute_box() const { return m_attribute; }
    QLineEdit* value_field() const { return m_value; }
    QCheckBox* keep_box() const { return m_keep; }

private:
    void _on_attribute_changed();
    void _update_preview();

    EntryRecord m_entry;
    QString m_old_attribute;
    QString m_old_value;
    QString m_rest; // "+uid=x" of a multi-valued RDN, kept as it is
    // The user set the check box: it no longer follows the attribute.
    bool m_keep_chosen = false;
    QComboBox* m_attribute = nullptr;
    QLabel* m_value_label = nullptr;
    QLineEdit* m_value = nullptr;
    QCheckBox* m_keep = nullptr;
    QLabel* m_preview = nullptr;
};
