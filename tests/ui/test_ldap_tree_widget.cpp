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

#include <functional>
#include <memory>

namespace {

// The widget is tested without a server: record builds an entry from a DN, its classes and further
// attributes, an EntryTreeStore arranges such entries into rows, and the widget shows the store
// once set_store has handed it over. A store takes its entries through add, then finish, and is
// read after that. The column configuration is one shared object, so init and cleanup reset it
// around each test; prompts are replaced by scripted ones there too. A drop changes no rows by
// itself: the widget asks and emits a signal, and the tests watch both.
EntryRecord record(const QString& dn, const QStringList& classes, const AttributeMap& more = {}) {
    EntryRecord entry{dn, more};
    LdapValues values;
    for (const QString& name : classes)
        values.append(LdapValue(name));
    entry.attributes.append(QStringLiteral("objectClass"), values);
    return entry;
}

// The store's rows as "DN" lines, each indented by its depth, in display order.
QStringList outline(const EntryTreeStore& store) {
    QStringList lines;
    // The lambda calls itself, which needs a named std::function captured by reference. A row at
    // depth 2 is indented by four blanks, and a row's children are listed before its next sibling.
    std::function<void(int, int)> walk = [&](int row, int depth) {
        lines.append(QString(depth * 2, u' ') + store.dn(row));
        for (const int child : store.children(row))
            walk(child, depth + 1);
    };
    for (const int row : store.top_rows())
        walk(row, 0);
    return lines;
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
    // Made once, before the first test, because resizing a column writes a configuration file.
    std::unique_ptr<TempHome> m_home;
    std::unique_ptr<ScriptedPrompts> m_prompts;
    // Declared after m_prompts, and released before it in cleanup, because it refers to that
    // object.
    std::unique_ptr<PromptsOverride> m_override;

    // A small directory:
    //   dc=corp (dcObject, organization)
    //     ou=people (organizationalUnit)
    //       uid=anna (inetOrgPerson, person)
    //     ou=groups (organizationalUnit)
    //       cn=devs (groupOfNames)
    //       cn=ops (posixGroup)
    //   ou=xou=people,dc=corp (organizationalUnit), whose DN merely ends with ou=people's DN
    struct Directory {
        // Plain model indexes hold good only until the model's rows change; a test that replaces
        // rows needs QPersistentModelIndex.
        QModelIndex corp, people, anna, groups, devs, ops, look_alike;
    };

    // The store is created with the tree's current columns, so a test sets its columns first. The
    // indexes are looked up after set_store, since they have to refer to the rows of the new
    // store.
    Directory fill(LdapTreeWidget& tree) {
        auto store = std::make_shared<EntryTreeStore>(tree.column_attributes());
        // The look-alike arrives before its parent: it waits and ends up at the top.
        store->add(record("ou=xou=people,dc=corp", {"organizationalUnit"}));
        store->add(record("dc=corp", {"dcObject", "organization"}));
        store->add(record("ou=people,dc=corp", {"organizationalUnit"}));
        store->add(record("uid=anna,ou=people,dc=corp", {"inetOrgPerson", "person"}));
        store->add(record("ou=groups,dc=corp", {"organizationalUnit"}));
        store->add(record("cn=devs,ou=groups,dc=corp", {"groupOfNames"}));
        store->add(record("cn=ops,ou=groups,dc=corp", {"posixGroup"}));
        store->finish();
        tree.entries()->set_store(store);
        // Rows below a collapsed parent have no visual rectangle, and the drag helpers aim at the
        // middle of one.
        tree.expandAll();
        Directory d;
        d.corp = tree.find_item("dc=corp");
        d.people = tree.find_item("ou=people,dc=corp");
        d.anna = tree.find_item("uid=anna,ou=people,dc=corp");
        d.groups = tree.find_item("ou=groups,dc=corp");
        d.devs = tree.find_item("cn=devs,ou=groups,dc=corp");
        d.ops = tree.find_item("cn=ops,ou=groups,dc=corp");
        d.look_alike = tree.find_item("ou=xou=people,dc=corp");
        return d;
    }

    // Moves the current item over `target`: whether the tree accepts the drop there.
    bool drag_over(DropTree& tree, const QModelIndex& target) {
        QMimeData mime;
        // visualRect answers in viewport coordinates, the same ones in which Qt delivers drag
        // positions to a view.
        const QPoint where = tree.visualRect(target).center();
        QDragMoveEvent move(where, Qt::MoveAction, &mime, Qt::LeftButton, Qt::NoModifier);
        tree.dragMoveEvent(&move);
        return move.isAccepted();
    }
    // Drops the current item on `target`: whether the drop event was left accepted.
    bool drop_on(DropTree& tree, const QModelIndex& target) {
        QMimeData mime;
        const QPoint where = tree.visualRect(target).center();
        QDropEvent drop(QPointF(where), Qt::MoveAction, &mime, Qt::LeftButton, Qt::NoModifier);
        tree.dropEvent(&drop);
        // Both the flag and the action have to say no. When a drag ends as a move, Qt's item view
        // removes the source row itself, which would take the entry out of the tree before
        // anything was moved in the directory.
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
        // The pointer is taken once and used again after refresh_columns: the model object stays,
        // only its columns change.
        const QAbstractItemModel* model = tree.model();
        QCOMPARE(model->columnCount(), 2);
        QCOMPARE(model->headerData(0, Qt::Horizontal), QVariant("Name"));
        QCOMPARE(model->headerData(1, Qt::Horizontal), QVariant("Objektklasse"));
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
        // Three columns are visible now, in list order. Hidden ones take up no position, so mail
        // is entry 2 of the list but column 1 of the tree.
        QCOMPARE(model->columnCount(), 3);
        QCOMPARE(model->headerData(1, Qt::Horizontal), QVariant("E-Mail"));
        QCOMPARE(model->headerData(2, Qt::Horizontal), QVariant("Titel"));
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
        // The first three columns alone need 250 + 150 + 200 = 600 pixels in a window of 400; the
        // name column must keep its width all the same.
        tree.resize(400, 300);
        tree.show();
        QVERIFY(QTest::qWaitForWindowExposed(&tree));
        QCOMPARE(tree.columnWidth(0), 250);

        // With every column visible, list position and column number agree, so section 2 is entry
        // 2.
        tree.header()->resizeSection(2, 321); // mail, as a drag would
        QCOMPARE(get_columns_manager().columns[2].width, 321);
        const QString file = get_columns_manager().config_file();
        // The list in memory is updated at once, but the file is waited for, as it may be written
        // later.
        QTRY_VERIFY(QFile::exists(file) && read_file(file).contains("321"));

        LdapTreeWidget again;
        QCOMPARE(again.columnWidth(2), 321);
    }

    void selected_dns_in_selection_order() {
        LdapTreeWidget tree;
        const Directory d = fill(tree);
        // This order is neither that of the rows, where dc=corp comes before its descendants, nor
        // alphabetical, so the result shows that the order of selection counts. Whole rows are
        // selected, yet each DN is listed once.
        for (const QModelIndex& item : {d.anna, d.devs, d.corp})
            tree.selectionModel()->select(item, QItemSelectionModel::Select | QItemSelectionModel::Rows);
        QCOMPARE(tree.get_selected_dns(),
                 (QStringList{"uid=anna,ou=people,dc=corp", "cn=devs,ou=groups,dc=corp", "dc=corp"}));
    }

    // The columns a row shows: the name with its icon, the classes as the drop rules read them
    // whatever column shows them, other attributes with their first two values.
    void row_texts_follow_the_columns() {
        QList<TreeColumnConfig>& columns = get_columns_manager().columns;
        columns[2].visible = true; // mail
        // A second _name column is given the plain name without the icon: Anna Berg from cn, where
        // the first column uses uid.
        columns.append(TreeColumnConfig("_name", "Anzeigename", 90));
        LdapTreeWidget tree;
        QCOMPARE(tree.column_attributes(), (QStringList{"_name", "objectClass", "mail", "_name"}));
        auto store = std::make_shared<EntryTreeStore>(tree.column_attributes());
        store->add(
            record("uid=anna,dc=corp", {"inetOrgPerson", "person"},
                   {{"uid", {"anna"}}, {"cn", {"Anna Berg"}}, {"mail", {"a@corp", "b@corp", "c@corp"}}}));
        // The entry has no ou attribute, so the name Sales is taken from its DN, and the
        // description follows in brackets.
        store->add(
            record("ou=Sales,dc=corp", {"top", "organizationalUnit"}, {{"description", {"Vertrieb"}}}));
        store->add(record("uid=alias,dc=corp", {"alias", "extensibleObject"},
                          {{"aliasedObjectName", {"uid=anna,dc=corp"}}}));
        store->add(record("ou=remote,dc=corp", {"referral", "extensibleObject"},
                          {{"ref", {"ldap://other.example/ou=remote,dc=corp"}}}));
        store->finish();
        tree.entries()->set_store(store);
        const auto texts = [&tree](const QString& dn) {
            const QModelIndex index = tree.find_item(dn);
            QStringList cells;
            for (int column = 0; column < tree.model()->columnCount(); ++column)
                cells.append(index.siblingAtColumn(column).data().toString());
            return cells;
        };
        // Of three mail values two are shown, joined with a comma and a blank, while classes are
        // joined with a comma alone.
        QCOMPARE(texts("uid=anna,dc=corp"),
                 (QStringList{"👤 anna", "inetOrgPerson,person", "a@corp, b@corp", "Anna Berg"}));
        QCOMPARE(texts("ou=Sales,dc=corp"),
                 (QStringList{"📁 Sales (Vertrieb)", "top,organizationalUnit", "", "Sales"}));
        QCOMPARE(texts("uid=alias,dc=corp").first(), QStringLiteral("🔗 alias → uid=anna,dc=corp"));
        QCOMPARE(texts("ou=remote,dc=corp").first(),
                 QStringLiteral("↪️ remote → ldap://other.example/ou=remote,dc=corp"));
        const QModelIndex anna = tree.find_item("uid=anna,dc=corp");
        QCOMPARE(anna.data(LdapTreeWidget::DN_ROLE).toString(), QStringLiteral("uid=anna,dc=corp"));
        QCOMPARE(anna.data(Qt::ToolTipRole).toString(), QStringLiteral("uid=anna,dc=corp"));
        QCOMPARE(LdapTreeWidget::object_classes(anna.siblingAtColumn(2)),
                 (QStringList{"inetOrgPerson", "person"}));
        // The tree asks the server for what these columns and the names need, aliases' targets too.
        const QStringList wanted = EntryTreeStore::attributes_for(tree.column_attributes());
        for (const char* name : {"objectClass", "uid", "description", "mail", "aliasedObjectName", "ref"})
            QVERIFY2(wanted.contains(QLatin1String(name)), name);
        // _name is made up for the display and must not be asked for as an attribute.
        QVERIFY(!wanted.contains("_name"));
    }

    // Entries arrive in the server's order: a child before its parent, a DN twice, entries whose
    // parent never arrives.
    void store_arranges_entries_as_they_arrive_data() {
        QTest::addColumn<QStringList>("arrival");
        QTest::addColumn<QStringList>("shown");
        QTest::newRow("parent first")
            << QStringList{"dc=x", "ou=a,dc=x", "uid=u,ou=a,dc=x", "ou=b,dc=x"}
            << QStringList{"dc=x", "  ou=a,dc=x", "    uid=u,ou=a,dc=x", "  ou=b,dc=x"};
        // uid=u waits for ou=a, and ou=b and ou=a wait for dc=x. When dc=x comes last, ou=b stays
        // ahead of ou=a because it arrived earlier, and uid=v, which arrived after its parent,
        // goes behind uid=u.
        QTest::newRow("children before parents keep their arrival order")
            << QStringList{"uid=u,ou=a,dc=x", "ou=b,dc=x", "ou=a,dc=x", "uid=v,ou=a,dc=x", "dc=x"}
            << QStringList{"dc=x", "  ou=b,dc=x", "  ou=a,dc=x", "    uid=u,ou=a,dc=x",
                           "    uid=v,ou=a,dc=x"};
        // ou=hidden is not in the list, so its child cannot be placed; it stands between dc=x and
        // cn=y, as it arrived.
        QTest::newRow("an entry without its parent stays at the top, in arrival order")
            << QStringList{"dc=x", "uid=u,ou=hidden,dc=x", "ou=a,dc=x", "cn=y"}
            << QStringList{"dc=x", "  ou=a,dc=x", "uid=u,ou=hidden,dc=x", "cn=y"};
        // Cutting at the first comma would look for a parent named Nord,dc=x; the escaped one
        // belongs to the RDN.
        QTest::newRow("escaped comma in an RDN")
            << QStringList{"dc=x", "cn=Team\\, Nord,dc=x"} << QStringList{"dc=x", "  cn=Team\\, Nord,dc=x"};
        // Parents are looked up by exact spelling, so DC=X does not match dc=x and the unit stays
        // at the top.
        QTest::newRow("parent spelled in another letter case")
            << QStringList{"dc=x", "ou=a,DC=X"} << QStringList{"dc=x", "ou=a,DC=X"};
        // The fourth add creates no row and does not move the first one behind ou=b.
        QTest::newRow("the same DN twice keeps its first place")
            << QStringList{"dc=x", "ou=a,dc=x", "ou=b,dc=x", "ou=a,dc=x"}
            << QStringList{"dc=x", "  ou=a,dc=x", "  ou=b,dc=x"};
    }
    void store_arranges_entries_as_they_arrive() {
        QFETCH(QStringList, arrival);
        QFETCH(QStringList, shown);
        EntryTreeStore store({"_name", "objectClass"});
        for (const QString& dn : arrival)
            store.add(record(dn, {"organizationalUnit"}));
        store.finish();
        QCOMPARE(outline(store), shown);
        QCOMPARE(store.size(), shown.size());
        // Every DN is found as it was written, and only so.
        for (const QString& dn : arrival) {
            QVERIFY2(store.find(dn) != EntryTreeStore::NO_ROW, qPrintable(dn));
            QCOMPARE(store.dn(store.find(dn)), dn);
        }
        QCOMPARE(store.find(QStringLiteral("ou=nowhere,dc=x")), EntryTreeStore::NO_ROW);
        QCOMPARE(store.find(QStringLiteral("dc=X")), EntryTreeStore::NO_ROW);
        QCOMPARE(store.find(QString()), EntryTreeStore::NO_ROW);
    }

    void a_repeated_dn_shows_its_last_record() {
        EntryTreeStore store({"_name", "objectClass"});
        store.add(record("dc=x", {"domain"}));
        store.add(record("uid=u,dc=x", {"account"}));
        // This record replaces the earlier one in the same row: the name comes from its uid value,
        // neu, instead of the u in the DN, the class is the new one, and dc=x still has a single
        // child.
        store.add(record("uid=u,dc=x", {"inetOrgPerson"}, {{"uid", {"neu"}}}));
        store.finish();
        const int row = store.find("uid=u,dc=x");
        QCOMPARE(store.name(row), QStringLiteral("👤 neu"));
        QCOMPARE(store.object_classes(row), QStringList{"inetOrgPerson"});
        QCOMPARE(store.children(store.find("dc=x")).size(), size_t(1));
    }

    // A subtree read again replaces the children of its entry; the rest of the tree, its
    // expansion and its lookups stay.
    void replacing_children_keeps_the_rest() {
        LdapTreeWidget tree;
        const Directory d = fill(tree);
        // Replacing rows elsewhere in the tree may shift model indexes; the persistent one is kept
        // up to date by the model, which the checks at the end rely on.
        const QPersistentModelIndex people = d.people;
        // The list begins with the entry itself, followed by what is now below it, just as a
        // subtree search covers its base. cn=ops is not in the list and must disappear.
        tree.entries()->replace_children(d.groups, {record("ou=groups,dc=corp", {"organizationalUnit"}),
                                                    record("cn=devs,ou=groups,dc=corp", {"groupOfNames"}),
                                                    record("cn=new,ou=groups,dc=corp", {"groupOfNames"}),
                                                    record("uid=x,cn=new,ou=groups,dc=corp", {"account"})});
        QVERIFY(!tree.find_item("cn=ops,ou=groups,dc=corp").isValid());
        const QModelIndex fresh = tree.find_item("uid=x,cn=new,ou=groups,dc=corp");
        QVERIFY(fresh.isValid());
        QCOMPARE(fresh.parent(), tree.find_item("cn=new,ou=groups,dc=corp"));
        QCOMPARE(tree.model()->rowCount(tree.find_item("ou=groups,dc=corp")), 2);
        // The seven entries lose cn=ops and gain cn=new and uid=x: 7 - 1 + 2 = 8.
        QCOMPARE(tree.entries()->store().size(), 8);
        QVERIFY(people.isValid());
        QVERIFY(tree.isExpanded(people));
        QCOMPARE(tree.find_item("uid=anna,ou=people,dc=corp").parent(), QModelIndex(people));
    }

    void drop_rules_data() {
        QTest::addColumn<QString>("source");
        QTest::addColumn<QString>("target");
        QTest::addColumn<int>("action");
        // The expected action travels as an int, a type QTest can store in a column and print when
        // a comparison fails.
        const int refused = int(LdapTreeWidget::DropAction::Refused);
        const int member = int(LdapTreeWidget::DropAction::AddMember);
        const int move = int(LdapTreeWidget::DropAction::Move);
        QTest::newRow("user on group of names") << "anna"
                                                << "devs" << member;
        QTest::newRow("user on posix group") << "anna"
                                             << "ops" << member;
        QTest::newRow("user on unit") << "anna"
                                      << "groups" << move;
        // uid=anna is below ou=people already, so the move would change nothing.
        QTest::newRow("user on its own parent") << "anna"
                                                << "people" << refused;
        QTest::newRow("group on group") << "devs"
                                        << "ops" << refused;
        QTest::newRow("group on domain") << "devs"
                                         << "corp" << move;
        // An entry cannot be moved below one of its own descendants, as the branch would lose its
        // connection to the root.
        QTest::newRow("unit on its descendant") << "people"
                                                << "anna" << refused;
        QTest::newRow("unit on itself") << "people"
                                        << "people" << refused;
        QTest::newRow("unit on a look-alike DN") << "people"
                                                 << "look_alike" << refused;
        QTest::newRow("unit on user") << "groups"
                                      << "anna" << refused;
    }
    void drop_rules() {
        QFETCH(QString, source);
        QFETCH(QString, target);
        QFETCH(int, action);
        LdapTreeWidget tree;
        const Directory d = fill(tree);
        // The data rows name their entries by key, since the tree and its indexes do not exist yet
        // when the table is built. A key missing here would give an invalid index, so the keys
        // have to match the table.
        const QHash<QString, QModelIndex> items = {{"corp", d.corp},
                                                   {"people", d.people},
                                                   {"anna", d.anna},
                                                   {"groups", d.groups},
                                                   {"devs", d.devs},
                                                   {"ops", d.ops},
                                                   {"look_alike", d.look_alike}};
        QCOMPARE(int(LdapTreeWidget::drop_action(items[source], items[target])), action);
        // Any column of the rows stands for the entry.
        QCOMPARE(int(LdapTreeWidget::drop_action(items[source].siblingAtColumn(1), items[target])), action);
        // An invalid target is what a drop on the empty area below the rows yields.
        QCOMPARE(int(LdapTreeWidget::drop_action(items[source], QModelIndex())),
                 int(LdapTreeWidget::DropAction::Refused));
    }

    void dropping_asks_and_requests_data() {
        QTest::addColumn<QString>("target");
        QTest::addColumn<int>("answer");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("emitted");
        // The names are the rows' first column, icons and all.
        const QString member_text = "Möchten Sie '👤 anna' zur Gruppe '👥 devs' hinzufügen?\n\n"
                                    "Benutzer: uid=anna,ou=people,dc=corp\nGruppe: cn=devs,ou=groups,dc=corp";
        const QString move_text = "Möchten Sie '👤 anna' nach '📁 groups' verschieben?\n\n"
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
        // The rows need a shown window with room for them, because the events are aimed by
        // position.
        tree.resize(400, 400);
        const Directory d = fill(tree);
        tree.show();
        QVERIFY(QTest::qWaitForWindowExposed(&tree));
        QSignalSpy moves(&tree, &LdapTreeWidget::entry_move_requested);
        QSignalSpy members(&tree, &LdapTreeWidget::member_add_requested);
        // The handlers receive no index for the source; what is dragged is the current item.
        tree.setCurrentIndex(d.anna);
        // With no answer queued, the scripted prompt falls back to the question's default button;
        // that is the row with -1.
        if (answer >= 0)
            m_prompts->answer(QMessageBox::StandardButton(answer));

        const QModelIndex target_item = target == QLatin1String("devs") ? d.devs : d.groups;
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
        // The signal carries the DN of the dragged entry first and that of the target second.
        if (emitted)
            QCOMPARE(spy[0], (QList<QVariant>{"uid=anna,ou=people,dc=corp", target == QLatin1String("devs")
                                                                                ? "cn=devs,ou=groups,dc=corp"
                                                                                : "ou=groups,dc=corp"}));
        QCOMPARE(moves.size() + members.size(), emitted ? 1 : 0);
        // Nothing moved by itself.
        QCOMPARE(tree.find_item("uid=anna,ou=people,dc=corp").parent(), tree.find_item("ou=people,dc=corp"));
        QCOMPARE(tree.model()->rowCount(tree.find_item("ou=people,dc=corp")), 1);
    }

    void refused_drop_asks_nothing() {
        DropTree tree;
        tree.resize(400, 400);
        const Directory d = fill(tree);
        tree.show();
        QVERIFY(QTest::qWaitForWindowExposed(&tree));
        QSignalSpy moves(&tree, &LdapTreeWidget::entry_move_requested);
        tree.setCurrentIndex(d.devs);
        // A group on a group: the refusal has to show already while dragging, and the drop itself
        // must refuse again without a question.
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
        // An event built by hand has no source widget, which is how a drag from another program
        // looks. The text is a DN the tree contains, so it is the origin that decides here and not
        // the content.
        QDragEnterEvent enter(QPoint(5, 5), Qt::MoveAction | Qt::CopyAction, &mime, Qt::LeftButton,
                              Qt::NoModifier);
        // Sent to the viewport, because a scroll area receives its drag events there and passes
        // them to its handlers.
        QCoreApplication::sendEvent(tree.viewport(), &enter);
        QVERIFY(!enter.isAccepted());
    }
};

// The moc output is included at the end because the Q_OBJECT class is defined in this .cpp file
// and not in a header.
QTEST_MAIN(TestLdapTreeWidget)
#include "test_ldap_tree_widget.moc"
