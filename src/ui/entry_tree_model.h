#pragma once

// The directory tree's data: a compact store of what the tree shows of each entry, and the item
// model the tree view reads it through. A directory of a million entries is a million small rows
// (the RDN, the parent's row, the children's rows, the display name, the object classes as an
// index into a table of the class lists that occur, and the configured column texts), not a
// million widget items. The DN of a row is its RDN chain; DNs are looked up through an index of
// (parent row, RDN). The store is built off the GUI thread and handed to the model whole.

#include "ldap/entry_record.h"

#include <QAbstractItemModel>
#include <QHash>
#include <QString>
#include <QStringList>

#include <deque>
#include <memory>
#include <vector>

class EntryTreeStore {
public:
    // `columns`: the attributes of the tree's columns in order ("_name" for the display name).
    explicit EntryTreeStore(QStringList columns);
    EntryTreeStore(const EntryTreeStore&) = delete;
    EntryTreeStore& operator=(const EntryTreeStore&) = delete;

    // The attributes a tree with these columns needs from the server.
    static QStringList attributes_for(const QStringList& columns);

    // ---- building ----

    // Adds an entry, or shows a DN that is there already with this record (it keeps its place).
    // Children keep the order in which they arrived; an entry whose parent has not arrived waits
    // at the top level until finish().
    void add(const EntryRecord& record);
    // The same from an entry as the server sent it; only what the tree shows is decoded.
    void add(const RawEntry& entry);
    // Puts entries whose parent arrived after them below it, among its children in arrival order.
    // Entries without a parent in the store stay at the top level, in arrival order.
    void finish();

    // ---- reading ----

    static constexpr int NO_ROW = -1;

    // Entries in the store (removed ones not counted).
    qsizetype size() const { return m_size; }
    const QStringList& columns() const { return m_columns; }
    const std::vector<int>& top_rows() const { return m_top; }
    const std::vector<int>& children(int row) const { return m_rows[size_t(row)].children; }
    int parent(int row) const { return m_rows[size_t(row)].parent; }
    // Its place among its parent's children (or among the top rows).
    int position(int row) const { return m_rows[size_t(row)].position; }
    QString dn(int row) const;
    const QString& name(int row) const { return m_rows[size_t(row)].name; }
    const QStringList& object_classes(int row) const {
        return m_class_lists[size_t(m_rows[size_t(row)].classes)];
    }
    // The row's text in a column (column 0: the display name).
    QString text(int row, int column) const;
    // The row of exactly this DN (as text); NO_ROW when there is none.
    int find(const QString& dn) const;

    // ---- changing a finished store ----

    // The name shown for a row (the quick filter adds the parent path to its results).
    void set_name(int row, const QString& name) { m_rows[size_t(row)].name = name; }
    // Shows a row with a fresh record of its entry.
    void update(int row, const EntryRecord& record);
    // Removes the rows below `row`.
    void remove_children(int row);
    // Adds records below `row`: each below its parent when that is in the store, else directly
    // below `row` (its parent hidden by access rules). The record of `row` itself updates it.
    void add_below(int row, const QList<EntryRecord>& records);

private:
    struct Row {
        QString rdn; // the first RDN; a top-level row's whole DN
        QString name;
        QStringList cells; // the columns after the first that are not derived from the classes
        std::vector<int> children;
        int parent = NO_ROW;
        int position = 0;
        int classes = 0; // index into m_class_lists
    };
    struct Key {
        int parent;
        QString rdn;
        bool operator==(const Key& other) const = default;
    };
    friend size_t qHash(const Key& key, size_t seed) { return qHashMulti(seed, key.parent, key.rdn); }

    void _fill(Row& row, const QString& dn, const AttributeMap& attributes);
    int _class_list(const QStringList& classes);
    void _append(const QString& dn, const AttributeMap& attributes);
    void _attach(int row, int parent);
    void _detach(int row);

    QStringList m_columns;
    // In arrival order; removed rows stay as unused slots. A deque grows without moving the rows
    // it holds, so a million rows are written once, not copied at each doubling.
    std::deque<Row> m_rows;
    std::vector<int> m_top;
    QHash<Key, int> m_index;
    std::vector<QStringList> m_class_lists;
    QHash<QStringList, int> m_class_list_index;
    std::vector<int> m_waiting; // top rows whose parent may still arrive
    // The parent of the entry added last, for the next one (usually its sibling).
    QString m_last_parent_dn;
    int m_last_parent = NO_ROW;
    qsizetype m_size = 0;
};

class EntryTreeModel : public QAbstractItemModel {
    Q_OBJECT

public:
    // Item data of column 0: the entry's DN, and its object classes (a QStringList), which the
    // drop rules read whatever the column configuration shows.
    static constexpr int DN_ROLE = Qt::UserRole;
    static constexpr int OBJECT_CLASSES_ROLE = Qt::UserRole + 1;

    explicit EntryTreeModel(QObject* parent = nullptr);
    ~EntryTreeModel() override;

    // Column headers; the store's columns must match their count.
    void set_headers(const QStringList& headers);
    // Shows a finished store in place of the current one (a model reset: the view keeps no
    // expansion or selection). The old store is freed off the GUI thread.
    void set_store(std::shared_ptr<EntryTreeStore> store);
    void clear();
    const EntryTreeStore& store() const { return *m_store; }

    QModelIndex index_of(int row, int column = 0) const;
    QModelIndex find(const QString& dn) const;
    static int row_of(const QModelIndex& index) { return index.isValid() ? int(index.internalId()) : -1; }
    QString dn(const QModelIndex& index) const;

    // Changes of single rows, announced to the view.
    void set_name(const QModelIndex& index, const QString& name);
    void update(const QModelIndex& index, const EntryRecord& record);
    // Replaces the children of the entry at `index` by the records of a subtree read below it.
    void replace_children(const QModelIndex& index, const QList<EntryRecord>& records);

    QModelIndex index(int row, int column, const QModelIndex& parent = {}) const override;
    QModelIndex parent(const QModelIndex& child) const override;
    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    bool hasChildren(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;
    bool setHeaderData(int section, Qt::Orientation orientation, const QVariant& value,
                       int role = Qt::EditRole) override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;
    Qt::DropActions supportedDropActions() const override { return Qt::MoveAction; }

private:
    const std::vector<int>& _children_of(const QModelIndex& parent) const;

    std::shared_ptr<EntryTreeStore> m_store;
    QStringList m_headers;
};
