// Navigating the main window's tree: the quick filter, locating entries, breadcrumb, recent entries and
// favourites, dashboard searches.

#include "ui/main_window.h"
#include "ui/main_window_internal.h"

#include "ldap/client.h"
#include "ldap/dn.h"
#include "ui/breadcrumb_widget.h"
#include "ui/dashboard.h"
#include "ui/prompts.h"
#include "ui/tree_loader.h"

#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QStatusBar>
#include <QTabWidget>

using namespace main_window_detail;

// Moves the tree between its normal view and a quick-filter view, and brings single entries into
// sight by DN. Text from the filter field or the dashboard goes through search() to
// filter_search(), which builds an LDAP filter and loads the matches into the tree. The visibility
// of clear_search_button is the mode flag: hidden means the normal tree, shown means results. On
// entering the filter view the expanded and current DNs go into m_saved_tree_state, and
// clear_search() applies them after reloading. Lookups try the loaded tree first and fall back to
// a reload or a direct read.
void MainWindow::_on_tree_item_double_clicked(QTreeWidgetItem* item, int column) {
    Q_UNUSED(column)
    if (!item || clear_search_button->isHidden())
        return;
    // The DN is copied out before refresh_tree(), since the item may not outlive a reload.
    const QString dn = item->data(0, LdapTreeWidget::DN_ROLE).toString();
    if (dn.isEmpty())
        return;
    // Leaving the filter view comes first, so navigate_to_entry() searches the normal tree rather
    // than the result list.
    filter_input->clear();
    clear_search_button->hide();
    refresh_tree();
    navigate_to_entry(dn);
    statusBar()->showMessage(QStringLiteral("Navigiert zu: %1").arg(dn));
}

// Blank input, including pure whitespace, opens the search dialog instead of running a filter.
void MainWindow::search() {
    const QString text = filter_input->text().trimmed();
    if (text.isEmpty())
        advanced_search();
    else
        filter_search(text);
}

// Turns user input into an LDAP filter by its shape: empty matches every entry that has an
// objectClass, a leading parenthesis passes through unchanged, and an attribute followed by an
// operator gets parentheses.
QString MainWindow::quick_filter(const QString& text) {
    // Anchored at the start only, so the value after the operator may hold anything. "mail;x-a>=b"
    // matches, while "Anna B=c" does not, because a second word stands before the equals sign.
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
    // "anna" becomes (|(cn=*anna*)(sn=*anna*)...(mail=*anna*)), a substring match in one or more
    // of the six attributes. Both placeholders are filled in one arg() call, so a "%1" inside the
    // value is not replaced again.
    QString filter = QStringLiteral("(|");
    for (const char* attribute : {"cn", "sn", "givenName", "displayName", "uid", "mail"})
        filter += QStringLiteral("(%1=*%2*)").arg(QLatin1String(attribute), value);
    return filter + u')';
}

// Loads the matches into the tree and switches to the filter view when there is at least one. The
// button is shown only after that success, so a failed first search does not count as having
// entered the view.
void MainWindow::filter_search(const QString& search_filter) {
    if (!is_connected || !ldap_client) {
        show_error(NO_CONNECTION);
        return;
    }
    const QString filter = quick_filter(search_filter);
    // The state to restore is that of the normal tree, taken when the quick-filter view is
    // entered; a search that fails or finds nothing keeps what was saved before.
    const bool entering = clear_search_button->isHidden();
    // Copied before _save_tree_state() overwrites the member; the three unsuccessful exits below
    // put it back. When already in the filter view nothing was saved, and putting it back changes
    // nothing.
    const std::optional<TreeState> kept = m_saved_tree_state;
    if (entering)
        _save_tree_state();
    statusBar()->showMessage(QStringLiteral("Suche mit Filter: %1").arg(filter));
    try {
        const std::optional<TreeLoader::Outcome> loaded = _load_tree(filter, QString(), false);
        if (!loaded) {
            m_saved_tree_state = kept;
            return;
        }
        const qsizetype count = loaded->entries;
        if (count == 0) {
            m_saved_tree_state = kept;
            show_info(
                QStringLiteral("Keine Einträge gefunden, die dem Filter '%1' entsprechen.").arg(filter));
            return;
        }
        _show_result_paths();
        clear_search_button->show();
        statusBar()->showMessage(
            QStringLiteral(
                "Suche abgeschlossen: %1 Ergebnisse gefunden - Klicke 'Suche beenden' für normale Ansicht")
                .arg(count));
    } catch (const std::exception& error) {
        m_saved_tree_state = kept;
        show_error(QStringLiteral("Suchfehler: %1").arg(error_text(error)));
    }
}

// Only the visible text of column 0 changes; the DN in DN_ROLE stays intact, so lookups by DN
// still work. An entry "cn=anna" below "ou=people" then reads "cn=anna   —   ou=people".
void MainWindow::_show_result_paths() {
    // Results without their parent stand side by side: their parent path tells them apart.
    for (int i = 0; i < ldap_tree->topLevelItemCount(); ++i) {
        QTreeWidgetItem* item = ldap_tree->topLevelItem(i);
        const DnSplit split = split_dn(item->data(0, LdapTreeWidget::DN_ROLE).toString());
        if (split.has_parent && !split.parent_dn.isEmpty())
            item->setText(0, QStringLiteral("%1   —   %2").arg(item->text(0), split.parent_dn));
    }
}

// Records DNs rather than item pointers, because the state has to survive a reload of the tree.
// Without a current item current_dn stays empty, and the restore then leaves the selection alone.
void MainWindow::_save_tree_state() {
    TreeState state;
    if (const QTreeWidgetItem* current = ldap_tree->currentItem())
        state.current_dn = current->data(0, LdapTreeWidget::DN_ROLE).toString();
    // An explicit stack replaces recursion; the visiting order does not matter, as the DNs are
    // merely collected.
    QList<QTreeWidgetItem*> stack;
    for (int i = 0; i < ldap_tree->topLevelItemCount(); ++i)
        stack.append(ldap_tree->topLevelItem(i));
    while (!stack.isEmpty()) {
        QTreeWidgetItem* item = stack.takeLast();
        // Collapsed items rarely have children in the expanded state; children are still checked,
        // since an item keeps its expanded flag under a collapsed parent.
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

// DNs that are no longer found are skipped, so entries deleted or moved in the meantime do no
// harm. The saved state is kept afterwards, until filter_search() next replaces it.
void MainWindow::_restore_tree_state() {
    if (!m_saved_tree_state)
        return;
    for (const QString& dn : std::as_const(m_saved_tree_state->expanded_dns))
        if (QTreeWidgetItem* item = _find_tree_item_by_dn(dn))
            item->setExpanded(true);
    if (!m_saved_tree_state->current_dn.isEmpty()) {
        if (QTreeWidgetItem* item = _find_tree_item_by_dn(m_saved_tree_state->current_dn)) {
            ldap_tree->setCurrentItem(item);
            ldap_tree->scrollToItem(item);
        }
    }
}

// The reload has to come before the restore, which looks up its items in the normal tree. Hiding
// the button makes the next filter_search() save a new state.
void MainWindow::clear_search() {
    filter_input->clear();
    clear_search_button->hide();
    refresh_tree();
    _restore_tree_state();
    statusBar()->showMessage(QStringLiteral("Zurück zur Baumansicht"));
}

// Differs from the two lookups below in the flag given to find_item(); those two pass true and are
// interchangeable, so mind the leading underscore when choosing.
QTreeWidgetItem* MainWindow::_find_tree_item_by_dn(const QString& dn) const {
    return ldap_tree->find_item(dn, false);
}

QTreeWidgetItem* MainWindow::find_item_by_dn(const QString& dn) const {
    return ldap_tree->find_item(dn, true);
}

QTreeWidgetItem* MainWindow::find_tree_item_by_dn(const QString& dn) const {
    return ldap_tree->find_item(dn, true);
}

// Shows an entry without reloading the tree: an entry already in it becomes current, another one
// is read from the server and displayed on its own.
void MainWindow::_navigate_to_dn(const QString& dn) {
    if (!_require_connection())
        return;
    if (QTreeWidgetItem* item = _find_tree_item_by_dn(dn)) {
        _make_current(item);
        ldap_tree->scrollToItem(item);
        return;
    }
    try {
        const std::optional<EntryRecord> entry = _read_entry_for_action(dn);
        if (!entry)
            return;
        show_entry_attributes(*entry);
        // No tree item is made current on this path, so the breadcrumb is set by hand.
        breadcrumb->set_dn(dn);
        statusBar()->showMessage(QStringLiteral("Eintrag geladen: %1").arg(dn));
    } catch (const std::exception& error) {
        show_error(QStringLiteral("Fehler beim Laden: %1").arg(error_text(error)));
    }
}

// Reloads the tree for the DN if the first lookup fails, then looks again, as the reload may have
// brought the entry in. Errors and a final miss are reported to the user here, whereas
// locate_and_select_entry() returns false on a miss.
void MainWindow::navigate_to_entry(const QString& dn) {
    QTreeWidgetItem* item = find_item_by_dn(dn);
    if (!item) {
        try {
            refresh_tree(dn);
            item = find_item_by_dn(dn);
        } catch (const std::exception& error) {
            show_error(
                QStringLiteral("Fehler beim Navigieren zum Eintrag '%1': %2").arg(dn, error_text(error)));
            return;
        }
    }
    if (!item) {
        show_info(QStringLiteral("Eintrag '%1' konnte nicht im Baum gefunden werden.").arg(dn));
        return;
    }
    for (QTreeWidgetItem* parent = item->parent(); parent; parent = parent->parent())
        parent->setExpanded(true);
    ldap_tree->setCurrentItem(item);
    ldap_tree->scrollToItem(item, QAbstractItemView::PositionAtCenter);
}

// Returns true once the entry is selected, at once or after one reload; an empty DN gives false
// without a reload. Exceptions from refresh_tree() are not caught here and reach the caller.
bool MainWindow::locate_and_select_entry(const QString& entry_dn) {
    if (entry_dn.isEmpty())
        return false;
    const auto select = [this](QTreeWidgetItem* item) {
        expand_to_item(item);
        _make_current(item);
        item->setSelected(true);
    };
    if (QTreeWidgetItem* item = find_tree_item_by_dn(entry_dn)) {
        select(item);
        return true;
    }
    statusBar()->showMessage(QStringLiteral("Suche nach Eintrag '%1'...").arg(entry_dn));
    refresh_tree(entry_dn);
    if (QTreeWidgetItem* item = find_tree_item_by_dn(entry_dn)) {
        select(item);
        statusBar()->showMessage(QStringLiteral("Eintrag '%1' gefunden.").arg(entry_dn));
        return true;
    }
    statusBar()->showMessage(
        QStringLiteral("Eintrag '%1' konnte nicht im Baum lokalisiert werden.").arg(entry_dn));
    return false;
}

// Opens the ancestors from the inside out and leaves the item's own expanded state as it is.
void MainWindow::expand_to_item(QTreeWidgetItem* item) {
    if (!item)
        return;
    for (QTreeWidgetItem* parent = item->parent(); parent; parent = parent->parent())
        parent->setExpanded(true);
    ldap_tree->scrollToItem(item);
}

void MainWindow::_on_breadcrumb_clicked(const QString& dn) {
    _navigate_to_dn(dn);
}

void MainWindow::_on_recent_favorite_selected(const QString& dn) {
    _navigate_to_dn(dn);
}

// Without a connection the tab still changes, but no refresh is started.
void MainWindow::_show_dashboard() {
    right_tabs->setCurrentIndex(0);
    if (is_connected)
        dashboard->refresh();
}

void MainWindow::_on_dashboard_search(const QString& filter) {
    if (!is_connected)
        return;
    // search() takes its text from this field, so the filter must be set first; a blank one would
    // open the search dialog.
    filter_input->setText(filter);
    search();
    right_tabs->setCurrentIndex(1);
}
