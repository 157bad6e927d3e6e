#include "config.h"
#include "ui/application.h"
#include "ui/breadcrumb_widget.h"
#include "ui/dashboard.h"
#include "ui/detail_tabs.h"
#include "ui/ldap_tree_widget.h"
#include "ui/main_window.h"
#include "ui/prompts.h"
#include "ui/recent_favorites.h"
#include "ui/theme_manager.h"

#include "support/raw_listener.h"
#include "support/test_env.h"
#include "support/ui_main_window.h"
#ifdef UPDATE_SYSTEM_AVAILABLE
#include "updater/update_manager.h"
#include "updater/update_settings.h"
#endif

#include <QAction>
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QHeaderView>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QScreen>
#include <QSettings>
#include <QStatusBar>
#include <QTabWidget>
#include <QToolBar>

namespace {
// Serves both as the expected text of the message box and as the expected critical log line, so
// the two must stay identical in the window's code for these tests to pass.
const QString NO_CONNECTION = QStringLiteral("Keine aktive Verbindung zum LDAP-Server.");

// Returns a fresh object by value, which works for the non-copyable QSettings because C++17
// constructs it directly in the caller. Objects with the same organisation and application name
// share their data within the process, so a clear() through one is seen by the next.
QSettings window_settings() {
    return QSettings(QStringLiteral("Tallgrove"), QStringLiteral("Quorvia"));
}

// Aborts the run when the name is unknown, so callers can use the pointer unchecked. QVERIFY is no
// option here: on failure it executes a plain return, which a function with a return value cannot
// contain.
QMenu* menu_named(MainWindow& window, const QString& name) {
    auto* menu = window.findChild<QMenu*>(name);
    if (!menu)
        qFatal("menu %s missing", qPrintable(name));
    return menu;
}

QAction* action_named(MainWindow& window, const QString& name) {
    auto* action = window.findChild<QAction*>(name);
    if (!action)
        qFatal("action %s missing", qPrintable(name));
    return action;
}

// Desktop icon themes made for the tests: "full" has every icon the window names, "sparse" lacks
// the two toolbar icons that have fallbacks, "serveronly" has only "network-server".
void make_icon_theme(const QString& root, const QString& name, const QStringList& icons) {
    // The index describes one fixed-size directory, 16x16, and that is where Qt's icon loader
    // looks for the PNG files written below.
    write_file(root + '/' + name + "/index.theme",
               "[Icon Theme]\nName=" + name.toUtf8() +
                   "\nDirectories=16x16\n\n[16x16]\nSize=16\nType=Fixed\n");
    // QImage::save() does not create directories, so the size directory has to exist before the
    // loop writes into it.
    QDir().mkpath(root + '/' + name + "/16x16");
    QImage image(16, 16, QImage::Format_ARGB32);
    image.fill(Qt::blue);
    for (const QString& icon : icons)
        if (!image.save(root + '/' + name + "/16x16/" + icon + ".png"))
            qFatal("cannot write test icon %s", qPrintable(icon));
}

// Sets the fallback theme to the same name as the theme. Qt searches the fallback theme for names
// the current theme lacks, so with another one there an icon left out on purpose could still be
// found, and the tests of missing icons would prove nothing.
void use_icon_theme(const QString& name) {
    QIcon::setThemeName(name);
    QIcon::setFallbackThemeName(name);
}

// Whether an action with the given enabling rule is usable in a connection / entry state.
bool expected_enabled(const QString& rule, bool connected, bool entry) {
    // The two rules are independent: "entry" looks at the entry state alone. With connected =
    // false and entry = true, an "entry" action is expected to be enabled and a "connected" one
    // disabled. Any other rule string, such as "always", falls through to true.
    if (rule == QLatin1String("connected"))
        return connected;
    if (rule == QLatin1String("entry"))
        return entry;
    return true;
}
} // namespace

// Qt Test runs initTestCase() once, then init() and cleanup() around each test function and around
// each row of a data-driven one. A slot whose name ends in _data fills the table for the slot
// without that ending. Tests therefore start with empty window settings and an empty list of
// recorded prompts, while the colour theme carries over from one test to the next.
class TestMainWindow : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<TempHome> m_home;
    // QTemporaryDir deletes its directory when destroyed, so the generated themes last as long as
    // the test object, which is as long as the icon search path points at them.
    QTemporaryDir m_icon_themes;
    std::unique_ptr<ScriptedPrompts> m_prompts;
    // Built from a reference to the object in m_prompts, so it has to go first. Being declared
    // after m_prompts gives that order on destruction, and cleanup() keeps to it by hand.
    std::unique_ptr<PromptsOverride> m_override;

private slots:
    // A failure in this slot makes Qt Test skip the test functions, so the check on the settings
    // path below guards all of them.
    void initTestCase() {
        // Qt's settings store takes its location from the home directory once per process.
        qunsetenv("XDG_CONFIG_HOME");
        m_home = std::make_unique<TempHome>();
        // Proves that the settings file lies in the temporary home before anything writes to it.
        // init() clears these settings before each test, which would otherwise wipe the real
        // preferences of whoever runs the tests.
        QVERIFY2(window_settings().fileName().startsWith(m_home->path()),
                 qPrintable(window_settings().fileName()));
        // Several tests depend on starting in the light theme: the menu table, for example,
        // expects the theme entry to read "🌙 &Dark Mode", the label it has while the light theme
        // is active.
        get_theme_manager().apply_theme(ThemeManager::LIGHT_THEME);

        const QStringList sparse = {"network-server", "network-offline", "application-exit",
                                    "view-refresh",   "list-add",        "document-properties",
                                    "edit-delete",    "edit-select-all", "help-about"};
        // The sparse list has neither "network-wired" nor "document-edit", the two names for which
        // the toolbar test expects a substitute. "full" is the same list with those two added.
        make_icon_theme(m_icon_themes.path(), "full", sparse + QStringList{"network-wired", "document-edit"});
        make_icon_theme(m_icon_themes.path(), "sparse", sparse);
        make_icon_theme(m_icon_themes.path(), "serveronly", {"network-server"});
        // Limits the lookup to the generated themes, so icons installed on the machine running the
        // tests cannot change the results.
        QIcon::setThemeSearchPaths({m_icon_themes.path()});
        QIcon::setFallbackSearchPaths({});
    }

    void init() {
        // Tests that switch to another icon theme need not switch back, since this restores "full"
        // before the next one.
        use_icon_theme("full");
        // Removes geometry saved by an earlier test, as closing a window stores it. The default
        // geometry test relies on finding nothing to restore.
        window_settings().clear();
        disable_automatic_update_checks();
        m_prompts = std::make_unique<ScriptedPrompts>();
        m_override = std::make_unique<PromptsOverride>(*m_prompts);
    }

    void cleanup() {
        // Takes the override away before the prompts object it was built on, so the override never
        // outlives that object.
        m_override.reset();
        m_prompts.reset();
    }

    void frame_after_construction() {
#ifndef UPDATE_SYSTEM_AVAILABLE
        QTest::ignoreMessage(QtWarningMsg,
                             "Update-System nicht verfügbar - fortfahren ohne Update-Funktionen");
#endif
        // Must stand before the window is constructed, because the message is logged during
        // construction. It also acts as a check: the test fails if the message does not appear.
        QTest::ignoreMessage(QtInfoMsg, "Application icon set from :/resources/quorvia-icon.png");
        MainWindow window;
        QCOMPARE(window.windowTitle(), QStringLiteral("Quorvia"));
        QVERIFY(!window.windowIcon().isNull());
        QCOMPARE(window.statusBar()->currentMessage(), QStringLiteral("Nicht verbunden"));
        QVERIFY(!window.is_connected());

        QCOMPARE(child<QLineEdit>(window, "filter_input"), window.findChild<QLineEdit*>("filter_input"));
        QCOMPARE(child<QLineEdit>(window, "filter_input")->placeholderText(),
                 QStringLiteral("(objectClass=*) - Leer lassen für erweiterte Suche"));
        QCOMPARE(child<QPushButton>(window, "search_button")->text(), QStringLiteral("Suchen"));
        QCOMPARE(child<QPushButton>(window, "adv_search_button")->text(), QStringLiteral("Erweitert..."));
        QVERIFY(!child<QPushButton>(window, "search_button")->isEnabled());
        QVERIFY(!child<QPushButton>(window, "adv_search_button")->isEnabled());
        QCOMPARE(child<QPushButton>(window, "clear_search_button")->text(),
                 QStringLiteral("✕ Suche beenden"));
        QCOMPARE(child<QPushButton>(window, "clear_search_button")->toolTip(),
                 QStringLiteral("Zurück zur normalen Baumansicht"));
        // isHidden() is used rather than isVisible() because the window is never shown here.
        // isVisible() would be false for every child, while isHidden() tells that this button
        // itself was hidden.
        QVERIFY(child<QPushButton>(window, "clear_search_button")->isHidden());
        QVERIFY(child<QPushButton>(window, "clear_search_button")
                    ->styleSheet()
                    .contains("background-color: #e74c3c"));
        QVERIFY(child<QPushButton>(window, "clear_search_button")
                    ->styleSheet()
                    .contains("QPushButton:hover { background-color: #c0392b"));

        QCOMPARE(tree_header(tree_of(window), 0), QStringLiteral("Name"));
        QCOMPARE(tree_header(tree_of(window), 1), QStringLiteral("Typ"));
        QCOMPARE(tree_of(window)->columnWidth(0), 400);
        QCOMPARE(tree_of(window)->contextMenuPolicy(), Qt::CustomContextMenu);
        QCOMPARE(child<RecentFavoritesWidget>(window, "recent_favorites")->maximumHeight(), 250);

        QCOMPARE(child<QTabWidget>(window, "right_tabs")->count(), 2);
        QCOMPARE(child<QTabWidget>(window, "right_tabs")->tabText(0), QStringLiteral("📊 Dashboard"));
        QCOMPARE(child<QTabWidget>(window, "right_tabs")->tabText(1), QStringLiteral("📋 Details"));
        QCOMPARE(child<QTabWidget>(window, "right_tabs")->widget(0),
                 child<DashboardWidget>(window, "dashboard"));
        QCOMPARE(child<QTabWidget>(window, "right_tabs")->widget(1), details_of(window));
        QCOMPARE(child<QTabWidget>(window, "right_tabs")->currentIndex(), 0);
    }

    // The counts include separators. The edit menu, for example, has 9 entries in the table of
    // menu_entries_data() plus separators at positions 1, 7 and 9, which makes 12; the view menu
    // has 13 entries plus 4 separators, which makes 17. Adding an entry means changing the count
    // here, the positions in the table and possibly the separator list.
    void menu_bar_in_order() {
        MainWindow window;
        QStringList titles;
        for (const QAction* action : window.menuBar()->actions())
            titles << action->text();
        QCOMPARE(titles, QStringList({"&Datei", "&Bearbeiten", "&Einstellungen", "&Ansicht", "&Hilfe"}));
        QCOMPARE(menu_named(window, "file_menu")->actions().size(), 4);
        QCOMPARE(menu_named(window, "edit_menu")->actions().size(), 12);
        QCOMPARE(menu_named(window, "settings_menu")->actions().size(), 6);
        QCOMPARE(menu_named(window, "view_menu")->actions().size(), 17);
#ifndef UPDATE_SYSTEM_AVAILABLE
        // Without the update system the Hilfe menu holds only the About entry.
        QCOMPARE(menu_named(window, "help_menu")->actions().size(), 1);
#else
        QCOMPARE(menu_named(window, "help_menu")->actions().size(), 4);
#endif
    }

    void menu_entries_data() {
        QTest::addColumn<QString>("menu");
        QTest::addColumn<int>("position");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QKeySequence>("shortcut");
        QTest::addColumn<QString>("status_tip");
        QTest::addColumn<QString>("icon");
        QTest::addColumn<QString>("enabled");

        // Streams the values in the order of the addColumn() calls above, with matching types, as
        // Qt Test requires. The entry's text doubles as the row's name, so a failure report shows
        // which menu entry it concerns.
        auto row = [](const char* menu, int position, const QString& text, const QKeySequence& shortcut,
                      const QString& tip, const QString& icon, const QString& enabled) {
            QTest::newRow(qPrintable(text))
                << QString::fromLatin1(menu) << position << text << shortcut << tip << icon << enabled;
        };
        // A default-constructed sequence is empty and compares equal to the shortcut of an action
        // that has none.
        const QKeySequence none;
        const QString always = "always", connected = "connected", entry = "entry";
        row("file_menu", 0, "Verbinden...", QKeySequence("Ctrl+N"), "Mit LDAP-Server verbinden",
            "network-wired", always);
        row("file_menu", 1, "Verbindung trennen", QKeySequence("Ctrl+W"),
            "Verbindung zum LDAP-Server trennen", "network-offline", connected);
        row("file_menu", 3, "Beenden", QKeySequence("Ctrl+Q"), "Anwendung beenden", "application-exit",
            always);
        row("edit_menu", 0, "Aktualisieren", QKeySequence(Qt::Key_F5), "LDAP-Baum aktualisieren",
            "view-refresh", connected);
        row("edit_menu", 2, "Eintrag hinzufügen...", QKeySequence("Ctrl+Shift+N"),
            "Neuen LDAP-Eintrag hinzufügen", "list-add", connected);
        row("edit_menu", 3, "👤 Benutzer aus Vorlage erstellen...", QKeySequence("Ctrl+Shift+U"),
            "Neuen Benutzer anhand einer Vorlage erstellen", "", connected);
        row("edit_menu", 4, "Eintrag bearbeiten...", QKeySequence("Ctrl+E"),
            "Ausgewählten LDAP-Eintrag bearbeiten", "document-edit", entry);
        row("edit_menu", 5, "Eintrag &umbenennen...", QKeySequence(Qt::Key_F2),
            "Ausgewählten LDAP-Eintrag umbenennen", "", entry);
        row("edit_menu", 6, "Eintrag löschen", QKeySequence(Qt::Key_Delete),
            "Ausgewählten LDAP-Eintrag löschen", "edit-delete", entry);
        row("edit_menu", 8, "Bulk-Operationen...", none, "Operationen auf mehreren Einträgen ausführen",
            "edit-select-all", connected);
        row("edit_menu", 10, "📥 &LDIF-Import...", QKeySequence("Ctrl+I"), "", "", always);
        row("edit_menu", 11, "📤 &Export...", QKeySequence("Ctrl+Shift+E"),
            "Einträge als LDIF oder CSV exportieren", "", connected);
        row("settings_menu", 0, "&E-Mail-Einstellungen", none, "", "", always);
        row("settings_menu", 1, "📋 &Benutzer-Vorlagen verwalten...", none,
            "Vorlagen für die schnelle Benutzererstellung verwalten", "", always);
        row("settings_menu", 3, "📊 Baum-&Spalten konfigurieren...", none, "Spalten im LDAP-Baum anpassen", "",
            always);
        row("settings_menu", 5, "🌙 &Dark Mode", none, "Zwischen hellem und dunklem Erscheinungsbild wechseln",
            "", always);
        row("view_menu", 0, "Alle a&usklappen", none, "Alle Einträge in der Baumansicht ausklappen", "",
            always);
        row("view_menu", 1, "Alle ei&nklappen", none, "Alle Einträge in der Baumansicht einklappen", "",
            always);
        row("view_menu", 3, "⭐ Zu &Favoriten hinzufügen/entfernen", QKeySequence("Ctrl+B"),
            "Aktuellen Eintrag zu Favoriten hinzufügen oder entfernen", "", entry);
        row("view_menu", 5, "🔍 Erweiterte &Suche...", QKeySequence("Ctrl+F"),
            "Öffnet den erweiterten Suchdialog", "", connected);
        row("view_menu", 6, "👥 &Kontostatus-Übersicht...", QKeySequence("Ctrl+Shift+K"),
            "Übersicht aller Benutzerkonten und deren Status", "", connected);
        row("view_menu", 7, "🌳 &Gruppen-Hierarchie...", QKeySequence("Ctrl+Shift+G"),
            "Verschachtelte Gruppen und Mitgliedschaften visualisieren", "", connected);
        row("view_menu", 8, "📦 Sc&hema-Browser...", none,
            "LDAP-Schema durchsuchen (Objektklassen, Attribute)", "", connected);
        row("view_menu", 9, "📊 Server-S&tatistiken...", none, "Server-Informationen und Statistiken anzeigen",
            "", connected);
        row("view_menu", 10, "📊 &Dashboard", QKeySequence("Ctrl+D"),
            "Dashboard mit Server-Übersicht anzeigen", "", always);
        row("view_menu", 11, "🔄 &Replikationsstatus...", none,
            "LDAP-Replikationsstatus und Synchronisation anzeigen", "", connected);
        row("view_menu", 13, "⚖️ Einträge &vergleichen...", none,
            "Zwei LDAP-Einträge miteinander vergleichen", "", connected);
        row("view_menu", 15, "📋 &Änderungsprotokoll...", QKeySequence("Ctrl+L"),
            "Protokoll aller LDAP-Änderungen anzeigen", "", always);
        row("view_menu", 16, "📜 Änderungshistorie für &Eintrag...", none,
            "Änderungshistorie für den ausgewählten Eintrag anzeigen", "", entry);
#ifndef UPDATE_SYSTEM_AVAILABLE
        row("help_menu", 0, "Über Quorvia", none, "", "help-about", always);
#else
        row("help_menu", 0, "🔄 Nach Updates suchen...", none, "Manuell nach verfügbaren Updates suchen", "",
            always);
        row("help_menu", 1, "⚙️ Update-Einstellungen...", none, "Update-Konfiguration verwalten", "",
            always);
        row("help_menu", 3, "Über Quorvia", none, "", "help-about", always);
#endif
    }

    void menu_entries() {
        QFETCH(QString, menu);
        QFETCH(int, position);
        QFETCH(QString, text);
        QFETCH(QKeySequence, shortcut);
        QFETCH(QString, status_tip);
        QFETCH(QString, icon);
        QFETCH(QString, enabled);

        MainWindow window;
        const QList<QAction*> actions = menu_named(window, menu)->actions();
        // Stops the row here when the menu is shorter than expected, since indexing a QList beyond
        // its end is undefined.
        QVERIFY(position < actions.size());
        QAction* action = actions[position];
        QCOMPARE(action->text(), text);
        QCOMPARE(action->shortcut(), shortcut);
        QCOMPARE(action->statusTip(), status_tip);
        // For an icon taken from the theme, name() gives the theme name. Rows with an empty string
        // expect an action without such an icon.
        QCOMPARE(action->icon().name(), icon);
        // Separators sit exactly where the neighbouring positions are not listed.
        QVERIFY(!action->isSeparator());

        // Drives the two switches separately and compares the action with its rule. On failure
        // QCOMPARE leaves only the lambda, so the row is marked as failed but the remaining
        // combinations still run.
        const auto check = [&](bool connected, bool entry) {
            window.enable_ldap_actions(connected);
            window.enable_entry_actions(entry);
            QCOMPARE(action->isEnabled(), expected_enabled(enabled, connected, entry));
        };
        // Checked before either switch has been touched, so this covers the state the constructor
        // leaves: not connected and no entry selected. The final check(false, false) covers the
        // way back, that actions are disabled again after having been enabled.
        QCOMPARE(action->isEnabled(), expected_enabled(enabled, false, false));
        check(true, false);
        check(true, true);
        check(false, true);
        check(false, false);
    }

    // Each menu's accelerators (the letter after "&") lead to one entry only.
    void accelerators_are_unique_in_each_menu() {
        MainWindow window;
        for (const QMenu* menu : window.menuBar()->findChildren<QMenu*>()) {
            QStringList seen;
            for (const QAction* action : menu->actions()) {
                // Finds the first "&" that is followed by another character. For "Alle
                // a&usklappen" the index is 6 and the key is "u"; the next entry, "Alle
                // ei&nklappen", gives 7 and "n". Entries without a mark, and separators with their
                // empty text, give -1 and are skipped.
                const qsizetype at = action->text().indexOf(QRegularExpression(QStringLiteral("&[^&]")));
                if (at < 0)
                    continue;
                // Lower case makes "&Suche" and "&spalten" count as the same key, because
                // mnemonics do not distinguish case.
                const QString key = action->text().mid(at + 1, 1).toLower();
                QVERIFY2(!seen.contains(key), qPrintable(menu->title() + ": " + action->text()));
                seen.append(key);
            }
        }
    }

    void separators_where_expected() {
        MainWindow window;
        const QList<std::pair<QString, QList<int>>> expected = {{"file_menu", {2}},
                                                                {"edit_menu", {1, 7, 9}},
                                                                {"settings_menu", {2, 4}},
                                                                {"view_menu", {2, 4, 12, 14}}};
        for (const auto& [menu, positions] : expected) {
            const QList<QAction*> actions = menu_named(window, menu)->actions();
            // Compares each position both ways: a separator missing from a listed position fails,
            // and so does one at an unlisted position. The message joins menu and index, for
            // example "edit_menu7".
            for (int i = 0; i < actions.size(); ++i)
                QVERIFY2(actions[i]->isSeparator() == positions.contains(i),
                         qPrintable(menu + QString::number(i)));
        }
    }

    void search_buttons_follow_the_connection_state() {
        MainWindow window;
        window.enable_ldap_actions(true);
        QVERIFY(child<QPushButton>(window, "search_button")->isEnabled());
        QVERIFY(child<QPushButton>(window, "adv_search_button")->isEnabled());
        window.enable_entry_actions(true);
        // Has to be the window's own method, as the buttons and actions are expected to turn
        // disabled again. QObject has a disconnect() too, which only removes signal connections.
        // The entry actions were switched on just before, so the checks below show that
        // disconnecting resets both groups.
        window.disconnect();
        QVERIFY(!child<QPushButton>(window, "search_button")->isEnabled());
        QVERIFY(!child<QPushButton>(window, "adv_search_button")->isEnabled());
        QVERIFY(!action_named(window, "refresh_action")->isEnabled());
        QVERIFY(!action_named(window, "edit_entry_action")->isEnabled());
        QCOMPARE(window.statusBar()->currentMessage(), QStringLiteral("Nicht verbunden"));
    }

    void toolbar_in_order_data() {
        QTest::addColumn<QString>("icon_theme");
        QTest::newRow("full icon theme") << "full";
        QTest::newRow("theme without network-wired and document-edit") << "sparse";
    }

    void toolbar_in_order() {
        QFETCH(QString, icon_theme);
        // Must precede the window, whose constructor picks the toolbar icons from the theme that
        // is current at that moment.
        use_icon_theme(icon_theme);
        MainWindow window;
        auto* toolbar = window.findChild<QToolBar*>("main_toolbar");
        QVERIFY(toolbar);
        QCOMPARE(toolbar->windowTitle(), QStringLiteral("Hauptsymbolleiste"));
        QCOMPARE(toolbar->iconSize(), QSize(24, 24));

        // An empty text marks the separator. An empty fallback means that the icon exists in both
        // themes used here, so the same name is expected in either.
        struct Expected {
            QString text, icon, fallback, enabled, tip;
        };
        // The tips name the menu entry's shortcut as a German keyboard labels it.
        const QList<Expected> expected = {
            {"Verbinden", "network-wired", "network-server", "always", "Verbinden (Strg+N)"},
            {"Aktualisieren", "view-refresh", "", "connected", "Aktualisieren (F5)"},
            {"", "", "", "", ""},
            {"Hinzufügen", "list-add", "", "connected", "Hinzufügen (Strg+Umschalt+N)"},
            {"Bearbeiten", "document-edit", "document-properties", "entry", "Bearbeiten (Strg+E)"},
            {"Löschen", "edit-delete", "", "entry", "Löschen (Entf)"},
        };
        const QList<QAction*> actions = toolbar->actions();
        // Equal sizes make it valid to index both lists with the same i in the loop below.
        QCOMPARE(actions.size(), expected.size());
        const QList<QAction*> menu_actions = window.menuBar()->findChildren<QAction*>();
        for (int i = 0; i < actions.size(); ++i) {
            QAction* action = actions[i];
            const Expected& e = expected[i];
            QCOMPARE(action->isSeparator(), e.text.isEmpty());
            if (action->isSeparator())
                continue;
            QCOMPARE(action->text(), e.text);
            // The toolbar buttons carry no shortcut of their own and only mention the menu's one
            // in the tooltip. If both actions held the same key sequence, Qt would treat the key
            // press as ambiguous and trigger neither.
            QVERIFY(action->shortcut().isEmpty());
            QCOMPARE(action->toolTip(), e.tip);
            // With "sparse", "Verbinden" is expected to show "network-server" because its fallback
            // is set, while "Löschen" has none and keeps "edit-delete". With "full" the first
            // choice is expected throughout.
            const QString icon =
                icon_theme == QLatin1String("sparse") && !e.fallback.isEmpty() ? e.fallback : e.icon;
            QCOMPARE(action->icon().name(), icon);
            for (const auto& [connected, entry] : {std::pair{false, false}, {true, false}, {true, true}}) {
                window.enable_ldap_actions(connected);
                window.enable_entry_actions(entry);
                QCOMPARE(action->isEnabled(), expected_enabled(e.enabled, connected, entry));
            }
            // Toolbar actions are objects separate from the menu's, so the enabling methods have
            // to reach both sets. That is why the states are tested here again.
            for (const QMenu* menu : window.menuBar()->findChildren<QMenu*>())
                QVERIFY(!menu->actions().contains(action));
        }
    }

    void default_geometry_is_centred_on_the_available_area() {
        MainWindow window;
        const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
        // Leaves a tenth of the area free on each side. An available area of 1000 x 800 at (0, 0)
        // gives a window of 800 x 640 at (100, 80). Multiplying by 8 before dividing by 10 matters
        // in integer arithmetic: a width of 1366 gives 1092, while dividing first would give 1088.
        const QRect expected(area.x() + area.width() / 10, area.y() + area.height() / 10,
                             area.width() * 8 / 10, area.height() * 8 / 10);
        QCOMPARE(window.geometry(), expected);
    }

    void closing_saves_the_geometry_and_asks_nothing() {
        const QRect chosen(40, 30, 520, 410);
        {
            MainWindow window;
            window.show();
            window.setGeometry(chosen);
            // close() returns true only if the window accepted the close event, and the empty call
            // list shows that it did so without a confirmation.
            QVERIFY(window.close());
            QVERIFY(m_prompts->calls.isEmpty());
        }
        QVERIFY(!window_settings().value("window/geometry").toByteArray().isEmpty());
        MainWindow restored;
        QCOMPARE(restored.geometry(), chosen);
    }

    void exit_action_closes_the_window() {
        MainWindow window;
        window.show();
        action_named(window, "exit_action")->trigger();
        QVERIFY(!window.isVisible());
        // The stored key shows that leaving through the menu saves the geometry just as closing
        // the window does.
        QVERIFY(window_settings().contains("window/geometry"));
    }

    // Ten launchers share one refusal. The LDIF import has its own wording, and the entry history
    // complains about the missing selection instead, as information rather than as an error.
    void launchers_check_the_connection_data() {
        QTest::addColumn<QString>("action");
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("text");

        for (const char* name : {"create_user_from_template_action", "bulk_operations_action",
                                 "export_action", "advanced_search_action", "account_status_action",
                                 "group_hierarchy_action", "schema_browser_action", "server_stats_action",
                                 "replication_status_action", "entry_compare_action"})
            QTest::newRow(name) << QString::fromLatin1(name) << "critical"
                                << "Fehler" << NO_CONNECTION;
        QTest::newRow("ldif import") << "ldif_import_action"
                                     << "critical"
                                     << "Fehler"
                                     << "Bitte stellen Sie zuerst eine Verbindung zum LDAP-Server her.";
        QTest::newRow("entry history") << "entry_history_action"
                                       << "information"
                                       << "Information"
                                       << "Bitte wählen Sie zuerst einen Eintrag aus.";
    }

    void launchers_check_the_connection() {
        QFETCH(QString, action);
        QFETCH(QString, kind);
        QFETCH(QString, title);
        QFETCH(QString, text);

        MainWindow window;
        // The entries are reachable here only to prove the launchers' own checks.
        window.enable_ldap_actions(true);
        window.enable_entry_actions(true);
        // Only the error case is announced to Qt Test. Announcing a critical message for the
        // "information" row would fail it, as no such message is expected there.
        if (kind == QLatin1String("critical"))
            QTest::ignoreMessage(QtCriticalMsg, qPrintable(text));
        action_named(window, action)->trigger();
        // Exactly one prompt means that the launcher stopped after its refusal and opened nothing
        // further.
        QCOMPARE(m_prompts->calls.size(), 1);
        QCOMPARE(m_prompts->calls[0].kind, kind);
        QCOMPARE(m_prompts->calls[0].title, title);
        QCOMPARE(m_prompts->calls[0].text, text);
    }

    void search_bar_without_connection() {
        MainWindow window;
        // The search button starts disabled, and a simulated click on a disabled button has no
        // effect, so the second half of the test needs this.
        window.enable_ldap_actions(true);
        // A typed filter runs the quick filter, an empty one the search dialog: both need a connection.
        child<QLineEdit>(window, "filter_input")->setText("(uid=x)");
        QTest::ignoreMessage(QtCriticalMsg, qPrintable(NO_CONNECTION));
        QTest::keyClick(child<QLineEdit>(window, "filter_input"), Qt::Key_Return);
        child<QLineEdit>(window, "filter_input")->setText("  ");
        // An announcement covers a single message, so each of the two attempts needs its own.
        QTest::ignoreMessage(QtCriticalMsg, qPrintable(NO_CONNECTION));
        QTest::mouseClick(child<QPushButton>(window, "search_button"), Qt::LeftButton);
        QCOMPARE(m_prompts->calls.size(), 2);
        QCOMPARE(m_prompts->calls[1].text, NO_CONNECTION);
    }

    void dashboard_while_disconnected_only_switches_the_tab() {
        MainWindow window;
        child<QTabWidget>(window, "right_tabs")->setCurrentIndex(1);
        action_named(window, "dashboard_action")->trigger();
        QCOMPARE(child<QTabWidget>(window, "right_tabs")->currentIndex(), 0);

        // Goes back to the details tab so that the next check can tell the difference: a search
        // request from the dashboard must leave the tab, the filter and the prompts alone while
        // disconnected, whereas the menu action above does switch the tab.
        child<QTabWidget>(window, "right_tabs")->setCurrentIndex(1);
        emit child<DashboardWidget>(window, "dashboard")
            ->user_search_requested("(objectClass=inetOrgPerson)");
        QVERIFY(child<QLineEdit>(window, "filter_input")->text().isEmpty());
        QCOMPARE(child<QTabWidget>(window, "right_tabs")->currentIndex(), 1);
        QVERIFY(m_prompts->calls.isEmpty());
    }

    void widget_signals_without_connection() {
        MainWindow window;
        QTest::ignoreMessage(QtCriticalMsg, qPrintable(NO_CONNECTION));
        // Emits the widgets' signals directly, which Qt allows because signals are public. This
        // tests the window's handlers without having to fill the breadcrumb or the favourites list
        // first.
        emit child<BreadcrumbWidget>(window, "breadcrumb")->breadcrumb_clicked("dc=example,dc=org");
        QTest::ignoreMessage(QtCriticalMsg, qPrintable(NO_CONNECTION));
        emit child<RecentFavoritesWidget>(window, "recent_favorites")->entry_selected("dc=example,dc=org");
        QCOMPARE(m_prompts->calls.size(), 2);
    }

    void about_box() {
        MainWindow window;
        action_named(window, "about_action")->trigger();
        QCOMPARE(m_prompts->calls.size(), 1);
        const ScriptedPrompts::Call& call = m_prompts->calls[0];
        QCOMPARE(call.kind, QStringLiteral("about"));
        QCOMPARE(call.title, QStringLiteral("Über Quorvia"));
        QVERIFY(call.text.startsWith("<h2>Quorvia</h2>"));
        QVERIFY(call.text.contains("Version " + APP_VERSION));
        QVERIFY(call.text.contains(
            "Eine sichere und anwenderfreundliche Anwendung zur Verwaltung von OpenLDAP-Servern."));
        QVERIFY(call.text.contains("Tallgrove"));
        QVERIFY(call.text.contains("<a href=\"https://quorvia.example.org\">"));
    }

    void theme_entry_follows_the_theme_manager() {
        // Applied before the window exists, to show that the entry takes its first state from the
        // theme manager and not from a fixed default.
        get_theme_manager().apply_theme(ThemeManager::DARK_THEME);
        MainWindow window;
        QAction* theme = action_named(window, "theme_action");
        QVERIFY(theme->isCheckable());
        // The label names the theme a click leads to, while the check mark tells whether dark mode
        // is on. In dark mode the entry therefore reads "Light Mode" and is checked; after one
        // trigger it reads "Dark Mode" and is unchecked.
        QCOMPARE(theme->text(), QStringLiteral("☀️ &Light Mode"));
        QVERIFY(theme->isChecked());

        theme->trigger();
        QVERIFY(!get_theme_manager().is_dark_mode());
        QCOMPARE(theme->text(), QStringLiteral("🌙 &Dark Mode"));
        QVERIFY(!theme->isChecked());
        QCOMPARE(QApplication::palette().color(QPalette::Window), QColor(240, 240, 240));
        // The choice is on disk right after the click, without waiting for the window to close.
        QVERIFY(read_file(m_home->file(".config/quorvia/settings.json")).contains("\"theme\": \"light\""));

        theme->trigger();
        QCOMPARE(theme->text(), QStringLiteral("☀️ &Light Mode"));
        QVERIFY(theme->isChecked());
        // The second trigger left the process in dark mode. Tests that follow expect the light
        // theme, and init() does not reset it.
        get_theme_manager().apply_theme(ThemeManager::LIGHT_THEME);

        const QStringList sparse = {"network-server", "network-offline", "application-exit",
                                    "view-refresh",   "list-add",        "document-properties",
                                    "edit-delete",    "edit-select-all", "help-about"};
        make_icon_theme(m_icon_themes.path(), "full", sparse + QStringList{"network-wired", "document-edit"});
        make_icon_theme(m_icon_themes.path(), "sparse", sparse);
        make_icon_theme(m_icon_themes.path(), "serveronly", {"network-server"});
        QIcon::setThemeSearchPaths({m_icon_themes.path()});
        QIcon::setFallbackSearchPaths({});
    }

    // Without any icon theme that has the names (a bare machine), every toolbar and menu icon
    // comes from the fallbacks shipped in the resources.
    void shipped_icons_stand_in_for_a_missing_theme() {
        use_icon_theme("no-such-theme");
        QTest::ignoreMessage(QtInfoMsg, QRegularExpression("^Symbolthema: Adwaita"));
        setup_icon_theme();
        QCOMPARE(QIcon::themeName(), QStringLiteral("Adwaita")); // the package's dependency
        MainWindow window;
        // Collects the names instead of failing at the first one, so a failure lists every action
        // that lacks a picture. The pixmap is tested because it shows that an image can really be
        // drawn at the toolbar's size of 24 x 24.
        QStringList without_icon;
        for (const char* name :
             {"connect_action", "disconnect_action", "exit_action", "refresh_action", "add_entry_action",
              "edit_entry_action", "delete_entry_action", "bulk_operations_action", "about_action",
              "toolbar_connect_action", "toolbar_refresh_action", "toolbar_add_action", "toolbar_edit_action",
              "toolbar_delete_action"})
            if (action_named(window, name)->icon().pixmap(24, 24).isNull())
                without_icon << name;
        // Stands before the comparison because a failing QCOMPARE returns at once, and the
        // fallback paths would then stay set for the tests that follow.
        QIcon::setFallbackSearchPaths({});
        QCOMPARE(without_icon, QStringList());
    }

    // Walks down the three stages of the icon choice: the image file, then the theme's
    // "network-server" when the file does not exist, and finally no icon at all when the theme
    // lacks it too.
    void icon_fallbacks() {
        QWidget with_file;
        QTest::ignoreMessage(QtInfoMsg, "Application icon set from :/resources/quorvia-icon.png");
        apply_application_icon(&with_file);
        QVERIFY(!with_file.windowIcon().isNull());
        QVERIFY(!QApplication::windowIcon().isNull());

        use_icon_theme("serveronly");
        const QString missing = m_home->file("no-such-icon.png");
        QWidget with_theme;
        QTest::ignoreMessage(QtInfoMsg, "Using fallback theme icon");
        apply_application_icon(&with_theme, missing);
        QCOMPARE(with_theme.windowIcon().name(), QStringLiteral("network-server"));

        use_icon_theme("no-such-theme");
        QWidget without;
        QTest::ignoreMessage(QtWarningMsg, "No application icon available");
        apply_application_icon(&without, missing);
        // windowIcon() would not do here: a widget without its own icon reports the application's,
        // which the first stage has already set. The attribute is set only when the widget was
        // given an icon itself.
        QVERIFY(!without.testAttribute(Qt::WA_SetWindowIcon));
    }

#ifdef UPDATE_SYSTEM_AVAILABLE
    // Update servers that accept and never answer do not hold the window: it is on screen at once
    // (before: after the check's time-outs, 30 s) while the check runs, and closing it does not
    // wait for them either.
    void silent_update_servers_do_not_hold_the_window() {
        RawListener silent(RawListener::Mode::Silent);
        QSettings store = update_settings::store();
        const QString server = QStringLiteral("https://127.0.0.1:%1").arg(silent.port());
        store.setValue(update_settings::WEB_SERVER, server);
        store.setValue(update_settings::GITHUB_SERVER, server);
        // init() has switched the automatic check off for all tests, so it is turned on here,
        // before the window is constructed.
        store.setValue(update_settings::AUTO_CHECK, true);
        QElapsedTimer timer;
        // Started before the constructor, so that time spent blocking during construction counts
        // as well as time spent in show().
        timer.start();
        auto window = std::make_unique<MainWindow>();
        window->show();
        QVERIFY2(timer.elapsed() < 5000, qPrintable(QString::number(timer.elapsed())));
        QVERIFY(window->findChild<UpdateManager*>()->check_running());
        // Runs the event loop until the listener has seen a connection. This proves that the check
        // really reached the silent server; the line after it shows that the check is still
        // waiting for an answer.
        QTRY_VERIFY_WITH_TIMEOUT(silent.connections() >= 1, 5000);
        QVERIFY(window->findChild<UpdateManager*>()->check_running());
        // Measures closing and destruction only. Both belong in the span, because a running check
        // could hold up either the close event or the destructor.
        timer.restart();
        window->close();
        window.reset();
        QVERIFY2(timer.elapsed() < 5000, qPrintable(QString::number(timer.elapsed())));
        // The addresses point at a port that is gone once the listener is destroyed at the end of
        // this test, so they must not stay in the store.
        store.remove(update_settings::WEB_SERVER);
        store.remove(update_settings::GITHUB_SERVER);
    }
#endif
};

// Creates the QApplication that widgets need and runs the test slots. The .moc file is included
// below because the class with Q_OBJECT is defined in a source file, so its generated code has to
// be compiled where the class definition is visible.
QTEST_MAIN(TestMainWindow)
#include "test_main_window.moc"
