/*
 * Runs UpdateManager end to end against a local HTTPS server and reads the outcome from its
 * signals, the server's request log and the files on disk. A recording presenter answers the
 * dialogs and a recording runner swallows the install commands, so nothing is shown or installed.
 * init() gives each test cleared settings, an empty route table and a new runner; the test then
 * publishes its routes, and manager() builds an UpdateManager around that runner. run_update()
 * starts an update and collects progress, failures and installs until it ends. cleanup() fails a
 * test that leaves a download directory behind, so tests that expect one must remove it
 * themselves.
 */
#include "updater/download_thread.h"
#include "updater/portable_install.h"
#include "updater/update_manager.h"
#include "updater/update_settings.h"

#include "support/https_server.h"
#include "support/signing_key.h"
#include "support/test_env.h"
#include "support/update_packages.h"

#include <QElapsedTimer>
#include <QSignalSpy>
#include <QTest>

namespace {

// Used as the name on disk, in the route and in the expected install path, so the three can be
// compared directly.
const QString DEB = QStringLiteral("quorvia_1.3.0_amd64.deb");

// Answers every dialog at once with a preset outcome and keeps each message as "title|text", so
// one string comparison covers both parts.
class RecordingPresenter : public UpdatePresenter {
public:
    QStringList messages;
    // Not reset by init(), so a test that opens a dialog has to set it first.
    UpdateDialogOutcome outcome;
    int dialogs = 0;
    void information(const QString& title, const QString& text) override { messages << title + "|" + text; }
    void warning(const QString& title, const QString& text) override { messages << title + "|" + text; }
    UpdateDialogOutcome run_update_dialog(UpdateManager&, const QVariantMap&, QObject*) override {
        ++dialogs;
        return outcome;
    }
};

// Notes each command line instead of running it and reports the exit code the test has chosen.
class RecordingRunner : public CommandRunner {
public:
    QStringList commands;
    int exit_code = 0;
    CommandResult run(const QString& program, const QStringList& arguments) override {
        // Joined with single spaces: "sudo dpkg -i /path". The install test splits the path off
        // again by counting those spaces.
        commands << (QStringList{program} + arguments).join(' ');
        CommandResult result;
        // A simulated failure is therefore a program that ran and returned non-zero, not one that
        // could not be started.
        result.started = true;
        result.exit_code = exit_code;
        // The line break at the end is deliberate test input: the expected failure text ends
        // without it, so the manager has to trim the output.
        result.output = exit_code ? "dpkg: Fehler beim Bearbeiten\n" : "";
        return result;
    }
};

// The announced version is fixed at 1.3.0 whatever the URL delivers; the refusal tests use this to
// announce more than the package contains.
QVariantMap deb_update(const QString& url) {
    return {{"version", "1.3.0"}, {"all_downloads", QVariantMap{{"linux_deb", url}}}};
}

} // namespace

class TestUpdateManager : public QObject {
    Q_OBJECT

    std::unique_ptr<TempHome> m_home;
    // Becomes TMPDIR, so download directories appear here. Served files live in m_files instead
    // and can never be mistaken for leftovers.
    QTemporaryDir m_tmp;
    QTemporaryDir m_files;
    HttpsServer m_server;
    // One key pair for the whole run: helpers sign with it, and init() stores its public half in
    // the settings the manager verifies against.
    TestSigningKey m_key;
    RecordingPresenter m_presenter;
    // Replaced before each test, so the command list starts empty. A manager keeps the runner it
    // was given when it was built.
    std::shared_ptr<RecordingRunner> m_runner;

    // Writing the same name again replaces content and signature. The signature lies next to the
    // file as path + ".sig", where served() expects it.
    QString file(const QString& name, const QByteArray& content, bool sign = true) {
        const QString path = m_files.filePath(name);
        write_file(path, content);
        if (sign)
            m_key.sign_file(path);
        return path;
    }

    // A real, signed package of the given version.
    QString package(const QString& name, const QString& version, qint64 payload_bytes = 1024) {
        const QString path = m_files.filePath(name);
        // qFatal ends the whole run, because QVERIFY contains a plain return and cannot be used in
        // a function that returns a value.
        const QString error = build_quorvia_deb(path, version, payload_bytes);
        if (!error.isEmpty())
            qFatal("%s", qPrintable(error));
        m_key.sign_file(path);
        return path;
    }

    // Runs a check and waits for its end.
    static void check(UpdateManager& manager, bool manual) {
        // wait() needs a signal that arrives after it has begun, so this relies on the check
        // ending from the event loop and not inside check_for_updates().
        QSignalSpy finished(&manager, &UpdateManager::check_finished);
        manager.check_for_updates(manual);
        // A time-out marks the test as failed but returns only from this helper; the calling test
        // goes on to its next line.
        QVERIFY(finished.wait(30000));
    }

    // A download route and, when given, its signature route.
    static QJsonObject served(const QString& name, const QString& path, bool with_signature = true) {
        // For DEB this gives "/dl/quorvia_1.3.0_amd64.deb" and the same path with ".sig". Without
        // the second route the server answers 404, which the "no signature" case expects.
        QJsonObject routes{{"/dl/" + name, QJsonObject{{"file", path}}}};
        if (with_signature)
            routes.insert("/dl/" + name + ".sig", QJsonObject{{"file", path + ".sig"}});
        return routes;
    }

    // Call it after init(), since it hands over the current m_runner. The system name is fixed so
    // that the host does not decide which download is chosen, and no test puts a PORTABLE_MARKER
    // into "packaged", so updates go through the package installer.
    std::unique_ptr<UpdateManager> manager() {
        auto result = std::make_unique<UpdateManager>();
        result->os_name = QStringLiteral("linux");
        result->set_command_runner(m_runner);
        result->set_installation_dir(m_files.filePath("packaged"));
        return result;
    }

    // Returns bare directory names, so callers need m_tmp.filePath() to reach them.
    QStringList leftovers() const {
        return QDir(m_tmp.path()).entryList({"quorvia_update_*"}, QDir::Dirs | QDir::NoDotAndDotDot);
    }

    // Installs are counted rather than flagged, so a signal sent twice would show up as 2.
    struct Run {
        QStringList progress;
        QStringList failed;
        int installed = 0;
    };
    // Starts the update and waits until it has succeeded or failed (or shown why it cannot start).
    Run run_update(UpdateManager& manager, const QVariantMap& info) {
        Run run;
        // The lambdas write into the local run. Tying the connections to this object ends them on
        // return, so a second call with the same manager does not reach the first call's data.
        QObject context;
        connect(&manager, &UpdateManager::update_progress, &context,
                [&run](int percent, const QString& text) {
                    // Percentage and text become one string, such as "25 Download läuft... (25%)".
                    run.progress << QString::number(percent) + " " + text;
                });
        connect(&manager, &UpdateManager::update_failed, &context,
                [&run](const QString& e) { run.failed << e; });
        connect(&manager, &UpdateManager::update_installed, &context, [&run] { ++run.installed; });
        manager.start_update(info);
        (void)QTest::qWaitFor(
            [&] {
                // The last condition ends the wait on the progress line alone, with neither signal
                // needed. The result of the wait is discarded: after 20 seconds run is returned as
                // it stands and the caller's comparisons decide.
                return run.installed || !run.failed.isEmpty() ||
                       (!run.progress.isEmpty() && run.progress.last().startsWith("0 Fehler: Kein"));
            },
            20000);
        return run;
    }

private slots:
    void initTestCase() {
        // Settings and temporary files of this run only.
        qunsetenv("XDG_CONFIG_HOME");
        m_home = std::make_unique<TempHome>();
        // Has to be set before the first download, because Qt looks up the temporary directory
        // through this variable.
        qputenv("TMPDIR", m_tmp.path().toUtf8());
        QUORVIA_REQUIRE_HTTPS_SERVER(m_server);
        QUORVIA_REQUIRE_COMPONENT(deb_builder_available(), "dpkg-deb");
        m_server.trust_ca();
        // Only a pointer is registered; the presenter stays a member of this object and is
        // withdrawn again in cleanupTestCase().
        set_update_presenter(&m_presenter);
    }

    void init() {
        QSettings store = update_settings::store();
        // Tests store a skipped version or switch automatic checks off; without clearing, the next
        // test would inherit that.
        store.clear();
        // All three addresses lead to the same local server, so requests can be told apart only by
        // their path.
        store.setValue(update_settings::WEB_SERVER, m_server.base_url());
        store.setValue(update_settings::GITHUB_SERVER, m_server.base_url());
        store.setValue(update_settings::DOWNLOAD_SERVER, m_server.base_url());
        store.setValue(update_settings::PUBLIC_KEY, m_key.public_key_base64());
        m_presenter.messages.clear();
        m_presenter.dialogs = 0;
        m_runner = std::make_shared<RecordingRunner>();
        // Tests that compare the complete request list count on the log being empty again once the
        // routes are set.
        m_server.set_routes({});
    }

    void cleanup() {
        // The list is taken first, then the directories are removed, and only then is it compared.
        // A test that leaves something behind fails itself but does not make the following ones
        // fail too.
        const QStringList left = leftovers();
        for (const QString& dir : left)
            QDir(m_tmp.filePath(dir)).removeRecursively();
        QCOMPARE(left, QStringList());
    }

    // The presenter is a member of this object, so the global pointer must be gone before the
    // object is destroyed.
    void cleanupTestCase() { set_update_presenter(nullptr); }

    // A skipped version silences the automatic check only; a manual check still announces it.
    void skipped_version_and_manual_messages() {
        const QString website = "/software/quorvia/api/version.php";
        m_server.set_routes({{website, QJsonObject{{"json", QJsonObject{{"latest_version", "1.3.0"}}}}}});
        update_settings::store().setValue(update_settings::SKIPPED_VERSION, "1.3.0");
        auto updates = manager();
        QSignalSpy available(updates.get(), &UpdateManager::update_available);
        check(*updates, false);
        QCOMPARE(available.count(), 0);
        check(*updates, true);
        // The spy adds up both checks, so 1 means that the manual one alone announced the update.
        QCOMPARE(available.count(), 1);
        QCOMPARE(available.at(0).at(0).toMap().value("version").toString(), QStringLiteral("1.3.0"));
        QVERIFY(m_presenter.messages.isEmpty());

        // 1.2.9 is the running version, so there is nothing to offer: the automatic check stays
        // silent, the manual one has to say so.
        m_server.set_routes({{website, QJsonObject{{"json", QJsonObject{{"latest_version", "1.2.9"}}}}}});
        check(*updates, false);
        QVERIFY(m_presenter.messages.isEmpty());
        check(*updates, true);
        QCOMPARE(m_presenter.messages,
                 QStringList{"Keine Updates|Sie verwenden bereits die neueste Version des Quorvias."});

        // Offline is not "up to date".
        update_settings::store().setValue(update_settings::WEB_SERVER, "https://127.0.0.1:1");
        update_settings::store().setValue(update_settings::GITHUB_SERVER, "https://127.0.0.1:1");
        m_presenter.messages.clear();
        check(*manager(), true);
        QCOMPARE(m_presenter.messages,
                 QStringList{"Update-Prüfung fehlgeschlagen|Der Update-Server ist nicht erreichbar; bitte prüfen "
                             "Sie die Internetverbindung und versuchen Sie es später erneut."});
    }

    // Only an outcome with all three flags false stores the skipped version. That case must come
    // last, because the stored value remains and the two before it check that there is none.
    void dialog_outcomes() {
        const QVariantMap info{{"version", "1.3.0"}};
        auto updates = manager();
        m_presenter.outcome = {false, false, true}; // "Später erinnern"
        updates->show_update_dialog(info, nullptr);
        QVERIFY(!update_settings::store().contains(update_settings::SKIPPED_VERSION));
        m_presenter.outcome = {true, true, false}; // "Neu starten"
        updates->show_update_dialog(info, nullptr);
        QVERIFY(!update_settings::store().contains(update_settings::SKIPPED_VERSION));
        m_presenter.outcome = {false, false, false}; // "Überspringen" or closed
        updates->show_update_dialog(info, nullptr);
        QCOMPARE(update_settings::store().value(update_settings::SKIPPED_VERSION).toString(),
                 QStringLiteral("1.3.0"));
        QCOMPARE(m_presenter.dialogs, 3);
    }

    void package_is_downloaded_verified_and_installed() {
        // The payload is large enough to arrive in many pieces; the percentage check below needs
        // more than ten separate steps between 1 and 99.
        const QString package = this->package(DEB, "1.3.0-1", 300000);
        m_server.set_routes(served(DEB, package));
        auto updates = manager();
        Run run = run_update(*updates, deb_update(m_server.url("/dl/" + DEB)));
        QCOMPARE(run.failed, QStringList());
        QCOMPARE(run.installed, 1);
        QCOMPARE(run.progress.first(), QStringLiteral("0 Download wird vorbereitet..."));
        // Percentages as the bytes arrive (one chunk may cover several).
        QVERIFY(run.progress
                    .filter(QRegularExpression("^[1-9][0-9]? Download läuft\\.\\.\\. \\([1-9][0-9]?%\\)$"))
                    .size() > 10);
        // The number drops from 100 to 95 when installation takes over from the download, so
        // progress is not a steadily rising value.
        QCOMPARE(run.progress.mid(run.progress.size() - 4),
                 (QStringList{"100 Download läuft... (100%)", "100 Download abgeschlossen",
                              "95 Installation wird vorbereitet...", "100 Installation abgeschlossen!"}));
        QCOMPARE(m_runner->commands.size(), 1);
        // Fields 0 to 2 are "sudo", "dpkg" and "-i"; everything from field 3 on is the path, kept
        // whole even if it contains spaces.
        const QString installed = m_runner->commands.first().section(' ', 3);
        QCOMPARE(m_runner->commands.first(), "sudo dpkg -i " + installed);
        QVERIFY(installed.startsWith(m_tmp.path() + "/quorvia_update_"));
        QVERIFY(installed.endsWith("/" + DEB));
        QCOMPARE(read_file(installed), read_file(package));
        // The package is fetched first and its signature second, each exactly once.
        QCOMPARE(m_server.requests(), (QStringList{"/dl/" + DEB, "/dl/" + DEB + ".sig"}));
        // The package stays where it was installed from; a refused one too, for a manual dpkg -i.
        QVERIFY(QFile::exists(installed));
        QDir(QFileInfo(installed).path()).removeRecursively();

        // The same manager and routes are used again, so this also shows that a finished update
        // does not block the next one.
        m_runner->exit_code = 1;
        run = run_update(*updates, deb_update(m_server.url("/dl/" + DEB)));
        QCOMPARE(run.installed, 0);
        QCOMPARE(run.failed.size(), 1);
        QVERIFY2(run.failed.first().endsWith("endete mit Status 1: dpkg: Fehler beim Bearbeiten"),
                 qPrintable(run.failed.first()));
        QCOMPARE(run.progress.last(), "0 Installation fehlgeschlagen: " + run.failed.first());
        // A refused install leaves its directory in place too, and cleanup() would report it.
        for (const QString& dir : leftovers())
            QDir(m_tmp.filePath(dir)).removeRecursively();
    }

    // Nothing is installed and nothing is left behind.
    void refused_updates_data() {
        // case_name selects the branch in refused_updates(), while the row name is only a label.
        // The message is compared as a prefix, so rows may stop before details that vary.
        QTest::addColumn<QString>("case_name");
        QTest::addColumn<QString>("message");
        QTest::newRow("bad signature")
            << "bad signature"
            << "0 Download-Verifizierung fehlgeschlagen: Die Signatur passt nicht zur "
               "heruntergeladenen Datei";
        QTest::newRow("no signature")
            << "no signature"
            << "0 Download-Verifizierung fehlgeschlagen: Für den Download ist keine "
               "Signatur veröffentlicht (HTTP-Fehler 404)";
        QTest::newRow("plain http") << "plain http"
                                    << "0 Fehler: Downloads sind nur über HTTPS erlaubt: http://";
        QTest::newRow("name from server")
            << "name from server"
            << "0 Fehler: Ungültiger Dateiname vom Update-Server: ../../.bashrc";
        QTest::newRow("short body") << "short body"
                                    << "0 Fehler: Download fehlgeschlagen: ";
        QTest::newRow("server error") << "server error"
                                      << "0 Fehler: Download fehlgeschlagen: HTTP-Fehler 500";
        QTest::newRow("unknown type") << "unknown type"
                                      << "0 Installation fehlgeschlagen: Unbekannter Dateityp des Downloads: "
                                         "quorvia-1.3.0.rpm";
        QTest::newRow("dmg") << "dmg"
                             << "0 Installation fehlgeschlagen: DMG-Installation noch nicht implementiert";
        QTest::newRow("nothing for this system") << "nothing for this system"
                                                 << "0 Fehler: Kein Download für Ihr System verfügbar";
        // The signature binds the file, not the version announced for it.
        QTest::newRow("older package announced as newer")
            << "older package"
            << "0 Installation fehlgeschlagen: Das Update enthält Version 1.2.8, die nicht neuer ist als "
               "die laufende Version 1.2.9; es wird nicht installiert";
        QTest::newRow("same version")
            << "same version"
            << "0 Installation fehlgeschlagen: Das Update enthält Version 1.2.9, die nicht neuer ist als "
               "die laufende Version 1.2.9";
        // "no package" matches no branch, so the default stays in use: a correctly signed file
        // whose content is just the text "package". It passes verification and fails when its
        // version is read.
        QTest::newRow("signed file that is no package")
            << "no package"
            << "0 Installation fehlgeschlagen: Die Version von Paket " + DEB + " ist nicht lesbar: ";
    }
    void refused_updates() {
        QFETCH(QString, case_name);
        QFETCH(QString, message);
        auto updates = manager();
        const QString package = file(DEB, "package");
        QVariantMap info = deb_update(m_server.url("/dl/" + DEB));
        QJsonObject routes = served(DEB, package);
        if (case_name == "bad signature") {
            // Made with the right key but over other data, so it is the content that does not
            // match, not the key.
            write_file(package + ".sig", m_key.sign("another package"));
        } else if (case_name == "no signature") {
            routes = served(DEB, package, false);
        } else if (case_name == "plain http") {
            info = deb_update(m_server.url("/dl/" + DEB).replace("https:", "http:"));
        } else if (case_name == "name from server") {
            // The name comes separately from the URL here. The URL itself is valid, so the name
            // alone causes the refusal.
            info = {
                {"version", "1.3.0"},
                {"assets", QVariantList{QVariantMap{{"name", "../../.bashrc.deb"},
                                                    {"browser_download_url", m_server.url("/dl/" + DEB)}}}}};
            // The row's text ends at "../../.bashrc"; adding the ending makes the comparison cover
            // the full name sent by the server.
            message.append(".deb");
        } else if (case_name == "short body") {
            // Seven bytes are sent although 5000 are promised, so the connection ends before the
            // announced length is reached.
            routes = {{"/dl/" + DEB, QJsonObject{{"body", "package"}, {"content_length", 5000}}}};
        } else if (case_name == "server error") {
            routes = {{"/dl/" + DEB, QJsonObject{{"status", 500}, {"body", "kaputt"}}}};
        } else if (case_name == "unknown type") {
            // Signed like a proper package, so it gets past verification and is refused for its
            // file type.
            routes = served("quorvia-1.3.0.rpm", file("quorvia-1.3.0.rpm", "rpm"));
            info = deb_update(m_server.url("/dl/quorvia-1.3.0.rpm"));
        } else if (case_name == "dmg") {
            // Overrides the "linux" set by manager() and has to happen before the update starts,
            // as it decides which entry of all_downloads applies.
            updates->os_name = QStringLiteral("macos");
            routes = served("q.dmg", file("q.dmg", "dmg"));
            info = {{"version", "1.3.0"},
                    {"all_downloads", QVariantMap{{"macos_dmg", m_server.url("/dl/q.dmg")}}}};
        } else if (case_name == "nothing for this system") {
            info = {{"version", "1.3.0"}, {"assets", QVariantList{}}};
        } else if (case_name == "older package") {
            // The expected message names 1.2.8, so epoch "1:" and revision "-5" do not count. By
            // Debian's own ordering the epoch would make this package newer than 1.2.9.
            routes = served(DEB, this->package(DEB, "1:1.2.8-5"));
        } else if (case_name == "same version") {
            routes = served(DEB, this->package(DEB, "1.2.9"));
        }
        m_server.set_routes(routes);
        const Run run = run_update(*updates, info);
        QCOMPARE(run.installed, 0);
        QVERIFY(!run.progress.isEmpty());
        QVERIFY2(run.progress.last().startsWith(message), qPrintable(run.progress.last()));
        QCOMPARE(m_runner->commands, QStringList());
        // "name from server" is the only case name containing "name". It and the plain HTTP case
        // must be refused before a single request is sent.
        if (case_name.contains("name") || case_name == "plain http")
            QCOMPARE(m_server.requests(), QStringList());
    }

    void download_without_length_reports_no_percentages() {
        const QString package = this->package(DEB, "1.3.0", 100000);
        QJsonObject routes = served(DEB, package);
        // Only the package route is replaced; the signature route from served() stays. A chunked
        // answer carries no total length, so no percentage can be worked out and the progress list
        // jumps straight to 100.
        routes["/dl/" + DEB] = QJsonObject{{"file", package}, {"chunked", true}};
        m_server.set_routes(routes);
        auto updates = manager();
        const Run run = run_update(*updates, deb_update(m_server.url("/dl/" + DEB)));
        QCOMPARE(run.installed, 1);
        QCOMPARE(run.progress,
                 (QStringList{"0 Download wird vorbereitet...", "100 Download abgeschlossen",
                              "95 Installation wird vorbereitet...", "100 Installation abgeschlossen!"}));
        for (const QString& dir : leftovers())
            QDir(m_tmp.filePath(dir)).removeRecursively();
    }

    // Cancelling takes effect at once even while the server sends nothing (before: cancel() and
    // wait() held the window until the next byte or the 30-second time-out), and removes the
    // download.
    void cancel_of_a_stalled_download_returns_at_once() {
        // The server stalls after 50000 of 200000 bytes, which is the 25% awaited below.
        const QString package = file(DEB, QByteArray(200000, 's'));
        m_server.set_routes(
            {{"/dl/" + DEB, QJsonObject{{"file", package}, {"stall_after", 50000}, {"delay", 120}}}});
        auto updates = manager();
        QStringList progress;
        QSignalSpy failed(updates.get(), &UpdateManager::update_failed);
        connect(updates.get(), &UpdateManager::update_progress, this,
                [&progress](int, const QString& text) { progress << text; });
        updates->start_update(deb_update(m_server.url("/dl/" + DEB)));
        QTRY_VERIFY_WITH_TIMEOUT(progress.contains("Download läuft... (25%)"),
                                 10000); // all that came before the stall
        // Confirms that a download and its directory exist, without which the checks after
        // cancelling would prove nothing.
        QVERIFY(updates->download_running());
        QVERIFY(!leftovers().isEmpty());
        QElapsedTimer timer;
        timer.start();
        updates->cancel_download();
        QVERIFY2(timer.elapsed() < 2000, qPrintable(QString::number(timer.elapsed())));
        // The download must count as ended as soon as cancel_download() returns, whereas its
        // directory may disappear a little later, hence the waiting comparison.
        QVERIFY(!updates->download_running());
        QTRY_COMPARE_WITH_TIMEOUT(leftovers(), QStringList(), 5000);
        // Cancelling is not reported as a failure.
        QCOMPARE(failed.count(), 0);
        QVERIFY(!progress.contains("Download abgeschlossen"));
        // Ending the program does not wait for the server either.
        timer.restart();
        updates.reset();
        QVERIFY2(timer.elapsed() < 2000, qPrintable(QString::number(timer.elapsed())));
    }

    // A server that trickles keeps a download alive only until its deadline; one that stalls
    // only until the pause limit. Both say "Zeitüberschreitung".
    void download_time_limits_data() {
        QTest::addColumn<QJsonObject>("route");
        QTest::addColumn<QString>("message");
        QTest::newRow("one byte every 0.3 s, deadline 2 s")
            << QJsonObject{{"trickle", 0.3}} << "Download fehlgeschlagen: Zeitüberschreitung nach 2 Sekunden";
        QTest::newRow("stalled, pause limit 2 s")
            << QJsonObject{{"stall_after", 1000}, {"delay", 120}}
            << "Download fehlgeschlagen: Zeitüberschreitung: seit 2 Sekunden keine Daten vom Server";
    }
    void download_time_limits() {
        QFETCH(QJsonObject, route);
        QFETCH(QString, message);
        // At one byte every 0.3 seconds, 5000 bytes would take about 1500 seconds, so the 2-second
        // deadline strikes after a handful of bytes. Each gap stays far below the pause limit.
        route.insert("file", file(DEB, QByteArray(5000, 't')));
        m_server.set_routes({{"/dl/" + DEB, route}});
        auto updates = manager();
        const bool trickle = route.contains("trickle");
        // The first value is the deadline for the whole download, the second the longest pause
        // between data. Each case shortens one and leaves the other long, so the message shows
        // which limit ended it.
        updates->set_download_timeouts(trickle ? std::chrono::milliseconds(2000) : std::chrono::minutes(30),
                                       trickle ? std::chrono::milliseconds(30000)
                                               : std::chrono::milliseconds(2000));
        QElapsedTimer timer;
        timer.start();
        const Run run = run_update(*updates, deb_update(m_server.url("/dl/" + DEB)));
        QCOMPARE(run.failed, QStringList{message});
        QVERIFY2(timer.elapsed() < 15000, qPrintable(QString::number(timer.elapsed())));
        QCOMPARE(m_runner->commands, QStringList());
    }

    void full_disk_fails_cleanly() {
        // Written before the limit below applies, since its 300000 bytes would exceed it.
        const QString package = file(DEB, QByteArray(300000, 'f'));
        m_server.set_routes(served(DEB, package));
        auto updates = manager();
        Run run;
        {
            // The limit of 65536 bytes stops the download partway. It holds only inside this
            // block, so later writes, such as test output, are not affected; run is declared
            // outside to outlive it.
            const FileSizeLimit limit(64 * 1024);
            run = run_update(*updates, deb_update(m_server.url("/dl/" + DEB)));
        }
        QCOMPARE(run.installed, 0);
        QCOMPARE(run.failed.size(), 1);
        QVERIFY2(
            run.failed.first().startsWith("Download fehlgeschlagen: Datei kann nicht geschrieben werden"),
            qPrintable(run.failed.first()));
        QCOMPARE(m_runner->commands, QStringList());
    }

    // A portable copy prefers the archive and is updated in place, without the package installer.
    void portable_copy_takes_the_archive() {
        QProcess maker;
        maker.start("/usr/bin/python3",
                    {QStringLiteral(QUORVIA_TEST_SUPPORT_DIR) + "/update/make_archives.py",
                     m_files.filePath("archives"), m_files.filePath("outside")});
        QVERIFY(maker.waitForFinished(30000) && maker.exitCode() == 0);
        const QString archive = m_files.filePath("quorvia-1.3.0-linux-x64.tar.gz");
        // The archive is signed under its release name, because the copy is what gets served and
        // verified.
        QFile::copy(m_files.filePath("archives/good.tar.gz"), archive);
        m_key.sign_file(archive);
        // The package is offered below but has no route, so choosing it would end in a 404 instead
        // of an install.
        QJsonObject routes = served("quorvia-1.3.0-linux-x64.tar.gz", archive);
        m_server.set_routes(routes);
        const QString app = m_files.filePath("portable/quorvia");
        // An old program file to be replaced, a user's file that must survive and an empty marker,
        // whose presence is what counts.
        write_file(app + "/quorvia", "old");
        write_file(app + "/config", "mine");
        write_file(app + "/" + PORTABLE_MARKER, "");

        auto updates = manager();
        updates->set_installation_dir(app);
        // The package is listed first, so simply taking the first suitable entry would pick the
        // wrong one.
        const QVariantList assets{
            QVariantMap{{"name", DEB}, {"browser_download_url", m_server.url("/dl/" + DEB)}},
            QVariantMap{{"name", "quorvia-1.3.0-linux-x64.tar.gz"},
                        {"browser_download_url", m_server.url("/dl/quorvia-1.3.0-linux-x64.tar.gz")}}};
        const Run run = run_update(*updates, {{"version", "1.3.0"}, {"assets", assets}});
        QCOMPARE(run.failed, QStringList());
        QCOMPARE(run.installed, 1);
        // No command ran, and no directory is removed here either: after an update in place the
        // manager has to clear its download directory itself, or cleanup() fails.
        QCOMPARE(m_runner->commands, QStringList());
        QCOMPARE(read_file(app + "/quorvia"), QByteArray("bin"));
        QCOMPARE(read_file(app + "/config"), QByteArray("mine"));
        QVERIFY(run.progress.contains("98 Dateien werden ersetzt..."));
    }

    void settings_start_and_stop_the_automatic_checks() {
        auto updates = manager();
        // init() has emptied the settings, so these are the defaults: automatic checks on, every
        // 24 hours.
        QVERIFY(updates->auto_check());
        QCOMPARE(updates->check_interval(), 24);
        // The arguments are automatic checks, interval and prereleases, as the three stored values
        // below confirm.
        updates->configure_settings(false, 12, true);
        QVERIFY(!updates->timer_active());
        QCOMPARE(update_settings::store().value(update_settings::AUTO_CHECK).toBool(), false);
        QCOMPARE(update_settings::store().value(update_settings::CHECK_INTERVAL).toInt(), 12);
        QCOMPARE(update_settings::store().value(update_settings::INCLUDE_PRERELEASE).toBool(), true);
        // Empties the log so that the version request found later can only come from switching the
        // checks on.
        m_server.clear_requests();
        QSignalSpy checked(updates.get(), &UpdateManager::check_finished);
        updates->configure_settings(true, 12, false);
        QVERIFY(updates->timer_active());
        // Turning them on checks at once.
        QVERIFY(checked.wait(30000));
        QVERIFY(m_server.requests().contains("/software/quorvia/api/version.php"));
        updates->configure_settings(false, 12, false);
        QVERIFY(!updates->timer_active());
        // A second manager starts from the stored settings, which shows that switching the checks
        // off and the interval of 12 outlast the first one.
        const auto restored = manager();
        QVERIFY(!restored->auto_check());
        QCOMPARE(restored->check_interval(), 12);
    }
};

// Runs without a graphical session, which is enough because the presenter stands in for the
// dialogs.
QTEST_GUILESS_MAIN(TestUpdateManager)
#include "test_update_manager.moc"
