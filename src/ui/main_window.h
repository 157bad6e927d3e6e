#pragma once

#include <QKeySequence>
#include <QList>
#include <QMainWindow>
#include <QPoint>
#include <QString>
#ifdef UPDATE_SYSTEM_AVAILABLE
#include <QVariantMap>
#endif

#include <memory>

class QAction;
class QCloseEvent;
class QLineEdit;
class QMenu;
class QPushButton;
class QTabWidget;
class QTreeWidgetItem;
class QVBoxLayout;

class BreadcrumbWidget;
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

public slots:
    void open_connection_dialog();
    void disconnect();
    void refresh_tree();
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
    void _on_entry_move_requested(const QString& source_dn, const QString& target_dn);
    void _on_member_add_requested(const QString& user_dn, const QString& group_dn);
    void _on_lock_account_requested(const QString& dn, bool lock);
    void _on_breadcrumb_clicked(const QString& dn);
    void _on_recent_favorite_selected(const QString& dn);
    void _on_dashboard_search(const QString& filter);
    void _show_dashboard();
    void _toggle_theme();
    void _toggle_current_favorite();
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
    // Shows the "no connection" error and returns false unless connected with a client.
    bool _require_connection();

    QAction* _add_action(QMenu* menu, const QString& object_name, const QString& text,
                         const QString& status_tip = {}, const QKeySequence& shortcut = {},
                         const QString& icon_name = {});

    // Enabled while connected.
    QList<QAction*> m_ldap_actions;
    // Enabled while an entry is shown.
    QList<QAction*> m_entry_actions;
    QAction* m_theme_action = nullptr;
};
