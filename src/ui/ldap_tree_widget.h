#pragma once

// The directory tree: one item per entry, columns from the tree column configuration, extended
// selection, and drag and drop that turns a drop into a request to move an entry or to add a
// user to a group. The widget only asks; the main window carries the request out and reloads.

#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>
#include <QTreeWidget>

class QTimer;

class LdapTreeWidget : public QTreeWidget {
    Q_OBJECT

public:
    // Item data of column 0: the entry's DN, and its object classes (a QStringList), which the
    // drop rules read whatever the column configuration shows.
    static constexpr int DN_ROLE = Qt::UserRole;
    static constexpr int OBJECT_CLASSES_ROLE = Qt::UserRole + 1;

    static const QStringList USER_CLASSES;
    static const QStringList GROUP_CLASSES;
    static const QStringList CONTAINER_CLASSES;

    enum class DropAction { Refused, AddMember, Move };

    explicit LdapTreeWidget(QWidget* parent = nullptr);
    ~LdapTreeWidget() override;

    // Applies the column configuration again.
    void refresh_columns();
    // The attributes of the shown columns in column order ("_name" for the display name).
    QStringList column_attributes() const { return m_column_attributes; }

    // DNs of the selected items in selection order, items without DN left out.
    QStringList get_selected_dns() const;

    // The item's object classes: its OBJECT_CLASSES_ROLE data, else the text of column 1 split
    // at commas (parts trimmed, empty parts dropped).
    static QStringList object_classes(const QTreeWidgetItem* item);
    // What dropping `source` on `target` would do.
    static DropAction drop_action(const QTreeWidgetItem* source, const QTreeWidgetItem* target);

    // DN -> item, in display order, for the lookups of the main window.
    struct ItemIndex {
        struct Slot {
            QTreeWidgetItem* item = nullptr;
            qsizetype position = 0; // pre-order position: the earlier item wins a tie
        };
        QHash<QString, Slot> by_dn;
        QHash<QString, Slot> by_text; // items without DN, by column-0 text
        qsizetype next_position = 0;

        // Records an item (visited in pre-order); the first item of a DN or text stays.
        void add(QTreeWidgetItem* item);
    };

    // Replaces all items by the given top-level items (with their children) in one insertion;
    // `index` must list exactly these items in pre-order.
    void replace_items(const QList<QTreeWidgetItem*>& top_level_items, ItemIndex&& index);
    // The first item in display order whose DN data is `dn`; with `accept_text_items` also an
    // item without DN data whose column-0 text is `dn`. Null when there is none.
    QTreeWidgetItem* find_item(const QString& dn, bool accept_text_items = false) const;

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
    void _invalidate_index() { m_index_valid = false; }
    void _rebuild_index() const;

    QStringList m_column_attributes;
    bool m_applying_columns = false;
    // The name column follows the tree's width until the user drags it.
    bool m_fit_name_column = false;
    QTimer* m_save_widths = nullptr; // saves once after a drag, not on every pixel
    // Rebuilt lazily after any change of the items that did not come through replace_items().
    mutable ItemIndex m_index;
    mutable bool m_index_valid = true;
};
