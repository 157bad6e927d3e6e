#pragma once

// The groups below a base DN and how they contain each other: the table read once from the
// directory, the nesting tree (bounded in depth and in items per root, so mutually nested groups
// cannot blow it up), a user's effective memberships and the comparison of two groups' effective
// members. Everything after the read works on the table alone. DNs compare as exact strings.

#include "ldap/entry_record.h"

#include <QHash>
#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>

struct GroupRecord {
    QString cn;              // first cn, or the DN when the entry has none
    QStringList members;     // member values, then uniqueMember values
    QStringList member_uids; // memberUid values
    QStringList object_classes;
    QStringList nested_groups; // the members that are groups of the table, in member order
};

class GroupTable {
public:
    static const QString SEARCH_FILTER;
    static const QStringList SEARCH_ATTRIBUTES;

    // Builds the records in the order of `entries` and links the nested groups.
    static GroupTable from_entries(const QList<EntryRecord>& entries);

    const QStringList& dns() const { return m_dns; } // in read order
    const GroupRecord* find(const QString& dn) const;
    bool contains(const QString& dn) const { return m_groups.contains(dn); }
    qsizetype size() const { return m_dns.size(); }
    bool isEmpty() const { return m_dns.isEmpty(); }
    // The group DNs ordered by lower-cased cn (stable for equal names).
    QStringList dns_by_name() const;
    // The groups that have `dn` among their nested groups, in table order.
    QStringList parents_of(const QString& dn) const;

private:
    QStringList m_dns;
    QHash<QString, GroupRecord> m_groups;
    QHash<QString, QStringList> m_parents;
};

namespace group_graph {

// Levels below a root (roots are level 0): deeper nesting is not shown, which ends cycles.
inline constexpr int MAX_DEPTH = 10;
// Items built below one root at most: mutually nested groups would otherwise repeat down to
// MAX_DEPTH in every combination.
inline constexpr int MAX_ITEMS_PER_ROOT = 2000;

// "groupOfNames", "groupOfUniqueNames", "posixGroup" (first match) or "Gruppe".
QString group_type(const QStringList& object_classes);

// One item of the nesting tree in pre-order: `parent` is the index of its parent item, -1 for a root.
struct HierarchyNode {
    QString dn;
    int parent = -1;
    int depth = 0;
};

struct Hierarchy {
    QList<HierarchyNode> nodes;
    // Roots whose subtree stopped at MAX_ITEMS_PER_ROOT.
    QStringList capped_roots;
    // Groups that are only nested in each other (a cycle nothing else contains), shown as roots
    // of their own so that no group is missing from the tree.
    QStringList cycle_roots;
};

// Roots are the groups no group contains, by lower-cased cn; below each its nested groups in
// member order, a group nested in several groups under each of them.
Hierarchy build_hierarchy(const GroupTable& table, int max_items_per_root = MAX_ITEMS_PER_ROOT);

struct Membership {
    QString dn;
    bool direct = false;
    QStringList path; // DNs from the direct group up to this group
};

// The groups that list `user` (a DN in member/uniqueMember or a user ID in memberUid, exact
// text) and the groups containing those, ordered by lower-cased cn. Each group once, with the
// first path found.
QList<Membership> effective_memberships(const GroupTable& table, const QString& user);

// A group's effective members: its non-group members, its memberUid values as "uid={uid}", and
// the effective members of its nested groups (each group visited once).
QSet<QString> effective_members(const GroupTable& table, const QString& group_dn);

struct Comparison {
    QStringList only_a;
    QStringList both;
    QStringList only_b;
};
// Sorted by character codes.
Comparison compare_groups(const GroupTable& table, const QString& group_a, const QString& group_b);

// "👤 jdoe" for "uid=jdoe,ou=people,...": the first RDN's value behind an icon for its type
// (uid/cn 👤, ou 📁, else 📄); a text without "=" stays as it is.
QString short_dn(const QString& dn);

} // namespace group_graph
