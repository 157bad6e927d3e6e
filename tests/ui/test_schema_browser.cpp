// The schema browser over the schema a real slapd publishes: lists, inherited syntax, the
// attribute tables of a class, the usage list and the jumps between the tabs; and an anonymous
// connection that gets no schema.

#include "ldap/client.h"
#include "ui/schema_browser_dialog.h"

#include "support/slapd_fixture.h"
#include "support/test_env.h"
#include "support/ui_helpers.h"

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QTabWidget>
#include <QTableWidget>
#include <QTest>
#include <QTreeWidget>

#include <memory>

namespace {

// Finds a top-level row by the name stored under Qt::UserRole in column 0, because the visible
// text of a class row starts with an icon, as in "📦 inetOrgPerson". The match is exact and
// case-sensitive. Without a match it returns nullptr, so a caller that dereferences the result at
// once relies on the server publishing that name.
QTreeWidgetItem* row_named(QTreeWidget* tree, const QString& name) {
    for (int i = 0; i < tree->topLevelItemCount(); ++i)
        if (tree->topLevelItem(i)->data(0, Qt::UserRole).toString() == name)
            return tree->topLevelItem(i);
    return nullptr;
}

// Joins the first three columns of a row with bars so that a whole table compares in one QCOMPARE;
// an empty third cell leaves a trailing bar, as in "cn|Directory String|". These cells must all
// hold an item, since item() returns nullptr for a cell that was never set.
QStringList table_rows(QTableWidget* table) {
    QStringList rows;
    for (int row = 0; row < table->rowCount(); ++row)
        rows.append(table->item(row, 0)->text() + QLatin1Char('|') + table->item(row, 1)->text() +
                    QLatin1Char('|') + table->item(row, 2)->text());
    return rows;
}

} // namespace

// One server and one admin connection serve the first three tests, while the last opens its own
// connection. Each test builds a fresh dialog, so filters and selections do not carry over.
class TestSchemaBrowser : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() {
        // The server has to run first: the client is built from its connection parameters.
        QUORVIA_REQUIRE_SLAPD(m_slapd);
        m_client = std::make_unique<LDAPClient>(m_slapd.admin_params());
    }
    void cleanupTestCase() {
        // The client goes first, while the server it is connected to still runs.
        m_client.reset();
        m_slapd.stop();
    }

    void lists_details_and_inherited_syntax() {
        SchemaBrowserDialog dialog(*m_client);
        QCOMPARE(dialog.windowTitle(), QStringLiteral("Schema-Browser"));
        // The counts come from the client, so a larger schema needs no change here. No event loop
        // runs in between, so the constructor must have filled the lists already.
        QCOMPARE(dialog.status_label->text(), QStringLiteral("✅ %1 Objektklassen, %2 Attributtypen geladen")
                                                  .arg(m_client->get_object_classes().size())
                                                  .arg(m_client->get_attribute_types().size()));
        // cn's syntax comes from its supertype name.
        QTreeWidgetItem* cn = row_named(dialog.attr_tree, QStringLiteral("cn"));
        QVERIFY(cn);
        QCOMPARE(cn->text(1), QStringLiteral("Directory String"));
        QCOMPARE(row_named(dialog.attr_tree, QStringLiteral("entryUUID"))->text(2), QStringLiteral("✓"));
        // The icon depends on the kind of class: structural inetOrgPerson has another one than
        // abstract top.
        QCOMPARE(row_named(dialog.oc_tree, QStringLiteral("inetOrgPerson"))->text(0),
                 QStringLiteral("📦 inetOrgPerson"));
        QCOMPARE(row_named(dialog.oc_tree, QStringLiteral("top"))->text(0), QStringLiteral("🔷 top"));

        dialog.oc_tree->setCurrentItem(row_named(dialog.oc_tree, QStringLiteral("inetOrgPerson")));
        QCOMPARE(dialog.oc_superior_label->text(), QStringLiteral("organizationalPerson"));
        // inetOrgPerson itself requires nothing, so its own table is empty. The second table adds
        // what the superiors require: cn and sn from person, objectClass from top.
        QCOMPARE(table_rows(dialog.must_table), QStringList());
        QCOMPARE(table_rows(dialog.all_must_table),
                 (QStringList{QStringLiteral("cn|Directory String|"), QStringLiteral("objectClass|OID|"),
                              QStringLiteral("sn|Directory String|")}));
        dialog.oc_tree->setCurrentItem(row_named(dialog.oc_tree, QStringLiteral("top")));
        QCOMPARE(dialog.oc_superior_label->text(), QStringLiteral("-"));
        QCOMPARE(dialog.oc_kind_label->text(), QStringLiteral("ABSTRACT"));

        dialog.attr_tree->setCurrentItem(cn);
        QCOMPARE(dialog.attr_syntax_label->text(), QStringLiteral("Directory String"));
        QCOMPARE(dialog.attr_syntax_oid_label->text(), QStringLiteral("1.3.6.1.4.1.1466.115.121.1.15"));
        QCOMPARE(dialog.attr_superior_label->text(), QStringLiteral("name"));
        // Other classes use cn as well, so the loop looks for person instead of comparing the
        // whole list. The flag stays false if the row is missing.
        bool person_must = false;
        for (int i = 0; i < dialog.usage_tree->topLevelItemCount(); ++i) {
            const QTreeWidgetItem* item = dialog.usage_tree->topLevelItem(i);
            if (item->text(0) == QLatin1String("person"))
                person_must =
                    item->text(1) == QLatin1String("MUST") && item->text(2) == QLatin1String("STRUCTURAL");
        }
        QVERIFY(person_must);
    }

    void filters_hide_rows() {
        SchemaBrowserDialog dialog(*m_client);
        dialog.oc_type_combo->setCurrentText(QStringLiteral("AUXILIARY"));
        // Both filters must fit, and the upper-case text still finds posixAccount, so the search
        // ignores case.
        dialog.oc_search_edit->setText(QStringLiteral("ACCOUNT"));
        QStringList visible;
        // Filtered rows stay in the tree and are merely hidden, so topLevelItemCount() would not
        // show the effect.
        for (int i = 0; i < dialog.oc_tree->topLevelItemCount(); ++i)
            if (!dialog.oc_tree->topLevelItem(i)->isHidden())
                visible.append(dialog.oc_tree->topLevelItem(i)->data(0, Qt::UserRole).toString());
        QCOMPARE(visible, (QStringList{QStringLiteral("posixAccount"), QStringLiteral("quorviaAccountLock"),
                                       QStringLiteral("shadowAccount")}));
        dialog.attr_single_combo->setCurrentIndex(2); // Mehrwertig
        dialog.attr_search_edit->setText(QStringLiteral("uuid"));
        // entryUUID fits the search text but is single-valued, so it is the combo box that hides
        // it.
        QVERIFY(row_named(dialog.attr_tree, QStringLiteral("entryUUID"))->isHidden());
    }

    void double_clicks_jump_between_tabs() {
        SchemaBrowserDialog dialog(*m_client);
        dialog.oc_tree->setCurrentItem(row_named(dialog.oc_tree, QStringLiteral("person")));
        QCOMPARE(table_rows(dialog.must_table).first(), QStringLiteral("cn|Directory String|"));
        // The signal is emitted directly, which needs neither a shown dialog nor mouse
        // coordinates.
        emit dialog.must_table->cellDoubleClicked(0, 1); // the syntax cell carries no name
        QCOMPARE(dialog.tabs->currentIndex(), 0);
        emit dialog.must_table->cellDoubleClicked(0, 0);
        QCOMPARE(dialog.tabs->currentIndex(), 1);
        QCOMPARE(dialog.attr_search_edit->text(), QStringLiteral("cn"));
        QCOMPARE(dialog.attr_name_label->text(), QStringLiteral("cn"));

        QTreeWidgetItem* person = nullptr;
        for (int i = 0; i < dialog.usage_tree->topLevelItemCount(); ++i)
            if (dialog.usage_tree->topLevelItem(i)->text(0) == QLatin1String("person"))
                person = dialog.usage_tree->topLevelItem(i);
        QVERIFY(person);
        // Here a double click on the third column jumps too, unlike in the attribute table.
        emit dialog.usage_tree->itemDoubleClicked(person, 2);
        QCOMPARE(dialog.tabs->currentIndex(), 0);
        QCOMPARE(dialog.oc_search_edit->text(), QStringLiteral("person"));
        // The search text also fits organizationalPerson, so the jump has to select the exact name
        // and not just the first visible row.
        QCOMPARE(dialog.oc_tree->currentItem()->data(0, Qt::UserRole).toString(), QStringLiteral("person"));
    }

    // The server hides its schema from anonymous clients: the browser says so instead of
    // reporting "0 Objektklassen" as a successful load.
    void anonymous_connection_without_schema() {
        ConnectionParams params = m_slapd.user_params(QString(), QString());
        params.base_dn = SlapdFixture::OTHER_BASE_DN;
        LDAPClient anonymous(params);
        // Precondition of the test: with a schema loaded, the checks below would say nothing about
        // the warning.
        QVERIFY(!anonymous.schema());
        SchemaBrowserDialog dialog(anonymous);
        QVERIFY(dialog.status_label->text().startsWith(
            QStringLiteral("⚠️ Der Server hat kein Schema bereitgestellt")));
        QCOMPARE(dialog.oc_tree->topLevelItemCount(), 0);
        QCOMPARE(dialog.attr_tree->topLevelItemCount(), 0);
    }

private:
    // Declared before the client, so it is destroyed after it.
    SlapdFixture m_slapd;
    std::unique_ptr<LDAPClient> m_client;
};

// Creates the QApplication the widgets need. The .moc include below is required because the
// Q_OBJECT class is defined in a .cpp file.
QTEST_MAIN(TestSchemaBrowser)
#include "test_schema_browser.moc"
