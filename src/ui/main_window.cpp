#include "ui/main_window.h"
#include "ui/main_window_internal.h"

#include "config.h"
#include "ldap/account_rules.h"
#include "ldap/client.h"
#include "ldap/dn.h"
#include "ldap/models.h"
#include "stores/tree_columns_store.h"
#include "ui/breadcrumb_widget.h"
#include "ui/busy_wait.h"
#include "ui/connection_dialog.h"
#include "ui/dashboard.h"
#include "ui/detail_tabs.h"
#include "ui/ldap_tree_widget.h"
#include "ui/prompts.h"
#include "ui/recent_favorites.h"
#include "ui/theme_manager.h"
#include "ui/tree_columns.h"
#ifdef UPDATE_SYSTEM_AVAILABLE
#include "ui/update_dialogs.h"
#include "updater/update_manager.h"
#endif

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QFile>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QLoggingCategory>
#include <QMenuBar>
#include <QPushButton>
#include <QScreen>
#include <QSettings>
#include <QSplitter>
#include <QStatusBar>
#include <QTabWidget>
#include <QTimer>
#include <QToolBar>
#include <QVBoxLayout>

#include <algorithm>

namespace main_window_detail {
Q_LOGGING_CATEGORY(lc, "ui.main_window")
}

using namespace main_window_detail;

namespace {

const QString GEOMETRY_KEY = QStringLiteral("window/geometry");

QSettings window_settings() {
    return QSettings(QStringLiteral("Tallgrove"), QStringLiteral("Quorvia"));
}

const QString CLEAR_SEARCH_STYLE = QStringLiteral("QPushButton {"
                                                  " background-color: #e74c3c;"
                                                  " color: white;"
                                                  " font-weight: bold;"
                                                  " border: none;"
                                                  " padding: 5px 10px;"
                                                  " border-radius: 3px;"
                                                  " }"
                                                  " QPushButton:hover {"
                                                  " background-color: #c0392b;"
                                                  " }");

} // namespace

// The resources live in a static library, whose registration the linker would drop unless
// referenced; Q_INIT_RESOURCE must stand outside any namespace.
static void init_ui_resources() {
    Q_INIT_RESOURCE(resources);
}

void apply_application_icon(QWidget* window, const QString& icon_path) {
    init_ui_resources();
    if (QFile::exists(icon_path)) {
        const QIcon icon(icon_path);
        window->setWindowIcon(icon);
        QApplication::setWindowIcon(icon);
        qCInfo(lc).noquote() << QStringLiteral("Application icon set from %1").arg(icon_path);
    } else if (QIcon::hasThemeIcon(QStringLiteral("network-server"))) {
        window->setWindowIcon(QIcon::fromTheme(QStringLiteral("network-server")));
        qCInfo(lc).noquote() << QStringLiteral("Using fallback theme icon");
    } else {
        qCWarning(lc).noquote() << QStringLiteral("No application icon available");
    }
}

MainWindow::MainWindow() {
#ifdef UPDATE_SYSTEM_AVAILABLE
    update_manager = new UpdateManager();
    update_manager->setParent(this);
    connect(update_manager, &UpdateManager::update_available, this, &MainWindow::_on_update_available);
#else
    qCWarning(lc).noquote() << QStringLiteral(
        "Update-System nicht verfügbar - fortfahren ohne Update-Funktionen");
#endif
    setWindowTitle(QStringLiteral("Quorvia"));
    _restore_window_geometry();
    apply_application_icon(this);
    _build_ui();
#ifdef UPDATE_SYSTEM_AVAILABLE
    update_manager->start_auto_check();
#endif
}

MainWindow::~MainWindow() = default;

// --- Construction -----------------------------------------------------------------------------

void MainWindow::_restore_window_geometry() {
    const QVariant saved = window_settings().value(GEOMETRY_KEY);
    if (saved.isValid() && restoreGeometry(saved.toByteArray()))
        return;
    const QScreen* screen = QGuiApplication::primaryScreen();
    if (!screen)
        return;
    const QRect area = screen->availableGeometry();
    setGeometry(area.x() + area.width() / 10, area.y() + area.height() / 10, area.width() * 8 / 10,
                area.height() * 8 / 10);
}

void MainWindow::_save_window_geometry() {
    window_settings().setValue(GEOMETRY_KEY, saveGeometry());
}

void MainWindow::_build_ui() {
    auto* central = new QWidget(this);
    setCentralWidget(central);
    auto* layout = new QVBoxLayout(central);
    _create_menus();
    _create_toolbar();
    _create_search_bar(layout);
    _create_main_view(layout);
    m_busy = new BusyWait(this);
    enable_ldap_actions(false);
    enable_entry_actions(false);
    // The selected entry in a permanent part: hovering a menu replaces only the message.
    m_selection_label = new QLabel(this);
    m_selection_label->setObjectName(QStringLiteral("selection_label"));
    m_selection_label->setTextFormat(Qt::PlainText);
    statusBar()->addPermanentWidget(m_selection_label);
    // Shown only while the message says something else, so the selection never stands twice.
    connect(statusBar(), &QStatusBar::messageChanged, m_selection_label, [this](const QString& message) {
        m_selection_label->setVisible(message != m_selection_label->text());
    });
    m_connection_label = new QLabel(this);
    m_connection_label->setObjectName(QStringLiteral("connection_state_label"));
    m_connection_label->setTextFormat(Qt::PlainText);
    statusBar()->addPermanentWidget(m_connection_label);
    // The client's state is read, never waited for; a server that closed an idle connection is
    // noticed here before the user's next request.
    m_connection_watch = new QTimer(this);
    m_connection_watch->setInterval(CONNECTION_WATCH_INTERVAL_MS);
    connect(m_connection_watch, &QTimer::timeout, this, &MainWindow::_update_connection_state);
    m_connection_watch->start();
    _update_connection_state();
    statusBar()->showMessage(QStringLiteral("Nicht verbunden"));
}

void MainWindow::_update_connection_state() {
    ConnectionState state = ConnectionState::Closed;
    QString reason;
    if (ldap_client) {
        ldap_client->check_connection();
        state = ldap_client->state();
        reason = ldap_client->state_reason();
    }
    QString text;
    switch (state) {
    case ConnectionState::Connected:
        text = QStringLiteral("🟢 Verbunden");
        break;
    case ConnectionState::Lost:
        text = QStringLiteral("🔴 Verbindung verloren");
        break;
    case ConnectionState::Reconnecting:
        text = QStringLiteral("🟡 Verbindung wird wiederhergestellt...");
        break;
    case ConnectionState::Closed:
        text = QStringLiteral("⚪ Nicht verbunden");
        break;
    }
    const bool changed = m_connection_label->text() != text;
    m_connection_label->setText(text);
    m_connection_label->setToolTip(
        state == ConnectionState::Lost && !reason.isEmpty()
            ? QStringLiteral("Grund: %1\nDie nächste Anfrage verbindet neu.").arg(reason)
            : QString());
    if (!changed || !ldap_client)
        return;
    // The dashboard shows what the connection shows: no old figures under a lost connection, and
    // fresh ones once it is back.
    if (state == ConnectionState::Lost)
        dashboard->show_offline(reason);
    else if (state == ConnectionState::Connected && m_was_lost)
        dashboard->refresh();
    m_was_lost = state == ConnectionState::Lost || (m_was_lost && state == ConnectionState::Reconnecting);
}

QAction* MainWindow::_add_action(QMenu* menu, const QString& object_name, const QString& text,
                                 const QString& status_tip, const QKeySequence& shortcut,
                                 const QString& icon_name) {
    auto* action = new QAction(text, this);
    action->setObjectName(object_name);
    if (!status_tip.isEmpty())
        action->setStatusTip(status_tip);
    if (!shortcut.isEmpty())
        action->setShortcut(shortcut);
    if (!icon_name.isEmpty())
        action->setIcon(QIcon::fromTheme(icon_name));
    menu->addAction(action);
    return action;
}

void MainWindow::_create_menus() {
    QMenuBar* bar = menuBar();

    QMenu* file_menu = bar->addMenu(QStringLiteral("&Datei"));
    file_menu->setObjectName(QStringLiteral("file_menu"));
    QAction* action = _add_action(file_menu, QStringLiteral("connect_action"), QStringLiteral("Verbinden..."),
                                  QStringLiteral("Mit LDAP-Server verbinden"),
                                  QKeySequence(QStringLiteral("Ctrl+N")), QStringLiteral("network-wired"));
    connect(action, &QAction::triggered, this, &MainWindow::open_connection_dialog);
    action = _add_action(file_menu, QStringLiteral("disconnect_action"), QStringLiteral("Verbindung trennen"),
                         QStringLiteral("Verbindung zum LDAP-Server trennen"),
                         QKeySequence(QStringLiteral("Ctrl+W")), QStringLiteral("network-offline"));
    connect(action, &QAction::triggered, this, &MainWindow::disconnect);
    m_ldap_actions.append(action);
    file_menu->addSeparator();
    action = _add_action(file_menu, QStringLiteral("exit_action"), QStringLiteral("Beenden"),
                         QStringLiteral("Anwendung beenden"), QKeySequence(QStringLiteral("Ctrl+Q")),
                         QStringLiteral("application-exit"));
    connect(action, &QAction::triggered, this, &QWidget::close);

    QMenu* edit_menu = bar->addMenu(QStringLiteral("&Bearbeiten"));
    edit_menu->setObjectName(QStringLiteral("edit_menu"));
    action = _add_action(edit_menu, QStringLiteral("refresh_action"), QStringLiteral("Aktualisieren"),
                         QStringLiteral("LDAP-Baum aktualisieren"), QKeySequence(Qt::Key_F5),
                         QStringLiteral("view-refresh"));
    connect(action, &QAction::triggered, this, [this] { refresh_tree(); });
    m_ldap_actions.append(action);
    edit_menu->addSeparator();
    action =
        _add_action(edit_menu, QStringLiteral("add_entry_action"), QStringLiteral("Eintrag hinzufügen..."),
                    QStringLiteral("Neuen LDAP-Eintrag hinzufügen"),
                    QKeySequence(QStringLiteral("Ctrl+Shift+N")), QStringLiteral("list-add"));
    connect(action, &QAction::triggered, this, [this] { add_entry(); });
    m_ldap_actions.append(action);
    action = _add_action(edit_menu, QStringLiteral("create_user_from_template_action"),
                         QStringLiteral("👤 Benutzer aus Vorlage erstellen..."),
                         QStringLiteral("Neuen Benutzer anhand einer Vorlage erstellen"),
                         QKeySequence(QStringLiteral("Ctrl+Shift+U")));
    connect(action, &QAction::triggered, this, &MainWindow::_create_user_from_template);
    m_ldap_actions.append(action);
    action =
        _add_action(edit_menu, QStringLiteral("edit_entry_action"), QStringLiteral("Eintrag bearbeiten..."),
                    QStringLiteral("Ausgewählten LDAP-Eintrag bearbeiten"),
                    QKeySequence(QStringLiteral("Ctrl+E")), QStringLiteral("document-edit"));
    connect(action, &QAction::triggered, this, [this] { edit_entry(); });
    m_entry_actions.append(action);
    action = _add_action(edit_menu, QStringLiteral("delete_entry_action"), QStringLiteral("Eintrag löschen"),
                         QStringLiteral("Ausgewählten LDAP-Eintrag löschen"), QKeySequence(Qt::Key_Delete),
                         QStringLiteral("edit-delete"));
    connect(action, &QAction::triggered, this, [this] { delete_entry(); });
    m_entry_actions.append(action);
    edit_menu->addSeparator();
    action = _add_action(edit_menu, QStringLiteral("bulk_operations_action"),
                         QStringLiteral("Bulk-Operationen..."),
                         QStringLiteral("Operationen auf mehreren Einträgen ausführen"), {},
                         QStringLiteral("edit-select-all"));
    connect(action, &QAction::triggered, this, &MainWindow::_open_bulk_operations);
    m_ldap_actions.append(action);
    edit_menu->addSeparator();
    action = _add_action(edit_menu, QStringLiteral("ldif_import_action"), QStringLiteral("📥 &LDIF-Import..."),
                         {}, QKeySequence(QStringLiteral("Ctrl+I")));
    connect(action, &QAction::triggered, this, &MainWindow::show_ldif_import);
    action = _add_action(edit_menu, QStringLiteral("export_action"), QStringLiteral("📤 &Export..."),
                         QStringLiteral("Einträge als LDIF oder CSV exportieren"),
                         QKeySequence(QStringLiteral("Ctrl+Shift+E")));
    connect(action, &QAction::triggered, this, &MainWindow::_open_export_dialog);
    m_ldap_actions.append(action);

    QMenu* settings_menu = bar->addMenu(QStringLiteral("&Einstellungen"));
    settings_menu->setObjectName(QStringLiteral("settings_menu"));
    action = _add_action(settings_menu, QStringLiteral("smtp_settings_action"),
                         QStringLiteral("&E-Mail-Einstellungen"));
    connect(action, &QAction::triggered, this, &MainWindow::configure_smtp);
    action = _add_action(settings_menu, QStringLiteral("user_templates_action"),
                         QStringLiteral("📋 &Benutzer-Vorlagen verwalten..."),
                         QStringLiteral("Vorlagen für die schnelle Benutzererstellung verwalten"));
    connect(action, &QAction::triggered, this, &MainWindow::_open_user_templates_manager);
    settings_menu->addSeparator();
    action = _add_action(settings_menu, QStringLiteral("tree_columns_action"),
                         QStringLiteral("📊 &Baum-Spalten konfigurieren..."),
                         QStringLiteral("Spalten im LDAP-Baum anpassen"));
    connect(action, &QAction::triggered, this, &MainWindow::_configure_tree_columns);
    settings_menu->addSeparator();
    m_theme_action =
        _add_action(settings_menu, QStringLiteral("theme_action"), get_theme_manager().toggle_action_text(),
                    QStringLiteral("Zwischen hellem und dunklem Erscheinungsbild wechseln"));
    m_theme_action->setCheckable(true);
    m_theme_action->setChecked(get_theme_manager().is_dark_mode());
    connect(m_theme_action, &QAction::triggered, this, &MainWindow::_toggle_theme);

    QMenu* view_menu = bar->addMenu(QStringLiteral("&Ansicht"));
    view_menu->setObjectName(QStringLiteral("view_menu"));
    action = _add_action(view_menu, QStringLiteral("expand_all_action"), QStringLiteral("Alle ausklappen"),
                         QStringLiteral("Alle Einträge in der Baumansicht ausklappen"));
    connect(action, &QAction::triggered, this, [this] { ldap_tree->expandAll(); });
    action = _add_action(view_menu, QStringLiteral("collapse_all_action"), QStringLiteral("Alle einklappen"),
                         QStringLiteral("Alle Einträge in der Baumansicht einklappen"));
    connect(action, &QAction::triggered, this, [this] { ldap_tree->collapseAll(); });
    view_menu->addSeparator();
    action = _add_action(view_menu, QStringLiteral("favorite_action"),
                         QStringLiteral("⭐ Zu &Favoriten hinzufügen/entfernen"),
                         QStringLiteral("Aktuellen Eintrag zu Favoriten hinzufügen oder entfernen"),
                         QKeySequence(QStringLiteral("Ctrl+B")));
    connect(action, &QAction::triggered, this, &MainWindow::_toggle_current_favorite);
    m_entry_actions.append(action);
    view_menu->addSeparator();
    action = _add_action(
        view_menu, QStringLiteral("advanced_search_action"), QStringLiteral("🔍 Erweiterte &Suche..."),
        QStringLiteral("Öffnet den erweiterten Suchdialog"), QKeySequence(QStringLiteral("Ctrl+F")));
    connect(action, &QAction::triggered, this, &MainWindow::advanced_search);
    m_ldap_actions.append(action);
    action = _add_action(view_menu, QStringLiteral("account_status_action"),
                         QStringLiteral("👥 &Kontostatus-Übersicht..."),
                         QStringLiteral("Übersicht aller Benutzerkonten und deren Status"),
                         QKeySequence(QStringLiteral("Ctrl+Shift+K")));
    connect(action, &QAction::triggered, this, &MainWindow::_open_account_status);
    m_ldap_actions.append(action);
    action = _add_action(view_menu, QStringLiteral("group_hierarchy_action"),
                         QStringLiteral("🌳 &Gruppen-Hierarchie..."),
                         QStringLiteral("Verschachtelte Gruppen und Mitgliedschaften visualisieren"),
                         QKeySequence(QStringLiteral("Ctrl+Shift+G")));
    connect(action, &QAction::triggered, this, &MainWindow::_open_group_hierarchy);
    m_ldap_actions.append(action);
    action = _add_action(view_menu, QStringLiteral("schema_browser_action"),
                         QStringLiteral("📦 &Schema-Browser..."),
                         QStringLiteral("LDAP-Schema durchsuchen (Objektklassen, Attribute)"));
    connect(action, &QAction::triggered, this, &MainWindow::_open_schema_browser);
    m_ldap_actions.append(action);
    action = _add_action(view_menu, QStringLiteral("server_stats_action"),
                         QStringLiteral("📊 Server-&Statistiken..."),
                         QStringLiteral("Server-Informationen und Statistiken anzeigen"));
    connect(action, &QAction::triggered, this, &MainWindow::_open_server_stats);
    m_ldap_actions.append(action);
    action = _add_action(view_menu, QStringLiteral("dashboard_action"), QStringLiteral("📊 &Dashboard"),
                         QStringLiteral("Dashboard mit Server-Übersicht anzeigen"),
                         QKeySequence(QStringLiteral("Ctrl+D")));
    connect(action, &QAction::triggered, this, &MainWindow::_show_dashboard);
    action = _add_action(view_menu, QStringLiteral("replication_status_action"),
                         QStringLiteral("🔄 &Replikationsstatus..."),
                         QStringLiteral("LDAP-Replikationsstatus und Synchronisation anzeigen"));
    connect(action, &QAction::triggered, this, &MainWindow::_open_replication_status);
    m_ldap_actions.append(action);
    view_menu->addSeparator();
    action = _add_action(view_menu, QStringLiteral("entry_compare_action"),
                         QStringLiteral("⚖️ Einträge &vergleichen..."),
                         QStringLiteral("Zwei LDAP-Einträge miteinander vergleichen"));
    connect(action, &QAction::triggered, this, &MainWindow::_open_entry_compare);
    m_ldap_actions.append(action);
    view_menu->addSeparator();
    action = _add_action(
        view_menu, QStringLiteral("audit_log_action"), QStringLiteral("📋 &Änderungsprotokoll..."),
        QStringLiteral("Protokoll aller LDAP-Änderungen anzeigen"), QKeySequence(QStringLiteral("Ctrl+L")));
    connect(action, &QAction::triggered, this, &MainWindow::_open_audit_log);
    action = _add_action(view_menu, QStringLiteral("entry_history_action"),
                         QStringLiteral("📜 Änderungshistorie für &Eintrag..."),
                         QStringLiteral("Änderungshistorie für den ausgewählten Eintrag anzeigen"));
    connect(action, &QAction::triggered, this, &MainWindow::_open_entry_history);
    m_entry_actions.append(action);

    QMenu* help_menu = bar->addMenu(QStringLiteral("&Hilfe"));
    help_menu->setObjectName(QStringLiteral("help_menu"));
#ifdef UPDATE_SYSTEM_AVAILABLE
    action = _add_action(help_menu, QStringLiteral("check_updates_action"),
                         QStringLiteral("🔄 Nach Updates suchen..."),
                         QStringLiteral("Manuell nach verfügbaren Updates suchen"));
    connect(action, &QAction::triggered, this, [this] { update_manager->check_for_updates(true); });
    action = _add_action(help_menu, QStringLiteral("update_settings_action"),
                         QStringLiteral("⚙️ Update-Einstellungen..."),
                         QStringLiteral("Update-Konfiguration verwalten"));
    connect(action, &QAction::triggered, this, &MainWindow::_open_update_settings);
    help_menu->addSeparator();
#endif
    action = _add_action(help_menu, QStringLiteral("about_action"), QStringLiteral("Über Quorvia"), {}, {},
                         QStringLiteral("help-about"));
    connect(action, &QAction::triggered, this, &MainWindow::show_about);
}

void MainWindow::_create_toolbar() {
    QToolBar* toolbar = addToolBar(QStringLiteral("Hauptsymbolleiste"));
    toolbar->setObjectName(QStringLiteral("main_toolbar"));
    toolbar->setIconSize(QSize(24, 24));
    // Icon and name: a newcomer reads what each button does.
    toolbar->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);

    auto add = [this, toolbar](const QString& object_name, const QString& text, const QIcon& icon) {
        auto* action = new QAction(icon, text, this);
        action->setObjectName(object_name);
        toolbar->addAction(action);
        return action;
    };
    QAction* action = add(QStringLiteral("toolbar_connect_action"), QStringLiteral("Verbinden"),
                          QIcon::fromTheme(QStringLiteral("network-wired"),
                                           QIcon::fromTheme(QStringLiteral("network-server"))));
    connect(action, &QAction::triggered, this, &MainWindow::open_connection_dialog);
    action = add(QStringLiteral("toolbar_refresh_action"), QStringLiteral("Aktualisieren"),
                 QIcon::fromTheme(QStringLiteral("view-refresh")));
    connect(action, &QAction::triggered, this, [this] { refresh_tree(); });
    m_ldap_actions.append(action);
    toolbar->addSeparator();
    action = add(QStringLiteral("toolbar_add_action"), QStringLiteral("Hinzufügen"),
                 QIcon::fromTheme(QStringLiteral("list-add")));
    connect(action, &QAction::triggered, this, [this] { add_entry(); });
    m_ldap_actions.append(action);
    action = add(QStringLiteral("toolbar_edit_action"), QStringLiteral("Bearbeiten"),
                 QIcon::fromTheme(QStringLiteral("document-edit"),
                                  QIcon::fromTheme(QStringLiteral("document-properties"))));
    connect(action, &QAction::triggered, this, [this] { edit_entry(); });
    m_entry_actions.append(action);
    action = add(QStringLiteral("toolbar_delete_action"), QStringLiteral("Löschen"),
                 QIcon::fromTheme(QStringLiteral("edit-delete")));
    connect(action, &QAction::triggered, this, [this] { delete_entry(); });
    m_entry_actions.append(action);
}

void MainWindow::_create_search_bar(QVBoxLayout* layout) {
    auto* row = new QHBoxLayout();
    row->addWidget(new QLabel(QStringLiteral("LDAP-Filter:"), this));

    filter_input = new QLineEdit(this);
    filter_input->setObjectName(QStringLiteral("filter_input"));
    filter_input->setPlaceholderText(QStringLiteral("(objectClass=*) - Leer lassen für erweiterte Suche"));
    connect(filter_input, &QLineEdit::returnPressed, this, &MainWindow::search);
    row->addWidget(filter_input, 1);

    search_button = new QPushButton(QStringLiteral("Suchen"), this);
    search_button->setObjectName(QStringLiteral("search_button"));
    search_button->setEnabled(false);
    connect(search_button, &QPushButton::clicked, this, &MainWindow::search);
    row->addWidget(search_button);

    adv_search_button = new QPushButton(QStringLiteral("Erweitert..."), this);
    adv_search_button->setObjectName(QStringLiteral("adv_search_button"));
    adv_search_button->setEnabled(false);
    connect(adv_search_button, &QPushButton::clicked, this, &MainWindow::advanced_search);
    row->addWidget(adv_search_button);

    clear_search_button = new QPushButton(QStringLiteral("✕ Suche beenden"), this);
    clear_search_button->setObjectName(QStringLiteral("clear_search_button"));
    clear_search_button->setToolTip(QStringLiteral("Zurück zur normalen Baumansicht"));
    clear_search_button->setStyleSheet(CLEAR_SEARCH_STYLE);
    clear_search_button->hide();
    connect(clear_search_button, &QPushButton::clicked, this, &MainWindow::clear_search);
    row->addWidget(clear_search_button);

    layout->addLayout(row);
}

void MainWindow::_create_main_view(QVBoxLayout* layout) {
    breadcrumb = new BreadcrumbWidget(this);
    connect(breadcrumb, &BreadcrumbWidget::breadcrumb_clicked, this, &MainWindow::_on_breadcrumb_clicked);
    layout->addWidget(breadcrumb);

    auto* main_splitter = new QSplitter(Qt::Horizontal, this);
    main_splitter->setObjectName(QStringLiteral("main_splitter"));

    auto* left_pane = new QWidget(main_splitter);
    auto* left_layout = new QVBoxLayout(left_pane);
    left_layout->setContentsMargins(0, 0, 0, 0);
    left_layout->setSpacing(2);
    auto* left_splitter = new QSplitter(Qt::Vertical, left_pane);
    left_splitter->setObjectName(QStringLiteral("left_splitter"));

    recent_favorites = new RecentFavoritesWidget(left_splitter);
    recent_favorites->setObjectName(QStringLiteral("recent_favorites"));
    recent_favorites->setMaximumHeight(250);
    connect(recent_favorites, &RecentFavoritesWidget::entry_selected, this,
            &MainWindow::_on_recent_favorite_selected);
    left_splitter->addWidget(recent_favorites);

    ldap_tree = new LdapTreeWidget(left_splitter);
    ldap_tree->setObjectName(QStringLiteral("ldap_tree"));
    // The window's own labels; a configured column other than the object classes keeps its header.
    ldap_tree->headerItem()->setText(0, QStringLiteral("Name"));
    if (ldap_tree->column_attributes().value(1).compare(QLatin1String("objectClass"), Qt::CaseInsensitive) ==
        0)
        ldap_tree->headerItem()->setText(1, QStringLiteral("Typ"));
    // A name column the user has not resized yet starts wide enough for long names.
    const QList<TreeColumnConfig> visible_columns = get_columns_manager().get_visible_columns();
    if (visible_columns.isEmpty() || visible_columns.first().width == DEFAULT_COLUMNS.first().width)
        ldap_tree->setColumnWidth(0, 400);
    ldap_tree->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(ldap_tree, &QWidget::customContextMenuRequested, this, &MainWindow::show_context_menu);
    connect(ldap_tree, &QTreeWidget::itemClicked, this, [this](QTreeWidgetItem* item, int column) {
        // A click on another item made it current first, which loaded its details already.
        if (item && item == m_loaded_by_current) {
            m_loaded_by_current = nullptr;
            return;
        }
        on_tree_item_clicked(item, column);
    });
    connect(ldap_tree, &QTreeWidget::currentItemChanged, this, &MainWindow::_on_current_item_changed);
    connect(ldap_tree, &QTreeWidget::itemDoubleClicked, this, &MainWindow::_on_tree_item_double_clicked);
    connect(ldap_tree, &LdapTreeWidget::entry_move_requested, this, &MainWindow::_on_entry_move_requested);
    connect(ldap_tree, &LdapTreeWidget::member_add_requested, this, &MainWindow::_on_member_add_requested);
    left_splitter->addWidget(ldap_tree);
    left_splitter->setSizes({150, 500});
    left_layout->addWidget(left_splitter);
    main_splitter->addWidget(left_pane);

    right_tabs = new QTabWidget(main_splitter);
    right_tabs->setObjectName(QStringLiteral("right_tabs"));
    dashboard = new DashboardWidget(right_tabs);
    dashboard->setObjectName(QStringLiteral("dashboard"));
    connect(dashboard, &DashboardWidget::user_search_requested, this, &MainWindow::_on_dashboard_search);
    detail_tabs = new DetailTabWidget(right_tabs);
    detail_tabs->setObjectName(QStringLiteral("detail_tabs"));
    connect(detail_tabs->account_status, &AccountStatusWidget::lock_account_requested, this,
            &MainWindow::_on_lock_account_requested);
    right_tabs->addTab(dashboard, QStringLiteral("📊 Dashboard"));
    right_tabs->addTab(detail_tabs, QStringLiteral("📋 Details"));
    right_tabs->setCurrentIndex(0);
    main_splitter->addWidget(right_tabs);
    main_splitter->setSizes({450, 600});

    layout->addWidget(main_splitter, 1);
}

// --- State of the actions and messages --------------------------------------------------------

void MainWindow::enable_ldap_actions(bool enabled) {
    for (QAction* action : std::as_const(m_ldap_actions))
        action->setEnabled(enabled);
    if (search_button)
        search_button->setEnabled(enabled);
    if (adv_search_button)
        adv_search_button->setEnabled(enabled);
}

void MainWindow::enable_entry_actions(bool enabled) {
    for (QAction* action : std::as_const(m_entry_actions))
        action->setEnabled(enabled);
}

void MainWindow::show_error(const QString& message) {
    qCCritical(lc).noquote() << message;
    prompts().critical(this, QStringLiteral("Fehler"), message);
}

void MainWindow::_error_box(const QString& message) {
    prompts().critical(this, QStringLiteral("Fehler"), message);
}

void MainWindow::show_info(const QString& message) {
    prompts().information(this, QStringLiteral("Information"), message);
}

bool MainWindow::_require_connection() {
    if (is_connected && ldap_client)
        return true;
    show_error(NO_CONNECTION);
    return false;
}

std::optional<EntryRecord> MainWindow::_read_entry_for_action(const QString& dn,
                                                              const std::optional<QStringList>& attributes,
                                                              bool include_membership) {
    if (!ldap_client)
        throw LDAPConnectionError(NO_CONNECTION);
    std::optional<EntryRecord> entry = ldap_client->get_entry(dn, attributes, include_membership);
    if (!entry)
        show_error(QStringLiteral("Eintrag nicht gefunden: %1").arg(dn));
    return entry;
}

// --- Connection and tree ----------------------------------------------------------------------

void MainWindow::_toggle_theme() {
    ThemeManager& themes = get_theme_manager();
    themes.toggle_theme();
    m_theme_action->setText(themes.toggle_action_text());
    m_theme_action->setChecked(themes.is_dark_mode());
}

void MainWindow::show_about() {
    const QString text =
        QStringLiteral(
            "<h2>Quorvia</h2>"
            "<p>Version %1</p>"
            "<p>Eine sichere und anwenderfreundliche Anwendung zur Verwaltung von OpenLDAP-Servern.</p>"
            "<p>Entwickelt von Tallgrove<br>"
            "<a href=\"https://quorvia.example.org\">https://quorvia.example.org</a></p>")
            .arg(APP_VERSION.toHtmlEscaped());
    prompts().about(this, QStringLiteral("Über Quorvia"), text);
}

#ifdef UPDATE_SYSTEM_AVAILABLE

void MainWindow::_on_update_available(const QVariantMap& update_info) {
    qCInfo(lc).noquote()
        << QStringLiteral("Update verfügbar: Version %1").arg(update_info.value("version").toString());
    update_manager->show_update_dialog(update_info, this);
}

void MainWindow::_open_update_settings() {
    UpdateSettingsDialog dialog(update_manager, this);
    dialog.exec();
}
#endif

void MainWindow::closeEvent(QCloseEvent* event) {
    m_busy->cancel();
    _save_window_geometry();
#ifdef UPDATE_SYSTEM_AVAILABLE
    update_manager->stop_auto_check();
#endif
    if (ldap_client)
        disconnect();
    event->accept();
}
