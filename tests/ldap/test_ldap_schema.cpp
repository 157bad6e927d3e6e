// Schema queries on the schema read at connect, and the parsing rules behind them.

#include "ldap/client.h"
#include "ldap/schema.h"

#include "support/slapd_fixture.h"
#include "support/test_env.h"

#include <memory>

namespace {

// Builds a subschema entry in memory in the form Schema::parse takes, so parsing rules can be
// tested with definitions no real server would hold. Each string becomes one attribute value, in
// the given order. With syntaxes left out, ldapSyntaxes is still added, with an empty value list.
EntryRecord subschema(const QStringList& object_classes, const QStringList& attribute_types,
                      const QStringList& syntaxes = {}) {
    auto values = [](const QStringList& texts) {
        LdapValues list;
        for (const QString& text : texts)
            list.append(LdapValue(text));
        return list;
    };
    EntryRecord record;
    record.dn = QStringLiteral("cn=Subschema");
    record.attributes.append(QStringLiteral("objectClasses"), values(object_classes));
    record.attributes.append(QStringLiteral("attributeTypes"), values(attribute_types));
    record.attributes.append(QStringLiteral("ldapSyntaxes"), values(syntaxes));
    return record;
}

// Used where the order of names is not part of what is tested. A set also swallows duplicates, so
// tests that care about repeats compare the list size as well.
QSet<QString> as_set(const QStringList& list) {
    return QSet<QString>(list.begin(), list.end());
}

} // namespace

// Two groups of tests share this class. The first asks a live slapd through m_client, which is set
// up once and used by those slots without being changed; the second feeds hand-written definitions
// to Schema::parse and touches neither member. Qt Test runs initTestCase before the other slots
// and cleanupTestCase after them.
class TestLdapSchema : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() {
        // Has to come before the client is built, because the connection parameters are taken from
        // m_slapd.
        QUORVIA_REQUIRE_SLAPD(m_slapd);
        m_client = std::make_unique<LDAPClient>(m_slapd.admin_params());
    }
    void cleanupTestCase() {
        // The client goes first so that it is not left holding a connection to a stopped server.
        // Calling reset() on an empty pointer does nothing, so this also holds when no client was
        // created.
        m_client.reset();
        m_slapd.stop();
    }

    // Reads the raw definitions a second time through the fixture and checks the parsed lists
    // against them, so a dropped or reordered class shows up at its index.
    void lists_follow_the_schema_order() {
        const QList<ObjectClassDefinition> classes = m_client->get_object_classes();
        const QList<AttributeTypeDefinition> types = m_client->get_attribute_types();
        const QList<QByteArray> raw_classes =
            m_slapd.values(QStringLiteral("cn=Subschema"), QStringLiteral("objectClasses"));
        const QList<QByteArray> raw_types =
            m_slapd.values(QStringLiteral("cn=Subschema"), QStringLiteral("attributeTypes"));
        // The sizes must match before the loop: QCOMPARE leaves the function on a mismatch, which
        // keeps raw_classes.at(i) within range.
        QCOMPARE(classes.size(), raw_classes.size());
        QCOMPARE(types.size(), raw_types.size());
        for (qsizetype i = 0; i < classes.size(); ++i)
            QVERIFY2(raw_classes.at(i).startsWith("( " + classes.at(i).oid.toUtf8() + " "),
                     raw_classes.at(i).constData());
        const ObjectClassDefinition* person = m_client->schema()->find_object_class(QStringLiteral("person"));
        QVERIFY(person);
        // MUST names keep the order of the definition, sn before cn, so the lists are compared
        // directly and not as sets.
        QCOMPARE(person->must_contain, (QStringList{QStringLiteral("sn"), QStringLiteral("cn")}));
        QCOMPARE(person->superior, QStringList{QStringLiteral("top")});
        QCOMPARE(person->kind, std::optional<QString>(QStringLiteral("STRUCTURAL")));
    }

    void object_class_info_collects_inherited_attributes() {
        // Letter case differs: found only by the case-insensitive pass.
        const std::optional<ObjectClassInfo> info =
            m_client->get_object_class_info(QStringLiteral("INETORGPERSON"));
        QVERIFY(info);
        // The name comes back as the schema spells it, not as the caller typed it.
        QCOMPARE(info->name, QStringLiteral("inetOrgPerson"));
        QCOMPARE(info->oid, QStringLiteral("2.16.840.1.113730.3.2.2"));
        QCOMPARE(info->kind, QStringLiteral("STRUCTURAL"));
        QCOMPARE(info->superior, QStringList{QStringLiteral("organizationalPerson")});
        // Superclasses run from the nearest up to top, and the class itself is not among them.
        QCOMPARE(info->superclasses, (QStringList{QStringLiteral("organizationalPerson"),
                                                  QStringLiteral("person"), QStringLiteral("top")}));
        // inetOrgPerson requires nothing itself, so the three names checked next are all
        // inherited: sn and cn from person, objectClass from top.
        QCOMPARE(info->must_attributes, QStringList());
        // Size and set are checked together: the set alone would accept a repeated name, the size
        // alone a wrong one.
        QCOMPARE(info->all_must_attributes.size(), 3);
        QCOMPARE(as_set(info->all_must_attributes),
                 (QSet<QString>{QStringLiteral("objectClass"), QStringLiteral("sn"), QStringLiteral("cn")}));
        QVERIFY(info->may_attributes.contains(QStringLiteral("jpegPhoto")));
        QVERIFY(info->all_may_attributes.contains(QStringLiteral("telephoneNumber"))); // from person
        QVERIFY(info->all_may_attributes.contains(QStringLiteral("ou"))); // from organizationalPerson
        // Equal sizes mean that no name is listed twice, even though several classes in the chain
        // contribute to the list.
        QCOMPARE(as_set(info->all_may_attributes).size(), info->all_may_attributes.size());
        QVERIFY(!info->obsolete);

        QVERIFY(!m_client->get_object_class_info(QStringLiteral("noSuchClass")));
    }

    // Runs once for each row of attribute_type_info_data, which Qt Test finds by the _data suffix.
    // QFETCH looks columns up by name and type, so both must agree with the addColumn calls.
    void attribute_type_info() {
        QFETCH(QString, name);
        QFETCH(QString, primary);
        QFETCH(QString, syntax_name);
        QFETCH(QString, superior);
        QFETCH(bool, single_value);
        QFETCH(bool, no_user_modification);
        const std::optional<AttributeTypeInfo> info = m_client->get_attribute_type_info(name);
        QVERIFY(info);
        QCOMPARE(info->name, primary);
        QCOMPARE(info->syntax_name, syntax_name);
        // An empty superior column stands for a type without SUP, since the missing optional is
        // turned into an empty string before comparing.
        QCOMPARE(info->superior.value_or(QString()), superior);
        QCOMPARE(info->single_value, single_value);
        QCOMPARE(info->no_user_modification, no_user_modification);
        QVERIFY(!info->collective);
    }
    void attribute_type_info_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("primary");
        QTest::addColumn<QString>("syntax_name");
        QTest::addColumn<QString>("superior");
        QTest::addColumn<bool>("single_value");
        QTest::addColumn<bool>("no_user_modification");
        // Values must be streamed in the order the columns were added. Qt Test stores the string
        // literals as QString, which fits the QString columns.
        QTest::newRow("mail") << "mail"
                              << "mail"
                              << "IA5 String"
                              << "" << false << false;
        // cn, sn and ou name no syntax of their own: it is inherited from SUP name.
        QTest::newRow("cn via alias, any case") << "COMMONNAME"
                                                << "cn"
                                                << "Directory String"
                                                << "name" << false << false;
        QTest::newRow("sn") << "sn"
                            << "sn"
                            << "Directory String"
                            << "name" << false << false;
        QTest::newRow("ou") << "ou"
                            << "ou"
                            << "Directory String"
                            << "name" << false << false;
        // An attribute kept by the server itself: this is the row where no_user_modification is
        // expected to be true.
        QTest::newRow("entryUUID") << "entryUUID"
                                   << "entryUUID"
                                   << "UUID"
                                   << "" << true << true;
        QTest::newRow("octet string") << "quorviaTestData"
                                      << "quorviaTestData"
                                      << "Octet String"
                                      << "" << false << false;
        // Single-valued yet open to user changes, which shows that the two flags are read
        // independently.
        QTest::newRow("boolean") << "pwdLockout"
                                 << "pwdLockout"
                                 << "Boolean"
                                 << "" << true << false;
    }

    void attribute_type_info_details() {
        const std::optional<AttributeTypeInfo> mail =
            m_client->get_attribute_type_info(QStringLiteral("mail"));
        QVERIFY(mail);
        QCOMPARE(mail->oid, QStringLiteral("0.9.2342.19200300.100.1.3"));
        QCOMPARE(mail->syntax, std::optional<QString>(QStringLiteral("1.3.6.1.4.1.1466.115.121.1.26")));
        QCOMPARE(mail->equality, std::optional<QString>(QStringLiteral("caseIgnoreIA5Match")));
        QCOMPARE(mail->substring, std::optional<QString>(QStringLiteral("caseIgnoreIA5SubstringsMatch")));
        // A matching rule the definition does not name is reported as nullopt, not as an empty
        // string.
        QCOMPARE(mail->ordering, std::nullopt);
        QVERIFY(!m_client->get_attribute_type_info(QStringLiteral("noSuchAttribute")));
    }

    void value_kinds_from_the_server_schema() {
        const std::shared_ptr<const Schema> schema = m_client->schema();
        QVERIFY(schema);
        QCOMPARE(schema->value_kind(QStringLiteral("jpegPhoto")), ValueKind::Binary);
        QCOMPARE(schema->value_kind(QStringLiteral("userCertificate")), ValueKind::Binary);
        // An option after the semicolon does not change the answer: this one matches plain
        // userCertificate, and cn;lang-de below matches cn.
        QCOMPARE(schema->value_kind(QStringLiteral("userCertificate;binary")), ValueKind::Binary);
        QCOMPARE(schema->value_kind(QStringLiteral("userPassword")), ValueKind::Binary);
        QCOMPARE(schema->value_kind(QStringLiteral("pwdLockout")), ValueKind::Boolean);
        QCOMPARE(schema->value_kind(QStringLiteral("cn")), ValueKind::Text); // through SUP name
        QCOMPARE(schema->value_kind(QStringLiteral("cn;lang-de")), ValueKind::Text);
        // Timestamps have no kind of their own here and are handled as text.
        QCOMPARE(schema->value_kind(QStringLiteral("createTimestamp")), ValueKind::Text);
        // Not in this server's schema: known binary names still count.
        QCOMPARE(schema->value_kind(QStringLiteral("thumbnailPhoto")), ValueKind::Binary);
        // Text is the fallback for a name found neither in the schema nor among the known binary
        // names.
        QCOMPARE(schema->value_kind(QStringLiteral("someOtherAttribute")), ValueKind::Text);
    }

    void syntax_unknown_to_the_server_and_cyclic_classes() {
        QStringList errors;
        const std::shared_ptr<const Schema> schema = Schema::parse(
            subschema({QStringLiteral("( 1.1.1 NAME 'a' SUP b STRUCTURAL MUST x )"),
                       QStringLiteral("( 1.1.2 NAME 'b' SUP ( a $ top ) MAY y )"),
                       QStringLiteral("( 2.5.6.0 NAME 'top' ABSTRACT MUST objectClass )"),
                       QStringLiteral("not a definition")},
                      {QStringLiteral("( 1.2.1 NAME 'x' SYNTAX 9.9.9 )"),
                       QStringLiteral(
                           "( 1.2.2 NAME ( 'y' 'why' ) DESC 'the y' SYNTAX 1.3.6.1.4.1.1466.115.121.1.15{64} "
                           "SINGLE-VALUE )"),
                       // Syntax two supertypes up; a supertype the schema lacks gives none.
                       QStringLiteral("( 1.2.3 NAME 'z' SUP y )"), QStringLiteral("( 1.2.4 NAME 'w' SUP z )"),
                       QStringLiteral("( 1.2.5 NAME 'orphan' SUP missing )")},
                      {QStringLiteral("( 1.3.6.1.4.1.1466.115.121.1.15 DESC 'Directory String' )")}),
            &errors);
        // A malformed definition costs one error and does not stop the parse: four class strings
        // go in, three classes come out.
        QCOMPARE(errors.size(), 1);
        QCOMPARE(schema->object_classes().size(), 3);

        const AttributeTypeInfo x =
            schema->attribute_type_info(*schema->find_attribute_type(QStringLiteral("x")));
        // The OID is kept even when no ldapSyntaxes value describes it; only the readable name
        // falls back to "Unknown".
        QCOMPARE(x.syntax, std::optional<QString>(QStringLiteral("9.9.9")));
        QCOMPARE(x.syntax_name, QStringLiteral("Unknown"));
        const AttributeTypeInfo y =
            schema->attribute_type_info(*schema->find_attribute_type(QStringLiteral("WHY")));
        // Found through its second name in other letter case, but reported under the first name in
        // the NAME list.
        QCOMPARE(y.name, QStringLiteral("y"));
        // The length bound {64} is cut off, leaving a bare OID that can be looked up among the
        // syntaxes.
        QCOMPARE(y.syntax, std::optional<QString>(QStringLiteral("1.3.6.1.4.1.1466.115.121.1.15")));
        QCOMPARE(y.syntax_name, QStringLiteral("Directory String"));
        QCOMPARE(y.description, std::optional<QString>(QStringLiteral("the y")));
        QVERIFY(y.single_value);
        const AttributeTypeInfo w =
            schema->attribute_type_info(*schema->find_attribute_type(QStringLiteral("w")));
        // w has no syntax, nor has its supertype z, so the search goes on to y.
        QCOMPARE(w.syntax, y.syntax);
        QCOMPARE(w.syntax_name, QStringLiteral("Directory String"));
        // Only the syntax is taken from further up; superior stays the direct supertype, z and not
        // y.
        QCOMPARE(w.superior, std::optional<QString>(QStringLiteral("z")));
        const AttributeTypeInfo orphan =
            schema->attribute_type_info(*schema->find_attribute_type(QStringLiteral("orphan")));
        // With no syntax anywhere in the chain the OID is nullopt, while the name is "Unknown",
        // the same as for an undescribed OID.
        QCOMPARE(orphan.syntax, std::nullopt);
        QCOMPARE(orphan.syntax_name, QStringLiteral("Unknown"));

        // a -> b -> (a, top): a cycle ends instead of recursing forever.
        const ObjectClassInfo a = schema->object_class_info(*schema->find_object_class(QStringLiteral("a")));
        // The walk is depth-first: b is listed, then its superior a, whose own superior b has been
        // seen, then top. So a class in a cycle appears among its own superclasses.
        QCOMPARE(a.superclasses,
                 (QStringList{QStringLiteral("b"), QStringLiteral("a"), QStringLiteral("top")}));
        QCOMPARE(as_set(a.all_must_attributes),
                 (QSet<QString>{QStringLiteral("x"), QStringLiteral("objectClass")}));
        QCOMPARE(a.all_may_attributes, QStringList{QStringLiteral("y")});
    }

    void class_reached_twice_is_listed_once() {
        const std::shared_ptr<const Schema> schema =
            Schema::parse(subschema({QStringLiteral("( 2.5.6.0 NAME 'top' ABSTRACT MUST objectClass )"),
                                     QStringLiteral("( 1.1.1 NAME 'p' SUP top AUXILIARY MUST m1 )"),
                                     QStringLiteral("( 1.1.2 NAME 'q' SUP TOP AUXILIARY MUST m2 )"),
                                     QStringLiteral("( 1.1.3 NAME 'pq' SUP ( p $ q ) MUST m1 )")},
                                    {}));
        const ObjectClassInfo info =
            schema->object_class_info(*schema->find_object_class(QStringLiteral("pq")));
        // top is reached below p, before q is visited. When q names it again as TOP, it counts as
        // the same class despite the letter case.
        QCOMPARE(info.superclasses,
                 (QStringList{QStringLiteral("p"), QStringLiteral("top"), QStringLiteral("q")}));
        QCOMPARE(as_set(info.all_must_attributes),
                 (QSet<QString>{QStringLiteral("m1"), QStringLiteral("m2"), QStringLiteral("objectClass")}));
        // m1 is required by both pq and p but is listed once.
        QCOMPARE(info.all_must_attributes.size(), 3);
        // The definition of pq states no kind, and STRUCTURAL is the default.
        QCOMPARE(info.kind, QStringLiteral("STRUCTURAL"));
    }

    // A superclass named in other letter case than its definition, or by OID, still passes on
    // its attributes (slapd's own pilotDSA says SUP dsa for the class dSA).
    void superclass_names_ignore_letter_case() {
        const std::shared_ptr<const Schema> schema = Schema::parse(subschema(
            {QStringLiteral("( 2.5.6.0 NAME 'top' ABSTRACT MUST objectClass )"),
             QStringLiteral("( 2.5.6.13 NAME 'dSA' SUP top STRUCTURAL MAY knowledgeInformation )"),
             QStringLiteral("( 0.9.2342.19200300.100.4.21 NAME 'pilotDSA' SUP dsa MAY dSAQuality )"),
             QStringLiteral("( 1.1.9 NAME 'byOid' SUP 2.5.6.13 MUST z )")},
            {}));
        const ObjectClassInfo pilot =
            schema->object_class_info(*schema->find_object_class(QStringLiteral("pilotdsa")));
        // Superclasses appear as the SUP clause spells them, so this is dsa although the class is
        // defined as dSA.
        QCOMPARE(pilot.superclasses, (QStringList{QStringLiteral("dsa"), QStringLiteral("top")}));
        QCOMPARE(as_set(pilot.all_may_attributes),
                 (QSet<QString>{QStringLiteral("dSAQuality"), QStringLiteral("knowledgeInformation")}));
        QCOMPARE(pilot.all_must_attributes, QStringList{QStringLiteral("objectClass")});
        // find_object_class accepts an OID as well as a name.
        const ObjectClassInfo by_oid =
            schema->object_class_info(*schema->find_object_class(QStringLiteral("1.1.9")));
        // objectClass can only arrive through dSA, so its presence shows that the numeric SUP was
        // resolved and followed up to top.
        QCOMPARE(as_set(by_oid.all_must_attributes),
                 (QSet<QString>{QStringLiteral("z"), QStringLiteral("objectClass")}));
    }

    // 22 levels of diamonds: two paths to every level would mean millions of visits.
    void diamond_hierarchy_visits_each_class_once() {
        QStringList classes{QStringLiteral("( 2.5.6.0 NAME 'top' ABSTRACT MUST objectClass )"),
                            QStringLiteral("( 1.5.0 NAME 'l0' SUP top AUXILIARY MUST m0 )")};
        // Each level adds a and b, both above the previous l, and a new l above both. Level 1
        // gives a1 and b1 with SUP l0, then l1 with SUP ( a1 $ b1 ). The paths double per level,
        // so l22 has 2^22, about 4.2 million, down to l0.
        for (int level = 1; level <= 22; ++level) {
            classes.append(
                QStringLiteral("( 1.6.%1 NAME 'a%1' SUP l%2 AUXILIARY )").arg(level).arg(level - 1));
            classes.append(
                QStringLiteral("( 1.7.%1 NAME 'b%1' SUP l%2 AUXILIARY )").arg(level).arg(level - 1));
            classes.append(
                QStringLiteral("( 1.5.%1 NAME 'l%1' SUP ( a%1 $ b%1 ) AUXILIARY MUST m%1 )").arg(level));
        }
        const std::shared_ptr<const Schema> schema = Schema::parse(subschema(classes, {}));
        const ObjectClassInfo info =
            schema->object_class_info(*schema->find_object_class(QStringLiteral("l22")));
        // That is 67: a1 to a22 and b1 to b22 make 44, l0 to l21 make 22, and top is the last. The
        // starting class l22 is not counted.
        QCOMPARE(info.superclasses.size(), 22 * 3 + 1); // a, b and l below each level, and top
        // Depth-first order puts a22 first and follows it all the way down to top. By the time b22
        // is reached, everything beneath it has been seen, so it comes last.
        QCOMPARE(info.superclasses.first(), QStringLiteral("a22"));
        QCOMPARE(info.superclasses.last(), QStringLiteral("b22"));
        QCOMPARE(as_set(info.superclasses).size(), info.superclasses.size());
        // m0 to m22 are 23 names, including l22's own m22, and top adds objectClass.
        QCOMPARE(info.all_must_attributes.size(), 23 + 1);
    }

private:
    // Declared before m_client, so that it is destroyed after it: members are destroyed in reverse
    // order.
    SlapdFixture m_slapd;
    std::unique_ptr<LDAPClient> m_client;
};

// Runs the tests under a QCoreApplication, so no display is needed. The moc file is included below
// because the Q_OBJECT class is defined in a source file and not in a header.
QTEST_GUILESS_MAIN(TestLdapSchema)
#include "test_ldap_schema.moc"
