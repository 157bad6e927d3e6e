/*
 * Ties a tree, a breadcrumb bar, a list of recent entries and a detail pane to one LDAP
 * connection. A choice in the tree runs from the view's signals into _choose(), which announces
 * the entry and queues _load_details(); the background job there posts its answer to _show_read(),
 * which fills the pane. Tree loads pass through _load_tree(), whose value, empty result or
 * exception _refresh() and filter_search() turn into messages. A load replaces the tree's items,
 * so code that runs across one keeps DNs and looks the items up again. set_connection() comes
 * first and reads nothing itself; without a client the reading methods return early.
 */
#include "ui/directory_view.h"

#include "ldap/client.h"
#include "ldap/dn.h"
#include "ldap/entry_rules.h"
#include "ldap/search_filter.h"
#include "ui/breadcrumb_widget.h"
#include "ui/busy_wait.h"
#include "ui/detail_tabs.h"
#include "ui/failure.h"
#include "ui/ldap_tree_widget.h"
#include "ui/prompts.h"
#include "ui/recent_favorites.h"
#include "ui/tree_columns.h"
#include "ui/tree_loader.h"
#include "utils/background_task.h"
#include "utils/number_format.h"

#include <QHeaderView>
#include <QItemSelectionModel>
#include <QLocale>
#include <QLoggingCategory>
#include <QRegularExpression>
#include <QShortcut>
#include <QSplitter>
#include <QTabWidget>
#include <QVBoxLayout>

namespace {
// Takes the conditions that open no dialog: a tree cut short or empty, and a history entry that
// could not be stored.
Q_LOGGING_CATEGORY(lc_directory_view, "ui.directory_view")
} // namespace

// m_recent_favorites, m_tree, m_right_tabs and m_details get their values in the body, so nothing
// may use them before their assignment below. The widgets have Qt parents and go with the view;
// m_busy is borrowed and must outlive the loads that wait through it.
DirectoryView::DirectoryView(BusyWait* busy, QWidget* parent)
    : QWidget(parent), m_busy(busy), m_breadcrumb(new BreadcrumbWidget(this)),
      m_reader(new BackgroundTask(this, BackgroundTask::Stopping::LetRunOut)) {
    setObjectName(QStringLiteral("directory_view"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    m_breadcrumb->setObjectName(QStringLiteral("breadcrumb"));
    connect(m_breadcrumb, &BreadcrumbWidget::breadcrumb_clicked, this, &DirectoryView::navigate_to_dn);
    layout->addWidget(m_breadcrumb);

    auto* main_splitter = new QSplitter(Qt::Horizontal, this);
    main_splitter->setObjectName(QStringLiteral("main_splitter"));
    auto* left_pane = new QWidget(main_splitter);
    auto* left_layout = new QVBoxLayout(left_pane);
    left_layout->setContentsMargins(0, 0, 0, 0);
    left_layout->setSpacing(2);
    auto* left_splitter = new QSplitter(Qt::Vertical, left_pane);
    left_splitter->setObjectName(QStringLiteral("left_splitter"));

    m_recent_favorites = new RecentFavoritesWidget(left_splitter);
    m_recent_favorites->setObjectName(QStringLiteral("recent_favorites"));
    m_recent_favorites->setMaximumHeight(250);
    connect(m_recent_favorites, &RecentFavoritesWidget::entry_selected, this, &DirectoryView::navigate_to_dn);
    left_splitter->addWidget(m_recent_favorites);

    m_tree = new LdapTreeWidget(left_splitter);
    m_tree->setObjectName(QStringLiteral("ldap_tree"));
    // The window's own labels; a configured column other than the object classes keeps its header.
    m_tree->set_header_text(0, QStringLiteral("Name"));
    // With a single configured column value(1) is an empty string, so the comparison fails and no
    // second header is touched. LDAP attribute names ignore case, hence the case-insensitive
    // comparison.
    if (m_tree->column_attributes().value(1).compare(QLatin1String("objectClass"), Qt::CaseInsensitive) == 0)
        m_tree->set_header_text(1, QStringLiteral("Typ"));
    m_tree->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(m_tree, &QWidget::customContextMenuRequested, this, &DirectoryView::_on_context_menu);
    // From the keyboard the menu opens at the current entry.
    for (const QKeySequence& keys : {QKeySequence(Qt::SHIFT | Qt::Key_F10), QKeySequence(Qt::Key_Menu)})
        new QShortcut(keys, m_tree, this, &DirectoryView::_open_context_menu_at_current,
                      Qt::WidgetWithChildrenShortcut);
    connect(m_tree, &QTreeView::clicked, this, &DirectoryView::_on_item_clicked);
    // This connection and the one to selectionChanged belong to the selection model the tree has
    // at this moment. QAbstractItemView::setModel() installs a new selection model, so exchanging
    // the tree's model later would silently cut both.
    connect(m_tree->selectionModel(), &QItemSelectionModel::currentChanged, this,
            &DirectoryView::_on_current_item_changed);
    connect(m_tree, &QTreeView::doubleClicked, this, &DirectoryView::_on_item_double_clicked);
    connect(m_tree->selectionModel(), &QItemSelectionModel::selectionChanged, this,
            &DirectoryView::_on_selection_changed);
    connect(m_tree, &LdapTreeWidget::entry_move_requested, this, &DirectoryView::entry_move_requested);
    connect(m_tree, &LdapTreeWidget::member_add_requested, this, &DirectoryView::member_add_requested);
    left_splitter->addWidget(m_tree);
    left_splitter->setSizes({150, 500});
    left_layout->addWidget(left_splitter);
    main_splitter->addWidget(left_pane);

    m_right_tabs = new QTabWidget(main_splitter);
    m_right_tabs->setObjectName(QStringLiteral("right_tabs"));
    m_details = new DetailTabWidget(m_right_tabs);
    m_details->setObjectName(QStringLiteral("detail_tabs"));
    connect(m_details->account_status, &AccountStatusWidget::lock_account_requested, this,
            &DirectoryView::lock_account_requested);
    m_right_tabs->addTab(m_details, QStringLiteral("📋 Details"));
    main_splitter->addWidget(m_right_tabs);
    main_splitter->setSizes({450, 600});
    layout->addWidget(main_splitter, 1);
}

DirectoryView::~DirectoryView() = default;

// The page takes index 0 and pushes the details back by one, which is why show_overview() goes by
// index and show_details() by widget. Until this has been called, index 0 is the details tab. The
// tab widget becomes the page's parent.
void DirectoryView::set_overview(QWidget* page, const QString& title) {
    m_right_tabs->insertTab(0, page, title);
    m_right_tabs->setCurrentIndex(0);
}

void DirectoryView::show_overview() {
    m_right_tabs->setCurrentIndex(0);
}

void DirectoryView::show_details() {
    m_right_tabs->setCurrentWidget(m_details);
}

// The running read is cancelled before the client changes, so that an answer from the old
// connection cannot fill the cleared pane. Clearing m_loading_dn also disarms a read that
// _choose() has queued but not yet started, since that compares its DN with this member. The tree
// stays empty until a caller runs refresh_tree().
void DirectoryView::set_connection(std::shared_ptr<LDAPClient> client, const QString& base_dn) {
    m_reader->cancel();
    m_loading_dn.clear();
    m_client = std::move(client);
    m_base_dn = m_client ? base_dn : QString();
    m_tree->entries()->clear();
    m_details->clear();
    // Nothing of an old connection stays visible.
    m_breadcrumb->set_base_dn(m_base_dn);
    m_breadcrumb->set_dn(QString());
    if (!m_client)
        emit entry_selected(QString());
}

// --- The tree -------------------------------------------------------------------------------------

std::optional<DirectoryView::LoadOutcome>
DirectoryView::_load_tree(const QString& filter, const QString& include_entry_dn, bool replace_when_empty) {
    TreeLoader loader(m_tree, m_busy);
    const TreeLoader::Outcome outcome =
        loader.load(m_client, m_base_dn, filter, include_entry_dn, replace_when_empty);
    // The server's "no such object" means that the base entry itself was not found, so the user is
    // pointed to the base DN instead of the raw error text. An empty base DN gets its own wording,
    // as there is no name to quote. The callers catch these as std::exception and put their own
    // prefix in front.
    if (outcome.state == TreeLoader::Outcome::Failed) {
        if (outcome.error_code == ldap_code::NO_SUCH_OBJECT && m_base_dn.isEmpty())
            throw LDAPConnectionError(QStringLiteral("Kein Basis-DN angegeben, und der Server nennt keine "
                                                     "Namenskontexte. Bitte geben Sie den Basis-DN der "
                                                     "Verbindung an."));
        if (outcome.error_code == ldap_code::NO_SUCH_OBJECT)
            throw LDAPConnectionError(
                QStringLiteral(
                    "Der Basis-DN '%1' existiert auf dem Server nicht. Bitte prüfen Sie den Basis-DN "
                    "der Verbindung.")
                    .arg(m_base_dn));
        throw LDAPConnectionError(outcome.error);
    }
    if (outcome.state == TreeLoader::Outcome::Cancelled) {
        emit status_message(QStringLiteral("Laden abgebrochen - die bisherige Ansicht bleibt erhalten."));
        return std::nullopt;
    }
    // Reaching the size limit is not treated as a failure: the entries received are in the tree,
    // and the flag lets the caller say that the tree is incomplete.
    return LoadOutcome{outcome.entries, outcome.result.code == ldap_code::SIZE_LIMIT_EXCEEDED,
                       outcome.included_dn};
}

bool DirectoryView::refresh_tree(const QString& include_entry_dn) {
    return _refresh(include_entry_dn, nullptr);
}

// True means that the tree was replaced, even by a partial or empty result; false covers no
// connection, a cancelled load and a failed one. included_dn may be null and is written only after
// a successful load, so a caller has to initialise its variable.
bool DirectoryView::_refresh(const QString& include_entry_dn, QString* included_dn) {
    if (!m_client)
        return false;
    emit status_message(QStringLiteral("Aktualisiere LDAP-Baum..."));
    try {
        // The filter matches any entry, and the final true lets an empty answer empty the tree:
        // for a reload that is the real state of the directory, whereas filter_search() passes
        // false to keep the view.
        const std::optional<LoadOutcome> loaded =
            _load_tree(QStringLiteral("(objectClass=*)"), include_entry_dn, true);
        if (!loaded)
            return false;
        if (included_dn)
            *included_dn = loaded->included_dn;
        // The server stops at its size limit and still hands over what it sent: say so.
        if (loaded->size_limited) {
            // The German locale groups the digits: 12345 entries read as "12.345".
            const QString notice =
                QStringLiteral(
                    "LDAP-Baum unvollständig geladen: Größenlimit des Servers erreicht (%1 Einträge).")
                    .arg(QLocale(QLocale::German).toString(qlonglong(loaded->entries)));
            qCWarning(lc_directory_view).noquote() << notice;
            emit status_message(notice);
        } else if (loaded->entries == 0) {
            // Nothing visible below the base is no success worth announcing.
            const QString notice =
                QStringLiteral("LDAP-Baum ist leer: unter '%1' sind keine Einträge sichtbar.").arg(m_base_dn);
            qCWarning(lc_directory_view).noquote() << notice;
            emit status_message(notice);
        } else {
            emit status_message(QStringLiteral("LDAP-Baum erfolgreich aktualisiert."));
        }
        return true;
    } catch (const std::exception& error) {
        emit status_message(QStringLiteral("LDAP-Baum nicht aktualisiert."));
        report_failure(
            this, QStringLiteral("Fehler beim Aktualisieren des LDAP-Baums: %1").arg(error_message(error)));
        return false;
    }
}

QString DirectoryView::quick_filter(const QString& text) {
    static const QRegularExpression bare_item(
        QStringLiteral("^[A-Za-z][A-Za-z0-9-]*(;[A-Za-z0-9-]+)*\\s*[~<>:]?="));
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty())
        return QStringLiteral("(objectClass=*)");
    // Text that opens with a parenthesis goes out as typed; its syntax is not examined here, so an
    // error in it surfaces when the search runs.
    if (trimmed.startsWith(u'('))
        return trimmed;
    // "uid=tester" is a filter item without its parentheses.
    if (bare_item.match(trimmed).hasMatch())
        return u'(' + trimmed + u')';
    // Anything else is a name to look for in the usual name attributes, never filter syntax.
    const QString value = escape_filter_value(trimmed);
    // "test" becomes (|(cn=*test*)(sn=*test*)...(mail=*test*)), so a hit in one of the attributes
    // is enough. Both placeholders are filled by a single arg() call: with two chained calls, a
    // "%2" typed by the user could be taken for a placeholder.
    QString filter = QStringLiteral("(|");
    for (const char* attribute : {"cn", "sn", "givenName", "displayName", "uid", "mail"})
        filter += QStringLiteral("(%1=*%2*)").arg(QLatin1String(attribute), value);
    return filter + u')';
}

bool DirectoryView::filter_search(const QString& text) {
    if (!m_client) {
        report_failure(this, QStringLiteral("Keine aktive Verbindung zum LDAP-Server."));
        return false;
    }
    const QString filter = quick_filter(text);
    // The state to restore is that of the normal tree, taken when the quick-filter view is
    // entered; a search that fails or finds nothing keeps what was saved before.
    const std::optional<TreeState> kept = m_saved_tree_state;
    // Has to run before the load, which replaces the items whose expansion is recorded. During a
    // filter the tree holds results, so nothing is saved then: after filter A and then filter B,
    // clear_search() still returns to the tree as it was before A.
    if (!m_filtered)
        _save_tree_state();
    emit status_message(QStringLiteral("Suche mit Filter: %1").arg(filter));
    try {
        const std::optional<LoadOutcome> loaded = _load_tree(filter, QString(), false);
        if (!loaded) {
            m_saved_tree_state = kept;
            return false;
        }
        // The load was told not to replace the tree on an empty result, so the previous view is
        // still there and m_filtered stays as it was. A search from the normal tree therefore
        // leaves the user in the normal tree.
        if (loaded->entries == 0) {
            m_saved_tree_state = kept;
            prompts().information(
                this, QStringLiteral("Information"),
                QStringLiteral("Keine Einträge gefunden, die dem Filter '%1' entsprechen.").arg(filter));
            return false;
        }
        // The paths are added once per load, because the new text is built from the name the store
        // holds at that moment. The filter flag follows after success, so listeners of
        // filter_shown() do not hear of searches that brought nothing.
        _show_result_paths();
        _set_filtered(true);
        emit status_message(
            QStringLiteral("Suche abgeschlossen: %1 gefunden – klicken Sie auf „Suche beenden“, um zur "
                           "normalen Ansicht zurückzukehren.")
                .arg(
                    german_count(loaded->entries, QStringLiteral("Ergebnis"), QStringLiteral("Ergebnisse"))));
        return true;
    } catch (const std::exception& error) {
        m_saved_tree_state = kept;
        report_failure(this, QStringLiteral("Suchfehler: %1").arg(error_message(error)));
        return false;
    }
}

// The signal goes out on a real change alone: a second filter on top of the first emits nothing.
// The flag is set before the signal, so a slot that asks is_filtered() gets the new value.
void DirectoryView::_set_filtered(bool filtered) {
    if (m_filtered == filtered)
        return;
    m_filtered = filtered;
    emit filter_shown(filtered);
}

void DirectoryView::_show_result_paths() {
    // Results without their parent stand side by side: their parent path tells them apart.
    EntryTreeModel* entries = m_tree->entries();
    // Rows below a parent need no path, as the tree shows where they belong. A top row "tester"
    // with the parent "ou=people,dc=example,dc=org" reads "tester   —
    // ou=people,dc=example,dc=org"; an entry whose DN has no parent keeps its plain name.
    for (const int row : entries->store().top_rows()) {
        const DnSplit split = split_dn(entries->store().dn(row));
        if (split.has_parent && !split.parent_dn.isEmpty())
            entries->set_name(entries->index_of(row),
                              QStringLiteral("%1   —   %2").arg(entries->store().name(row), split.parent_dn));
    }
}

void DirectoryView::_save_tree_state() {
    TreeState state;
    state.current_dn = current_dn();
    // Only entries with children can be expanded. Those under a collapsed parent count too: an
    // entry keeps its expanded flag under a collapsed parent.
    const EntryTreeModel* entries = m_tree->entries();
    const EntryTreeStore& store = entries->store();
    // An explicit stack walks the tree, so a deep directory costs no call depth. Rows are pushed
    // in reverse and taken from the back, which visits them in display order.
    std::vector<int> stack(store.top_rows().rbegin(), store.top_rows().rend());
    while (!stack.empty()) {
        const int row = stack.back();
        stack.pop_back();
        const std::vector<int>& children = store.children(row);
        if (children.empty())
            continue;
        if (m_tree->isExpanded(entries->index_of(row)))
            state.expanded_dns.insert(store.dn(row));
        stack.insert(stack.end(), children.rbegin(), children.rend());
    }
    // Overwrites what an earlier filter saved; filter_search() keeps a copy to put back in case
    // the search brings no results.
    m_saved_tree_state = std::move(state);
}

void DirectoryView::_restore_tree_state() {
    if (!m_saved_tree_state)
        return;
    // Expands and never collapses, so it relies on a freshly loaded tree to start from. DNs that
    // the new tree no longer holds are skipped.
    for (const QString& dn : std::as_const(m_saved_tree_state->expanded_dns))
        if (const QModelIndex item = _item(dn); item.isValid())
            m_tree->setExpanded(item, true);
    if (const QModelIndex item = _item(m_saved_tree_state->current_dn); item.isValid()) {
        // Made current without reading its details again.
        m_loaded_by_current = QPersistentModelIndex();
        // setCurrentIndex() calls _on_current_item_changed() before it returns, so the flag has to
        // be up just around this call. Without it the restored entry would be chosen and its
        // details read again.
        m_restoring = true;
        m_tree->setCurrentIndex(item);
        m_restoring = false;
        m_tree->scrollTo(item);
    }
}

// The reload comes before the restore, because the saved state is a set of DNs that are looked up
// in the items of the whole tree; among the filter's results many of them would not be found.
void DirectoryView::clear_search() {
    _set_filtered(false);
    refresh_tree();
    _restore_tree_state();
    emit status_message(QStringLiteral("Zurück zur Baumansicht"));
}

void DirectoryView::refresh_subtree(const QString& dn) {
    if (!_item(dn).isValid() || !m_client)
        return;
    // The entry stays closed while its children are read and is opened again after they have been
    // replaced. A cancelled or failed read leaves it closed with its old children.
    m_tree->setExpanded(_item(dn), false);
    try {
        // The job gets copies of the client pointer, the DN and the attribute list, so it touches
        // no widget. The attributes follow the configured columns, which gives the new children
        // the same column values as the rest of the tree.
        const std::optional<QList<EntryRecord>> records = m_busy->call(
            QStringLiteral("Lade Teilbaum..."),
            [client = m_client, dn, attributes = EntryTreeStore::attributes_for(m_tree->column_attributes())](
                const BackgroundTask::Job&) {
                LdapResult outcome;
                QList<EntryRecord> found =
                    client->search(dn, QStringLiteral("(objectClass=*)"), attributes,
                                   QStringLiteral("subtree"), &outcome, EntryView::Stored);
                // An error counts as a failure when no record came with it. A search stopped by
                // the size limit after 500 records therefore still replaces the children with
                // those 500.
                if (!outcome.ok() && found.isEmpty())
                    throw LDAPError(outcome.code, outcome.description, outcome.message);
                return found;
            });
        // The tree may have been reloaded meanwhile.
        const QModelIndex item = _item(dn);
        if (!records || !item.isValid())
            return;
        m_tree->entries()->replace_children(item, *records);
        // Looked up once more, since replacing rows in the model can invalidate a plain
        // QModelIndex obtained before.
        m_tree->setExpanded(_item(dn), true);
        emit status_message(QStringLiteral("Teilbaum aktualisiert"));
    } catch (const std::exception& error) {
        report_failure(
            this, QStringLiteral("Fehler beim Aktualisieren des Teilbaums: %1").arg(error_message(error)));
    }
}

// Works out the smallest set of subtrees to read. For the changed entries "uid=a,ou=x,dc=e" and
// "cn=g,ou=y,ou=x,dc=e", with both units in the tree, the roots are "ou=x,dc=e" and
// "ou=y,ou=x,dc=e"; the second lies below the first, so one read of "ou=x,dc=e" serves both.
void DirectoryView::show_changed_entries(const QStringList& dns) {
    // More parents than this are read again faster by one reload of the whole tree.
    constexpr qsizetype MAX_SUBTREE_READS = 20;
    // The quick filter's results stay; ending it reads the whole tree again anyway.
    if (!m_client || dns.isEmpty() || m_filtered)
        return;
    QStringList roots;
    for (const QString& dn : dns) {
        // Starts at the parent and not at the entry: an added, deleted or renamed entry shows up
        // as a change among its parent's children. The climb goes on past parents that are new
        // themselves, up to one the tree holds.
        QString ancestor = parent_dn(dn);
        while (!ancestor.isEmpty() && !_item(ancestor).isValid())
            ancestor = parent_dn(ancestor);
        // No ancestor is in the tree, for instance because the entry is a top-level one. The full
        // reload covers the remaining DNs too, so the loop ends here.
        if (ancestor.isEmpty()) {
            refresh_tree();
            return;
        }
        if (!roots.contains(ancestor))
            roots.append(ancestor);
    }
    // A subtree read below an ancestor covers the roots below it.
    QStringList outermost;
    for (const QString& root : std::as_const(roots)) {
        const QString key = comparable_dn(root);
        // The comma in front ties the match to the boundary between two parts of the DN, so a mere
        // similar ending does not count. It also keeps a root from covering itself, which matters
        // because the search runs over the whole list, the root included.
        const bool covered = std::any_of(roots.begin(), roots.end(), [&key](const QString& other) {
            return key.endsWith(QLatin1Char(',') + comparable_dn(other));
        });
        if (!covered)
            outermost.append(root);
    }
    // Counted after nested roots have been dropped: 30 changed units below one changed unit are
    // still one read. With 20 roots they are read one by one, with 21 the tree is reloaded.
    if (outermost.size() > MAX_SUBTREE_READS) {
        refresh_tree();
        return;
    }
    for (const QString& root : std::as_const(outermost))
        refresh_subtree(root);
}

void DirectoryView::expand_all() {
    m_tree->expandAll();
}

void DirectoryView::collapse_all() {
    m_tree->collapseAll();
}

// The loaded entries carry the attributes of the old columns, so a newly configured column has no
// values until the entries are read again.
void DirectoryView::refresh_columns() {
    m_tree->refresh_columns();
    if (m_client)
        refresh_tree();
}

// --- Entries by DN ----------------------------------------------------------------------------

QModelIndex DirectoryView::_item(const QString& dn) const {
    // The index is good just for immediate use: a reload or a replaced subtree can invalidate it.
    // Callers that wait for the server in between ask again by DN.
    return m_tree->find_item(dn);
}

QString DirectoryView::_dn(const QModelIndex& item) const {
    return m_tree->entries()->dn(item);
}

// selectedRows() lists a row once, and just when its whole width is selected. Selections made from
// code must therefore cover full rows or they are not counted.
qsizetype DirectoryView::_selected_count() const {
    return m_tree->selectionModel()->selectedRows().size();
}

QString DirectoryView::current_dn() const {
    return _dn(m_tree->currentIndex());
}

bool DirectoryView::contains_dn(const QString& dn) const {
    return _item(dn).isValid();
}

// A DN the tree does not hold gives an empty list, the same as an entry without children;
// contains_dn() tells the two apart.
QStringList DirectoryView::child_dns(const QString& dn) const {
    QStringList result;
    const EntryTreeStore& store = m_tree->entries()->store();
    if (dn.isEmpty()) {
        for (const int row : store.top_rows())
            result.append(store.dn(row));
    } else if (const int row = EntryTreeModel::row_of(_item(dn)); row >= 0) {
        for (const int child : store.children(row))
            result.append(store.dn(child));
    }
    return result;
}

// An empty string stands both for an unknown DN and for an empty cell.
QString DirectoryView::entry_text(const QString& dn, int column) const {
    const int row = EntryTreeModel::row_of(_item(dn));
    return row >= 0 ? m_tree->entries()->store().text(row, column) : QString();
}

bool DirectoryView::is_expanded(const QString& dn) const {
    const QModelIndex item = _item(dn);
    return item.isValid() && m_tree->isExpanded(item);
}

void DirectoryView::set_expanded(const QString& dn, bool expanded) {
    if (const QModelIndex item = _item(dn); item.isValid())
        m_tree->setExpanded(item, expanded);
}

QStringList DirectoryView::selected_dns() const {
    return m_tree->get_selected_dns();
}

// One select() call for the whole set makes _on_selection_changed() see the final count rather
// than a growing one. The index names column 0 alone and the Rows flag widens it to the full row,
// which _selected_count() needs. Unknown DNs are skipped, an empty list clears the selection, and
// the current entry does not move.
void DirectoryView::set_selected_dns(const QStringList& dns) {
    QItemSelection selection;
    for (const QString& dn : dns)
        if (const QModelIndex item = _item(dn); item.isValid())
            selection.select(item, item);
    m_tree->selectionModel()->select(selection,
                                     QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
}

// Begins at the parent, so the entry itself keeps its own expanded or collapsed state.
void DirectoryView::_expand_to(const QModelIndex& item) {
    for (QModelIndex parent = item.parent(); parent.isValid(); parent = parent.parent())
        m_tree->setExpanded(parent, true);
}

void DirectoryView::_leave_filter(const QString& include_entry_dn) {
    // The whole tree comes back with the entry in it; the state saved before the filter would
    // put back another entry as the current one.
    _set_filtered(false);
    // With no saved state _restore_tree_state() returns at once, so a later clear_search() cannot
    // jump back to the entry that was current before the filter.
    m_saved_tree_state.reset();
    refresh_tree(include_entry_dn);
}

// An entry already in the tree costs no tree load; otherwise the tree is reloaded with the entry
// and searched once more. When that fails too, the result is false and a line in the status bar,
// where navigate_to_entry() opens a message.
bool DirectoryView::locate_and_select_entry(const QString& entry_dn) {
    if (entry_dn.isEmpty())
        return false;
    // An entry chosen elsewhere (the search dialog, the overview) is shown in the whole tree.
    if (m_filtered)
        _leave_filter(entry_dn);
    const auto select = [this](const QModelIndex& item) {
        _expand_to(item);
        m_tree->scrollTo(item);
        _make_current(item);
        // _make_current() leaves the selection alone when the item is current already, and a
        // current item can be unselected, for example after a Ctrl+click on it. This adds the row
        // without clearing other selected ones.
        m_tree->selectionModel()->select(item, QItemSelectionModel::Select | QItemSelectionModel::Rows);
    };
    if (const QModelIndex item = _item(entry_dn); item.isValid()) {
        select(item);
        return true;
    }
    emit status_message(QStringLiteral("Suche nach Eintrag '%1'...").arg(entry_dn));
    refresh_tree(entry_dn);
    if (const QModelIndex item = _item(entry_dn); item.isValid()) {
        select(item);
        emit status_message(QStringLiteral("Eintrag '%1' gefunden.").arg(entry_dn));
        return true;
    }
    emit status_message(
        QStringLiteral("Eintrag '%1' konnte nicht im Baum lokalisiert werden.").arg(entry_dn));
    return false;
}

void DirectoryView::navigate_to_entry(const QString& dn) {
    QModelIndex item = _item(dn);
    if (!item.isValid()) {
        refresh_tree(dn);
        item = _item(dn);
    }
    if (!item.isValid()) {
        prompts().information(this, QStringLiteral("Information"),
                              QStringLiteral("Eintrag '%1' konnte nicht im Baum gefunden werden.").arg(dn));
        return;
    }
    _expand_to(item);
    // When this changes the current entry, _on_current_item_changed() runs and passes it to
    // _choose(), which announces it and, unless several entries are selected, starts the read of
    // its details. If the item was current already, no signal comes and nothing is read.
    m_tree->setCurrentIndex(item);
    m_tree->scrollTo(item, QAbstractItemView::PositionAtCenter);
}

void DirectoryView::navigate_to_dn(const QString& dn) {
    if (!m_client) {
        report_failure(this, QStringLiteral("Keine aktive Verbindung zum LDAP-Server."));
        return;
    }
    if (const QModelIndex item = _item(dn); item.isValid()) {
        _make_current(item);
        m_tree->scrollTo(item);
        return;
    }
    // Not loaded, or hidden by the quick filter: the entry is shown on its own.
    m_breadcrumb->set_dn(dn);
    // _choose() is not involved on this path, so the breadcrumb is set here, and Read::Navigated
    // tells _show_read() to announce the entry once it has arrived.
    _load_details(dn, Read::Navigated);
}

// The given spelling is used if the tree holds it. Otherwise the server's spelling takes over: for
// "cn=a\,b,dc=e" stored as "cn=a\2Cb,dc=e", the first lookup fails and shown_dn supplies the
// second form. If the server reported no such entry, shown_dn is empty and
// locate_and_select_entry() reports the given DN as not found.
void DirectoryView::reload_and_select(const QString& dn) {
    QString shown_dn;
    if (!_refresh(dn, &shown_dn))
        return;
    // The tree holds DNs as the server writes them ("\2C" where the program wrote "\,").
    locate_and_select_entry(contains_dn(dn) || shown_dn.isEmpty() ? dn : shown_dn);
}

// --- Choosing an entry and its details ------------------------------------------------------------

void DirectoryView::_on_current_item_changed(const QModelIndex& current) {
    // Dropped before the early return, so a mark left by an earlier entry cannot swallow a later
    // click.
    m_loaded_by_current = QPersistentModelIndex();
    // Reloads clear the tree (no current entry) and disconnects too.
    if (!current.isValid() || !m_client || m_restoring)
        return;
    _choose(_dn(current));
    // Set after the choice for the click that follows. Column 0 stands for the row, because the
    // click may land in another column.
    m_loaded_by_current = current.siblingAtColumn(0);
}

void DirectoryView::_on_item_clicked(const QModelIndex& item) {
    // A click on another entry made it current first, which loaded its details already.
    if (!item.isValid() || item.siblingAtColumn(0) == m_loaded_by_current) {
        // The mark serves for one click. Pressing the mouse on B makes it current and loads it,
        // the release arrives here as a click and uses up the mark; a second click on B finds none
        // and reads B again, which lets the user refresh the details.
        m_loaded_by_current = QPersistentModelIndex();
        return;
    }
    _choose(_dn(item));
}

// Setting the same current index again emits nothing, so an entry that is current already is
// chosen directly. The mark is cleared at the end because no mouse click follows a choice made
// from code; the user's next click on the entry should read it.
void DirectoryView::_make_current(const QModelIndex& item) {
    if (m_tree->currentIndex().siblingAtColumn(0) != item.siblingAtColumn(0))
        m_tree->setCurrentIndex(item); // chooses it
    else
        _choose(_dn(item));
    m_loaded_by_current = QPersistentModelIndex();
}

void DirectoryView::_choose(const QString& dn) {
    if (dn.isEmpty())
        return;
    m_breadcrumb->set_dn(dn);
    emit entry_selected(dn);
    // The breadcrumb and entry_selected() follow the current entry even in a multiple selection;
    // just the read is left out, as the pane shows the count then.
    if (!m_client || _selected_count() > 1)
        return;
    // The view moves the current item before it extends the selection (Shift+Down, Ctrl+click):
    // the read waits until the selection has settled, so that a growing selection reads nothing.
    m_loading_dn = dn;
    m_details->show_loading(dn);
    // Runs once control is back in the event loop. With Shift+Down from A to B, B is chosen while
    // one row is selected, then _on_selection_changed() sees two rows and clears m_loading_dn, so
    // the comparison below fails and B is not read. Moving quickly from B to C drops B's read in
    // the same way.
    QMetaObject::invokeMethod(
        this,
        [this, dn] {
            if (m_loading_dn == dn && _selected_count() <= 1)
                _load_details(dn, Read::Clicked);
        },
        Qt::QueuedConnection);
}

void DirectoryView::_on_selection_changed() {
    const qsizetype count = _selected_count();
    // Cancelling stops the answer of a running read from covering the count, and clearing
    // m_loading_dn does the same for a queued one.
    if (count > 1) {
        m_reader->cancel();
        m_loading_dn.clear();
        m_showing_selection = true;
        m_details->show_selection_count(count);
        show_details();
        return;
    }
    // An ordinary change between single entries ends here, since the change of the current entry
    // has loaded it already.
    if (!m_showing_selection)
        return;
    // Back to one entry: it is read as if it had been chosen.
    m_showing_selection = false;
    const QModelIndex current = m_tree->currentIndex();
    // A plain click out of a multiple selection moves the current entry while several are still
    // selected, so _choose() read nothing then and is called again here. If a Ctrl+click deselects
    // the current entry and another one remains, the current entry is not the selected one, and
    // the pane is emptied instead.
    if (count == 1 && current.isValid() && m_tree->selectionModel()->isSelected(current))
        _choose(_dn(current));
    else
        m_details->clear();
}

// Outside the filter a double click is left to the tree. In the results it ends the filter and
// shows the entry in its place in the whole tree.
void DirectoryView::_on_item_double_clicked(const QModelIndex& item) {
    if (!item.isValid() || !m_filtered)
        return;
    // Copied before the filter ends: the reload replaces the items, and the index passed in no
    // longer refers to this entry.
    const QString dn = _dn(item);
    if (dn.isEmpty())
        return;
    _leave_filter(dn);
    navigate_to_entry(dn);
    emit status_message(QStringLiteral("Navigiert zu: %1").arg(dn));
}

// For a scroll area the position is in viewport coordinates, so both the hit test and the mapping
// to the screen go through the viewport. A click beside the entries opens no menu.
void DirectoryView::_on_context_menu(const QPoint& position) {
    const QModelIndex item = m_tree->indexAt(position);
    if (!item.isValid() || !m_client)
        return;
    const QString dn = _dn(item);
    if (!dn.isEmpty())
        emit context_menu_requested(dn, m_tree->viewport()->mapToGlobal(position));
}

void DirectoryView::_open_context_menu_at_current() {
    const QModelIndex item = m_tree->currentIndex();
    if (!item.isValid())
        return;
    // Scrolled first, because _on_context_menu() finds the entry again by its position, which
    // works for a visible row.
    m_tree->scrollTo(item);
    const QRect rect = m_tree->visualRect(item.siblingAtColumn(0));
    // A point inside the row, one row height in from its left edge: a rectangle with left 40, top
    // 100 and height 20 gives (60, 109).
    _on_context_menu(QPoint(rect.left() + rect.height(), rect.center().y()));
}

void DirectoryView::reload_details(const QString& dn) {
    _load_details(dn, Read::Refreshed);
}

void DirectoryView::_load_details(const QString& dn, Read read) {
    if (!m_client)
        return;
    // Set here as well as in _choose(), since navigated and refreshed reads arrive without it;
    // is_loading_details() depends on it.
    m_loading_dn = dn;
    // The placeholder says what is coming; an older read's answer is dropped (see BackgroundTask).
    m_details->show_loading(dn);
    show_details();
    // The job holds its own reference to the client, so the object lives until the read ends even
    // if the connection is exchanged. Exceptions become text inside the job, and the result is
    // handed over by post(), which keeps widget access out of the reading code. An empty failure
    // text with no entry means that the entry was not found.
    m_reader->start([this, client = m_client, dn, read](const BackgroundTask::Job& job) {
        std::optional<EntryRecord> entry;
        QString failure;
        try {
            entry = client->get_entry(dn);
        } catch (const std::exception& error) {
            failure = error_message(error);
        }
        job.post([this, dn, read, entry, failure] { _show_read(dn, read, entry, failure); });
    });
}

// The kind of read decides what follows. A clicked entry was announced by _choose() and is just
// shown; a navigated one is announced here; a refreshed one updates its tree item and stays out of
// the recent entries. If a refreshed entry no longer exists, the pane is emptied without a
// message, as the change may have been its deletion.
void DirectoryView::_show_read(const QString& dn, Read read, const std::optional<EntryRecord>& entry,
                               const QString& failure) {
    m_loading_dn.clear();
    if (!failure.isEmpty() || !entry) {
        m_details->clear();
        if (!failure.isEmpty())
            report_failure(this,
                           (read == Read::Navigated ? QStringLiteral("Fehler beim Laden: %1")
                                                    : QStringLiteral("Fehler beim Laden der Attribute: %1"))
                               .arg(failure));
        else if (read != Read::Refreshed)
            report_failure(this, QStringLiteral("Eintrag nicht gefunden: %1").arg(dn));
        return;
    }
    if (read == Read::Refreshed)
        m_tree->entries()->update(_item(dn), *entry);
    // A chosen entry was announced when it was chosen; an answer arriving later leaves the status
    // bar to what happened since.
    if (read == Read::Navigated) {
        show_entry_attributes(*entry);
        emit status_message(QStringLiteral("Eintrag geladen: %1").arg(dn));
    } else {
        _show_details(*entry);
    }
    if (read != Read::Refreshed)
        _add_to_recent(dn, *entry);
}

void DirectoryView::show_entry_attributes(const EntryRecord& entry) {
    emit entry_selected(entry.dn);
    _show_details(entry);
}

void DirectoryView::_show_details(const EntryRecord& entry) {
    m_details->show_entry(entry);
    // A chosen entry is what the user wants to see, even while the dashboard is in front.
    show_details();
    // Emitted last, so a slot that calls shown_entry() finds the pane filled with this entry.
    emit details_shown(entry.dn);
}

std::optional<EntryRecord> DirectoryView::shown_entry() const {
    return m_details->current_entry();
}

// The history is a side matter: the details are on screen by now, so an error while storing it is
// logged and neither shown nor passed on.
void DirectoryView::_add_to_recent(const QString& dn, const EntryRecord& entry) {
    try {
        m_recent_favorites->add_recent_entry(dn, entry_rules::entry_name(dn, entry.attributes),
                                             entry_rules::entry_kind(entry.attributes));
    } catch (const std::exception& error) {
        qCCritical(lc_directory_view).noquote()
            << QStringLiteral("Fehler beim Speichern des Verlaufs: %1").arg(error_message(error));
    }
}

bool DirectoryView::is_favorite(const QString& dn) const {
    return m_recent_favorites->is_favorite(dn);
}

bool DirectoryView::toggle_favorite(const QString& dn, const QString& name, const QString& type) {
    return m_recent_favorites->toggle_favorite(dn, name, type);
}
