/*
 * Builds the main window and binds its menus, toolbar, search bar and status bar to a directory
 * view, an entry-action handler and a dashboard, while holding the window's reference to the LDAP
 * client. connect_to_ldap creates the client in the background and hands it to the view, the
 * actions and the dashboard in turn; disconnect takes it back from all three and disables what
 * needs a connection. Commands on an entry ask the view for its current DN and pass it on to the
 * entry actions, whose messages come back as signals for the status bar. A timer polls the
 * client's state, updates the connection label and tells the dashboard when a connection is lost
 * or back. Construction order matters: the view must exist before the menus connect to it, and the
 * menus before the toolbar, which looks up their shortcuts.
 */
#include "ui/main_window.h"

#include "config.h"
#include "ldap/client.h"
#include "ldap/entry_rules.h"
#include "ui/busy_wait.h"
#include "ui/connection_dialog.h"
#include "ui/dashboard.h"
#include "ui/directory_view.h"
#include "ui/entry_actions.h"
#include "ui/failure.h"
#include "ui/prompts.h"
#include "ui/theme_manager.h"
#ifdef UPDATE_SYSTEM_AVAILABLE
#include "ui/update_dialogs.h"
#include "updater/update_manager.h"
#endif

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QFile>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QLoggingCategory>
#include <QMenuBar>
#include <QPushButton>
#include <QScreen>
#include <QSettings>
#include <QStatusBar>
#include <QTimer>
#include <QToolBar>
#include <QVBoxLayout>

namespace {
Q_LOGGING_CATEGORY(lc_main_window, "ui.main_window")

const QString NO_CONNECTION = QStringLiteral("Keine aktive Verbindung zum LDAP-Server.");

// Shared by _restore_window_geometry and _save_window_geometry; with a new key, a size saved under
// the old one is no longer found.
const QString GEOMETRY_KEY = QStringLiteral("window/geometry");

// The two names choose where the settings are stored, so changing either one leaves the saved
// geometry behind. QSettings cannot be copied; returning it works because the unnamed object is
// built directly in the caller.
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

// A shortcut as a German keyboard labels it: "Strg+Umschalt+N", "Entf".
QString german_shortcut(const QKeySequence& keys) {
    // PortableText gives the English key names whatever the system language, which the
    // replacements below rely on; native text could already be translated. "Ctrl+Shift+N" becomes
    // "Strg+Umschalt+N", "Del" becomes "Entf", and "F5" passes unchanged. An empty sequence gives
    // an empty string, which the toolbar takes as "no shortcut".
    QString text = keys.toString(QKeySequence::PortableText);
    text.replace(QStringLiteral("Ctrl"), QStringLiteral("Strg"));
    text.replace(QStringLiteral("Shift"), QStringLiteral("Umschalt"));
    text.replace(QStringLiteral("Del"), QStringLiteral("Entf"));
    return text;
}

} // namespace

// The resources live in a static library, whose registration the linker would drop unless
// referenced; Q_INIT_RESOURCE must stand outside any namespace.
static void init_ui_resources() {
    Q_INIT_RESOURCE(resources);
}

// Tries the icon file first and then the desktop theme's server icon; with neither, the window
// keeps its default and a warning is logged. The file's icon is set for the window and the whole
// application, the theme icon for this window alone.
void apply_application_icon(QWidget* window, const QString& icon_path) {
    // Must come before the exists() test: a path inside the compiled-in resources is found only
    // once they are registered.
    init_ui_resources();
    if (QFile::exists(icon_path)) {
        const QIcon icon(icon_path);
        window->setWindowIcon(icon);
        QApplication::setWindowIcon(icon);
        qCInfo(lc_main_window).noquote() << QStringLiteral("Application icon set from %1").arg(icon_path);
    } else if (QIcon::hasThemeIcon(QStringLiteral("network-server"))) {
        window->setWindowIcon(QIcon::fromTheme(QStringLiteral("network-server")));
        qCInfo(lc_main_window).noquote() << QStringLiteral("Using fallback theme icon");
    } else {
        qCWarning(lc_main_window).noquote() << QStringLiteral("No application icon available");
    }
}

MainWindow::MainWindow() {
#ifdef UPDATE_SYSTEM_AVAILABLE
    // Parented to the window, so Qt deletes it together with the window. The object name lets it
    // be found with findChild.
    m_update_manager = new UpdateManager();
    m_update_manager->setParent(this);
    m_update_manager->setObjectName(QStringLiteral("update_manager"));
    connect(m_update_manager, &UpdateManager::update_available, this, &MainWindow::_on_update_available);
#else
    qCWarning(lc_main_window).noquote()
        << QStringLiteral("Update-System nicht verfügbar - fortfahren ohne Update-Funktionen");
#endif
    setWindowTitle(QStringLiteral("Quorvia"));
    // Runs before the window is first shown, so it opens at its saved place instead of jumping
    // there.
    _restore_window_geometry();
    apply_application_icon(this);
    _build_ui();
#ifdef UPDATE_SYSTEM_AVAILABLE
    // Started last, when the signal is connected and the widgets exist, so that an update found
    // early meets a finished window.
    m_update_manager->start_auto_check();
#endif
}

MainWindow::~MainWindow() = default;

// --- Construction -----------------------------------------------------------------------------

void MainWindow::_restore_window_geometry() {
    // restoreGeometry returns false for data it cannot use, so a damaged value falls through to
    // the default below, just like a missing one.
    const QVariant saved = window_settings().value(GEOMETRY_KEY);
    if (saved.isValid() && restoreGeometry(saved.toByteArray()))
        return;
    const QScreen* screen = QGuiApplication::primaryScreen();
    if (!screen)
        return;
    // The default leaves a tenth of the usable screen free on each side. For an area of 1920 x
    // 1040 at (0, 0) the window gets position (192, 104) and size 1536 x 832. The area's own x and
    // y are added because a panel or a second screen can move its origin away from zero.
    const QRect area = screen->availableGeometry();
    setGeometry(area.x() + area.width() / 10, area.y() + area.height() / 10, area.width() * 8 / 10,
                area.height() * 8 / 10);
}

void MainWindow::_save_window_geometry() {
    window_settings().setValue(GEOMETRY_KEY, saveGeometry());
}

// Creates the widgets in the order they depend on each other: the busy wait is passed to the view
// and the actions, and the menus connect straight to the view. The search bar joins the layout
// before the view and so stands above it. The window ends in the disconnected state, which is set
// after the menus, toolbar and search bar have filled the lists and pointers that the enable
// methods go through.
void MainWindow::_build_ui() {
    auto* central = new QWidget(this);
    setCentralWidget(central);
    auto* layout = new QVBoxLayout(central);
    m_busy = new BusyWait(this);
    m_view = new DirectoryView(m_busy, central);
    m_actions = new EntryActions(this, m_view, m_busy);
    m_dashboard = new DashboardWidget(m_view);
    m_dashboard->setObjectName(QStringLiteral("dashboard"));
    m_view->set_overview(m_dashboard, QStringLiteral("📊 Dashboard"));
    _create_menus();
    _create_toolbar();
    _create_search_bar(layout);
    layout->addWidget(m_view, 1);
    _create_status_bar();

    connect(m_view, &DirectoryView::status_message, this,
            [this](const QString& text) { statusBar()->showMessage(text); });
    connect(m_actions, &EntryActions::status_message, this,
            [this](const QString& text) { statusBar()->showMessage(text); });
    connect(m_view, &DirectoryView::entry_selected, this, &MainWindow::_on_entry_selected);
    // The view decides when a filter is in force. The button and the input follow this signal, so
    // they stay right however the filter was ended, and clear_search only has to ask the view.
    connect(m_view, &DirectoryView::filter_shown, this, [this](bool shown) {
        m_clear_search_button->setVisible(shown);
        if (!shown)
            m_filter_input->clear();
    });
    connect(m_view, &DirectoryView::context_menu_requested, this, &MainWindow::_show_context_menu);
    connect(m_view, &DirectoryView::entry_move_requested, m_actions, &EntryActions::move_entry_to);
    connect(m_view, &DirectoryView::member_add_requested, m_actions, &EntryActions::add_member);
    connect(m_view, &DirectoryView::lock_account_requested, m_actions, &EntryActions::lock_account);
    // An empty DN means no subtree was chosen and opens the operations as the menu entry does.
    // Otherwise the run gets an empty first argument and the DN below which it works.
    connect(m_actions, &EntryActions::bulk_operations_requested, this, [this](const QString& below_dn) {
        if (below_dn.isEmpty())
            _open_bulk_operations();
        else
            _run_bulk_operations({}, below_dn);
    });
    connect(m_dashboard, &DashboardWidget::user_search_requested, this, &MainWindow::_on_dashboard_search);
    // There is no client yet, so both groups of actions start disabled; connect_to_ldap and
    // _on_entry_selected enable them.
    enable_ldap_actions(false);
    enable_entry_actions(false);
    statusBar()->showMessage(QStringLiteral("Nicht verbunden"));
}

void MainWindow::_create_status_bar() {
    // The selected entry in a permanent part: hovering a menu replaces only the message.
    m_selection_label = new QLabel(this);
    m_selection_label->setObjectName(QStringLiteral("selection_label"));
    // A DN may contain characters that look like markup. With the label's default format Qt could
    // take such text for rich text and show it altered.
    m_selection_label->setTextFormat(Qt::PlainText);
    statusBar()->addPermanentWidget(m_selection_label);
    // Shown only while the message says something else, so the selection never stands twice.
    connect(statusBar(), &QStatusBar::messageChanged, m_selection_label, [this](const QString& message) {
        // Compares whole texts, so the label must hold exactly the string that _on_entry_selected
        // sends as the message. If the two wordings drift apart, the selection appears twice.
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
    // Fills the label at once instead of leaving it blank until the first tick. Without a client
    // this returns before it touches the dashboard.
    _update_connection_state();
}

// Runs on each timer tick and directly after connecting and disconnecting. It turns the client's
// state into the label and, when that state has changed, brings the dashboard into line. Without a
// client the state counts as Closed.
void MainWindow::_update_connection_state() {
    ConnectionState state = ConnectionState::Closed;
    QString reason;
    if (m_client) {
        // Comes before the state is read, so that a connection found closed by this check shows in
        // the same tick and not in the next one.
        m_client->check_connection();
        state = m_client->state();
        reason = m_client->state_reason();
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
    // Each state has its own text, so comparing texts is enough to detect a change without storing
    // the last state. It must be evaluated before setText overwrites the old text. Two states
    // sharing one text would hide the change between them.
    const bool changed = m_connection_label->text() != text;
    m_connection_label->setText(text);
    // Set on every call, also when the state is unchanged, so a new reason for the same loss still
    // reaches the tooltip. Any other state, or a loss without a reason, clears it.
    m_connection_label->setToolTip(
        state == ConnectionState::Lost && !reason.isEmpty()
            ? QStringLiteral("Grund: %1\nDie nächste Anfrage verbindet neu.").arg(reason)
            : QString());
    // Ticks without a change stop here; otherwise the dashboard would read its figures again at
    // every interval. Without a client, disconnect has emptied the dashboard itself.
    if (!changed || !m_client)
        return;
    // The dashboard shows what the connection shows: no old figures under a lost connection, and
    // fresh ones once it is back.
    if (state == ConnectionState::Lost)
        m_dashboard->show_offline(reason);
    else if (state == ConnectionState::Connected && m_was_lost)
        m_dashboard->refresh();
    // Remembers a loss across the reconnecting phase. Lost sets it, Reconnecting keeps it, and
    // Connected clears it after the refresh above has used it. So Lost, Reconnecting, Connected
    // refreshes the dashboard once, while Reconnecting without an earlier Lost leads to no
    // refresh. It must be updated after the test above, which needs the old value.
    m_was_lost = state == ConnectionState::Lost || (m_was_lost && state == ConnectionState::Reconnecting);
}

// Creates one menu action; an empty status tip, shortcut or icon name leaves that property unset.
// The caller connects the action and decides which list it joins.
QAction* MainWindow::_add_action(QMenu* menu, const QString& object_name, const QString& text,
                                 const QString& status_tip, const QKeySequence& shortcut,
                                 const QString& icon_name) {
    // The window is the parent, not the menu, so findChild on the window finds the action by its
    // object name, as _create_toolbar does.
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

// Besides building the menus, this sorts the actions by what they need. Those in m_ldap_actions
// follow the connection and those in m_entry_actions wait for a selected entry. An action in
// neither list stays enabled without a connection, so its handler can run while m_client is null.
// Each new action needs this choice, because the enable methods reach only the lists. A disabled
// action does not react to its shortcut either.
void MainWindow::_create_menus() {
    QMenuBar* bar = menuBar();

    QMenu* file_menu = bar->addMenu(QStringLiteral("&Datei"));
    file_menu->setObjectName(QStringLiteral("file_menu"));
    QAction* action = _add_action(file_menu, QStringLiteral("connect_action"), QStringLiteral("Verbinden..."),
                                  QStringLiteral("Mit LDAP-Server verbinden"),
                                  QKeySequence(QStringLiteral("Ctrl+N")), QStringLiteral("network-wired"));
    // Stays enabled while connected: connect_to_ldap closes the old connection itself before it
    // opens the next.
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
    connect(action, &QAction::triggered, this, &MainWindow::refresh_tree);
    m_ldap_actions.append(action);
    edit_menu->addSeparator();
    action =
        _add_action(edit_menu, QStringLiteral("add_entry_action"), QStringLiteral("Eintrag hinzufügen..."),
                    QStringLiteral("Neuen LDAP-Eintrag hinzufügen"),
                    QKeySequence(QStringLiteral("Ctrl+Shift+N")), QStringLiteral("list-add"));
    connect(action, &QAction::triggered, this, &MainWindow::_add_entry);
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
    connect(action, &QAction::triggered, this, &MainWindow::_edit_entry);
    m_entry_actions.append(action);
    action = _add_action(edit_menu, QStringLiteral("rename_entry_action"),
                         QStringLiteral("Eintrag &umbenennen..."),
                         QStringLiteral("Ausgewählten LDAP-Eintrag umbenennen"), QKeySequence(Qt::Key_F2));
    connect(action, &QAction::triggered, this, &MainWindow::_rename_entry);
    m_entry_actions.append(action);
    action = _add_action(edit_menu, QStringLiteral("delete_entry_action"), QStringLiteral("Eintrag löschen"),
                         QStringLiteral("Ausgewählten LDAP-Eintrag löschen"), QKeySequence(Qt::Key_Delete),
                         QStringLiteral("edit-delete"));
    connect(action, &QAction::triggered, this, &MainWindow::_delete_entry);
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
    // In neither list, so the import can be opened without a connection and its handler must cope
    // with a null client.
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
                         QStringLiteral("📊 Baum-&Spalten konfigurieren..."),
                         QStringLiteral("Spalten im LDAP-Baum anpassen"));
    connect(action, &QAction::triggered, this, &MainWindow::_configure_tree_columns);
    settings_menu->addSeparator();
    // Kept as a member because _toggle_theme rewrites its text and check mark. Both start from the
    // theme manager's present state, which may already be dark.
    m_theme_action =
        _add_action(settings_menu, QStringLiteral("theme_action"), get_theme_manager().toggle_action_text(),
                    QStringLiteral("Zwischen hellem und dunklem Erscheinungsbild wechseln"));
    m_theme_action->setCheckable(true);
    m_theme_action->setChecked(get_theme_manager().is_dark_mode());
    // Connected to triggered and not to toggled: triggered comes from the user, while toggled
    // would also fire on the setChecked call in _toggle_theme and switch the theme again.
    connect(m_theme_action, &QAction::triggered, this, &MainWindow::_toggle_theme);

    QMenu* view_menu = bar->addMenu(QStringLiteral("&Ansicht"));
    view_menu->setObjectName(QStringLiteral("view_menu"));
    action = _add_action(view_menu, QStringLiteral("expand_all_action"), QStringLiteral("Alle a&usklappen"),
                         QStringLiteral("Alle Einträge in der Baumansicht ausklappen"));
    connect(action, &QAction::triggered, m_view, &DirectoryView::expand_all);
    action = _add_action(view_menu, QStringLiteral("collapse_all_action"), QStringLiteral("Alle ei&nklappen"),
                         QStringLiteral("Alle Einträge in der Baumansicht einklappen"));
    connect(action, &QAction::triggered, m_view, &DirectoryView::collapse_all);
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
                         QStringLiteral("📦 Sc&hema-Browser..."),
                         QStringLiteral("LDAP-Schema durchsuchen (Objektklassen, Attribute)"));
    connect(action, &QAction::triggered, this, &MainWindow::_open_schema_browser);
    m_ldap_actions.append(action);
    action = _add_action(view_menu, QStringLiteral("server_stats_action"),
                         QStringLiteral("📊 Server-S&tatistiken..."),
                         QStringLiteral("Server-Informationen und Statistiken anzeigen"));
    connect(action, &QAction::triggered, this, &MainWindow::_open_server_stats);
    m_ldap_actions.append(action);
    action = _add_action(view_menu, QStringLiteral("dashboard_action"), QStringLiteral("📊 &Dashboard"),
                         QStringLiteral("Dashboard mit Server-Übersicht anzeigen"),
                         QKeySequence(QStringLiteral("Ctrl+D")));
    // Left out of m_ldap_actions on purpose of use: _show_dashboard works without a connection and
    // then merely skips the refresh.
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
    // The triggered signal carries a checked flag, which a direct connection could pass on as the
    // argument; the lambda makes sure the call gets a fixed true.
    connect(action, &QAction::triggered, this, [this] { m_update_manager->check_for_updates(true); });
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

    // The buttons do what a menu entry does; their tips name its shortcut ("Aktualisieren (F5)").
    auto add = [this, toolbar](const QString& object_name, const QString& text, const QIcon& icon,
                               const QString& menu_action) {
        auto* action = new QAction(icon, text, this);
        action->setObjectName(object_name);
        // Finds the menu action by object name, so the menus must have been created first. A name
        // that matches nothing gives a null pointer and a tip without a shortcut, with no other
        // sign of the mistake. The toolbar's own names carry a "toolbar_" prefix and so cannot be
        // found in place of the menu's.
        const QAction* twin = findChild<QAction*>(menu_action);
        const QString keys = twin ? german_shortcut(twin->shortcut()) : QString();
        action->setToolTip(keys.isEmpty() ? text : QStringLiteral("%1 (%2)").arg(text, keys));
        toolbar->addAction(action);
        return action;
    };
    QAction* action = add(
        QStringLiteral("toolbar_connect_action"), QStringLiteral("Verbinden"),
        QIcon::fromTheme(QStringLiteral("network-wired"), QIcon::fromTheme(QStringLiteral("network-server"))),
        QStringLiteral("connect_action"));
    connect(action, &QAction::triggered, this, &MainWindow::open_connection_dialog);
    action = add(QStringLiteral("toolbar_refresh_action"), QStringLiteral("Aktualisieren"),
                 QIcon::fromTheme(QStringLiteral("view-refresh")), QStringLiteral("refresh_action"));
    connect(action, &QAction::triggered, this, &MainWindow::refresh_tree);
    // A toolbar button is an action of its own, not the menu's, so it has to join the same list as
    // its twin or it would stay enabled after a disconnect.
    m_ldap_actions.append(action);
    toolbar->addSeparator();
    action = add(QStringLiteral("toolbar_add_action"), QStringLiteral("Hinzufügen"),
                 QIcon::fromTheme(QStringLiteral("list-add")), QStringLiteral("add_entry_action"));
    connect(action, &QAction::triggered, this, &MainWindow::_add_entry);
    m_ldap_actions.append(action);
    action = add(QStringLiteral("toolbar_edit_action"), QStringLiteral("Bearbeiten"),
                 QIcon::fromTheme(QStringLiteral("document-edit"),
                                  QIcon::fromTheme(QStringLiteral("document-properties"))),
                 QStringLiteral("edit_entry_action"));
    connect(action, &QAction::triggered, this, &MainWindow::_edit_entry);
    m_entry_actions.append(action);
    action = add(QStringLiteral("toolbar_delete_action"), QStringLiteral("Löschen"),
                 QIcon::fromTheme(QStringLiteral("edit-delete")), QStringLiteral("delete_entry_action"));
    connect(action, &QAction::triggered, this, &MainWindow::_delete_entry);
    m_entry_actions.append(action);
}

void MainWindow::_create_search_bar(QVBoxLayout* layout) {
    auto* row = new QHBoxLayout();
    row->addWidget(new QLabel(QStringLiteral("LDAP-Filter:"), this));

    m_filter_input = new QLineEdit(this);
    m_filter_input->setObjectName(QStringLiteral("filter_input"));
    m_filter_input->setPlaceholderText(QStringLiteral("(objectClass=*) - Leer lassen für erweiterte Suche"));
    // The input itself is not disabled while there is no connection, so Enter can start a search
    // when the button cannot. filter_search therefore checks for the client again.
    connect(m_filter_input, &QLineEdit::returnPressed, this, &MainWindow::search);
    row->addWidget(m_filter_input, 1);

    m_search_button = new QPushButton(QStringLiteral("Suchen"), this);
    m_search_button->setObjectName(QStringLiteral("search_button"));
    m_search_button->setEnabled(false);
    connect(m_search_button, &QPushButton::clicked, this, &MainWindow::search);
    row->addWidget(m_search_button);

    m_adv_search_button = new QPushButton(QStringLiteral("Erweitert..."), this);
    m_adv_search_button->setObjectName(QStringLiteral("adv_search_button"));
    m_adv_search_button->setEnabled(false);
    connect(m_adv_search_button, &QPushButton::clicked, this, &MainWindow::advanced_search);
    row->addWidget(m_adv_search_button);

    m_clear_search_button = new QPushButton(QStringLiteral("✕ Suche beenden"), this);
    m_clear_search_button->setObjectName(QStringLiteral("clear_search_button"));
    m_clear_search_button->setToolTip(QStringLiteral("Zurück zur normalen Baumansicht"));
    m_clear_search_button->setStyleSheet(CLEAR_SEARCH_STYLE);
    // Hidden until the view reports a filter through filter_shown.
    m_clear_search_button->hide();
    connect(m_clear_search_button, &QPushButton::clicked, this, &MainWindow::clear_search);
    row->addWidget(m_clear_search_button);

    layout->addLayout(row);
}

// --- State of the actions and messages --------------------------------------------------------

void MainWindow::enable_ldap_actions(bool enabled) {
    for (QAction* action : std::as_const(m_ldap_actions))
        action->setEnabled(enabled);
    // The two search buttons are widgets, not actions, and so cannot stand in the list. The null
    // tests allow a call before the search bar has been created.
    if (m_search_button)
        m_search_button->setEnabled(enabled);
    if (m_adv_search_button)
        m_adv_search_button->setEnabled(enabled);
}

void MainWindow::enable_entry_actions(bool enabled) {
    for (QAction* action : std::as_const(m_entry_actions))
        action->setEnabled(enabled);
}

void MainWindow::show_error(const QString& message) {
    report_failure(this, message);
}

void MainWindow::show_info(const QString& message) {
    prompts().information(this, QStringLiteral("Information"), message);
}

// Tests only whether a client exists, not whether its connection is alive. A lost connection
// passes, since the next request is what reconnects it. The user has been told by the time this
// returns false, so callers simply stop.
bool MainWindow::_require_connection() {
    if (m_client)
        return true;
    show_error(NO_CONNECTION);
    return false;
}

// Returns the view's current DN, or nothing after telling the user to choose an entry. Callers
// need no message of their own; an empty hint stands for the general wording.
std::optional<QString> MainWindow::_chosen_entry(const QString& hint) {
    const QString dn = m_view->current_dn();
    if (!dn.isEmpty())
        return dn;
    show_info(hint.isEmpty() ? QStringLiteral("Bitte wählen Sie zuerst einen Eintrag aus.") : hint);
    return std::nullopt;
}

void MainWindow::_show_selection(const QString& dn) {
    m_selection_label->setText(dn.isEmpty() ? QString() : QStringLiteral("Ausgewählter Eintrag: %1").arg(dn));
    m_selection_label->setToolTip(dn);
    // Needed besides the messageChanged handler: the label's text changes here without a new
    // message, so no signal may come to settle whether both now say the same.
    m_selection_label->setVisible(statusBar()->currentMessage() != m_selection_label->text());
}

void MainWindow::_on_entry_selected(const QString& dn) {
    // The label gets its new text before the message is shown, because the messageChanged handler
    // compares the message with the label and would otherwise see the previous entry. An empty DN
    // ends after this step and leaves the message and the entry actions as they are; _chosen_entry
    // then catches a command without an entry.
    _show_selection(dn);
    if (dn.isEmpty())
        return;
    statusBar()->showMessage(QStringLiteral("Ausgewählter Eintrag: %1").arg(dn));
    enable_entry_actions(true);
}

// --- Connection and tree ----------------------------------------------------------------------

void MainWindow::_toggle_theme() {
    ThemeManager& themes = get_theme_manager();
    themes.toggle_theme();
    m_theme_action->setText(themes.toggle_action_text());
    // Clicking has already flipped the check mark; setting it from the theme manager keeps it on
    // the theme really in force.
    m_theme_action->setChecked(themes.is_dark_mode());
}

void MainWindow::show_about() {
    // The text is shown as HTML, so the version is escaped before it is inserted.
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
    qCInfo(lc_main_window).noquote()
        << QStringLiteral("Update verfügbar: Version %1").arg(update_info.value("version").toString());
    m_update_manager->show_update_dialog(update_info, this);
}

void MainWindow::_open_update_settings() {
    UpdateSettingsDialog dialog(m_update_manager, this);
    prompts().run_dialog(dialog);
}
#endif

void MainWindow::closeEvent(QCloseEvent* event) {
    // Has to be done here as well as in disconnect: during a connection attempt m_client is still
    // null, so the call below is skipped and the wait would go on.
    m_busy->cancel();
    _save_window_geometry();
#ifdef UPDATE_SYSTEM_AVAILABLE
    m_update_manager->stop_auto_check();
#endif
    // Closes the connection in an orderly way and detaches the view, the actions and the dashboard
    // while all of them still exist.
    if (m_client)
        disconnect();
    event->accept();
}

// --- Connection -----------------------------------------------------------------------------------

void MainWindow::open_connection_dialog() {
    // Cancelling the dialog leaves a present connection untouched, since the old one is closed in
    // connect_to_ldap and not here.
    ConnectionDialog dialog(this);
    if (prompts().run_dialog(dialog) == QDialog::Accepted)
        connect_to_ldap(dialog.get_connection_params());
}

// Returns true once the new client has been handed to the view, the actions and the dashboard. The
// old connection is closed before the attempt starts, so a cancelled or failed attempt leaves the
// window disconnected and not back on the former server.
bool MainWindow::connect_to_ldap(const ConnectionParams& connection_params) {
    if (m_client)
        disconnect();
    try {
        // Connecting may take up to three time-outs: it runs in the background while the window
        // repaints and offers "Abbrechen".
        const std::optional<std::shared_ptr<LDAPClient>> client = m_busy->call(
            QStringLiteral("Verbinde mit %1...").arg(connection_params.server),
            [connection_params](const BackgroundTask::Job& job) {
                // Runs in the background with its own copy of the parameters. The stop token lets
                // a cancel reach the client while it is still being constructed. An exception
                // thrown here is expected by the handlers below, which the wait therefore has to
                // pass on.
                return std::make_shared<LDAPClient>(connection_params, ClientTiming{}, job.stop_token());
            });
        // An empty optional means the user cancelled, which is no failure: a status message is
        // enough and no error is reported.
        if (!client) {
            statusBar()->showMessage(QStringLiteral("Verbindungsaufbau abgebrochen"));
            return false;
        }
        m_client = *client;
        // Cleared before the update on the next line. A loss left over from the previous
        // connection would otherwise refresh the dashboard before it has received the new client.
        m_was_lost = false;
        _update_connection_state();
        m_base_dn = connection_params.base_dn;
        // Without a base DN the server names its own: the first naming context of its root DSE.
        QString base_notice;
        if (m_base_dn.isEmpty()) {
            const QStringList contexts = entry_rules::naming_contexts(m_client->root_dse());
            if (!contexts.isEmpty()) {
                // The first context is used and the others are only named. For the contexts
                // "dc=a", "dc=b" and "cn=c" the base becomes "dc=a" and the notice lists "dc=b;
                // cn=c". If the server names none, the base stays empty and no notice is made.
                m_base_dn = contexts.first();
                base_notice =
                    contexts.size() == 1
                        ? QStringLiteral(
                              "Kein Basis-DN angegeben - verwende den Namenskontext des Servers: %1")
                              .arg(m_base_dn)
                        : QStringLiteral("Kein Basis-DN angegeben - verwende %1 (weitere Namenskontexte: %2)")
                              .arg(m_base_dn, contexts.mid(1).join(QStringLiteral("; ")));
                qCInfo(lc_main_window).noquote() << base_notice;
            }
        }
        // The view and the actions get the client before their commands are enabled and before the
        // tree is read, both of which depend on it.
        m_view->set_connection(m_client, m_base_dn);
        m_actions->set_client(m_client);
        statusBar()->showMessage(QStringLiteral("Verbunden mit %1 als %2")
                                     .arg(connection_params.server, connection_params.username));
        enable_ldap_actions(true);
        refresh_tree();
        // The tree first: the dashboard's counts read the whole directory too.
        m_dashboard->set_connection(m_client, m_base_dn);
        // The notice replaces only the message of a successful refresh, so that a failure reported
        // by the tree stays readable. The comparison needs the exact wording of that message; if
        // it changes, the notice no longer appears in the status bar, though it is still logged.
        if (!base_notice.isEmpty() &&
            statusBar()->currentMessage() == QLatin1String("LDAP-Baum erfolgreich aktualisiert."))
            statusBar()->showMessage(base_notice);
        return true;
    } catch (const LDAPTimeoutError& error) {
        // Handlers are tried from top to bottom, so a more specific error type must stand above
        // any type it derives from, and std::exception has to stay last.
        report_failure(this, QStringLiteral("Verbindungs-Timeout:\n\n%1").arg(error.message()),
                       QStringLiteral("Verbindungs-Timeout: %1").arg(error.message()));
    } catch (const LDAPAuthenticationError& error) {
        report_failure(this, QStringLiteral("Authentifizierung fehlgeschlagen:\n\n%1").arg(error.message()),
                       QStringLiteral("Authentifizierungsfehler: %1").arg(error.message()));
    } catch (const LDAPConnectionError& error) {
        report_failure(this, QStringLiteral("Verbindungsfehler:\n\n%1").arg(error.message()),
                       QStringLiteral("Verbindungsfehler: %1").arg(error.message()));
    } catch (const std::exception& error) {
        report_failure(this, QStringLiteral("Unerwarteter Fehler:\n\n%1").arg(error_message(error)),
                       QStringLiteral("Verbindungsfehler: %1").arg(error_message(error)));
    }
    return false;
}

// Brings the window back to its unconnected state and may be called without a client. A running
// wait is cancelled first, so that its work does not go on against a connection about to be
// closed.
void MainWindow::disconnect() {
    m_busy->cancel();
    if (m_client) {
        try {
            m_client->disconnect();
        } catch (const std::exception& error) {
            // A failing disconnect is only logged. The steps below must run all the same, or the
            // window would keep offering commands on a client it has given up.
            qCCritical(lc_main_window).noquote()
                << QStringLiteral("Fehler beim Trennen der Verbindung: %1").arg(error_message(error));
        }
        // Drops just this window's reference. The view and the actions are given a null client
        // below, and a background job that holds its own reference can keep the client alive until
        // it ends.
        m_client.reset();
    }
    m_base_dn.clear();
    m_view->set_connection(nullptr, QString());
    m_actions->set_client(nullptr);
    // Cleared explicitly, because _update_connection_state returns before its dashboard part when
    // there is no client.
    m_dashboard->clear();
    statusBar()->showMessage(QStringLiteral("Nicht verbunden"));
    enable_ldap_actions(false);
    enable_entry_actions(false);
    // Shows the closed state immediately rather than at the next tick, and comes after the reset
    // because it reads m_client.
    _update_connection_state();
}

void MainWindow::refresh_tree() {
    m_view->refresh_tree();
}

// --- Search bar ---------------------------------------------------------------------------------

void MainWindow::search() {
    // Blank input counts as empty and opens the advanced search; any other text goes to the view
    // as a filter, without its outer spaces.
    const QString text = m_filter_input->text().trimmed();
    if (text.isEmpty())
        advanced_search();
    else
        filter_search(text);
}

void MainWindow::filter_search(const QString& search_filter) {
    if (_require_connection())
        m_view->filter_search(search_filter);
}

void MainWindow::clear_search() {
    m_view->clear_search();
}

void MainWindow::_on_dashboard_search(const QString& filter) {
    // Returns silently, unlike filter_search, which reports a missing connection as an error.
    if (!is_connected())
        return;
    // The filter goes through the input field, so the user sees what was searched and can change
    // it. search reads it back from there, hence this order. The details are brought up last, as
    // the dashboard would otherwise still cover the result.
    m_filter_input->setText(filter);
    search();
    m_view->show_details();
}

void MainWindow::_show_dashboard() {
    // The page is shown even without a connection; only the reading of new figures needs one.
    m_view->show_overview();
    if (is_connected())
        m_dashboard->refresh();
}

// --- The chosen entry ---------------------------------------------------------------------------

void MainWindow::_add_entry() {
    // Checked before the selection, so that a user without a connection is told about that and not
    // asked to choose an entry from an empty tree.
    if (!_require_connection())
        return;
    if (const std::optional<QString> dn =
            _chosen_entry(QStringLiteral("Bitte wählen Sie zuerst einen übergeordneten Eintrag aus.")))
        m_actions->add_entry(*dn);
}

void MainWindow::_edit_entry() {
    // No connection check here or in the similar commands below: their actions are enabled by a
    // selection and disabled again by disconnect.
    if (const std::optional<QString> dn = _chosen_entry())
        m_actions->edit_entry(*dn);
}

void MainWindow::_rename_entry() {
    if (const std::optional<QString> dn = _chosen_entry())
        m_actions->rename_entry(*dn);
}

void MainWindow::_delete_entry() {
    if (const std::optional<QString> dn = _chosen_entry())
        m_actions->delete_entry(*dn);
}

void MainWindow::_toggle_current_favorite() {
    if (const std::optional<QString> dn = _chosen_entry())
        m_actions->toggle_favorite(*dn);
}

void MainWindow::_open_entry_history() {
    if (const std::optional<QString> dn = _chosen_entry())
        m_actions->show_history(*dn);
}

void MainWindow::_create_user_from_template() {
    if (!_require_connection())
        return;
    const QString dn = m_view->current_dn();
    // Without a selection the user is created from the base DN, so this command works right after
    // connecting, where _add_entry would ask for a parent entry.
    m_actions->create_user_from_template(dn.isEmpty() ? m_base_dn : dn);
}

void MainWindow::_show_context_menu(const QString& dn, const QPoint& global_position) {
    // A null menu means there is nothing to offer for this DN. exec blocks until the menu is
    // closed, and the unique_ptr then deletes it, so the menu outlives the choice made in it.
    if (const std::unique_ptr<QMenu> menu = m_actions->context_menu(dn))
        menu->exec(global_position);
}
