#pragma once

// Loading the directory into the main window's tree. The subtree search runs in the background
// with the paged search and asks only for what the tree shows (object classes, the attributes of
// the display name and of the configured columns); the items are built page by page as the
// entries arrive, so neither the window nor the memory waits for the whole result. The status
// bar shows the progress and offers "Abbrechen"; a cancelled or failed load leaves the tree as
// it was.

#include "ldap/client.h"
#include "ui/ldap_tree_widget.h"

#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>

#include <memory>
#include <vector>

class BusyWait;
class QTreeWidgetItem;

// Builds tree items from records as they arrive. Children keep the order in which they arrived;
// entries whose parent is not among the records become top-level items, in arrival order; a DN
// that arrives twice keeps its first place and shows its last record.
class TreeItemAssembler {
public:
    explicit TreeItemAssembler(QStringList columns);
    ~TreeItemAssembler();
    TreeItemAssembler(const TreeItemAssembler&) = delete;
    TreeItemAssembler& operator=(const TreeItemAssembler&) = delete;

    void add(const QList<EntryRecord>& records);
    qsizetype size() const { return qsizetype(m_items.size()); }
    bool contains(const QString& dn) const { return m_by_dn.contains(dn); }

    // Links entries whose parent arrived after them and hands the items over: the top-level items
    // and the index of all items in pre-order. The assembler is empty afterwards.
    QList<QTreeWidgetItem*> take_items(LdapTreeWidget::ItemIndex* index);

    // The attributes a tree with these columns needs from the server.
    static QStringList attributes_for(const QStringList& columns);
    // Fills an item's columns and data from a record.
    static void fill_item(QTreeWidgetItem* item, const EntryRecord& record, const QStringList& columns);

private:
    QStringList m_columns;
    std::vector<QTreeWidgetItem*> m_items; // in arrival order
    QHash<QString, QTreeWidgetItem*> m_by_dn;
    // Items whose parent had not arrived yet, with their arrival position.
    std::vector<std::pair<QTreeWidgetItem*, qsizetype>> m_waiting;
};

class TreeLoader {
public:
    TreeLoader(LdapTreeWidget* tree, BusyWait* busy) : m_tree(tree), m_busy(busy) {}

    struct Outcome {
        enum State { Loaded, Cancelled, Failed } state = Failed;
        LdapResult result; // Loaded: the search's final result (success or sizeLimitExceeded)
        qsizetype entries = 0;
        QString error;       // Failed: what went wrong
        int error_code = 0;  // Failed: the LDAP result code, when the server sent one
        QString included_dn; // Loaded: the included entry's DN as the server spells it; empty when gone
    };

    // Reads the subtree below base_dn with the filter and replaces the tree's items, while the
    // window waits (see BusyWait); returns when the load has ended. With include_entry_dn, that
    // entry and its ancestors are added when the search did not return it. A search that finds
    // nothing leaves the tree as it was unless replace_when_empty.
    Outcome load(const std::shared_ptr<LDAPClient>& client, const QString& base_dn, const QString& filter,
                 const QString& include_entry_dn = {}, bool replace_when_empty = true);

private:
    LdapTreeWidget* m_tree;
    BusyWait* m_busy;
};
