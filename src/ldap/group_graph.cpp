/*
 * Turns group entries into a table linked in both directions and answers nesting questions by
 * walking those links. GroupTable::from_entries() fills nested_groups (downwards) and m_parents
 * (upwards); build_hierarchy() and effective_members() follow the first, effective_memberships()
 * the second, and compare_groups() builds on effective_members(). Groups may contain each other in
 * circles, so each walk is ended by a set of groups already seen or by a depth limit. The walks
 * read the table and leave it unchanged.
 */
#include "ldap/group_graph.h"

#include "ldap/dn.h"

#include <algorithm>
#include <functional>

namespace {

QStringList texts_ci(const AttributeMap& attributes, const QString& name) {
    QStringList result;
    if (const LdapValues* values = attributes.find_ci(name))
        for (const LdapValue& value : *values)
            result.append(value.to_text());
    return result;
}

} // namespace

const QString GroupTable::SEARCH_FILTER =
    QStringLiteral("(|(objectClass=groupOfNames)(objectClass=groupOfUniqueNames)(objectClass=posixGroup))");
// These are the attributes from_entries() reads; a further field in GroupRecord needs its
// attribute requested here too.
const QStringList GroupTable::SEARCH_ATTRIBUTES{QStringLiteral("cn"), QStringLiteral("member"),
                                                QStringLiteral("uniqueMember"), QStringLiteral("memberUid"),
                                                QStringLiteral("objectClass")};

// Two passes, because a group may list a member group that comes later in `entries`: membership in
// the table can be tested once the table is full.
GroupTable GroupTable::from_entries(const QList<EntryRecord>& entries) {
    GroupTable table;
    table.m_dns.reserve(entries.size());
    table.m_groups.reserve(entries.size());
    for (const EntryRecord& entry : entries) {
        // For a DN given twice the first entry counts. This also keeps m_dns free of duplicates
        // and in step with the keys of m_groups.
        if (table.m_groups.contains(entry.dn))
            continue;
        GroupRecord record;
        const QStringList cns = texts_ci(entry.attributes, QStringLiteral("cn"));
        record.cn = cns.isEmpty() ? entry.dn : cns.first();
        record.members = texts_ci(entry.attributes, QStringLiteral("member")) +
                         texts_ci(entry.attributes, QStringLiteral("uniqueMember"));
        record.member_uids = texts_ci(entry.attributes, QStringLiteral("memberUid"));
        record.object_classes = texts_ci(entry.attributes, QStringLiteral("objectClass"));
        table.m_dns.append(entry.dn);
        table.m_groups.insert(entry.dn, std::move(record));
    }
    for (const QString& dn : std::as_const(table.m_dns)) {
        // The key exists, as m_dns and m_groups were filled together. Nothing is inserted into
        // m_groups in this loop, so the reference stays valid.
        GroupRecord& record = table.m_groups[dn];
        for (const QString& member : std::as_const(record.members))
            if (table.m_groups.contains(member)) {
                record.nested_groups.append(member);
                // A group can name the same member in member and uniqueMember. Its repeats are
                // handled in one run of the outer loop, so comparing with the last parent is
                // enough to record it once; nested_groups keeps both. A group that lists itself
                // becomes its own parent.
                QStringList& parents = table.m_parents[member];
                if (parents.isEmpty() || parents.last() != dn)
                    parents.append(dn);
            }
    }
    return table;
}

// The pointer leads into the table's own hash, so it must not outlive the table. A DN that is no
// group of the table gives null.
const GroupRecord* GroupTable::find(const QString& dn) const {
    const auto it = m_groups.constFind(dn);
    return it == m_groups.constEnd() ? nullptr : &*it;
}

QStringList GroupTable::dns_by_name() const {
    QList<std::pair<QString, QString>> keyed;
    keyed.reserve(m_dns.size());
    // The key is lower-cased once per group, not in each comparison. "Admins" and "admins" then
    // count as equal and stay in read order.
    for (const QString& dn : m_dns)
        keyed.append({m_groups.value(dn).cn.toLower(), dn});
    std::stable_sort(keyed.begin(), keyed.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    QStringList result;
    result.reserve(keyed.size());
    for (const auto& [key, dn] : keyed)
        result.append(dn);
    return result;
}

// An empty list, also for an unknown DN, means that no group of the table contains it;
// build_hierarchy() takes its roots by this test.
QStringList GroupTable::parents_of(const QString& dn) const {
    return m_parents.value(dn);
}

namespace group_graph {

// Returns the spelling of the list below, not the server's, and the list order decides for an
// entry with several of the classes.
QString group_type(const QStringList& object_classes) {
    for (const char* type : {"groupOfNames", "groupOfUniqueNames", "posixGroup"}) {
        const QString name = QString::fromLatin1(type);
        if (object_classes.contains(name, Qt::CaseInsensitive))
            return name;
    }
    return QStringLiteral("Gruppe");
}

Hierarchy build_hierarchy(const GroupTable& table, int max_items_per_root) {
    Hierarchy hierarchy;
    // Depth first with an explicit stack, children pushed in reverse so they come out in order.
    const auto add_root = [&](const QString& root) {
        struct Pending {
            QString dn;
            int parent;
            int depth;
        };
        QList<Pending> stack{{root, -1, 0}};
        int built = 0;
        while (!stack.isEmpty()) {
            const Pending pending = stack.takeLast();
            const GroupRecord* group = table.find(pending.dn);
            // Nested groups come from the table, so the lookup finds them.
            if (!group || pending.depth > MAX_DEPTH)
                continue;
            // Checked while a further item is waiting, so a root with exactly the permitted number
            // is not reported. With a limit of 2, a root with two children yields the root and its
            // first child and is listed as capped; the nodes already built stay.
            if (built >= max_items_per_root) {
                hierarchy.capped_roots.append(root);
                return;
            }
            ++built;
            // Taken before the append, so it is the new node's position. It counts across all
            // roots, not from the current one.
            const int index = int(hierarchy.nodes.size());
            hierarchy.nodes.append({pending.dn, pending.parent, pending.depth});
            // Nodes at level 10 are added but push no children. A group that contains just itself
            // therefore gives 11 nodes, levels 0 to 10.
            if (pending.depth < MAX_DEPTH)
                for (qsizetype i = group->nested_groups.size() - 1; i >= 0; --i)
                    stack.append({group->nested_groups.at(i), index, pending.depth + 1});
        }
    };
    // Reachability without the bounds: a group cut off by the item cap is still below its root.
    QSet<QString> reached;
    // The set ends cycles here, where no depth limit does.
    const auto reach = [&](const QString& start) {
        QStringList pending{start};
        while (!pending.isEmpty()) {
            const QString dn = pending.takeLast();
            if (reached.contains(dn))
                continue;
            reached.insert(dn);
            if (const GroupRecord* group = table.find(dn))
                pending.append(group->nested_groups);
        }
    };
    const QStringList by_name = table.dns_by_name();
    for (const QString& dn : by_name)
        if (table.parents_of(dn).isEmpty()) {
            reach(dn);
            add_root(dn);
        }
    // Groups inside a cycle that no other group contains have no root above them.
    for (const QString& dn : by_name)
        if (!reached.contains(dn)) {
            hierarchy.cycle_roots.append(dn);
            // Marks the whole cycle before the loop goes on: if A and B contain each other, A
            // becomes the root and B, now reached, gets none of its own.
            reach(dn);
            add_root(dn);
        }
    return hierarchy;
}

QList<Membership> effective_memberships(const GroupTable& table, const QString& user) {
    QHash<QString, Membership> recorded;
    QStringList direct;
    for (const QString& dn : table.dns()) {
        const GroupRecord* group = table.find(dn);
        // One text is compared with both lists, so a person listed by DN in one group and by user
        // ID in another takes two calls.
        if (group->members.contains(user) || group->member_uids.contains(user))
            direct.append(dn);
    }
    // Depth first from each direct group in turn; the first path found to a group stays.
    std::function<void(const QString&, const QStringList&, int)> climb;
    climb = [&](const QString& dn, const QStringList& path, int depth) {
        // A direct group starts at depth 0 and a call at depth 10 still records parents, so a path
        // holds at most 12 DNs.
        if (depth > MAX_DEPTH)
            return;
        for (const QString& parent : table.parents_of(dn)) {
            // This also ends cycles, as a group is recorded before the climb goes on from it.
            if (recorded.contains(parent))
                continue;
            const QStringList parent_path = path + QStringList{parent};
            recorded.insert(parent, Membership{parent, false, parent_path});
            climb(parent, parent_path, depth + 1);
        }
    };
    // Recorded before any climb: if the user is in A and B, and B contains A, B stays direct with
    // the path {B} instead of being reached through A.
    for (const QString& dn : std::as_const(direct))
        recorded.insert(dn, Membership{dn, true, {dn}});
    for (const QString& dn : std::as_const(direct))
        climb(dn, {dn}, 0);

    // The hash has no order of its own, so the result is gathered along the names.
    QList<Membership> result;
    for (const QString& dn : table.dns_by_name())
        if (recorded.contains(dn))
            result.append(recorded.value(dn));
    return result;
}

QSet<QString> effective_members(const GroupTable& table, const QString& group_dn) {
    QSet<QString> members;
    QSet<QString> visited;
    QStringList pending{group_dn};
    while (!pending.isEmpty()) {
        const QString dn = pending.takeLast();
        if (visited.contains(dn))
            continue;
        visited.insert(dn);
        const GroupRecord* group = table.find(dn);
        if (!group)
            continue;
        // A member counts as a person or other entry unless the table holds it, so a group outside
        // the table is itself a member.
        for (const QString& member : group->members)
            if (!table.contains(member))
                members.insert(member);
        // The prefix sets user IDs apart from DNs: "uid=jdoe" and "uid=jdoe,ou=people" are two
        // members, even for one person.
        for (const QString& uid : group->member_uids)
            members.insert(QStringLiteral("uid=") + uid);
        pending.append(group->nested_groups);
    }
    return members;
}

Comparison compare_groups(const GroupTable& table, const QString& group_a, const QString& group_b) {
    const QSet<QString> a = effective_members(table, group_a);
    const QSet<QString> b = effective_members(table, group_b);
    Comparison comparison;
    for (const QString& member : a)
        (b.contains(member) ? comparison.both : comparison.only_a).append(member);
    for (const QString& member : b)
        if (!a.contains(member))
            comparison.only_b.append(member);
    // A QSet gives no fixed order; sorting makes the lists repeatable.
    std::sort(comparison.only_a.begin(), comparison.only_a.end());
    std::sort(comparison.both.begin(), comparison.both.end());
    std::sort(comparison.only_b.begin(), comparison.only_b.end());
    return comparison;
}

QString short_dn(const QString& dn) {
    if (!dn.contains(QLatin1Char('=')))
        return dn;
    const QString rdn = first_rdn(dn);
    const qsizetype equals = rdn.indexOf(QLatin1Char('='));
    // The "=" found above may belong to a later RDN.
    if (equals < 0)
        return dn;
    const QString type = rdn.left(equals).trimmed().toLower();
    // The split is at the first "=", so cn=a=b has the value "a=b".
    const QString value = unescape_rdn_value(rdn.mid(equals + 1));
    QString icon = QStringLiteral("📄");
    if (type == QLatin1String("uid") || type == QLatin1String("cn"))
        icon = QStringLiteral("👤");
    else if (type == QLatin1String("ou"))
        icon = QStringLiteral("📁");
    return icon + QLatin1Char(' ') + value;
}

} // namespace group_graph
