#pragma once

// The directory as the main window shows it: the tree below the base DN (loaded in the
// background while the window waits, replaced for a while by a quick filter, its expansion and
// current entry kept across the filter), the breadcrumb bar, the recent entries and favourites,
// and the detail view of the chosen entry. The detail view's reads run in the background and the
// newest choice wins: an older answer never replaces a newer one.
//
// Callers and tests address entries by DN only; how the tree holds its items stays inside.

#include "ldap/entry_record.h"

#include <QPersistentModelIndex>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <memory>
#include <optional>

class BackgroundTask;
class BreadcrumbWidget;
class BusyWait;
class DetailTabWidget;
class LDAPClient;
class LdapTreeWidget;
class QTabWidget;
class RecentFavoritesWidget;

class DirectoryView : public QWidget {
    Q_OBJECT

public:
    // Tree loads wait through `busy` (the main window's wait with "Abbrechen").
    DirectoryView(BusyWait* busy, QWidget* parent = nullptr);
    ~DirectoryView() override;

    // The connection whose directory is shown. Null clears the tree, the details and the
    // breadcrumb bar; the recent entries and favourites stay.
    void set_connection(std::shared_ptr<LDAPClient> client, const QString& base_dn);
    bool has_connection() const { return m_client != nullptr; }

    // The page in front of the details (the dashboard), shown first.
    void set_overview(QWidget* page, const QString& title);
    void show_overview();
    void show_details();

    // ---- the tree ----

    // Reloads the whole tree; with a DN, that entry and its ancestors are added when the subtree
    // search did not return it. False when it failed (shown) or was cancelled.
    bool refresh_tree(const QString& include_entry_dn = {});
    // Replaces the tree by the entries matching the typed filter (see quick_filter); false when
    // nothing was found (said so), it failed or was cancelled.
    bool filter_search(const QString& text);
    // Back to the whole tree with the expansion and current entry from before the quick filter.
    void clear_search();
    bool is_filtered() const { return m_filtered; }
    // Reads the subtree below the DN again and replaces that entry's children.
    void refresh_subtree(const QString& dn);
    // After entries were added, changed, deleted or renamed elsewhere (an import): the tree reads
    // again below the nearest ancestors it holds, or reloads when there are many of them.
    void show_changed_entries(const QStringList& dns);
    void expand_all();
    void collapse_all();
    // The tree takes the column configuration again (and reloads when connected).
    void refresh_columns();

    // The LDAP filter the quick filter runs for the typed text: a filter as typed, a bare item
    // such as uid=x in parentheses, any other text as an escaped substring of the usual name
    // attributes.
    static QString quick_filter(const QString& text);

    // ---- entries by DN ----

    // The DN of the tree's current entry; empty when there is none.
    QString current_dn() const;
    // Whether the tree holds an entry with exactly this DN.
    bool contains_dn(const QString& dn) const;
    // The DNs below `dn` in the tree in display order; an empty DN gives the top level.
    QStringList child_dns(const QString& dn = {}) const;
    // The entry's text in a column of the tree (column 0: its display name).
    QString entry_text(const QString& dn, int column = 0) const;
    bool is_expanded(const QString& dn) const;
    void set_expanded(const QString& dn, bool expanded);
    // The selected DNs in selection order, and selecting several at once.
    QStringList selected_dns() const;
    void set_selected_dns(const QStringList& dns);

    // Brings the entry into view (expanding its ancestors), makes it current and loads its
    // details; reloads the tree with it when it is not there. True when found.
    bool locate_and_select_entry(const QString& entry_dn);
    // Brings the entry into view and makes it current without loading its details.
    void navigate_to_entry(const QString& dn);
    // Shows the entry: from the tree when it is there, else read on its own (the tree stays).
    void navigate_to_dn(const QString& dn);
    // Reloads the tree with the entry and selects it: after a change that moved or made it.
    // The DN may be spelled as the program wrote it; the tree shows the server's spelling.
    void reload_and_select(const QString& dn);

    // ---- the details ----

    // Shows a record in the detail view (without reading).
    void show_entry_attributes(const EntryRecord& entry);
    // Reads the entry again and shows it where it stands (after a change of the entry): its
    // tree item shows the new values too. Nothing when it is gone.
    void reload_details(const QString& dn);
    // The entry the detail view shows; nothing while it is empty or loading.
    std::optional<EntryRecord> shown_entry() const;
    // Whether a read for the detail view is under way.
    bool is_loading_details() const { return !m_loading_dn.isEmpty(); }

    bool is_favorite(const QString& dn) const;
    // True when the entry became a favourite.
    bool toggle_favorite(const QString& dn, const QString& name, const QString& type);

signals:
    // The user chose an entry (its details load) or an entry's details are shown; empty: none.
    void entry_selected(const QString& dn);
    // The details of an entry have arrived and are shown.
    void details_shown(const QString& dn);
    void status_message(const QString& text);
    // The quick filter's results are shown (true) or the whole tree is back (false).
    void filter_shown(bool shown);
    void context_menu_requested(const QString& dn, const QPoint& global_position);
    void entry_move_requested(const QString& source_dn, const QString& target_dn);
    void member_add_requested(const QString& user_dn, const QString& group_dn);
    void lock_account_requested(const QString& dn, bool lock);

private:
    enum class Read { Clicked, Navigated, Refreshed };

    void _on_current_item_changed(const QModelIndex& current);
    void _on_item_clicked(const QModelIndex& item);
    void _on_item_double_clicked(const QModelIndex& item);
    void _on_context_menu(const QPoint& position);
    // Shift+F10 and the menu key.
    void _open_context_menu_at_current();
    // Several entries selected: the details say how many and nothing is read.
    void _on_selection_changed();
    // Makes the item current and loads its details once.
    void _make_current(const QModelIndex& item);
    // Chooses the entry: breadcrumb, status and entry actions follow at once, its details load.
    void _choose(const QString& dn);
    void _load_details(const QString& dn, Read read);
    void _show_read(const QString& dn, Read read, const std::optional<EntryRecord>& entry,
                    const QString& failure);
    void _show_details(const EntryRecord& entry);
    void _add_to_recent(const QString& dn, const EntryRecord& entry);
    void _expand_to(const QModelIndex& item);
    // The tree's entry of exactly this DN; invalid when there is none.
    QModelIndex _item(const QString& dn) const;
    QString _dn(const QModelIndex& item) const;
    // The number of selected entries.
    qsizetype _selected_count() const;

    struct LoadOutcome {
        qsizetype entries = 0;
        bool size_limited = false;
        // The included entry's DN as the server spells it (empty when it did not exist).
        QString included_dn;
    };
    // Loads the tree in the background while the window waits. Nothing when the user cancelled;
    // raises when the search failed. The tree keeps its items when the load is cancelled or fails,
    // and when nothing is found unless replace_when_empty.
    std::optional<LoadOutcome> _load_tree(const QString& filter, const QString& include_entry_dn,
                                          bool replace_when_empty);
    bool _refresh(const QString& include_entry_dn, QString* included_dn);
    void _save_tree_state();
    void _restore_tree_state();
    void _show_result_paths();
    void _set_filtered(bool filtered);
    // Ends the quick filter for good and reloads the whole tree with the entry.
    void _leave_filter(const QString& include_entry_dn);

    BusyWait* m_busy;
    std::shared_ptr<LDAPClient> m_client;
    QString m_base_dn;
    BreadcrumbWidget* m_breadcrumb;
    RecentFavoritesWidget* m_recent_favorites;
    LdapTreeWidget* m_tree;
    QTabWidget* m_right_tabs;
    DetailTabWidget* m_details;
    BackgroundTask* m_reader;
    // The entry whose details are being read; empty when none is.
    QString m_loading_dn;
    // The entry whose details a change of the current entry has just loaded: the click that made
    // it current reads nothing more.
    QPersistentModelIndex m_loaded_by_current;
    bool m_filtered = false;
    // The saved current entry is being put back: it is not chosen again.
    bool m_restoring = false;
    // The details show how many entries are selected instead of one entry.
    bool m_showing_selection = false;

    // Tree state saved before a quick filter: expanded DNs and the current DN.
    struct TreeState {
        QSet<QString> expanded_dns;
        QString current_dn;
    };
    std::optional<TreeState> m_saved_tree_state;
};
