// The group table read from a real directory: nesting across groupOfNames, groupOfUniqueNames and
// posixGroup, a cycle, effective memberships, the comparison and the bounds of the nesting tree.

#include "ldap/client.h"
#include "ldap/group_graph.h"
#include "ldap/paged_read.h"

#include "support/slapd_fixture.h"
#include "support/test_env.h"

#include <memory>

namespace {

// The LDIF in initTestCase writes this DN out again, so both have to change together.
const QString GROUPS = QStringLiteral("ou=groups,dc=example,dc=org");

QString group(const QString& cn) {
    return QStringLiteral("cn=%1,%2").arg(cn, GROUPS);
}

// Turns DNs into short names for comparing; a DN that the table does not know stays whole, so a
// failed comparison shows it.
QStringList names(const GroupTable& table, const QStringList& dns) {
    QStringList result;
    for (const QString& dn : dns)
        result.append(table.find(dn) ? table.find(dn)->cn : dn);
    return result;
}

// Builds an entry as a search would return it, without a server. Members are given as group names
// and pass through group(), so this helper makes nested groups but no people. An empty list leaves
// the member attribute without values.
EntryRecord group_entry(const QString& cn, const QStringList& members) {
    EntryRecord entry;
    entry.dn = group(cn);
    LdapValues values;
    for (const QString& member : members)
        values.append(LdapValue(group(member)));
    entry.attributes.append(QStringLiteral("cn"), {LdapValue(cn)});
    entry.attributes.append(QStringLiteral("objectClass"), {LdapValue(QStringLiteral("groupOfNames"))});
    entry.attributes.append(QStringLiteral("member"), values);
    return entry;
}

} // namespace

// The table is read from slapd once and the slots only read it afterwards. The mesh test builds a
// table of its own from made-up entries, because its size would disturb the counts of the others.
class TestGroupGraph : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() {
        QUORVIA_REQUIRE_SLAPD(m_slapd);
        // all ⊃ devs, ops ⊃ unix (posixGroup); ring1 ⇄ ring2 contained in nothing; casey names
        // admins in other letter case.
        QVERIFY2(m_slapd.ldap_add(QStringLiteral(R"(dn: cn=unix,ou=groups,dc=example,dc=org
objectClass: posixGroup
cn: unix
gidNumber: 5000
memberUid: jdoe
memberUid: carl

dn: cn=ops,ou=groups,dc=example,dc=org
objectClass: groupOfUniqueNames
cn: ops
uniqueMember: cn=unix,ou=groups,dc=example,dc=org

dn: cn=all,ou=groups,dc=example,dc=org
objectClass: groupOfNames
cn: all
member: cn=devs,ou=groups,dc=example,dc=org
member: cn=ops,ou=groups,dc=example,dc=org
member: uid=asmith,ou=people,dc=example,dc=org

dn: cn=ring1,ou=groups,dc=example,dc=org
objectClass: groupOfNames
cn: ring1
member: cn=placeholder

dn: cn=ring2,ou=groups,dc=example,dc=org
objectClass: groupOfNames
cn: ring2
member: cn=ring1,ou=groups,dc=example,dc=org
member: uid=asmith,ou=people,dc=example,dc=org

dn: cn=casey,ou=groups,dc=example,dc=org
objectClass: groupOfNames
cn: casey
member: CN=Admins,ou=groups,dc=example,dc=org
)")),
                 qPrintable(m_slapd.error()));
        // groupOfNames demands a member, so ring1 was added with a placeholder; this replace
        // closes the cycle now that ring2 exists.
        QVERIFY(m_slapd.ldap_modify(
            QStringLiteral("dn: cn=ring1,ou=groups,dc=example,dc=org\nchangetype: modify\n"
                           "replace: member\nmember: cn=ring2,ou=groups,dc=example,dc=org\n")));
        LDAPClient client(m_slapd.admin_params());
        const PagedRead read = read_all_pages(client, SlapdFixture::BASE_DN, GroupTable::SEARCH_FILTER,
                                              GroupTable::SEARCH_ATTRIBUTES);
        // A read cut short by a size limit would make the later tests fail for reasons that have
        // nothing to do with the graph code.
        QVERIFY(!read.size_limit_reached);
        m_table = GroupTable::from_entries(read.entries);
    }
    void cleanupTestCase() { m_slapd.stop(); }

    void table_links_nested_groups_of_every_kind() {
        // Six groups come from the LDIF above, and admins and devs from the fixture.
        QCOMPARE(m_table.size(), 8);
        const GroupRecord* all = m_table.find(group(QStringLiteral("all")));
        QVERIFY(all);
        // asmith is a member of all too but is no group, so the nested list holds just the two
        // groups, in the order of the member values.
        QCOMPARE(names(m_table, all->nested_groups),
                 (QStringList{QStringLiteral("devs"), QStringLiteral("ops")}));
        QCOMPARE(names(m_table, m_table.find(group(QStringLiteral("ops")))->nested_groups),
                 QStringList{QStringLiteral("unix")});
        const GroupRecord* unix_group = m_table.find(group(QStringLiteral("unix")));
        QCOMPARE(unix_group->member_uids, (QStringList{QStringLiteral("jdoe"), QStringLiteral("carl")}));
        QCOMPARE(group_graph::group_type(unix_group->object_classes), QStringLiteral("posixGroup"));
        QCOMPARE(group_graph::group_type(m_table.find(group(QStringLiteral("ops")))->object_classes),
                 QStringLiteral("groupOfUniqueNames"));
        // A member DN in other letter case is not a nested group.
        QVERIFY(m_table.find(group(QStringLiteral("casey")))->nested_groups.isEmpty());
    }

    void hierarchy_shows_every_group_and_bounds_the_cycle() {
        const group_graph::Hierarchy hierarchy = group_graph::build_hierarchy(m_table);
        QStringList roots;
        int ring_items = 0;
        int deepest = 0;
        for (const group_graph::HierarchyNode& node : hierarchy.nodes) {
            // A negative parent marks a root.
            if (node.parent < 0)
                roots.append(m_table.find(node.dn)->cn);
            // The prefix matches ring1 and ring2 alike, so the counter covers the whole cycle.
            if (node.dn.startsWith(QLatin1String("cn=ring")))
                ++ring_items;
            deepest = std::max(deepest, node.depth);
        }
        // The ring has no root above it: it becomes a root of its own instead of vanishing.
        QCOMPARE(roots, (QStringList{QStringLiteral("admins"), QStringLiteral("all"), QStringLiteral("casey"),
                                     QStringLiteral("ring1")}));
        // ring2 is not reported as well, because it already appears below ring1.
        QCOMPARE(names(m_table, hierarchy.cycle_roots), QStringList{QStringLiteral("ring1")});
        // Each ring group contains one group, so the cycle unrolls into a single chain ring1,
        // ring2, ring1 and so on. With one item at each depth from 0 to MAX_DEPTH that makes
        // MAX_DEPTH + 1 items.
        QCOMPARE(ring_items, group_graph::MAX_DEPTH + 1);
        QCOMPARE(deepest, group_graph::MAX_DEPTH);
        QVERIFY(hierarchy.capped_roots.isEmpty());
    }

    void effective_memberships() {
        QFETCH(QString, user);
        QFETCH(QStringList, expected);
        QStringList shown;
        // Each membership becomes one string of name, kind and path. The path starts at the group
        // that names the user and ends at the group reported, so "all indirekt unix>ops>all" reads
        // from the bottom up.
        for (const group_graph::Membership& membership : group_graph::effective_memberships(m_table, user))
            shown.append(QStringLiteral("%1 %2 %3")
                             .arg(m_table.find(membership.dn)->cn,
                                  membership.direct ? QStringLiteral("direkt") : QStringLiteral("indirekt"),
                                  names(m_table, membership.path).join(QStringLiteral(">"))));
        // The order counts as well; the expected rows are sorted by group name.
        QCOMPARE(shown, expected);
    }
    void effective_memberships_data() {
        QTest::addColumn<QString>("user");
        QTest::addColumn<QStringList>("expected");
        // A user ID finds memberUid only, through the posixGroup up two levels.
        QTest::newRow("uid") << "jdoe"
                             << QStringList{"all indirekt unix>ops>all", "ops indirekt unix>ops",
                                            "unix direkt unix"};
        // A DN finds member/uniqueMember only; all is reached through devs.
        QTest::newRow("dn") << SlapdFixture::JDOE_DN
                            << QStringList{"admins direkt admins", "all indirekt devs>all",
                                           "devs direkt devs"};
        // Direct in all and in the ring; the ring's other half is indirect, and the cycle ends.
        QTest::newRow("cycle") << "uid=asmith,ou=people,dc=example,dc=org"
                               << QStringList{"all direkt all", "devs direkt devs",
                                              "ring1 indirekt ring2>ring1", "ring2 direkt ring2"};
        QTest::newRow("none") << "nobody" << QStringList{};
        // The DN is compared letter by letter, so UID= does not match the stored uid= and no group
        // is found.
        QTest::newRow("other case") << "UID=jdoe,ou=people,dc=example,dc=org" << QStringList{};
    }

    void comparison_counts_uid_and_dn_apart() {
        // all contains ops, so whatever ops reaches is in both. jdoe turns up twice: as a DN
        // through devs, and as uid=jdoe through the memberUid of unix. The two forms are not
        // merged into one person.
        const group_graph::Comparison comparison =
            group_graph::compare_groups(m_table, group(QStringLiteral("all")), group(QStringLiteral("ops")));
        QCOMPARE(comparison.only_a, (QStringList{QStringLiteral("uid=asmith,ou=people,dc=example,dc=org"),
                                                 SlapdFixture::JDOE_DN}));
        QCOMPARE(comparison.both, (QStringList{QStringLiteral("uid=carl"), QStringLiteral("uid=jdoe")}));
        QVERIFY(comparison.only_b.isEmpty());
        // Groups in a cycle each count once.
        QCOMPARE(group_graph::effective_members(m_table, group(QStringLiteral("ring1"))),
                 QSet<QString>{QStringLiteral("uid=asmith,ou=people,dc=example,dc=org")});
    }

    void short_dn() {
        // The symbol follows from the attribute type of the first DN component and the text from
        // its value.
        QCOMPARE(group_graph::short_dn(SlapdFixture::JDOE_DN), QStringLiteral("👤 jdoe"));
        // The attribute type is recognised in capitals too.
        QCOMPARE(group_graph::short_dn(QStringLiteral("OU=people,dc=x")), QStringLiteral("📁 people"));
        // An escaped comma belongs to the value, so the cut comes at the second comma and the
        // backslash is dropped.
        QCOMPARE(group_graph::short_dn(QStringLiteral("o=Miller\\, Jr.,dc=x")),
                 QStringLiteral("📄 Miller, Jr."));
        // A text without an attribute type comes back unchanged.
        QCOMPARE(group_graph::short_dn(QStringLiteral("jdoe")), QStringLiteral("jdoe"));
    }

    // Five groups that all contain each other below one root would repeat in every combination
    // down to the depth bound (4^10 items); the items below a root are capped and the cap named.
    void mutually_nested_groups_are_capped_per_root() {
        const QStringList mesh{QStringLiteral("m1"), QStringLiteral("m2"), QStringLiteral("m3"),
                               QStringLiteral("m4"), QStringLiteral("m5")};
        // No group contains top, which makes it the root above the mesh through its single member
        // m1. solo has neither parent nor members and gives a tree of one item.
        QList<EntryRecord> entries{group_entry(QStringLiteral("top"), {QStringLiteral("m1")}),
                                   group_entry(QStringLiteral("solo"), {})};
        for (const QString& cn : mesh) {
            QStringList others = mesh;
            // Each mesh group lists the four others but not itself, hence the factor of four per
            // level.
            others.removeOne(cn);
            entries.append(group_entry(cn, others));
        }
        const GroupTable table = GroupTable::from_entries(entries);
        const group_graph::Hierarchy hierarchy = group_graph::build_hierarchy(table, 300);
        // solo stays far below the cap and must not be named here.
        QCOMPARE(names(table, hierarchy.capped_roots), QStringList{QStringLiteral("top")});
        // The mesh is a cycle but can be reached from top, so none of its groups has to become a
        // root.
        QVERIFY(hierarchy.cycle_roots.isEmpty());
        // The cap of 300 includes the item of top itself: 1 for solo and 300 for the tree of top
        // make 301.
        QCOMPARE(hierarchy.nodes.size(), 1 + 300); // solo, then the capped root's items
        QCOMPARE(hierarchy.nodes.first().dn, group(QStringLiteral("solo")));
    }

private:
    SlapdFixture m_slapd;
    GroupTable m_table;
};

QTEST_GUILESS_MAIN(TestGroupGraph)
#include "test_group_graph.moc"
