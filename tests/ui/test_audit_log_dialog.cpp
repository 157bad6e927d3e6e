// The audit log viewer over a small audit file: its filters (the "Bis" day up to its last
// instant), rows and detail pane, navigation, CSV export of the shown rows and emptying the log.

#include "ldap/client.h"
#include "ui/audit_log.h"
#include "ui/ldap_tree_widget.h"
#include "ui/main_window.h"
#include "ui/prompts.h"

#include "support/slapd_fixture.h"
#include "support/test_env.h"
#include "support/ui_helpers.h"
#include "support/ui_main_window.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDateEdit>
#include <QDir>
#include <QItemSelectionModel>
#include <QPlainTextEdit>
#include <QLabel>
#include <QLineEdit>
#include <QLoggingCategory>
#include <QPushButton>
#include <QSignalSpy>
#include <QTableView>
#include <QTextEdit>

#include <nlohmann/json.hpp>

#include <memory>

namespace {
// Timestamps are built relative to today, because the dialog opens on a window that ends today; a
// fixed date would drop out of that window as time passes. day(-1) is yesterday in the ISO form
// the records use.
QString day(int offset) {
    return QDate::currentDate().addDays(offset).toString(QStringLiteral("yyyy-MM-dd"));
}

// Builds one audit record as the log file stores it. The error text follows from `success`, so a
// failed record always carries "insufficientAccess" and a successful one an empty text. An empty
// `user` is allowed and stands for a record without a known user.
Json record(const QString& timestamp, const char* operation, const char* dn, bool success = true,
            const char* user = "cn=admin,dc=example,dc=org", Json details = Json::object()) {
    Json r = Json::object();
    r["timestamp"] = timestamp.toStdString();
    r["operation"] = operation;
    r["dn"] = dn;
    r["user"] = user;
    r["details"] = std::move(details);
    r["success"] = success;
    r["error_message"] = success ? "" : "insufficientAccess";
    return r;
}

// Reads the display text of one column from top to bottom through the table's own model, so the
// result is in the order the user sees and a comparison checks filter and sorting at once.
QStringList column(const AuditLogDialog& dialog, int col) {
    QStringList values;
    const QAbstractItemModel* model = dialog.table->model();
    for (int row = 0; row < model->rowCount(); ++row)
        values << model->index(row, col).data().toString();
    return values;
}
} // namespace

// The tests share one log and depend on their order, which Qt Test takes from the declarations. Up
// to the main window's history they read the five records of initTestCase;
// newest_thousand_then_clear_everything adds to those and leaves the log empty, and the two tests
// after it write their own records. A test that logs or clears something has to be placed with
// that in mind.
class TestAuditLogDialog : public QObject {
    Q_OBJECT

private:
    // Holds the audit file for the whole run, so it is made once in initTestCase and not per test.
    std::unique_ptr<TempHome> m_home;
    std::unique_ptr<ScriptedPrompts> m_prompts;
    std::unique_ptr<PromptsOverride> m_override;

private slots:
    void initTestCase() {
        m_home = std::make_unique<TempHome>();
        disable_automatic_update_checks();
        Json changes = Json::array();
        changes.push_back(
            {{"operation", "replace"}, {"attribute", "mail"}, {"old_value", "a@x"}, {"new_value", "b@x"}});
        Json data = Json::array();
        // Lies 40 days back, outside the 30 days the dialog opens with. It is the one record
        // missing from the default view, and it turns up when "Von" is moved back to 60 days.
        data.push_back(record(day(-40) + "T09:00:00", "delete", "uid=old,ou=people,dc=example,dc=org"));
        data.push_back(
            record(day(-1) + "T12:00:00", "move", "cn=x,ou=groups,dc=example,dc=org", true, "",
                   {{"old_dn", "cn=x,ou=groups,dc=example,dc=org"}, {"new_dn", "cn=x,dc=example,dc=org"}}));
        data.push_back(record(day(0) + "T10:00:00", "add", "uid=jdoe,ou=people,dc=example,dc=org"));
        // Differs from the record before it in the letter case of the DN, is the only failed one
        // and falls on the last microsecond of today. An upper limit of today 00:00, or of
        // 23:59:59 sharp, would lose it.
        data.push_back(record(day(0) + "T23:59:59.999999", "modify", "uid=JDOE,ou=People,dc=example,dc=org",
                              false, "cn=admin,dc=example,dc=org", {{"changes", changes}}));
        // A timestamp that can't be parsed. No date filter drops this record, and as the last one
        // in the file it comes first in the view, which runs against the file order.
        data.push_back(record("kaputt", "password", "uid=asmith,ou=people,dc=example,dc=org"));
        json_file::write(m_home->file(".config/quorvia/audit_log.json"), data, 2);
        // Proves that the logger reads the file just written. If this fails, Qt Test runs none of
        // the test functions, which would otherwise fail one by one for the same cause.
        QCOMPARE(get_audit_logger().count(), 5);
    }
    // Fresh prompts for each test, so that recorded calls and unused answers don't reach the next
    // one; tests can therefore index `calls` from 0.
    void init() {
        m_prompts = std::make_unique<ScriptedPrompts>();
        m_override = std::make_unique<PromptsOverride>(*m_prompts);
    }
    void cleanup() {
        // The override was built on *m_prompts, so it has to go first; the other order would leave
        // it referring to a destroyed object for a moment.
        m_override.reset();
        m_prompts.reset();
    }

    void opens_on_the_last_thirty_days() {
        AuditLogDialog dialog;
        QCOMPARE(dialog.windowTitle(), QStringLiteral("Änderungsprotokoll"));
        QCOMPARE(dialog.from_date->date(), QDate::currentDate().addDays(-30));
        QCOMPARE(dialog.to_date->date(), QDate::currentDate());
        // Newest first; the record of the day's last instant is in; the unreadable time passes.
        QCOMPARE(
            column(dialog, 2),
            (QStringList{"uid=asmith,ou=people,dc=example,dc=org", "uid=JDOE,ou=People,dc=example,dc=org",
                         "uid=jdoe,ou=people,dc=example,dc=org", "cn=x,ou=groups,dc=example,dc=org"}));
        const QDate today = QDate::currentDate();
        // The time is shown to the second, without the fraction, and a timestamp that can't be
        // parsed appears as it is stored.
        QCOMPARE(column(dialog, 0), (QStringList{"kaputt", today.toString("dd.MM.yyyy") + " 23:59:59",
                                                 today.toString("dd.MM.yyyy") + " 10:00:00",
                                                 today.addDays(-1).toString("dd.MM.yyyy") + " 12:00:00"}));
        QCOMPARE(column(dialog, 1),
                 (QStringList{"🔑 Passwort geändert", "✏️ Geändert", "➕ Angelegt", "📦 Verschoben"}));
        // The last row is the move, recorded with an empty user; the table puts a dash in its
        // place.
        QCOMPARE(column(dialog, 3).last(), QStringLiteral("-"));
        QCOMPARE(column(dialog, 4), (QStringList{"✅ OK", "❌ Fehler", "✅ OK", "✅ OK"}));
        // Row 1 is the failed modify, row 0 the successful password change: the status colour
        // follows the record's success flag.
        const QModelIndex failed = dialog.table->model()->index(1, 4);
        QCOMPARE(failed.data(Qt::ForegroundRole).value<QColor>(), QColor("#e74c3c"));
        QCOMPARE(dialog.table->model()->index(0, 4).data(Qt::ForegroundRole).value<QColor>(),
                 QColor("#27ae60"));
        // The total counts the whole log, the 40 days old record included, while the first number
        // counts the rows that passed the filters.
        QCOMPARE(dialog.stats_label->text(), QStringLiteral("Angezeigt: 4 von 5 Einträgen"));
    }

    void filters_data() {
        QTest::addColumn<QString>("dn");
        // An index into the operation combo box, not a name: 0 sets no restriction and 2 picks
        // "modify". Reordering the box's items breaks these rows.
        QTest::addColumn<int>("operation");
        QTest::addColumn<int>("from_offset");
        QTest::addColumn<int>("to_offset");
        QTest::addColumn<bool>("success_only");
        QTest::addColumn<QStringList>("expected"); // operations, newest first
        // The blanks around the text must be ignored as well as the letter case. Three DNs contain
        // ou=people within the 30 days; the move under ou=groups drops out.
        QTest::newRow("dn in other letter case")
            << " OU=PEOPLE " << 0 << -30 << 0 << false << QStringList{"password", "modify", "add"};
        QTest::newRow("operation") << "" << 2 << -30 << 0 << false << QStringList{"modify"};
        QTest::newRow("success only")
            << "" << 0 << -30 << 0 << true << QStringList{"password", "add", "move"};
        QTest::newRow("from moved back")
            << "" << 0 << -60 << 0 << false << QStringList{"password", "modify", "add", "move", "delete"};
        // Both records of today go, the one at 10:00 and the one at the last instant. The password
        // record stays, since its timestamp gives no day to compare.
        QTest::newRow("until yesterday") << "" << 0 << -30 << -1 << false << QStringList{"password", "move"};
    }
    void filters() {
        QFETCH(QString, dn);
        QFETCH(int, operation);
        QFETCH(int, from_offset);
        QFETCH(int, to_offset);
        QFETCH(bool, success_only);
        QFETCH(QStringList, expected);
        AuditLogDialog dialog;
        dialog.dn_filter_edit->setText(dn);
        dialog.operation_combo->setCurrentIndex(operation);
        dialog.from_date->setDate(QDate::currentDate().addDays(from_offset));
        dialog.to_date->setDate(QDate::currentDate().addDays(to_offset));
        dialog.success_only_check->setChecked(success_only);
        // All widgets are set first and the filter is applied by the button, so each row is judged
        // on the full combination of its settings.
        dialog.filter_button->click();
        QStringList operations;
        // Takes the stored operation names from the model's entries rather than the table's
        // labels, so this test doesn't depend on the German wording or the icons.
        for (const AuditEntry& entry : dialog.model()->entries())
            operations << entry.operation;
        QCOMPARE(operations, expected);
    }

    // A DN given to the constructor is put into the filter field and applied at once, without a
    // click on the filter button.
    void details_and_navigation() {
        AuditLogDialog dialog(nullptr, QStringLiteral("uid=jdoe,ou=people,dc=example,dc=org"));
        QCOMPARE(dialog.dn_filter_edit->text(), QStringLiteral("uid=jdoe,ou=people,dc=example,dc=org"));
        QCOMPARE(dialog.model()->rowCount(), 2); // both spellings of the DN
        QVERIFY(dialog.details_text->toPlainText().isEmpty());
        // Making a row current fills the detail pane; until then it is empty. Row 0 is the failed
        // modify, so the text has the "Fehler" line and the list of changes.
        dialog.table->setCurrentIndex(dialog.table->model()->index(0, 0));
        QCOMPARE(
            dialog.details_text->toPlainText(),
            QStringLiteral(
                "Zeitstempel: %1 23:59:59\nOperation: Geändert\nDN: "
                "uid=JDOE,ou=People,dc=example,dc=org\n"
                "Benutzer: cn=admin,dc=example,dc=org\nStatus: Fehlgeschlagen\nFehler: insufficientAccess\n\n"
                "Änderungen:\n  mail: a@x → b@x")
                .arg(QDate::currentDate().toString(QStringLiteral("dd.MM.yyyy"))));
        // The add record succeeded and has an empty details object: the "Fehler" line is left out
        // and a placeholder takes the place of the changes.
        dialog.table->setCurrentIndex(dialog.table->model()->index(1, 0));
        QVERIFY(dialog.details_text->toPlainText().endsWith(
            QStringLiteral("Status: Erfolgreich\n\nÄnderungen:\n(keine Details)")));

        QSignalSpy navigate(&dialog, &AuditLogDialog::navigate_to_dn);
        // The view's signal is emitted directly, which needs no shown window or mouse position.
        // The DN must arrive in the spelling of the clicked record, here the lower case one of row
        // 1.
        emit dialog.table->doubleClicked(dialog.table->model()->index(1, 2));
        QCOMPARE(navigate.size(), 1);
        QCOMPARE(navigate.first().first().toString(), QStringLiteral("uid=jdoe,ou=people,dc=example,dc=org"));
    }

    // The shown rows, in the spreadsheet form by default and in the standard form on request.
    void export_writes_the_shown_rows() {
        QTemporaryDir dir;
        AuditLogDialog dialog;
        // Cuts the four rows of the default view down to three, so an export that ignored the
        // filter would show up in the line count.
        dialog.dn_filter_edit->setText(QStringLiteral("people"));
        dialog.load_entries();
        const QString path = dir.filePath(QStringLiteral("log.csv"));
        // The answer has to be queued before export_csv asks for the file name, since the call
        // returns only after the prompt was answered.
        m_prompts->answer_text(path);
        dialog.export_csv();
        QCOMPARE(m_prompts->calls[0].kind, QStringLiteral("get_save_file"));
        QCOMPARE(m_prompts->calls[0].title, QStringLiteral("Audit-Log exportieren"));
        // The text of a file prompt is the proposed path: the home directory and a name with
        // today's date.
        QCOMPARE(m_prompts->calls[0].text,
                 QDir::home().filePath(QStringLiteral("Änderungsprotokoll_%1.csv")
                                           .arg(QDate::currentDate().toString(QStringLiteral("yyyyMMdd")))));
        QCOMPARE(shown(*m_prompts).last(),
                 QStringLiteral("information | Export erfolgreich | Audit-Log exportiert:\n%1").arg(path));
        // Splitting at the line feed gives one more part than there are lines: a header and three
        // rows, each ended by a line feed, make 4 + 1 = 5.
        QList<QByteArray> lines = read_file(path).split('\n');
        QCOMPARE(lines.size(), 5); // header, three rows, nothing after the last CR LF
        // The file begins with the UTF-8 byte order mark, by which spreadsheet programs recognise
        // the encoding. In the literal the escape \xBF ends at the Z, which is no hex digit; a
        // column name starting with A to F would need a split literal.
        QVERIFY(lines[0].startsWith("\xEF\xBB\xBFZeitpunkt;Operation;"));
        QVERIFY(lines[1].startsWith("kaputt;Passwort geändert;"));
        QVERIFY(lines[2].startsWith(QDate::currentDate().toString("dd.MM.yyyy").toUtf8() + " 23:59;Geändert;uid=JDOE"));

        // Index 1 is the standard form: commas as separators and the stored operation names
        // instead of the German labels. DNs contain commas themselves, so they have to be quoted.
        dialog.csv_style_combo->setCurrentIndex(1);
        m_prompts->answer_text(path);
        dialog.export_csv();
        QCOMPARE(m_prompts->calls.last().kind, QStringLiteral("information"));
        lines = read_file(path).split('\n');
        // Still five lines although the same path was used again: the second export replaces the
        // file and doesn't append to it.
        QCOMPARE(lines.size(), 5);
        QVERIFY(lines[1].startsWith("kaputt,password,"));
        QVERIFY(lines[2].contains(",modify,\"uid=JDOE"));
        QVERIFY(lines[3].contains(",add,\"uid=jdoe"));

        // The directory "fehlt" is not created, so the file can't be opened and the export has to
        // end in an error message rather than a success.
        m_prompts->answer_text(dir.filePath(QStringLiteral("fehlt/log.csv")));
        dialog.export_csv();
        QCOMPARE(m_prompts->calls.last().kind, QStringLiteral("critical"));
        QVERIFY(m_prompts->calls.last().text.startsWith(QStringLiteral("Fehler beim Exportieren:\n")));
    }

    // The main window's change history of the tree's current entry: that DN as filter and title.
    void entry_history_from_the_main_window() {
        MainWindow window;
        const QString dn = QStringLiteral("uid=jdoe,ou=people,dc=example,dc=org");
        // The tree gets a hand-made store with a single entry, which spares the test a directory
        // server. find_item can only find the DN once the store is set, hence the order of these
        // steps.
        auto store = std::make_shared<EntryTreeStore>(tree_of(window)->column_attributes());
        store->add(EntryRecord{dn, {}});
        tree_of(window)->entries()->set_store(store);
        tree_of(window)->setCurrentIndex(tree_of(window)->find_item(dn));
        QStringList seen;
        // The handler runs while the triggered action keeps the dialog open, so the values are
        // copied out here and compared after the action has returned.
        m_prompts->answer_dialog([&seen](QDialog& opened) {
            if (auto* dialog = qobject_cast<AuditLogDialog*>(&opened))
                seen << dialog->windowTitle() << dialog->dn_filter_edit->text()
                     << QString::number(dialog->model()->rowCount());
        });
        // Not connected: the entry actions are enabled by hand, as a chosen entry enables them.
        window.enable_entry_actions(true);
        window.findChild<QAction*>("entry_history_action")->trigger();
        QCOMPARE(seen, (QStringList{QStringLiteral("Änderungshistorie: %1").arg(dn), dn,
                                    QStringLiteral("2")})); // both spellings of the DN
    }

    // It empties the log.
    void newest_thousand_then_clear_everything() {
        {
            // The batch must be closed before the dialog reads the log, hence the block of its
            // own.
            AuditBatch batch(get_audit_logger());
            // Keeps 1001 info lines out of the test output. The empty rules set after the loop
            // switch the category back for the tests that follow.
            QLoggingCategory::setFilterRules(QStringLiteral("stores.audit_log.info=false"));
            for (int i = 0; i < 1001; ++i)
                get_audit_logger().log(QStringLiteral("modify"),
                                       QStringLiteral("cn=n%1,dc=example,dc=org").arg(i));
            QLoggingCategory::setFilterRules(QString());
        }
        AuditLogDialog dialog(nullptr, QStringLiteral("uid=jdoe"));
        dialog.dn_filter_edit->clear();
        dialog.load_entries();
        // 1001 new records and the five from initTestCase make 1006. All but the 40 days old one
        // pass the date filter, yet the list stops at 1000.
        QCOMPARE(dialog.stats_label->text(), QStringLiteral("Angezeigt: 1000 von 1006 Einträgen"));
        // The loop counts from 0, so n1000 is the last record written. Seeing it first shows that
        // the limit cuts off the oldest records.
        QCOMPARE(column(dialog, 2).first(), QStringLiteral("cn=n1000,dc=example,dc=org"));

        // The filter is narrowed on purpose before clearing: the count of 0 below proves that
        // clear_log empties the whole log and not just the shown rows.
        dialog.dn_filter_edit->setText(QStringLiteral("uid=jdoe"));
        m_prompts->answer(QMessageBox::Yes);
        dialog.clear_log();
        QCOMPARE(m_prompts->calls.last().title, QStringLiteral("Log löschen"));
        // Deleting can't be taken back, so a hasty Enter must mean "No".
        QCOMPARE(m_prompts->calls.last().default_button, QMessageBox::No);
        QCOMPARE(get_audit_logger().count(), 0);
        QCOMPARE(read_file(get_audit_logger().log_file()), QByteArray("[]"));
        QCOMPARE(dialog.stats_label->text(), QStringLiteral("Angezeigt: 0 von 0 Einträgen"));
    }

    // After the log was emptied: the history of a unit lists the unit's own changes; its children
    // only when asked, and never an entry whose DN merely contains the unit's DN as text.
    void history_of_a_unit_with_changed_children() {
        const QString unit = QStringLiteral("ou=people,dc=example,dc=org");
        AuditLogger& store = get_audit_logger();
        // The same DN as the unit, but with blanks after the commas and other letter case. It is
        // found when DNs are compared by their parts and missed by a plain text comparison.
        store.log(QStringLiteral("add"), QStringLiteral("ou=People, dc=example, dc=org"));
        store.log(QStringLiteral("modify"), QStringLiteral("uid=jdoe,ou=people,dc=example,dc=org"));
        store.log(QStringLiteral("delete"), QStringLiteral("cn=x,uid=jdoe,ou=people,dc=example,dc=org"));
        store.log(QStringLiteral("modify"), QStringLiteral("ou=people,dc=example,dc=organisation"));
        // The escaped commas belong to the value of cn, so this entry sits directly below
        // dc=example,dc=org and not below the unit.
        store.log(QStringLiteral("modify"),
                  QStringLiteral("cn=ou=people\\,dc=example\\,dc=org,dc=example,dc=org"));

        AuditLogDialog history(nullptr, unit);
        QCOMPARE(column(history, 2), QStringList{"ou=People, dc=example, dc=org"});
        QVERIFY(!history.subtree_check->isChecked());
        // Checking the box reloads the list by itself; no load_entries call is needed.
        history.subtree_check->setChecked(true);
        QCOMPARE(column(history, 2),
                 (QStringList{"cn=x,uid=jdoe,ou=people,dc=example,dc=org",
                              "uid=jdoe,ou=people,dc=example,dc=org", "ou=People, dc=example, dc=org"}));
        // The complete log still filters by text.
        AuditLogDialog log;
        // The box exists only in a history opened for a DN, so the pointer is null here and has to
        // be tested before use.
        QVERIFY(!log.subtree_check);
        log.dn_filter_edit->setText(unit);
        log.load_entries();
        // As text, the unit's DN occurs in jdoe, in the entry below jdoe and at the start of
        // "dc=organisation". The spelling with blanks and the one with escaped commas don't
        // contain it.
        QCOMPARE(log.model()->rowCount(), 3);
        QCOMPARE(column(log, 2).at(0), QStringLiteral("ou=people,dc=example,dc=organisation"));
    }

    // "Rückgängig machen..." on two records: the preview shows what is sent, the password change
    // says why it is left out, Enter would confirm; the change is undone and its record marked.
    // Then a change made again since: the default answer is "Nein", nothing is sent. Last the
    // whole run of a batch, beyond the selection.
    void undo_from_the_viewer() {
        // A server of its own, so the mail address and password start from the fixture's values
        // and other tests don't see the changes.
        SlapdFixture slapd;
        QUORVIA_REQUIRE_SLAPD(slapd);
        auto client = std::make_shared<LDAPClient>(slapd.admin_params());
        const QString asmith = QStringLiteral("uid=asmith,ou=people,dc=example,dc=org");
        // Goes through the client, which writes each change to the audit log; that is what gives
        // the dialog something to undo.
        const auto set_mail = [&](const QString& mail) {
            return client->modify_entry({asmith, {{ChangeOperation::Replace, QStringLiteral("mail"), {LdapValue(mail)}}}})
                .ok();
        };
        QVERIFY(set_mail(QStringLiteral("neu@example.org")));
        QVERIFY(client
                    ->modify_entry({SlapdFixture::JDOE_DN, {{ChangeOperation::Replace, QStringLiteral("userPassword"),
                                                             {LdapValue(QStringLiteral("neu"))}}}})
                    .ok());
        AuditLogDialog dialog(nullptr, {}, client);
        const auto select_rows = [&dialog](int first, int last) {
            const QAbstractItemModel* model = dialog.table->model();
            dialog.table->selectionModel()->select(QItemSelection(model->index(first, 0), model->index(last, 0)),
                                                   QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
            // NoUpdate keeps the selection made just before. A current row has to be set as well,
            // because the detail pane follows the current row and not the selection.
            dialog.table->selectionModel()->setCurrentIndex(model->index(first, 0), QItemSelectionModel::NoUpdate);
        };
        // Row 0 is the password change, the newer of the two, and row 1 the mail change.
        select_rows(0, 1);
        m_prompts->answer_dialog([&asmith](QDialog& opened) {
            auto& confirm = dynamic_cast<ReversalDialog&>(opened);
            // The first line of the preview is skipped. The rest is the LDIF that puts the old
            // address back.
            QCOMPARE(confirm.ldif_preview->toPlainText().section(u'\n', 1),
                     QStringLiteral("dn: %1\nchangetype: modify\nreplace: mail\nmail: asmith@example.org\n-\n\n")
                         .arg(asmith));
            QCOMPARE(confirm.problems_text->toPlainText(),
                     SlapdFixture::JDOE_DN + ": Passwortänderungen können nicht rückgängig gemacht werden");
            QVERIFY(confirm.yes_button->isDefault());
            QVERIFY(confirm.overwrite_check->isHidden());
            confirm.yes_button->click();
        });
        dialog.undo_button->click();
        QCOMPARE(m_prompts->calls.last().kind, QStringLiteral("information"));
        QCOMPARE(m_prompts->calls.last().text,
                 QStringLiteral("Rückgängig gemacht: 1\nFehlgeschlagen: 0\nÜbersprungen: 1"));
        QCOMPARE(slapd.values(asmith, QStringLiteral("mail")), QList<QByteArray>{"asmith@example.org"});
        // Undoing is itself a logged change and takes row 0, so the mail change moves from row 1
        // to row 2, where its mark is expected.
        QCOMPARE(column(dialog, 4).mid(0, 3), (QStringList{"✅ OK", "✅ OK", "✅ OK (rückgängig gemacht)"}));
        select_rows(2, 2);
        QVERIFY(dialog.details_text->toPlainText().contains(QStringLiteral("Rückgängig gemacht: ")));

        QVERIFY(set_mail(QStringLiteral("zweiter@example.org")));
        // Changes the address past the client, so the log knows nothing of it: the newest record
        // says "zweiter" while the server holds "dritter".
        QVERIFY(slapd.ldap_modify(QStringLiteral("dn: %1\nchangetype: modify\nreplace: mail\nmail: dritter@example.org\n")
                                      .arg(asmith)));
        dialog.load_entries();
        select_rows(0, 0);
        m_prompts->answer_dialog([](QDialog& opened) {
            auto& confirm = dynamic_cast<ReversalDialog&>(opened);
            QVERIFY(confirm.no_button->isDefault());
            QVERIFY(!confirm.overwrite_check->isHidden());
            QVERIFY(confirm.ldif_preview->toPlainText().isEmpty());
            QVERIFY(confirm.problems_text->toPlainText().endsWith(QStringLiteral("mail wurde seither geändert")));
            confirm.no_button->click();
        });
        // Counts the prompts so far. One more after the click is the dialog itself; a result
        // message would make it two.
        const qsizetype shown = m_prompts->calls.size();
        dialog.undo_button->click();
        QCOMPARE(m_prompts->calls.size(), shown + 1); // the dialog only
        QCOMPARE(slapd.values(asmith, QStringLiteral("mail")), QList<QByteArray>{"dritter@example.org"});

        {
            AuditBatch batch(get_audit_logger());
            for (const char* mail : {"a@example.org", "b@example.org", "c@example.org"})
                QVERIFY(set_mail(QString::fromLatin1(mail)));
        }
        dialog.load_entries();
        // Only the newest of the three changes is selected; undo_run has to find the other two
        // through their common batch.
        select_rows(0, 0);
        m_prompts->answer_dialog([](QDialog& opened) {
            auto& confirm = dynamic_cast<ReversalDialog&>(opened);
            QVERIFY(confirm.summary_label->text().startsWith(QStringLiteral("3 von 3 gewählten Änderungen")));
            confirm.yes_button->click();
        });
        dialog.undo_run();
        // With nothing skipped, the line "Übersprungen" is left out of the result.
        QCOMPARE(m_prompts->calls.last().text, QStringLiteral("Rückgängig gemacht: 3\nFehlgeschlagen: 0"));
        // Back over c, b and a, the address is again the one from before the batch, not that of
        // the change before the last.
        QCOMPARE(slapd.values(asmith, QStringLiteral("mail")), QList<QByteArray>{"dritter@example.org"});
    }
};

QTEST_MAIN(TestAuditLogDialog)
#include "test_audit_log_dialog.moc"
