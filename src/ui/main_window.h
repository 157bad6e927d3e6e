#pragma once

// The application window: menus, tool bar and search bar, the connection and its state, the
// dashboard, and the launchers of the tool and analysis dialogs. The directory itself is shown by
// the directory view; what is done to one entry is done by the entry actions.

#include "ldap/entry_record.h"

#include <QKeySequence>
#include <QList>
#include <QMainWindow>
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
class QTimer;
class QVBoxLayout;

class BusyWait;
class DashboardWidget;
class DirectoryView;
class EntryActions;
class LDAPClient;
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

    // Connects with the parameters; false when it failed (the failure has been shown) or the user
    // cancelled.
    bool connect_to_ldap(const ConnectionParams& connection_params);
    bool is_connected() const { return m_client != nullptr; }
    // The connection's client; null while not connected.
    const std::shared_ptr<LDAPClient>& client() const { return m_client; }
    // Empty while not connected.
    QString current_base_dn() const { return m_base_dn; }

    void enable_ldap_actions(bool enabled);
    void enable_entry_actions(bool enabled);
    void show_error(const QString& message);
    void show_info(const QString& message);

public slots:
    void open_connection_dialog();
    void disconnect();
    void refresh_tree();
    // The search bar: a quick filter for the typed text, the search dialog for none.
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
    void _add_entry();
    void _edit_entry();
    void _rename_entry();
    void _delete_entry();
    void _toggle_current_favorite();
    void _show_context_menu(const QString& dn, const QPoint& global_position);
    void _on_entry_selected(const QString& dn);
    void _on_dashboard_search(const QString& filter);
    void _show_dashboard();
    void _toggle_theme();
    void _create_user_from_template();
    void _open_user_templates_manager();
    void _configure_tree_columns();
    void _open_bulk_operations();
    // The bulk operations dialog on these entries, or on those it reads below `below_dn`.
    void _run_bulk_operations(const QStringList& dns, const QString& below_dn);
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
    void _create_status_bar();
    QAction* _add_action(QMenu* menu, const QString& object_name, const QString& text,
                         const QString& status_tip = {}, const QKeySequence& shortcut = {},
                         const QString& icon_name = {});

    // Shows the "no connection" error and returns false unless connected.
    bool _require_connection();
    // The entry the user has chosen in the tree; without one the hint (by default "Bitte wählen
    // Sie zuerst einen Eintrag aus.") is shown and nothing returned.
    std::optional<QString> _chosen_entry(const QString& hint = {});
    // The selection part of the status bar, which menu hovers do not wipe.
    void _show_selection(const QString& dn);
    void _update_connection_state();

    std::shared_ptr<LDAPClient> m_client;
    QString m_base_dn;
#ifdef UPDATE_SYSTEM_AVAILABLE
    UpdateManager* m_update_manager = nullptr;
#endif
    // Every directory request the user waits for runs in the background through this wait.
    BusyWait* m_busy = nullptr;
    DirectoryView* m_view = nullptr;
    EntryActions* m_actions = nullptr;
    DashboardWidget* m_dashboard = nullptr;

    QLineEdit* m_filter_input = nullptr;
    QPushButton* m_search_button = nullptr;
    QPushButton* m_adv_search_button = nullptr;
    QPushButton* m_clear_search_button = nullptr;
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
};
