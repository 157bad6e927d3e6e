#include "ui/main_window.h"

#include "config.h"
#include "ldap/account_rules.h"
#include "ldap/client.h"
#include "ldap/dn.h"
#include "ldap/models.h"
#include "ui/breadcrumb_widget.h"
#include "ui/connection_dialog.h"
#include "ui/dashboard.h"
#include "ui/detail_tabs.h"
#include "ui/export_dialog.h"
#include "ui/ldap_tree_widget.h"
#include "ui/ldif_import_dialog.h"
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
#include <QToolBar>
#include <QVBoxLayout>

#include <algorithm>

namespace {
Q_LOGGING_CATEGORY(lc, "ui.main_window")

const QString NO_CONNECTION = QStringLiteral("Keine aktive Verbindung zum LDAP-Server.");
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

QString error_text(const std::exception& error) {
    return QString::fromUtf8(error.what());
}

// An attribute as the server spells it, else in any letter case.
const LdapValues* find_attribute(const AttributeMap& attributes, const QString& name) {
    if (const LdapValues* values = attributes.find(name))
        return values;
    return attributes.find_ci(name);
}

const LdapValues* object_class_values(const AttributeMap& attributes) {
    static const QString name = QStringLiteral("objectClass");
    return find_attribute(attributes, name);
}

QStringList lower_case_classes(const LdapValues* values) {
    QStringList classes;
    if (values) {
        classes.reserve(values->size());
        for (const LdapValue& value : *values)
            classes.append(value.to_text().toLower());
    }
    return classes;
}

QString item_dn(const QTreeWidgetItem* item) {
    const QString dn = item->data(0, LdapTreeWidget::DN_ROLE).toString();
    return dn.isEmpty() ? item->text(0) : dn;
}

QString display_name(const QString& dn, const AttributeMap& attributes, const QStringList& classes) {
    const QString rdn = first_rdn(dn);
    const qsizetype equals = rdn.indexOf(QLatin1Char('='));
    if (equals < 0)
        return dn;
    const QStringView rdn_attribute = QStringView(rdn).left(equals);
    QString text = rdn.mid(equals + 1);

    const auto has = [&classes](const char* name) { return classes.contains(QLatin1String(name)); };
    const bool user = has("inetorgperson") || has("posixaccount");
    const QString uid = user ? attributes.first_text(QStringLiteral("uid")) : QString();
    if (!uid.isEmpty()) {
        text = uid;
    } else if (rdn_attribute.compare(QLatin1String("ou"), Qt::CaseInsensitive) == 0 ||
               rdn_attribute.compare(QLatin1String("dc"), Qt::CaseInsensitive) == 0) {
        const QString description = attributes.first_text(QStringLiteral("description"));
        if (!description.isEmpty())
            text = QStringLiteral("%1 (%2)").arg(text, description);
    }

    if (has("organizationalunit"))
        return QStringLiteral("📁 ") + text;
    if (has("posixgroup") || has("groupofnames") || has("groupofuniquenames"))
        return QStringLiteral("👥 ") + text;
    if (user)
        return QStringLiteral("👤 ") + text;
    if (has("organization"))
        return QStringLiteral("🏢 ") + text;
    if (has("dcobject") || has("domain"))
        return QStringLiteral("🌐 ") + text;
    if (has("simplesecurityobject"))
        return QStringLiteral("🔑 ") + text;
    return text;
}

// The name under which an entry is recorded in the recent list and the favourites.
QString entry_name(const QString& dn, const AttributeMap& attributes) {
    for (const char* attribute : {"cn", "uid", "ou", "dc", "displayName"})
        if (const LdapValues* values = attributes.find(QString::fromLatin1(attribute));
            values && !values->isEmpty())
            return values->first().to_text();
    const QString rdn = first_rdn(dn);
    const qsizetype equals = rdn.lastIndexOf(QLatin1Char('='));
    return equals < 0 ? dn : rdn.mid(equals + 1);
}

QString value_text(const LdapValue& value) {
    return value.is_bytes() ? QStringLiteral("[Binärdaten]") : value.to_text();
}

// A configured column beyond the first: "_name" as a plain name, objectClass as the classes the
// drop rules read, any other attribute with its first two values.
QString column_text(const QString& attribute, const QString& dn, const AttributeMap& attributes,
                    const QStringList& object_classes) {
    if (attribute.compare(QLatin1String("objectClass"), Qt::CaseInsensitive) == 0)
        return object_classes.join(QLatin1Char(','));
    if (attribute == QLatin1String("_name")) {
        for (const char* name : {"displayName", "cn", "uid", "ou", "o"})
            if (const LdapValues* values = find_attribute(attributes, QString::fromLatin1(name));
                values && !values->isEmpty())
                return value_text(values->first());
        const QString rdn = dn.section(QLatin1Char(','), 0, 0);
        const qsizetype equals = rdn.indexOf(QLatin1Char('='));
        return equals < 0 ? dn : rdn.mid(equals + 1);
    }
    const LdapValues* values = find_attribute(attributes, attribute);
    if (!values)
        return {};
    QStringList parts;
    for (qsizetype i = 0; i < values->size() && i < 2; ++i)
        parts.append(value_text(values->at(i)));
    return parts.join(QStringLiteral(", "));
}

QTreeWidgetItem* make_tree_item(const LDAPEntry& node, const QStringList& columns) {
    auto* item = new QTreeWidgetItem();
    const LdapValues* class_values = object_class_values(node.attributes);
    QStringList object_classes;
    if (class_values) {
        object_classes.reserve(class_values->size());
        for (const LdapValue& value : *class_values)
            object_classes.append(value.to_text());
    }
    QStringList lower_classes = object_classes;
    for (QString& name : lower_classes)
        name = name.toLower();

    item->setText(0, display_name(node.dn, node.attributes, lower_classes));
    for (qsizetype column = 1; column < columns.size(); ++column)
        item->setText(int(column), column_text(columns[column], node.dn, node.attributes, object_classes));
    item->setData(0, LdapTreeWidget::DN_ROLE, node.dn);
    item->setData(0, LdapTreeWidget::OBJECT_CLASSES_ROLE, object_classes);
    item->setToolTip(0, node.dn);
    return item;
}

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
    enable_ldap_actions(false);
    enable_entry_actions(false);
    statusBar()->showMessage(QStringLiteral("Nicht verbunden"));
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
    ldap_tree->setColumnWidth(0, 400);
    ldap_tree->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(ldap_tree, &QWidget::customContextMenuRequested, this, &MainWindow::show_context_menu);
    connect(ldap_tree, &QTreeWidget::itemClicked, this, &MainWindow::on_tree_item_clicked);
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

// --- Connection and tree ----------------------------------------------------------------------

void MainWindow::open_connection_dialog() {
    ConnectionDialog dialog(this);
    if (dialog.exec() == QDialog::Accepted)
        connect_to_ldap(dialog.get_connection_params());
}

bool MainWindow::connect_to_ldap(const ConnectionParams& connection_params) {
    if (ldap_client)
        disconnect();
    try {
        ldap_client = std::make_shared<LDAPClient>(connection_params);
        is_connected = true;
        current_base_dn = connection_params.base_dn;
        statusBar()->showMessage(QStringLiteral("Verbunden mit %1 als %2")
                                     .arg(connection_params.server, connection_params.username));
        enable_ldap_actions(true);
        dashboard->set_connection(ldap_client, current_base_dn);
        refresh_tree();
        return true;
    } catch (const LDAPTimeoutError& error) {
        qCCritical(lc).noquote() << QStringLiteral("Verbindungs-Timeout: %1").arg(error.message());
        _error_box(QStringLiteral("Verbindungs-Timeout:\n\n%1").arg(error.message()));
    } catch (const LDAPAuthenticationError& error) {
        qCCritical(lc).noquote() << QStringLiteral("Authentifizierungsfehler: %1").arg(error.message());
        _error_box(QStringLiteral("Authentifizierung fehlgeschlagen:\n\n%1").arg(error.message()));
    } catch (const LDAPConnectionError& error) {
        qCCritical(lc).noquote() << QStringLiteral("Verbindungsfehler: %1").arg(error.message());
        _error_box(QStringLiteral("Verbindungsfehler:\n\n%1").arg(error.message()));
    } catch (const std::exception& error) {
        qCCritical(lc).noquote() << QStringLiteral("Verbindungsfehler: %1").arg(error_text(error));
        _error_box(QStringLiteral("Unerwarteter Fehler:\n\n%1").arg(error_text(error)));
    }
    is_connected = false;
    ldap_client.reset();
    enable_ldap_actions(false);
    return false;
}

void MainWindow::disconnect() {
    if (ldap_client) {
        try {
            ldap_client->disconnect();
        } catch (const std::exception& error) {
            qCCritical(lc).noquote()
                << QStringLiteral("Fehler beim Trennen der Verbindung: %1").arg(error_text(error));
        }
        ldap_client.reset();
    }
    is_connected = false;
    current_base_dn.clear();
    ldap_tree->clear();
    detail_tabs->clear();
    dashboard->clear();
    statusBar()->showMessage(QStringLiteral("Nicht verbunden"));
    enable_ldap_actions(false);
    enable_entry_actions(false);
}

void MainWindow::refresh_tree(const QString& include_entry_dn) {
    if (!is_connected || !ldap_client)
        return;
    statusBar()->showMessage(QStringLiteral("Aktualisiere LDAP-Baum..."));
    try {
        QList<EntryRecord> records = ldap_client->search(current_base_dn, QStringLiteral("(objectClass=*)"),
                                                         std::nullopt, QStringLiteral("subtree"));
        // The server stops at its size limit and still hands over what it sent: say so.
        const bool cut_at_size_limit =
            ldap_client->last_result().description == QLatin1String("sizeLimitExceeded");
        const qsizetype arrived = records.size();

        if (!include_entry_dn.isEmpty() &&
            std::none_of(records.cbegin(), records.cend(), [&include_entry_dn](const EntryRecord& record) {
                return record.dn == include_entry_dn;
            })) {
            QString dn = include_entry_dn;
            while (!dn.isEmpty()) {
                QList<EntryRecord> found = ldap_client->search(dn, QStringLiteral("(objectClass=*)"),
                                                               std::nullopt, QStringLiteral("base"));
                if (found.isEmpty())
                    break;
                records.append(std::move(found.first()));
                const DnSplit split = split_dn(dn);
                dn = split.has_parent ? split.parent_dn : QString();
            }
        }

        _fill_tree(std::move(records));

        if (cut_at_size_limit) {
            const QString notice =
                QStringLiteral(
                    "LDAP-Baum unvollständig geladen: Größenlimit des Servers erreicht (%1 Einträge).")
                    .arg(arrived);
            qCWarning(lc).noquote() << notice;
            statusBar()->showMessage(notice);
        } else {
            statusBar()->showMessage(QStringLiteral("LDAP-Baum erfolgreich aktualisiert."));
        }
    } catch (const std::exception& error) {
        show_error(QStringLiteral("Fehler beim Aktualisieren des LDAP-Baums: %1").arg(error_text(error)));
    }
}

void MainWindow::_fill_tree(QList<EntryRecord>&& records) {
    LDAPTree tree(current_base_dn);
    tree.build_from_ldap_results(std::move(records));

    const QStringList columns = ldap_tree->column_attributes();
    LdapTreeWidget::ItemIndex index;
    index.by_dn.reserve(tree.entries_by_dn.size());
    QList<QTreeWidgetItem*> top_level;
    top_level.reserve(tree.root_entries.size());

    // One pass in pre-order: every node becomes one item, attached to its detached parent.
    struct Pending {
        const LDAPEntry* node;
        QTreeWidgetItem* parent;
    };
    QList<Pending> stack;
    for (qsizetype i = tree.root_entries.size() - 1; i >= 0; --i)
        stack.append({tree.root_entries[i], nullptr});
    while (!stack.isEmpty()) {
        const Pending pending = stack.takeLast();
        QTreeWidgetItem* item = make_tree_item(*pending.node, columns);
        if (pending.parent)
            pending.parent->addChild(item);
        else
            top_level.append(item);
        index.add(item);
        const QList<LDAPEntry*>& children = pending.node->children;
        for (qsizetype i = children.size() - 1; i >= 0; --i)
            stack.append({children[i], item});
    }
    ldap_tree->replace_items(top_level, std::move(index));
}

QString MainWindow::tree_display_name(const QString& dn, const AttributeMap& attributes) {
    return display_name(dn, attributes, lower_case_classes(object_class_values(attributes)));
}

void MainWindow::on_tree_item_clicked(QTreeWidgetItem* item, int column) {
    Q_UNUSED(column)
    if (!item)
        return;
    detail_tabs->clear();
    const QString dn = item_dn(item);
    statusBar()->showMessage(QStringLiteral("Ausgewählter Eintrag: %1").arg(dn));
    breadcrumb->set_dn(dn);
    enable_entry_actions(true);
    try {
        if (!ldap_client)
            throw LDAPConnectionError(NO_CONNECTION);
        const std::optional<EntryRecord> entry = ldap_client->get_entry(dn);
        if (!entry) {
            show_error(QStringLiteral("Eintrag nicht gefunden: %1").arg(dn));
            return;
        }
        show_entry_attributes(*entry);
        _add_to_recent(dn, entry);
    } catch (const std::exception& error) {
        show_error(QStringLiteral("Fehler beim Laden der Attribute: %1").arg(error_text(error)));
    }
}

void MainWindow::_on_tree_item_double_clicked(QTreeWidgetItem* item, int column) {
    Q_UNUSED(column)
    if (!item || clear_search_button->isHidden())
        return;
    const QString dn = item->data(0, LdapTreeWidget::DN_ROLE).toString();
    if (dn.isEmpty())
        return;
    filter_input->clear();
    clear_search_button->hide();
    refresh_tree();
    navigate_to_entry(dn);
    statusBar()->showMessage(QStringLiteral("Navigiert zu: %1").arg(dn));
}

void MainWindow::show_entry_attributes(const EntryRecord& entry) {
    statusBar()->showMessage(QStringLiteral("Ausgewählter Eintrag: %1").arg(entry.dn));
    enable_entry_actions(true);
    detail_tabs->show_entry(entry);
    // A chosen entry is what the user wants to see, even while the dashboard is in front.
    right_tabs->setCurrentIndex(1);
}

void MainWindow::_add_to_recent(const QString& dn, const std::optional<EntryRecord>& entry) {
    if (!entry)
        return;
    const AttributeMap& attributes = entry->attributes;
    const QStringList classes = lower_case_classes(object_class_values(attributes));
    const auto has = [&classes](const char* name) { return classes.contains(QLatin1String(name)); };
    QString type = QStringLiteral("entry");
    if (has("inetorgperson") || has("posixaccount") || has("person"))
        type = QStringLiteral("user");
    else if (has("groupofnames") || has("groupofuniquenames") || has("posixgroup"))
        type = QStringLiteral("group");
    else if (has("organizationalunit"))
        type = QStringLiteral("ou");
    else if (has("dcobject") || has("domain"))
        type = QStringLiteral("dc");

    const QString name = entry_name(dn, attributes);
    try {
        recent_favorites->add_recent_entry(dn, name, type);
    } catch (const std::exception& error) {
        qCCritical(lc).noquote()
            << QStringLiteral("Fehler beim Speichern des Verlaufs: %1").arg(error_text(error));
    }
}

// --- Entry actions ----------------------------------------------------------------------------

void MainWindow::show_context_menu(const QPoint& position) {
    Q_UNUSED(position)
}

void MainWindow::add_entry(QTreeWidgetItem* parent_item) {
    Q_UNUSED(parent_item)
}

void MainWindow::edit_entry(QTreeWidgetItem* item) {
    Q_UNUSED(item)
}

void MainWindow::delete_entry(QTreeWidgetItem* item) {
    Q_UNUSED(item)
}

void MainWindow::_toggle_favorite_of(const QString& dn) {
    if (!ldap_client)
        throw LDAPConnectionError(NO_CONNECTION);
    const std::optional<EntryRecord> entry = ldap_client->get_entry(dn);
    if (!entry)
        return;
    const AttributeMap& attributes = entry->attributes;
    const QStringList classes = lower_case_classes(object_class_values(attributes));
    const auto has = [&classes](const char* name) { return classes.contains(QLatin1String(name)); };
    QString type = QStringLiteral("entry");
    if (has("inetorgperson") || has("posixaccount") || has("person"))
        type = QStringLiteral("user");
    else if (has("groupofnames") || has("groupofuniquenames") || has("posixgroup"))
        type = QStringLiteral("group");
    const QString name = entry_name(dn, attributes);
    if (recent_favorites->toggle_favorite(dn, name, type))
        statusBar()->showMessage(QStringLiteral("⭐ Zu Favoriten hinzugefügt: %1").arg(name));
    else
        statusBar()->showMessage(QStringLiteral("Aus Favoriten entfernt: %1").arg(name));
}

void MainWindow::_toggle_entry_favorite(const QString& dn) {
    try {
        _toggle_favorite_of(dn);
    } catch (const std::exception& error) {
        qCCritical(lc).noquote() << QStringLiteral("Fehler beim Toggle-Favoriten: %1").arg(error_text(error));
    }
}

void MainWindow::_toggle_current_favorite() {
    QTreeWidgetItem* item = ldap_tree->currentItem();
    if (!item) {
        show_info(QStringLiteral("Bitte wählen Sie zuerst einen Eintrag aus."));
        return;
    }
    const QString dn = item->data(0, LdapTreeWidget::DN_ROLE).toString();
    if (dn.isEmpty())
        return;
    try {
        _toggle_favorite_of(dn);
    } catch (const std::exception& error) {
        show_error(QStringLiteral("Fehler: %1").arg(error_text(error)));
    }
}

// --- Account lock and membership --------------------------------------------------------------

void MainWindow::_on_lock_account_requested(const QString& dn, bool lock) {
    if (!_require_connection())
        return;
    const QString action = lock ? QStringLiteral("sperren") : QStringLiteral("entsperren");
    const QString action_title = lock ? QStringLiteral("Sperren") : QStringLiteral("Entsperren");
    const QString past = lock ? QStringLiteral("gesperrt") : QStringLiteral("entsperrt");
    if (prompts().question(this, QStringLiteral("Konto %1?").arg(action),
                           QStringLiteral("Möchten Sie das Konto wirklich %1?\n\nDN: %2").arg(action, dn),
                           QMessageBox::Yes | QMessageBox::No, QMessageBox::No) != QMessageBox::Yes)
        return;

    try {
        const std::optional<EntryRecord> entry = ldap_client->get_entry(dn);
        if (!entry) {
            show_error(QStringLiteral("Eintrag '%1' nicht gefunden.").arg(dn));
            return;
        }
        QList<Change> changes;
        if (lock) {
            changes = account_rules::lock_changes(entry->attributes);
            if (!changes.isEmpty() && changes.first().operation == QLatin1String("ADD")) {
                // Without an existing lock marker or shadowAccount the only way left is the
                // password policy attribute, which only a server with that overlay accepts.
                bool accepted = false;
                try {
                    accepted = ldap_client->modify_entry(ChangeSet{dn, changes});
                } catch (const std::exception& error) {
                    qCWarning(lc).noquote()
                        << QStringLiteral("Sperre über pwdAccountLockedTime abgelehnt: %1")
                               .arg(error_text(error));
                }
                if (!accepted) {
                    show_error(QStringLiteral("Konto kann nicht gesperrt werden.\n\n"
                                              "Mögliche Ursachen:\n"
                                              "- Password Policy (ppolicy) Modul nicht aktiv\n"
                                              "- Benutzer hat keine shadowAccount objectClass\n\n"
                                              "Bitte aktivieren Sie das ppolicy-Overlay oder\n"
                                              "fügen Sie shadowAccount zum Benutzer hinzu."));
                    return;
                }
                changes.clear(); // already written
            }
        } else {
            changes = account_rules::unlock_changes(entry->attributes);
            if (changes.isEmpty()) {
                show_info(QStringLiteral("Keine Änderungen erforderlich."));
                return;
            }
        }
        if (!changes.isEmpty() && !ldap_client->modify_entry(ChangeSet{dn, changes})) {
            show_error(QStringLiteral("Fehler beim %1 des Kontos.").arg(action_title));
            return;
        }
        show_info(QStringLiteral("Konto erfolgreich %1.").arg(past));
        statusBar()->showMessage(QStringLiteral("Konto %1: %2").arg(past, dn));
        if (QTreeWidgetItem* current = ldap_tree->currentItem())
            on_tree_item_clicked(current, 0);
    } catch (const std::exception& error) {
        qCCritical(lc).noquote() << QStringLiteral("Fehler beim Konto %1: %2").arg(action, error_text(error));
        _error_box(QStringLiteral("Fehler beim %1: %2").arg(action_title, error_text(error)));
    }
}

void MainWindow::_on_entry_move_requested(const QString& source_dn, const QString& target_dn) {
    if (!_require_connection())
        return;
    try {
        const auto [success, message] = ldap_client->move_entry(source_dn, target_dn);
        if (!success) {
            show_error(message);
            return;
        }
        show_info(message);
        refresh_tree();
        locate_and_select_entry(first_rdn(source_dn) + QLatin1Char(',') + target_dn);
    } catch (const std::exception& error) {
        show_error(QStringLiteral("Fehler beim Verschieben: %1").arg(error_text(error)));
    }
}

MembershipChange membership_change(const AttributeMap& group_attributes, const QString& user_dn) {
    const QStringList classes = lower_case_classes(object_class_values(group_attributes));
    if (classes.contains(QLatin1String("posixgroup"))) {
        // The user's RDN value: after the first "=", cut before a second one.
        const QString rdn = first_rdn(user_dn);
        return {QStringLiteral("memberUid"), rdn.section(QLatin1Char('='), 1, 1)};
    }
    if (classes.contains(QLatin1String("groupofuniquenames")))
        return {QStringLiteral("uniqueMember"), user_dn};
    return {QStringLiteral("member"), user_dn};
}

void MainWindow::_on_member_add_requested(const QString& user_dn, const QString& group_dn) {
    if (!_require_connection())
        return;
    try {
        const std::optional<EntryRecord> group = ldap_client->get_entry(group_dn);
        if (!group) {
            show_error(QStringLiteral("Gruppe '%1' nicht gefunden.").arg(group_dn));
            return;
        }
        const MembershipChange change = membership_change(group->attributes, user_dn);
        if (group->attributes.texts(change.attribute).contains(change.value)) {
            show_info(QStringLiteral("Der Benutzer ist bereits Mitglied der Gruppe."));
            return;
        }
        const ChangeSet change_set{group_dn,
                                   {Change{QStringLiteral("ADD"), change.attribute, {change.value}}}};
        if (!ldap_client->modify_entry(change_set)) {
            show_error(QStringLiteral("Fehler beim Hinzufügen des Mitglieds zur Gruppe."));
            return;
        }
        show_info(QStringLiteral("Benutzer erfolgreich zur Gruppe hinzugefügt."));
        QTreeWidgetItem* current = ldap_tree->currentItem();
        if (current && current->data(0, LdapTreeWidget::DN_ROLE).toString() == group_dn)
            on_tree_item_clicked(current, 0);
    } catch (const std::exception& error) {
        qCCritical(lc).noquote()
            << QStringLiteral("Fehler beim Hinzufügen zur Gruppe: %1").arg(error_text(error));
        _error_box(QStringLiteral("Fehler: %1").arg(error_text(error)));
    }
}

// --- Search and navigation --------------------------------------------------------------------

void MainWindow::search() {
    const QString text = filter_input->text().trimmed();
    if (text.isEmpty())
        advanced_search();
    else
        filter_search(text);
}

void MainWindow::filter_search(const QString& search_filter) {
    if (!is_connected || !ldap_client) {
        show_error(NO_CONNECTION);
        return;
    }
    const QString filter = search_filter.isEmpty() ? QStringLiteral("(objectClass=*)") : search_filter;
    _save_tree_state();
    statusBar()->showMessage(QStringLiteral("Suche mit Filter: %1").arg(filter));
    try {
        QList<EntryRecord> results =
            ldap_client->search(current_base_dn, filter, std::nullopt, QStringLiteral("subtree"));
        if (results.isEmpty()) {
            show_info(
                QStringLiteral("Keine Einträge gefunden, die dem Filter '%1' entsprechen.").arg(filter));
            return;
        }
        const qsizetype count = results.size();
        _fill_tree(std::move(results));
        clear_search_button->show();
        statusBar()->showMessage(
            QStringLiteral(
                "Suche abgeschlossen: %1 Ergebnisse gefunden - Klicke 'Suche beenden' für normale Ansicht")
                .arg(count));
    } catch (const std::exception& error) {
        show_error(QStringLiteral("Suchfehler: %1").arg(error_text(error)));
    }
}

void MainWindow::_save_tree_state() {
    TreeState state;
    if (const QTreeWidgetItem* current = ldap_tree->currentItem())
        state.current_dn = current->data(0, LdapTreeWidget::DN_ROLE).toString();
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

void MainWindow::clear_search() {
    filter_input->clear();
    clear_search_button->hide();
    refresh_tree();
    _restore_tree_state();
    statusBar()->showMessage(QStringLiteral("Zurück zur Baumansicht"));
}

QTreeWidgetItem* MainWindow::_find_tree_item_by_dn(const QString& dn) const {
    return ldap_tree->find_item(dn, false);
}

QTreeWidgetItem* MainWindow::find_item_by_dn(const QString& dn) const {
    return ldap_tree->find_item(dn, true);
}

QTreeWidgetItem* MainWindow::find_tree_item_by_dn(const QString& dn) const {
    return ldap_tree->find_item(dn, true);
}

void MainWindow::_navigate_to_dn(const QString& dn) {
    if (!_require_connection())
        return;
    if (QTreeWidgetItem* item = _find_tree_item_by_dn(dn)) {
        ldap_tree->setCurrentItem(item);
        ldap_tree->scrollToItem(item);
        on_tree_item_clicked(item, 0);
        return;
    }
    try {
        const std::optional<EntryRecord> entry = ldap_client->get_entry(dn);
        if (!entry) {
            show_error(QStringLiteral("Eintrag nicht gefunden: %1").arg(dn));
            return;
        }
        show_entry_attributes(*entry);
        breadcrumb->set_dn(dn);
        statusBar()->showMessage(QStringLiteral("Eintrag geladen: %1").arg(dn));
    } catch (const std::exception& error) {
        show_error(QStringLiteral("Fehler beim Laden: %1").arg(error_text(error)));
    }
}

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

bool MainWindow::locate_and_select_entry(const QString& entry_dn) {
    if (entry_dn.isEmpty())
        return false;
    const auto select = [this](QTreeWidgetItem* item) {
        expand_to_item(item);
        ldap_tree->setCurrentItem(item);
        item->setSelected(true);
        on_tree_item_clicked(item, 0);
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

void MainWindow::_show_dashboard() {
    right_tabs->setCurrentIndex(0);
    if (is_connected)
        dashboard->refresh();
}

void MainWindow::_on_dashboard_search(const QString& filter) {
    if (!is_connected)
        return;
    filter_input->setText(filter);
    search();
    right_tabs->setCurrentIndex(1);
}

// --- Tool launchers ---------------------------------------------------------------------------

void MainWindow::advanced_search() {
    if (!_require_connection())
        return;
}

void MainWindow::_create_user_from_template() {
    if (!_require_connection())
        return;
}

void MainWindow::_open_user_templates_manager() {}

void MainWindow::_configure_tree_columns() {
    ColumnConfigDialog dialog(this);
    connect(&dialog, &ColumnConfigDialog::columns_changed, this, &MainWindow::_on_columns_changed);
    dialog.exec();
}

void MainWindow::_on_columns_changed() {
    ldap_tree->refresh_columns();
    if (is_connected)
        refresh_tree();
}

void MainWindow::configure_smtp() {}

void MainWindow::_open_bulk_operations() {
    if (!_require_connection())
        return;
    if (ldap_tree->get_selected_dns().size() < 2) {
        show_info(QStringLiteral("Bitte wählen Sie mindestens 2 Einträge aus.\n\n"
                                 "Tipp: Halten Sie Strg gedrückt, um mehrere Einträge auszuwählen."));
        return;
    }
}

void MainWindow::_open_export_dialog() {
    if (!_require_connection())
        return;
    QList<ExportDialog::SelectedEntry> selected;
    for (const QString& dn : ldap_tree->get_selected_dns())
        selected.append(dn);
    ExportDialog dialog(this, *ldap_client, selected, current_base_dn);
    dialog.exec();
}

void MainWindow::show_ldif_import() {
    if (!ldap_client || !ldap_client->is_authenticated()) {
        show_error(QStringLiteral("Bitte stellen Sie zuerst eine Verbindung zum LDAP-Server her."));
        return;
    }
    try {
        LdifImportDialog dialog(this, *ldap_client);
        dialog.exec();
    } catch (const std::exception& error) {
        show_error(QStringLiteral("Fehler beim Öffnen des LDIF-Import-Dialogs: %1")
                       .arg(QString::fromUtf8(error.what())));
    }
}

void MainWindow::_open_schema_browser() {
    if (!_require_connection())
        return;
}

void MainWindow::_open_account_status() {
    if (!_require_connection())
        return;
}

void MainWindow::_open_group_hierarchy() {
    if (!_require_connection())
        return;
}

void MainWindow::_open_server_stats() {
    if (!_require_connection())
        return;
}

void MainWindow::_open_replication_status() {
    if (!_require_connection())
        return;
}

void MainWindow::_open_entry_compare() {
    if (!_require_connection())
        return;
}

void MainWindow::_open_audit_log() {}

void MainWindow::_open_entry_history() {
    const QTreeWidgetItem* item = ldap_tree->currentItem();
    const QString dn = item ? item->data(0, Qt::UserRole).toString() : QString();
    if (dn.isEmpty()) {
        show_info(QStringLiteral("Bitte wählen Sie zuerst einen Eintrag aus."));
        return;
    }
}

// --- Theme, About, updates, closing -----------------------------------------------------------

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
    _save_window_geometry();
#ifdef UPDATE_SYSTEM_AVAILABLE
    update_manager->stop_auto_check();
#endif
    if (ldap_client)
        disconnect();
    event->accept();
}
