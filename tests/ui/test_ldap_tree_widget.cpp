// The directory tree widget: columns from the configuration, selection, the drop rules and what a
// drop asks and requests.

#include "stores/tree_columns_store.h"
#include "ui/ldap_tree_widget.h"
#include "ui/prompts.h"

#include "support/test_env.h"

#include <QFile>
#include <QHeaderView>
#include <QMimeData>
#include <QSignalSpy>

#include <memory>

namespace {

QTreeWidgetItem* entry_item(const QString& dn, const QString& classes, QTreeWidgetItem* parent = nullptr) {
    auto* item = parent ? new QTreeWidgetItem(parent) : new QTreeWidgetItem();
    item->setText(0, dn.section(QLatin1Char(','), 0, 0).section(QLatin1Char('='), 1));
    item->setText(1, classes);
    item->setData(0, LdapTreeWidget::DN_ROLE, dn);
    return item;
}

// Qt hands drag-move and drop events only to the widget that accepted the drag's enter event,
// which needs a real drag from this widget; the tests call the handlers directly.
class DropTree : public LdapTreeWidget {
public:
    using LdapTreeWidget::dragMoveEvent;
    using LdapTreeWidget::dropEvent;
};

} // namespace

class TestLdapTreeWidget : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<TempHome> m_home;
    std::unique_ptr<ScriptedPrompts> m_prompts;
    std::unique_ptr<PromptsOverride> m_override;

    // A small directory:
    //   dc=corp (dcObject, organization)
    //     ou=people (organizationalUnit)
    //       uid=anna (inetOrgPerson, person)
    //     ou=groups (organizationalUnit)
    //       cn=devs (groupOfNames)
    //       cn=ops (posixGroup)
    //     "Laden..." (no DN)
    //   ou=xou=people,dc=corp (organizationalUnit), whose DN merely ends with ou=people's DN
    struct Directory {
        QTreeWidgetItem* corp;
        QTreeWidgetItem* people;
        QTreeWidgetItem* anna;
        QTreeWidgetItem* groups;
        QTreeWidgetItem* devs;
        QTreeWidgetItem* ops;
        QTreeWidgetItem* look_alike;
        QTreeWidgetItem* placeholder;
    };

    Directory fill(LdapTreeWidget& tree) {
        Directory d{};
        d.corp = entry_item("dc=corp", "dcObject,organization");
        d.people = entry_item("ou=people,dc=corp", "organizationalUnit", d.corp);
        d.anna = entry_item("uid=anna,ou=people,dc=corp", "inetOrgPerson, person", d.people);
        d.groups = entry_item("ou=groups,dc=corp", "organizationalUnit", d.corp);
        d.devs = entry_item("cn=devs,ou=groups,dc=corp", "groupOfNames", d.groups);
        d.ops = entry_item("cn=ops,ou=groups,dc=corp", "posixGroup", d.groups);
        d.look_alike = entry_item("ou=xou=people,dc=corp", "organizationalUnit");
        d.placeholder = new QTreeWidgetItem(d.corp, QStringList{"Laden..."});
        tree.addTopLevelItem(d.corp);
        tree.addTopLevelItem(d.look_alike);
        tree.expandAll();
        return d;
    }

    // Moves the current item over `target`: whether the tree accepts the drop there.
    bool drag_over(DropTree& tree, QTreeWidgetItem* target) {
        QMimeData mime;
        const QPoint where = tree.visualItemRect(target).center();
        QDragMoveEvent move(where, Qt::MoveAction, &mime, Qt::LeftButton, Qt::NoModifier);
        tree.dragMoveEvent(&move);
        return move.isAccepted();
    }
    // Drops the current item on `target`: whether the drop event was left accepted.
    bool drop_on(DropTree& tree, QTreeWidgetItem* target) {
        QMimeData mime;
        const QPoint where = tree.visualItemRect(target).center();
        QDropEvent drop(QPointF(where), Qt::MoveAction, &mime, Qt::LeftButton, Qt::NoModifier);
        tree.dropEvent(&drop);
        return drop.isAccepted() || drop.dropAction() != Qt::IgnoreAction;
    }

private slots:
    void initTestCase() { m_home = std::make_unique<TempHome>(); }
    void init() {
        get_columns_manager().columns = DEFAULT_COLUMNS;
        m_prompts = std::make_unique<ScriptedPrompts>();
        m_override = std::make_unique<PromptsOverride>(*m_prompts);
    }
    void cleanup() {
        m_override.reset();
        m_prompts.reset();
        get_columns_manager().columns = DEFAULT_COLUMNS;
    }

    void columns_follow_the_configuration() {
        LdapTreeWidget tree;
        QCOMPARE(tree.columnCount(), 2);
        QCOMPARE(tree.headerItem()->text(0), QStringLiteral("Name"));
        QCOMPARE(tree.headerItem()->text(1), QStringLiteral("Objektklasse"));
        QCOMPARE(tree.columnWidth(1), 150);
        QCOMPARE(tree.column_attributes(), (QStringList{"_name", "objectClass"}));
        QCOMPARE(tree.header()->sectionResizeMode(0), QHeaderView::Interactive);
        QCOMPARE(tree.selectionMode(), QAbstractItemView::ExtendedSelection);
        QCOMPARE(tree.dragDropMode(), QAbstractItemView::InternalMove);
        QCOMPARE(tree.defaultDropAction(), Qt::MoveAction);
        QVERIFY(tree.showDropIndicator());
        QVERIFY(!tree.dragDropOverwriteMode());

        QList<TreeColumnConfig>& columns = get_columns_manager().columns;
        columns[2].visible = true;  // mail
        columns[1].visible = false; // objectClass
        columns.append(TreeColumnConfig("title", "Titel", 90));
        tree.refresh_columns();
        QCOMPARE(tree.columnCount(), 3);
        QCOMPARE(tree.headerItem()->text(1), QStringLiteral("E-Mail"));
        QCOMPARE(tree.headerItem()->text(2), QStringLiteral("Titel"));
        QCOMPARE(tree.columnWidth(1), 200);
        QCOMPARE(tree.columnWidth(2), 90);
        QCOMPARE(tree.column_attributes(), (QStringList{"_name", "mail", "title"}));
    }

    // Added columns do not squeeze the name column; a width the user drags is remembered.
    void column_widths_are_kept_and_remembered() {
        QList<TreeColumnConfig>& columns = get_columns_manager().columns;
        for (TreeColumnConfig& column : columns)
            column.visible = true;
        LdapTreeWidget tree;
        tree.resize(400, 300);
        tree.show();
        QVERIFY(QTest::qWaitForWindowExposed(&tree));
        QCOMPARE(tree.columnWidth(0), 250);

        tree.header()->resizeSection(2, 321); // mail, as a drag would
        QCOMPARE(get_columns_manager().columns[2].width, 321);
        const QString file = get_columns_manager().config_file();
        QTRY_VERIFY(QFile::exists(file) && read_file(file).contains("321"));

        LdapTreeWidget again;
        QCOMPARE(again.columnWidth(2), 321);
    }

    void selected_dns_leave_out_items_without_dn() {
        LdapTreeWidget tree;
        const Directory d = fill(tree);
        for (QTreeWidgetItem* item : {d.anna, d.placeholder, d.devs, d.corp})
            item->setSelected(true);
        const QStringList dns = tree.get_selected_dns();
        QCOMPARE(dns.size(), 3);
        QVERIFY(!dns.contains("Laden..."));
        QCOMPARE(QSet<QString>(dns.cbegin(), dns.cend()),
                 (QSet<QString>{"uid=anna,ou=people,dc=corp", "cn=devs,ou=groups,dc=corp", "dc=corp"}));
    }

    void object_classes_from_the_role_or_the_second_column() {
        QTreeWidgetItem item;
        item.setText(0, "x");
        QVERIFY(LdapTreeWidget::object_classes(&item).isEmpty());
        item.setText(1, " inetOrgPerson , ,person,");
        QCOMPARE(LdapTreeWidget::object_classes(&item), (QStringList{"inetOrgPerson", "person"}));
        // Kept with the item, the classes win over whatever the second column shows.
        item.setText(1, "anna@example.org");
        item.setData(0, LdapTreeWidget::OBJECT_CLASSES_ROLE, QStringList{"posixAccount"});
        QCOMPARE(LdapTreeWidget::object_classes(&item), QStringList{"posixAccount"});
    }

    void drop_rules_data() {
        QTest::addColumn<QString>("source");
        QTest::addColumn<QString>("target");
        QTest::addColumn<int>("action");
        const int refused = int(LdapTreeWidget::DropAction::Refused);
        const int member = int(LdapTreeWidget::DropAction::AddMember);
        const int move = int(LdapTreeWidget::DropAction::Move);
        QTest::newRow("user on group of names") << "anna"
                                                << "devs" << member;
        QTest::newRow("user on posix group") << "anna"
                                             << "ops" << member;
        QTest::newRow("user on unit") << "anna"
                                      << "groups" << move;
        QTest::newRow("user on its own parent") << "anna"
                                                << "people" << refused;
        QTest::newRow("group on group") << "devs"
                                        << "ops" << refused;
        QTest::newRow("group on domain") << "devs"
                                         << "corp" << move;
        QTest::newRow("unit on its descendant") << "people"
                                                << "anna" << refused;
        QTest::newRow("unit on itself") << "people"
                                        << "people" << refused;
        QTest::newRow("unit on a look-alike DN") << "people"
                                                 << "look_alike" << refused;
        QTest::newRow("placeholder as source") << "placeholder"
                                               << "groups" << refused;
        QTest::newRow("placeholder as target") << "anna"
                                               << "placeholder" << refused;
        QTest::newRow("unit on user") << "groups"
                                      << "anna" << refused;
    }
    void drop_rules() {
        QFETCH(QString, source);
        QFETCH(QString, target);
        QFETCH(int, action);
        LdapTreeWidget tree;
        const Directory d = fill(tree);
        const QHash<QString, QTreeWidgetItem*> items = {{"corp", d.corp},
                                                        {"people", d.people},
                                                        {"anna", d.anna},
                                                        {"groups", d.groups},
                                                        {"devs", d.devs},
                                                        {"ops", d.ops},
                                                        {"look_alike", d.look_alike},
                                                        {"placeholder", d.placeholder}};
        QCOMPARE(int(LdapTreeWidget::drop_action(items[source], items[target])), action);
        QCOMPARE(int(LdapTreeWidget::drop_action(items[source], nullptr)),
                 int(LdapTreeWidget::DropAction::Refused));
    }

    void dropping_asks_and_requests_data() {
        QTest::addColumn<QString>("target");
        QTest::addColumn<int>("answer");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("emitted");
        const QString member_text = "Möchten Sie 'anna' zur Gruppe 'devs' hinzufügen?\n\n"
                                    "Benutzer: uid=anna,ou=people,dc=corp\nGruppe: cn=devs,ou=groups,dc=corp";
        const QString move_text = "Möchten Sie 'anna' nach 'groups' verschieben?\n\n"
                                  "Von: uid=anna,ou=people,dc=corp\nNach: ou=groups,dc=corp";
        QTest::newRow("member, yes") << "devs" << int(QMessageBox::Yes) << "Zur Gruppe hinzufügen"
                                     << member_text << true;
        QTest::newRow("member, no") << "devs" << int(QMessageBox::No) << "Zur Gruppe hinzufügen"
                                    << member_text << false;
        QTest::newRow("move, yes") << "groups" << int(QMessageBox::Yes) << "Eintrag verschieben" << move_text
                                   << true;
        QTest::newRow("move, no") << "groups" << int(QMessageBox::No) << "Eintrag verschieben" << move_text
                                  << false;
        // Enter on the question takes its default button, which is "Nein".
        QTest::newRow("move, default") << "groups" << -1 << "Eintrag verschieben" << move_text << false;
    }
    void dropping_asks_and_requests() {
        QFETCH(QString, target);
        QFETCH(int, answer);
        QFETCH(QString, title);
        QFETCH(QString, text);
        QFETCH(bool, emitted);

        DropTree tree;
        tree.resize(400, 400);
        const Directory d = fill(tree);
        tree.show();
        QVERIFY(QTest::qWaitForWindowExposed(&tree));
        QSignalSpy moves(&tree, &LdapTreeWidget::entry_move_requested);
        QSignalSpy members(&tree, &LdapTreeWidget::member_add_requested);
        tree.setCurrentItem(d.anna);
        if (answer >= 0)
            m_prompts->answer(QMessageBox::StandardButton(answer));

        QTreeWidgetItem* target_item = target == QLatin1String("devs") ? d.devs : d.groups;
        QVERIFY(drag_over(tree, target_item));
        QVERIFY(!drop_on(tree, target_item));
        QCOMPARE(m_prompts->calls.size(), 1);
        QCOMPARE(m_prompts->calls[0].kind, QStringLiteral("question"));
        QCOMPARE(m_prompts->calls[0].title, title);
        QCOMPARE(m_prompts->calls[0].text, text);
        // Moving is destructive: Enter must not do it.
        if (title == QLatin1String("Eintrag verschieben"))
            QCOMPARE(m_prompts->calls[0].default_button, QMessageBox::No);
        QSignalSpy& spy = target == QLatin1String("devs") ? members : moves;
        QCOMPARE(spy.size(), emitted ? 1 : 0);
        if (emitted)
            QCOMPARE(spy[0], (QList<QVariant>{"uid=anna,ou=people,dc=corp", target == QLatin1String("devs")
                                                                                ? "cn=devs,ou=groups,dc=corp"
                                                                                : "ou=groups,dc=corp"}));
        QCOMPARE(moves.size() + members.size(), emitted ? 1 : 0);
        // Nothing moved by itself.
        QCOMPARE(d.anna->parent(), d.people);
        QCOMPARE(d.people->childCount(), 1);
    }

    void refused_drop_asks_nothing() {
        DropTree tree;
        tree.resize(400, 400);
        const Directory d = fill(tree);
        tree.show();
        QVERIFY(QTest::qWaitForWindowExposed(&tree));
        QSignalSpy moves(&tree, &LdapTreeWidget::entry_move_requested);
        tree.setCurrentItem(d.devs);
        QVERIFY(!drag_over(tree, d.ops));
        QVERIFY(!drop_on(tree, d.ops));
        QVERIFY(m_prompts->calls.isEmpty());
        QCOMPARE(moves.size(), 0);
    }

    void drags_from_elsewhere_are_ignored() {
        LdapTreeWidget tree;
        fill(tree);
        QMimeData mime;
        mime.setText("uid=anna,ou=people,dc=corp");
        QDragEnterEvent enter(QPoint(5, 5), Qt::MoveAction | Qt::CopyAction, &mime, Qt::LeftButton,
                              Qt::NoModifier);
        QCoreApplication::sendEvent(tree.viewport(), &enter);
        QVERIFY(!enter.isAccepted());
    }

    void lookup_by_dn_follows_every_change_of_the_items() {
        LdapTreeWidget tree;
        const Directory d = fill(tree);
        QCOMPARE(tree.find_item("cn=devs,ou=groups,dc=corp"), d.devs);
        QCOMPARE(tree.find_item("Laden..."), nullptr);
        QCOMPARE(tree.find_item("Laden...", true), d.placeholder);

        delete d.devs;
        QCOMPARE(tree.find_item("cn=devs,ou=groups,dc=corp"), nullptr);
        auto* moved = entry_item("cn=devs,ou=groups,dc=corp", "groupOfNames");
        d.people->addChild(moved);
        QCOMPARE(tree.find_item("cn=devs,ou=groups,dc=corp"), moved);
        d.ops->setData(0, LdapTreeWidget::DN_ROLE, "cn=ops2,ou=groups,dc=corp");
        QCOMPARE(tree.find_item("cn=ops,ou=groups,dc=corp"), nullptr);
        QCOMPARE(tree.find_item("cn=ops2,ou=groups,dc=corp"), d.ops);

        // An item without DN that comes first in display order wins over a later item with it.
        auto* text_only = new QTreeWidgetItem(QStringList{"dc=corp2"});
        tree.insertTopLevelItem(0, text_only);
        tree.addTopLevelItem(entry_item("dc=corp2", "domain"));
        QCOMPARE(tree.find_item("dc=corp2", true), text_only);
        QVERIFY(tree.find_item("dc=corp2") != text_only);

        tree.clear();
        QCOMPARE(tree.find_item("dc=corp"), nullptr);
    }
};

QTEST_MAIN(TestLdapTreeWidget)
#include "test_ldap_tree_widget.moc"
