#pragma once

// Where the user chooses an entry by its DN: the directory as a tree that reads one level in the
// background when a node opens, a search over the directory, and a field in which the DN can be
// typed as well. "OK" first makes sure the entry exists, so that an action never sends a DN that
// leads nowhere and the user hears why in plain German instead of "noSuchObject".

#include <QDialog>
#include <QString>

#include <memory>

class BusyWait;
class QHBoxLayout;
class LDAPClient;
class QLabel;
class QLineEdit;
class QListWidget;
class QTreeWidget;
class QTreeWidgetItem;

class DnPickerDialog : public QDialog {
    Q_OBJECT

public:
    // At most this many children of one node, and this many search hits, are shown; the rest is
    // reached by searching.
    static constexpr int MAX_SHOWN = 1000;
    static constexpr int MAX_HITS = 200;

    // `label` stands before the DN field; `initial_dn` is prefilled and the tree opens down to it.
    DnPickerDialog(QWidget* parent, std::shared_ptr<LDAPClient> client, const QString& title,
                   const QString& label, const QString& initial_dn = {});

    // The chosen DN, trimmed (valid once the dialog was accepted).
    QString selected_dn() const;
    // "OK": accepts when the DN names an existing entry, otherwise says why and stays open.
    bool confirm();
    // Searches the directory for the text of the search field, in the background.
    void search();

    QLineEdit* dn_field() const { return m_dn; }
    QLineEdit* search_field() const { return m_search; }
    QTreeWidget* tree() const { return m_tree; }
    QListWidget* hits() const { return m_hits; }
    QLabel* status_label() const { return m_status; }

private:
    QTreeWidgetItem* _add_node(QTreeWidgetItem* parent, const QString& dn, const QString& text);
    void _load_children(QTreeWidgetItem* item);
    void _show_children(QTreeWidgetItem* item, const QStringList& dns, bool cut, const QString& failure);

    std::shared_ptr<LDAPClient> m_client;
    BusyWait* m_busy = nullptr;
    // The DN the tree opens down to, in comparable form.
    QString m_reveal;
    QLineEdit* m_dn = nullptr;
    QLineEdit* m_search = nullptr;
    QTreeWidget* m_tree = nullptr;
    QListWidget* m_hits = nullptr;
    QLabel* m_status = nullptr;
};

// "Auswählen..." beside a DN field: the picker, prefilled with the field's text, titled "DN
// auswählen"; true when the user chose a DN, which is then in the field.
bool pick_dn_into(QLineEdit& field, std::shared_ptr<LDAPClient> client, const QString& label);
// A form row of a DN field: the field, and "Auswählen..." (object name `button_name`) beside it,
// which chooses with pick_dn_into.
QHBoxLayout* dn_field_row(QLineEdit& field, std::shared_ptr<LDAPClient> client, const QString& label,
                          const QString& button_name);
