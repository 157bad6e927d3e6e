// The main window's quick filter and navigation against a real directory server: filter results
// and their way back to the tree, navigation to entries outside the tree, and locating entries
// that the server's size limit kept out of the tree.

#include "ldap/client.h"
#include "ui/breadcrumb_widget.h"
#include "ui/detail_tabs.h"
#include "ui/ldap_tree_widget.h"
#include "ui/main_window.h"
#include "ui/prompts.h"
#include "ui/recent_favorites.h"
#include "ui/search_dialog.h"

#include "support/slapd_fixture.h"
#include "support/test_env.h"
#include "support/ui_context.h"
#include "support/ui_main_window.h"

#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QStatusBar>
#include <QTableView>
#include <QTabWidget>

#include <functional>
#include <memory>

namespace {

// The names without "OTHER" lie under dc=example,dc=org and OTHER_PEOPLE under dc=example,dc=com.
// Both bases have an ou=people, so a test must pair these names with the base DN it connects to.
const QString PEOPLE = QStringLiteral("ou=people,dc=example,dc=org");
const QString GROUPS = QStringLiteral("ou=groups,dc=example,dc=org");
const QString ASMITH_DN = QStringLiteral("uid=asmith,ou=people,dc=example,dc=org");
const QString OTHER_PEOPLE = QStringLiteral("ou=people,dc=example,dc=com");

} // namespace

// Drives a real MainWindow against the directory server held by m_ui. A test gets its window from
// connected(), acts through widgets, emitted signals or the view, and then compares what the user
// would see: the outline of the tree, the current DN, the entry in the details, the status bar and
// the prompts. Prompts are recorded instead of shown, so an unexpected one turns up in the
// recorded calls. QTest calls init() and cleanup() around each test and each data row, so windows
// do not outlive their test.
class TestMainWindowNavigation : public QObject {
    Q_OBJECT

private:
    // The context is told to make no client, as the window under test connects itself. It is
    // declared before m_window, so on destruction the window goes first.
    UiTestContext m_ui{UiTestContext::Options{.client = false}};
    std::unique_ptr<MainWindow> m_window;

    // Replaces the window of an earlier call, so a reference returned before is dangling after the
    // next one. A failed connect ends the program with qFatal(): QVERIFY cannot be used here,
    // since it leaves with a plain return and this function has to return a reference.
    MainWindow& connected(const ConnectionParams& params) {
        m_window = std::make_unique<MainWindow>();
        if (!m_window->connect_to_ldap(params))
            qFatal("connect failed");
        // Whatever connecting has prompted is dropped, so the tests can compare the whole list of
        // calls with what their own steps caused.
        m_ui.prompts().calls.clear();
        return *m_window;
    }

    // Gives each recorded prompt as kind and text, for example "critical:Eintrag nicht gefunden:
    // ...". The title is left out; a test that cares about it reads the call itself.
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
    // QTest runs this after a failed check too, so a test may return midway without cleaning up.
    // The window has to go before end_test(), while the context it was working with is still in
    // place.
    void cleanup() {
        m_window.reset();
        m_ui.end_test();
    }

    void quick_filter_without_result_leaves_the_tree() {
        MainWindow& window = connected(m_ui.slapd.admin_params());
        const QStringList before = tree_outline(tree_of(window));
        // The blanks around the filter belong to the test: the message below must quote it
        // trimmed, as '(uid=nobody)'.
        child<QLineEdit>(window, "filter_input")->setText("  (uid=nobody) ");
        QTest::keyClick(child<QLineEdit>(window, "filter_input"), Qt::Key_Return);
        QCOMPARE(
            prompt_texts(),
            QStringList{"information:Keine Einträge gefunden, die dem Filter '(uid=nobody)' entsprechen."});
        QCOMPARE(m_ui.prompts().calls[0].title, QStringLiteral("Information"));
        QCOMPARE(tree_outline(tree_of(window)), before);
        // These tests ask isHidden(), not isVisible(). The window has not been shown here, so
        // isVisible() would be false for the button in either state, whereas isHidden() tells
        // whether the button itself was hidden.
        QVERIFY(child<QPushButton>(window, "clear_search_button")->isHidden());
    }

    void quick_filter_shows_a_unit_with_its_user_below() {
        MainWindow& window = connected(m_ui.slapd.admin_params());
        // Three single matches chosen for their places: ou=people and jdoe are parent and child,
        // so jdoe must be nested below it, while the parent of cn=devs is not among the results
        // and devs has to stand at the top level.
        child<QLineEdit>(window, "filter_input")->setText("(|(ou=people)(uid=jdoe)(cn=devs))");
        child<QPushButton>(window, "search_button")->click();
        QVERIFY(m_ui.prompts().calls.isEmpty());
        // Results without their parent show its path beside the name.
        QCOMPARE(tree_outline(tree_of(window)), (QStringList{"📁 people   —   dc=example,dc=org", "  👤 jdoe",
                                                             "👥 devs   —   ou=groups,dc=example,dc=org"}));
        QVERIFY(!child<QPushButton>(window, "clear_search_button")->isHidden());
        // The count covers nested results as well: two rows at the top and one below make 3.
        QCOMPARE(
            window.statusBar()->currentMessage(),
            QStringLiteral("Suche abgeschlossen: 3 Ergebnisse gefunden – klicken Sie auf „Suche beenden“, um "
                           "zur normalen Ansicht zurückzukehren."));
        // Lookups see the result tree, not the tree before it.
        QVERIFY(tree_of(window)->find_item(SlapdFixture::JDOE_DN).isValid());
        // asmith is a child of ou=people too, but does not match the filter. A unit in the result
        // view holds its matching children, not all it has in the directory.
        QVERIFY(!tree_of(window)->find_item(ASMITH_DN).isValid());
    }

    // "Auswählen" in the search dialog ends the quick filter for good: the whole tree with the
    // chosen entry, no "Suche beenden", an empty filter field, nothing saved that would bring back
    // the entry current before the filter.
    void search_dialog_choice_ends_the_quick_filter() {
        MainWindow& window = connected(m_ui.slapd.admin_params());
        // jdoe is current when the filter starts, so this is the entry that a wrongly kept state
        // would bring back in place of asmith.
        QVERIFY(choose(window, SlapdFixture::JDOE_DN));
        child<QLineEdit>(window, "filter_input")->setText("(uid=jdoe)");
        window.search();
        QVERIFY(view_of(window)->is_filtered());
        // The answer has to be in place before advanced_search() opens the dialog. A failed
        // QVERIFY inside the lambda returns from the lambda alone, so the test goes on to the
        // checks after advanced_search().
        m_ui.prompts().answer_dialog([](QDialog& dialog) {
            auto& search = dynamic_cast<SearchDialog&>(dialog);
            search.tabs->setCurrentIndex(1);
            search.filter_edit->setText(QStringLiteral("(uid=asmith)"));
            search.execute_search();
            // The search may still be running when execute_search() returns. Row 0 can be selected
            // once the results are in, hence the wait of up to 30 seconds.
            QVERIFY(QTest::qWaitFor([&search] { return !search.is_searching(); }, 30000));
            search.results_table->selectRow(0);
            search.select_button->click();
        });
        window.advanced_search();
        QVERIFY(!view_of(window)->is_filtered());
        QVERIFY(child<QPushButton>(window, "clear_search_button")->isHidden());
        QVERIFY(child<QLineEdit>(window, "filter_input")->text().isEmpty());
        QCOMPARE(current_dn(tree_of(window)), ASMITH_DN);
        // asmith could also be current in a result view. That ou=groups is found as well shows
        // that the whole tree is back.
        QVERIFY(tree_of(window)->find_item(GROUPS).isValid());
    }

    void quick_filter_errors() {
        MainWindow& window = connected(m_ui.slapd.admin_params());
        // The closing parenthesis is missing on purpose. An expected message must be announced
        // before the call that logs it, and QTest fails the test if it does not come, so this line
        // also checks that the error is logged.
        QTest::ignoreMessage(QtCriticalMsg, QRegularExpression("^Suchfehler: "));
        window.filter_search("(uid=jdoe");
        QCOMPARE(m_ui.prompts().calls.size(), 1);
        QVERIFY2(m_ui.prompts().calls[0].text.startsWith("Suchfehler: "),
                 qPrintable(m_ui.prompts().calls[0].text));
        QVERIFY(m_ui.prompts().calls[0].text.contains("(uid=jdoe"));
        QVERIFY(child<QPushButton>(window, "clear_search_button")->isHidden());
    }

    void ending_the_quick_filter_restores_expansion_and_current_item() {
        MainWindow& window = connected(m_ui.slapd.admin_params());
        for (const QString& dn : {SlapdFixture::BASE_DN, PEOPLE, GROUPS})
            tree_of(window)->setExpanded(tree_of(window)->find_item(dn), true);
        // asmith does not match the filter used below, so it can become current again just from
        // the state kept before the filter, not from anything in the result view.
        tree_of(window)->setCurrentIndex(tree_of(window)->find_item(ASMITH_DN));

        window.filter_search("(uid=jdoe)");
        // With one match whose parent is not a result, the row carries the path of the parent
        // beside the name.
        QCOMPARE(tree_outline(tree_of(window)), QStringList{"👤 jdoe   —   " + PEOPLE});
        child<QPushButton>(window, "clear_search_button")->click();

        QVERIFY(child<QPushButton>(window, "clear_search_button")->isHidden());
        QVERIFY(child<QLineEdit>(window, "filter_input")->text().isEmpty());
        QCOMPARE(window.statusBar()->currentMessage(), QStringLiteral("Zurück zur Baumansicht"));
        QCOMPARE(expanded_dns(tree_of(window)), (QStringList{SlapdFixture::BASE_DN, PEOPLE, GROUPS}));
        QCOMPARE(current_dn(tree_of(window)), ASMITH_DN);
        // The details follow the current item.
        QCOMPARE(shown_entry(window).dn, ASMITH_DN);
    }

    // A second filter from the result view, or one that fails or finds nothing, keeps the state
    // of the tree before the first filter: "Suche beenden" brings that tree back.
    void ending_the_quick_filter_restores_the_tree_before_any_filter() {
        MainWindow& window = connected(m_ui.slapd.admin_params());
        // ou=groups stays collapsed here and is expanded later in the result view. If that later
        // state were kept instead, GROUPS would show up in the list of expanded DNs at the end.
        for (const QString& dn : {SlapdFixture::BASE_DN, PEOPLE})
            tree_of(window)->setExpanded(tree_of(window)->find_item(dn), true);
        tree_of(window)->setCurrentIndex(tree_of(window)->find_item(ASMITH_DN));

        // One call covers one message, so the second broken filter further down needs its own.
        QTest::ignoreMessage(QtCriticalMsg, QRegularExpression("^Suchfehler: "));
        window.filter_search("(uid=jdoe");    // fails before any result view
        window.filter_search("(uid=nobody)"); // finds nothing
        window.filter_search("(|(ou=people)(ou=groups)(cn=devs))");
        // These two lines change the expansion and the current item of the result view. Neither
        // change may replace the state kept for the real tree.
        tree_of(window)->setExpanded(tree_of(window)->find_item(GROUPS), true);
        tree_of(window)->setCurrentIndex(tree_of(window)->find_item(QStringLiteral("cn=devs,") + GROUPS));
        QTest::ignoreMessage(QtCriticalMsg, QRegularExpression("^Suchfehler: "));
        window.filter_search("(cn=devs");   // fails within the result view
        window.filter_search("(uid=jdoe)"); // a second result view
        // One call is enough after two result views in a row: it leads to the tree, not back to
        // the first result view.
        window.clear_search();
        QCOMPARE(expanded_dns(tree_of(window)), (QStringList{SlapdFixture::BASE_DN, PEOPLE}));
        QCOMPARE(current_dn(tree_of(window)), ASMITH_DN);
    }

    void quick_filter_text_data() {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("filter");
        QTest::newRow("filter as typed") << "(uid=jdoe)"
                                         << "(uid=jdoe)";
        // A single attribute, operator and value without parentheses counts as a filter and just
        // gets the parentheses added.
        QTest::newRow("bare item") << "uid=jdoe"
                                   << "(uid=jdoe)";
        // The option after the semicolon and the two-character operator must not make the text
        // look like a name.
        QTest::newRow("bare item with option and operator") << "cn;lang-de>=M"
                                                            << "(cn;lang-de>=M)";
        // Blank input becomes a filter for the presence of objectClass, which every entry has, so
        // it lists all entries in reach.
        QTest::newRow("empty") << "  "
                               << "(objectClass=*)";
        // arg() replaces every occurrence of %1, so one call fills all six places with the same
        // text.
        const QString names = "(|(cn=*%1*)(sn=*%1*)(givenName=*%1*)(displayName=*%1*)(uid=*%1*)(mail=*%1*))";
        QTest::newRow("plain name") << "Schröder" << names.arg("Schröder");
        // Parentheses, asterisk and backslash have a meaning in LDAP filters and must arrive as
        // \28, \29, \2a and \5c. The asterisks around %1 remain wildcards. In the C++ literals
        // each backslash is doubled.
        QTest::newRow("filter characters escaped")
            << "Miller (Jr.) *\\" << names.arg("Miller \\28Jr.\\29 \\2a\\5c");
        // Without an attribute name this is no filter item, so the text is searched for as a name.
        // The equals sign needs no escape inside a value.
        QTest::newRow("no attribute before =") << "=x" << names.arg("=x");
    }
    // quick_filter() is static and turns text into a filter, so these rows need no window.
    void quick_filter_text() {
        QFETCH(QString, typed);
        QFETCH(QString, filter);
        QCOMPARE(DirectoryView::quick_filter(typed), filter);
    }

    // A newcomer types a name: found in the name attributes, escaped, each result beside its
    // parent path.
    void quick_filter_finds_plain_text() {
        ConnectionParams params = m_ui.slapd.admin_params();
        params.base_dn = SlapdFixture::OTHER_BASE_DN;
        MainWindow& window = connected(params);
        // The parentheses are part of the name. Unescaped, they would be read as filter syntax and
        // the search would fail with a prompt, which is why the prompts are checked first.
        child<QLineEdit>(window, "filter_input")->setText("Miller (Jr.)");
        child<QPushButton>(window, "search_button")->click();
        QVERIFY2(m_ui.prompts().calls.isEmpty(), qPrintable(prompt_texts().join('\n')));
        QCOMPARE(tree_outline(tree_of(window)), QStringList{"👤 Miller (Jr.)   —   " + OTHER_PEOPLE});
        QCOMPARE(top_dn(tree_of(window)),
                 "cn=Miller (Jr.)," + OTHER_PEOPLE);

        // Non-ASCII text, in any letter case.
        MainWindow& other = connected(m_ui.slapd.admin_params());
        // From here on the first window is gone, because connected() has replaced it. The uid jdoe
        // does not contain "döe", so the match has to come from another of the name attributes.
        other.filter_search("döe");
        QCOMPARE(tree_outline(tree_of(other)), QStringList{"👤 jdoe   —   " + PEOPLE});
    }

    void double_click_on_a_result_goes_back_to_the_tree() {
        MainWindow& window = connected(m_ui.slapd.admin_params());
        window.filter_search("(uid=jdoe)");
        // The signal is emitted directly, with the single result row as its index, so the test
        // does not depend on a window being shown or on mouse positions.
        emit tree_of(window)->doubleClicked(tree_of(window)->model()->index(0, 0));

        QVERIFY(child<QPushButton>(window, "clear_search_button")->isHidden());
        QCOMPARE(top_dn(tree_of(window)), SlapdFixture::BASE_DN);
        QCOMPARE(current_dn(tree_of(window)), SlapdFixture::JDOE_DN);
        // Navigation opens just the ancestors of the entry: the base and ou=people, but not
        // ou=groups.
        QCOMPARE(expanded_dns(tree_of(window)), (QStringList{SlapdFixture::BASE_DN, PEOPLE}));
        QCOMPARE(window.statusBar()->currentMessage(), "Navigiert zu: " + SlapdFixture::JDOE_DN);

        // Outside the quick-filter view a double click only expands or collapses.
        const QStringList outline = tree_outline(tree_of(window));
        // Emitting the signal skips the tree view's own expanding, which belongs to its mouse
        // handling. What remains is the window's reaction, and that must leave both the rows and
        // the current entry alone.
        emit tree_of(window)->doubleClicked(tree_of(window)->find_item(GROUPS));
        QCOMPARE(tree_outline(tree_of(window)), outline);
        QCOMPARE(current_dn(tree_of(window)), SlapdFixture::JDOE_DN);
    }

    void breadcrumb_navigation_inside_and_above_the_tree() {
        ConnectionParams params = m_ui.slapd.admin_params();
        // With ou=people as the base, dc=example,dc=org exists on the server but lies above
        // everything the tree can show.
        params.base_dn = PEOPLE;
        MainWindow& window = connected(params);
        const QStringList outline = tree_outline(tree_of(window));

        emit child<BreadcrumbWidget>(window, "breadcrumb")->breadcrumb_clicked(ASMITH_DN);
        QCOMPARE(current_dn(tree_of(window)), ASMITH_DN);
        QCOMPARE(shown_entry(window).dn, ASMITH_DN);

        // Above the base: shown without touching the tree.
        emit child<BreadcrumbWidget>(window, "breadcrumb")->breadcrumb_clicked(SlapdFixture::BASE_DN);
        QVERIFY(m_ui.prompts().calls.isEmpty());
        QCOMPARE(shown_entry(window).dn, SlapdFixture::BASE_DN);
        QCOMPARE(child<BreadcrumbWidget>(window, "breadcrumb")->current_dn(), SlapdFixture::BASE_DN);
        QCOMPARE(window.statusBar()->currentMessage(), "Eintrag geladen: " + SlapdFixture::BASE_DN);
        QCOMPARE(tree_outline(tree_of(window)), outline);

        // This entry would belong below the base but does not exist, so reading it fails. The log
        // line and the critical prompt carry the same text.
        const QString missing = QStringLiteral("uid=ghost,") + PEOPLE;
        QTest::ignoreMessage(QtCriticalMsg, qPrintable("Eintrag nicht gefunden: " + missing));
        emit child<RecentFavoritesWidget>(window, "recent_favorites")->entry_selected(missing);
        QVERIFY(details_loaded(window));
        QCOMPARE(prompt_texts(), QStringList{"critical:Eintrag nicht gefunden: " + missing});
    }

    // Moving with the arrow keys moves the details, the breadcrumb and the selection shown in the
    // status bar along; a click on the item the keys reached reads it once, not twice.
    void details_follow_the_current_item() {
        MainWindow& window = connected(m_ui.slapd.admin_params());
        window.show();
        // Key presses and the click on an item's position need a window that is on screen and laid
        // out, unlike in the tests that emit signals.
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        tree_of(window)->setExpanded(tree_of(window)->find_item(SlapdFixture::BASE_DN), true);
        tree_of(window)->setExpanded(tree_of(window)->find_item(PEOPLE), true);
        tree_of(window)->setCurrentIndex(tree_of(window)->find_item(PEOPLE));
        QCOMPARE(shown_entry(window).dn, PEOPLE);

        QTest::keyClick(tree_of(window), Qt::Key_Down);
        const QString below = current_dn(tree_of(window));
        // A directory server does not promise an order for its search results, so either user may
        // be the first below ou=people.
        QVERIFY(below == SlapdFixture::JDOE_DN || below == ASMITH_DN);
        QCOMPARE(shown_entry(window).dn, below);
        QCOMPARE(child<BreadcrumbWidget>(window, "breadcrumb")->current_dn(), below);
        auto* selection = window.statusBar()->findChild<QLabel*>("selection_label");
        QVERIFY(selection);
        QCOMPARE(selection->text(), "Ausgewählter Eintrag: " + below);

        // The label keeps its text while hidden, so its text and its visibility are checked
        // separately.
        QVERIFY(selection->isHidden()); // the message says the same just now
        // A menu's status tip replaces the message, not the selection.
        window.statusBar()->showMessage("Mit LDAP-Server verbinden");
        QCOMPARE(selection->text(), "Ausgewählter Eintrag: " + below);
        QVERIFY(!selection->isHidden());

        const QModelIndex item = tree_of(window)->currentIndex();
        const QRect rect = tree_of(window)->visualRect(item);
        // Moves back to ou=people, so that the click below really changes the current item. Its
        // read must be finished before the searches are counted, or it would be added to those of
        // the click.
        QTest::keyClick(tree_of(window), Qt::Key_Up);
        QVERIFY(details_loaded(window));
        const int searches = m_ui.slapd.operations_initiated("Search");
        // visualRect() gives viewport coordinates, so the click goes to the viewport and not to
        // the tree widget itself.
        QTest::mouseClick(tree_of(window)->viewport(), Qt::LeftButton, {},
                          QPoint(rect.left() + 20, rect.center().y()));
        QCOMPARE(shown_entry(window).dn, below);
        // The read of the entry (a user: no membership search), plus the counter's own read.
        QCOMPARE(m_ui.slapd.operations_initiated("Search") - searches, 2);

        window.disconnect();
        QCOMPARE(selection->text(), QString());
    }

    // The breadcrumb ends with the connection, and its steps above the base DN are shown but
    // cannot be clicked (those entries need not exist).
    void breadcrumb_after_disconnect_and_above_the_base() {
        ConnectionParams params = m_ui.slapd.admin_params();
        params.base_dn = PEOPLE;
        MainWindow& window = connected(params);
        view_of(window)->navigate_to_entry(ASMITH_DN);
        QCOMPARE(child<BreadcrumbWidget>(window, "breadcrumb")->current_dn(), ASMITH_DN);
        // Collects the steps from the root down, each marked when its button is enabled, so texts,
        // order and clickability fit in one comparison.
        QStringList steps;
        for (const QPushButton* step :
             child<BreadcrumbWidget>(window, "breadcrumb")->findChildren<QPushButton*>("breadcrumb_step"))
            steps << step->text() + (step->isEnabled() ? " [klickbar]" : "");
        // The DN is read from its right end: org and example lie above the base and are disabled,
        // people is the base itself and can be clicked, and asmith, the entry shown, is disabled
        // as the last step.
        QCOMPARE(steps, (QStringList{"🌐 org", "🌐 example", "📁 people [klickbar]", "👤 asmith"}));

        window.disconnect();
        QCOMPARE(child<BreadcrumbWidget>(window, "breadcrumb")->current_dn(), QString());
        QCOMPARE(child<BreadcrumbWidget>(window, "breadcrumb")->layout()->count(),
                 2); // the root symbol and the stretch
    }

    // An empty base DN takes the server's naming contexts (a missing one: test_main_window_connect).
    void empty_base_dn_takes_the_naming_contexts() {
        ConnectionParams params = m_ui.slapd.admin_params();
        params.base_dn.clear();
        MainWindow& window = connected(params);
        // Of the two naming contexts one becomes the base of window and tree, and the status bar
        // names the other as a further one.
        QCOMPARE(window.current_base_dn(), SlapdFixture::BASE_DN);
        QCOMPARE(top_dn(tree_of(window)), SlapdFixture::BASE_DN);
        QCOMPARE(window.statusBar()->currentMessage(),
                 QStringLiteral("Kein Basis-DN angegeben - verwende %1 (weitere Namenskontexte: %2)")
                     .arg(SlapdFixture::BASE_DN, SlapdFixture::OTHER_BASE_DN));
    }

    void navigate_to_entry_expands_and_the_details_follow() {
        MainWindow& window = connected(m_ui.slapd.admin_params());
        view_of(window)->navigate_to_entry(SlapdFixture::JDOE_DN);
        QCOMPARE(current_dn(tree_of(window)), SlapdFixture::JDOE_DN);
        QCOMPARE(expanded_dns(tree_of(window)), (QStringList{SlapdFixture::BASE_DN, PEOPLE}));
        QCOMPARE(shown_entry(window).dn, SlapdFixture::JDOE_DN);

        const QString missing = QStringLiteral("uid=ghost,") + PEOPLE;
        // An entry missing from the tree gives an information prompt here, in contrast to the
        // critical one for a favorite that cannot be read.
        view_of(window)->navigate_to_entry(missing);
        QCOMPARE(prompt_texts(),
                 QStringList{QStringLiteral("information:Eintrag '%1' konnte nicht im Baum gefunden werden.")
                                 .arg(missing)});
    }

    void locate_finds_an_entry_beyond_the_size_limit() {
        // Ten more people are enough for the load of the tree to be cut short on the connection
        // made below, which uses an empty user name and password. The warning announced before
        // connected() confirms the cut.
        QVERIFY2(m_ui.slapd.add_people(OTHER_PEOPLE, 10), qPrintable(m_ui.slapd.error()));
        ConnectionParams params = m_ui.slapd.admin_params();
        params.username.clear();
        params.password.clear();
        params.base_dn = SlapdFixture::OTHER_BASE_DN;
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^LDAP-Baum unvollständig geladen"));
        MainWindow& window = connected(params);
        const QString wanted = QStringLiteral("uid=user9,") + OTHER_PEOPLE;
        // The precondition of the test: if user9 were already in the tree, locating it would prove
        // nothing about entries beyond the limit.
        QVERIFY(!tree_of(window)->find_item(wanted).isValid());

        // Locating an entry the tree lacks loads the tree again, which hits the limit again and
        // logs the warning a second time.
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^LDAP-Baum unvollständig geladen"));
        QVERIFY(view_of(window)->locate_and_select_entry(wanted));
        const QModelIndex item = tree_of(window)->find_item(wanted);
        QVERIFY(item.isValid());
        // Current and selected are separate states in Qt's item views, so both are checked, as
        // well as the parent being expanded.
        QCOMPARE(tree_of(window)->currentIndex(), item);
        QVERIFY(tree_of(window)->selectionModel()->isSelected(item));
        QVERIFY(tree_of(window)->isExpanded(item.parent()));
        QCOMPARE(shown_entry(window).dn, wanted);
        QCOMPARE(window.statusBar()->currentMessage(), QStringLiteral("Eintrag '%1' gefunden.").arg(wanted));

        // Found at once the second time: no reload.
        const int searches = m_ui.slapd.operations_initiated("Search");
        QVERIFY(view_of(window)->locate_and_select_entry(wanted));
        // The entry read of the click (and the membership search) only, plus the counter's own read.
        QVERIFY2(m_ui.slapd.operations_initiated("Search") - searches <= 4, "the tree was reloaded");

        const QString missing = QStringLiteral("uid=ghost,") + OTHER_PEOPLE;
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^LDAP-Baum unvollständig geladen"));
        // A missing entry also costs a reload, hence the warning announced above, and is reported
        // by the return value and the status bar.
        QVERIFY(!view_of(window)->locate_and_select_entry(missing));
        QCOMPARE(window.statusBar()->currentMessage(),
                 QStringLiteral("Eintrag '%1' konnte nicht im Baum lokalisiert werden.").arg(missing));
        QVERIFY(!view_of(window)->locate_and_select_entry(QString()));
    }
};

// The class with Q_OBJECT is defined in this .cpp file, so the output of moc has to be included
// after it.
QTEST_MAIN(TestMainWindowNavigation)
#include "test_main_window_navigation.moc"
