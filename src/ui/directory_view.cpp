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
#include "utils/number_format.h"
#include "utils/background_task.h"

#include <QHeaderView>
#include <QLocale>
#include <QLoggingCategory>
#include <QRegularExpression>
#include <QShortcut>
#include <QSplitter>
#include <QTabWidget>
#include <QVBoxLayout>

namespace {
Q_LOGGING_CATEGORY(lc, "ui.directory_view")
} // namespace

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
    m_tree->headerItem()->setText(0, QStringLiteral("Name"));
    if (m_tree->column_attributes().value(1).compare(QLatin1String("objectClass"), Qt::CaseInsensitive) == 0)
        m_tree->headerItem()->setText(1, QStringLiteral("Typ"));
    m_tree->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(m_tree, &QWidget::customContextMenuRequested, this, &DirectoryView::_on_context_menu);
    // From the keyboard the menu opens at the current entry.
    for (const QKeySequence& keys : {QKeySequence(Qt::SHIFT | Qt::Key_F10), QKeySequence(Qt::Key_Menu)})
        new QShortcut(keys, m_tree, this, &DirectoryView::_open_context_menu_at_current,
                      Qt::WidgetWithChildrenShortcut);
    connect(m_tree, &QTreeWidget::itemClicked, this, &DirectoryView::_on_item_clicked);
    connect(m_tree, &QTreeWidget::currentItemChanged, this, &DirectoryView::_on_current_item_changed);
    connect(m_tree, &QTreeWidget::itemDoubleClicked, this, &DirectoryView::_on_item_double_clicked);
    connect(m_tree, &QTreeWidget::itemSelectionChanged, this, &DirectoryView::_on_selection_changed);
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

void DirectoryView::set_connection(std::shared_ptr<LDAPClient> client, const QString& base_dn) {
    m_reader->cancel();
    m_loading_dn.clear();
    m_client = std::move(client);
    m_base_dn = m_client ? base_dn : QString();
    m_tree->clear();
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
    return LoadOutcome{outcome.entries, outcome.result.code == ldap_code::SIZE_LIMIT_EXCEEDED,
                       outcome.included_dn};
}

bool DirectoryView::refresh_tree(const QString& include_entry_dn) {
    return _refresh(include_entry_dn, nullptr);
}

bool DirectoryView::_refresh(const QString& include_entry_dn, QString* included_dn) {
    if (!m_client)
        return false;
    emit status_message(QStringLiteral("Aktualisiere LDAP-Baum..."));
    try {
        const std::optional<LoadOutcome> loaded =
            _load_tree(QStringLiteral("(objectClass=*)"), include_entry_dn, true);
        if (!loaded)
            return false;
        if (included_dn)
            *included_dn = loaded->included_dn;
        // The server stops at its size limit and still hands over what it sent: say so.
        if (loaded->size_limited) {
            const QString notice =
                QStringLiteral(
                    "LDAP-Baum unvollständig geladen: Größenlimit des Servers erreicht (%1 Einträge).")
                    .arg(QLocale(QLocale::German).toString(qlonglong(loaded->entries)));
            qCWarning(lc).noquote() << notice;
            emit status_message(notice);
        } else if (loaded->entries == 0) {
            // Nothing visible below the base is no success worth announcing.
            const QString notice =
                QStringLiteral("LDAP-Baum ist leer: unter '%1' sind keine Einträge sichtbar.").arg(m_base_dn);
            qCWarning(lc).noquote() << notice;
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
    if (trimmed.startsWith(u'('))
        return trimmed;
    // "uid=tester" is a filter item without its parentheses.
    if (bare_item.match(trimmed).hasMatch())
        return u'(' + trimmed + u')';
    // Anything else is a name to look for in the usual name attributes, never filter syntax.
    const QString value = escape_filter_value(trimmed);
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
    if (!m_filtered)
        _save_tree_state();
    emit status_message(QStringLiteral("Suche mit Filter: %1").arg(filter));
    try {
        const std::optional<LoadOutcome> loaded = _load_tree(filter, QString(), false);
        if (!loaded) {
            m_saved_tree_state = kept;
            return false;
        }
        if (loaded->entries == 0) {
            m_saved_tree_state = kept;
            prompts().information(
                this, QStringLiteral("Information"),
                QStringLiteral("Keine Einträge gefunden, die dem Filter '%1' entsprechen.").arg(filter));
            return false;
        }
        _show_result_paths();
        _set_filtered(true);
        emit status_message(
            QStringLiteral("Suche abgeschlossen: %1 gefunden – klicken Sie auf „Suche beenden“, um zur "
                           "normalen Ansicht zurückzukehren.")
                .arg(german_count(loaded->entries, QStringLiteral("Ergebnis"), QStringLiteral("Ergebnisse"))));
        return true;
    } catch (const std::exception& error) {
        m_saved_tree_state = kept;
        report_failure(this, QStringLiteral("Suchfehler: %1").arg(error_message(error)));
        return false;
    }
}

void DirectoryView::_set_filtered(bool filtered) {
    if (m_filtered == filtered)
        return;
    m_filtered = filtered;
    emit filter_shown(filtered);
}

void DirectoryView::_show_result_paths() {
    // Results without their parent stand side by side: their parent path tells them apart.
    for (int i = 0; i < m_tree->topLevelItemCount(); ++i) {
        QTreeWidgetItem* item = m_tree->topLevelItem(i);
        const DnSplit split = split_dn(item->data(0, LdapTreeWidget::DN_ROLE).toString());
        if (split.has_parent && !split.parent_dn.isEmpty())
            item->setText(0, QStringLiteral("%1   —   %2").arg(item->text(0), split.parent_dn));
    }
}

void DirectoryView::_save_tree_state() {
    TreeState state;
    state.current_dn = current_dn();
    QList<QTreeWidgetItem*> stack;
    for (int i = 0; i < m_tree->topLevelItemCount(); ++i)
        stack.append(m_tree->topLevelItem(i));
    while (!stack.isEmpty()) {
        QTreeWidgetItem* item = stack.takeLast();
        // Children are checked under collapsed items too: an item keeps its expanded flag under a
        // collapsed parent.
        if (item->isExpanded()) {
            const QString dn = item->data(0, LdapTreeWidget::DN_ROLE).toString();
            if (!dn.isEmpty())
                state.expanded_dns.insert(dn);
        }
        for (int i = 0; i < item->childCount(); ++i)
            stack.append(item->child(i));
    }
    m_saved_tree_state = std::move(state);
}

void DirectoryView::_restore_tree_state() {
    if (!m_saved_tree_state)
        return;
    for (const QString& dn : std::as_const(m_saved_tree_state->expanded_dns))
        if (QTreeWidgetItem* item = _item(dn))
            item->setExpanded(true);
    if (QTreeWidgetItem* item = _item(m_saved_tree_state->current_dn)) {
        // Made current without reading its details again.
        m_loaded_by_current = nullptr;
        const QSignalBlocker quiet(m_tree);
        m_tree->setCurrentItem(item);
        m_tree->scrollToItem(item);
    }
}

void DirectoryView::clear_search() {
    _set_filtered(false);
    refresh_tree();
    _restore_tree_state();
    emit status_message(QStringLiteral("Zurück zur Baumansicht"));
}

void DirectoryView::refresh_subtree(const QString& dn) {
    QTreeWidgetItem* item = _item(dn);
    if (!item || !m_client)
        return;
    item->setExpanded(false);
    try {
        const QStringList columns = m_tree->column_attributes();
        const std::optional<QList<EntryRecord>> records = m_busy->call(
            QStringLiteral("Lade Teilbaum..."),
            [client = m_client, dn,
             attributes = TreeItemAssembler::attributes_for(columns)](const BackgroundTask::Job&) {
                LdapResult outcome;
                QList<EntryRecord> found = client->search(dn, QStringLiteral("(objectClass=*)"), attributes,
                                                          QStringLiteral("subtree"), &outcome,
                                                          EntryView::Stored);
                if (!outcome.ok() && found.isEmpty())
                    throw LDAPError(outcome.code, outcome.description, outcome.message);
                return found;
            });
        // The tree may have been reloaded meanwhile.
        item = _item(dn);
        if (!records || !item)
            return;
        TreeItemAssembler assembler(columns);
        assembler.add(*records);
        LdapTreeWidget::ItemIndex index;
        const QList<QTreeWidgetItem*> top = assembler.take_items(&index);
        qDeleteAll(item->takeChildren());
        // The item's own node gives the children; entries whose parent did not come back (hidden
        // by access rules) go directly below the item rather than to the top of the tree.
        for (QTreeWidgetItem* node : top) {
            if (node->data(0, LdapTreeWidget::DN_ROLE).toString() == dn) {
                item->addChildren(node->takeChildren());
                delete node;
            } else {
                item->addChild(node);
            }
        }
        item->setExpanded(true);
        emit status_message(QStringLiteral("Teilbaum aktualisiert"));
    } catch (const std::exception& error) {
        report_failure(
            this, QStringLiteral("Fehler beim Aktualisieren des Teilbaums: %1").arg(error_message(error)));
    }
}

void DirectoryView::show_changed_entries(const QStringList& dns) {
    // More parents than this are read again faster by one reload of the whole tree.
    constexpr qsizetype MAX_SUBTREE_READS = 20;
    // The quick filter's results stay; ending it reads the whole tree again anyway.
    if (!m_client || dns.isEmpty() || m_filtered)
        return;
    QStringList roots;
    for (const QString& dn : dns) {
        QString ancestor = parent_dn(dn);
        while (!ancestor.isEmpty() && !_item(ancestor))
            ancestor = parent_dn(ancestor);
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
        const bool covered = std::any_of(roots.begin(), roots.end(), [&key](const QString& other) {
            return key.endsWith(QLatin1Char(',') + comparable_dn(other));
        });
        if (!covered)
            outermost.append(root);
    }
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

void DirectoryView::refresh_columns() {
    m_tree->refresh_columns();
    if (m_client)
        refresh_tree();
}

// --- Entries by DN ----------------------------------------------------------------------------

QTreeWidgetItem* DirectoryView::_item(const QString& dn) const {
    return dn.isEmpty() ? nullptr : m_tree->find_item(dn);
}

QString DirectoryView::current_dn() const {
    const QTreeWidgetItem* item = m_tree->currentItem();
    return item ? item->data(0, LdapTreeWidget::DN_ROLE).toString() : QString();
}

bool DirectoryView::contains_dn(const QString& dn) const {
    return _item(dn) != nullptr;
}

QStringList DirectoryView::child_dns(const QString& dn) const {
    QStringList result;
    if (dn.isEmpty()) {
        for (int i = 0; i < m_tree->topLevelItemCount(); ++i)
            result.append(m_tree->topLevelItem(i)->data(0, LdapTreeWidget::DN_ROLE).toString());
    } else if (const QTreeWidgetItem* item = _item(dn)) {
        for (int i = 0; i < item->childCount(); ++i)
            result.append(item->child(i)->data(0, LdapTreeWidget::DN_ROLE).toString());
    }
    return result;
}

QString DirectoryView::entry_text(const QString& dn, int column) const {
    const QTreeWidgetItem* item = _item(dn);
    return item ? item->text(column) : QString();
}

bool DirectoryView::is_expanded(const QString& dn) const {
    const QTreeWidgetItem* item = _item(dn);
    return item && item->isExpanded();
}

void DirectoryView::set_expanded(const QString& dn, bool expanded) {
    if (QTreeWidgetItem* item = _item(dn))
        item->setExpanded(expanded);
}

QStringList DirectoryView::selected_dns() const {
    return m_tree->get_selected_dns();
}

void DirectoryView::set_selected_dns(const QStringList& dns) {
    m_tree->clearSelection();
    for (const QString& dn : dns)
        if (QTreeWidgetItem* item = _item(dn))
            item->setSelected(true);
}

void DirectoryView::_expand_to(QTreeWidgetItem* item) {
    for (QTreeWidgetItem* parent = item->parent(); parent; parent = parent->parent())
        parent->setExpanded(true);
}

void DirectoryView::_leave_filter(const QString& include_entry_dn) {
    // The whole tree comes back with the entry in it; the state saved before the filter would
    // put back another entry as the current one.
    _set_filtered(false);
    m_saved_tree_state.reset();
    refresh_tree(include_entry_dn);
}

bool DirectoryView::locate_and_select_entry(const QString& entry_dn) {
    if (entry_dn.isEmpty())
        return false;
    // An entry chosen elsewhere (the search dialog, the overview) is shown in the whole tree.
    if (m_filtered)
        _leave_filter(entry_dn);
    const auto select = [this](QTreeWidgetItem* item) {
        _expand_to(item);
        m_tree->scrollToItem(item);
        _make_current(item);
        item->setSelected(true);
    };
    if (QTreeWidgetItem* item = _item(entry_dn)) {
        select(item);
        return true;
    }
    emit status_message(QStringLiteral("Suche nach Eintrag '%1'...").arg(entry_dn));
    refresh_tree(entry_dn);
    if (QTreeWidgetItem* item = _item(entry_dn)) {
        select(item);
        emit status_message(QStringLiteral("Eintrag '%1' gefunden.").arg(entry_dn));
        return true;
    }
    emit status_message(
        QStringLiteral("Eintrag '%1' konnte nicht im Baum lokalisiert werden.").arg(entry_dn));
    return false;
}

void DirectoryView::navigate_to_entry(const QString& dn) {
    QTreeWidgetItem* item = _item(dn);
    if (!item) {
        refresh_tree(dn);
        item = _item(dn);
    }
    if (!item) {
        prompts().information(this, QStringLiteral("Information"),
                              QStringLiteral("Eintrag '%1' konnte nicht im Baum gefunden werden.").arg(dn));
        return;
    }
    _expand_to(item);
    m_tree->setCurrentItem(item);
    m_tree->scrollToItem(item, QAbstractItemView::PositionAtCenter);
}

void DirectoryView::navigate_to_dn(const QString& dn) {
    if (!m_client) {
        report_failure(this, QStringLiteral("Keine aktive Verbindung zum LDAP-Server."));
        return;
    }
    if (QTreeWidgetItem* item = _item(dn)) {
        _make_current(item);
        m_tree->scrollToItem(item);
        return;
    }
    // Not loaded, or hidden by the quick filter: the entry is shown on its own.
    m_breadcrumb->set_dn(dn);
    _load_details(dn, Read::Navigated);
}

void DirectoryView::reload_and_select(const QString& dn) {
    QString shown_dn;
    if (!_refresh(dn, &shown_dn))
        return;
    // The tree holds DNs as the server writes them ("\2C" where the program wrote "\,").
    locate_and_select_entry(contains_dn(dn) || shown_dn.isEmpty() ? dn : shown_dn);
}

// --- Choosing an entry and its details ------------------------------------------------------------

void DirectoryView::_on_current_item_changed(QTreeWidgetItem* current) {
    m_loaded_by_current = nullptr;
    // Reloads clear the tree (no current item) and disconnects too.
    if (!current || !m_client)
        return;
    _choose(current->data(0, LdapTreeWidget::DN_ROLE).toString());
    m_loaded_by_current = current;
}

void DirectoryView::_on_item_clicked(QTreeWidgetItem* item) {
    // A click on another item made it current first, which loaded its details already.
    if (!item || item == m_loaded_by_current) {
        m_loaded_by_current = nullptr;
        return;
    }
    _choose(item->data(0, LdapTreeWidget::DN_ROLE).toString());
}

void DirectoryView::_make_current(QTreeWidgetItem* item) {
    if (m_tree->currentItem() != item)
        m_tree->setCurrentItem(item); // chooses it
    else
        _choose(item->data(0, LdapTreeWidget::DN_ROLE).toString());
    m_loaded_by_current = nullptr;
}

void DirectoryView::_choose(const QString& dn) {
    if (dn.isEmpty())
        return;
    m_breadcrumb->set_dn(dn);
    emit entry_selected(dn);
    if (!m_client || m_tree->selectedItems().size() > 1)
        return;
    // The view moves the current item before it extends the selection (Shift+Down, Ctrl+click):
    // the read waits until the selection has settled, so that a growing selection reads nothing.
    m_loading_dn = dn;
    m_details->show_loading(dn);
    QMetaObject::invokeMethod(
        this,
        [this, dn] {
            if (m_loading_dn == dn && m_tree->selectedItems().size() <= 1)
                _load_details(dn, Read::Clicked);
        },
        Qt::QueuedConnection);
}

void DirectoryView::_on_selection_changed() {
    const qsizetype count = m_tree->selectedItems().size();
    if (count > 1) {
        m_reader->cancel();
        m_loading_dn.clear();
        m_showing_selection = true;
        m_details->show_selection_count(count);
        show_details();
        return;
    }
    if (!m_showing_selection)
        return;
    // Back to one entry: it is read as if it had been chosen.
    m_showing_selection = false;
    QTreeWidgetItem* current = m_tree->currentItem();
    if (count == 1 && current && current->isSelected())
        _choose(current->data(0, LdapTreeWidget::DN_ROLE).toString());
    else
        m_details->clear();
}

void DirectoryView::_on_item_double_clicked(QTreeWidgetItem* item) {
    if (!item || !m_filtered)
        return;
    const QString dn = item->data(0, LdapTreeWidget::DN_ROLE).toString();
    if (dn.isEmpty())
        return;
    _leave_filter(dn);
    navigate_to_entry(dn);
    emit status_message(QStringLiteral("Navigiert zu: %1").arg(dn));
}

void DirectoryView::_on_context_menu(const QPoint& position) {
    const QTreeWidgetItem* item = m_tree->itemAt(position);
    if (!item || !m_client)
        return;
    const QString dn = item->data(0, LdapTreeWidget::DN_ROLE).toString();
    if (!dn.isEmpty())
        emit context_menu_requested(dn, m_tree->viewport()->mapToGlobal(position));
}

void DirectoryView::_open_context_menu_at_current() {
    const QTreeWidgetItem* item = m_tree->currentItem();
    if (!item)
        return;
    m_tree->scrollToItem(item);
    const QRect rect = m_tree->visualItemRect(item);
    _on_context_menu(QPoint(rect.left() + rect.height(), rect.center().y()));
}

void DirectoryView::reload_details(const QString& dn) {
    _load_details(dn, Read::Refreshed);
}

void DirectoryView::_load_details(const QString& dn, Read read) {
    if (!m_client)
        return;
    m_loading_dn = dn;
    // The placeholder says what is coming; an older read's answer is dropped (see BackgroundTask).
    m_details->show_loading(dn);
    show_details();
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
        if (QTreeWidgetItem* item = _item(dn))
            TreeItemAssembler::fill_item(item, *entry, m_tree->column_attributes());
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
    emit details_shown(entry.dn);
}

std::optional<EntryRecord> DirectoryView::shown_entry() const {
    return m_details->current_entry();
}

void DirectoryView::_add_to_recent(const QString& dn, const EntryRecord& entry) {
    try {
        m_recent_favorites->add_recent_entry(dn, entry_rules::entry_name(dn, entry.attributes),
                                             entry_rules::entry_kind(entry.attributes));
    } catch (const std::exception& error) {
        qCCritical(lc).noquote()
            << QStringLiteral("Fehler beim Speichern des Verlaufs: %1").arg(error_message(error));
    }
}

bool DirectoryView::is_favorite(const QString& dn) const {
    return m_recent_favorites->is_favorite(dn);
}

bool DirectoryView::toggle_favorite(const QString& dn, const QString& name, const QString& type) {
    return m_recent_favorites->toggle_favorite(dn, name, type);
}
