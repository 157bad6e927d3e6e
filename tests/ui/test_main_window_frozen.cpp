// The main window against a server that stops answering (slapd frozen with SIGSTOP): the window
// keeps painting while a click, a save, a delete, a rename, a move or a lock waits, "Abbrechen"
// ends the wait, and a newer click wins over an older one still under way. Each flow prints the
// longest stall of the window's event loop it saw.

#include "ldap/client.h"
#include "ui/add_entry_dialog.h"
#include "ui/dn_picker.h"
#include "ui/edit_entry_dialog.h"
#include "ui/entry_compare_dialog.h"
#include "ui/main_window.h"
#include "ui/member_picker.h"
#include "ui/prompts.h"
#include "ui/user_templates.h"

#include "support/slapd_fixture.h"
#include "support/ui_context.h"
#include "support/ui_main_window.h"

#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QMenuBar>
#include <QPushButton>
#include <QSpinBox>
#include <QStatusBar>
#include <QTimer>
#include <QTreeWidget>

#include <functional>

namespace {

const QString PEOPLE = QStringLiteral("ou=people,dc=example,dc=org");

// The longest gap between ticks of a 10 ms timer on the window's thread: how long the window
// could not paint.
class StallMeter {
public:
    StallMeter() {
        m_timer.setInterval(10);
        QObject::connect(&m_timer, &QTimer::timeout, [this] { _tick(); });
        m_clock.start();
        m_timer.start();
    }
    qint64 longest() {
        _tick();
        return m_longest;
    }

private:
    void _tick() {
        const qint64 now = m_clock.elapsed();
        m_longest = std::max(m_longest, now - m_last);
        m_last = now;
    }
    QTimer m_timer;
    QElapsedTimer m_clock;
    qint64 m_last = 0;
    qint64 m_longest = 0;
};

// A request against the frozen server gives up after twice the time-out; a window that waited
// for it would stall that long. Well below that, and far above a busy machine's hiccups.
constexpr qint64 FREEZE_MS = 1500;

} // namespace

class TestMainWindowFrozen : public QObject {
    Q_OBJECT

    UiTestContext m_ui{UiTestContext::Options{.client = false}};
    std::unique_ptr<MainWindow> m_window;

    MainWindow& connected() {
        m_window = std::make_unique<MainWindow>();
        ConnectionParams params = m_ui.slapd.admin_params();
        params.timeout = 2;
        if (!m_window->connect_to_ldap(params))
            qFatal("connect failed");
        m_window->show();
        m_ui.prompts().calls.clear();
        return *m_window;
    }

    // A client of its own with a short time-out, connected before the server is frozen.
    std::shared_ptr<LDAPClient> frozen_client() {
        ConnectionParams params = m_ui.slapd.admin_params();
        params.timeout = 2;
        return std::make_shared<LDAPClient>(params);
    }

    // Presses the wait's "Abbrechen" of `window` once it is shown, and notes what it said.
    static void cancel_when_waiting(QWidget* window, QString* waiting_text) {
        auto* poll = new QTimer(window);
        poll->setInterval(50);
        const QElapsedTimer since = [] {
            QElapsedTimer timer;
            timer.start();
            return timer;
        }();
        QObject::connect(poll, &QTimer::timeout, window, [window, poll, since, waiting_text] {
            auto* cancel = window->findChild<QPushButton*>(QStringLiteral("busy_cancel"));
            // Waited visibly for a while, so that a stalled window would have shown.
            if (!cancel || !cancel->isVisible() || since.elapsed() < 500)
                return;
            *waiting_text = window->findChild<QLabel*>(QStringLiteral("busy_text"))->text();
            poll->deleteLater();
            cancel->click();
        });
        poll->start();
    }

private slots:
    void initTestCase() {
        m_ui.start_home();
        QUORVIA_REQUIRE_SLAPD(m_ui.slapd);
    }
    void cleanupTestCase() { m_ui.stop(); }
    void init() { QVERIFY2(m_ui.begin_test(), qPrintable(m_ui.error())); }
    void cleanup() {
        m_ui.slapd.thaw();
        m_window.reset();
        m_ui.end_test();
    }

    // The window's actions on an entry while the server hangs: each waits with "Abbrechen", the
    // window paints on, and a cancel says the change may still happen (a delete first asks
    // whether the entry has children: cancelled there, nothing was sent).
    void actions_wait_with_abbrechen_data() {
        const QString may_still_happen =
            QStringLiteral("Abgebrochen - der Server kann die Änderung trotzdem noch ausführen. "
                           "Aktualisieren (F5) zeigt den Stand.");
        QTest::addColumn<QString>("flow");
        QTest::addColumn<QString>("waiting");
        QTest::addColumn<QString>("cancelled");
        QTest::newRow("delete") << "delete"
                                << "Prüfe Untereinträge..."
                                << "Abgebrochen.";
        QTest::newRow("rename") << "rename"
                                << "Benenne Eintrag um..." << may_still_happen;
        QTest::newRow("move") << "move"
                              << "Prüfe Untereinträge..."
                              << "Abgebrochen.";
        QTest::newRow("lock") << "lock"
                              << "Sperre Konto..." << may_still_happen;
        QTest::newRow("password") << "password"
                                  << "Setze Passwort..." << may_still_happen;
    }
    void actions_wait_with_abbrechen() {
        QFETCH(QString, flow);
        QFETCH(QString, waiting);
        QFETCH(QString, cancelled);
        MainWindow& window = connected();
        EntryActions* actions = actions_of(window);
        const std::map<QString, std::function<void()>> flows = {
            {"delete",
             [&] {
                 m_ui.prompts().answer(QMessageBox::Yes);
                 actions->delete_entry(SlapdFixture::JDOE_DN);
             }},
            {"rename",
             [&] {
                 // The server hangs once the entry to rename has been read.
                 m_ui.prompts().answer_dialog([this](QDialog& dialog) {
                     child<QLineEdit>(dialog, "rdn_value")->setText(QStringLiteral("jdoe2"));
                     QVERIFY(m_ui.slapd.freeze());
                     dialog.accept();
                 });
                 actions->rename_entry(SlapdFixture::JDOE_DN);
             }},
            {"move",
             [&] {
                 m_ui.prompts().answer_dialog([](QDialog& picker) {
                     child<QLineEdit>(picker, "dn_field")
                         ->setText(QStringLiteral("ou=groups,dc=example,dc=org"));
                     picker.accept();
                 });
                 actions->move_entry(SlapdFixture::JDOE_DN);
             }},
            {"lock",
             [&] {
                 m_ui.prompts().answer(QMessageBox::Yes);
                 actions->lock_account(SlapdFixture::JDOE_DN, true);
             }},
            {"password",
             [&] {
                 m_ui.prompts().answer_dialog([](QDialog& dialog) {
                     child<QLineEdit>(dialog, "password_input")->setText("Neu-Passwort 42!");
                     child<QLineEdit>(dialog, "confirm_input")->setText("Neu-Passwort 42!");
                     dialog.accept();
                 });
                 actions->change_password(SlapdFixture::JDOE_DN);
             }},
        };
        if (flow != "rename")
            QVERIFY(m_ui.slapd.freeze());
        QString waiting_text;
        cancel_when_waiting(&window, &waiting_text);
        StallMeter meter;
        QElapsedTimer took;
        took.start();
        flows.at(flow)();
        const qint64 stall = meter.longest();
        qInfo("longest GUI stall, %s: %lld ms (the action waited %lld ms)", qPrintable(flow), stall,
              took.elapsed());
        QCOMPARE(waiting_text, waiting);
        QVERIFY2(stall < FREEZE_MS, qPrintable(QString::number(stall)));
        QCOMPARE(window.statusBar()->currentMessage(), cancelled);
        // Nothing reported as done, nothing reported as failed.
        for (const ScriptedPrompts::Call& call : std::as_const(m_ui.prompts().calls))
            QVERIFY2(call.kind == "question" || call.kind == "get_text" || call.kind == "dialog",
                     qPrintable(call.kind + ": " + call.text));
        // The window is usable again and the server, once back, answers the next request.
        QVERIFY(window.menuBar()->isEnabled());
        QVERIFY(m_ui.slapd.thaw());
        QVERIFY(choose(window, PEOPLE));
    }

    // A click shows at once that the entry is loading; a second click while the first read hangs
    // wins once the server answers, and the window paints throughout.
    void tree_click_loads_in_the_background_and_the_newest_wins() {
        MainWindow& window = connected();
        DirectoryView* view = view_of(window);
        QVERIFY(m_ui.slapd.freeze());
        StallMeter meter;
        tree_of(window)->setCurrentItem(tree_of(window)->find_item(SlapdFixture::JDOE_DN));
        QVERIFY(view->is_loading_details());
        QVERIFY(details_of(window)->findChild<QLabel*>("detail_loading"));
        QCOMPARE(child<BreadcrumbWidget>(window, "breadcrumb")->current_dn(), SlapdFixture::JDOE_DN);
        QTest::qWait(300);
        tree_of(window)->setCurrentItem(tree_of(window)->find_item(PEOPLE));
        QTest::qWait(300);
        const qint64 stall = meter.longest();
        qInfo("longest GUI stall, tree click: %lld ms", stall);
        QVERIFY2(stall < FREEZE_MS, qPrintable(QString::number(stall)));
        QVERIFY(view->is_loading_details());

        QVERIFY(m_ui.slapd.thaw());
        QVERIFY(details_loaded(window));
        QCOMPARE(shown_entry(window).dn, PEOPLE);
        // The older answer, arriving on the way, did not replace it.
        QTest::qWait(100);
        QCOMPARE(shown_entry(window).dn, PEOPLE);
        QCOMPARE(view->current_dn(), PEOPLE);
    }

    // The forms that read from the directory while they open (the next free Unix number, the
    // users to pick, the entry to copy) are there at once and read in the background.
    void dialogs_open_at_once_data() {
        QTest::addColumn<QString>("dialog");
        QTest::newRow("new entry") << "new entry";
        QTest::newRow("user from template") << "user from template";
        QTest::newRow("member picker") << "member picker";
        QTest::newRow("copy") << "copy";
        QTest::newRow("DN picker") << "DN picker";
    }
    void dialogs_open_at_once() {
        QFETCH(QString, dialog);
        const std::shared_ptr<LDAPClient> client = frozen_client();
        QVERIFY(m_ui.slapd.freeze());
        StallMeter meter;
        std::unique_ptr<QDialog> shown;
        if (dialog == "new entry") {
            auto form = std::make_unique<AddEntryDialog>(nullptr, client, PEOPLE);
            form->apply_template(QStringLiteral("inetOrgPerson + POSIX (Linux-User)"));
            QVERIFY(!form->field_widget(QStringLiteral("uidNumber"))->isEnabled());
            shown = std::move(form);
        } else if (dialog == "user from template") {
            auto form = std::make_unique<CreateUserFromTemplateDialog>(nullptr, client, PEOPLE);
            QVERIFY(!form->uid_number_spin->isEnabled());
            shown = std::move(form);
        } else if (dialog == "member picker") {
            auto picker = std::make_unique<MemberPickerDialog>(nullptr, client, QStringLiteral("Mitglieder"));
            QCOMPARE(picker->status_label()->text(), QStringLiteral("Lade Benutzer..."));
            shown = std::move(picker);
        } else if (dialog == "DN picker") {
            auto picker = std::make_unique<DnPickerDialog>(
                nullptr, client, QStringLiteral("Eintrag verschieben"), QStringLiteral("DN:"), PEOPLE);
            QCOMPARE(picker->tree()->topLevelItem(0)->child(0)->text(0), QStringLiteral("Lade..."));
            shown = std::move(picker);
        } else {
            auto copy = std::make_unique<CopyEntryDialog>(nullptr, client, SlapdFixture::JDOE_DN);
            QCOMPARE(copy->container_field()->text(), PEOPLE);
            shown = std::move(copy);
        }
        shown->show();
        QTest::qWait(300);
        const qint64 stall = meter.longest();
        qInfo("longest GUI stall, %s: %lld ms", qPrintable(dialog), stall);
        QVERIFY2(stall < FREEZE_MS, qPrintable(QString::number(stall)));
        // Closed while its read still hangs: the read is left to end on its own.
        shown.reset();
        QVERIFY2(meter.longest() < FREEZE_MS, qPrintable(QString::number(meter.longest())));
    }

    // The editor's save waits in the editor with "Abbrechen"; cancelled, the edits stay pending
    // and a later save sends them.
    void save_waits_in_the_editor() {
        const std::shared_ptr<LDAPClient> client = frozen_client();
        const std::optional<EntryRecord> entry = client->get_entry(SlapdFixture::JDOE_DN);
        QVERIFY(entry);
        EditEntryDialog editor(nullptr, client, *entry);
        editor.show();
        auto* mail = child<QLineEdit>(editor, "field_mail_0");
        mail->selectAll();
        QTest::keyClicks(mail, QStringLiteral("neu@example.org"));
        const qsizetype pending = editor.replacements().size() + editor.additions().size();
        QVERIFY(pending > 0);

        QVERIFY(m_ui.slapd.freeze());
        QString waiting_text;
        cancel_when_waiting(&editor, &waiting_text);
        StallMeter meter;
        QVERIFY(!editor.save());
        const qint64 stall = meter.longest();
        qInfo("longest GUI stall, save: %lld ms", stall);
        QCOMPARE(waiting_text, QStringLiteral("Speichere Änderungen..."));
        QVERIFY2(stall < FREEZE_MS, qPrintable(QString::number(stall)));
        QCOMPARE(editor.replacements().size() + editor.additions().size(), pending);
        QVERIFY(m_ui.prompts().calls.isEmpty());

        QVERIFY(m_ui.slapd.thaw());
        QVERIFY(editor.save());
        QCOMPARE(utf8_texts(m_ui.slapd.values(SlapdFixture::JDOE_DN, "mail")),
                 QStringList{"neu@example.org"});
    }
};

QTEST_MAIN(TestMainWindowFrozen)
#include "test_main_window_frozen.moc"
