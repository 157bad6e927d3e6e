// The account status overview against a real slapd: loading in the background with counts,
// filters, lock and unlock of selected rows, CSV export, a size-limit cut, a failed read and
// closing while the read runs.

#include "ldap/account_rules.h"
#include "ldap/client.h"
#include "ui/account_status_dialog.h"

#include "support/slapd_fixture.h"
#include "support/test_env.h"
#include "support/ui_helpers.h"

#include <QComboBox>
#include <QDate>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QTableView>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

namespace {

const QString PEOPLE = QStringLiteral("ou=people,dc=example,dc=org");
const QString ASMITH = QStringLiteral("uid=asmith,ou=people,dc=example,dc=org");

} // namespace

// One server serves all test functions, and init() brings its data back to the same start each
// time. Most checks read the dialog's public widgets, while lock changes are read from the server
// itself, so a wrong display cannot hide a missing write.
class TestAccountStatusDialog : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() {
        QUORVIA_REQUIRE_SLAPD(m_slapd);
        m_client = std::make_shared<LDAPClient>(m_slapd.admin_params());
    }
    // The client is released while the server still runs.
    void cleanupTestCase() {
        m_client.reset();
        m_slapd.stop();
    }
    // Each test function starts with two accounts below the base: jdoe, locked here with a fixed
    // time, and asmith, unlocked. The reset also removes locks and people that an earlier function
    // left behind.
    void init() {
        QVERIFY2(m_slapd.reset_data(), qPrintable(m_slapd.error()));
        QVERIFY(
            m_slapd.ldap_modify(QStringLiteral("dn: %1\nchangetype: modify\nreplace: pwdAccountLockedTime\n"
                                               "pwdAccountLockedTime: 20260125143000Z\n")
                                    .arg(SlapdFixture::JDOE_DN)));
    }

    void loads_counts_and_filters() {
        // Declared before the dialog, so the dialog is destroyed first and the override is in
        // place for its whole life.
        ScriptedPrompts prompts;
        PromptsOverride override_prompts(prompts);
        QVERIFY(m_slapd.add_people(PEOPLE, 3));
        AccountStatusDialog dialog(nullptr, m_client, SlapdFixture::BASE_DN);
        // The constructor has already started the read, and the retry runs the event loop until it
        // arrives. Three added people and the two of the fixture make five.
        QTRY_COMPARE(dialog.all_accounts().size(), 5);
        QVERIFY(!dialog.is_loading());
        QCOMPARE(dialog.total_value->text(), QStringLiteral("5"));
        QCOMPARE(dialog.locked_value->text(), QStringLiteral("1"));
        QCOMPARE(dialog.active_value->text(), QStringLiteral("4"));
        QVERIFY(!dialog.limit_label->isVisible());

        dialog.status_combo->setCurrentIndex(2); // Gesperrt
        QCOMPARE(dialog.table->model()->rowCount(), 1);
        // Column 6 is the lock time: 20260125143000Z from init() is shown as a German date without
        // the time.
        QCOMPARE(dialog.table->model()->index(0, 6).data().toString(), QStringLiteral("25.01.2026"));
        // The locked filter would leave only jdoe, so it is lifted before the search for asmith.
        dialog.status_combo->setCurrentIndex(0);
        dialog.search_edit->setText(QStringLiteral("ANNA"));
        QCOMPARE(dialog.table->model()->rowCount(), 1);
        QCOMPARE(dialog.filtered_accounts().first().dn, ASMITH);
        QCOMPARE(dialog.total_value->text(), QStringLiteral("5")); // statistics ignore the filter
        QVERIFY(prompts.calls.isEmpty());
    }

    // After sorting, a double-click and a lock act on the account shown in the row.
    void sorted_rows_lock_unlock_and_double_click() {
        ScriptedPrompts prompts;
        PromptsOverride override_prompts(prompts);
        AccountStatusDialog dialog(nullptr, m_client, SlapdFixture::BASE_DN);
        QTRY_COMPARE(dialog.all_accounts().size(), 2);
        // The view now orders the rows itself, so a row number no longer has to match the position
        // in the loaded list. Acting on the wrong one would lock jdoe instead of asmith.
        dialog.table->sortByColumn(1, Qt::AscendingOrder); // UID: asmith before jdoe
        QCOMPARE(dialog.table->model()->index(0, 1).data().toString(), QStringLiteral("asmith"));

        dialog.table->selectRow(0);
        // The answer is queued beforehand because lock_selected() asks its question and finishes
        // the write before it returns.
        prompts.answer(QMessageBox::Yes);
        dialog.lock_selected();
        QCOMPARE(m_slapd.values(ASMITH, QStringLiteral("pwdAccountLockedTime")),
                 QList<QByteArray>{account_rules::PERMANENT_LOCK_TIME});
        QCOMPARE(shown(prompts).last(),
                 QStringLiteral("information | Ergebnis | 1 Konto(en) erfolgreich gesperrt."));
        // The counter is refreshed after the call has returned, hence the retry. jdoe from init()
        // and asmith from this step make two.
        QTRY_COMPARE(dialog.locked_value->text(), QStringLiteral("2"));

        // Both selected: jdoe and asmith lose their locks.
        dialog.table->selectAll();
        prompts.answer(QMessageBox::Yes);
        dialog.unlock_selected();
        // The last call is the result message, so the confirmation question is the one before it.
        QCOMPARE(prompts.calls.at(prompts.calls.size() - 2).text,
                 QStringLiteral("Möchten Sie 2 Konto(en) entsperren?"));
        QVERIFY(m_slapd.values(ASMITH, QStringLiteral("pwdAccountLockedTime")).isEmpty());
        QVERIFY(m_slapd.values(SlapdFixture::JDOE_DN, QStringLiteral("pwdAccountLockedTime")).isEmpty());
        QTRY_COMPARE(dialog.locked_value->text(), QStringLiteral("0"));

        // An account without any lock marker: unlocking is a success without a write.
        dialog.table->selectRow(0);
        prompts.answer(QMessageBox::Yes);
        dialog.unlock_selected();
        QCOMPARE(shown(prompts).last(),
                 QStringLiteral("information | Ergebnis | 1 Konto(en) erfolgreich entsperrt."));
        // The sorting and the double-click below need a settled list, so a read that is still
        // running is waited for.
        QTRY_VERIFY(!dialog.is_loading());

        // The descending order puts jdoe into row 0. The click lands on column 3, so the DN has to
        // come from the row and not from the clicked cell.
        dialog.table->sortByColumn(1, Qt::DescendingOrder);
        emit dialog.table->doubleClicked(dialog.table->model()->index(0, 3));
        QCOMPARE(dialog.result(), int(QDialog::Accepted));
        QCOMPARE(dialog.get_selected_dn(), std::optional<QString>(SlapdFixture::JDOE_DN));
    }

    void lock_without_selection_and_answered_no() {
        ScriptedPrompts prompts;
        PromptsOverride override_prompts(prompts);
        AccountStatusDialog dialog(nullptr, m_client, SlapdFixture::BASE_DN);
        QTRY_COMPARE(dialog.all_accounts().size(), 2);
        dialog.lock_selected();
        // Comparing the whole list shows that the hint is the only prompt: without a selection no
        // confirmation follows.
        QCOMPARE(shown(prompts), QStringList{QStringLiteral(
                                     "information | Hinweis | Bitte wählen Sie mindestens ein Konto aus.")});
        dialog.table->selectRow(0);
        prompts.answer(QMessageBox::No);
        dialog.lock_selected();
        QCOMPARE(prompts.calls.last().title, QStringLiteral("Konten sperren?"));
        // With No as the default, pressing Enter by habit does not lock anything.
        QCOMPARE(prompts.calls.last().default_button, QMessageBox::No);
        // init() locks only jdoe, so a value on asmith could only come from the declined action.
        QVERIFY(m_slapd.values(ASMITH, QStringLiteral("pwdAccountLockedTime")).isEmpty());
    }

    // The spreadsheet form by default, the fixed form on request; the save dialog starts at home
    // with a German name and then in the folder used last.
    void csv_export_of_the_filtered_list() {
        ScriptedPrompts prompts;
        PromptsOverride override_prompts(prompts);
        AccountStatusDialog dialog(nullptr, m_client, SlapdFixture::BASE_DN);
        QTRY_COMPARE(dialog.all_accounts().size(), 2);
        // Only jdoe is locked, so each exported file must hold the header and exactly one line.
        dialog.status_combo->setCurrentIndex(2);
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("konten.csv"));
        prompts.answer_text(path);
        dialog.export_csv();
        QCOMPARE(prompts.calls.first().title, QStringLiteral("CSV exportieren"));
        // For a save dialog the recorded text is the proposed path. On 5 March 2026 the name would
        // be Kontostatus_20260305.csv.
        QCOMPARE(prompts.calls.first().text,
                 QDir::home().filePath(QStringLiteral("Kontostatus_%1.csv")
                                           .arg(QDate::currentDate().toString(QStringLiteral("yyyyMMdd")))));
        // The spreadsheet form has a byte order mark, CRLF line ends and a German status. The two
        // empty fields are password age and expiry date. The literal is split after \xb6 because
        // the following "e" would otherwise be read as a further hex digit of the escape.
        QCOMPARE(read_file(path),
                 QByteArray("\xEF\xBB\xBFStatus;UID;Name;E-Mail;Passwort-Alter (Tage);Ablaufdatum;Gesperrt seit;DN\r\n"
                            "Gesperrt;jdoe;J\xc3\xbcrgen D\xc3\xb6"
                            "e;jdoe@example.org;;;25.01.2026;"
                            "uid=jdoe,ou=people,dc=example,dc=org\r\n"));
        QCOMPARE(shown(prompts).last(),
                 QStringLiteral("information | Export erfolgreich | Die Daten wurden erfolgreich "
                                "exportiert:\n%1")
                     .arg(path));

        dialog.csv_style_combo->setCurrentIndex(1);
        // Emptied so that first() below is the second save dialog and not the one from the export
        // above.
        prompts.calls.clear();
        prompts.answer_text(path);
        dialog.export_csv();
        QVERIFY(prompts.calls.first().text.startsWith(dir.path() + QStringLiteral("/Kontostatus_")));
        // The fixed form has no byte order mark, ends lines with a bare LF, writes "locked"
        // instead of "Gesperrt" and leaves the unit out of the age column's title. The date keeps
        // its German form.
        QCOMPARE(read_file(path),
                 QByteArray("Status;UID;Name;E-Mail;Passwort-Alter;Ablaufdatum;Gesperrt seit;DN\n"
                            "locked;jdoe;J\xc3\xbcrgen D\xc3\xb6"
                            "e;jdoe@example.org;;;25.01.2026;"
                            "uid=jdoe,ou=people,dc=example,dc=org\n"));

        // The folder "fehlt" was never created, so the file cannot be opened for writing.
        prompts.answer_text(dir.filePath(QStringLiteral("fehlt/konten.csv")));
        dialog.export_csv();
        QVERIFY(
            shown(prompts).last().startsWith(QStringLiteral("warning | Fehler | Export fehlgeschlagen: ")));
    }

    // bob sees at most 5 entries below the other suffix, also with the paged search.
    void size_limit_cut_is_shown_as_lower_bound() {
        ScriptedPrompts prompts;
        PromptsOverride override_prompts(prompts);
        QVERIFY(m_slapd.add_people(QStringLiteral("ou=people,dc=example,dc=com"), 6));
        // The shared client is bound as administrator, so the limit needs a separate connection
        // bound as bob. Six people are more than the five entries he may see.
        ConnectionParams params = m_slapd.user_params(SlapdFixture::BOB_DN, SlapdFixture::BOB_PASSWORD);
        auto bob = std::make_shared<LDAPClient>(params);
        AccountStatusDialog dialog(nullptr, bob, SlapdFixture::OTHER_BASE_DN);
        QTRY_VERIFY(!dialog.all_accounts().isEmpty());
        // The number is taken from the accounts that did arrive, and the sign marks it as a
        // minimum.
        QCOMPARE(dialog.total_value->text(), QStringLiteral("≥ %1").arg(dialog.all_accounts().size()));
        // The dialog is not shown in this test, so the label's own hidden flag is asked.
        QVERIFY(!dialog.limit_label->isHidden());
        QVERIFY(dialog.limit_label->text().contains(QStringLiteral("Größenlimit des Servers")));
        QVERIFY(prompts.calls.isEmpty());
    }

    void failed_read_is_reported_not_shown_as_empty() {
        ScriptedPrompts prompts;
        PromptsOverride override_prompts(prompts);
        AccountStatusDialog dialog(nullptr, m_client, QStringLiteral("ou=missing,dc=example,dc=org"));
        // The search base does not exist. The total below stays at 0, just as for an empty
        // container, so this single warning is what tells the two cases apart.
        QTRY_COMPARE(prompts.calls.size(), 1);
        QCOMPARE(prompts.calls.first().kind, QStringLiteral("warning"));
        QVERIFY2(prompts.calls.first().text.startsWith(
                     QStringLiteral("Fehler beim Laden: Die Suchbasis existiert nicht")),
                 qPrintable(prompts.calls.first().text));
        QCOMPARE(dialog.total_value->text(), QStringLiteral("0"));
    }

    void closing_while_loading_drops_the_result() {
        ScriptedPrompts prompts;
        PromptsOverride override_prompts(prompts);
        auto client = std::make_shared<LDAPClient>(m_slapd.admin_params());
        {
            AccountStatusDialog dialog(nullptr, client, SlapdFixture::BASE_DN);
            // A frozen server cannot answer, so the read is certain to be still running when the
            // dialog is rejected. Without the freeze a quick answer could arrive first and the
            // test would prove nothing.
            QVERIFY(m_slapd.freeze());
            dialog.load_accounts();
            QVERIFY(dialog.is_loading());
            dialog.reject();
            QVERIFY(m_slapd.thaw());
            // After the thaw the read can end. Its job has to be over before the list is checked,
            // or an empty list would only mean that the result is still on its way.
            QVERIFY(settle_background_jobs(dialog));
            QVERIFY(dialog.all_accounts().isEmpty());
        }
        // The dialog is gone by now. Whatever its job left in the event queue is delivered here
        // and must neither reach it nor raise a prompt.
        deliver_posted_events();
        QVERIFY(prompts.calls.isEmpty());
    }

private:
    // Declared before m_client and therefore destroyed after it, so the server outlives the
    // connection even when cleanupTestCase() did not run.
    SlapdFixture m_slapd;
    std::shared_ptr<LDAPClient> m_client;
};

// The class with Q_OBJECT stands in a .cpp file, so the generated moc source has to be included
// after it.
QTEST_MAIN(TestAccountStatusDialog)
#include "test_account_status_dialog.moc"
