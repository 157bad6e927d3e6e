// The main window's launchers of the schema browser, the account status overview and the group
// hierarchy: each opens on the window's connection, and a chosen entry comes back to the tree.

#include "ldap/client.h"
#include "ui/account_status_dialog.h"
#include "ui/group_hierarchy.h"
#include "ui/ldap_tree_widget.h"
#include "ui/main_window.h"
#include "ui/prompts.h"
#include "ui/schema_browser_dialog.h"

#include "support/slapd_fixture.h"
#include "support/test_env.h"
#include "support/ui_main_window.h"

#include <QAction>
#include <QApplication>
#include <QTableView>
#include <QTest>

#include <functional>
#include <memory>

namespace {

// Triggers the action and runs `act` on the modal dialog it opens.
template <typename Dialog>
bool run_modal(ScriptedPrompts& prompts, MainWindow& window, const char* action,
               std::function<void(Dialog&)> act) {
    bool seen = false;
    prompts.answer_dialog([act, &seen](QDialog& opened) {
        if (auto* dialog = qobject_cast<Dialog*>(&opened)) {
            seen = true;
            act(*dialog);
        }
    });
    window.findChild<QAction*>(QString::fromLatin1(action))->trigger();
    return seen;
}

} // namespace

class TestAnalysisLaunchers : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() {
        m_home = std::make_unique<TempHome>();
        disable_automatic_update_checks();
        QUORVIA_REQUIRE_SLAPD(m_slapd);
    }
    void cleanupTestCase() { m_slapd.stop(); }

    void launchers_open_their_views_and_bring_entries_back() {
        ScriptedPrompts prompts;
        PromptsOverride override_prompts(prompts);
        MainWindow window;
        QVERIFY(window.connect_to_ldap(m_slapd.admin_params()));
        prompts.calls.clear();

        QString title;
        QVERIFY(run_modal<SchemaBrowserDialog>(
            prompts, window, "schema_browser_action",
            [&title](SchemaBrowserDialog& dialog) { title = dialog.windowTitle(); }));
        QCOMPARE(title, QStringLiteral("Schema-Browser"));

        // A double-click in the overview selects that account in the tree.
        QVERIFY(run_modal<AccountStatusDialog>(
            prompts, window, "account_status_action", [](AccountStatusDialog& dialog) {
                QTRY_COMPARE(dialog.all_accounts().size(), 2);
                for (int row = 0; row < dialog.table->model()->rowCount(); ++row)
                    if (dialog.table->model()->index(row, 1).data() == QStringLiteral("asmith"))
                        emit dialog.table->doubleClicked(dialog.table->model()->index(row, 2));
            }));
        QCOMPARE(current_dn(tree_of(window)), QStringLiteral("uid=asmith,ou=people,dc=example,dc=org"));

        // The hierarchy asks the window to show an entry and stays open.
        QVERIFY(run_modal<GroupHierarchyDialog>(
            prompts, window, "group_hierarchy_action", [](GroupHierarchyDialog& dialog) {
                QTRY_VERIFY(dialog.hierarchy_tree->topLevelItemCount() > 0);
                emit dialog.navigate_to_dn(SlapdFixture::JDOE_DN);
                QVERIFY(dialog.isVisible());
            }));
        QCOMPARE(current_dn(tree_of(window)), SlapdFixture::JDOE_DN);
        // The three views, and no message.
        QStringList kinds;
        for (const ScriptedPrompts::Call& call : std::as_const(prompts.calls))
            kinds << call.kind + QLatin1Char(' ') + call.title;
        QCOMPARE(kinds, (QStringList{"dialog Schema-Browser", "dialog Kontostatus-Übersicht",
                                     "dialog Gruppen-Hierarchie"}));
    }

private:
    SlapdFixture m_slapd;
    std::unique_ptr<TempHome> m_home;
};

QTEST_MAIN(TestAnalysisLaunchers)
#include "test_analysis_launchers.moc"
