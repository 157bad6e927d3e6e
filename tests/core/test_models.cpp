/*
 * Checks how a flat list of DNs becomes a tree of entries, how a DN is cut into its first RDN and
 * the rest, and how values are escaped for RDNs and search filters. Where a slot has a partner
 * ending in _data, Qt Test runs it once for each row the partner adds. The tree tests turn DNs
 * into records numbered by position, build the tree and compare its text form with the expected
 * nesting. DNs are compared as exact text throughout, so a change in parent matching shows up as a
 * different nesting.
 */
#include "ldap/dn.h"
#include "ldap/models.h"

#include "support/test_env.h"

#include <thread>

namespace {
// "dn{child ; child} ; dn" for the whole tree; also checks that every child points back.
QString render(const LDAPEntry* node) {
    QString text = node->dn;
    // A leaf is written without braces, so nesting and plain sequence stay distinct in the text:
    // "a{b} ; c" has one child and two roots.
    if (!node->children.isEmpty()) {
        QStringList parts;
        for (const LDAPEntry* child : node->children) {
            // A wrong back pointer puts this marker in place of the node's text, so the caller's
            // comparison fails and the message names the child.
            if (child->parent != node)
                return QStringLiteral("<falscher parent bei %1>").arg(child->dn);
            parts << render(child);
        }
        text += u'{' + parts.join(QStringLiteral(" ; ")) + u'}';
    }
    return text;
}

// Roots are joined in list order. An empty tree gives an empty string, which is what the "empty"
// row expects.
QString render(const LDAPTree& tree) {
    QStringList parts;
    for (const LDAPEntry* root : tree.root_entries) {
        // An entry must not be listed as a root and also have a parent.
        if (root->parent)
            return QStringLiteral("<root mit parent: %1>").arg(root->dn);
        parts << render(root);
    }
    return parts.join(QStringLiteral(" ; "));
}

// Gives each record its list position as the value of "n". For {x, y, x} the values are 0, 1 and
// 2, so a test can tell which of two records with the same DN supplied the attributes.
QList<EntryRecord> records(const QStringList& dns) {
    QList<EntryRecord> list;
    for (qsizetype i = 0; i < dns.size(); ++i)
        list.append({dns[i], AttributeMap{{"n", {LdapValue(QString::number(i))}}}});
    return list;
}
} // namespace

class TestModels : public QObject {
    Q_OBJECT

private slots:
    void build_data() {
        QTest::addColumn<QStringList>("dns");
        QTest::addColumn<QString>("expected");

        const QString base = "dc=example,dc=org";
        const QString unit = "ou=people,dc=example,dc=org";
        const QString user = "uid=anna,ou=people,dc=example,dc=org";
        const QString nested = base + '{' + unit + '{' + user + "}}";
        QTest::newRow("empty") << QStringList() << QString();
        QTest::newRow("in order") << QStringList{base, unit, user} << nested;
        // Here children arrive before their parents, so linking can't depend on the parent having
        // been seen already.
        QTest::newRow("reversed") << QStringList{user, unit, base} << nested;
        QTest::newRow("mixed") << QStringList{unit, user, base} << nested;
        // The order b, a, c is unsorted on purpose: siblings must stay as they came in.
        QTest::newRow("children keep input order")
            << QStringList{base, "ou=b,dc=example,dc=org", "ou=a,dc=example,dc=org", "ou=c,dc=example,dc=org"}
            << base + "{ou=b,dc=example,dc=org ; ou=a,dc=example,dc=org ; ou=c,dc=example,dc=org}";
        // ou=hidden and ou=gone are not in the list, so their children become roots at their own
        // input positions, before and after base. The unit comes last but still goes under base.
        QTest::newRow("missing parent becomes a later root")
            << QStringList{"cn=x,ou=hidden,dc=example,dc=org", base, "cn=y,ou=gone,dc=example,dc=org", unit}
            << "cn=x,ou=hidden,dc=example,dc=org ; " + base + "{" + unit +
                   "} ; cn=y,ou=gone,dc=example,dc=org";
        // The parent starts after the first comma that is not escaped. "\2C" holds no comma
        // character at all, and the comma in "\," is skipped, so both entries find the unit.
        QTest::newRow("escaped comma in first rdn")
            << QStringList{unit, "cn=M\\C3\\BCller\\2C Hans,ou=people,dc=example,dc=org",
                           "cn=Meier\\, Eva,ou=people,dc=example,dc=org"}
            << unit + "{cn=M\\C3\\BCller\\2C Hans,ou=people,dc=example,dc=org ; cn=Meier\\, "
                      "Eva,ou=people,dc=example,dc=org}";
        // The text after the comma equals a listed DN, but the comma is escaped and belongs to the
        // value, so there is no parent.
        QTest::newRow("escaped comma leaves a whole rdn without parent")
            << QStringList{"ou=people", "cn=a\\,ou=people"} << "ou=people ; cn=a\\,ou=people";
        // The two backslashes are one escaped backslash, so the comma after them does separate.
        // Looking just at the character before the comma would get this wrong.
        QTest::newRow("escaped backslash before a comma")
            << QStringList{unit, "cn=x\\\\,ou=people,dc=example,dc=org"}
            << unit + "{cn=x\\\\,ou=people,dc=example,dc=org}";
        // LDAP ignores case in attribute types, but the tree looks up parents by exact text, so
        // this entry becomes a second root.
        QTest::newRow("letter case differs") << QStringList{unit, "uid=b,OU=People,dc=example,dc=org"}
                                             << unit + " ; uid=b,OU=People,dc=example,dc=org";
        QTest::newRow("blank after comma") << QStringList{unit, "uid=b, ou=people,dc=example,dc=org"}
                                           << unit + " ; uid=b, ou=people,dc=example,dc=org";
        // "dc=org" has no separator and so an empty parent text. That must not match the entry
        // whose DN is empty. The expected text starts with that root's empty DN, hence the leading
        // separator.
        QTest::newRow("empty dn is no parent") << QStringList{"", "dc=org"} << " ; dc=org";
        QTest::newRow("duplicate keeps first place") << QStringList{base, unit, base, user} << nested;
    }

    void build() {
        QFETCH(QStringList, dns);
        QFETCH(QString, expected);

        // value(0) yields an empty string for the row without DNs, where dns[0] would be out of
        // range.
        LDAPTree copied(dns.value(0));
        const QList<EntryRecord> input = records(dns);
        // The addresses are compared: the call returns the tree itself, not a copy.
        QCOMPARE(&copied.build_from_ldap_results(input), &copied);
        QCOMPARE(render(copied), expected);
        const QList<EntryRecord> fresh = records(dns);
        for (qsizetype i = 0; i < dns.size(); ++i) { // the const form leaves the records alone
            QCOMPARE(input[i].dn, fresh[i].dn);
            QVERIFY(input[i].attributes == fresh[i].attributes);
        }

        LDAPTree moved;
        // A temporary list is passed here, in contrast to the const list above. The resulting tree
        // must be the same.
        moved.build_from_ldap_results(records(dns));
        QCOMPARE(render(moved), expected);

        // The DNs in order of first occurrence. Comparing them with keys() shows that the index
        // keeps insertion order and does not sort.
        QStringList unique;
        for (const QString& dn : dns)
            if (!unique.contains(dn))
                unique << dn;
        QCOMPARE(moved.entries_by_dn.keys(), unique);
        // In the duplicate row base sits at positions 0 and 2: it keeps its first place among the
        // keys, but its "n" must be "2".
        for (const QString& dn : unique) {
            QVERIFY(moved.entries_by_dn.contains(dn));
            QCOMPARE(moved.entries_by_dn.value(dn)->dn, dn);
            // the attributes of the last occurrence
            QCOMPARE(moved.entries_by_dn.value(dn)->attributes.first_text("n"),
                     QString::number(dns.lastIndexOf(dn)));
        }
    }

    void rebuild_replaces_the_tree() {
        LDAPTree tree("dc=org");
        tree.build_from_ldap_results(records({"dc=org", "ou=a,dc=org"}));
        // The second list lacks dc=org, so ou=b must be a root. If an entry of the first build
        // were left over, it would be nested under dc=org.
        tree.build_from_ldap_results(records({"ou=b,dc=org"}));
        QCOMPARE(render(tree), QStringLiteral("ou=b,dc=org"));
        QCOMPARE(tree.entries_by_dn.size(), 1);
        QVERIFY(!tree.entries_by_dn.contains("dc=org"));
    }

    void add_entry_updates_a_known_dn() {
        LDAPTree tree("dc=org");
        LDAPEntry* first = tree.add_entry("dc=org", AttributeMap{{"objectClass", {"top", "domain"}}});
        // Adding a known DN returns the existing entry and replaces its attributes, even with
        // none. The object classes follow the attributes, so they are empty as well.
        LDAPEntry* again = tree.add_entry("dc=org");
        QCOMPARE(again, first);
        QVERIFY(again->attributes.isEmpty());
        QCOMPARE(again->get_object_classes(), QStringList());
        QCOMPARE(tree.root_entries.size(), 1);

        LDAPEntry* unit =
            tree.add_entry("ou=x,dc=org", AttributeMap{{"objectClass", {"organizationalUnit"}}});
        QCOMPARE(tree.root_entries, QList<LDAPEntry*>({first, unit})); // add_entry alone does not link
        QCOMPARE(unit->get_object_classes(), QStringList({"organizationalUnit"}));
        // One call sets both directions of the link, the parent pointer and the child list.
        first->add_child(unit);
        QCOMPARE(unit->parent, first);
        QCOMPARE(first->children, QList<LDAPEntry*>({unit}));
    }

    // Records keep one copy of each attribute name for the whole program, whichever thread made
    // them; the map still behaves as a list of (name, values) in the order given.
    void attribute_maps_share_their_names() {
        AttributeMap first{{"cn", {"Anna"}}, {"objectClass", {"top", "person"}}};
        AttributeMap second;
        // The second map is filled on another thread, so a name table kept per thread would fail
        // the address checks below. join() comes before the first read, so the two threads do not
        // touch the map at once.
        std::thread([&second] {
            second.append(QStringLiteral("cn"), {LdapValue("Anna")});
            second.append(QStringLiteral("objectClass"), {LdapValue("top"), LdapValue("person")});
        }).join();
        QCOMPARE(first, second);
        // The texts being equal is not enough here: both maps must refer to the same string
        // object, and intern() must return its address.
        QCOMPARE(&(*first.begin()).first, &(*second.begin()).first);
        QCOMPARE(AttributeMap::intern(QStringLiteral("cn")), &(*second.begin()).first);

        second.insert(QStringLiteral("sn"), {LdapValue("Berg")});
        // Inserting a known name replaces its values in place, so "cn" stays first, while the new
        // "sn" goes to the end.
        second.insert(QStringLiteral("cn"), {LdapValue("Anna Berg")});
        QCOMPARE(second.keys(), (QStringList{"cn", "objectClass", "sn"}));
        QCOMPARE(second.first_text(QStringLiteral("cn")), QStringLiteral("Anna Berg"));
        // value_ci() ignores letter case, while contains() needs the exact name.
        QCOMPARE(second.value_ci(QStringLiteral("OBJECTCLASS")).size(), 2);
        QVERIFY(!second.contains(QStringLiteral("CN")));
        QVERIFY(second.remove(QStringLiteral("objectClass")));
        QStringList seen;
        for (const auto& [name, values] : second)
            seen.append(name + u'=' + values.first().to_text());
        QCOMPARE(seen, (QStringList{"cn=Anna Berg", "sn=Berg"}));
        QVERIFY(first != second);
    }

    void split_dn_data() {
        QTest::addColumn<QString>("dn");
        QTest::addColumn<QString>("rdn");
        QTest::addColumn<QString>("parent");
        // Tells a missing separator from an empty rest: "dc=org" and "cn=a," both have the parent
        // "", but just the second has a separator.
        QTest::addColumn<bool>("has_parent");

        QTest::newRow("plain") << "cn=a,ou=b,dc=c"
                               << "cn=a"
                               << "ou=b,dc=c" << true;
        QTest::newRow("escaped comma") << "cn=Meier\\, Eva,ou=b"
                                       << "cn=Meier\\, Eva"
                                       << "ou=b" << true;
        // Splitting does not decode: the hex escape stays in the RDN as written.
        QTest::newRow("hex escaped comma") << "cn=a\\2Cb,ou=b"
                                           << "cn=a\\2Cb"
                                           << "ou=b" << true;
        QTest::newRow("escaped backslash before comma") << "cn=x\\\\,ou=b"
                                                        << "cn=x\\\\"
                                                        << "ou=b" << true;
        QTest::newRow("no comma") << "dc=org"
                                  << "dc=org"
                                  << "" << false;
        QTest::newRow("only escaped commas") << "cn=a\\,b"
                                             << "cn=a\\,b"
                                             << "" << false;
        // The backslash has no character after it to escape, so the scan must stop at the end and
        // return the whole text as the RDN.
        QTest::newRow("trailing backslash") << "cn=a\\"
                                            << "cn=a\\"
                                            << "" << false;
        QTest::newRow("empty") << ""
                               << ""
                               << "" << false;
        QTest::newRow("trailing comma") << "cn=a,"
                                        << "cn=a"
                                        << "" << true;
    }

    void split_dn() {
        QFETCH(QString, dn);
        QFETCH(QString, rdn);
        QFETCH(QString, parent);
        QFETCH(bool, has_parent);
        // The leading :: is needed because the test slot of the same name hides the free function
        // inside the class.
        const DnSplit split = ::split_dn(dn);
        QCOMPARE(split.first_rdn, rdn);
        QCOMPARE(split.parent_dn, parent);
        QCOMPARE(split.has_parent, has_parent);
        QCOMPARE(first_rdn(dn), rdn);
        QCOMPARE(parent_dn(dn), parent);
    }

    // An RDN's types and values ("type|value"), as a rename's record compares them with the
    // entry's values.
    void rdn_values_data() {
        QTest::addColumn<QString>("rdn");
        QTest::addColumn<QStringList>("values");
        QTest::newRow("one value") << "cn=Anna Smith" << QStringList{"cn|Anna Smith"};
        QTest::newRow("multi-valued") << "cn=A+sn=B" << QStringList{"cn|A", "sn|B"};
        // Escaped signs do not separate, and the value comes back without its backslashes.
        QTest::newRow("escaped plus and comma") << "cn=a\\+b\\, c" << QStringList{"cn|a+b, c"};
        QTest::newRow("escaped blanks kept") << "cn=\\ x\\ " << QStringList{"cn| x "};
        // c3 and bc are the two UTF-8 bytes of one letter, so they must be collected and decoded
        // together. Decoding them one at a time would give two characters.
        QTest::newRow("hex escaped umlaut") << "cn=J\\c3\\bcrgen" << QStringList{"cn|Jürgen"};
        // Without an equals sign there is no pair at all, not a pair with an empty type.
        QTest::newRow("no equals sign") << "Anna" << QStringList{};
    }
    void rdn_values() {
        QFETCH(QString, rdn);
        QFETCH(QStringList, values);
        QStringList got;
        for (const auto& [type, value] : ::rdn_values(rdn))
            got << type + u'|' + value;
        QCOMPARE(got, values);
    }

    void escaping_data() {
        QTest::addColumn<QString>("value");
        QTest::addColumn<QString>("rdn_value");
        QTest::addColumn<QString>("filter_value");

        QTest::newRow("plain with umlaut") << "Jürgen"
                                           << "Jürgen"
                                           << "Jürgen";
        // The RDN form puts a backslash before each of these signs. In a filter just the backslash
        // among them is special, and it becomes its hex code.
        QTest::newRow("rdn specials") << "a,b+c\"d\\e<f>g;h"
                                      << "a\\,b\\+c\\\"d\\\\e\\<f\\>g\\;h"
                                      << "a,b+c\"d\\5ce<f>g;h";
        QTest::newRow("leading hash") << "#1"
                                      << "\\#1"
                                      << "#1";
        QTest::newRow("hash inside") << "a#1"
                                     << "a#1"
                                     << "a#1";
        QTest::newRow("leading and trailing blank") << " x "
                                                    << "\\ x\\ "
                                                    << " x ";
        // The one blank is both first and last, yet it must be escaped once, not twice.
        QTest::newRow("single blank") << " "
                                      << "\\ "
                                      << " ";
        QTest::newRow("two blanks") << "  "
                                    << "\\ \\ "
                                    << "  ";
        QTest::newRow("filter specials") << "*(a)\\"
                                         << "*(a)\\\\"
                                         << "\\2a\\28a\\29\\5c";
        // The NUL is added as a QChar because inside a plain literal it would end the text.
        QTest::newRow("nul") << QString(QChar(0)) + "x"
                             << "\\00x"
                             << "\\00x";
        QTest::newRow("empty") << ""
                               << ""
                               << "";
    }

    void escaping() {
        QFETCH(QString, value);
        QFETCH(QString, rdn_value);
        QFETCH(QString, filter_value);
        QCOMPARE(escape_rdn_value(value), rdn_value);
        QCOMPARE(escape_filter_value(value), filter_value);
    }
};

// Runs without a GUI application, so no display is needed. The moc file is included because the
// Q_OBJECT class is defined in this source file.
QTEST_GUILESS_MAIN(TestModels)
#include "test_models.moc"
