// The main window against a real directory server: connecting and its failures, the tree load
// (display names, hidden base entries, entries added above the base, the server's size limit),
// reading an entry on a click, and disconnecting.

#include "ldap/client.h"
#include "stores/recent_favorites_store.h"
#include "stores/tree_columns_store.h"
#include "ui/breadcrumb_widget.h"
#include "ui/dashboard.h"
#include "ui/detail_tabs.h"
#include "ui/ldap_tree_widget.h"
#include "ui/main_window.h"
#include "ui/prompts.h"
#include "ui/recent_favorites.h"
#include "ui/tree_columns.h"

#include "support/server_process.h"
#include "support/slapd_fixture.h"
#include "support/test_env.h"
#include "support/ui_context.h"
#include "support/ui_main_window.h"

#include <QAction>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenuBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QStatusBar>
#include <QTimer>

#include <memory>

namespace {

const QString OTHER_PEOPLE = QStringLiteral("ou=people,dc=example,dc=com");
// This entry cannot be seen in an anonymous search, while the entries below it can. It is created
// by the one test that uses it.
const QString SEALED = QStringLiteral("ou=sealed,dc=example,dc=com");

// tree_outline() gives one line per item at any depth, so its length is the number of items in the
// whole tree, not just at the top level.
int item_count(const LdapTreeWidget* tree) {
    return int(tree_outline(tree).size());
}

// messageChanged carries the text as its first argument. The result keeps the order of emission,
// which the connect test compares.
QStringList messages(const QSignalSpy& spy) {
    QStringList result;
    for (const QList<QVariant>& arguments : spy)
        result.append(arguments.first().toString());
    return result;
}

} // namespace

// Tests here build their own MainWindow as a local, so it is destroyed before cleanup() ends the
// test on the server side. The closing test is the exception: it has to choose the moment of
// deletion itself. Work triggered by a click runs in the background, so details_loaded() must come
// before a look at the entry shown.
class TestMainWindowConnect : public QObject {
    Q_OBJECT

private:
    UiTestContext m_ui{UiTestContext::Options{.client = false}};

    // Starts from the admin's parameters for the server settings and empties the login, which
    // makes the bind anonymous. The tests on hidden entries and on the size limit need this, as
    // they depend on what the server withholds.
    ConnectionParams anonymous_params(const QString& base_dn) const {
        ConnectionParams params = m_ui.slapd.admin_params();
        params.username.clear();
        params.password.clear();
        params.base_dn = base_dn;
        return params;
    }

    QStringList prompt_texts() const {
        QStringList texts;
        for (const ScriptedPrompts::Call& call : m_ui.prompts().calls)
            texts.append(call.kind + QLatin1Char(':') + call.text);
        return texts;
    }

private slots:
    void initTestCase() {
        m_ui.start_home();
        QUORVIA_REQUIRE_SLAPD(m_ui.slapd);
    }
    void cleanupTestCase() { m_ui.stop(); }
    void init() { QVERIFY2(m_ui.begin_test(), qPrintable(m_ui.error())); }
    void cleanup() { m_ui.end_test(); }

    void connect_failure_shows_the_box_and_ends_the_old_connection_data() {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("box_prefix");
        QTest::addColumn<QString>("log_prefix");
        // Box and log introduce the failure with different words, but both go on with the same
        // message from the client, which the test finds out at run time.
        QTest::newRow("wrong password") << "password"
                                        << "Authentifizierung fehlgeschlagen:\n\n"
                                        << "Authentifizierungsfehler: ";
        // A port that refuses the connection is reported with the time-out wording.
        QTest::newRow("unreachable") << "unreachable"
                                     << "Verbindungs-Timeout:\n\n"
                                     << "Verbindungs-Timeout: ";
        QTest::newRow("untrusted certificate") << "certificate"
                                               << "Verbindungsfehler:\n\n"
                                               << "Verbindungsfehler: ";
    }
    void connect_failure_shows_the_box_and_ends_the_old_connection() {
        QFETCH(QString, kind);
        QFETCH(QString, box_prefix);
        QFETCH(QString, log_prefix);

        MainWindow window;
        // A working connection with a tree and a shown entry comes first; otherwise the checks at
        // the end for an emptied window would pass without proving anything.
        QVERIFY(window.connect_to_ldap(m_ui.slapd.admin_params()));
        emit tree_of(window)->clicked(tree_of(window)->find_item(SlapdFixture::JDOE_DN));
        QVERIFY(details_loaded(window));
        QVERIFY(!shown_entry(window).dn.isEmpty());

        ConnectionParams params = m_ui.slapd.admin_params();
        params.timeout = 2;
        // Declared outside the branches so that it lives through both attempts, the probe's and
        // the window's. Its port must stay the same, as the number may be part of the message.
        const RefusingPort refusing;
        if (kind == QLatin1String("password")) {
            params.password = QStringLiteral("wrong");
        } else if (kind == QLatin1String("unreachable")) {
            params.server = QStringLiteral("ldap://127.0.0.1:%1").arg(refusing.port());
        } else {
            // Replaces the whole parameter set, so the time-out of 2 set above does not apply to
            // this row. The server is reachable over TLS, but its certificate was not issued by
            // the CA named in the next line.
            params = m_ui.slapd.admin_params(m_ui.slapd.ldaps_uri());
            params.ca_cert_path = m_ui.slapd.other_ca_cert_path();
        }
        QString client_message;
        try {
            // The wording after the prefix comes from the library. The test therefore lets a
            // client of its own fail with the same parameters and uses that message as the
            // expected one, instead of fixing a text that may differ between systems.
            LDAPClient probe(params);
            QFAIL("the probe connected");
        } catch (const LDAPAuthenticationError& error) {
            client_message = error.message();
        } catch (const LDAPConnectionError& error) {
            client_message = error.message();
        }
        // Drops what the successful connect may have recorded, so the comparison below sees the
        // failed attempt alone.
        m_ui.prompts().calls.clear();

        QTest::ignoreMessage(QtCriticalMsg, qPrintable(log_prefix + client_message));
        QVERIFY(!window.connect_to_ldap(params));
        // One box and nothing else: the failure is not reported a second time by a tree load.
        QCOMPARE(prompt_texts(), QStringList{"critical:" + box_prefix + client_message});
        QCOMPARE(m_ui.prompts().calls[0].title, QStringLiteral("Fehler"));
        QVERIFY(!window.is_connected());
        // The old connection was ended first: its tree and details are gone.
        QCOMPARE(tree_of(window)->model()->rowCount(), 0);
        QVERIFY(shown_entry(window).dn.isEmpty());
        QVERIFY(!window.findChild<QAction*>("refresh_action")->isEnabled());
        QVERIFY(!child<QPushButton>(window, "search_button")->isEnabled());
    }

    void connect_loads_the_tree_with_names_and_icons() {
        // The entries are chosen for the naming rules: an ou with a description, a user whose RDN
        // is a cn but who also has a uid, and a service account marked by simpleSecurityObject.
        QVERIFY(m_ui.slapd.ldap_add(QStringLiteral("dn: ou=Sales,dc=example,dc=org\n"
                                                   "objectClass: organizationalUnit\n"
                                                   "ou: Sales\n"
                                                   "description: Vertrieb\n\n"
                                                   "dn: cn=Test User,ou=Sales,dc=example,dc=org\n"
                                                   "objectClass: account\n"
                                                   "objectClass: posixAccount\n"
                                                   "cn: Test User\n"
                                                   "uid: tuser\n"
                                                   "uidNumber: 1001\n"
                                                   "gidNumber: 1001\n"
                                                   "homeDirectory: /home/tuser\n\n"
                                                   "dn: uid=app,ou=Sales,dc=example,dc=org\n"
                                                   "objectClass: account\n"
                                                   "objectClass: simpleSecurityObject\n"
                                                   "uid: app\n"
                                                   "userPassword: x\n")));
        MainWindow window;
        // Attached before connecting, since the first of the expected messages is posted during
        // connect_to_ldap().
        QSignalSpy status(window.statusBar(), &QStatusBar::messageChanged);
        QVERIFY(window.connect_to_ldap(m_ui.slapd.admin_params()));

        QVERIFY(window.is_connected());
        QCOMPARE(window.current_base_dn(), SlapdFixture::BASE_DN);
        // The exact list shows that connecting loads the tree by itself and that the load has
        // ended when the call returns: "Verbunden", then the start and then the success of the
        // update.
        QCOMPARE(
            messages(status),
            (QStringList{
                QStringLiteral("Verbunden mit %1 als %2").arg(m_ui.slapd.ldap_uri(), SlapdFixture::ADMIN_DN),
                "Aktualisiere LDAP-Baum...", "LDAP-Baum erfolgreich aktualisiert."}));
        QVERIFY(window.findChild<QAction*>("refresh_action")->isEnabled());
        QVERIFY(child<QPushButton>(window, "search_button")->isEnabled());
        // Editing stays off even with a connection, because no entry has been chosen yet.
        QVERIFY(!window.findChild<QAction*>("edit_entry_action")->isEnabled());

        // Two spaces stand for one level. ou=Sales with its description becomes "Sales
        // (Vertrieb)", cn=Test User appears under its uid as "tuser", and the policy entry
        // "default" has no icon. Siblings are not sorted by name: jdoe stands before asmith, and
        // Sales, added last, comes last.
        const QStringList expected = {
            "🏢 example",   "  📁 people",           "    👤 jdoe",  "    👤 asmith",
            "  📁 groups",  "    👥 admins",         "    👥 devs",  "  📁 policies",
            "    default", "  📁 Sales (Vertrieb)", "    👤 tuser", "    🔑 app",
        };
        QCOMPARE(tree_outline(tree_of(window)), expected);

        const QModelIndex base = tree_of(window)->model()->index(0, 0);
        QCOMPARE(base.data(LdapTreeWidget::DN_ROLE).toString(), SlapdFixture::BASE_DN);
        QCOMPARE(base.data(Qt::ToolTipRole).toString(), SlapdFixture::BASE_DN);
        // The class column joins the values with a comma and no space, unlike other attributes,
        // which get a comma and a space.
        QCOMPARE(cell(base, 1), QStringLiteral("dcObject,organization"));
        const QModelIndex tuser = tree_of(window)->find_item("cn=Test User,ou=Sales,dc=example,dc=org");
        QVERIFY(tuser.isValid());
        QCOMPARE(cell(tuser, 1), QStringLiteral("account,posixAccount"));
        // After a first load the tree is collapsed and nothing is selected.
        QVERIFY(expanded_dns(tree_of(window)).isEmpty());
        QVERIFY(tree_of(window)->get_selected_dns().isEmpty());
    }

    void display_names_data() {
        QTest::addColumn<QString>("ldif");
        QTest::addColumn<QString>("name");
        // A description is appended in brackets for dc as well as for ou. The icon follows
        // organizationalUnit here, not dcObject.
        QTest::newRow("dc with description") << "dn: dc=sub,dc=example,dc=org\nobjectClass: dcObject\n"
                                                "objectClass: organizationalUnit\ndc: sub\nou: sub\n"
                                                "description: Zweig\n"
                                             << "📁 sub (Zweig)";
        // Counterpart to the "tuser" case above: with no uid to show, the name falls back to the
        // value in the RDN.
        QTest::newRow("user without uid keeps its RDN value")
            << "dn: cn=Nobody,dc=example,dc=org\nobjectClass: inetOrgPerson\ncn: Nobody\nsn: N\n"
            << "👤 Nobody";
        // The bracketed description is limited to certain naming attributes; a group named by cn
        // keeps its plain name although it has one.
        QTest::newRow("description ignored for cn")
            << "dn: cn=g1,dc=example,dc=org\nobjectClass: groupOfNames\n"
               "cn: g1\nmember: cn=x\ndescription: Gruppe\n"
            << "👥 g1";
        QTest::newRow("unique names group")
            << "dn: cn=u1,dc=example,dc=org\nobjectClass: groupOfUniqueNames\n"
               "cn: u1\nuniqueMember: cn=x\n"
            << "👥 u1";
        QTest::newRow("organization")
            << "dn: o=Firma,dc=example,dc=org\nobjectClass: organization\no: Firma\n"
            << "🏢 Firma";
    }
    void display_names() {
        QFETCH(QString, ldif);
        QFETCH(QString, name);
        QVERIFY(m_ui.slapd.ldap_add(ldif));
        MainWindow window;
        QVERIFY(window.connect_to_ldap(m_ui.slapd.admin_params()));
        // Takes the DN from the first line of the row's LDIF: "dn: o=Firma,dc=example,dc=org"
        // without its first four characters gives "o=Firma,dc=example,dc=org". A row must
        // therefore begin with an unfolded "dn: " line.
        const QString dn = ldif.section(QLatin1Char('\n'), 0, 0).mid(4);
        const QModelIndex item = tree_of(window)->find_item(dn);
        QVERIFY(item.isValid());
        QCOMPARE(cell(item, 0), name);
    }

    void configured_columns_are_filled_and_the_drop_rules_keep_the_classes() {
        // Together with the name it already has, jdoe now holds three cn values, one more than the
        // column is expected to show.
        QVERIFY(
            m_ui.slapd.ldap_modify(QStringLiteral("dn: %1\nchangetype: modify\nadd: cn\ncn: JD\ncn: Third\n")
                                       .arg(SlapdFixture::JDOE_DN)));
        // The column manager is shared by the whole process, so its setting is put aside and
        // restored after the window is gone. The inner block exists to end the window's life
        // before that.
        const QList<TreeColumnConfig> saved = get_columns_manager().columns;
        // Five columns are configured and the last is switched off by its false argument, so the
        // tree is expected to have four.
        get_columns_manager().columns = {
            TreeColumnConfig("_name", "Name", 250), TreeColumnConfig("mail", "E-Mail"),
            TreeColumnConfig("cn", "Common Name"), TreeColumnConfig("objectClass", "Objektklasse"),
            TreeColumnConfig("description", "Beschreibung", 150, false)};
        {
            MainWindow window;
            QVERIFY(window.connect_to_ldap(m_ui.slapd.admin_params()));
            QCOMPARE(tree_of(window)->model()->columnCount(), 4);
            // The window's own label "Typ" only replaces the object classes' header.
            QCOMPARE(tree_header(tree_of(window), 1), QStringLiteral("E-Mail"));
            const QModelIndex jdoe = tree_of(window)->find_item(SlapdFixture::JDOE_DN);
            QCOMPARE(cell(jdoe, 0), QStringLiteral("👤 jdoe"));
            QCOMPARE(cell(jdoe, 1), QStringLiteral("jdoe@example.org"));
            // Of the three values two are shown, and "Third" is cut off.
            QCOMPARE(cell(jdoe, 2), QString::fromUtf8("Jürgen Döe, JD"));
            QCOMPARE(cell(jdoe, 3), QStringLiteral("inetOrgPerson"));
            const QModelIndex people = tree_of(window)->find_item("ou=people,dc=example,dc=org");
            // An entry without the attribute gets an empty cell, not a placeholder.
            QCOMPARE(cell(people, 1), QString());
            // The drop rules read the classes kept with the item, not the e-mail column.
            QCOMPARE(LdapTreeWidget::object_classes(jdoe), QStringList{"inetOrgPerson"});
            // jdoe is an inetOrgPerson and admins is a group, so the drop means adding a member.
            // If the second column were taken for the classes, the rule would see a mail address
            // and find no person.
            QCOMPARE(LdapTreeWidget::drop_action(
                         jdoe, tree_of(window)->find_item("cn=admins,ou=groups,dc=example,dc=org")),
                     LdapTreeWidget::DropAction::AddMember);
        }
        get_columns_manager().columns = saved;
    }

    void children_of_a_hidden_base_become_top_level_items() {
        // Two levels are built below the hidden entry, to show that nesting inside the visible
        // part survives when the base itself is missing.
        QVERIFY(m_ui.slapd.ldap_add(
            QStringLiteral("dn: %1\nobjectClass: organizationalUnit\nou: sealed\n\n"
                           "dn: ou=a,%1\nobjectClass: organizationalUnit\nou: a\n\n"
                           "dn: uid=x,ou=a,%1\nobjectClass: inetOrgPerson\nuid: x\ncn: x\nsn: x\n\n"
                           "dn: ou=b,%1\nobjectClass: organizationalUnit\nou: b\n")
                .arg(SEALED)));
        MainWindow window;
        QVERIFY(window.connect_to_ldap(anonymous_params(SEALED)));
        QCOMPARE(window.statusBar()->currentMessage(), QStringLiteral("LDAP-Baum erfolgreich aktualisiert."));
        // a and b have no visible parent, so they move to the top level; x stays below a. The
        // success message above shows that a base the user may not see is not treated as an error,
        // unlike a base that does not exist.
        QCOMPARE(tree_outline(tree_of(window)), (QStringList{"📁 a", "  👤 x", "📁 b"}));
        QVERIFY(!tree_of(window)->find_item(SEALED).isValid());
    }

    void size_limit_is_reported_and_the_tree_keeps_what_arrived() {
        MainWindow window;
        const QString notice =
            QStringLiteral("LDAP-Baum unvollständig geladen: Größenlimit des Servers erreicht (%1 Einträge).")
                .arg(SlapdFixture::OTHER_SIZE_LIMIT);
        // Logged as a warning and not as an error, in keeping with the check below that no box
        // opens: an incomplete tree can still be used.
        QTest::ignoreMessage(QtWarningMsg, qPrintable(notice));
        QVERIFY(window.connect_to_ldap(anonymous_params(SlapdFixture::OTHER_BASE_DN)));
        QCOMPARE(window.statusBar()->currentMessage(), notice);
        // The number of items equals the limit, so the entries that arrived before the cut were
        // kept and no extra row was added for the notice.
        QCOMPARE(item_count(tree_of(window)), SlapdFixture::OTHER_SIZE_LIMIT);
        QVERIFY(m_ui.prompts().calls.isEmpty());
    }

    void entry_missed_by_the_search_is_added_with_its_ancestors_above_the_base() {
        // Ten more people push the branch over the server's limit for anonymous searches, and
        // user10, added last, is among those not delivered. The check before the refresh makes
        // sure of that.
        QVERIFY2(m_ui.slapd.add_people(OTHER_PEOPLE, 10), qPrintable(m_ui.slapd.error()));
        const QString wanted = QStringLiteral("uid=user10,%1").arg(OTHER_PEOPLE);
        MainWindow window;
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^LDAP-Baum unvollständig geladen"));
        QVERIFY(window.connect_to_ldap(anonymous_params(OTHER_PEOPLE)));
        QVERIFY(!tree_of(window)->find_item(wanted).isValid());
        QCOMPARE(top_dn(tree_of(window)), OTHER_PEOPLE);

        // The refresh repeats the limited search, so the warning comes a second time and must be
        // announced again.
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^LDAP-Baum unvollständig geladen"));
        view_of(window)->refresh_tree(wanted);
        // The walk went up to the suffix entry, above the base, which is now the top of the tree.
        QCOMPARE(tree_of(window)->model()->rowCount(), 1);
        const QModelIndex top = tree_of(window)->model()->index(0, 0);
        QCOMPARE(top.data(LdapTreeWidget::DN_ROLE).toString(), SlapdFixture::OTHER_BASE_DN);
        // The suffix has other entries, but the walk upwards brought in just the path to the
        // wanted entry, so ou=people is its one child.
        QCOMPARE(tree_of(window)->model()->rowCount(top), 1);
        const QModelIndex people = tree_of(window)->model()->index(0, 0, top);
        QCOMPARE(people.data(LdapTreeWidget::DN_ROLE).toString(), OTHER_PEOPLE);
        const QModelIndex item = tree_of(window)->find_item(wanted);
        QVERIFY(item.isValid());
        QCOMPARE(item.parent(), people);
        // The two on top of the limit are the wanted entry and the suffix entry, both fetched
        // separately after the search.
        QCOMPARE(item_count(tree_of(window)), SlapdFixture::OTHER_SIZE_LIMIT + 2);
    }

    void failed_reload_keeps_the_previous_tree() {
        MainWindow window;
        ConnectionParams params = m_ui.slapd.admin_params();
        // Keeps the test short: a request to the stopped server is given up after two seconds.
        params.timeout = 2;
        QVERIFY(window.connect_to_ldap(params));
        const QStringList before = tree_outline(tree_of(window));
        m_ui.slapd.stop();
        QTest::ignoreMessage(QtCriticalMsg,
                             QRegularExpression("^Fehler beim Aktualisieren des LDAP-Baums: "));
        window.refresh_tree();
        // The server is started again before the checks, because a failed check leaves the
        // function and the following tests would then run without a server. Whether the start
        // worked is verified last.
        const bool restarted = m_ui.slapd.start();
        QCOMPARE(m_ui.prompts().calls.size(), 1);
        QVERIFY2(m_ui.prompts().calls[0].text.startsWith("Fehler beim Aktualisieren des LDAP-Baums: "),
                 qPrintable(m_ui.prompts().calls[0].text));
        QCOMPARE(tree_outline(tree_of(window)), before);
        // A failed reload does not count as a disconnect: the window keeps both its connection and
        // the old tree.
        QVERIFY(window.is_connected());
        QVERIFY2(restarted, qPrintable(m_ui.slapd.error()));
    }

    // A load the user cancels (here against a server that stopped answering) ends at once and
    // leaves the tree as it was; the window stays usable meanwhile.
    void cancelled_load_keeps_the_previous_tree() {
        MainWindow window;
        ConnectionParams params = m_ui.slapd.admin_params();
        params.timeout = 2;
        QVERIFY(window.connect_to_ldap(params));
        const QStringList before = tree_outline(tree_of(window));
        // A frozen server keeps its connections open but does not answer, so the load hangs
        // instead of failing at once as it would with a stopped one.
        QVERIFY(m_ui.slapd.freeze());
        auto* cancel = window.findChild<QPushButton*>(QStringLiteral("busy_cancel"));
        QVERIFY(cancel);
        bool shown_while_loading = false;
        // refresh_tree() below does not return until the load is over, yet it lets events through
        // meanwhile, so the timer can press the button from within that call. 300 ms is well
        // before the time-out of two seconds, so it is the click that ends the load.
        QTimer::singleShot(300, cancel, [cancel, &shown_while_loading] {
            // isHidden() is used because the test does not show the window, and isVisible() would
            // then be false for the button in any case.
            shown_while_loading = !cancel->isHidden() && cancel->isEnabled();
            cancel->click();
        });
        window.refresh_tree();
        // Thawed before the other checks, so that a failure does not leave a frozen server to the
        // next test.
        QVERIFY(m_ui.slapd.thaw());
        QVERIFY(shown_while_loading);
        QCOMPARE(window.statusBar()->currentMessage(),
                 QStringLiteral("Laden abgebrochen - die bisherige Ansicht bleibt erhalten."));
        QCOMPARE(tree_outline(tree_of(window)), before);
        // Cancelling was the user's own wish, so it is reported in the status bar without a box.
        QVERIFY(m_ui.prompts().calls.isEmpty());
        QVERIFY(cancel->isHidden());
        // The window is back to normal after the cancel: the button is gone and the menus respond.
        QVERIFY(window.menuBar()->isEnabled());
    }

    // Closing the window while the tree loads neither crashes nor waits for the load.
    // With the default time-out of 30 s and a frozen server, closing lets go at once: the tree's
    // search and the dashboard's counts are cut, not waited for.
    void closing_while_the_tree_loads() {
        // On the heap, so that the destructor runs inside the measured time and not at the end of
        // the function.
        auto* window = new MainWindow;
        ConnectionParams params = m_ui.slapd.admin_params();
        params.timeout = 30;
        QVERIFY(window->connect_to_ldap(params));
        QVERIFY(m_ui.slapd.freeze());
        QElapsedTimer closing;
        // Fires while refresh_tree() is still waiting on the frozen server. The clock starts at
        // the close, so the time spent loading before it is not counted.
        QTimer::singleShot(200, window, [window, &closing] {
            closing.start();
            window->close();
        });
        window->refresh_tree();
        // Deleted after refresh_tree() has returned. Deleting from the timer would destroy the
        // window while one of its own methods is still running.
        delete window;
        // Three seconds leave room for a slow machine and stay far below the 30 s time-out, so
        // waiting for a request to expire could not pass unnoticed.
        QVERIFY2(closing.elapsed() < 3000, qPrintable(QString::number(closing.elapsed())));
        QVERIFY(m_ui.slapd.thaw());
    }

    // A server that went away shows in the status bar and on the dashboard, without old figures;
    // the next request reconnects and the dashboard counts again.
    void a_lost_connection_shows() {
        MainWindow window;
        QVERIFY(window.connect_to_ldap(m_ui.slapd.admin_params()));
        // The labels are looked up once and read again later; they belong to the window and are
        // updated in place.
        auto* state = window.findChild<QLabel*>(QStringLiteral("connection_state_label"));
        QVERIFY(state);
        QCOMPARE(state->text(), QStringLiteral("🟢 Verbunden"));
        auto* status =
            child<DashboardWidget>(window, "dashboard")->findChild<QLabel*>(QStringLiteral("status_text"));
        auto* users =
            child<DashboardWidget>(window, "dashboard")->findChild<StatCard*>(QStringLiteral("users_card"));
        // The dashboard counts in the background after the connect, so its state has to be awaited
        // and not read at once.
        QTRY_COMPARE_WITH_TIMEOUT(status->text(), QStringLiteral("Server Online"), 10000);
        // "-" stands for no figure. Making sure of a real one first gives the later check for "-"
        // its meaning.
        QVERIFY(users->value() != QStringLiteral("-"));
        // The server is up again right away, but the connection the window held is cut. The test
        // sends no request before the next check, so the window has to notice the loss by itself.
        QVERIFY(m_ui.slapd.restart());
        QTRY_COMPARE_WITH_TIMEOUT(state->text(), QStringLiteral("🔴 Verbindung verloren"), 10000);
        // Read without waiting: when the status bar changes, the dashboard has already switched
        // and dropped its figures.
        QCOMPARE(status->text(), QStringLiteral("Server Offline"));
        QCOMPARE(users->value(), QStringLiteral("-"));
        // Not a new connect_to_ldap(): an ordinary request is enough to bring the connection back,
        // and both displays then follow.
        window.refresh_tree();
        QCOMPARE(window.statusBar()->currentMessage(), QStringLiteral("LDAP-Baum erfolgreich aktualisiert."));
        QTRY_COMPARE_WITH_TIMEOUT(state->text(), QStringLiteral("🟢 Verbunden"), 5000);
        QTRY_COMPARE_WITH_TIMEOUT(status->text(), QStringLiteral("Server Online"), 10000);
        // The loss is shown in the displays alone and does not interrupt the user with a box.
        QVERIFY(m_ui.prompts().calls.isEmpty());
    }

    // A search that ends with an error is reported, never shown as an empty tree with success; a
    // base DN the server does not have is named as such.
    void failed_search_is_reported_and_resets_the_status() {
        MainWindow window;
        ConnectionParams params = m_ui.slapd.admin_params();
        // The login is valid and the suffix exists; the missing part is the entry the tree should
        // start from.
        params.base_dn = QStringLiteral("ou=missing,") + SlapdFixture::BASE_DN;
        const QString message =
            "Fehler beim Aktualisieren des LDAP-Baums: Der Basis-DN 'ou=missing," + SlapdFixture::BASE_DN +
            "' existiert auf dem Server nicht. Bitte prüfen Sie den Basis-DN der Verbindung.";
        QTest::ignoreMessage(QtCriticalMsg, qPrintable(message));
        // Still true, because the connection itself succeeded and what failed is the load that
        // follows. Callers cannot read the state of the tree from this result.
        QVERIFY(window.connect_to_ldap(params));
        QCOMPARE(m_ui.prompts().calls.size(), 1);
        QCOMPARE(m_ui.prompts().calls[0].text, message);
        // The progress text posted when the load began must not stay in the status bar after a
        // failure.
        QCOMPARE(window.statusBar()->currentMessage(), QStringLiteral("LDAP-Baum nicht aktualisiert."));
        QCOMPARE(tree_of(window)->model()->rowCount(), 0);
    }

    void click_reads_the_entry_afresh() {
        MainWindow window;
        QVERIFY(window.connect_to_ldap(m_ui.slapd.admin_params()));
        const QModelIndex item = tree_of(window)->find_item(SlapdFixture::JDOE_DN);
        QVERIFY(item.isValid());
        // Changed on the server after the tree was loaded: the click shows the new value.
        QVERIFY(m_ui.slapd.ldap_modify(
            QStringLiteral("dn: %1\nchangetype: modify\nreplace: mail\nmail: neu@example.org\n")
                .arg(SlapdFixture::JDOE_DN)));
        // Emits the tree's signal in place of a mouse click, which spares the test from showing
        // the window and scrolling to the row.
        emit tree_of(window)->clicked(item);
        // The entry is read in the background, so the checks below would otherwise look at the old
        // details.
        QVERIFY(details_loaded(window));
        QVERIFY(m_ui.prompts().calls.isEmpty());
        QCOMPARE(shown_entry(window).attributes.first_text("mail"), QStringLiteral("neu@example.org"));
        // Group memberships are added by the read.
        QVERIFY(shown_entry(window).attributes.contains("memberOf"));
        // One click updates several parts of the window: status bar, breadcrumb, the tab in front,
        // the edit action and the list of recent entries. They are checked in turn here.
        QCOMPARE(window.statusBar()->currentMessage(), "Ausgewählter Eintrag: " + SlapdFixture::JDOE_DN);
        QCOMPARE(child<BreadcrumbWidget>(window, "breadcrumb")->current_dn(), SlapdFixture::JDOE_DN);
        QCOMPARE(child<QTabWidget>(window, "right_tabs")->currentWidget(), details_of(window));
        QVERIFY(window.findChild<QAction*>("edit_entry_action")->isEnabled());
        const QList<RecentEntry> recent = get_recent_favorites_manager().get_recent(1);
        QCOMPARE(recent.size(), 1);
        QCOMPARE(recent[0].dn, SlapdFixture::JDOE_DN);
        // The recent list uses the person's cn, while the tree shows the same entry by its uid as
        // "jdoe".
        QCOMPARE(recent[0].display_name, QString::fromUtf8("Jürgen Döe"));
        QCOMPARE(recent[0].entry_type, QStringLiteral("user"));
    }

    void click_after_another_client_deleted_the_entry() {
        MainWindow window;
        QVERIFY(window.connect_to_ldap(m_ui.slapd.admin_params()));
        const QModelIndex item = tree_of(window)->find_item(SlapdFixture::JDOE_DN);
        QVERIFY(item.isValid());
        // Deleted behind the window's back. The tree is not reloaded, so the item found above
        // stays valid and can still be clicked.
        QVERIFY(m_ui.slapd.ldap_modify(
            QStringLiteral("dn: %1\nchangetype: delete\n").arg(SlapdFixture::JDOE_DN)));
        const QString text = "Eintrag nicht gefunden: " + SlapdFixture::JDOE_DN;
        QTest::ignoreMessage(QtCriticalMsg, qPrintable(text));
        emit tree_of(window)->clicked(item);
        QVERIFY(details_loaded(window));
        QCOMPARE(prompt_texts(), QStringList{"critical:" + text});
        // The details stay empty instead of showing the outdated data the tree had loaded.
        QVERIFY(shown_entry(window).dn.isEmpty());
    }

    void reloading_the_same_tree_keeps_the_window_consistent() {
        // Two hundred extra entries make the tree large enough for the order and the nesting after
        // a reload to be worth comparing.
        QVERIFY2(m_ui.slapd.add_people(QStringLiteral("ou=people,dc=example,dc=org"), 200),
                 qPrintable(m_ui.slapd.error()));
        MainWindow window;
        QVERIFY(window.connect_to_ldap(m_ui.slapd.admin_params()));
        const QStringList first = tree_outline(tree_of(window));
        // A persistent index is invalidated by the model when its row goes away. A plain
        // QModelIndex kept across the reload would go stale without a way to tell.
        const QPersistentModelIndex old_item = tree_of(window)->find_item(SlapdFixture::JDOE_DN);
        window.refresh_tree();
        window.refresh_tree();
        QCOMPARE(tree_outline(tree_of(window)), first);
        // The reload replaced every row: nothing of the old tree is handed out again.
        QVERIFY(!old_item.isValid());
        const QModelIndex item = tree_of(window)->find_item(SlapdFixture::JDOE_DN);
        QVERIFY(item.isValid());
        // The lookup by DN must point into the model now in use, not into one replaced by the
        // reloads.
        QCOMPARE(item.model(), tree_of(window)->model());
        QCOMPARE(item.data(LdapTreeWidget::DN_ROLE).toString(), SlapdFixture::JDOE_DN);
        const QString user = QStringLiteral("uid=user200,ou=people,dc=example,dc=org");
        QVERIFY(tree_of(window)->find_item(user).isValid());
        QCOMPARE(tree_of(window)->find_item(user).parent().data(LdapTreeWidget::DN_ROLE).toString(),
                 QStringLiteral("ou=people,dc=example,dc=org"));
    }

    void column_dialog_rebuilds_the_columns_and_reloads() {
        MainWindow window;
        QVERIFY(window.connect_to_ldap(m_ui.slapd.admin_params()));
        bool dialog_seen = false;
        // Registered before the action is triggered, because the trigger opens the dialog and does
        // not return until it is closed. The handler runs inside that call, so capturing the local
        // flag by reference works.
        m_ui.prompts().answer_dialog([&](QDialog& opened) {
            // If some other dialog opens, the handler leaves without setting the flag, and the
            // check after the trigger fails.
            auto* dialog = qobject_cast<ColumnConfigDialog*>(&opened);
            if (!dialog)
                return;
            dialog_seen = true;
            auto* available = dialog->findChild<QListWidget*>("available_list");
            // Searches by the attribute name in brackets at the end of the row, so the label in
            // front of it does not matter.
            const QList<QListWidgetItem*> mail = available->findItems("(mail)", Qt::MatchEndsWith);
            if (mail.size() == 1) {
                available->setCurrentItem(mail.first());
                dialog->_add_column();
            }
            // Applied even if the mail row was not found; the column count below then reveals it.
            dialog->_apply();
        });
        window.findChild<QAction*>("tree_columns_action")->trigger();
        QVERIFY(dialog_seen);

        // The two default columns plus the one just added, which goes to the end and so has index
        // 2.
        QCOMPARE(tree_of(window)->model()->columnCount(), 3);
        QCOMPARE(tree_header(tree_of(window), 2), QStringLiteral("E-Mail"));
        // Reloaded: the new column is filled.
        QCOMPARE(cell(tree_of(window)->find_item(SlapdFixture::JDOE_DN), 2),
                 QStringLiteral("jdoe@example.org"));
        // The dialog changed the process-wide column settings, which the following tests expect in
        // their default state.
        get_columns_manager().reset_to_defaults();
    }

    void favourite_toggle_goes_through_the_panel() {
        MainWindow window;
        QVERIFY(window.connect_to_ldap(m_ui.slapd.admin_params()));
        QAction* toggle = window.findChild<QAction*>("favorite_action");
        // Switched on by hand: trigger() does nothing on a disabled action, and the test wants to
        // reach the handler's own check for a chosen entry.
        window.enable_entry_actions(true);
        toggle->trigger();
        QCOMPARE(prompt_texts(), QStringList{"information:Bitte wählen Sie zuerst einen Eintrag aus."});

        // Making the item current is enough for the toggle; no click and no loaded details are
        // needed.
        tree_of(window)->setCurrentIndex(tree_of(window)->find_item(SlapdFixture::JDOE_DN));
        toggle->trigger();
        const QString name = QString::fromUtf8("Jürgen Döe");
        // The message names the person by cn, not by the uid shown in the tree.
        QCOMPARE(window.statusBar()->currentMessage(),
                 QString::fromUtf8("⭐ Zu Favoriten hinzugefügt: ") + name);
        QVERIFY(child<RecentFavoritesWidget>(window, "recent_favorites")->is_favorite(SlapdFixture::JDOE_DN));
        // Looks past the panel into the store, where the favourite must have arrived once, with
        // name and type.
        const QList<Favorite> favorites = get_recent_favorites_manager().get_favorites();
        QCOMPARE(favorites.size(), 1);
        QCOMPARE(favorites[0].name, name);
        QCOMPARE(favorites[0].entry_type, QStringLiteral("user"));

        toggle->trigger();
        QCOMPARE(window.statusBar()->currentMessage(), "Aus Favoriten entfernt: " + name);
        QVERIFY(
            !child<RecentFavoritesWidget>(window, "recent_favorites")->is_favorite(SlapdFixture::JDOE_DN));
        // That one call is the hint from the first attempt. Adding and removing are reported in
        // the status bar.
        QCOMPARE(m_ui.prompts().calls.size(), 1);
    }

    void disconnect_clears_the_window() {
        MainWindow window;
        QVERIFY(window.connect_to_ldap(m_ui.slapd.admin_params()));
        emit tree_of(window)->clicked(tree_of(window)->find_item(SlapdFixture::JDOE_DN));
        QVERIFY(details_loaded(window));
        // A weak pointer watches the client without keeping it alive. A shared copy held here
        // would make the check for its release fail.
        const std::weak_ptr<LDAPClient> client = window.client();
        window.findChild<QAction*>("disconnect_action")->trigger();
        // The client is gone as soon as the action returns, so no part of the window still holds
        // the old connection.
        QVERIFY(client.expired());
        QVERIFY(!window.is_connected());
        QVERIFY(window.current_base_dn().isEmpty());
        // From here on the checks go through what could still show the old connection: tree,
        // lookup by DN, details, status text, actions and breadcrumb.
        QCOMPARE(tree_of(window)->model()->rowCount(), 0);
        QVERIFY(!tree_of(window)->find_item(SlapdFixture::JDOE_DN).isValid());
        QVERIFY(shown_entry(window).dn.isEmpty());
        QCOMPARE(window.statusBar()->currentMessage(), QStringLiteral("Nicht verbunden"));
        QVERIFY(!window.findChild<QAction*>("refresh_action")->isEnabled());
        QVERIFY(!window.findChild<QAction*>("edit_entry_action")->isEnabled());
        // Nothing of the old connection stays in the breadcrumb.
        QCOMPARE(child<BreadcrumbWidget>(window, "breadcrumb")->current_dn(), QString());

        // An action called directly, past the disabled menu entries, has to notice the missing
        // connection itself and report it.
        QTest::ignoreMessage(QtCriticalMsg, "Bitte stellen Sie zuerst eine Verbindung zum LDAP-Server her.");
        window.show_ldif_import();
    }
};

// As in the accounts test, the moc output is included after this because the Q_OBJECT class is
// defined in a .cpp file and not in a header.
QTEST_MAIN(TestMainWindowConnect)
#include "test_main_window_connect.moc"
