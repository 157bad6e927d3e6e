// The search dialog against a real directory server: the filters the form and the assistant build
// and what they find, invalid filters, the limits against the server's size limit, paging, the
// result filter, stopping a search, history and saved filters, and the way from typing to the
// entry selected in the main window.

#include "ldap/client.h"
#include "stores/search_history.h"
#include "ui/ldap_tree_widget.h"
#include "ui/main_window.h"
#include "ui/prompts.h"
#include "ui/search_dialog.h"
#include "ui/search_results_model.h"

#include "support/slapd_fixture.h"
#include "support/test_env.h"
#include "support/ui_context.h"
#include "support/ui_helpers.h"
#include "support/ui_main_window.h"

#include <QAbstractItemModel>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDate>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QScopeGuard>
#include <QSet>
#include <QSignalSpy>
#include <QTabWidget>
#include <QTableView>
#include <QTemporaryDir>
#include <QTimer>

#include <memory>

namespace {

// Runs as one Qt Test class whose functions share a slapd fixture, a client and a recorder of
// message boxes held in m_ui. Before a test function or data row runs, init() loads a small tree
// below ou=search and empties the global search history, so row counts and newest records are
// predictable. A test then builds a dialog on the shared client, fills its widgets, starts a
// search and lets the event loop run until it ends. Results are read back through the table's
// model, the status label, the history and the recorded prompts. Answers to prompts have to be
// queued before the call that asks for them.
const QString AREA = QStringLiteral("ou=search,dc=example,dc=org");
const QString UPPER = QStringLiteral("ou=upper,ou=search,dc=example,dc=org");
// The server spells the "=" of the value as "\3D".
const QString INJECTION_DN = QStringLiteral("cn=*)(uid\\3D*,ou=search,dc=example,dc=org");
// Carl's cn is "Sysadmin Carl", so a search for "admin" finds him together with the group "admins"
// unless a class condition separates them.
const QString CARL_DN = QStringLiteral("uid=carl,ou=search,dc=example,dc=org");
// Star and parentheses are special in a search filter but ordinary in a DN, so the DN carries them
// as they are while the expected filters carry \2a, \28 and \29.
const QString ODD_DN = QStringLiteral("cn=a*b(c),ou=search,dc=example,dc=org");
// This entry and the next differ in the case of their uid alone. The uid attribute compares
// without regard to case, so a case-exact matching rule is needed to tell them apart.
const QString U100_DN = QStringLiteral("uid=u100,ou=search,dc=example,dc=org");
const QString UPPER_U100_DN = QStringLiteral("uid=U100,ou=upper,ou=search,dc=example,dc=org");
// The group holds Carl's DN as its member value. Text "carl" therefore hits the group through an
// attribute, though its own DN does not contain it.
const QString ADMINS_DN = QStringLiteral("cn=admins,ou=search,dc=example,dc=org");
const QString PEOPLE = QStringLiteral("ou=people,dc=example,dc=org");
// The container under the second suffix, used for the searches that run as BOB_DN.
const QString OTHER_PEOPLE = QStringLiteral("ou=people,dc=example,dc=com");

// Parents stand before their children because a directory refuses an entry whose parent is absent.
// Expectations throughout the tests depend on these values: u100 has a mail address and U100 has
// none, and the two organizational units have no cn.
const char* AREA_LDIF = R"x(dn: ou=search,dc=example,dc=org
objectClass: organizationalUnit
ou: search

dn: ou=upper,ou=search,dc=example,dc=org
objectClass: organizationalUnit
ou: upper

dn: cn=*)(uid=*,ou=search,dc=example,dc=org
objectClass: inetOrgPerson
cn: *)(uid=*
sn: x

dn: uid=carl,ou=search,dc=example,dc=org
objectClass: inetOrgPerson
uid: carl
cn: Sysadmin Carl
sn: Carl
mail: carl@example.org

dn: cn=a*b(c),ou=search,dc=example,dc=org
objectClass: person
cn: a*b(c)
sn: odd

dn: uid=u100,ou=search,dc=example,dc=org
objectClass: inetOrgPerson
uid: u100
cn: u100
sn: u
mail: u100@example.org

dn: uid=U100,ou=upper,ou=search,dc=example,dc=org
objectClass: inetOrgPerson
uid: U100
cn: U100
sn: u

dn: cn=admins,ou=search,dc=example,dc=org
objectClass: groupOfNames
cn: admins
member: uid=carl,ou=search,dc=example,dc=org
)x";

// The base itself belongs to the result of a subtree search, which makes eight entries. Several
// tests compare with a literal 8, so an entry added to AREA_LDIF has to be added here and counted
// there.
const QStringList ALL_IN_AREA = {AREA,   UPPER,   INJECTION_DN,  CARL_DN,
                                 ODD_DN, U100_DN, UPPER_U100_DN, ADMINS_DN};

} // namespace

class TestSearchDialog : public QObject {
    Q_OBJECT

private:
    UiTestContext m_ui;

    // Built without a parent widget, so the returned pointer is the sole owner. The dialog
    // receives the client here, so a test that swaps m_ui.client has to do so before this call.
    std::unique_ptr<SearchDialog> dialog(const QString& base = AREA) {
        return std::make_unique<SearchDialog>(nullptr, m_ui.client, base);
    }

    // Runs the search and waits for its end.
    static bool search(SearchDialog& dialog) {
        // True means that the search has ended, not that it succeeded: a rejected filter or an
        // unreachable server gives true as well, and callers check the prompts for that. False
        // means it was still running after 30 seconds.
        dialog.execute_search();
        return QTest::qWaitFor([&] { return !dialog.is_searching(); }, 30000);
    }

    // Reads the first column of the model behind the view, so it returns the rows the result
    // filter leaves visible, while result_count() gives the number held. Pass false for sorted
    // when the position of a row matters, as for selectRow().
    static QStringList found(const SearchDialog& dialog, bool sorted = true) {
        const QAbstractItemModel* model = dialog.results_table->model();
        QStringList dns;
        for (int row = 0; row < model->rowCount(); ++row)
            dns << model->index(row, 0).data().toString();
        if (sorted)
            dns.sort();
        return dns;
    }

    // Takes its list by value, so the shared constants keep their order. It orders strings the
    // same way as found(), which lets the two be compared directly.
    static QStringList sorted(QStringList list) {
        list.sort();
        return list;
    }

    // Selects by the visible label, compared exactly and with case. A failed check leaves this
    // helper alone and not the calling test, which goes on with the old selection although it is
    // already marked as failed.
    static void choose(QComboBox* combo, const QString& text) {
        const int index = combo->findText(text);
        QVERIFY2(index >= 0, qPrintable(text));
        combo->setCurrentIndex(index);
    }

    // click() does nothing on a disabled button, so a press that should have had an effect shows
    // its absence in the comparison after it.
    static void press(const QObject& dialog, const char* button) {
        child<QPushButton>(dialog, button)->click();
    }

private slots:
    void initTestCase() {
        m_ui.start_home();
        QUORVIA_REQUIRE_SLAPD(m_ui.slapd);
    }
    void cleanupTestCase() { m_ui.stop(); }
    // Qt Test calls this before each test function and again before each data row. If a check here
    // fails, the test function itself is not run.
    void init() {
        QVERIFY2(m_ui.begin_test(), qPrintable(m_ui.error()));
        // Adding an entry that already exists is an error, so this relies on begin_test() having
        // left the directory without ou=search.
        QVERIFY2(m_ui.slapd.ldap_add(QString::fromUtf8(AREA_LDIF)), qPrintable(m_ui.slapd.error()));
        // The history manager is reached through a global accessor and outlives the dialogs.
        // Without clearing it, the tests that count records or take the first one would see those
        // of earlier tests.
        get_search_history_manager().clear_history();
        for (const SavedSearch& saved : get_search_history_manager().get_favorites())
            get_search_history_manager().delete_favorite(saved.name);
    }
    void cleanup() { m_ui.end_test(); }

    // The values of a row have to follow the order of the columns declared here. "filter" is the
    // exact text the form must build, "dns" what the server must return for it, in no particular
    // order.
    void simple_form_filters_and_what_they_find_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("name_attribute");
        QTest::addColumn<QString>("email");
        QTest::addColumn<QString>("object_class");
        QTest::addColumn<QString>("custom_class");
        QTest::addColumn<bool>("exact");
        QTest::addColumn<bool>("case_sensitive");
        QTest::addColumn<QString>("filter");
        QTest::addColumn<QStringList>("dns");

        // These labels must equal the combo box texts, since choose() looks them up by text.
        const QString cn = QStringLiteral("Common Name (cn)");
        const QString uid = QStringLiteral("UID");
        const QString any = QStringLiteral("Beliebig");
        const QString custom = QStringLiteral("Benutzerdefiniert...");
        // With nothing filled in, no condition arises and the filter falls back to one that
        // matches every entry.
        QTest::newRow("empty form") << "" << cn << "" << any << "" << false << false << "(objectClass=*)"
                                    << ALL_IN_AREA;
        // "*admin*" matches Carl and the group. The class condition drops the group and keeps
        // Carl, because inetOrgPerson is derived from person.
        QTest::newRow("name and class")
            << "admin" << cn << ""
            << "person"
            << "" << false << false << "(&(cn=*admin*)(objectClass=person))" << QStringList{CARL_DN};
        // Each star and parenthesis of the typed text becomes a hex escape, so "*)(uid=*" stays
        // one value between the two stars of a contains search. Unescaped, the ")(" would close
        // the cn condition and open a second one.
        QTest::newRow("filter text in a name finds only itself")
            << "*)(uid=*" << cn << "" << any << "" << false << false << "(cn=*\\2a\\29\\28uid=\\2a*)"
            << QStringList{INJECTION_DN};
        // The blanks around the name are trimmed before escaping. The star typed inside becomes
        // \2a and stands for itself, while the outer stars come from the contains search.
        QTest::newRow("special characters escaped") << "  a*b(c)  " << cn << "" << any << "" << false << false
                                                    << "(cn=*a\\2ab\\28c\\29*)" << QStringList{ODD_DN};
        // Exact matching drops the stars from both fields. Case sensitivity then turns the name
        // condition into an extensible match with caseExactMatch, but leaves the mail condition a
        // plain equality.
        QTest::newRow("exact, case-sensitive name; mail unaffected")
            << "u100" << uid << "u100@example.org" << any << "" << true << true
            << "(&(uid:caseExactMatch:=u100)(mail=u100@example.org))" << QStringList{U100_DN};
        QTest::newRow("exact ignoring case") << "u100" << uid << "" << any << "" << true << false
                                             << "(uid=u100)" << QStringList{U100_DN, UPPER_U100_DN};
        // The plain contains filter leaves the comparison to the server, which ignores case for
        // uid, so "U10" still finds u100.
        QTest::newRow("case without exact has no effect")
            << "U10" << uid << "" << any << "" << false << true << "(uid=*U10*)"
            << QStringList{U100_DN, UPPER_U100_DN};
        // An empty name adds no condition, and a single condition stands alone without an
        // enclosing "(&...)".
        QTest::newRow("mail contains")
            << "" << cn << "u100@" << any << "" << false << false << "(mail=*u100@*)" << QStringList{U100_DN};
        QTest::newRow("custom class empty")
            << "" << cn << "" << custom << "  " << false << false << "(objectClass=*)" << ALL_IN_AREA;
        // The star is taken as "any class" here and not escaped as a literal value, so it gives
        // the same filter as an empty class field.
        QTest::newRow("custom class star")
            << "" << cn << "" << custom << "*" << false << false << "(objectClass=*)" << ALL_IN_AREA;
        QTest::newRow("custom class") << "" << cn << "" << custom << " groupOfNames " << false << false
                                      << "(objectClass=groupOfNames)" << QStringList{ADMINS_DN};
    }
    void simple_form_filters_and_what_they_find() {
        QFETCH(QString, name);
        QFETCH(QString, name_attribute);
        QFETCH(QString, email);
        QFETCH(QString, object_class);
        QFETCH(QString, custom_class);
        QFETCH(bool, exact);
        QFETCH(bool, case_sensitive);
        QFETCH(QString, filter);
        QFETCH(QStringList, dns);

        auto search_dialog = dialog();
        search_dialog->name_edit->setText(name);
        choose(search_dialog->name_attribute_combo, name_attribute);
        search_dialog->email_edit->setText(email);
        choose(search_dialog->object_class_combo, object_class);
        // The dialog is not shown in this test, so isVisible() would be false in any case.
        // isVisibleTo() asks whether the field would be visible if the dialog were.
        QCOMPARE(search_dialog->custom_class_edit->isVisibleTo(search_dialog.get()),
                 object_class == QStringLiteral("Benutzerdefiniert..."));
        search_dialog->custom_class_edit->setText(custom_class);
        search_dialog->exact_check->setChecked(exact);
        search_dialog->case_check->setChecked(case_sensitive);
        // Checked before searching, so a wrongly built filter is told apart from a correct one
        // that finds the wrong entries.
        QCOMPARE(search_dialog->get_search_filter(), filter);
        QVERIFY(search(*search_dialog));
        QCOMPARE(shown(m_ui.prompts()), QStringList());
        QCOMPARE(found(*search_dialog), sorted(dns));
        // The newest record comes first. The search above must have been recorded, as first()
        // needs a list that is not empty.
        const SearchHistoryRecord recorded = get_search_history_manager().get_history().first();
        QCOMPARE(recorded.type, QStringLiteral("simple"));
        QCOMPARE(recorded.filter, filter);
        QCOMPARE(recorded.base_dn, AREA);
        QCOMPARE(recorded.result_count, dns.size());
    }

    void assistant_builds_on_the_field() {
        auto search_dialog = dialog();
        SearchDialog& d = *search_dialog;
        // The current tab decides which filter counts: index 0 is the simple form and index 1 the
        // filter text with the assistant.
        d.tabs->setCurrentIndex(1);
        const auto add = [&](const QString& attribute, const QString& op, const QString& value) {
            // The attribute combo is editable, and setEditText() takes a name whether or not the
            // list offers it.
            d.assistant_attribute_combo->setEditText(attribute);
            choose(d.assistant_operator_combo, op);
            d.assistant_value_edit->setText(value);
            press(d, "add_condition_button");
        };
        // The first condition in an empty field stands alone; the "(&...)" appears once there is
        // something to join it with.
        add("uid", "=", "x");
        QCOMPARE(d.filter_edit->text(), QStringLiteral("(uid=x)"));
        // The presence operator builds "(mail=*)" and drops whatever the value field holds.
        // Joining it wraps the old text and the new condition together in "(&...)".
        add("mail", "ist vorhanden", "ignored");
        QCOMPARE(d.filter_edit->text(), QStringLiteral("(&(uid=x)(mail=*))"));
        // The negation encloses the whole field, not the condition added last.
        press(d, "not_button");
        QCOMPARE(d.filter_edit->text(), QStringLiteral("(!(&(uid=x)(mail=*)))"));
        // The text is trimmed and given its missing parentheses before it is wrapped. Otherwise "
        // cn=a " would end up as a malformed "(| cn=a )".
        d.filter_edit->setText(QStringLiteral(" cn=a "));
        press(d, "or_button");
        QCOMPARE(d.filter_edit->text(), QStringLiteral("(|(cn=a))"));
        // On an empty field the buttons leave an empty frame. "(|)" and "(&)" are valid filters in
        // their own right, matching nothing and everything.
        d.filter_edit->clear();
        press(d, "or_button");
        QCOMPARE(d.filter_edit->text(), QStringLiteral("(|)"));
        d.filter_edit->clear();
        press(d, "and_button");
        QCOMPARE(d.filter_edit->text(), QStringLiteral("(&)"));
        // Return in the value field adds the condition too; a typed attribute is taken as typed.
        d.filter_edit->setText(QStringLiteral("sn=u"));
        // Three steps meet here: the bare "sn=u" gets its parentheses, the ")" of the value
        // becomes \29, and the contains operator adds its stars outside the escaped value.
        d.assistant_attribute_combo->setEditText(QStringLiteral("description"));
        choose(d.assistant_operator_combo, QStringLiteral("enthält"));
        d.assistant_value_edit->setText(QStringLiteral("a)b"));
        QTest::keyClick(d.assistant_value_edit, Qt::Key_Return);
        QCOMPARE(d.filter_edit->text(), QStringLiteral("(&(sn=u)(description=*a\\29b*))"));
        // A template replaces the field.
        QListWidgetItem* item = d.templates_list->item(4);
        // The position in the list is fixed by this check, so templates inserted before the fifth
        // make it fail here. The item shows a label and the filter; the field must receive the
        // filter alone.
        QCOMPARE(item->text(), QStringLiteral("Benutzer mit E-Mail: (&(objectClass=person)(mail=*))"));
        // The dialog is not on screen, so there is no item to aim a mouse click at. Emitting the
        // signal runs the connected slots directly.
        emit d.templates_list->itemClicked(item);
        QCOMPARE(d.filter_edit->text(), QStringLiteral("(&(objectClass=person)(mail=*))"));
        QCOMPARE(d.get_search_filter(), QStringLiteral("(&(objectClass=person)(mail=*))"));
    }

    // Rows search by cn. The attribute is set in the test function, so a row gives the operator,
    // the value and what comes of them.
    void assistant_operators_find_data() {
        QTest::addColumn<QString>("op");
        QTest::addColumn<QString>("value");
        QTest::addColumn<QString>("filter");
        QTest::addColumn<QStringList>("dns");
        QTest::newRow("=") << "="
                           << "admins"
                           << "(cn=admins)" << QStringList{ADMINS_DN};
        // The negation also matches entries that have no cn at all, which is why both
        // organizational units appear among the seven.
        QTest::newRow("≠") << "≠"
                           << "admins"
                           << "(!(cn=admins))"
                           << QStringList{AREA, UPPER, INJECTION_DN, CARL_DN, ODD_DN, U100_DN, UPPER_U100_DN};
        QTest::newRow("enthält") << "enthält"
                                 << "admin"
                                 << "(cn=*admin*)" << QStringList{CARL_DN, ADMINS_DN};
        QTest::newRow("beginnt mit") << "beginnt mit"
                                     << "Sys"
                                     << "(cn=Sys*)" << QStringList{CARL_DN};
        // The stars follow the operator: "ends with" puts one in front of the escaped value and
        // none behind it.
        QTest::newRow("endet mit") << "endet mit"
                                   << "(c)"
                                   << "(cn=*\\28c\\29)" << QStringList{ODD_DN};
        // Both organizational units are missing, as they have no cn, which leaves six of the eight
        // entries.
        QTest::newRow("ist vorhanden")
            << "ist vorhanden"
            << ""
            << "(cn=*)" << QStringList{INJECTION_DN, CARL_DN, ODD_DN, U100_DN, UPPER_U100_DN, ADMINS_DN};
        // An empty value is a valid equality that finds nothing. The search still runs and is
        // recorded, since the test reads its history record afterwards.
        QTest::newRow("empty value") << "="
                                     << ""
                                     << "(cn=)" << QStringList{};
        QTest::newRow("value with filter text") << "enthält"
                                                << "*)(uid=*"
                                                << "(cn=*\\2a\\29\\28uid=\\2a*)" << QStringList{INJECTION_DN};
    }
    void assistant_operators_find() {
        QFETCH(QString, op);
        QFETCH(QString, value);
        QFETCH(QString, filter);
        QFETCH(QStringList, dns);
        auto search_dialog = dialog();
        search_dialog->tabs->setCurrentIndex(1);
        search_dialog->assistant_attribute_combo->setEditText(QStringLiteral("cn"));
        choose(search_dialog->assistant_operator_combo, op);
        search_dialog->assistant_value_edit->setText(value);
        // Calls the slot itself, since the ways through the button and the Return key are covered
        // by the test of the field.
        search_dialog->add_condition();
        QCOMPARE(search_dialog->filter_edit->text(), filter);
        QVERIFY(search(*search_dialog));
        QCOMPARE(found(*search_dialog), sorted(dns));
        QCOMPARE(get_search_history_manager().get_history().first().type, QStringLiteral("advanced"));
    }

    // "filter" is what the dialog makes of the text before any validation, so for an invalid text
    // it repeats the input unchanged.
    void advanced_filter_text_and_invalid_filters_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("filter");
        QTest::addColumn<QString>("error"); // empty: the search runs
        QTest::newRow("wrapped") << " cn=admins "
                                 << "(cn=admins)"
                                 << "";
        QTest::newRow("empty") << "   "
                               << "(objectClass=*)"
                               << "";
        // These forms are ones the assistant does not offer, and they must reach the server
        // without being rewritten.
        QTest::newRow("extensible and approx") << "(|(uid:caseExactMatch:=u100)(cn~=admins)(uidNumber>=5))"
                                               << "(|(uid:caseExactMatch:=u100)(cn~=admins)(uidNumber>=5))"
                                               << "";
        QTest::newRow("absolute true") << "(&)"
                                       << "(&)"
                                       << "";
        // Positions count from 1. The first filter "(cn=a)" takes positions 1 to 6, so the surplus
        // text starts at 7.
        QTest::newRow("two filters side by side") << "(cn=a)(cn=b)"
                                                  << "(cn=a)(cn=b)"
                                                  << "Text nach dem Ende des Filters an Position 7: '(cn=b)'";
        QTest::newRow("unbalanced") << "(&(cn=a)"
                                    << "(&(cn=a)"
                                    << "Schließende Klammer fehlt";
        QTest::newRow("no operator") << "(cn)"
                                     << "(cn)"
                                     << "Bedingung ohne Vergleichsoperator: 'cn'";
        QTest::newRow("not without condition") << "(!)"
                                               << "(!)"
                                               << "'!' verlangt genau eine Bedingung";
        // In "(cn=a\zz)" the backslash is the sixth character. A backslash has to be followed by
        // two hex digits, which "zz" is not.
        QTest::newRow("bad escape") << "(cn=a\\zz)"
                                    << "(cn=a\\zz)"
                                    << "Ungültige Escape-Sequenz '\\zz' an Position 6";
        QTest::newRow("parenthesis in value") << "(cn=a(b)"
                                              << "(cn=a(b)"
                                              << "Unmaskierte Klammer '(' im Wert an Position 6";
    }
    void advanced_filter_text_and_invalid_filters() {
        QFETCH(QString, text);
        QFETCH(QString, filter);
        QFETCH(QString, error);
        auto search_dialog = dialog();
        search_dialog->tabs->setCurrentIndex(1);
        search_dialog->filter_edit->setText(text);
        // Unlimited: on the client's own connection (a limited search opens one of its own).
        search_dialog->limit_combo->setCurrentIndex(search_dialog->limit_combo->findData(0));
        // Building the filter does not judge it: even a broken text comes back here, and the error
        // appears once the search is started.
        QCOMPARE(search_dialog->get_search_filter(), filter);
        // The counter is cumulative for the server, so the difference of two readings is needed.
        // If this one gives 20 and the dialog sends one search, the next gives 22, and 22 - 20 - 1
        // leaves 1.
        const int searches = m_ui.slapd.operations_initiated("Search");
        QVERIFY(search(*search_dialog));
        // The monitor read itself is one search.
        const int sent = m_ui.slapd.operations_initiated("Search") - searches - 1;
        if (error.isEmpty()) {
            QCOMPARE(shown(m_ui.prompts()), QStringList());
            // The few matches fit in one page, so even the paged, unlimited search sends a single
            // request.
            QCOMPARE(sent, 1);
            QCOMPARE(get_search_history_manager().get_history().size(), 1);
        } else {
            QCOMPARE(shown(m_ui.prompts()),
                     QStringList{
                         QStringLiteral(
                             "critical | Suchfehler | Fehler bei der Suche: Ungültiger Suchfilter '%1': %2")
                             .arg(filter, error)});
            // An invalid filter is rejected on this side: the server sees no request and the
            // history gets no record.
            QCOMPARE(sent, 0);
            QVERIFY(get_search_history_manager().get_history().isEmpty());
            QCOMPARE(search_dialog->status_label->text(), QStringLiteral("Keine Suchergebnisse"));
        }
    }

    // "limit_index" is a position in the limit combo, not a number of entries: 0 stands for 100, 1
    // for 500 and 4 for unlimited. "people" counts the entries added to those already there.
    void limits_against_the_result_and_the_server_data() {
        QTest::addColumn<bool>("as_bob");
        QTest::addColumn<int>("people");
        QTest::addColumn<int>("limit_index");
        QTest::addColumn<int>("rows");
        QTest::addColumn<QString>("status");
        // ou=people of dc=example,dc=org holds jdoe and asmith besides the added people.
        QTest::newRow("limit 100, 150 match")
            << false << 148 << 0 << 100
            << "100 Ergebnisse gefunden ⚠️ Limit von 100 erreicht - mehr Ergebnisse verfügbar";
        // The added 98 and the two already there make exactly 100. Reaching the limit must not by
        // itself raise the warning; there has to be at least one more match.
        QTest::newRow("limit 100, exactly 100") << false << 98 << 0 << 100 << "100 Ergebnisse gefunden";
        QTest::newRow("limit 500, exactly 500") << false << 498 << 1 << 500 << "500 Ergebnisse gefunden";
        // 1198 and 2 make 1200 entries, delivered in several pages. The label writes the number
        // with the German thousands separator.
        QTest::newRow("unlimited across pages") << false << 1198 << 4 << 1200 << "1.200 Ergebnisse gefunden";
        // The server grants this user five entries, fewer than the dialog asks for. The rows that
        // did arrive are kept, and the status names the server's limit, not the chosen one.
        QTest::newRow("server limit below the chosen one")
            << true << 10 << 2 << 5
            << "5 Ergebnisse gefunden ⚠️ Größenlimit des Servers erreicht - Ergebnisse unvollständig";
        QTest::newRow("server limit, unlimited")
            << true << 10 << 4 << 5
            << "5 Ergebnisse gefunden ⚠️ Größenlimit des Servers erreicht - Ergebnisse unvollständig";
    }
    void limits_against_the_result_and_the_server() {
        QFETCH(bool, as_bob);
        QFETCH(int, people);
        QFETCH(int, limit_index);
        QFETCH(int, rows);
        QFETCH(QString, status);
        const QString parent = as_bob ? OTHER_PEOPLE : PEOPLE;
        QVERIFY2(m_ui.slapd.add_people(parent, people), qPrintable(m_ui.slapd.error()));
        // The new client must be in place before the dialog is built. Its connection is made as a
        // user whom the server holds to a size limit.
        if (as_bob)
            m_ui.client = std::make_shared<LDAPClient>(
                m_ui.slapd.user_params(SlapdFixture::BOB_DN, SlapdFixture::BOB_PASSWORD));
        auto search_dialog = dialog(parent);
        search_dialog->tabs->setCurrentIndex(1);
        // The container is an organizationalUnit, so this filter leaves it out and the count is
        // that of the people alone.
        search_dialog->filter_edit->setText(QStringLiteral("(objectClass=inetOrgPerson)"));
        search_dialog->limit_combo->setCurrentIndex(limit_index);
        QVERIFY(search(*search_dialog));
        QCOMPARE(shown(m_ui.prompts()), QStringList());
        QCOMPARE(search_dialog->result_count(), rows);
        QCOMPARE(search_dialog->status_label->text(), status);
        QCOMPARE(get_search_history_manager().get_history().first().result_count, rows);
        // Rows come in the server's order, each DN once.
        const QStringList dns = found(*search_dialog, false);
        // A set drops duplicates, so an equal size proves that no entry was delivered twice across
        // page borders.
        QCOMPARE(QSet<QString>(dns.begin(), dns.end()).size(), rows);
    }

    // The texts the result filter looks at: every text value, lower-cased, a line each; booleans by
    // their text; byte strings (binary syntax, or not UTF-8) not at all.
    void rows_fold_every_text_value() {
        QFETCH(QList<QByteArray>, values);
        QFETCH(QByteArray, folded);
        const QString object_class = QStringLiteral("objectClass");
        const QString description = QStringLiteral("description");
        const QString photo = QStringLiteral("jpegPhoto");
        const QByteArray dn = "uid=x,dc=example,dc=org";
        // Built by hand in the flat layout RowMaker reads: the values lie in one list, and each
        // attribute gives a pointer to its name, its kind, the index of its first value and their
        // number. objectClass takes indices 0 and 1, the photo index 2, and the description starts
        // at 3. The name strings must outlive the entry, since it holds only their addresses.
        RawEntry entry;
        entry.dn = dn;
        entry.values = {"top", "Person"};
        entry.attributes.push_back({&object_class, ValueKind::Text, 0, 2});
        entry.attributes.push_back({&photo, ValueKind::Binary, 2, 1});
        entry.values.push_back("JFIF");
        entry.attributes.push_back({&description, ValueKind::Text, 3, values.size()});
        for (const QByteArray& value : values)
            entry.values.push_back(value);
        SearchResultsModel::RowMaker maker;
        const SearchResultsModel::Row row = maker.make(entry);
        QCOMPARE(row.dn, QString::fromUtf8(dn));
        QCOMPARE(row.object_classes, QStringLiteral("top, Person"));
        // The two class values come first and the photo leaves no trace, not even an empty line.
        // The line breaks stand between values, so there is none after the last.
        QCOMPARE(row.folded_values, QByteArray("top\nperson\n") + folded);
    }
    void rows_fold_every_text_value_data() {
        QTest::addColumn<QList<QByteArray>>("values");
        QTest::addColumn<QByteArray>("folded");
        QTest::newRow("ascii") << QList<QByteArray>{"MiXeD Case@Example.ORG"}
                               << QByteArray("mixed case@example.org");
        // Lower-casing has to reach beyond ASCII. The "ß" is already lower case and stays as it
        // is.
        QTest::newRow("umlauts grow")
            << QList<QByteArray>{"ÄRGER Straße", "Ü"} << QByteArray("ärger straße\nü");
        // The second value is not valid UTF-8 and is left out together with its line, although its
        // attribute counts as text. The empty third value does keep its line, so "true" and ""
        // join to "true\n".
        QTest::newRow("boolean, bytes, empty")
            << QList<QByteArray>{"TRUE", "\xff\xd8 X", ""} << QByteArray("true\n");
        // Greek and ASCII letters in one value, so both have to be folded within the same string.
        QTest::newRow("greek capitals") << QList<QByteArray>{"ΑΒΓ abc"} << QByteArray("αβγ abc");
    }

    void result_filter_narrows_after_typing_stops() {
        auto search_dialog = dialog();
        SearchDialog& d = *search_dialog;
        QVERIFY(search(d));
        QCOMPARE(d.result_count(), 8);
        // The typed text is folded as well, so capitals match the lower-cased values. Carl and
        // u100 have such a mail address and U100 has none.
        d.result_filter_edit->setText(QStringLiteral("@EXAMPLE.ORG"));
        QCOMPARE(d.shown_count(), 8); // not before the delay
        // The comparison is repeated while the event loop runs, which gives the filter's timer the
        // chance to fire.
        QTRY_COMPARE(found(d), sorted({CARL_DN, U100_DN}));
        QCOMPARE(d.status_label->text(), QStringLiteral("2 von 8 Ergebnissen"));
        d.result_filter_edit->setText(QStringLiteral("carl"));
        QTRY_COMPARE(found(d), sorted({CARL_DN, ADMINS_DN}));   // the group by its member value
        choose(d.result_field_combo, QStringLiteral("Nur DN")); // at once
        QCOMPARE(found(d), QStringList{CARL_DN});
        // The DN is left out of this comparison. Carl still matches through his own values and the
        // group through its member.
        choose(d.result_field_combo, QStringLiteral("Nur Attribute"));
        QCOMPARE(found(d), sorted({CARL_DN, ADMINS_DN}));
        // Regex: always ignoring case; an invalid one leaves the table as it was.
        choose(d.result_field_combo, QStringLiteral("Alle Felder"));
        // The text is still waiting for its delay when the box is ticked. Ticking applies the
        // filter at once with the current text, so the comparison after it needs no waiting.
        d.result_filter_edit->setText(QStringLiteral("^uid=u\\d+,"));
        d.result_regex_check->setChecked(true);
        QCOMPARE(found(d), sorted({U100_DN, UPPER_U100_DN}));
        // The table keeps the two rows of the last valid pattern, and the status label alone tells
        // of the error.
        d.result_filter_edit->setText(QStringLiteral("(unclosed"));
        QTRY_VERIFY(d.status_label->text().startsWith(QStringLiteral("⚠️ Ungültiger Regex: ")));
        QCOMPARE(d.shown_count(), 2);
        // The box is still ticked, so this is read as a pattern: a valid one without a match,
        // which empties the table, unlike the invalid one before.
        d.result_filter_edit->setText(QStringLiteral("nothing-matches-this"));
        QTRY_COMPARE(d.status_label->text(), QStringLiteral("0 von 8 Ergebnissen (Filter aktiv)"));
        // Auswählen follows the selection; a new search shows everything and clears the filter.
        QVERIFY(!d.select_button->isEnabled());
        d.result_filter_edit->clear();
        QTRY_COMPARE(d.shown_count(), 8);
        d.results_table->selectRow(2);
        QVERIFY(d.select_button->isEnabled());
        // The selected row is a row of the view, and the entry has to be the one shown there.
        // Hence the comparison with the unsorted list at the same index.
        QCOMPARE(d.get_selected_entry()->dn, found(d, false).at(2));
        d.result_filter_edit->setText(QStringLiteral("admins"));
        QVERIFY(search(d));
        QCOMPARE(d.result_filter_edit->text(), QString());
        QCOMPARE(d.shown_count(), 8);
        // The selection made before does not survive the new search, so there is nothing to choose
        // until a row is selected again.
        QVERIFY(!d.select_button->isEnabled());
    }

    void search_time_pattern() {
        auto search_dialog = dialog();
        SearchDialog& d = *search_dialog;
        // The pattern is applied after the server has answered: the empty form fetches all eight
        // entries and the pattern keeps two. That is why the status names both numbers, while the
        // history records the two that are left.
        d.regex_check->setChecked(true);
        d.regex_edit->setText(QStringLiteral("^u1"));
        choose(d.regex_target_combo, QStringLiteral("uid"));
        QVERIFY(search(d));
        QCOMPARE(found(d), sorted({U100_DN, UPPER_U100_DN}));
        QCOMPARE(d.status_label->text(), QStringLiteral("2 Ergebnisse gefunden (nach Regex: 2 von 8)"));
        QCOMPARE(get_search_history_manager().get_history().first().result_count, 2);
        // The box belongs to the form but governs the pattern too. With no name typed the server's
        // filter stays the same, so the missing U100 is the pattern's doing.
        d.case_check->setChecked(true);
        QVERIFY(search(d));
        QCOMPARE(found(d), QStringList{U100_DN});
        // An invalid pattern warns and filters nothing.
        d.regex_edit->setText(QStringLiteral("(u"));
        QVERIFY(search(d));
        QCOMPARE(shown(m_ui.prompts()).size(), 1);
        QVERIFY(shown(m_ui.prompts())
                    .first()
                    .startsWith(QStringLiteral("warning | Regex-Fehler | Ungültiger regulärer Ausdruck: ")));
        // The search itself went through, so all eight entries are kept instead of none.
        QCOMPARE(d.result_count(), 8);
    }

    void running_search_blocks_the_buttons_and_stops_on_cancel() {
        auto search_dialog = dialog();
        SearchDialog& d = *search_dialog;
        // Shown here, unlike in most tests, because the test has to see whether the dialog stays
        // open.
        d.show();
        // A first, completed search supplies the rows that the stopped one must leave in place.
        QVERIFY(search(d));
        QCOMPARE(d.result_count(), 8);
        // A selected row would normally enable the button, so its being disabled below is due to
        // the running search alone.
        d.results_table->selectRow(0);
        d.name_edit->setText(QStringLiteral("carl"));
        // Freezing has to come before the search. The server then gives no answer, which keeps the
        // search running for as long as the checks need.
        QVERIFY(m_ui.slapd.freeze());
        d.execute_search();
        QVERIFY(d.is_searching());
        QVERIFY(!child<QPushButton>(d, "search_button")->isEnabled());
        QVERIFY(!d.select_button->isEnabled());
        QTest::keyClick(d.name_edit, Qt::Key_Return); // no second search
        // A double click normally accepts the entry and closes the dialog; while a search runs it
        // must not.
        emit d.results_table->doubleClicked(d.results_table->model()->index(0, 0));
        QVERIFY(d.isVisible());
        QTest::keyClick(&d, Qt::Key_Escape);
        QVERIFY(!d.is_searching());
        QVERIFY(d.isVisible()); // Esc stopped the search, not the dialog
        QVERIFY(child<QPushButton>(d, "search_button")->isEnabled());
        QCOMPARE(d.result_count(), 8); // nothing had arrived: the previous results stay
        QVERIFY(d.status_label->text().endsWith(QStringLiteral("⚠️ Suche abgebrochen")));
        // The server now answers the request that was given up, which puts the late reply to the
        // test.
        QVERIFY(m_ui.slapd.thaw());
        QVERIFY(settle_background_jobs(d)); // the stopped search's answer is dropped
        QCOMPARE(d.result_count(), 8);
        // After the stop the dialog has to be usable again, and the name typed before the freeze
        // takes effect now.
        QVERIFY(search(d));
        QCOMPARE(found(d), QStringList{CARL_DN});
        press(d, "cancel_button");
        QVERIFY(!d.isVisible());
        QCOMPARE(d.result(), int(QDialog::Rejected));
        // Three searches were started: the first, the stopped one and the last. The two that ended
        // by themselves are in the history.
        QCOMPARE(get_search_history_manager().get_history().size(), 2); // the stopped one is not recorded
    }

    void unreachable_server_keeps_the_results() {
        auto search_dialog = dialog();
        SearchDialog& d = *search_dialog;
        QVERIFY(search(d));
        m_ui.slapd.stop();
        // A failed check returns from the test early. The guard brings the server back on that
        // path as well, so the following tests find it running.
        const auto restart =
            qScopeGuard([this] { QVERIFY2(m_ui.slapd.start(), qPrintable(m_ui.slapd.error())); });
        d.name_edit->setText(QStringLiteral("carl"));
        // True although the server is down: the search ended, with an error, and the prompt
        // checked next tells so.
        QVERIFY(search(d));
        QCOMPARE(shown(m_ui.prompts()).size(), 1);
        QVERIFY2(shown(m_ui.prompts())
                     .first()
                     .startsWith(QStringLiteral("critical | Suchfehler | Fehler bei der Suche: ")),
                 qPrintable(shown(m_ui.prompts()).first()));
        // The table still shows the previous search, marked as such.
        QCOMPARE(d.result_count(), 8);
        QCOMPARE(d.status_label->text(),
                 QStringLiteral("⚠️ Suche fehlgeschlagen - angezeigt werden die 8 Ergebnisse der vorherigen Suche"));
        // The one record is that of the first search; the failed one adds none.
        QCOMPARE(get_search_history_manager().get_history().size(), 1);
    }

    void history_and_saved_filters_on_the_history_tab() {
        auto search_dialog = dialog();
        SearchDialog& d = *search_dialog;
        d.tabs->setCurrentIndex(1);
        d.filter_edit->setText(QStringLiteral("(cn=admins)"));
        QVERIFY(search(d));
        d.tabs->setCurrentIndex(0);
        d.name_edit->setText(QStringLiteral("carl"));
        QVERIFY(search(d));
        QCOMPARE(d.history_list->count(), 2);
        // Newest first, so the search run last is item 0. The wording does not change for a single
        // result.
        QVERIFY(d.history_list->item(0)->text().endsWith(QStringLiteral(" | (cn=*carl*) (1 Ergebnisse)")));
        QVERIFY(d.history_list->item(0)->text().contains(
            QRegularExpression(QStringLiteral("^\\d\\d\\.\\d\\d\\. \\d\\d:\\d\\d \\| "))));
        QCOMPARE(d.history_list->item(0)->toolTip(), QStringLiteral("Typ: simple\nBasis-DN: ") + AREA);

        // Recalling a record of the simple form puts its filter on the advanced tab.
        d.base_dn_edit->setText(PEOPLE);
        d.scope_combo->setCurrentIndex(2);
        emit d.history_list->itemDoubleClicked(d.history_list->item(0));
        QCOMPARE(d.tabs->currentIndex(), 1);
        QCOMPARE(d.filter_edit->text(), QStringLiteral("(cn=*carl*)"));
        QCOMPARE(d.base_dn_edit->text(), AREA);
        QCOMPARE(d.scope_combo->currentData().toString(), QStringLiteral("subtree"));

        // Saving: empty field, cancelled name, then name and description.
        d.filter_edit->clear();
        // With nothing to save, a warning appears and no name is asked for.
        d.save_current_search();
        d.filter_edit->setText(QStringLiteral(" (cn=admins) "));
        // An answer of nullopt stands for a cancelled input. Cancelling the name ends the saving
        // without a message.
        m_ui.prompts().answer_text(std::nullopt);
        d.save_current_search();
        // Answers are used up in the order of the questions, first the name and then the
        // description. A cancelled description does not stop the saving; the filter is stored
        // without one.
        m_ui.prompts().answer_text(QStringLiteral("  Admins  ")).answer_text(std::nullopt);
        d.save_current_search();
        m_ui.prompts().answer_text(QStringLiteral("Träger")).answer_text(QStringLiteral(" Gruppe "));
        d.filter_edit->setText(QStringLiteral("(objectClass=groupOfNames)"));
        d.save_current_search();
        // Four attempts make eight prompts: one warning, one cancelled name, then twice a name, a
        // description and the confirmation. The names appear trimmed.
        QCOMPARE(shown(m_ui.prompts()),
                 QStringList({"warning | Fehler | Bitte geben Sie zuerst einen Suchfilter ein.",
                              "get_text | Suche speichern | Name der Suche:",
                              "get_text | Suche speichern | Name der Suche:",
                              "get_text | Suche speichern | Optionale Beschreibung:",
                              "information | Gespeichert | Die Suche 'Admins' wurde gespeichert.",
                              "get_text | Suche speichern | Name der Suche:",
                              "get_text | Suche speichern | Optionale Beschreibung:",
                              "information | Gespeichert | Die Suche 'Träger' wurde gespeichert."}));
        QCOMPARE(d.favorites_list->count(), 2);
        // With no description the text ends after the name; the second entry shows the " - " that
        // otherwise joins them.
        QCOMPARE(d.favorites_list->item(0)->text(), QStringLiteral("⭐ Admins"));
        QCOMPARE(d.favorites_list->item(1)->text(), QStringLiteral("⭐ Träger - Gruppe"));
        QCOMPARE(d.favorites_list->item(0)->toolTip(),
                 QStringLiteral("Filter: (cn=admins)\nBasis-DN: ") + AREA);
        const SavedSearch saved = get_search_history_manager().get_favorites().first();
        QCOMPARE(saved.type, QStringLiteral("advanced"));
        // The field held blanks around the filter, and the saved one has none.
        QCOMPARE(saved.filter, QStringLiteral("(cn=admins)"));

        // Both fields are emptied first, so what they hold afterwards can come only from the saved
        // search.
        d.filter_edit->clear();
        d.base_dn_edit->clear();
        emit d.favorites_list->itemDoubleClicked(d.favorites_list->item(0));
        QCOMPARE(d.filter_edit->text(), QStringLiteral("(cn=admins)"));
        QCOMPARE(d.base_dn_edit->text(), AREA);

        // Deleting asks first; "Nein" keeps it.
        m_ui.prompts().calls.clear();
        // Deleting acts on the current row. After "Nein" that row is still current, so the second
        // call asks about the same entry.
        d.favorites_list->setCurrentRow(0);
        m_ui.prompts().answer(QMessageBox::No);
        d.delete_favorite();
        QCOMPARE(d.favorites_list->count(), 2);
        m_ui.prompts().answer(QMessageBox::Yes);
        d.delete_favorite();
        QCOMPARE(d.favorites_list->count(), 1);
        QCOMPARE(shown(m_ui.prompts()).last(),
                 QStringLiteral(
                     "question | Gespeicherte Suche löschen | Möchten Sie die gespeicherte Suche 'Admins' wirklich "
                     "löschen?"));
        m_ui.prompts().answer(QMessageBox::Yes);
        d.clear_history();
        QCOMPARE(d.history_list->count(), 0);
        QCOMPARE(shown(m_ui.prompts()).last(),
                 QStringLiteral(
                     "question | Verlauf löschen | Möchten Sie den gesamten Suchverlauf wirklich löschen?"));
        QVERIFY(get_search_history_manager().get_history().isEmpty());
    }

    // The results take the free height: a dozen rows at the size the dialog opens with over a
    // main window filling a screen of 1280×800 or 1024×700.
    void results_get_the_free_height_data() {
        QTest::addColumn<QSize>("window");
        QTest::newRow("1280×800") << QSize(1280, 800);
        QTest::newRow("1024×700") << QSize(1024, 700);
    }
    void results_get_the_free_height() {
        QFETCH(QSize, window);
        QWidget main_window;
        main_window.resize(window);
        main_window.show();
        for (const int tab : {0, 1, 2}) {
            // A new dialog for each tab, because the size it opens with is under test. The tab is
            // chosen before showing so that it is part of the first layout.
            SearchDialog d(&main_window, m_ui.client, AREA);
            d.tabs->setCurrentIndex(tab);
            d.show();
            // Sizes are settled only once the window has been laid out and exposed; measured
            // earlier, the height would mean little.
            QVERIFY(QTest::qWaitForWindowExposed(&d));
            const int row = d.results_table->verticalHeader()->defaultSectionSize();
            // The bound follows the row height, not a fixed pixel count: rows of 30 px need a
            // viewport of at least 300 px.
            QVERIFY2(d.results_table->viewport()->height() >= 10 * row,
                     qPrintable(QStringLiteral("%1 px for rows of %2 px in a dialog of %3 px")
                                    .arg(d.results_table->viewport()->height())
                                    .arg(row)
                                    .arg(d.height())));
        }
    }

    // A search at its limit goes on with its next part on "Weitere laden": the same paged search,
    // so an entry deleted meanwhile stays in the part already shown and none is shown twice.
    void more_continues_the_search() {
        // 148 added and two present make 150 matches: 100 fill the first part and 50 are left for
        // the second.
        QVERIFY2(m_ui.slapd.add_people(PEOPLE, 148), qPrintable(m_ui.slapd.error()));
        auto search_dialog = dialog(PEOPLE);
        SearchDialog& d = *search_dialog;
        d.tabs->setCurrentIndex(1);
        d.filter_edit->setText(QStringLiteral("(objectClass=inetOrgPerson)"));
        d.limit_combo->setCurrentIndex(0);
        QVERIFY(search(d));
        QCOMPARE(d.result_count(), 100);
        QVERIFY(d.more_button->isVisibleTo(&d));
        const QString first = found(d, false).first();
        // Deleting an entry already shown shifts the rest by one. A continuation that counted from
        // the start again would skip an entry or repeat one.
        QVERIFY(m_ui.slapd.ldap_modify(QStringLiteral("dn: %1\nchangetype: delete\n").arg(first)));

        d.more_button->click();
        // Waits here directly, because the search() helper would call execute_search() and begin
        // anew.
        QVERIFY(QTest::qWaitFor([&] { return !d.is_searching(); }, 30000));
        QCOMPARE(shown(m_ui.prompts()), QStringList());
        const QStringList dns = found(d, false);
        // 150 rows although the directory now holds 149 of them: the deleted entry remains in the
        // first part, still at the top.
        QCOMPARE(dns.size(), 150);
        QCOMPARE(QSet<QString>(dns.begin(), dns.end()).size(), 150);
        QCOMPARE(dns.first(), first);
        QCOMPARE(d.status_label->text(), QStringLiteral("150 Ergebnisse gefunden"));
        QVERIFY(!d.more_button->isVisibleTo(&d));
        // Loading more brings the existing record from 100 to 150 and does not add a second one.
        QCOMPARE(get_search_history_manager().get_history().size(), 1);
        QCOMPARE(get_search_history_manager().get_history().first().result_count, 150);

        // A new search ends one that waits at its limit.
        QVERIFY(search(d));
        QVERIFY(d.more_button->isVisibleTo(&d));
        d.filter_edit->setText(QStringLiteral("(objectClass=organizationalUnit)"));
        QVERIFY(search(d));
        QCOMPARE(found(d), QStringList{PEOPLE});
        QVERIFY(!d.more_button->isVisibleTo(&d));
    }

    // Chosen columns show the entries' values; the shown rows export as CSV for spreadsheets and as
    // LDIF read again from the directory.
    void columns_and_export() {
        auto search_dialog = dialog();
        SearchDialog& d = *search_dialog;
        d.name_edit->setText(QStringLiteral("u100"));
        // Chosen by the item's data, the attribute name, where choose() would go by the label
        // "UID".
        d.name_attribute_combo->setCurrentIndex(d.name_attribute_combo->findData(QStringLiteral("uid")));
        QVERIFY(search(d));
        // Attribute names are compared without regard to case: "UID" finds the values of uid,
        // while the header keeps the spelling given.
        d.set_result_columns({QStringLiteral("mail"), QStringLiteral("UID")});
        const QAbstractItemModel* model = d.results_table->model();
        // The DN and the object classes always occupy the first two columns here, so the chosen
        // ones start at index 2.
        QCOMPARE(model->columnCount(), 4);
        QCOMPARE(model->headerData(2, Qt::Horizontal).toString(), QStringLiteral("mail"));
        d.result_filter_edit->setText(QStringLiteral("ou=upper"));
        QTRY_COMPARE(d.shown_count(), 1);
        QCOMPARE(model->index(0, 3).data().toString(), QStringLiteral("U100"));
        d.result_filter_edit->clear();
        QTRY_COMPARE(d.shown_count(), 2);
        // The unsorted list has the order of the view, so the index found in it can be passed to
        // selectRow(). The result is optional, and the check after it must come before it is
        // dereferenced.
        const std::optional<EntryRecord> selected = [&] {
            d.results_table->selectRow(found(d, false).indexOf(U100_DN));
            return d.get_selected_entry();
        }();
        QVERIFY(selected);
        QCOMPARE(selected->attributes.first_text(QStringLiteral("mail")), QStringLiteral("u100@example.org"));

        QTemporaryDir dir;
        const QString csv = dir.filePath(QStringLiteral("treffer.csv"));
        // The file name is asked for through the prompts, so the path is queued before the export.
        // The recorded call also carries the proposed name, which ends in today's date.
        m_ui.prompts().answer_text(csv);
        d.export_csv();
        QVERIFY(m_ui.prompts().calls.first().text.endsWith(
            QStringLiteral("/Suchergebnisse_%1.csv").arg(QDate::currentDate().toString(QStringLiteral("yyyyMMdd")))));
        const QByteArray csv_text = read_file(csv);
        // The literal is split after \xBF because a hex escape takes in every hex digit that
        // follows, and the "D" of "DN" would be read as one. The bytes before the header are the
        // UTF-8 byte order mark.
        QVERIFY2(csv_text.startsWith("\xEF\xBB\xBF" "DN;Objektklassen;mail;UID\r\n"), csv_text.constData());
        // The line breaks on both sides make this a whole line. The DN's commas need no quoting
        // because the fields are separated by semicolons.
        QVERIFY(csv_text.contains("\r\n" + U100_DN.toUtf8() + ";inetOrgPerson;u100@example.org;u100\r\n"));

        const QString ldif = dir.filePath(QStringLiteral("treffer.ldif"));
        m_ui.prompts().answer_text(ldif);
        // The spy has to exist before the export starts. wait() reacts to a signal that arrives
        // while it waits, so the export must finish from the event loop and not within
        // export_ldif().
        QSignalSpy exported(&d, &SearchDialog::export_finished);
        d.export_ldif();
        QVERIFY(exported.wait(30000));
        QVERIFY2(shown(m_ui.prompts()).last().startsWith(QStringLiteral("information | Export erfolgreich | 2 Einträge exportiert:")),
                 qPrintable(shown(m_ui.prompts()).last()));
        const QByteArray ldif_text = read_file(ldif);
        QVERIFY(ldif_text.contains("dn: " + U100_DN.toUtf8() + "\n"));
        QVERIFY(ldif_text.contains("dn: " + UPPER_U100_DN.toUtf8() + "\n"));
        QVERIFY(ldif_text.contains("mail: u100@example.org\n"));
    }

    void from_typing_to_the_entry_in_the_main_window() {
        MainWindow window;
        QVERIFY(window.connect_to_ldap(m_ui.slapd.admin_params()));
        // Everything is folded up first, so an expanded branch at the end is the work of the
        // selection.
        tree_of(window)->collapseAll();
        m_ui.prompts().calls.clear();
        // A failed check in the handler leaves the handler alone, and the handler also returns for
        // any other dialog. The flag is set after the checks and tells the test that they were
        // reached and passed.
        bool driven = false;
        // Has to be queued beforehand: advanced_search() opens the dialog itself, and the handler
        // plays the user in it before that call returns.
        m_ui.prompts().answer_dialog([&driven](QDialog& opened) {
            auto* d = qobject_cast<SearchDialog*>(&opened);
            if (!d)
                return;
            QCOMPARE(d->windowTitle(), QStringLiteral("LDAP-Suche"));
            QCOMPARE(d->base_dn_edit->text(), SlapdFixture::BASE_DN);
            QTest::keyClicks(d->name_edit, QStringLiteral("u100"));
            QTest::keyClick(d->name_edit, Qt::Key_Return);
            QVERIFY(QTest::qWaitFor([d] { return !d->is_searching(); }, 30000));
            QCOMPARE(d->result_count(), 2);
            QVERIFY(!d->select_button->isEnabled());
            // The entry one level deeper is chosen, so the tree has to open another branch to
            // reach it.
            const int row = found(*d, false).indexOf(UPPER_U100_DN);
            QVERIFY(row >= 0);
            d->results_table->selectRow(row);
            QVERIFY(d->select_button->isEnabled());
            driven = true;
            d->select_button->click();
        });
        window.advanced_search();
        QVERIFY(driven);
        QCOMPARE(current_dn(tree_of(window)), UPPER_U100_DN);
        // The entry may only be current if its branch is open as well, otherwise the user would
        // not see it.
        QVERIFY(tree_of(window)->isExpanded(tree_of(window)->currentIndex().parent()));
        QCOMPARE(shown(m_ui.prompts()), QStringList{"dialog | LDAP-Suche | search_dialog"});
        m_ui.prompts().calls.clear();

        // An entry the tree cannot locate (gone since it was found) is shown all the same.
        const QString late_dn = QStringLiteral("cn=late,ou=search,dc=example,dc=org");
        // Added after the window connected, and deleted in the handler between being found and
        // being chosen. The dialog still holds it, but the tree has nothing to load for it.
        QVERIFY(m_ui.slapd.ldap_add(
            QStringLiteral("dn: %1\nobjectClass: person\ncn: late\nsn: l\n").arg(late_dn)));
        driven = false;
        m_ui.prompts().answer_dialog([this, &driven, late_dn](QDialog& opened) {
            auto* d = qobject_cast<SearchDialog*>(&opened);
            if (!d)
                return;
            d->name_edit->setText(QStringLiteral("late"));
            child<QPushButton>(*d, "search_button")->click();
            QVERIFY(QTest::qWaitFor([d] { return !d->is_searching(); }, 30000));
            QCOMPARE(found(*d), QStringList{late_dn});
            QVERIFY(m_ui.slapd.ldap_modify(QStringLiteral("dn: %1\nchangetype: delete\n").arg(late_dn)));
            d->results_table->selectRow(0);
            // Set before the signal, because accepting the entry ends the handler's work with the
            // dialog.
            driven = true;
            emit d->results_table->doubleClicked(d->results_table->model()->index(0, 0));
        });
        window.advanced_search();
        QVERIFY(driven);
        // The notice replaces an error: the choice counts even though the tree cannot go there.
        QCOMPARE(shown(m_ui.prompts()),
                 (QStringList{"dialog | LDAP-Suche | search_dialog",
                              QStringLiteral(
                                  "information | Eintrag gefunden | Der Eintrag '%1' wurde gefunden, konnte "
                                  "aber nicht im Baum lokalisiert werden. Die Attribute werden trotzdem "
                                  "angezeigt.")
                                  .arg(late_dn)}));
    }
};

// Supplies main() with an application object and runs the private slots. The class is declared in
// a source file, so the moc output has to be included after it.
QTEST_MAIN(TestSearchDialog)
#include "test_search_dialog.moc"
