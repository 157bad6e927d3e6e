#pragma once

#include "ldap/entry_record.h"
#include "ldap/entry_rules.h"
#include "ui/tree_loader.h"

#include <QKeySequence>
#include <QList>
#include <QMainWindow>
#include <QPoint>
#include <QSet>
#include <QString>
#ifdef UPDATE_SYSTEM_AVAILABLE
#include <QVariantMap>
#endif

#include <memory>
#include <optional>

class QAction;
class QCloseEvent;
class QLabel;
class QLineEdit;
class QMenu;
class QPushButton;
class QTabWidget;
class QTimer;
class QTreeWidgetItem;
class QVBoxLayout;

class BreadcrumbWidget;
class BusyWait;
class DashboardWidget;
class DetailTabWidget;
class LDAPClient;
class LdapTreeWidget;
class RecentFavoritesWidget;
#ifdef UPDATE_SYSTEM_AVAILABLE
class UpdateManager;
#endif

inline const QString APPLICATION_ICON_PATH = QStringLiteral(":/resources/quorvia-icon.png");

// Sets the program icon on the window (and, from the icon file, application-wide), falling
// back to the desktop theme's "network-server" icon.
void apply_application_icon(QWidget* window, const QString& icon_path = APPLICATION_ICON_PATH);

class MainWindow : public QMainWindow {
    Q_OBJECT

public:
    MainWindow();
    ~MainWindow() override;

    std::shared_ptr<LDAPClient> ldap_client;
    bool is_connected = false;
    // Empty while not connected.
    QString current_base_dn;
#ifdef UPDATE_SYSTEM_AVAILABLE
    UpdateManager* update_manager = nullptr;
#endif

    QLineEdit* filter_input = nullptr;
    QPushButton* search_button = nullptr;
    QPushButton* adv_search_button = nullptr;
    QPushButton* clear_search_button = nullptr;
    BreadcrumbWidget* breadcrumb = nullptr;
    RecentFavoritesWidget* recent_favorites = nullptr;
    LdapTreeWidget* ldap_tree = nullptr;
    DetailTabWidget* detail_tabs = nullptr;
    DashboardWidget* dashboard = nullptr;
    QTabWidget* right_tabs = nullptr;

    void enable_ldap_actions(bool enabled);
    void enable_entry_actions(bool enabled);
    void show_error(const QString& message);
    void show_info(const QString& message);

    // Connects with the parameters; false when it failed (the failure has been shown).
    bool connect_to_ldap(const ConnectionParams& connection_params);
    // Shows a record in the detail view and enables the entry actions.
    void show_entry_attributes(const EntryRecord& entry);
    void _add_to_recent(const QString& dn, const std::optional<EntryRecord>& entry);

    // Item lookups by exact DN text. The find_* variants also accept an item without DN data
    // whose column-0 text is the DN.
    QTreeWidgetItem* _find_tree_item_by_dn(const QString& dn) const;
    QTreeWidgetItem* find_item_by_dn(const QString& dn) const;
    QTreeWidgetItem* find_tree_item_by_dn(const QString& dn) const;

    void navigate_to_entry(const QString& dn);
    bool locate_and_select_entry(const QString& entry_dn);
    void expand_to_item(QTreeWidgetItem* item);

    // Actions on one entry (the context menu and the Bearbeiten menu).
    // The context menu for an item, or null when none is shown (no DN, not connected).
    QMenu* _build_context_menu(QTreeWidgetItem* item);
    void _copy_to_clipboard(const QString& text);
    void _copy_entry_as_ldif(const QString& dn);
    void _rename_entry(const QString& dn);
    void _move_entry_dialog(const QString& dn);
    void _change_password_dialog(const QString& dn);
    void _password_reset_email_dialog(const QString& dn, const AttributeMap& attributes);
    void _show_group_members(const QString& dn, const AttributeMap& attributes);
    void _export_single_entry(const QString& dn);
    void _copy_entry_dialog(const QString& dn);
    void _refresh_subtree(QTreeWidgetItem* item);
    // Reloads the tree and shows the entry (selected, details loaded).
    void _reload_and_select(const QString& dn);

    // The LDAP filter the quick filter runs for the typed text: a filter as typed, a bare item
    // such as uid=x in parentheses, any other text as an escaped substring of the usual name
    // attributes.
    static QString quick_filter(const QString& text);

    // The display name of a tree item: icon prefix and RDN value, uid or "ou (description)".
    static QString tree_display_name(const QString& dn, const AttributeMap& attributes);

public slots:
    void open_connection_dialog();
    void disconnect();
    // Reloads the whole tree; with a DN, that entry and its ancestors are added when the subtree
    // search did not return it.
    void refresh_tree(const QString& include_entry_dn = QString());
    void add_entry(QTreeWidgetItem* parent_item = nullptr);
    void edit_entry(QTreeWidgetItem* item = nullptr);
    void delete_entry(QTreeWidgetItem* item = nullptr);
    void show_context_menu(const QPoint& position);
    void on_tree_item_clicked(QTreeWidgetItem* item, int column);
    void search();
    void filter_search(const QString& search_filter);
    void clear_search();
    void advanced_search();
    void show_ldif_import();
    void configure_smtp();
    void show_about();

protected:
    void closeEvent(QCloseEvent* event) override;

private slots:
    void _on_tree_item_double_clicked(QTreeWidgetItem* item, int column);
    // The details follow the tree's current item (arrow keys, programmatic moves, clicks).
    void _on_current_item_changed(QTreeWidgetItem* current, QTreeWidgetItem* previous);
    void _on_entry_move_requested(const QString& source_dn, const QString& target_dn);
    void _on_member_add_requested(const QString& user_dn, const QString& group_dn);
    void _on_lock_account_requested(const QString& dn, bool lock);
    void _on_breadcrumb_clicked(const QString& dn);
    void _on_recent_favorite_selected(const QString& dn);
    void _on_dashboard_search(const QString& filter);
    void _show_dashboard();
    void _toggle_theme();
    void _toggle_current_favorite();
    void _on_columns_changed();
    void _create_user_from_template();
    void _open_user_templates_manager();
    void _configure_tree_columns();
    void _open_bulk_operations();
    void _open_export_dialog();
    void _open_schema_browser();
    void _open_account_status();
    void _open_group_hierarchy();
    void _open_server_stats();
    void _open_replication_status();
    void _open_entry_compare();
    void _open_audit_log();
    void _open_entry_history();
#ifdef UPDATE_SYSTEM_AVAILABLE
    void _on_update_available(const QVariantMap& update_info);
    void _open_update_settings();
#endif

private:
    void _restore_window_geometry();
    void _save_window_geometry();
    void _build_ui();
    void _create_menus();
    void _create_toolbar();
    void _create_search_bar(QVBoxLayout* layout);
    void _create_main_view(QVBoxLayout* layout);
    void _navigate_to_dn(const QString& dn);
    // Makes the item current and shows its details, read once.
    void _make_current(QTreeWidgetItem* item);
    // Reads the entry again and shows it, without moving in the tree (after a change to the
    // entry the details show). Nothing when it is gone.
    void _reload_details(const QString& dn);
    // The selection part of the status bar, which menu hovers do not wipe.
    void _show_selection(const QString& dn);
    // Reads the entry and adds it to the favourites or removes it; does nothing when it is gone.
    void _toggle_favorite_of(const QString& dn);
    void _toggle_entry_favorite(const QString& dn);

    void _save_tree_state();
    void _show_result_paths();
    void _restore_tree_state();
    // Loads the tree in the background (the window waits, see BusyWait). Nothing when the user
    // cancelled; raises when the search failed. The tree keeps its items when the load is
    // cancelled or fails, and when nothing is found unless replace_when_empty.
    std::optional<TreeLoader::Outcome> _load_tree(const QString& filter, const QString& include_entry_dn = {},
                                                  bool replace_when_empty = true);
    // A message box titled "Fehler" for failures that log a line of their own.
    void _error_box(const QString& message);
    // Shows the "no connection" error and returns false unless connected with a client.
    bool _require_connection();
    // Reads an entry for an action; raises LDAPConnectionError without a client and shows
    // "Eintrag nicht gefunden: {dn}" (returning nothing) when the entry is gone.
    std::optional<EntryRecord>
    _read_entry_for_action(const QString& dn, const std::optional<QStringList>& attributes = std::nullopt,
                           bool include_membership = true);

    QAction* _add_action(QMenu* menu, const QString& object_name, const QString& text,
                         const QString& status_tip = {}, const QKeySequence& shortcut = {},
                         const QString& icon_name = {});

    // Connecting and loading the tree run in the background while the window waits.
    BusyWait* m_busy = nullptr;
    // Enabled while connected.
    QList<QAction*> m_ldap_actions;
    // Enabled while an entry is shown.
    QList<QAction*> m_entry_actions;
    QAction* m_theme_action = nullptr;
    QLabel* m_selection_label = nullptr;
    // Whether the connection is up, lost or being re-established, kept in step with the client.
    QLabel* m_connection_label = nullptr;
    QTimer* m_connection_watch = nullptr;
    bool m_was_lost = false;
    static constexpr int CONNECTION_WATCH_INTERVAL_MS = 1000;
    void _update_connection_state();
    // The item whose details a change of the current item has just loaded: the click that
    // made it current then reads nothing more. Compared, never dereferenced.
    const QTreeWidgetItem* m_loaded_by_current = nullptr;

    // Tree state saved before a quick filter: expanded DNs and the current DN.
    struct TreeState {
        QSet<QString> expanded_dns;
        QString current_dn;
    };
    std::optional<TreeState> m_saved_tree_state;
};
