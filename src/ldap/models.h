#pragma once

// The entry tree: a flat list of search results arranged into parent and child nodes by DN.
// Built fresh for every tree load, so building must stay linear in the number of records.

#include "ldap/entry_record.h"

#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>

#include <deque>

class LDAPEntry {
public:
    explicit LDAPEntry(QString dn, AttributeMap attributes = {})
        : dn(std::move(dn)), attributes(std::move(attributes)) {}

    // Nodes are linked by address; copying one would leave its links pointing at the original.
    LDAPEntry(const LDAPEntry&) = delete;
    LDAPEntry& operator=(const LDAPEntry&) = delete;

    QString dn;
    AttributeMap attributes;
    LDAPEntry* parent = nullptr; // no value for a root node
    QList<LDAPEntry*> children;  // in the order they were attached

    // Sets the child's parent to this node and appends it. The child is not owned.
    void add_child(LDAPEntry* child);
    // The objectClass values, or an empty list when the attribute is missing.
    QStringList get_object_classes() const;
};

// DN -> node, in insertion order. DNs are compared as exact text. Owns the nodes of its tree.
class EntryIndex {
public:
    using Nodes = std::deque<LDAPEntry>; // a deque keeps node addresses stable while it grows

    LDAPEntry* value(const QString& dn) const { return m_index.value(dn, nullptr); }
    bool contains(const QString& dn) const { return m_index.contains(dn); }
    qsizetype size() const { return qsizetype(m_nodes.size()); }
    bool isEmpty() const { return m_nodes.empty(); }
    QStringList keys() const;

    Nodes::iterator begin() { return m_nodes.begin(); }
    Nodes::iterator end() { return m_nodes.end(); }
    Nodes::const_iterator begin() const { return m_nodes.begin(); }
    Nodes::const_iterator end() const { return m_nodes.end(); }

private:
    friend class LDAPTree;
    Nodes m_nodes;
    QHash<QString, LDAPEntry*> m_index;
};

class LDAPTree {
public:
    explicit LDAPTree(QString base_dn = {}) : base_dn(std::move(base_dn)) {}

    LDAPTree(const LDAPTree&) = delete;
    LDAPTree& operator=(const LDAPTree&) = delete;
    LDAPTree(LDAPTree&&) = default;
    LDAPTree& operator=(LDAPTree&&) = default;

    QString base_dn; // for information only
    EntryIndex entries_by_dn;
    QList<LDAPEntry*> root_entries; // nodes without a parent in the tree, in insertion order

    // A known DN gets the new attributes and keeps its node and place; a new DN becomes a root.
    LDAPEntry* add_entry(const QString& dn, AttributeMap attributes = {});

    // Replaces the whole tree with the records (earlier nodes are destroyed). A DN that occurs
    // twice keeps its first position and the attributes of its last occurrence.
    LDAPTree& build_from_ldap_results(const QList<EntryRecord>& entries);
    // Same, moving the records' DNs and attributes into the nodes instead of copying them.
    LDAPTree& build_from_ldap_results(QList<EntryRecord>&& entries);

private:
    LDAPEntry* _add_entry(QString&& dn, AttributeMap&& attributes);
    void _clear(qsizetype expected_size);
    void _link();
};
