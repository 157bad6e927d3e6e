// The bulk operations dialog against a real slapd: delete, modify and move over several entries
// with their per-entry outcomes and summaries, a stop in the middle, closing while a run goes on,
// and the checks before a run starts.

#include "ldap/client.h"
#include "stores/audit_log.h"
#include "ui/bulk_operations_dialog.h"
#include "ui/dn_picker.h"
#include "ui/prompts.h"
#include "ui/search_dialog.h"

#include "support/ldap_proxy.h"
#include "support/slapd_fixture.h"
#include "support/test_env.h"
#include "support/ui_context.h"
#include "support/ui_helpers.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QSet>
#include <QSignalSpy>
#include <QTabWidget>
#include <QTableView>
#include <QTextEdit>

#include <nlohmann/json.hpp>

#include <functional>
#include <memory>

// Lets the setup functions of refused_before_start travel through a QVariant as a data column. The
// signature has to stay the same as that of the Setup alias there.
Q_DECLARE_METATYPE(std::function<void(BulkOperationsDialog&, ScriptedPrompts&)>)

namespace {
const QString PEOPLE = QStringLiteral("ou=people,dc=example,dc=org");

// Counts from 1, so people(2) ends in uid=user2. The cases pass the same count to add_people and
// expect these DNs to exist afterwards, which ties the naming here to the fixture.
QStringList people(int count) {
    QStringList dns;
    for (int i = 1; i <= count; ++i)
        dns << QStringLiteral("uid=user%1,%2").arg(i).arg(PEOPLE);
    return dns;
}

// Attribute values come back from a directory in no promised order, so they are sorted here, and
// expected lists must be written in sorted order. An attribute without values gives an empty list.
QStringList texts(const QList<QByteArray>& values) {
    QStringList result;
    for (const QByteArray& value : values)
        result << QString::fromUtf8(value);
    result.sort();
    return result;
}
} // namespace

// Message boxes are answered from a script and recorded. Answers must be queued before the call
// that asks. A typical case adds entries, builds the dialog over their DNs, starts a run with
// execute(), waits until is_running() turns false, and then compares both what the user was told
// and what the server holds.
class TestBulkOperationsDialog : public QObject {
    Q_OBJECT

private:
    // Some cases hold the server frozen while the window reacts; on a loaded machine that can take
    // longer than the fixture's short time-out, and a timed-out request is a failed entry.
    UiTestContext m_ui{UiTestContext::Options{.client_timeout = 60}};

    // execute() returns while the worker is still busy. The macro keeps the event loop turning
    // while it polls, so the dialog can take in progress and the end of the run.
    static void wait_for_end(const BulkOperationsDialog& dialog) {
        QTRY_VERIFY_WITH_TIMEOUT(!dialog.is_running(), 60000);
    }

    // The worker has sent the first entry's request (its status line names it).
    static void wait_for_first_entry(const BulkOperationsDialog& dialog) {
        QTRY_VERIFY_WITH_TIMEOUT(dialog.status_label->text().startsWith(QStringLiteral("Verarbeite: ")),
                                 10000);
    }

    // Starts a modify run, saying Yes to the question with the count (which the tests of the
    // questions look at; here it is taken off the record).
    void modify(BulkOperationsDialog& dialog, const QString& attribute, int action, const QString& value) {
        // Tab 0 deletes, 1 modifies and 2 moves; execute() acts on the tab that is current.
        dialog.tabs->setCurrentIndex(1);
        dialog.attribute_combo->setEditText(attribute);
        dialog.action_combo->setCurrentIndex(action);
        dialog.value_edit->setText(value);
        ScriptedPrompts& prompts = m_ui.prompts();
        // Put in front, because a caller may already have queued an answer for a later question,
        // as the lost connection case does. Appending would hand that answer to the confirmation
        // instead.
        prompts.answers.push_front({QMessageBox::Yes, {}});
        const qsizetype asked = prompts.calls.size();
        dialog.execute();
        // Only the confirmation is taken out. If the dialog refused to start, the first new call
        // has another title and stays on record. With the question gone, calls.first() in the
        // callers is whatever the run itself brought up.
        if (prompts.calls.size() > asked && prompts.calls.at(asked).title == u"Änderung bestätigen")
            prompts.calls.removeAt(asked);
    }

    // A delete needs both the ticked box and a Yes to the last warning. Unlike modify(), this
    // leaves the question on record and waits for the run to end.
    void delete_all(BulkOperationsDialog& dialog) {
        dialog.tabs->setCurrentIndex(0);
        dialog.confirm_check->setChecked(true);
        m_ui.prompts().answer(QMessageBox::Yes);
        dialog.execute();
        wait_for_end(dialog);
    }

private slots:
    void initTestCase() {
        m_ui.start_home();
        // The log is shared by the cases, so those that look at it take its count first and check
        // the difference.
        install_audit_log();
        QUORVIA_REQUIRE_SLAPD(m_ui.slapd);
    }
    void cleanupTestCase() { m_ui.stop(); }
    // Qt Test calls init() and cleanup() around each test function and, for functions with data,
    // around each row, so every row gets its own begin and end.
    void init() { QVERIFY2(m_ui.begin_test(), qPrintable(m_ui.error())); }
    void cleanup() { m_ui.end_test(); }

    void delete_reports_progress_and_summary() {
        QVERIFY(m_ui.slapd.add_people(PEOPLE, 3));
        BulkOperationsDialog dialog(nullptr, m_ui.client, people(3));
        QCOMPARE(child<QGroupBox>(dialog, "selected_group")->title(),
                 QStringLiteral("Ausgewählte Einträge (3)"));
        // Attached before the run starts, so that no step is missed.
        QSignalSpy bar(dialog.progress_bar, &QProgressBar::valueChanged);
        dialog.confirm_check->setChecked(true);
        m_ui.prompts().answer(QMessageBox::Yes);
        dialog.execute();
        // Checked right after execute(), without a wait in between: the controls are locked while
        // the worker runs, so a second run cannot be started on top of it.
        QVERIFY(!dialog.execute_button->isEnabled());
        QVERIFY(!dialog.tabs->isEnabled());
        wait_for_end(dialog);

        QCOMPARE(m_ui.prompts().calls.first().title, QStringLiteral("Letzte Warnung"));
        QCOMPARE(
            m_ui.prompts().calls.first().text,
            QStringLiteral("Sie sind dabei, 3 Einträge zu löschen.\n\nDiese Aktion kann NICHT rückgängig "
                           "gemacht werden!\n\nFortfahren?"));
        // No is preselected, so a bare Enter does not delete.
        QCOMPARE(m_ui.prompts().calls.first().default_button, QMessageBox::No);
        QList<int> steps;
        for (const QList<QVariant>& call : bar)
            steps << call.first().toInt();
        // The percentage is rounded down: 1 of 3 gives 33 and 2 of 3 gives 66, not 67. The last
        // entry brings it to exactly 100.
        QCOMPARE(steps, (QList<int>{33, 66, 100})); // the bar starts at 0
        QCOMPARE(dialog.status_label->text(), QStringLiteral("Fertig"));
        // shown() gives each recorded prompt as its kind, title and text joined by " | ", so one
        // comparison covers all three.
        QCOMPARE(shown(m_ui.prompts()).last(),
                 QStringLiteral("information | Bulk-Operation abgeschlossen | "
                                "Verarbeitet: 3 Einträge\nErfolgreich: 3\nFehler: 0"));
        for (const QString& dn : people(3))
            QVERIFY(!m_ui.slapd.entry_exists(dn));
        QVERIFY(
            dialog.log_text->toPlainText().contains(QStringLiteral("✓ uid=user1,%1: Gelöscht").arg(PEOPLE)));
        QVERIFY(dialog.execute_button->isEnabled());
        QVERIFY(dialog.tabs->isEnabled());
    }

    void delete_of_parent_before_child_fails_only_for_the_parent() {
        QVERIFY(m_ui.slapd.ldap_add(
            "dn: ou=team,dc=example,dc=org\nobjectClass: organizationalUnit\nou: team\n\n"
            "dn: cn=x,ou=team,dc=example,dc=org\nobjectClass: organizationalRole\ncn: x\n"));
        // The order of this list matters. LDAP refuses to delete an entry that still has children,
        // so the parent fails while the child exists. The run goes on to the child, which can be
        // deleted, and does not come back to the parent.
        BulkOperationsDialog dialog(
            nullptr, m_ui.client,
            {QStringLiteral("ou=team,dc=example,dc=org"), QStringLiteral("cn=x,ou=team,dc=example,dc=org")});
        dialog.confirm_check->setChecked(true);
        m_ui.prompts().answer(QMessageBox::Yes);
        dialog.execute();
        wait_for_end(dialog);
        QCOMPARE(shown(m_ui.prompts()).last(),
                 QStringLiteral(
                     "warning | Bulk-Operation mit Fehlern | Verarbeitet: 2 Einträge\nErfolgreich: 1\n"
                     "Fehler: 1\n\nFehler-Details:\nou=team,dc=example,dc=org: Löschen fehlgeschlagen"));
        // Confirms on the server what the summary says: one success, the child, and one failure,
        // the parent.
        QVERIFY(m_ui.slapd.entry_exists(QStringLiteral("ou=team,dc=example,dc=org")));
        QVERIFY(!m_ui.slapd.entry_exists(QStringLiteral("cn=x,ou=team,dc=example,dc=org")));
        QVERIFY(dialog.log_text->toPlainText().contains(
            QStringLiteral("✗ ou=team,dc=example,dc=org: Löschen fehlgeschlagen")));
    }

    void eleven_failures_list_ten() {
        QStringList missing;
        // Eleven is one more than the summary spells out. None of these entries was ever added, so
        // each delete fails.
        for (int i = 1; i <= 11; ++i)
            missing << QStringLiteral("uid=gone%1,%2").arg(i).arg(PEOPLE);
        BulkOperationsDialog dialog(nullptr, m_ui.client, missing);
        dialog.confirm_check->setChecked(true);
        m_ui.prompts().answer(QMessageBox::Yes);
        dialog.execute();
        wait_for_end(dialog);
        const QString summary = m_ui.prompts().calls.last().text;
        QVERIFY(summary.startsWith(
            QStringLiteral("Verarbeitet: 11 Einträge\nErfolgreich: 0\nFehler: 11\n\nFehler-Details:\n")));
        // Ten detail lines for eleven failures. They follow the order of the run, so gone10 is the
        // last one named and gone11 is the "1 weitere".
        QCOMPARE(summary.count(QStringLiteral(": Löschen fehlgeschlagen")), 10);
        QVERIFY(summary.endsWith(
            QStringLiteral("uid=gone10,%1: Löschen fehlgeschlagen\n... und 1 weitere Fehler").arg(PEOPLE)));
    }

    // Action index, value, the description values before on user1 and user2, after on both.
    void modify_actions_data() {
        QTest::addColumn<int>("action");
        QTest::addColumn<QString>("value");
        QTest::addColumn<QStringList>("before");
        QTest::addColumn<QStringList>("after");
        // Action 0 adds, 1 replaces and 2 deletes. Replace drops all former values, so "a" and "b"
        // both make way for "neu".
        QTest::newRow("replace") << 1 << "neu" << QStringList{"a", "b"} << QStringList{"neu"};
        // For a delete the value may be empty and then means the whole attribute; with a value, as
        // in the next row, only that one goes. Replace does not accept an empty value, see
        // refused_before_start.
        QTest::newRow("delete whole attribute") << 2 << "" << QStringList{"a", "b"} << QStringList{};
        QTest::newRow("delete one value") << 2 << "a" << QStringList{"a", "b"} << QStringList{"b"};
        QTest::newRow("add") << 0 << "c" << QStringList{"a"} << QStringList{"a", "c"};
    }
    void modify_actions() {
        QFETCH(int, action);
        QFETCH(QString, value);
        QFETCH(QStringList, before);
        QFETCH(QStringList, after);
        QVERIFY(m_ui.slapd.add_people(PEOPLE, 2));
        for (const QString& dn : people(2)) {
            // "replace" sets the starting values whether or not the attribute is there already.
            // Several description lines under it make up one set, so "a" and "b" are stored
            // together.
            QString ldif = QStringLiteral("dn: %1\nchangetype: modify\nreplace: description\n").arg(dn);
            for (const QString& v : before)
                ldif += QStringLiteral("description: %1\n").arg(v);
            QVERIFY(m_ui.slapd.ldap_modify(ldif));
        }
        // Taken before the run, because earlier cases and rows may have left records in the log.
        const qsizetype audited = get_audit_logger().count();
        BulkOperationsDialog dialog(nullptr, m_ui.client, people(2));
        modify(dialog, QStringLiteral("description"), action, value);
        wait_for_end(dialog);
        QCOMPARE(m_ui.prompts().calls.last().title, QStringLiteral("Bulk-Operation abgeschlossen"));
        for (const QString& dn : people(2))
            QCOMPARE(texts(m_ui.slapd.values(dn, QStringLiteral("description"))), after);
        QVERIFY(dialog.log_text->toPlainText().contains(QStringLiteral("Attribut description geändert")));
        // The run's audit records are in the file once it has ended.
        const Json file = *json_file::read(get_audit_logger().log_file());
        // One record for each entry, so two more than before. The file keeps them in the order of
        // the run, which puts the second person last.
        QCOMPARE(qsizetype(file.size()), audited + 2);
        QCOMPARE(json_file::to_qstring(file.back()["dn"]), people(2).last());
    }

    void add_of_present_value_fails_for_that_entry_only() {
        QVERIFY(m_ui.slapd.add_people(PEOPLE, 3));
        // Only the middle entry gets the address beforehand. Adding a value that an attribute
        // already holds is an error in LDAP, so that entry fails while its neighbours succeed.
        QVERIFY(m_ui.slapd.ldap_modify(
            QStringLiteral("dn: %1\nchangetype: modify\nadd: mail\nmail: x@example.org\n")
                .arg(people(3).at(1))));
        BulkOperationsDialog dialog(nullptr, m_ui.client, people(3));
        modify(dialog, QStringLiteral("mail"), 0, QStringLiteral("x@example.org"));
        wait_for_end(dialog);
        QCOMPARE(
            shown(m_ui.prompts()).last(),
            QStringLiteral("warning | Bulk-Operation mit Fehlern | Verarbeitet: 3 Einträge\nErfolgreich: 2\n"
                           "Fehler: 1\n\nFehler-Details:\n%1: Änderung fehlgeschlagen")
                .arg(people(3).at(1)));
        // The third entry comes after the failed one, so its value shows that the run carried on.
        QCOMPARE(texts(m_ui.slapd.values(people(3).at(2), QStringLiteral("mail"))),
                 QStringList{"x@example.org"});
    }

    void move_keeps_the_rdn() {
        QVERIFY(m_ui.slapd.add_people(PEOPLE, 2));
        QVERIFY(m_ui.slapd.ldap_add(
            "dn: ou=archiv,dc=example,dc=org\nobjectClass: organizationalUnit\nou: archiv\n"));
        BulkOperationsDialog dialog(nullptr, m_ui.client, people(2));
        dialog.tabs->setCurrentIndex(2);
        // Chosen with the DN picker, which checks that the container exists.
        m_ui.prompts().answer_dialog([](QDialog& picker) {
            // The blanks around the DN are there on purpose: the target field must receive it
            // trimmed, as checked after the click.
            child<QLineEdit>(picker, "dn_field")->setText(QStringLiteral("  ou=archiv,dc=example,dc=org "));
            QVERIFY(static_cast<DnPickerDialog&>(picker).confirm());
        });
        // Opens the picker, which the handler queued above fills in and confirms. Queuing it after
        // this click would be too late.
        child<QPushButton>(dialog, "choose_target")->click();
        QCOMPARE(dialog.target_edit->text(), QStringLiteral("ou=archiv,dc=example,dc=org"));
        // Clears what choosing the target has recorded, so that calls.first() is the question of
        // the run.
        m_ui.prompts().calls.clear();
        m_ui.prompts().answer(QMessageBox::Yes);
        dialog.execute();
        wait_for_end(dialog);
        const ScriptedPrompts::Call question = m_ui.prompts().calls.first();
        QCOMPARE(question.title, QStringLiteral("Verschieben bestätigen"));
        QCOMPARE(question.text,
                 QStringLiteral("Sie sind dabei, 2 Einträge zu verschieben.\n\nZiel-Container: "
                                "ou=archiv,dc=example,dc=org\n\nFortfahren?"));
        QCOMPARE(question.default_button, QMessageBox::No);
        QCOMPARE(m_ui.prompts().calls.last().title, QStringLiteral("Bulk-Operation abgeschlossen"));
        // Only the parent part of the DN changes: uid=user1 stays, and ou=people becomes
        // ou=archiv.
        const QStringList moved{QStringLiteral("uid=user1,ou=archiv,dc=example,dc=org"),
                                QStringLiteral("uid=user2,ou=archiv,dc=example,dc=org")};
        for (const QString& dn : moved)
            QVERIFY(m_ui.slapd.entry_exists(dn));
        QVERIFY(!m_ui.slapd.entry_exists(people(2).first()));
        // The list follows the entries: a second run would take them where they are now.
        QCOMPARE(dialog.entry_dns(), moved);
        QCOMPARE(dialog.selected_list->item(0)->text(), moved.first());
    }

    // The set read below an entry (one level or the subtree, with a filter); a delete run leaves in
    // the list only what it could not delete, marked, and a second run takes just that. The
    // refused delete is in the audit log like a refused single delete.
    void entries_below_an_entry_and_a_second_run() {
        // Below team lie sub, y and z, with x one level further down under sub. The entry z is a
        // device and not an organizationalRole, so a filter on the class can leave it out.
        QVERIFY(m_ui.slapd.ldap_add(
            "dn: ou=team,dc=example,dc=org\nobjectClass: organizationalUnit\nou: team\n\n"
            "dn: ou=sub,ou=team,dc=example,dc=org\nobjectClass: organizationalUnit\nou: sub\n\n"
            "dn: cn=x,ou=sub,ou=team,dc=example,dc=org\nobjectClass: organizationalRole\ncn: x\n\n"
            "dn: cn=y,ou=team,dc=example,dc=org\nobjectClass: organizationalRole\ncn: y\n\n"
            "dn: cn=z,ou=team,dc=example,dc=org\nobjectClass: device\ncn: z\n"));
        const QString team = QStringLiteral("ou=team,dc=example,dc=org");
        // No entries are handed over, only the entry to read below, which fills the field for it.
        BulkOperationsDialog dialog(nullptr, m_ui.client, {}, team);
        QCOMPARE(dialog.below_edit->text(), team);
        // One level, everything: the three children, not the entry itself.
        dialog.load_entries();
        // Compared as a set, since a search does not promise an order.
        const QStringList one_level = dialog.entry_dns();
        QCOMPARE(QSet<QString>(one_level.begin(), one_level.end()),
                 (QSet<QString>{QStringLiteral("ou=sub,") + team, QStringLiteral("cn=y,") + team,
                                QStringLiteral("cn=z,") + team}));
        QCOMPARE(dialog.selected_group->title(), QStringLiteral("Ausgewählte Einträge (3)"));
        QCOMPARE(dialog.status_label->text(), QStringLiteral("3 Einträge geladen"));
        // The subtree, with a filter.
        dialog.scope_combo->setCurrentIndex(1);
        // Matches sub by its name and x and y by their class, which makes three. Neither z nor
        // team itself fits.
        dialog.filter_edit->setText(QStringLiteral("(|(objectClass=organizationalRole)(ou=sub))"));
        dialog.load_entries();
        QCOMPARE(dialog.entry_dns().size(), 3);
        QVERIFY(!dialog.entry_dns().contains(QStringLiteral("cn=z,") + team));
        const QString sub = QStringLiteral("ou=sub,") + team;
        // The parent comes before its child: its delete is refused, the others go.
        QCOMPARE(dialog.entry_dns().first(), sub);
        const qsizetype audited = get_audit_logger().count();
        delete_all(dialog);
        // When sub is tried, x still lies below it, so the server refuses. Then x and y are
        // deleted, which leaves sub alone in the list although it has no children any more.
        QCOMPARE(dialog.entry_dns(), QStringList{sub});
        QCOMPARE(dialog.selected_group->title(), QStringLiteral("Ausgewählte Einträge (1)"));
        // The mark is part of the displayed text only; entry_dns() above returns the bare DN, so a
        // second run can use it.
        QVERIFY2(dialog.selected_list->item(0)->text().startsWith(QStringLiteral("✗ ") + sub),
                 qPrintable(dialog.selected_list->item(0)->text()));
        // Skips the records from before the run. The three left are one refusal and two deletes,
        // with sub first because it was tried first.
        const QList<AuditEntry> records = get_audit_logger().entries().mid(audited);
        QCOMPARE(records.size(), 3);
        QCOMPARE(records.first().dn, sub);
        QCOMPARE(records.first().operation, QStringLiteral("delete"));
        QVERIFY(!records.first().success);
        QCOMPARE(records.first().error_message, QStringLiteral("notAllowedOnNonLeaf"));

        // Without this, calls.first() below would still be the warning of the first run.
        m_ui.prompts().calls.clear();
        delete_all(dialog);
        // A single entry is worded in the singular, "1 Eintrag". This delete now succeeds, because
        // the first run removed the child.
        QVERIFY(m_ui.prompts().calls.first().text.startsWith(
            QStringLiteral("Sie sind dabei, 1 Eintrag zu löschen.")));
        QVERIFY(dialog.entry_dns().isEmpty());
        QVERIFY(!m_ui.slapd.entry_exists(sub));
        // The filter kept z out of the list, so neither run touched it.
        QVERIFY(m_ui.slapd.entry_exists(QStringLiteral("cn=z,") + team));
    }

    // From the search dialog: the marked results (or all shown ones) go to the bulk run, and the
    // results are searched again afterwards.
    void run_on_a_search_result() {
        QVERIFY(m_ui.slapd.add_people(PEOPLE, 4));
        SearchDialog search(nullptr, m_ui.client, QStringLiteral("dc=example,dc=org"));
        search.tabs->setCurrentIndex(1);
        search.filter_edit->setText(QStringLiteral("(uid=user*)"));
        search.execute_search();
        // The search runs in the background, so the results are read only after it has ended.
        QVERIFY(QTest::qWaitFor([&search] { return !search.is_searching(); }, 30000));
        QCOMPARE(search.result_count(), 4);
        QCOMPARE(search.bulk_dns().size(), 4); // nothing marked: all shown
        // A single marked row does not narrow the set. From two marked rows on, only those are
        // handed over.
        search.results_table->selectRow(1);
        QCOMPARE(search.bulk_dns().size(), 4); // one marked: still all
        // Select without Clear adds row 3 to row 1, which is already marked. Rows extends the mark
        // to the whole row.
        search.results_table->selectionModel()->select(search.results_table->model()->index(3, 0),
                                                       QItemSelectionModel::Select |
                                                           QItemSelectionModel::Rows);
        const QStringList marked = search.bulk_dns();
        QCOMPARE(marked.size(), 2);
        QVERIFY(!search.select_button->isEnabled()); // "Auswählen" takes one entry

        QStringList offered;
        // The handler runs inside open_bulk_operations(), so the whole bulk run has to be played
        // from here. The cast to a reference throws if a different kind of dialog is opened.
        m_ui.prompts().answer_dialog([&](QDialog& shown_dialog) {
            auto& bulk = dynamic_cast<BulkOperationsDialog&>(shown_dialog);
            offered = bulk.entry_dns();
            modify(bulk, QStringLiteral("title"), 1, QStringLiteral("Chef"));
            wait_for_end(bulk);
            // Closing the dialog lets open_bulk_operations() return.
            bulk.close_button->click();
        });
        search.open_bulk_operations();
        // Filled while the dialog was open: it was offered the two marked entries and not all
        // four.
        QCOMPARE(offered, marked);
        for (const QString& dn : people(4))
            QCOMPARE(texts(m_ui.slapd.values(dn, QStringLiteral("title"))),
                     marked.contains(dn) ? QStringList{"Chef"} : QStringList{});
        // The run changed entries, so a new search is started. The title plays no part in the
        // filter (uid=user*), and so the result is four entries again.
        QVERIFY(search.directory_changed());
        QVERIFY(QTest::qWaitFor([&search] { return !search.is_searching(); }, 30000));
        QCOMPARE(search.result_count(), 4);
    }

    // What the loader says when it cannot read: nothing in the list changes.
    void loading_below_a_missing_entry() {
        // The list starts with one entry, so that a failed load which emptied it would be noticed.
        BulkOperationsDialog dialog(nullptr, m_ui.client, {PEOPLE},
                                    QStringLiteral("ou=nirgends,dc=example,dc=org"));
        dialog.load_entries();
        QCOMPARE(m_ui.prompts().calls.size(), 1);
        QCOMPARE(m_ui.prompts().calls.first().title, QStringLiteral("Fehler"));
        QVERIFY2(m_ui.prompts().calls.first().text.startsWith(QStringLiteral(
                     "Die Einträge unterhalb von 'ou=nirgends,dc=example,dc=org' konnten nicht "
                     "gelesen werden:")),
                 qPrintable(m_ui.prompts().calls.first().text));
        QCOMPARE(dialog.entry_dns(), QStringList{PEOPLE});
    }

    // Nothing starts: the message shown, and every entry is still there.
    void refused_before_start_data() {
        using Setup = std::function<void(BulkOperationsDialog&, ScriptedPrompts&)>;
        // Each row brings the dialog into the state under test through setup and names the single
        // prompt expected. An answer is queued only in the rows where the dialog gets as far as
        // asking a question.
        QTest::addColumn<bool>("no_dns");
        QTest::addColumn<Setup>("setup");
        QTest::addColumn<QString>("expected");
        // The delete box is not ticked here either, yet only the missing entries are reported, so
        // that check comes first.
        QTest::newRow("no entries") << true << Setup([](BulkOperationsDialog&, ScriptedPrompts&) {})
                                    << "warning | Fehler | Keine Einträge ausgewählt.";
        QTest::newRow("delete not confirmed")
            << false << Setup([](BulkOperationsDialog&, ScriptedPrompts&) {})
            << "warning | Bestätigung erforderlich | Bitte bestätigen Sie, dass Sie die Konsequenzen "
               "verstehen.";
        // The expected prompt is the question itself: after a No there is no further message.
        QTest::newRow("delete answered No")
            << false << Setup([](BulkOperationsDialog& d, ScriptedPrompts& p) {
                   d.confirm_check->setChecked(true);
                   p.answer(QMessageBox::No);
               })
            << "warning | Letzte Warnung | Sie sind dabei, 2 Einträge zu löschen.\n\nDiese Aktion kann NICHT "
               "rückgängig gemacht werden!\n\nFortfahren?";
        QTest::newRow("modify without attribute")
            << false << Setup([](BulkOperationsDialog& d, ScriptedPrompts&) {
                   d.tabs->setCurrentIndex(1);
                   // An attribute name of blanks only counts as missing, and so does a value of
                   // blanks in the next row.
                   d.attribute_combo->setEditText(QStringLiteral("  "));
               })
            << "warning | Fehler | Bitte wählen Sie ein Attribut aus.";
        QTest::newRow("replace without value")
            << false << Setup([](BulkOperationsDialog& d, ScriptedPrompts&) {
                   d.tabs->setCurrentIndex(1);
                   d.action_combo->setCurrentIndex(1);
                   d.value_edit->setText(QStringLiteral(" "));
               })
            << "warning | Fehler | Bitte geben Sie einen Wert ein.";
        QTest::newRow("move without target")
            << false << Setup([](BulkOperationsDialog& d, ScriptedPrompts&) { d.tabs->setCurrentIndex(2); })
            << "warning | Fehler | Bitte geben Sie einen Ziel-Container ein.";
        QTest::newRow("modify answered No")
            << false << Setup([](BulkOperationsDialog& d, ScriptedPrompts& p) {
                   d.tabs->setCurrentIndex(1);
                   d.attribute_combo->setEditText(QStringLiteral("description"));
                   d.action_combo->setCurrentIndex(1);
                   d.value_edit->setText(QStringLiteral("neu"));
                   p.answer(QMessageBox::No);
               })
            << "question | Änderung bestätigen | Sie sind dabei, 2 Einträge zu ändern.\n\nAttribut: "
               "description\nAktion: Ersetzen (Replace)\nWert: neu\n\nFortfahren?";
        // The container is looked up before the user is asked to confirm, so the warning is the
        // only prompt and no answer is queued.
        QTest::newRow("move to a missing container")
            << false << Setup([](BulkOperationsDialog& d, ScriptedPrompts&) {
                   d.tabs->setCurrentIndex(2);
                   d.target_edit->setText(QStringLiteral("ou=nirgends,dc=example,dc=org"));
               })
            << "warning | Fehler | Der Ziel-Container existiert nicht:\nou=nirgends,dc=example,dc=org";
    }
    void refused_before_start() {
        using Setup = std::function<void(BulkOperationsDialog&, ScriptedPrompts&)>;
        QFETCH(bool, no_dns);
        QFETCH(Setup, setup);
        QFETCH(QString, expected);
        QVERIFY(m_ui.slapd.add_people(PEOPLE, 2));
        // The two entries exist in every row, also when the dialog is given none, so the check at
        // the end always has something to find.
        BulkOperationsDialog dialog(nullptr, m_ui.client, no_dns ? QStringList() : people(2));
        setup(dialog, m_ui.prompts());
        dialog.execute();
        QVERIFY(!dialog.is_running());
        // Compares the complete record, so a second prompt would fail the case as well.
        QCOMPARE(shown(m_ui.prompts()), QStringList{expected});
        // Being turned away at a check or answering No does not count as a run.
        QVERIFY(!dialog.has_run());
        for (const QString& dn : people(2))
            QVERIFY(m_ui.slapd.entry_exists(dn));
    }

    void stop_in_the_middle_finishes_the_entry_in_hand() {
        QVERIFY(m_ui.slapd.add_people(PEOPLE, 10));
        BulkOperationsDialog dialog(nullptr, m_ui.client, people(10));
        // Must come before the run starts. Otherwise the server could work through several entries
        // before the stop is pressed.
        QVERIFY(m_ui.slapd.freeze()); // the first request waits in the server
        modify(dialog, QStringLiteral("title"), 1, QStringLiteral("Chef"));
        wait_for_first_entry(dialog);
        dialog.cancel_button->click();
        // Cancel only asks the worker to stop. With its request still waiting in the frozen
        // server, the run cannot be over yet.
        QVERIFY(dialog.is_running());
        // Lets the waiting request through, so the first entry is changed and counted as a success
        // in spite of the stop.
        QVERIFY(m_ui.slapd.thaw());
        wait_for_end(dialog);

        QCOMPARE(dialog.status_label->text(), QStringLiteral("Abgebrochen"));
        QCOMPARE(
            shown(m_ui.prompts()).last(),
            QStringLiteral("warning | Bulk-Operation abgebrochen | Verarbeitet: 1 Einträge\nErfolgreich: 1\n"
                           "Fehler: 0\nNicht verarbeitet: 9"));
        QCOMPARE(texts(m_ui.slapd.values(people(10).first(), QStringLiteral("title"))), QStringList{"Chef"});
        // The second entry was never sent: of the ten, one is processed and nine are left.
        QVERIFY(m_ui.slapd.values(people(10).at(1), QStringLiteral("title")).isEmpty());
        QVERIFY(dialog.progress_bar->value() < 100);
        QVERIFY(dialog.execute_button->isEnabled()); // ready for another run
    }

    // Each way of closing during a run: the entry in hand is finished, the rest left alone, and the
    // dialog closes once the worker has ended, with the result that way of closing gives.
    void close_while_running_data() {
        QTest::addColumn<QString>("how");
        QTest::addColumn<int>("result");
        // Closing the window and Esc both reject the dialog, while the "Schließen" button accepts
        // it. The result has to survive the wait for the worker.
        QTest::newRow("window close button") << "close" << int(QDialog::Rejected);
        QTest::newRow("Esc") << "escape" << int(QDialog::Rejected);
        QTest::newRow("Schließen") << "schliessen" << int(QDialog::Accepted);
    }
    void close_while_running() {
        QFETCH(QString, how);
        QFETCH(int, result);
        QVERIFY(m_ui.slapd.add_people(PEOPLE, 5));
        // Held by pointer so that it can be destroyed before the entries are read at the end.
        auto dialog = std::make_unique<BulkOperationsDialog>(nullptr, m_ui.client, people(5));
        dialog->show();
        QVERIFY(m_ui.slapd.freeze());
        modify(*dialog, QStringLiteral("title"), 1, QStringLiteral("Chef"));
        wait_for_first_entry(*dialog);
        if (how == u"close")
            dialog->close();
        else if (how == u"escape")
            QTest::keyClick(dialog.get(), Qt::Key_Escape);
        else
            dialog->close_button->click();
        QVERIFY(dialog->isVisible()); // waits for the entry in hand
        QVERIFY(m_ui.slapd.thaw());
        QTRY_VERIFY_WITH_TIMEOUT(!dialog->isVisible(), 60000);
        QVERIFY(!dialog->is_running());
        // The result belongs to the way of closing chosen during the run, although the dialog
        // closed only later.
        QCOMPARE(dialog->result(), result);
        // Normally the entry in hand is the first; on a loaded machine the server may have answered
        // one more before it froze. Either way the run ends after the entry in hand and leaves the
        // rest untouched.
        const QString summary = m_ui.prompts().calls.last().text;
        // Takes the count from the last line of the summary; "Nicht verarbeitet: 4" gives 4. The
        // line has to be there, since a run that was cut short leaves something over.
        const QRegularExpressionMatch left =
            QRegularExpression(QStringLiteral("\\nNicht verarbeitet: (\\d+)$")).match(summary);
        QVERIFY2(left.hasMatch(), qPrintable(summary));
        const int not_processed = left.captured(1).toInt();
        // Of five entries at least the one in hand was done, so at most 4 are left. At least one
        // must be left, or the run was not stopped at all.
        QVERIFY2(not_processed >= 1 && not_processed <= 4, qPrintable(summary));
        QVERIFY(dialog->has_run());
        dialog.reset();
        const QStringList dns = people(5);
        for (int i = 0; i < dns.size(); ++i) {
            const QStringList title = texts(m_ui.slapd.values(dns.at(i), QStringLiteral("title")));
            // Entries are taken in list order, so the changed ones form the front of the list.
            // With 4 left, 5 - 4 = 1 and only index 0 has the title; with 3 left, indexes 0 and 1
            // have it.
            QCOMPARE(title, i < dns.size() - not_processed ? QStringList{"Chef"} : QStringList{});
        }
    }

    // The dialog destroyed during a run (its parent window went away): the worker stops and is
    // joined with it; the client the caller dropped lives on in the worker until then.
    void destroyed_while_running() {
        QVERIFY(m_ui.slapd.add_people(PEOPLE, 3));
        // A client of its own, because the shared one is also held by m_ui and would stay alive
        // whatever the dialog does.
        auto client = std::make_shared<LDAPClient>(m_ui.slapd.admin_params());
        auto dialog = std::make_unique<BulkOperationsDialog>(nullptr, client, people(3));
        modify(*dialog, QStringLiteral("title"), 1, QStringLiteral("Chef"));
        // The test gives up its reference first and then destroys the dialog without waiting for
        // the run.
        client.reset();
        dialog.reset();
        // Handles events still queued at this point, which must cope with the dialog being gone.
        QCoreApplication::processEvents();
        // How many entries were changed depends on timing, so only the presence of the first one
        // is checked.
        QVERIFY(m_ui.slapd.entry_exists(people(3).first()));
    }

    // The connection breaks in the middle of a run: the run stops at that entry (instead of
    // failing every entry left), names it, and goes on with what is left once the user says so.
    void a_lost_connection_stops_the_run_and_offers_to_go_on() {
        QFETCH(int, cut);
        QFETCH(bool, server_back);
        QFETCH(bool, go_on);
        QFETCH(QStringList, changed);
        QVERIFY(m_ui.slapd.add_people(PEOPLE, 5));
        // The dialog talks to the server through this proxy, while the checks through m_ui.slapd
        // go to it directly and still work when the proxy is cut.
        LdapProxy proxy(m_ui.slapd.ldap_port());
        auto client = std::make_shared<LDAPClient>(m_ui.slapd.admin_params(QString::fromLatin1(proxy.uri())));
        // The third modify request triggers the cut, so the entry in hand is people(5).at(2),
        // uid=user3. Set up before the run so that counting starts with the first request.
        proxy.cut(LdapProxy::MODIFY_REQUEST, LdapProxy::Cut(cut), 3);
        // Decides whether a new connection through the proxy is possible after the cut.
        proxy.set_accepting(server_back);
        BulkOperationsDialog dialog(nullptr, client, people(5));
        // Meant for the question about the lost connection. modify() puts its own Yes in front of
        // it, so the confirmation does not use it up.
        m_ui.prompts().answer(go_on ? QMessageBox::Yes : QMessageBox::No);
        const int audit_before = get_audit_logger().count();
        modify(dialog, QStringLiteral("title"), 1, QStringLiteral("Chef"));
        wait_for_end(dialog);
        // A Yes starts a second run, and the wait above may end between the two. The case is over
        // only when the question and the final summary are both on record and nothing is running.
        if (go_on)
            QTRY_VERIFY_WITH_TIMEOUT(m_ui.prompts().calls.size() == 2 && !dialog.is_running(), 30000);
        const ScriptedPrompts::Call& question = m_ui.prompts().calls.first();
        QCOMPARE(question.title, QStringLiteral("Verbindung verloren"));
        QCOMPARE(question.default_button, QMessageBox::No);
        QVERIFY2(
            question.text.contains(QStringLiteral("Verbindung zum Server verloren bei:\n") + people(5).at(2)),
            qPrintable(question.text));
        // Two were done before; nothing was tried after the entry in hand.
        QVERIFY2(question.text.startsWith(QStringLiteral("Verarbeitet: ")), qPrintable(question.text));
        // Two changes and the cut third request make 3. Going on sends the third, fourth and fifth
        // entries again or for the first time, which makes 6.
        QCOMPARE(proxy.requests(LdapProxy::MODIFY_REQUEST), go_on ? 6 : 3);
        for (const QString& dn : people(5))
            QCOMPARE(texts(m_ui.slapd.values(dn, QStringLiteral("title"))),
                     changed.contains(dn.section(u',', 0, 0)) ? QStringList{"Chef"} : QStringList{});
        if (go_on) {
            QCOMPARE(m_ui.prompts().calls.last().title, QStringLiteral("Bulk-Operation abgeschlossen"));
            // The failed first try of the third entry is on record beside the five changes.
            QCOMPARE(get_audit_logger().count(), audit_before + 6);
        } else {
            // The request reached the server but its answer was lost, so the dialog cannot tell
            // whether the change was made and says so.
            QVERIFY(question.text.contains(QStringLiteral("Unbestätigt")));
            // Two changes and the unconfirmed third one; the fourth and fifth entries leave no
            // record.
            QCOMPARE(get_audit_logger().count(), audit_before + 3);
        }
    }
    void a_lost_connection_stops_the_run_and_offers_to_go_on_data() {
        QTest::addColumn<int>("cut");
        QTest::addColumn<bool>("server_back");
        QTest::addColumn<bool>("go_on");
        QTest::addColumn<QStringList>("changed");
        // The cut comes before the request gets through, so the third entry is unchanged until the
        // second run, which then completes all five.
        QTest::newRow("not sent, server back, go on")
            << int(LdapProxy::Cut::BeforeRequest) << true << true
            << QStringList{"uid=user1", "uid=user2", "uid=user3", "uid=user4", "uid=user5"};
        // The server has carried out the third change although the client never heard back, so
        // user3 is among the changed ones.
        QTest::newRow("applied, server gone, stop") << int(LdapProxy::Cut::AfterRequest) << false << false
                                                    << QStringList{"uid=user1", "uid=user2", "uid=user3"};
    }
};

QTEST_MAIN(TestBulkOperationsDialog)
#include "test_bulk_operations_dialog.moc"
