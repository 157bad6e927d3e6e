#pragma once

// The directory tree: a view over the entry tree model (one row per entry), columns from the tree
// column configuration, extended selection, and drag and drop that turns a drop into a request to
// move an entry or to add a user to a group. The widget only asks; the main window carries the
// request out and reloads.

#include "ui/entry_tree_model.h"

#include <QString>
#include <QStringList>
#include <QTreeView>

class QTimer;

class LdapTreeWidget : public QTreeView {
    Q_OBJECT

public:
    static constexpr int DN_ROLE = EntryTreeModel::DN_ROLE;
    static constexpr int OBJECT_CLASSES_ROLE = EntryTreeModel::OBJECT_CLASSES_ROLE;

    static const QStringList USER_CLASSES;
    static const QStringList GROUP_CLASSES;
    static const QStringList CONTAINER_CLASSES;

    enum class DropAction { Refused, AddMember, Move };

    explicit LdapTreeWidget(QWidget* parent = nullptr);
    ~LdapTreeWidget() override;

    EntryTreeModel* entries() const { return m_model; }

    // Applies the column configuration again.
    void refresh_columns();
    // The attributes of the shown columns in column order ("_name" for the display name).
    QStringList column_attributes() const { return m_column_attributes; }
    // A column's header (the window names the first two its own way).
    void set_header_text(int column, const QString& text);

    // DNs of the selected entries in selection order.
    QStringList get_selected_dns() const;
    // The entry of exactly this DN; invalid when the tree does not hold it.
    QModelIndex find_item(const QString& dn) const { return m_model->find(dn); }

    // The entry's object classes (its OBJECT_CLASSES_ROLE data).
    static QStringList object_classes(const QModelIndex& index);
    // What dropping `source` on `target` would do.
    static DropAction drop_action(const QModelIndex& source, const QModelIndex& target);

signals:
    void entry_move_requested(const QString& source_dn, const QString& target_dn);
    void member_add_requested(const QString& user_dn, const QString& group_dn);

protected:
    void resizeEvent(QResizeEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dropEvent(QDropEvent* event) override;

private:
    // The widest a name column that follows the window gets.
    static constexpr int MAX_NAME_WIDTH = 400;

    void _setup_columns();
    // The name column's width that leaves room for the other columns (within bounds).
    int _fitting_name_width() const;
    // A width the user dragged is remembered in the column configuration.
    void _on_section_resized(int index, int old_size, int new_size);

    EntryTreeModel* m_model;
    QStringList m_column_attributes;
    bool m_applying_columns = false;
    // The name column follows the tree's width until the user drags it.
    bool m_fit_name_column = false;
    QTimer* m_save_widths = nullptr; // saves once after a drag, not on every pixel
};
