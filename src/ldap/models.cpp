/*
 * Turns a flat list of search results into a tree in two passes. The first stores a node for each
 * distinct DN and indexes it by address; the second, _link, finds each node's parent through that
 * index. The index, the root list and the child lists hold plain pointers into the deque of nodes,
 * so they are valid only as long as those nodes live.
 */
#include "ldap/models.h"

#include "ldap/dn.h"

// Does not detach the child from an earlier parent or from the root list.
void LDAPEntry::add_child(LDAPEntry* child) {
    child->parent = this;
    children.append(child);
}

QStringList LDAPEntry::get_object_classes() const {
    return attributes.texts(QStringLiteral("objectClass"));
}

QStringList EntryIndex::keys() const {
    QStringList result;
    result.reserve(size());
    for (const LDAPEntry& node : m_nodes)
        result.append(node.dn);
    return result;
}

LDAPEntry* LDAPTree::add_entry(const QString& dn, AttributeMap attributes) {
    return _add_entry(QString(dn), std::move(attributes));
}

LDAPEntry* LDAPTree::_add_entry(QString&& dn, AttributeMap&& attributes) {
    if (LDAPEntry* existing = entries_by_dn.value(dn)) {
        existing->attributes = std::move(attributes);
        return existing;
    }
    LDAPEntry& node = entries_by_dn.m_nodes.emplace_back(std::move(dn), std::move(attributes));
    // The key comes from the node because `dn` has been moved from by now.
    entries_by_dn.m_index.insert(node.dn, &node);
    root_entries.append(&node);
    return &node;
}

void LDAPTree::_clear(qsizetype expected_size) {
    root_entries.clear();
    entries_by_dn.m_index.clear();
    entries_by_dn.m_nodes.clear();
    entries_by_dn.m_index.reserve(expected_size);
}

void LDAPTree::_link() {
    // Every node is a root until its parent turns up; parents are looked up by exact DN text.
    QList<LDAPEntry*> roots;
    // All nodes are indexed before this loop, so record order does not matter: with "ou=a,dc=x"
    // listed before "dc=x", the first still finds its parent. Child lists must be empty here,
    // since a second run would append each child again.
    for (LDAPEntry& node : entries_by_dn.m_nodes) {
        const DnSplit split = split_dn(node.dn);
        LDAPEntry* parent = split.has_parent ? entries_by_dn.value(split.parent_dn) : nullptr;
        if (parent)
            parent->add_child(&node);
        else
            roots.append(&node);
    }
    root_entries = std::move(roots);
}

LDAPTree& LDAPTree::build_from_ldap_results(const QList<EntryRecord>& entries) {
    _clear(entries.size());
    for (const EntryRecord& record : entries)
        _add_entry(QString(record.dn), AttributeMap(record.attributes));
    _link();
    return *this;
}

LDAPTree& LDAPTree::build_from_ldap_results(QList<EntryRecord>&& entries) {
    _clear(entries.size());
    for (EntryRecord& record : entries)
        _add_entry(std::move(record.dn), std::move(record.attributes));
    entries.clear();
    _link();
    return *this;
}
