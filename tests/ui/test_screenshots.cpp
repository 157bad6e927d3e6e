// Pictures of the main window (connected, an entry shown) in the light and the dark theme, for
// looking at by hand: written to the directory QUORVIA_SCREENSHOT_DIR names, else to
// screenshots/ in the working directory. The test checks that each picture was taken.

#include "ldap/client.h"
#include "stores/audit_log.h"
#include "ui/account_status_dialog.h"
#include "ui/add_entry_dialog.h"
#include "ui/application.h"
#include "ui/audit_log.h"
#include "ui/bulk_operations_dialog.h"
#include "ui/connection_dialog.h"
#include "ui/dashboard.h"
#include "ui/detail_tabs.h"
#include "ui/dn_picker.h"
#include "ui/edit_entry_dialog.h"
#include "ui/entry_compare_dialog.h"
#include "ui/export_dialog.h"
#include "ui/group_hierarchy.h"
#include "ui/ldap_tree_widget.h"
#include "ui/ldif_import_dialog.h"
#include "ui/main_window.h"
#include "ui/password_dialog.h"
#include "ui/password_reset_email_dialog.h"
#include "ui/prompts.h"
#include "ui/rename_dialog.h"
#include "ui/schema_browser_dialog.h"
#include "ui/search_dialog.h"
#include "ui/server_tools.h"
#include "ui/smtp_settings_dialog.h"
#include "ui/theme_manager.h"
#include "ui/tree_columns.h"
#include "ui/update_dialogs.h"

#include "support/replication_fixture.h"
#include "support/slapd_fixture.h"
#include "support/test_env.h"
#include "support/ui_main_window.h"

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTabWidget>
#include <QTableView>
#include <QTest>
#include <QTreeWidget>

#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <utility>
#include <vector>

// Each test takes a theme from its data row, applies it, drives real widgets against a running
// slapd, waits for their background reads, saves what they show as PNG files named after view and
// theme, and finally puts the light theme back. The server and its directory are shared and not
// reset in between, so a lock or a bulk change made by one test is still there in the next.
// Several tests replace the prompts with scripted ones and end by checking that no question or
// message came up.
class TestScreenshots : public QObject {
    Q_OBJECT

private:
    SlapdFixture m_slapd;
    // Empty until initTestCase fills it, then kept until the test object is destroyed.
    std::unique_ptr<TempHome> m_home;

    // Creates the directory on each call, missing parents included, so callers can save straight
    // away. The result of mkpath() is not passed on; a directory that cannot be made shows up as a
    // failed save() in the caller.
    static QString output_dir() {
        const QString dir = qEnvironmentVariableIsSet("QUORVIA_SCREENSHOT_DIR")
                                ? qEnvironmentVariable("QUORVIA_SCREENSHOT_DIR")
                                : QDir::current().filePath(QStringLiteral("screenshots"));
        QDir().mkpath(dir);
        return dir;
    }

private slots:
    void initTestCase() {
        // Set up before the audit log and before the first window.
        m_home = std::make_unique<TempHome>();
        // The audit viewer tests further down read their rows from this log.
        install_audit_log();
        setup_icon_theme(); // as the program does at start
        QUORVIA_REQUIRE_SLAPD(m_slapd);
        // Nested groups and a locked account for the analysis views.
        QVERIFY(m_slapd.ldap_add(QStringLiteral(
            "dn: cn=everyone,ou=groups,dc=example,dc=org\nobjectClass: groupOfNames\ncn: everyone\n"
            "member: cn=admins,ou=groups,dc=example,dc=org\nmember: cn=devs,ou=groups,dc=example,dc=org\n\n"
            "dn: cn=unix,ou=groups,dc=example,dc=org\nobjectClass: posixGroup\ncn: unix\ngidNumber: 5000\n"
            "memberUid: jdoe\n")));
        // This lock carries an ordinary time stamp. jdoe later gets the special value for a
        // permanent lock, so the account view can show both kinds.
        QVERIFY(m_slapd.ldap_modify(
            QStringLiteral("dn: uid=asmith,ou=people,dc=example,dc=org\nchangetype: modify\n"
                           "replace: pwdAccountLockedTime\npwdAccountLockedTime: 20260125143000Z\n")));
    }
    void cleanupTestCase() { m_slapd.stop(); }

    // Qt Test calls the slot named after a test plus "_data" to fill its table. The other _data
    // slots forward to this one, so a theme added here reaches all the tests, and its value also
    // becomes part of the file names.
    void main_window_in_both_themes_data() {
        QTest::addColumn<QString>("theme");
        QTest::newRow("light") << ThemeManager::LIGHT_THEME;
        QTest::newRow("dark") << ThemeManager::DARK_THEME;
    }
    void main_window_in_both_themes() {
        QFETCH(QString, theme);
        get_theme_manager().apply_theme(theme);
        // Prompts and override are declared before the window and so outlive it: locals are
        // destroyed in reverse order, and a prompt raised while the window closes still meets the
        // script.
        ScriptedPrompts prompts;
        PromptsOverride override_prompts(prompts);
        MainWindow window;
        window.resize(1280, 800);
        window.show();
        QVERIFY(window.connect_to_ldap(m_slapd.admin_params()));
        QVERIFY(view_of(window)->locate_and_select_entry(SlapdFixture::JDOE_DN));
        // Selecting an entry starts a read that ends later. Without this wait the picture could
        // show the loading state, which is grabbed separately below.
        QVERIFY(details_loaded(window));
        QCoreApplication::processEvents();
        const QString path = QDir(output_dir()).filePath(QStringLiteral("main_window_%1.png").arg(theme));
        QVERIFY(window.grab().save(path));
        // Reading the file back proves that a usable picture was written. The width holds at a
        // device pixel ratio of 1; at a ratio of 2 the same window would give 2560 pixels.
        const QImage image(path);
        QCOMPARE(image.width(), 1280);
        // A click whose read is still under way.
        QVERIFY(m_slapd.freeze());
        // The frozen server cannot answer, so the selection succeeds while the details stay
        // pending, and one round of events is enough to paint that state.
        QVERIFY(view_of(window)->locate_and_select_entry(QStringLiteral("ou=people,dc=example,dc=org")));
        QCoreApplication::processEvents();
        QVERIFY(window.grab().save(
            QDir(output_dir()).filePath(QStringLiteral("main_window_loading_%1.png").arg(theme))));
        // The server must run again before anything else asks it. The wait that follows also
        // checks that the late answer still reaches the view.
        QVERIFY(m_slapd.thaw());
        QVERIFY(details_loaded(window));
        QVERIFY(prompts.calls.isEmpty());
        // The theme manager is shared by the whole process, so the theme would otherwise carry
        // over into the next test.
        get_theme_manager().apply_theme(ThemeManager::LIGHT_THEME);
    }

    void server_views_in_both_themes_data() { main_window_in_both_themes_data(); }
    void server_views_in_both_themes() {
        QFETCH(QString, theme);
        get_theme_manager().apply_theme(theme);
        // Shows a view at a fixed size, lets the pending layout and paint events run, then saves
        // it and checks the width of the file. The check macros return from the lambda alone; the
        // test still counts as failed, but the caller goes on to the next view.
        const auto save = [&theme](QWidget& widget, const QString& name) {
            widget.resize(1000, 720);
            widget.show();
            QCoreApplication::processEvents();
            const QString path = QDir(output_dir()).filePath(QStringLiteral("%1_%2.png").arg(name, theme));
            QVERIFY(widget.grab().save(path));
            QCOMPARE(QImage(path).width(), 1000);
        };
        auto client = std::make_shared<LDAPClient>(m_slapd.admin_params());

        DashboardWidget dashboard;
        // The value 000001010000Z stands for an account locked until an administrator unlocks it,
        // not for a point in time. The change is written before set_connection(), so the first
        // load already finds it. "replace" also works in the second theme's run, when the value is
        // already there.
        QVERIFY(
            m_slapd.ldap_modify(QStringLiteral("dn: %1\nchangetype: modify\nreplace: pwdAccountLockedTime\n"
                                               "pwdAccountLockedTime: 000001010000Z\n")
                                    .arg(SlapdFixture::JDOE_DN)));
        dashboard.set_connection(client, SlapdFixture::BASE_DN);
        // This relies on set_connection() raising the loading flag before it returns; otherwise
        // the wait would end at once, on an empty dashboard.
        QTRY_VERIFY_WITH_TIMEOUT(!dashboard.is_loading(), 30000);
        save(dashboard, QStringLiteral("dashboard"));

        ServerStatsDialog stats(nullptr, client, SlapdFixture::BASE_DN);
        // The optional stays empty until the first result has arrived, so it serves as the end of
        // the load.
        QTRY_VERIFY_WITH_TIMEOUT(stats.stats().has_value(), 30000);
        save(stats, QStringLiteral("server_stats"));

        // The replication view needs servers of its own, apart from the shared slapd. They are
        // declared before the dialog so that they are still running when it is destroyed.
        ReplicationFixture servers;
        QUORVIA_REQUIRE_REPLICATION(servers, ReplicationFixture::Topology::MultiProvider);
        ReplicationStatusDialog replication(nullptr, std::make_shared<LDAPClient>(servers.admin_params()),
                                            ReplicationFixture::BASE_DN);
        QTRY_VERIFY_WITH_TIMEOUT(replication.status().has_value(), 30000);
        save(replication, QStringLiteral("replication_status"));
        get_theme_manager().apply_theme(ThemeManager::LIGHT_THEME);
    }

    // The bulk operations after a run over two entries, then the audit log viewer showing it.
    void bulk_dialog_and_audit_log_in_both_themes_data() { main_window_in_both_themes_data(); }
    void bulk_dialog_and_audit_log_in_both_themes() {
        QFETCH(QString, theme);
        get_theme_manager().apply_theme(theme);
        ScriptedPrompts prompts;
        PromptsOverride override_prompts(prompts);
        auto client = std::make_shared<LDAPClient>(m_slapd.admin_params());
        // jdoe and asmith exist in the directory and the third DN does not, so one run yields
        // successes and a failure side by side.
        BulkOperationsDialog bulk(
            nullptr, client,
            {SlapdFixture::JDOE_DN, QStringLiteral("uid=asmith,ou=people,dc=example,dc=org"),
             QStringLiteral("uid=weg,ou=people,dc=example,dc=org")}); // a failure, marked in the list
        bulk.resize(700, 600);
        bulk.show();
        // Tab and action are chosen by index, so reordering them in the dialog changes what is run
        // here.
        bulk.tabs->setCurrentIndex(1);
        bulk.attribute_combo->setEditText(QStringLiteral("description"));
        bulk.action_combo->setCurrentIndex(1);
        bulk.value_edit->setText(QStringLiteral("Team Nord"));
        // The answer must be queued before execute(), because the question comes up inside that
        // call.
        prompts.answer(QMessageBox::Yes); // the question with the count
        bulk.execute();
        QTRY_VERIFY_WITH_TIMEOUT(!bulk.is_running(), 30000);
        QCoreApplication::processEvents();
        const QDir dir(output_dir());
        QVERIFY(bulk.grab().save(dir.filePath(QStringLiteral("bulk_operations_%1.png").arg(theme))));

        // Built after the run has ended, so its records are already in the log when the viewer
        // loads them.
        AuditLogDialog audit;
        audit.resize(1000, 650);
        audit.show();
        // A lower bound and not an exact number: the log is shared, and the second theme's run
        // adds to the records of the first.
        QVERIFY(audit.model()->rowCount() >= 2);
        audit.table->selectRow(0);
        QCoreApplication::processEvents();
        const QString path = dir.filePath(QStringLiteral("audit_log_%1.png").arg(theme));
        QVERIFY(audit.grab().save(path));
        QCOMPARE(QImage(path).width(), 1000);
        get_theme_manager().apply_theme(ThemeManager::LIGHT_THEME);
    }

    // The connection dialog after a successful test, and the detail view of an entry with long
    // values, in both themes.
    void dialogs_in_both_themes_data() { main_window_in_both_themes_data(); }
    void dialogs_in_both_themes() {
        QFETCH(QString, theme);
        get_theme_manager().apply_theme(theme);
        ScriptedPrompts prompts;
        PromptsOverride override_prompts(prompts);
        MainWindow window;
        // This window is never shown. It is the parent of the dialogs and later supplies the
        // connected client.
        window.resize(1280, 800);
        ConnectionDialog dialog(&window);
        dialog.show();
        // The fields are found by object name. findChild() returns nullptr for an unknown name, so
        // renaming one in the dialog means changing it here too.
        dialog.findChild<QLineEdit*>(QStringLiteral("server_input"))->setText(m_slapd.ldap_uri());
        dialog.findChild<QLineEdit*>(QStringLiteral("bind_dn_input"))->setText(SlapdFixture::ADMIN_DN);
        dialog.findChild<QLineEdit*>(QStringLiteral("password_input"))->setText(SlapdFixture::ADMIN_PASSWORD);
        // The base DN is empty, so the connection test has to manage without one.
        dialog.findChild<QLineEdit*>(QStringLiteral("base_dn_input"))->clear();
        // click() runs the connected slot before it returns. The picture follows after one round
        // of events, so the connection test must be finished by then.
        dialog.findChild<QPushButton*>(QStringLiteral("test_button"))->click();
        QCoreApplication::processEvents();
        const QDir dir(output_dir());
        QVERIFY(dialog.grab().save(dir.filePath(QStringLiteral("connection_dialog_%1.png").arg(theme))));

        DetailTabWidget view;
        view.resize(560, 420);
        view.show();
        const QString dn = QStringLiteral("cn=Abteilungsleitung Forschung und Entwicklung,ou=Gruppen,"
                                          "ou=Standort-Nord,dc=beispiel-unternehmen,dc=de");
        // The record is handed over directly, without a server. Its values strain a view only 560
        // pixels wide: 120 characters with no place to break, and a long DN that appears both as
        // the entry's name and as a value.
        view.show_entry({dn,
                         {{"cn", {QStringLiteral("Abteilungsleitung Forschung und Entwicklung")}},
                          {"description", {QString(120, u'x')}},
                          {"manager", {dn}},
                          {"mailForwardingAddress", {QStringLiteral("leitung@beispiel-unternehmen.de")}}}});
        QCoreApplication::processEvents();
        QVERIFY(view.grab().save(dir.filePath(QStringLiteral("detail_view_%1.png").arg(theme))));

        // The other dialogs the window opens, as they first appear.
        QVERIFY(window.connect_to_ldap(m_slapd.admin_params()));
        // The dialogs have the window as parent but are owned by these pointers. The vector is
        // declared after the window and so destroyed first, and each dialog leaves its parent
        // before the window would delete its children. The import dialog takes the window's
        // client, which is why the window connects first.
        std::vector<std::pair<QString, std::unique_ptr<QDialog>>> dialogs;
        dialogs.emplace_back("password_dialog",
                             std::make_unique<PasswordDialog>(&window, SlapdFixture::JDOE_DN));
        dialogs.emplace_back("smtp_settings_dialog", std::make_unique<SmtpSettingsDialog>(&window));
        dialogs.emplace_back("column_config_dialog", std::make_unique<ColumnConfigDialog>(&window));
        dialogs.emplace_back("ldif_import_dialog",
                             std::make_unique<LdifImportDialog>(&window, window.client()));
        // No resize here, so the pictures show the size each dialog opens with.
        for (const auto& [name, shown] : dialogs) {
            shown->show();
            QCoreApplication::processEvents();
            QVERIFY(shown->grab().save(dir.filePath(QStringLiteral("%1_%2.png").arg(name, theme))));
            shown->hide();
        }
        QVERIFY(prompts.calls.isEmpty());
        get_theme_manager().apply_theme(ThemeManager::LIGHT_THEME);
    }

    void entry_editors_in_both_themes_data() { main_window_in_both_themes_data(); }
    void entry_editors_in_both_themes() {
        QFETCH(QString, theme);
        get_theme_manager().apply_theme(theme);
        ScriptedPrompts prompts;
        PromptsOverride override_prompts(prompts);
        const auto client = std::make_shared<LDAPClient>(m_slapd.admin_params());
        const std::optional<EntryRecord> entry = client->get_entry(SlapdFixture::JDOE_DN);
        // The checks below dereference the optional, so the test has to stop here if the entry
        // cannot be read.
        QVERIFY(entry);
        EditEntryDialog editor(nullptr, client, *entry);
        AddEntryDialog creator(nullptr, client, QStringLiteral("ou=people,dc=example,dc=org"));
        // The template is chosen by its display name, which must match the dialog's list exactly.
        creator.apply_template(QStringLiteral("inetOrgPerson + POSIX (Linux-User)"));
        // The casts give both pointers one common type; a braced list of two different pointer
        // types would not compile in a range-for.
        for (QDialog* dialog : {static_cast<QDialog*>(&editor), static_cast<QDialog*>(&creator)}) {
            dialog->resize(900, 700);
            dialog->show();
            QCoreApplication::processEvents();
            // The file name comes from the object name, so the two dialogs need different ones or
            // the second picture would overwrite the first.
            const QString path =
                QDir(output_dir()).filePath(QStringLiteral("%1_%2.png").arg(dialog->objectName(), theme));
            QVERIFY(dialog->grab().save(path));
            // Compared with the real width instead of 900, because a minimum size can make the
            // dialog wider than asked.
            QCOMPARE(QImage(path).width(), dialog->width());
            dialog->hide();
        }
        // The editor's add tab with an attribute chosen, and the DN picker opened down to a unit.
        auto* tabs = editor.findChild<QTabWidget*>(QStringLiteral("tabs"));
        // Counted from the end, so the add tab is still found when another tab is inserted before
        // it.
        tabs->setCurrentIndex(tabs->count() - 1);
        editor.findChild<QComboBox*>(QStringLiteral("new_attribute"))->setEditText(QStringLiteral("manager"));
        DnPickerDialog picker(nullptr, client, QStringLiteral("Eintrag verschieben"),
                              QStringLiteral("Neuer übergeordneter DN:"),
                              QStringLiteral("ou=people,dc=example,dc=org"));
        // The tree is filled in the background down to the starting DN. A current item shows that
        // it has got there.
        QTRY_VERIFY(picker.tree()->currentItem());
        picker.search_field()->setText(QStringLiteral("a"));
        // Starts the search directly; the hits arrive later, hence the wait before the picture.
        picker.search();
        QTRY_VERIFY(picker.hits()->count() > 0);
        // The new entry's password asked twice, the rename to another naming attribute, and the
        // copy with its proposed free name.
        auto* creator_tabs = creator.findChild<QTabWidget*>(QStringLiteral("tabs"));
        creator_tabs->setCurrentIndex(creator_tabs->count() - 1);
        RenameDialog rename(nullptr, *entry);
        // The entry is named by uid, so choosing cn shows the dialog with a change of naming
        // attribute.
        rename.attribute_box()->setCurrentText(QStringLiteral("cn"));
        CopyEntryDialog copy(nullptr, client, SlapdFixture::JDOE_DN);
        // uid=jdoe is taken, so the first free name is uid=jdoe2. The proposal arrives after a
        // lookup on the server, and it holds as long as no test creates an entry of that name.
        QTRY_COMPARE(copy.rdn_field()->text(), QStringLiteral("uid=jdoe2"));
        // Editor and creator appear a second time, now on their last tabs, so they need file names
        // of their own.
        const QList<std::pair<QDialog*, QString>> extra = {{&editor, QStringLiteral("edit_entry_add_tab")},
                                                           {&picker, QStringLiteral("dn_picker")},
                                                           {&creator, QStringLiteral("add_entry_password")},
                                                           {&rename, QStringLiteral("rename_dialog")},
                                                           {&copy, QStringLiteral("copy_entry")}};
        for (const auto& [dialog, name] : extra) {
            // The rename dialog keeps its natural size but is at least 520 wide: a hint of 400×180
            // becomes 520×180, while 600×180 stays as it is. The others get a fixed size.
            dialog->resize(dialog == &rename ? dialog->sizeHint().expandedTo(QSize(520, 0))
                                             : QSize(900, 700));
            dialog->show();
            QCoreApplication::processEvents();
            const QString path = QDir(output_dir()).filePath(QStringLiteral("%1_%2.png").arg(name, theme));
            QVERIFY(dialog->grab().save(path));
            dialog->hide();
        }
        QVERIFY(prompts.calls.isEmpty());
        get_theme_manager().apply_theme(ThemeManager::LIGHT_THEME);
    }

    void analysis_views_in_both_themes_data() { main_window_in_both_themes_data(); }
    void analysis_views_in_both_themes() {
        QFETCH(QString, theme);
        get_theme_manager().apply_theme(theme);
        ScriptedPrompts prompts;
        PromptsOverride override_prompts(prompts);
        auto client = std::make_shared<LDAPClient>(m_slapd.admin_params());
        // Same steps as in the server views, at 1100×700.
        const auto save = [theme](QWidget& view, const QString& name) {
            view.resize(1100, 700);
            view.show();
            QCoreApplication::processEvents();
            const QString path = QDir(output_dir()).filePath(QStringLiteral("%1_%2.png").arg(name, theme));
            QVERIFY(view.grab().save(path));
            QCOMPARE(QImage(path).width(), 1100);
        };
        {
            // Each dialog has its own block, so it is destroyed before the next one is built.
            SchemaBrowserDialog dialog(*client);
            // Selects the class by its stored name, as the visible text starts with an icon. The
            // selection fills the detail side of the picture.
            for (int i = 0; i < dialog.oc_tree->topLevelItemCount(); ++i)
                if (dialog.oc_tree->topLevelItem(i)->data(0, Qt::UserRole) == QStringLiteral("inetOrgPerson"))
                    dialog.oc_tree->setCurrentItem(dialog.oc_tree->topLevelItem(i));
            save(dialog, QStringLiteral("schema_browser"));
        }
        {
            AccountStatusDialog dialog(nullptr, client, SlapdFixture::BASE_DN);
            // The accounts are read in the background; without the wait the picture would show an
            // empty list.
            QTRY_VERIFY(!dialog.all_accounts().isEmpty());
            save(dialog, QStringLiteral("account_status"));
        }
        {
            GroupHierarchyDialog dialog(nullptr, client, SlapdFixture::BASE_DN);
            QTRY_VERIFY(dialog.hierarchy_tree->topLevelItemCount() > 0);
            // Expanding affects just the rows that exist, so it has to follow the wait. The group
            // everyone contains admins and devs, which gives the tree a nested level to show.
            dialog.hierarchy_tree->expandAll();
            dialog.select_group(QStringLiteral("cn=everyone,ou=groups,dc=example,dc=org"));
            save(dialog, QStringLiteral("group_hierarchy"));
        }
        QVERIFY(prompts.calls.isEmpty());
        get_theme_manager().apply_theme(ThemeManager::LIGHT_THEME);
    }
    void search_dialog_in_both_themes_data() { main_window_in_both_themes_data(); }
    void search_dialog_in_both_themes() {
        QFETCH(QString, theme);
        get_theme_manager().apply_theme(theme);
        ScriptedPrompts prompts;
        PromptsOverride override_prompts(prompts);
        SearchDialog dialog(nullptr, std::make_shared<LDAPClient>(m_slapd.admin_params()),
                            SlapdFixture::BASE_DN);
        dialog.resize(1000, 700);
        dialog.show();
        dialog.name_edit->setText(QStringLiteral("a"));
        dialog.execute_search();
        // qWaitFor() keeps the event loop running, which the finished search needs to deliver its
        // result to the dialog.
        QVERIFY(QTest::qWaitFor([&dialog] { return !dialog.is_searching(); }, 30000));
        // Makes sure there is a row for selectRow(0) below to select.
        QVERIFY(dialog.result_count() > 0);
        dialog.results_table->selectRow(0);
        QCoreApplication::processEvents();
        const QString path = QDir(output_dir()).filePath(QStringLiteral("search_dialog_%1.png").arg(theme));
        QVERIFY(dialog.grab().save(path));
        QCOMPARE(QImage(path).width(), 1000);
        QVERIFY(prompts.calls.isEmpty());
        get_theme_manager().apply_theme(ThemeManager::LIGHT_THEME);
    }

    // A screen of 1024×700: the main window with its dashboard, the search dialog at the size it
    // opens with over it (after a search at its limit, with a chosen column) and the audit viewer.
    void small_screen_in_both_themes_data() { main_window_in_both_themes_data(); }
    void small_screen_in_both_themes() {
        QFETCH(QString, theme);
        get_theme_manager().apply_theme(theme);
        ScriptedPrompts prompts;
        PromptsOverride override_prompts(prompts);
        // Called before the window is built, so that its start cannot set off an update check in
        // the middle of the pictures.
        disable_automatic_update_checks();
        const QDir dir(output_dir());
        MainWindow window;
        window.resize(1024, 700);
        window.show();
        QVERIFY(window.connect_to_ldap(m_slapd.admin_params()));
        auto* dashboard = window.findChild<DashboardWidget*>();
        QVERIFY(dashboard);
        // Connecting has started the dashboard's load. The first picture needs the finished
        // figures; the second one replaces them with an entry.
        QTRY_VERIFY_WITH_TIMEOUT(!dashboard->is_loading(), 30000);
        QCoreApplication::processEvents();
        QVERIFY(window.grab().save(dir.filePath(QStringLiteral("main_window_1024_%1.png").arg(theme))));
        QVERIFY(view_of(window)->locate_and_select_entry(SlapdFixture::JDOE_DN));
        QVERIFY(details_loaded(window));
        QCoreApplication::processEvents();
        QVERIFY(window.grab().save(dir.filePath(QStringLiteral("main_window_1024_entry_%1.png").arg(theme))));
        // Several entries selected: counted, not read.
        view_of(window)->set_selected_dns(
            {SlapdFixture::JDOE_DN, QStringLiteral("uid=asmith,ou=people,dc=example,dc=org")});
        // No wait for details here, since a selection of several entries starts no read. One round
        // of events paints the count.
        QCoreApplication::processEvents();
        QVERIFY(
            window.grab().save(dir.filePath(QStringLiteral("main_window_1024_selection_%1.png").arg(theme))));

        SearchDialog search(&window, std::make_shared<LDAPClient>(m_slapd.admin_params()),
                            SlapdFixture::BASE_DN);
        // Shown without a resize, so the dialog keeps its opening size.
        search.show();
        // Takes the first limit in the list. The filter below matches every entry the client may
        // read, so that the search runs into it.
        search.limit_combo->setCurrentIndex(0);
        search.tabs->setCurrentIndex(1);
        search.filter_edit->setText(QStringLiteral("(objectClass=*)"));
        // Set before the search, so the extra column is there when the results arrive.
        search.set_result_columns({QStringLiteral("mail")});
        search.execute_search();
        QVERIFY(QTest::qWaitFor([&search] { return !search.is_searching(); }, 30000));
        // The search runs while the filter tab is current; the first tab returns just for the
        // picture.
        search.tabs->setCurrentIndex(0);
        QCoreApplication::processEvents();
        QVERIFY(search.grab().save(dir.filePath(QStringLiteral("search_dialog_1024_%1.png").arg(theme))));

        AuditLogger& log = get_audit_logger();
        const QString admin = SlapdFixture::ADMIN_DN;
        // These records go straight into the log and change nothing in the directory. The umlauts
        // show that names outside ASCII are displayed properly.
        log.log(QStringLiteral("add"), QStringLiteral("uid=jmueller,ou=people,dc=example,dc=org"), admin,
                Json{{"attributes", {{"cn", {"Jürgen Müller"}}, {"userPassword", "***"}}}});
        // Logged under the old DN, with both names in the details. The next record uses the new
        // DN, so the three read as the history of one entry.
        log.log(QStringLiteral("move"), QStringLiteral("uid=jmueller,ou=people,dc=example,dc=org"), admin,
                Json{{"old_dn", "uid=jmueller,ou=people,dc=example,dc=org"},
                     {"new_dn", "uid=jweissmueller,ou=people,dc=example,dc=org"}});
        // The false and the error text make this a failed operation. The extra pair of braces
        // makes "changes" an array holding one object; without it the four pairs would form a bare
        // object.
        log.log(QStringLiteral("modify"), QStringLiteral("uid=jweissmueller,ou=people,dc=example,dc=org"),
                admin,
                Json{{"changes",
                      {{{"operation", "replace"},
                        {"attribute", "sn"},
                        {"old_value", "Müller"},
                        {"new_value", "Weißmüller"}}}}},
                false, QStringLiteral("insufficientAccess"));
        AuditLogDialog audit(&window);
        audit.resize(1024, 700);
        audit.show();
        audit.table->selectRow(0);
        QCoreApplication::processEvents();
        QVERIFY(audit.grab().save(dir.filePath(QStringLiteral("audit_log_1024_%1.png").arg(theme))));
        QVERIFY(prompts.calls.isEmpty());
        get_theme_manager().apply_theme(ThemeManager::LIGHT_THEME);
    }

    // Dialogs as they first open (their own default size), and the replication view in the
    // states where it must not claim more than it knows.
    void default_sizes_and_replication_states_in_both_themes_data() { main_window_in_both_themes_data(); }
    void default_sizes_and_replication_states_in_both_themes() {
        QFETCH(QString, theme);
        get_theme_manager().apply_theme(theme);
        ScriptedPrompts prompts;
        PromptsOverride override_prompts(prompts);
        disable_automatic_update_checks();
        const QDir dir(output_dir());
        // Unlike the other save helpers this one does not resize, because the default size is what
        // the picture is for. It captures the directory and the theme by reference, so it must not
        // outlive this function.
        const auto save = [&](QWidget& widget, const QString& name) {
            widget.show();
            QCoreApplication::processEvents();
            QVERIFY(widget.grab().save(dir.filePath(QStringLiteral("%1_%2.png").arg(name, theme))));
        };
        auto client = std::make_shared<LDAPClient>(m_slapd.admin_params());
        {
            ServerStatsDialog stats(nullptr, client, SlapdFixture::BASE_DN);
            QTRY_VERIFY_WITH_TIMEOUT(stats.stats().has_value(), 30000);
            save(stats, QStringLiteral("server_stats_default_size"));
        }
        {
            // The dialog gets a pointer to the manager, so the manager is declared first and
            // outlives it.
            UpdateManager updates;
            UpdateSettingsDialog settings(&updates);
            save(settings, QStringLiteral("update_settings_default_size"));
        }
        {
            ExportDialog exporter(nullptr, client, {SlapdFixture::JDOE_DN}, SlapdFixture::BASE_DN);
            save(exporter, QStringLiteral("export_dialog_default_size"));
        }
        {
            EntryCompareDialog compare(nullptr, client, SlapdFixture::JDOE_DN);
            compare.second_field()->setText(QStringLiteral("uid=asmith,ou=people,dc=example,dc=org"));
            // The picture follows directly, so compare() has to have its result ready when it
            // returns.
            compare.compare();
            save(compare, QStringLiteral("entry_compare_default_size"));
        }
        {
            const std::optional<EntryRecord> jdoe = client->get_entry(SlapdFixture::JDOE_DN);
            // The attributes are taken from the optional in the next line, so an unreadable entry
            // must end the test here.
            QVERIFY(jdoe);
            PasswordResetEmailDialog reset(nullptr, SlapdFixture::JDOE_DN, client, jdoe->attributes);
            save(reset, QStringLiteral("password_reset_email_default_size"));
        }

        // Opens the view on the given servers and saves two pictures, one of tab 2 and one of tab
        // 3; the name replication_pair_in_step in the dark theme gives
        // replication_pair_in_step_comparison_dark.png and
        // replication_pair_in_step_hints_dark.png. The optional callback changes the servers
        // between a first load and a second one; an empty std::function counts as false and skips
        // that step.
        const auto save_replication = [&](ReplicationFixture& servers, const QString& name,
                                          const std::function<void()>& before_reload = {}) {
            ReplicationStatusDialog view(nullptr, std::make_shared<LDAPClient>(servers.admin_params()),
                                         ReplicationFixture::BASE_DN);
            QTRY_VERIFY_WITH_TIMEOUT(view.status().has_value(), 30000);
            if (before_reload) {
                before_reload();
                view.load();
                // status() still holds the result of the first load, so waiting for it would end
                // at once. The loading flag is what tells that the second load is done.
                QTRY_VERIFY_WITH_TIMEOUT(!view.is_loading(), 30000);
            }
            view.findChild<QTabWidget*>(QStringLiteral("tabs"))->setCurrentIndex(2);
            save(view, name + QStringLiteral("_comparison"));
            view.findChild<QTabWidget*>(QStringLiteral("tabs"))->setCurrentIndex(3);
            save(view, name + QStringLiteral("_hints"));
        };
        {
            // In step after a write on each server: two server IDs of different times, no alarm.
            ReplicationFixture pair;
            QUORVIA_REQUIRE_REPLICATION(pair, ReplicationFixture::Topology::MultiProvider);
            // Writes ou=n0 on the first server and ou=n1 on the second, so that each has a change
            // of its own to pass on.
            for (int node : {0, 1})
                QVERIFY(pair.ldap_add(node, QStringLiteral("dn: ou=n%1,dc=example,dc=org\n"
                                                           "objectClass: organizationalUnit\nou: n%1\n")
                                                .arg(node)));
            // The waits are crosswise: each server must have received the entry written on the
            // other before the pair counts as in step.
            QVERIFY(pair.wait_for_entry(0, QStringLiteral("ou=n1,dc=example,dc=org")));
            QVERIFY(pair.wait_for_entry(1, QStringLiteral("ou=n0,dc=example,dc=org")));
            QTest::qWait(500);
            save_replication(pair, QStringLiteral("replication_pair_in_step"));
        }
        {
            ReplicationFixture pair;
            QUORVIA_REQUIRE_REPLICATION(pair, ReplicationFixture::Topology::MultiProvider);
            // The second server dies after the first load has succeeded, so the view must deal
            // with a peer it has already seen and can no longer reach.
            save_replication(pair, QStringLiteral("replication_pair_peer_killed"),
                             [&pair] { QVERIFY(pair.kill_node(1)); });
        }
        {
            ReplicationFixture consumer;
            QUORVIA_REQUIRE_REPLICATION(consumer, ReplicationFixture::Topology::ConsumerOnly);
            // Puts at least 1.2 seconds between the start of the servers and the next write, so
            // there is a gap in time to show.
            QTest::qWait(1200);
            // Written on one server, with no wait for it to reach the other, because the picture
            // is meant to show the two apart.
            QVERIFY(consumer.ldap_add(1, QStringLiteral("dn: ou=later,dc=example,dc=org\n"
                                                        "objectClass: organizationalUnit\nou: later\n")));
            save_replication(consumer, QStringLiteral("replication_consumer_behind"));
        }
        get_theme_manager().apply_theme(ThemeManager::LIGHT_THEME);
    }
};

QTEST_MAIN(TestScreenshots)
#include "test_screenshots.moc"
