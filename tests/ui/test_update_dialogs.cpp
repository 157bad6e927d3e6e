/*
 * Drives the update dialogs against a local HTTPS server and checks their German texts, button
 * states, stored settings and installer commands. A test publishes a package with serve_package
 * and passes the returned info to an UpdateManager from manager(); the scripted presenter then
 * runs the test's lambda in place of a modal loop. The settings store, server routes, recorded
 * prompts and recorded commands are shared through the test object and renewed by init before each
 * test. initTestCase has to come first, because it redirects the home and temporary directories
 * and makes the server's certificate trusted. cleanup fails a test that leaves a download
 * directory behind.
 */
#include "ui/prompts.h"
#include "ui/theme_manager.h"
#include "ui/update_dialogs.h"
#include "updater/update_settings.h"

#include "support/https_server.h"
#include "support/signing_key.h"
#include "support/test_env.h"
#include "support/ui_helpers.h"
#include "support/update_packages.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QSpinBox>
#include <QTest>

namespace {

const QString DEB = QStringLiteral("quorvia_1.3.0_amd64.deb");

// Stands in for the real command runner: it records what would have been run and reports a
// successful start with exit code 0, so the update flow goes on as after a real installation.
class NoInstaller : public CommandRunner {
public:
    QStringList commands;
    CommandResult run(const QString& program, const QStringList& arguments) override {
        // Program and arguments become one string, for example "sudo" with "dpkg", "-i" and a path
        // gives "sudo dpkg -i <path>". Tests can match a prefix this way, but the borders between
        // arguments are lost.
        commands << (QStringList{program} + arguments).join(' ');
        CommandResult result;
        result.started = true;
        result.exit_code = 0;
        return result;
    }
};

// Drives the modal update dialog as a user would: the script runs while the dialog is shown.
class ScriptedUpdatePresenter : public WidgetUpdatePresenter {
public:
    // Must be set before show_update_dialog, since calling an empty std::function throws. It
    // outlives the test that set it while its captured locals do not, so a test that opens the
    // dialog assigns a new one first.
    std::function<void(UpdateDialog&)> script;
    QStringList seen_labels;

protected:
    // show() returns at once, so the script runs inside this call, and events are handled while it
    // clicks or waits.
    int exec_dialog(UpdateDialog& dialog) override {
        dialog.show();
        script(dialog);
        // A failed check in a script returns from the lambda alone and leaves the dialog open.
        // Rejecting it here ends the dialog before its result is read.
        if (dialog.isVisible())
            dialog.reject();
        return dialog.result();
    }
};

QString label_text(QWidget& parent, const char* name) {
    QLabel* label = parent.findChild<QLabel*>(name);
    return label ? label->text() : QStringLiteral("<none>");
}

} // namespace

class TestUpdateDialogs : public QObject {
    Q_OBJECT

    std::unique_ptr<TempHome> m_home;
    // Becomes TMPDIR, so download directories appear here; m_files holds what the server hands
    // out.
    QTemporaryDir m_tmp;
    QTemporaryDir m_files;
    HttpsServer m_server;
    TestSigningKey m_key;
    ScriptedUpdatePresenter m_presenter;
    std::shared_ptr<NoInstaller> m_installer;
    std::unique_ptr<ScriptedPrompts> m_prompts;
    std::unique_ptr<PromptsOverride> m_override;

    // Needs the m_installer that init creates. The fixed system name matches the "linux_deb" key
    // offered by serve_package.
    std::unique_ptr<UpdateManager> manager() {
        auto result = std::make_unique<UpdateManager>();
        result->os_name = QStringLiteral("linux");
        result->set_command_runner(m_installer);
        return result;
    }

    // Gives bare directory names, so callers join them with m_tmp.filePath before removing
    // anything.
    QStringList leftovers() const {
        return QDir(m_tmp.path()).entryList({"quorvia_update_*"}, QDir::Dirs | QDir::NoDotAndDotDot);
    }

    // Writes the package and its signature, routes both and returns the info map the dialog takes.
    // With good_signature false the signature is still made with the right key, but over "anders",
    // so it is well formed and belongs to other bytes.
    QVariantMap serve_package(const QByteArray& content, bool good_signature = true, int stall_after = 0) {
        const QString path = m_files.filePath(DEB);
        write_file(path, content);
        write_file(path + ".sig", m_key.sign(good_signature ? content : QByteArray("anders")));
        QJsonObject package{{"file", path}};
        // With 0 the stall keys are left out altogether and the file is served normally.
        if (stall_after) {
            package.insert("stall_after", stall_after);
            package.insert("delay", 5);
        }
        m_server.set_routes(
            {{"/dl/" + DEB, package}, {"/dl/" + DEB + ".sig", QJsonObject{{"file", path + ".sig"}}}});
        return {{"version", "1.3.0"},
                {"release_notes", "Neu: Updates"},
                {"all_downloads", QVariantMap{{"linux_deb", m_server.url("/dl/" + DEB)}}}};
    }

private slots:
    void initTestCase() {
        // If set, this variable would take Qt's settings path away from the home directory. It has
        // to go before the first settings object is created.
        qunsetenv("XDG_CONFIG_HOME");
        m_home = std::make_unique<TempHome>();
        // Qt takes its temporary path from TMPDIR on Unix; leftovers() and the check of the dpkg
        // path both depend on it.
        qputenv("TMPDIR", m_tmp.path().toUtf8());
        QUORVIA_REQUIRE_HTTPS_SERVER(m_server);
        QUORVIA_REQUIRE_COMPONENT(deb_builder_available(), "dpkg-deb");
        m_server.trust_ca();
        set_update_presenter(&m_presenter);
    }

    // The presenter is a member of this test object, so the global pointer is withdrawn before
    // that member is destroyed.
    void cleanupTestCase() { set_update_presenter(nullptr); }

    // Both server settings name the local server, and the stored public key is the partner of the
    // key that signs in serve_package. A test that needs other values sets them after this.
    void init() {
        QSettings store = update_settings::store();
        store.clear();
        store.setValue(update_settings::WEB_SERVER, m_server.base_url());
        store.setValue(update_settings::GITHUB_SERVER, m_server.base_url());
        store.setValue(update_settings::PUBLIC_KEY, m_key.public_key_base64());
        m_installer = std::make_shared<NoInstaller>();
        m_prompts = std::make_unique<ScriptedPrompts>();
        m_override = std::make_unique<PromptsOverride>(*m_prompts);
        m_server.set_routes({});
    }

    void cleanup() {
        // The override was built on *m_prompts, so it goes first; the other order would leave it
        // referring to a destroyed object.
        m_override.reset();
        m_prompts.reset();
        // The list is taken before the directories are removed and compared last. The test at
        // fault still fails with the names it left, and the next test begins with an empty
        // directory.
        const QStringList left = leftovers();
        for (const QString& dir : left)
            QDir(m_tmp.filePath(dir)).removeRecursively();
        QCOMPARE(left, QStringList());
    }

    void update_dialog_shows_the_offer() {
        UpdateDialog dialog(
            {{"version", "1.3.0"}, {"published_at", "2026-03-01T23:30:00Z"}, {"release_notes", "Neu"}});
        QCOMPARE(dialog.windowTitle(), QStringLiteral("Quorvia Update verfügbar"));
        QCOMPARE(label_text(dialog, "update_title"), QStringLiteral("Update verfügbar"));
        QCOMPARE(label_text(dialog, "update_subtitle"), QStringLiteral("Version 1.3.0 ist verfügbar"));
        // The time given is 23:30 UTC on 1 March. Converted to a zone one hour ahead it would read
        // 02.03.2026, so this pins the date as the server states it.
        QCOMPARE(label_text(dialog, "published_label"), QStringLiteral("Veröffentlicht: 01.03.2026"));
        // 1.2.9 is the version of the program under test. It also stands in the settings dialog
        // test and in the manual check, so a new version number must be entered in all three.
        QCOMPARE(label_text(dialog, "current_version_label"), QStringLiteral("Aktuelle Version: 1.2.9"));
        QCOMPARE(label_text(dialog, "new_version_label"), QStringLiteral("Neue Version: 1.3.0"));
        QCOMPARE(dialog.findChild<QPlainTextEdit*>("release_notes")->toPlainText(), QStringLiteral("Neu"));
        QCOMPARE(dialog.skip_button->text(), QStringLiteral("Überspringen"));
        QCOMPARE(dialog.remind_button->text(), QStringLiteral("Später erinnern"));
        QCOMPARE(dialog.update_button->text(), QStringLiteral("Jetzt aktualisieren"));
        QVERIFY(dialog.update_button->isDefault());
        // isHidden() is used because this dialog is never shown: isVisible() would be false for
        // any child and prove nothing.
        QVERIFY(dialog.findChild<QWidget*>("progress_area")->isHidden());

        // A missing date and an unreadable one have the same effect: the label is not created at
        // all. Neither map has release notes, which brings up the placeholder text.
        for (const QVariantMap& info : {QVariantMap{{"version", "1.3.0"}},
                                        QVariantMap{{"version", "1.3.0"}, {"published_at", "gestern"}}}) {
            UpdateDialog plain(info);
            QVERIFY(!plain.findChild<QLabel*>("published_label"));
            QCOMPARE(plain.findChild<QPlainTextEdit*>("release_notes")->toPlainText(),
                     QStringLiteral("Keine Details verfügbar"));
        }
    }

    // The whole flow: start, real progress, "Update abgeschlossen!" only after the installation.
    void update_flow_completes_only_after_installation() {
        const QString built = m_files.filePath("built.deb");
        // The helper returns an error text, empty on success, so comparing with QString() prints
        // the reason when the build fails.
        QCOMPARE(build_quorvia_deb(built, "1.3.0", 200000), QString());
        const QVariantMap info = serve_package(read_file(built));
        auto updates = manager();
        QStringList labels_before_completion;
        bool restart_seen_early = false;
        m_presenter.script = [&](UpdateDialog& dialog) {
            QTest::mouseClick(dialog.update_button, Qt::LeftButton);
            QCOMPARE(dialog.skip_button->text(), QStringLiteral("Abbrechen"));
            QVERIFY(!dialog.update_button->isEnabled());
            QVERIFY(dialog.findChild<QWidget*>("progress_area")->isVisible());
            // The predicate also records: until the button is enabled, each poll notes the label
            // and whether the restart text is already there. It returns before noting the final
            // state, so "Update abgeschlossen!" in the list would mean that it came too early.
            QVERIFY(QTest::qWaitFor(
                [&] {
                    if (dialog.update_button->isEnabled())
                        return true;
                    restart_seen_early |= dialog.update_button->text() == QStringLiteral("Neu starten");
                    labels_before_completion << dialog.progress_label->text();
                    return false;
                },
                20000));
            QCOMPARE(dialog.progress_label->text(), QStringLiteral("Update abgeschlossen!"));
            QCOMPARE(dialog.update_button->text(), QStringLiteral("Neu starten"));
            // The count of one command below also shows that this second click does not install
            // again.
            QTest::mouseClick(dialog.update_button, Qt::LeftButton);
        };
        updates->show_update_dialog(info, nullptr);
        QVERIFY(!restart_seen_early);
        QVERIFY(!labels_before_completion.contains("Update abgeschlossen!"));
        QCOMPARE(m_installer->commands.size(), 1);
        QVERIFY(m_installer->commands.first().startsWith("sudo dpkg -i " + m_tmp.path()));
        QVERIFY(!update_settings::store().contains(update_settings::SKIPPED_VERSION));
        // The installed package stays in its temporary directory.
        QCOMPARE(leftovers().size(), 1);
        // cleanup would report this directory as a leftover, so the test removes it once it has
        // been counted.
        QDir(m_tmp.filePath(leftovers().first())).removeRecursively();
    }

    void failed_verification_never_claims_success() {
        const QVariantMap info = serve_package("paket", false);
        auto updates = manager();
        QString shown;
        m_presenter.script = [&](UpdateDialog& dialog) {
            QTest::mouseClick(dialog.update_button, Qt::LeftButton);
            QVERIFY(QTest::qWaitFor(
                [&] { return dialog.progress_label->text().startsWith("Download-Verifizierung"); }, 20000));
            // Gives late events another 200 ms, so a success text or a reset arriving after the
            // error would be caught by the checks that follow.
            QTest::qWait(200);
            shown = dialog.progress_label->text();
            QCOMPARE(dialog.progress_bar->value(), 0);
            // The button stays disabled after the failure, so the update cannot be started again
            // from this dialog.
            QVERIFY(!dialog.update_button->isEnabled());
            QCOMPARE(dialog.update_button->text(), QStringLiteral("Jetzt aktualisieren"));
            QTest::mouseClick(dialog.skip_button, Qt::LeftButton);
        };
        updates->show_update_dialog(info, nullptr);
        QCOMPARE(shown, QStringLiteral("Download-Verifizierung fehlgeschlagen: Die Signatur passt nicht zur "
                                       "heruntergeladenen Datei"));
        QCOMPARE(m_installer->commands, QStringList());
        // Cancelled after starting: not a skip.
        QVERIFY(!update_settings::store().contains(update_settings::SKIPPED_VERSION));
    }

    void closing_during_the_download_cancels_it() {
        // The content need not be a real package, as the download never gets as far as the
        // installer. The stall after 40000 of 200000 bytes keeps it running while the script
        // closes the dialog.
        const QVariantMap info = serve_package(QByteArray(200000, 'c'), true, 40000);
        auto updates = manager();
        m_presenter.script = [&](UpdateDialog& dialog) {
            QTest::mouseClick(dialog.update_button, Qt::LeftButton);
            QVERIFY(QTest::qWaitFor(
                [&] { return dialog.progress_label->text().startsWith("Download läuft"); }, 10000));
            QVERIFY(updates->download_running());
            dialog.close();
        };
        updates->show_update_dialog(info, nullptr);
        // Must hold as soon as the dialog returns, although the worker may still be clearing up;
        // the directory check below therefore waits and this one does not.
        QVERIFY(!updates->download_running());
        // Removed by the cancelled worker as it ends, moments later.
        QTRY_COMPARE_WITH_TIMEOUT(leftovers(), QStringList(), 5000);
        QCOMPARE(m_installer->commands, QStringList());
    }

    // Before the update is started, skip_button really skips. Remind comes first because it must
    // leave the store untouched, while skip writes the version.
    void skip_and_remind() {
        auto updates = manager();
        m_presenter.script = [](UpdateDialog& dialog) {
            QTest::mouseClick(dialog.remind_button, Qt::LeftButton);
        };
        updates->show_update_dialog({{"version", "1.3.0"}}, nullptr);
        QVERIFY(!update_settings::store().contains(update_settings::SKIPPED_VERSION));
        m_presenter.script = [](UpdateDialog& dialog) {
            QTest::mouseClick(dialog.skip_button, Qt::LeftButton);
        };
        updates->show_update_dialog({{"version", "1.3.0"}}, nullptr);
        QCOMPARE(update_settings::store().value(update_settings::SKIPPED_VERSION).toString(),
                 QStringLiteral("1.3.0"));
    }

    void settings_dialog_fields_and_saving() {
        QSettings store = update_settings::store();
        // Set before the dialog is built, which reads them then. "Immer" is not accepted and ends
        // as "Nachfragen", "kaputt" is no date and ends as "Unbekannt", while 48 and false are
        // taken as they are.
        store.setValue(update_settings::DOWNLOAD_BEHAVIOR, "Immer");
        store.setValue(update_settings::LAST_CHECK, "kaputt");
        store.setValue(update_settings::CHECK_INTERVAL, 48);
        store.setValue(update_settings::AUTO_CHECK, false);
        auto updates = manager();
        UpdateSettingsDialog dialog(updates.get());
        QCOMPARE(dialog.windowTitle(), QStringLiteral("Update-Einstellungen"));
        // At least 520 × 580, and as large as the contents need: nothing squeezed, in both themes.
        QVERIFY(dialog.width() >= 520 && dialog.height() >= 580);
        // The dialog is shown for each measurement so that layout and style are applied. The light
        // theme, being last, stays in force for the rest of the test.
        for (const QString& theme : {ThemeManager::DARK_THEME, ThemeManager::LIGHT_THEME}) {
            get_theme_manager().apply_theme(theme);
            dialog.show();
            QVERIFY2(squeezed_texts(dialog).isEmpty(), qPrintable(squeezed_texts(dialog).join(" | ")));
            dialog.hide();
        }
        QVERIFY(!dialog.auto_check_box->isChecked());
        QCOMPARE(dialog.interval_spin->value(), 48);
        QCOMPARE(dialog.interval_spin->suffix(), QStringLiteral(" Stunden"));
        // The stored 48 is still displayed, but the interval can be edited only while automatic
        // checking is on.
        QVERIFY(!dialog.interval_spin->isEnabled());
        QCOMPARE(dialog.behavior_combo->currentText(), QStringLiteral("Nachfragen"));
        QCOMPARE(dialog.current_version_label->text(), QStringLiteral("v1.2.9"));
        QCOMPARE(dialog.last_check_label->text(), QStringLiteral("Unbekannt"));
        dialog.auto_check_box->setChecked(true);
        QVERIFY(dialog.interval_spin->isEnabled());
        dialog.auto_check_box->setChecked(false);
        // Disabling a spin box stops the user and not setValue, so 6 is saved even though
        // automatic checking is off.
        dialog.interval_spin->setValue(6);
        dialog.prerelease_box->setChecked(true);
        dialog.behavior_combo->setCurrentText("Nur benachrichtigen");
        QTest::mouseClick(dialog.save_button, Qt::LeftButton);
        QCOMPARE(dialog.result(), int(QDialog::Accepted));
        QCOMPARE(updates->check_interval(), 6);
        QVERIFY(updates->include_prerelease());
        // Automatic checking was saved as off, so no timer may run whatever the interval is.
        QVERIFY(!updates->timer_active());
        // This store object was opened before the save. QSettings objects for the same file share
        // their values within a process, so it sees the new ones.
        QCOMPARE(store.value(update_settings::DOWNLOAD_BEHAVIOR).toString(),
                 QStringLiteral("Nur benachrichtigen"));
        QCOMPARE(store.value(update_settings::CHECK_INTERVAL).toInt(), 6);

        // Day and month differ here, so swapping them would give 12.01.2026 and fail.
        store.setValue(update_settings::LAST_CHECK, "2026-12-01T08:05:00");
        UpdateSettingsDialog again(updates.get());
        QCOMPARE(again.last_check_label->text(), QStringLiteral("01.12.2026 08:05"));
        QCOMPARE(again.behavior_combo->currentText(), QStringLiteral("Nur benachrichtigen"));
    }

    // The manual check through the prompts seam: up to date, and offline.
    void manual_check_messages() {
        // The server offers exactly the running version, which must count as up to date.
        m_server.set_routes({{"/software/quorvia/api/version.php",
                              QJsonObject{{"json", QJsonObject{{"latest_version", "1.2.9"}}}}}});
        auto updates = manager();
        UpdateSettingsDialog dialog(updates.get());
        QCOMPARE(dialog.last_check_label->text(), QStringLiteral("Nie"));
        // The click merely starts the check; the answer needs the event loop, and the button being
        // enabled again marks its end.
        QTest::mouseClick(dialog.check_now_button, Qt::LeftButton);
        // The window is not held while the check runs.
        QVERIFY(!dialog.check_now_button->isEnabled());
        QTRY_VERIFY_WITH_TIMEOUT(dialog.check_now_button->isEnabled(), 20000);
        QCOMPARE(m_prompts->calls.size(), 1);
        QCOMPARE(m_prompts->calls.at(0).kind, QStringLiteral("information"));
        QCOMPARE(m_prompts->calls.at(0).title, QStringLiteral("Keine Updates"));
        QCOMPARE(m_prompts->calls.at(0).text,
                 QStringLiteral("Sie verwenden bereits die neueste Version des Quorvias."));
        QVERIFY(dialog.last_check_label->text() != QStringLiteral("Nie"));
        QVERIFY(QDateTime::fromString(update_settings::store().value(update_settings::LAST_CHECK).toString(),
                                      Qt::ISODate)
                    .isValid());

        // Port 1 on the loopback address normally has no listener, so the connection is refused
        // without any outside network. Both sources are changed, otherwise the other one could
        // still answer.
        update_settings::store().setValue(update_settings::WEB_SERVER, "https://127.0.0.1:1");
        update_settings::store().setValue(update_settings::GITHUB_SERVER, "https://127.0.0.1:1");
        const auto offline = manager();
        // The spy is connected before the check starts, so the signal cannot be missed.
        QSignalSpy finished(offline.get(), &UpdateManager::check_finished);
        offline->check_for_updates(true);
        QVERIFY(finished.wait(20000));
        // The first prompt is still in the list, so the warning is the second call, at index 1.
        QCOMPARE(m_prompts->calls.size(), 2);
        QCOMPARE(m_prompts->calls.at(1).kind, QStringLiteral("warning"));
        QCOMPARE(m_prompts->calls.at(1).title, QStringLiteral("Update-Prüfung fehlgeschlagen"));
        // One German sentence: no names of sources, no host.
        QCOMPARE(m_prompts->calls.at(1).text,
                 QStringLiteral("Der Update-Server ist nicht erreichbar; bitte prüfen Sie die Internetverbindung "
                                "und versuchen Sie es später erneut."));
    }
};

// Widgets need the application object this macro creates. The .moc include after it is required
// because a Q_OBJECT class is defined in a .cpp file.
QTEST_MAIN(TestUpdateDialogs)
#include "test_update_dialogs.moc"
