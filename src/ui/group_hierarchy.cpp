/*
 * Reads the groups below a base DN in the background and shows them as a tree of nested groups, as
 * the effective memberships of one user and as a comparison of two groups. load_groups starts the
 * read in m_task; the worker builds the table and the hierarchy and reaches the widgets only
 * through job.post, ending in _on_loaded or _on_load_failed. The three tabs then work from
 * m_table, which starts empty and is replaced whole by each successful load. Rows that stand for a
 * group carry its DN under DN_ROLE, and lookups use that DN instead of the shown name.
 */
#include "ui/group_hierarchy.h"

#include "ldap/client.h"
#include "ldap/paged_read.h"
#include "ldap/read_failure.h"
#include "ui/prompts.h"
#include "utils/background_task.h"
#include "utils/number_format.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QLoggingCategory>
#include <QProgressBar>
#include <QPushButton>
#include <QSplitter>
#include <QTabWidget>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <algorithm>

namespace {
Q_LOGGING_CATEGORY(lc_group_hierarchy, "ui.group_hierarchy")

QListWidget* list_widget(const char* name) {
    // Made without a parent; the list gets its owner when the layout holding it is installed on a
    // page.
    auto* list = new QListWidget;
    list->setObjectName(QString::fromLatin1(name));
    return list;
}

// `data` is usually a DN, but _show_group also stores a bare UID here, so readers of DN_ROLE in
// members_list must tell the two apart.
QListWidgetItem* list_item(const QString& text, const QString& data) {
    auto* item = new QListWidgetItem(text);
    item->setData(GroupHierarchyDialog::DN_ROLE, data);
    return item;
}

} // namespace

// The empty GroupTable gives calculate_memberships something to work on before the first load has
// finished, so m_table is not null there. Without a client load_groups returns at once and the
// tabs stay empty.
GroupHierarchyDialog::GroupHierarchyDialog(QWidget* parent, std::shared_ptr<LDAPClient> client,
                                           const QString& base_dn)
    : QDialog(parent), m_client(std::move(client)), m_base_dn(base_dn),
      m_table(std::make_shared<GroupTable>()), m_task(new BackgroundTask(this)) {
    setWindowTitle(QStringLiteral("Gruppen-Hierarchie"));
    setMinimumSize(900, 600);
    auto* layout = new QVBoxLayout(this);
    tabs = new QTabWidget;
    tabs->addTab(_build_hierarchy_tab(), QStringLiteral("🌳 Hierarchie"));
    tabs->addTab(_build_membership_tab(), QStringLiteral("👥 Effektive Mitgliedschaften"));
    tabs->addTab(_build_compare_tab(), QStringLiteral("⚖️ Gruppen-Vergleich"));
    layout->addWidget(tabs, 1);
    progress_bar = new QProgressBar;
    progress_bar->setRange(0, 100);
    progress_bar->setVisible(false);
    layout->addWidget(progress_bar);
    status_label = new QLabel;
    status_label->setObjectName(QStringLiteral("status_label"));
    status_label->setWordWrap(true);
    layout->addWidget(status_label);
    auto* buttons = new QHBoxLayout;
    auto* refresh_button = new QPushButton(QStringLiteral("🔄 Aktualisieren"));
    auto* close_button = new QPushButton(QStringLiteral("Schließen"));
    buttons->addWidget(refresh_button);
    buttons->addStretch();
    buttons->addWidget(close_button);
    layout->addLayout(buttons);
    connect(refresh_button, &QPushButton::clicked, this, &GroupHierarchyDialog::load_groups);
    connect(close_button, &QPushButton::clicked, this, &QDialog::accept);
    // Comes last because the load writes to progress_bar at once, and its results fill widgets
    // that the tab builders create.
    load_groups();
}

GroupHierarchyDialog::~GroupHierarchyDialog() {
    // Stop the read before the widgets go; its results have nowhere to go.
    delete m_task;
    // is_loading, load_groups and done test m_task for null, so a call during the rest of the
    // teardown does not reach the deleted task.
    m_task = nullptr;
}

// Returns a page without a parent; addTab takes it over. The tree is on the left and the details
// of one group on the right, both fed from m_table through the DN stored in the clicked row.
QWidget* GroupHierarchyDialog::_build_hierarchy_tab() {
    auto* page = new QWidget;
    auto* layout = new QVBoxLayout(page);
    auto* search_row = new QHBoxLayout;
    search_row->addWidget(new QLabel(QStringLiteral("Suche:")));
    search_edit = new QLineEdit;
    search_edit->setObjectName(QStringLiteral("search_edit"));
    search_edit->setPlaceholderText(QStringLiteral("Gruppenname suchen..."));
    search_row->addWidget(search_edit);
    layout->addLayout(search_row);

    auto* splitter = new QSplitter(Qt::Horizontal);
    auto* tree_side = new QWidget;
    auto* tree_layout = new QVBoxLayout(tree_side);
    tree_layout->setContentsMargins(0, 0, 0, 0);
    hierarchy_tree = new QTreeWidget;
    hierarchy_tree->setObjectName(QStringLiteral("hierarchy_tree"));
    hierarchy_tree->setHeaderLabels(
        {QStringLiteral("Gruppe"), QStringLiteral("Typ"), QStringLiteral("Mitglieder")});
    hierarchy_tree->setColumnWidth(0, 300);
    hierarchy_tree->setColumnWidth(1, 100);
    // Lets the view skip measuring every row, which matters with thousands of groups. It holds
    // only while all rows have the same height, so a row with taller content would need this
    // removed.
    hierarchy_tree->setUniformRowHeights(true);
    tree_layout->addWidget(hierarchy_tree, 1);
    note_label = new QLabel;
    note_label->setObjectName(QStringLiteral("note_label"));
    note_label->setWordWrap(true);
    // Stays hidden until _fill_tree has a note about shortened or cyclic groups to show.
    note_label->setVisible(false);
    tree_layout->addWidget(note_label);
    splitter->addWidget(tree_side);

    auto* details = new QWidget;
    auto* details_layout = new QVBoxLayout(details);
    name_label = new QLabel(QStringLiteral("Wählen Sie eine Gruppe"));
    name_label->setStyleSheet(QStringLiteral("font-weight: bold; font-size: 14px;"));
    name_label->setWordWrap(true); // a long group name wraps instead of being cut
    dn_label = new QLabel;
    dn_label->setStyleSheet(QStringLiteral("color: grey; font-size: 10px;"));
    dn_label->setWordWrap(true);
    details_layout->addWidget(name_label);
    details_layout->addWidget(dn_label);
    details_layout->addWidget(new QLabel(QStringLiteral("Direkte Mitglieder:")));
    members_list = list_widget("members_list");
    details_layout->addWidget(members_list, 1);
    details_layout->addWidget(new QLabel(QStringLiteral("Enthaltene Gruppen:")));
    nested_list = list_widget("nested_list");
    details_layout->addWidget(nested_list, 1);
    splitter->addWidget(details);
    splitter->setSizes({500, 400});
    layout->addWidget(splitter, 1);

    connect(search_edit, &QLineEdit::textChanged, this, &GroupHierarchyDialog::_filter_tree);
    connect(hierarchy_tree, &QTreeWidget::itemClicked, this,
            [this](QTreeWidgetItem* item) { _show_group(item); });
    connect(hierarchy_tree, &QTreeWidget::itemDoubleClicked, this,
            &GroupHierarchyDialog::_on_tree_double_clicked);
    // The two lists differ on a double click: a member is passed on through navigate_to_dn, while
    // a nested group is looked up in this dialog's own tree.
    connect(members_list, &QListWidget::itemDoubleClicked, this,
            &GroupHierarchyDialog::_on_member_double_clicked);
    connect(nested_list, &QListWidget::itemDoubleClicked, this,
            &GroupHierarchyDialog::_on_nested_double_clicked);
    return page;
}

QWidget* GroupHierarchyDialog::_build_membership_tab() {
    auto* page = new QWidget;
    auto* layout = new QVBoxLayout(page);
    auto* input_row = new QHBoxLayout;
    input_row->addWidget(new QLabel(QStringLiteral("Benutzer (DN oder UID):")));
    user_edit = new QLineEdit;
    user_edit->setObjectName(QStringLiteral("user_edit"));
    user_edit->setPlaceholderText(QStringLiteral("z.B. uid=max,ou=people,dc=example,dc=org"));
    input_row->addWidget(user_edit, 1);
    auto* calculate_button = new QPushButton(QStringLiteral("🔍 Berechnen"));
    input_row->addWidget(calculate_button);
    layout->addLayout(input_row);
    membership_tree = new QTreeWidget;
    membership_tree->setObjectName(QStringLiteral("membership_tree"));
    membership_tree->setHeaderLabels(
        {QStringLiteral("Gruppe"), QStringLiteral("Mitgliedschaft"), QStringLiteral("Pfad")});
    // The result is a flat list; nesting is told in the "Pfad" column, so no space is needed for
    // expand arrows.
    membership_tree->setRootIsDecorated(false);
    membership_tree->setColumnWidth(0, 250);
    membership_tree->setColumnWidth(1, 100);
    layout->addWidget(membership_tree, 1);
    connect(calculate_button, &QPushButton::clicked, this, &GroupHierarchyDialog::calculate_memberships);
    connect(user_edit, &QLineEdit::returnPressed, this, &GroupHierarchyDialog::calculate_memberships);
    connect(membership_tree, &QTreeWidget::itemDoubleClicked, this, [this](QTreeWidgetItem* item) {
        if (item)
            emit navigate_to_dn(item->data(0, DN_ROLE).toString());
    });
    return page;
}

QWidget* GroupHierarchyDialog::_build_compare_tab() {
    auto* page = new QWidget;
    auto* layout = new QVBoxLayout(page);
    auto* choice_row = new QHBoxLayout;
    // Puts a title above a list and adds both to `row` as one column; used for the two choice
    // lists and the three result lists.
    const auto column = [](const QString& title, QListWidget* list, QHBoxLayout* row) {
        auto* box = new QVBoxLayout;
        box->addWidget(new QLabel(title));
        box->addWidget(list);
        row->addLayout(box);
    };
    group_a_list = list_widget("group_a_list");
    group_b_list = list_widget("group_b_list");
    // The cap on both choice lists leaves the remaining height to the results, whose row has the
    // stretch factor.
    group_a_list->setMaximumHeight(150);
    group_b_list->setMaximumHeight(150);
    column(QStringLiteral("Gruppe A:"), group_a_list, choice_row);
    column(QStringLiteral("Gruppe B:"), group_b_list, choice_row);
    layout->addLayout(choice_row);
    auto* compare_button = new QPushButton(QStringLiteral("🔄 Vergleichen"));
    layout->addWidget(compare_button);
    auto* result_row = new QHBoxLayout;
    only_a_list = list_widget("only_a_list");
    both_list = list_widget("both_list");
    only_b_list = list_widget("only_b_list");
    column(QStringLiteral("Nur in Gruppe A:"), only_a_list, result_row);
    column(QStringLiteral("In beiden Gruppen:"), both_list, result_row);
    column(QStringLiteral("Nur in Gruppe B:"), only_b_list, result_row);
    layout->addLayout(result_row, 1);
    connect(compare_button, &QPushButton::clicked, this, &GroupHierarchyDialog::compare_groups);
    return page;
}

bool GroupHierarchyDialog::is_loading() const {
    return m_task && m_task->is_running();
}

// Runs for the first load and for each refresh. The client and base DN are captured by value, so
// the worker keeps its own reference to the client and does not read those members from another
// thread. The previous table and tree stay usable until _on_loaded replaces them.
void GroupHierarchyDialog::load_groups() {
    if (!m_client || !m_task)
        return;
    progress_bar->setValue(0);
    progress_bar->setVisible(true);
    m_task->start([this, client = m_client, base_dn = m_base_dn](const BackgroundTask::Job& job) {
        // The percentages mark stages and are not measured: 0 before the search, 30 after it, 60
        // before the hierarchy is built and 100 when it is done.
        const auto progress = [this, &job](int percent, const QString& text) {
            // percent and text are copied into the posted call because it can run after this
            // helper has returned; `job` itself is only used within the running job.
            job.post([this, percent, text] { _on_progress(percent, text); });
        };
        try {
            progress(0, QStringLiteral("Suche Gruppen..."));
            const PagedRead read =
                read_all_pages(*client, base_dn, GroupTable::SEARCH_FILTER, GroupTable::SEARCH_ATTRIBUTES,
                               QStringLiteral("subtree"), job.stop_token());
            // A cancelled read is dropped without posting anything, so a partial list never
            // replaces the table. A read cut by the server's size limit is different: it goes on
            // and is reported through `cut`.
            if (read.stopped || job.stop_requested())
                return;
            progress(30, QStringLiteral("%1 Gruppen gefunden...").arg(read.entries.size()));
            // Table and hierarchy are built here in the worker to keep the window responsive, and
            // are shared as const because they are handed to another thread.
            auto table = std::make_shared<const GroupTable>(GroupTable::from_entries(read.entries));
            progress(60, QStringLiteral("Analysiere Hierarchie..."));
            auto hierarchy =
                std::make_shared<const group_graph::Hierarchy>(group_graph::build_hierarchy(*table));
            progress(100, QStringLiteral("Fertig"));
            job.post([this, table, hierarchy, cut = read.size_limit_reached] {
                _on_loaded(table, hierarchy, cut);
            });
        } catch (const std::exception& error) {
            // Errors from the read and from building the table or hierarchy both arrive here. The
            // log entry is written directly, but the label and box are widgets, so their update is
            // posted.
            const QString text = read_failure_text(error);
            qCCritical(lc_group_hierarchy).noquote()
                << QStringLiteral("Fehler beim Laden der Gruppen: %1").arg(text);
            job.post([this, text] { _on_load_failed(text); });
        }
    });
}

void GroupHierarchyDialog::_on_progress(int percent, const QString& text) {
    progress_bar->setValue(percent);
    status_label->setText(text);
}

// `hierarchy` must have been built from `table`: the tree looks up each node's DN in m_table
// without a null check. The hierarchy is not kept, since the tree items hold all that is needed
// later.
void GroupHierarchyDialog::_on_loaded(std::shared_ptr<const GroupTable> table,
                                      std::shared_ptr<const group_graph::Hierarchy> hierarchy,
                                      bool size_limit_reached) {
    // Must come before _fill_tree and _fill_compare_lists, which both read m_table.
    m_table = std::move(table);
    progress_bar->setVisible(false);
    QString status =
        QStringLiteral("%1 Gruppen geladen").arg(count_text(m_table->size(), size_limit_reached));
    if (size_limit_reached)
        status += QStringLiteral(" – Größenlimit des Servers erreicht, nicht alle Gruppen wurden gelesen.");
    status_label->setText(status);
    _fill_tree(*hierarchy);
    _fill_compare_lists();
}

// Leaves m_table and the tree alone, so after a failed refresh the groups from the last successful
// load can still be used.
void GroupHierarchyDialog::_on_load_failed(const QString& error) {
    progress_bar->setVisible(false);
    status_label->setText(QStringLiteral("Fehler: %1").arg(error));
    prompts().critical(this, QStringLiteral("Fehler"),
                       QStringLiteral("Fehler beim Laden der Gruppen:\n%1").arg(error));
}

// Turns the flat node list into tree items. Each item's index in `items` equals its node's index
// in hierarchy.nodes, and a parent must come before its children, because node.parent is used to
// fetch an item already made.
void GroupHierarchyDialog::_fill_tree(const group_graph::Hierarchy& hierarchy) {
    hierarchy_tree->clear();
    QFont bold = hierarchy_tree->font();
    bold.setBold(true);
    const QColor nested_colour(QStringLiteral("#2980b9"));
    // Built unattached and inserted in one batch: thousands of groups without a redraw each.
    QList<QTreeWidgetItem*> items;
    // Nothing owns the root items until addTopLevelItems takes them over; children belong to their
    // parent item from addChild on. An early return in between would leak them.
    QList<QTreeWidgetItem*> roots;
    QHash<QString, QTreeWidgetItem*> root_items;
    items.reserve(hierarchy.nodes.size());
    for (const group_graph::HierarchyNode& node : hierarchy.nodes) {
        const GroupRecord* group = m_table->find(node.dn);
        // The count adds DN members and UID members: 3 members, 2 member_uids and 1 nested group
        // show as "5 (1 Gruppen)".
        auto* item = new QTreeWidgetItem({QStringLiteral("👥 ") + group->cn,
                                          group_graph::group_type(group->object_classes),
                                          QStringLiteral("%1 (%2 Gruppen)")
                                              .arg(group->members.size() + group->member_uids.size())
                                              .arg(group->nested_groups.size())});
        item->setData(0, DN_ROLE, node.dn);
        if (!group->nested_groups.isEmpty()) {
            item->setForeground(0, nested_colour);
            item->setFont(0, bold);
        }
        items.append(item);
        // With the nodes A (parent -1), B (parent 0) and C (parent 1), A becomes a root, B goes
        // below items.at(0), which is A, and C below items.at(1), which is B.
        if (node.parent < 0) {
            roots.append(item);
            root_items.insert(node.dn, item);
        } else {
            items.at(node.parent)->addChild(item);
        }
    }
    QStringList notes;
    // The warning row gets no DN_ROLE data, so handlers that receive a tree item must cope with an
    // empty DN.
    for (const QString& dn : hierarchy.capped_roots)
        if (QTreeWidgetItem* root = root_items.value(dn))
            root->addChild(
                new QTreeWidgetItem({QStringLiteral("⚠️ Gekürzt: weitere Untergruppen nicht angezeigt "
                                                    "(höchstens %1 Einträge je Wurzelgruppe)")
                                         .arg(german_number(group_graph::MAX_ITEMS_PER_ROOT))}));
    if (!hierarchy.capped_roots.isEmpty())
        notes << QStringLiteral(
                     "⚠️ Gegenseitig verschachtelte Gruppen: Unter %1 Wurzelgruppe(n) wurde die "
                     "Anzeige nach "
                     "%2 Einträgen gekürzt.")
                     .arg(hierarchy.capped_roots.size())
                     .arg(german_number(group_graph::MAX_ITEMS_PER_ROOT));
    if (!hierarchy.cycle_roots.isEmpty())
        notes << QStringLiteral(
                     "🔁 %1 Gruppe(n) sind nur ineinander verschachtelt (Zyklus ohne übergeordnete Gruppe) "
                     "und werden als eigene Wurzel gezeigt.")
                     .arg(hierarchy.cycle_roots.size());
    hierarchy_tree->addTopLevelItems(roots);
    // The type ("groupOfUniqueNames") shown whole: at least the width it starts with.
    const int type_width = hierarchy_tree->columnWidth(1);
    hierarchy_tree->resizeColumnToContents(1);
    // With a starting width of 100, content needing 140 widens the column to 140, while content
    // needing 60 leaves it at 100. A refresh starts from the current width, so the column does not
    // shrink again.
    hierarchy_tree->setColumnWidth(1, std::max(type_width, hierarchy_tree->columnWidth(1)));
    note_label->setText(notes.join(QLatin1Char('\n')));
    note_label->setVisible(!notes.isEmpty());
    // New items start visible, so a search still in the box is applied again. An empty search is
    // skipped because _filter_tree would expand every group that has children.
    if (!search_edit->text().isEmpty())
        _filter_tree(search_edit->text());
}

// Clearing drops the chosen rows, so groups must be picked again after a refresh. Groups with the
// same cn look alike here and differ only in the stored DN.
void GroupHierarchyDialog::_fill_compare_lists() {
    group_a_list->clear();
    group_b_list->clear();
    for (const QString& dn : m_table->dns_by_name()) {
        const QString cn = m_table->find(dn)->cn;
        group_a_list->addItem(list_item(cn, dn));
        group_b_list->addItem(list_item(cn, dn));
    }
}

void GroupHierarchyDialog::_filter_tree(const QString& text) {
    // Lowered once here; _filter_item expects its text in lower case and lowers only the item's
    // name.
    const QString lower = text.toLower();
    for (int i = 0; i < hierarchy_tree->topLevelItemCount(); ++i)
        _filter_item(hierarchy_tree->topLevelItem(i), lower);
}

// Returns whether the item or anything below it matches, so that the way to a match stays visible.
// For "dev" in Staff > Developers > Interns, Interns is hidden, Developers stays but is collapsed,
// and Staff stays and is expanded. An empty text matches every name, so clearing the search shows
// all rows and expands those with children.
bool GroupHierarchyDialog::_filter_item(QTreeWidgetItem* item, const QString& text) {
    bool child_matches = false;
    // The recursive call stands left of `||` so that it runs for every child. The other way round,
    // siblings after the first match would be skipped and keep their state from the previous
    // search.
    for (int i = 0; i < item->childCount(); ++i)
        child_matches = _filter_item(item->child(i), text) || child_matches;
    const bool matches = item->text(0).toLower().contains(text);
    item->setHidden(!text.isEmpty() && !matches && !child_matches);
    item->setExpanded(child_matches);
    return matches || child_matches;
}

// Fills the details from m_table. A row whose DN is not in the table, such as the warning row,
// leaves the details of the previous group standing.
void GroupHierarchyDialog::_show_group(QTreeWidgetItem* item) {
    if (!item)
        return;
    const QString dn = item->data(0, DN_ROLE).toString();
    const GroupRecord* group = m_table->find(dn);
    if (!group)
        return;
    name_label->setText(QStringLiteral("👥 ") + group->cn);
    dn_label->setText(dn);
    members_list->clear();
    // Members that are loaded groups are left out here; a member DN not found in the table is
    // listed even if it names a group.
    for (const QString& member : group->members)
        if (!m_table->contains(member))
            members_list->addItem(list_item(group_graph::short_dn(member), member));
    // These members are known only by UID, so the bare UID is stored where other rows hold a DN.
    for (const QString& uid : group->member_uids)
        members_list->addItem(list_item(QStringLiteral("👤 %1 (UID)").arg(uid), uid));
    nested_list->clear();
    for (const QString& nested : group->nested_groups) {
        // A nested group missing from the table is shown by its full DN instead of its name.
        const GroupRecord* child = m_table->find(nested);
        nested_list->addItem(list_item(QStringLiteral("👥 ") + (child ? child->cn : nested), nested));
    }
}

void GroupHierarchyDialog::_on_tree_double_clicked(QTreeWidgetItem* item) {
    const QString dn = item ? item->data(0, DN_ROLE).toString() : QString();
    // The warning row below a shortened root has no DN and leads nowhere.
    if (!dn.isEmpty())
        emit navigate_to_dn(dn);
}

void GroupHierarchyDialog::_on_member_double_clicked(QListWidgetItem* item) {
    const QString data = item ? item->data(DN_ROLE).toString() : QString();
    // Separates DNs from bare UIDs: "uid=max,ou=people" contains "=" and is navigated to, while
    // "max" is ignored.
    if (data.contains(QLatin1Char('=')))
        emit navigate_to_dn(data);
}

void GroupHierarchyDialog::_on_nested_double_clicked(QListWidgetItem* item) {
    if (item)
        select_group(item->data(DN_ROLE).toString());
}

// Shows the first row with this DN, searching from top to bottom, and returns false if the tree
// has none. The stack is filled in reverse so that rows come off in display order: with roots A
// and B, B is pushed before A, then A, its children and B are visited. Rows hidden by the search
// are found too.
bool GroupHierarchyDialog::select_group(const QString& dn) {
    QList<QTreeWidgetItem*> stack;
    for (int i = hierarchy_tree->topLevelItemCount() - 1; i >= 0; --i)
        stack.append(hierarchy_tree->topLevelItem(i));
    while (!stack.isEmpty()) {
        QTreeWidgetItem* item = stack.takeLast();
        if (item->data(0, DN_ROLE).toString() == dn) {
            hierarchy_tree->setCurrentItem(item);
            // Scrolling to the item also expands its collapsed parents.
            hierarchy_tree->scrollToItem(item);
            // Setting the current item does not emit itemClicked, so the details are filled by
            // hand.
            _show_group(item);
            return true;
        }
        for (int i = item->childCount() - 1; i >= 0; --i)
            stack.append(item->child(i));
    }
    return false;
}

// Works on the groups loaded so far and passes the trimmed input on as typed, be it a DN or a UID.
void GroupHierarchyDialog::calculate_memberships() {
    const QString user = user_edit->text().trimmed();
    if (user.isEmpty()) {
        prompts().warning(this, QStringLiteral("Fehler"),
                          QStringLiteral("Bitte geben Sie einen Benutzer ein."));
        return;
    }
    // Cleared before the calculation, so a user without memberships does not leave the previous
    // user's rows standing.
    membership_tree->clear();
    const QList<group_graph::Membership> memberships = group_graph::effective_memberships(*m_table, user);
    if (memberships.isEmpty()) {
        status_label->setText(QStringLiteral("Keine Mitgliedschaften für '%1' gefunden").arg(user));
        return;
    }
    QFont bold = membership_tree->font();
    bold.setBold(true);
    int direct = 0;
    for (const group_graph::Membership& membership : memberships) {
        // The DNs in a path are looked up without a null check and so must come from m_table. A
        // path of two groups a and b reads "a → b"; one with a single group shows "-".
        QStringList path_names;
        for (const QString& dn : membership.path)
            path_names.append(m_table->find(dn)->cn);
        auto* item = new QTreeWidgetItem(
            {QStringLiteral("👥 ") + m_table->find(membership.dn)->cn,
             membership.direct ? QStringLiteral("direkt") : QStringLiteral("indirekt"),
             path_names.size() > 1 ? path_names.join(QStringLiteral(" → ")) : QStringLiteral("-")});
        item->setData(0, DN_ROLE, membership.dn);
        if (membership.direct) {
            ++direct;
            item->setForeground(1, QColor(QStringLiteral("#27ae60")));
            item->setFont(1, bold);
        } else {
            item->setForeground(1, QColor(QStringLiteral("#f39c12")));
        }
        membership_tree->addTopLevelItem(item);
    }
    // The indirect count is the remainder: 7 memberships with 3 direct ones give 4 indirect.
    status_label->setText(QStringLiteral("%1 direkte, %2 indirekte Mitgliedschaften")
                              .arg(direct)
                              .arg(memberships.size() - direct));
}

// Compares the current rows of both lists using m_table. The early returns leave the results of
// the last comparison in place.
void GroupHierarchyDialog::compare_groups() {
    const QListWidgetItem* a = group_a_list->currentItem();
    const QListWidgetItem* b = group_b_list->currentItem();
    if (!a || !b) {
        prompts().warning(this, QStringLiteral("Fehler"),
                          QStringLiteral("Bitte wählen Sie zwei Gruppen aus."));
        return;
    }
    const QString dn_a = a->data(DN_ROLE).toString();
    const QString dn_b = b->data(DN_ROLE).toString();
    // Compared by DN, so two different groups that share a cn can still be compared.
    if (dn_a == dn_b) {
        prompts().warning(this, QStringLiteral("Fehler"),
                          QStringLiteral("Bitte wählen Sie zwei verschiedene Gruppen."));
        return;
    }
    const group_graph::Comparison comparison = group_graph::compare_groups(*m_table, dn_a, dn_b);
    // Shows the short form of each member but keeps the full value under DN_ROLE; clearing first
    // removes the previous comparison.
    const auto fill = [](QListWidget* list, const QStringList& members) {
        list->clear();
        for (const QString& member : members)
            list->addItem(list_item(group_graph::short_dn(member), member));
    };
    fill(only_a_list, comparison.only_a);
    fill(both_list, comparison.both);
    fill(only_b_list, comparison.only_b);
    status_label->setText(QStringLiteral("Vergleich: %1 nur in A, %2 in beiden, %3 nur in B")
                              .arg(comparison.only_a.size())
                              .arg(comparison.both.size())
                              .arg(comparison.only_b.size()));
}

// QDialog's accept and reject both end here, so this covers the close button as well as Escape and
// the window's own close control.
void GroupHierarchyDialog::done(int result) {
    // A closed dialog takes no more results.
    if (m_task)
        m_task->cancel();
    // A cancelled load returns without posting a result, so nothing else would hide the bar.
    progress_bar->setVisible(false);
    QDialog::done(result);
}
