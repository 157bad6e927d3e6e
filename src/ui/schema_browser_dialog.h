/*
 * Declares a dialog with one tab for object classes and one for attribute types, each with a
 * search field, a combo box, a tree and labels for the details. The two definition lists are
 * members of the dialog itself, beside a reference to the client. The widget pointers are public
 * and null until something creates them, while the steps that fill, filter and react to a
 * selection are private and come in pairs, one for each tab.
 */
#pragma once

// "Schema-Browser": the object classes and attribute types of the schema the client read at
// connect, with filters, details, the attribute lists of a class and the classes using an
// attribute. Reads nothing from the server.

#include "ldap/schema.h"
#include "ui/dialog_base.h"

#include <QList>

class LDAPClient;
class QComboBox;
class QLabel;
class QLineEdit;
class QTabWidget;
class QTableWidget;
class QTreeWidget;
class QTreeWidgetItem;

class SchemaBrowserDialog : public ResizableDialog {
    Q_OBJECT

public:
    // The client is taken and kept by reference, so it has to outlive the dialog.
    SchemaBrowserDialog(LDAPClient& client, QWidget* parent = nullptr);

    void load_schema();

    QTabWidget* tabs = nullptr;
    QLabel* status_label = nullptr;
    // Object class tab
    QLineEdit* oc_search_edit = nullptr;
    QComboBox* oc_type_combo = nullptr;
    QTreeWidget* oc_tree = nullptr;
    QLabel* oc_name_label = nullptr;
    QLabel* oc_oid_label = nullptr;
    QLabel* oc_kind_label = nullptr;
    QLabel* oc_superior_label = nullptr;
    QLabel* oc_description_label = nullptr;
    QTabWidget* oc_attribute_tabs = nullptr;
    QTableWidget* must_table = nullptr;
    QTableWidget* may_table = nullptr;
    QTableWidget* all_must_table = nullptr;
    // Attribute type tab
    QLineEdit* attr_search_edit = nullptr;
    QComboBox* attr_single_combo = nullptr;
    QTreeWidget* attr_tree = nullptr;
    QLabel* attr_name_label = nullptr;
    QLabel* attr_oid_label = nullptr;
    QLabel* attr_syntax_label = nullptr;
    QLabel* attr_syntax_oid_label = nullptr;
    QLabel* attr_single_label = nullptr;
    QLabel* attr_no_user_mod_label = nullptr;
    QLabel* attr_equality_label = nullptr;
    QLabel* attr_ordering_label = nullptr;
    QLabel* attr_substring_label = nullptr;
    QLabel* attr_superior_label = nullptr;
    QLabel* attr_description_label = nullptr;
    QTreeWidget* usage_tree = nullptr;

private:
    QWidget* _build_object_class_tab();
    QWidget* _build_attribute_tab();
    QTableWidget* _make_attribute_table(const char* name);
    void _fill_object_classes();
    void _fill_attribute_types();
    void _filter_object_classes();
    void _filter_attribute_types();
    void _on_object_class_selected();
    void _on_attribute_selected();
    // Takes the names by value: the method can sort or change its copy without touching the
    // caller's list.
    void _fill_attribute_table(QTableWidget* table, QStringList names);
    void _on_attribute_table_double_clicked(int row, int column);
    void _on_usage_double_clicked(QTreeWidgetItem* item);
    // Static, so it works on nothing but the tree it is given and can serve the tree of either
    // tab.
    static void _select_by_name(QTreeWidget* tree, const QString& name);

    LDAPClient& m_client;
    QList<ObjectClassDefinition> m_object_classes;
    QList<AttributeTypeDefinition> m_attribute_types;
};
