// The dashboard, the server statistics and the replication status as the user sees them, against
// real servers; and the worker rule: closing, clearing or reconnecting while a load runs shows no
// stale figures and crashes nothing.

#include "ldap/client.h"
#include "ui/dashboard.h"
#include "ui/server_tools.h"
#include "utils/number_format.h"

#include "support/replication_fixture.h"
#include "support/slapd_fixture.h"
#include "support/test_env.h"
#include "support/ui_helpers.h"

#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QTableWidget>
#include <QTest>
#include <QTextEdit>
#include <QTreeWidget>

namespace {

// QTRY_VERIFY_WITH_TIMEOUT returns as soon as its condition holds, so this bound costs time only
// when a load hangs or fails to finish.
constexpr int LOAD_TIMEOUT_MS = 30000;
// Enough users that a whole-directory load takes a while.
constexpr int MANY_USERS = 3000;

// Returns the card's displayed text, not a number, so that placeholders and marked figures such as
// "-", "Fehler" or "≥ 500" compare the same way as plain counts.
QString card_value(const DashboardWidget& dashboard, const char* name) {
    return child<StatCard>(dashboard, name)->value();
}

} // namespace

// The tests share one directory that initTestCase fills and none of them changes afterwards, so
// the expected counts do not depend on the order in which they run. Loads report through the event
// loop: checks placed directly after a call see the loading state, and checks on figures come
// after a QTRY wait.
class TestServerViews : public QObject {
    Q_OBJECT

private:
    SlapdFixture m_slapd;

    // Each call builds a fresh client, so no test inherits another test's connection. The shared
    // pointer lets a widget and the test hold the same client.
    std::shared_ptr<LDAPClient> admin() { return std::make_shared<LDAPClient>(m_slapd.admin_params()); }
    // Bob's base is switched to the second, small tree, whose three users give exact figures that
    // differ clearly from the thousands under the first one.
    std::shared_ptr<LDAPClient> bob() {
        ConnectionParams params = m_slapd.user_params(SlapdFixture::BOB_DN, SlapdFixture::BOB_PASSWORD);
        params.base_dn = SlapdFixture::OTHER_BASE_DN;
        return std::make_shared<LDAPClient>(params);
    }

private slots:
    void initTestCase() {
        QUORVIA_REQUIRE_SLAPD(m_slapd);
        // The container has to exist before add_people runs, because an LDAP server refuses an
        // entry whose parent is absent. A failed check here makes Qt Test skip the test functions,
        // and the fixture's error text says why.
        QVERIFY2(
            m_slapd.ldap_add(QStringLiteral("dn: ou=many,dc=example,dc=org\nobjectClass: organizationalUnit\n"
                                            "ou: many\n")),
            qPrintable(m_slapd.error()));
        QVERIFY2(m_slapd.add_people(QStringLiteral("ou=many,dc=example,dc=org"), MANY_USERS),
                 qPrintable(m_slapd.error()));
    }
    void cleanupTestCase() { m_slapd.stop(); }

    void dashboard_shows_figures_and_sends_searches() {
        DashboardWidget dashboard;
        QSignalSpy searches(&dashboard, &DashboardWidget::user_search_requested);
        // The load starts inside set_connection. No event loop runs before the next two checks, so
        // they see the loading state however fast the server answers.
        dashboard.set_connection(bob(), SlapdFixture::OTHER_BASE_DN);
        QVERIFY(dashboard.is_loading());
        QVERIFY(!child<QPushButton>(dashboard, "refresh_button")->isEnabled());
        // A second refresh while loading starts nothing.
        QObject* worker = dashboard.findChild<QObject*>(QStringLiteral("dashboard_worker"));
        dashboard.refresh();
        // The worker pointer was taken before the refresh, so a replaced worker would show up as a
        // different address.
        QCOMPARE(dashboard.findChild<QObject*>(QStringLiteral("dashboard_worker")), worker);
        // The wait also processes events, which is what lets the load's result reach the widget.
        QTRY_VERIFY_WITH_TIMEOUT(!dashboard.is_loading(), LOAD_TIMEOUT_MS);

        QCOMPARE(child<QLabel>(dashboard, "status_text")->text(), QStringLiteral("Server Online"));
        QVERIFY(child<QLabel>(dashboard, "status_detail")->text().startsWith(QLatin1String("Latenz: ")));
        // These figures count only the tree below the base given above. The users added in
        // initTestCase sit under dc=example,dc=org and must not appear here.
        QCOMPARE(card_value(dashboard, "users_card"), QStringLiteral("3"));
        QCOMPARE(card_value(dashboard, "groups_card"), QStringLiteral("2"));
        QCOMPARE(card_value(dashboard, "ous_card"), QStringLiteral("2"));
        QCOMPARE(card_value(dashboard, "locked_card"), QStringLiteral("0"));
        QVERIFY(child<QLabel>(dashboard, "last_update_label")
                    ->text()
                    .startsWith(QLatin1String("Aktualisiert: ")));
        // The dashboard is never shown in this test, so isVisible() would be false for each child.
        // isHidden() reports whether the widget itself was hidden and works without a window.
        QVERIFY(child<QProgressBar>(dashboard, "progress_bar")->isHidden());
        QVERIFY(!child<QLabel>(dashboard, "no_warnings_label")->isHidden());

        QTest::mouseClick(child<StatCard>(dashboard, "locked_card"), Qt::LeftButton);
        // takeFirst() removes the recorded signal, so the same call further down reads the next
        // search and not this one again.
        QCOMPARE(searches.takeFirst().first().toString(), QStringLiteral("(pwdAccountLockedTime=*)"));

        // A warning of a user without uid searches for its escaped DN.
        auto* warnings = child<WarningsList>(dashboard, "warnings_list");
        // The warning is fed in directly because the directory has no locked account. Its DN
        // contains parentheses, which have a meaning of their own in a filter.
        warnings->set_warnings({{QStringLiteral("locked"), QStringLiteral("high"),
                                 QStringLiteral("cn=Miller (Jr.),ou=people,dc=example,dc=com"),
                                 QStringLiteral("Konto gesperrt")}});
        auto* table = child<QTableWidget>(dashboard, "warnings_table");
        QCOMPARE(table->item(0, 1)->text(), QStringLiteral("Hoch"));
        // Emitting the table's signal stands in for a real double click, which would need a shown
        // window. The row selects the warning.
        emit table->cellDoubleClicked(0, 3);
        // The parentheses become \28 and \29, while commas, equals signs and spaces stay as they
        // are. Unescaped, "(Jr.)" would break the filter's nesting.
        QCOMPARE(searches.takeFirst().first().toString(),
                 QStringLiteral("(uid=cn=Miller \\28Jr.\\29,ou=people,dc=example,dc=com)"));
    }

    void dashboard_failed_and_cut_figures() {
        DashboardWidget dashboard;
        // A base that does not exist still ends the load: the card shows a short error word and
        // the note below names the figure and the reason.
        dashboard.set_connection(admin(), QStringLiteral("ou=gone,dc=example,dc=org"));
        QTRY_VERIFY_WITH_TIMEOUT(!dashboard.is_loading(), LOAD_TIMEOUT_MS);
        QCOMPARE(card_value(dashboard, "users_card"), QStringLiteral("Fehler"));
        const QString note = child<QLabel>(dashboard, "figures_note")->text();
        QVERIFY2(note.contains(QStringLiteral("Benutzer: Fehler: Die Suchbasis existiert nicht")),
                 qPrintable(note));

        // Ordinary users see at most 500 entries, also through the paged search.
        dashboard.set_connection(std::make_shared<LDAPClient>(
                                     m_slapd.user_params(SlapdFixture::JDOE_DN, SlapdFixture::JDOE_PASSWORD)),
                                 SlapdFixture::BASE_DN);
        QTRY_VERIFY_WITH_TIMEOUT(!dashboard.is_loading(), LOAD_TIMEOUT_MS);
        // More than 3000 users exist but the server delivers 500, so the figure is shown as a
        // lower bound and the note names the limit.
        QCOMPARE(card_value(dashboard, "users_card"), QStringLiteral("≥ 500"));
        QVERIFY(child<QLabel>(dashboard, "figures_note")->text().contains(QStringLiteral("Größenlimit")));

        dashboard.clear();
        // Without a connection the refresh settles at once, so no wait is needed. It is this call
        // that brings the offline text; clear() alone leaves the "wird geprüft" text, as the next
        // test checks.
        dashboard.refresh();
        QCOMPARE(child<QLabel>(dashboard, "status_text")->text(), QStringLiteral("Server Offline"));
        QCOMPARE(child<QLabel>(dashboard, "status_detail")->text(),
                 QStringLiteral("Fehler: Nicht verbunden"));
        QCOMPARE(card_value(dashboard, "users_card"), QStringLiteral("-"));
    }

    void dashboard_reconnect_during_load_shows_new_server() {
        DashboardWidget dashboard;
        // The first load (thousands of users) is still running when the second connection comes.
        dashboard.set_connection(admin(), SlapdFixture::BASE_DN);
        // No events are processed between the two calls, so the first load cannot have delivered
        // anything when it is replaced.
        dashboard.set_connection(bob(), SlapdFixture::OTHER_BASE_DN);
        QTRY_VERIFY_WITH_TIMEOUT(!dashboard.is_loading(), LOAD_TIMEOUT_MS);
        // Whatever the dropped load still posts must not arrive.
        QVERIFY(settle_background_jobs(dashboard));
        // A late result of the first load would replace the 3 with a figure in the thousands.
        QCOMPARE(card_value(dashboard, "users_card"), QStringLiteral("3"));

        // Disconnecting during a load leaves the cleared look.
        dashboard.set_connection(admin(), SlapdFixture::BASE_DN);
        dashboard.clear();
        // Checking before the background jobs have settled would prove nothing, since a stale
        // result could still arrive afterwards.
        QVERIFY(settle_background_jobs(dashboard));
        QCOMPARE(card_value(dashboard, "users_card"), QStringLiteral("-"));
        QCOMPARE(child<QLabel>(dashboard, "status_text")->text(),
                 QStringLiteral("Verbindung wird geprüft..."));
    }

    void statistics_dialog() {
        // The constructor starts the load. Title, server and base are known beforehand and are
        // therefore checked without waiting.
        ServerStatsDialog dialog(nullptr, bob(), SlapdFixture::OTHER_BASE_DN);
        QCOMPARE(dialog.windowTitle(), QStringLiteral("Server-Statistiken"));
        QVERIFY(child<QLabel>(dialog, "server_label")
                    ->text()
                    .startsWith(QLatin1String("Server: ldap://127.0.0.1:")));
        QCOMPARE(child<QLabel>(dialog, "base_dn_label")->text(),
                 QStringLiteral("Basis-DN: dc=example,dc=com"));
        QTRY_VERIFY_WITH_TIMEOUT(dialog.stats().has_value(), LOAD_TIMEOUT_MS);
        // The total is cut by a size limit and marked as a lower bound, while the user count is
        // shown as exact. The note must be visible to explain the difference.
        QCOMPARE(child<QLabel>(dialog, "total_label")->text(), QStringLiteral("≥ 5"));
        QCOMPARE(child<QLabel>(dialog, "users_label")->text(), QStringLiteral("3"));
        QVERIFY(!child<QLabel>(dialog, "size_limit_note")->isHidden());
        auto* table = child<QTableWidget>(dialog, "object_class_table");
        QVERIFY(table->rowCount() > 0);
        QCOMPARE(table->item(0, 1)->textAlignment(), int(Qt::AlignRight | Qt::AlignVCenter));
        // At its first size the distribution shows eight rows, not two.
        dialog.show();
        // The viewport gets its real height only once the dialog is shown and laid out. Row 0
        // exists, as checked above; with rows of 30 pixels, for example, 240 would be needed.
        QVERIFY2(table->viewport()->height() >= 8 * table->rowHeight(0),
                 qPrintable(QString::number(table->viewport()->height())));
        QVERIFY(squeezed_texts(dialog).isEmpty());
        QVERIFY(child<QLabel>(dialog, "vendor_label")->text() != QLatin1String("-"));
        QVERIFY(child<QLabel>(dialog, "status_label")
                    ->text()
                    .startsWith(QLatin1String("Statistiken geladen am ")));
        QVERIFY(child<QProgressBar>(dialog, "progress_bar")->isHidden());
    }

    void statistics_close_and_reload_while_loading() {
        // The client is held outside both scopes so that it outlives the dialogs and can be tried
        // again at the end.
        auto client = admin();
        {
            ServerStatsDialog dialog(nullptr, client, SlapdFixture::BASE_DN);
            QVERIFY(dialog.is_loading());
            // A reload drops the running load and starts another.
            child<QPushButton>(dialog, "refresh_button")->click();
            QVERIFY(dialog.is_loading());
            QTRY_VERIFY_WITH_TIMEOUT(dialog.stats().has_value(), LOAD_TIMEOUT_MS);
            // The expected figure is the 3000 added users plus 2 others in the tree, so 3002.
            // Mixing in entries from the dropped load would raise it.
            QCOMPARE(child<QLabel>(dialog, "users_label")->text(), german_number(MANY_USERS + 2));
        }
        {
            // Allocating on the heap lets the test choose the moment of destruction, directly
            // after confirming that the load is running.
            auto* dialog = new ServerStatsDialog(nullptr, client, SlapdFixture::BASE_DN);
            QVERIFY(dialog->is_loading());
            delete dialog; // closes while the worker reads
        }
        // Events still queued from the deleted dialog's load are handled here, so a result aimed
        // at the destroyed object would show itself in this test.
        deliver_posted_events();
        // The client the dialog shared still works.
        QVERIFY(client->get_entry(SlapdFixture::BASE_DN).has_value());
    }

    void replication_dialog() {
        // This test uses servers of its own, because it stops them one by one and the shared
        // directory must stay up for the others.
        ReplicationFixture servers;
        QUORVIA_REQUIRE_REPLICATION(servers, ReplicationFixture::Topology::MultiProvider);
        auto client = std::make_shared<LDAPClient>(servers.admin_params());
        {
            // Closed while it reads.
            ReplicationStatusDialog closing(nullptr, client, ReplicationFixture::BASE_DN);
            // The scope ends while the load runs, which destroys the dialog. The next dialog then
            // uses the same client.
            QVERIFY(closing.is_loading());
        }
        ReplicationStatusDialog dialog(nullptr, client, ReplicationFixture::BASE_DN);
        QCOMPARE(dialog.windowTitle(), QStringLiteral("🔄 LDAP-Replikationsstatus"));
        QCOMPARE(child<QLabel>(dialog, "type_label")->text(), QStringLiteral("Wird geladen..."));
        QTRY_VERIFY_WITH_TIMEOUT(dialog.status().has_value(), LOAD_TIMEOUT_MS);
        QCOMPARE(child<QLabel>(dialog, "type_label")->text(), QStringLiteral("Multi-Master (Mirror Mode)"));
        QCOMPARE(child<QLabel>(dialog, "server_id_label")->text(), QStringLiteral("1"));
        QCOMPARE(child<QLabel>(dialog, "role_label")->text(), QStringLiteral("Provider, Consumer"));
        QVERIFY(child<QTableWidget>(dialog, "csn_table")->rowCount() >= 1);
        QVERIFY(child<QLabel>(dialog, "status_label")->text().startsWith(QLatin1String("Geladen: ")));

        auto* tree = child<QTreeWidget>(dialog, "syncrepl_tree");
        QCOMPARE(tree->topLevelItemCount(), 1);
        QTreeWidgetItem* setting = tree->topLevelItem(0);
        QCOMPARE(setting->text(0), QStringLiteral("Syncrepl #1"));
        QVERIFY(setting->isExpanded());
        // The credentials row must be masked, and the joined values are searched as well, so that
        // the text would also be found under another key.
        QStringList shown_values;
        for (int n = 0; n < setting->childCount(); ++n) {
            shown_values << setting->child(n)->text(1);
            if (setting->child(n)->text(0) == QLatin1String("credentials"))
                QCOMPARE(setting->child(n)->text(1), QStringLiteral("***"));
        }
        QVERIFY(!shown_values.join(QLatin1Char(' ')).contains(QLatin1String("heim")));

        QCOMPARE(child<QLabel>(dialog, "sync_mode_label")->text(),
                 QStringLiteral("refreshAndPersist (laufend)"));

        // Row 0 is the connected server and row 1 the other node. Column 2 holds the state.
        auto* peers = child<QTableWidget>(dialog, "peer_table");
        QCOMPARE(peers->rowCount(), 2);
        QCOMPARE(peers->item(1, 0)->text(), servers.uri(1));
        QCOMPARE(peers->item(1, 2)->text(), QStringLiteral("✅ aktuell"));
        // Server and base are shown whole.
        dialog.resize(700, 500);
        dialog.show();
        for (int column : {0, 1})
            for (int row = 0; row < peers->rowCount(); ++row)
                QVERIFY(peers->columnWidth(column) >=
                        peers->fontMetrics().horizontalAdvance(peers->item(row, column)->text()));
        QVERIFY(
            child<QTextEdit>(dialog, "hints_view")->toPlainText().contains(QLatin1String("Multi-Master")));
        auto* compare = child<QTableWidget>(dialog, "compare_table");
        QCOMPARE(compare->columnCount(), 3);
        // Column 2 of the comparison belongs to the peer. Its value is kept now, while the peer
        // still answers, to compare it after the peer has stopped.
        const QString peer_csn = compare->item(0, 2)->text();

        // The peer goes away: the reload shows it unreachable, this server's state unknown, and
        // keeps the peer's column with what it said last.
        QVERIFY(servers.stop_node(1));
        child<QPushButton>(dialog, "refresh_button")->click();
        // The wait is on is_loading() because status() already holds a result from the first load
        // and would not show that the reload is done.
        QTRY_VERIFY_WITH_TIMEOUT(!dialog.is_loading(), LOAD_TIMEOUT_MS);
        const QString unreachable = peers->item(1, 2)->text();
        QVERIFY2(unreachable.startsWith(QStringLiteral("❌ Nicht erreichbar: ")), qPrintable(unreachable));
        QVERIFY(unreachable.contains(QStringLiteral("letzter bekannter Stand vor")));
        // Error texts can span lines; the table cell must keep the state on one.
        QVERIFY(!unreachable.contains(QLatin1Char('\n')));
        QCOMPARE(peers->item(0, 2)->text(), replication::STATE_NO_PROVIDER_REACHABLE);
        QCOMPARE(compare->columnCount(), 3);
        QVERIFY(
            compare->horizontalHeaderItem(2)->text().contains(QStringLiteral("nicht erreichbar, Stand vor")));
        QCOMPARE(compare->item(0, 2)->text(), peer_csn);

        // Node 0 goes away as well: the load fails in German and keeps what was shown.
        QVERIFY(servers.stop_node(0));
        child<QPushButton>(dialog, "refresh_button")->click();
        QTRY_VERIFY_WITH_TIMEOUT(!dialog.is_loading(), LOAD_TIMEOUT_MS);
        const QString status = child<QLabel>(dialog, "status_label")->text();
        QVERIFY2(status.startsWith(QLatin1String("Fehler: ")), qPrintable(status));
        // A failed reload changes the status line but must not wipe the values of the last
        // successful one.
        QCOMPARE(child<QLabel>(dialog, "type_label")->text(), QStringLiteral("Multi-Master (Mirror Mode)"));
    }
};

// Generates main() with the application object that widgets need. The moc file is included below
// because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_MAIN(TestServerViews)
#include "test_server_views.moc"
