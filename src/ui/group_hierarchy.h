#pragma once

// "Gruppen-Hierarchie": the groups below the base DN read once in the background, then shown as
// a nesting tree with each group's direct members, a user's effective memberships, and the
// comparison of two groups' effective members.

#include "ldap/group_graph.h"

#include <QDialog>

#include <memory>

class BackgroundTask;
class LDAPClient;
class QLabel;
class QLineEdit;
class QListWidget;
class QListWidgetItem;
class QProgressBar;
class QTabWidget;
class QTreeWidget;
class QTreeWidgetItem;

class GroupHierarchyDialog : public QDialog {
    Q_OBJECT

public:
    static constexpr int DN_ROLE = Qt::UserRole;

    GroupHierarchyDialog(QWidget* parent, std::shared_ptr<LDAPClient> client, const QString& base_dn);
    ~GroupHierarchyDialog() override;

    // Starts a new load; one still running is stopped and its results are dropped.
    void load_groups();
    bool is_loading() const;
    const GroupTable& groups() const { return *m_table; }

    void calculate_memberships();
    void compare_groups();
    // Selects the first item of the hierarchy tree (depth first) that shows `dn`.
    bool select_group(const QString& dn);

    QTabWidget* tabs = nullptr;
    QLineEdit* search_edit = nullptr;
    QTreeWidget* hierarchy_tree = nullptr;
    QLabel* note_label = nullptr;
    QLabel* name_label = nullptr;
    QLabel* dn_label = nullptr;
    QListWidget* members_list = nullptr;
    QListWidget* nested_list = nullptr;
    QLineEdit* user_edit = nullptr;
    QTreeWidget* membership_tree = nullptr;
    QListWidget* group_a_list = nullptr;
    QListWidget* group_b_list = nullptr;
    QListWidget* only_a_list = nullptr;
    QListWidget* both_list = nullptr;
    QListWidget* only_b_list = nullptr;
    QProgressBar* progress_bar = nullptr;
    QLabel* status_label = nullptr;

    void done(int result) override;

signals:
    void navigate_to_dn(const QString& dn);

private:
    QWidget* _build_hierarchy_tab();
    QWidget* _build_membership_tab();
    QWidget* _build_compare_tab();
    void _on_progress(int percent, const QString& text);
    void _on_loaded(std::shared_ptr<const GroupTable> table,
                    std::shared_ptr<const group_graph::Hierarchy> hierarchy, bool size_limit_reached);
    void _on_load_failed(const QString& error);
    void _fill_tree(const group_graph::Hierarchy& hierarchy);
    void _fill_compare_lists();
    void _filter_tree(const QString& text);
    bool _filter_item(QTreeWidgetItem* item, const QString& text);
    void _show_group(QTreeWidgetItem* item);
    void _on_tree_double_clicked(QTreeWidgetItem* item);
    void _on_member_double_clicked(QListWidgetItem* item);
    void _on_nested_double_clicked(QListWidgetItem* item);

    std::shared_ptr<LDAPClient> m_client;
    QString m_base_dn;
    std::shared_ptr<const GroupTable> m_table;
    BackgroundTask* m_task;
};
