/*
 * Takes an update from the version check to the installation and reports the stages through
 * signals. A check runs on a background task and posts its result back; starting an update picks a
 * file, loads it on a download thread, verifies its signature and passes it to dpkg or the
 * portable installer. m_checking keeps checks from overlapping, and m_download names the current
 * download until it finishes or is given up. User dialogs are left to a presenter set from
 * outside, which may be missing.
 */
#include "updater/update_manager.h"

#include "updater/download_thread.h"
#include "updater/https_fetch.h"
#include "updater/package_version.h"
#include "updater/portable_install.h"
#include "updater/signature.h"
#include "updater/update_settings.h"
#include "updater/version.h"
#include "utils/background_task.h"
#include "utils/error.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QUrl>

namespace {
Q_LOGGING_CATEGORY(lc_update_manager, "updater.update_manager")

UpdatePresenter* g_presenter = nullptr;

// Last lines of an installer's output, for the failure text.
QString output_tail(const QByteArray& output) {
    QStringList lines = QString::fromLocal8Bit(output).trimmed().split(u'\n', Qt::SkipEmptyParts);
    // Of eight lines the first three go, since the cause of a failure tends to stand at the end.
    while (lines.size() > 5)
        lines.removeFirst();
    return lines.join(QStringLiteral(" / "));
}

} // namespace

UpdatePresenter* update_presenter() {
    return g_presenter;
}

// Only the pointer is kept, so the presenter has to outlive its use here. Null turns the dialogs
// off again.
void set_update_presenter(UpdatePresenter* presenter) {
    g_presenter = presenter;
}

UpdateManager::UpdateManager()
    : os_name(VersionChecker::running_os()), m_check_task(new BackgroundTask(this)),
      m_runner(std::make_shared<SystemCommandRunner>()),
      m_installation_dir(QCoreApplication::applicationDirPath()),
      m_download_deadline(UpdateDownloadThread::DEADLINE),
      m_download_idle_timeout(UpdateDownloadThread::IDLE_TIMEOUT) {
    const QSettings store = settings();
    m_auto_check = store.value(update_settings::AUTO_CHECK, true).toBool();
    m_check_interval = store.value(update_settings::CHECK_INTERVAL, 24).toInt();
    // A stored text that is no number becomes 0 in toInt and ends up here as well. An interval of
    // 0 would make the timer fire without pause.
    if (m_check_interval < 1)
        m_check_interval = 24;
    m_include_prerelease = store.value(update_settings::INCLUDE_PRERELEASE, false).toBool();
    m_checker.os_name = os_name;
    // A tick counts as an automatic check, which shows the user no message when it fails or finds
    // nothing.
    connect(&m_timer, &QTimer::timeout, this, [this] { check_for_updates(false); });
    // After the result was handled (or the check failed unexpectedly).
    connect(m_check_task, &BackgroundTask::finished, this, [this] {
        // Until this point a further request only joins the check that is under way.
        m_checking = false;
        emit check_finished();
    });
}

UpdateManager::~UpdateManager() {
    // Disconnects the current download first, so that none of its signals reaches a manager that
    // is being destroyed.
    cancel_download();
    // Downloads given up end within moments of their cancel; none may outlive its parent.
    for (UpdateDownloadThread* download : findChildren<UpdateDownloadThread*>()) {
        // Downloads given up earlier remain children until their deleteLater runs, so the loop
        // meets them too. The limit of 5000 ms applies to each one separately.
        if (!download->wait(QDeadlineTimer(5000))) {
            qCWarning(lc_update_manager).noquote()
                << QStringLiteral("Download-Thread endet nicht; er wird zurückgelassen");
            // Destroying a QThread that still runs ends the whole program, so the thread is taken
            // out of the parent's care and left alone.
            download->setParent(nullptr);
        }
    }
}

QSettings UpdateManager::settings() const {
    return update_settings::store();
}

void UpdateManager::start_auto_check() {
    if (!m_auto_check)
        return;
    // The timer first fires after a full interval, so the check at program start needs its own
    // call.
    check_for_updates(false);
    // The timer wants milliseconds: 24 hours are 24 * 3600000 = 86400000.
    m_timer.start(m_check_interval * 3600000);
    qCInfo(lc_update_manager).noquote()
        << QStringLiteral("Auto-Update-Prüfung alle %1 Stunden gestartet").arg(m_check_interval);
}

void UpdateManager::stop_auto_check() {
    if (m_timer.isActive())
        m_timer.stop();
    qCInfo(lc_update_manager).noquote() << QStringLiteral("Auto-Update-Prüfung gestoppt");
}

bool UpdateManager::check_running() const {
    return m_checking;
}

void UpdateManager::check_for_updates(bool manual) {
    if (m_checking) {
        // A manual request does not start a second check but turns the running one into a manual
        // one, so the user still gets an answer. An automatic request does not turn it back.
        m_check_manual = m_check_manual || manual;
        return;
    }
    // A timer tick while the update dialog is open would stack a second one.
    if (!manual && m_dialog_open)
        return;
    m_checking = true;
    m_check_manual = manual;
    qCInfo(lc_update_manager).noquote() << QStringLiteral("Prüfe auf Updates...");
    // The worker asks its own copy: nothing of the manager is touched off this thread.
    VersionChecker checker = m_checker;
    // os_name may have been changed since the constructor passed it to m_checker, so the copy
    // takes the present value.
    checker.os_name = os_name;
    // The prerelease choice is copied into the job for the same reason as the checker. this is
    // captured for the posted call alone.
    m_check_task->start(
        [this, checker, include_prerelease = m_include_prerelease](const BackgroundTask::Job& job) mutable {
            std::optional<QVariantMap> info;
            QStringList failures;
            try {
                info = checker.check_for_updates(include_prerelease, job.stop_token());
                // An empty result stands for "no update" as well as for "could not ask", so the
                // failures have to be fetched separately.
                if (checker.last_check_failed())
                    failures = checker.last_failures();
            } catch (const std::exception& e) {
                // An exception becomes a failure text here, so that it takes the same way to the
                // user as a source that did not answer.
                failures = {error_message(e)};
            }
            // Handing the result over as a posted call keeps the signals and dialogs of the
            // handler out of the worker.
            job.post([this, info, failures] { _on_check_done(info, failures); });
        });
}

void UpdateManager::_on_check_done(const std::optional<QVariantMap>& info, const QStringList& failures) {
    // Read now and not when the check began, because a manual request may have joined in the
    // meantime.
    const bool manual = m_check_manual;
    if (info) {
        const QString version = info->value(QStringLiteral("version")).toString();
        qCInfo(lc_update_manager).noquote() << QStringLiteral("Update verfügbar: Version %1").arg(version);
        // Mutes this one version for automatic checks. A manual check offers it again, and a
        // different version is announced as usual.
        if (!manual && version == settings().value(update_settings::SKIPPED_VERSION).toString()) {
            qCDebug(lc_update_manager).noquote() << QStringLiteral("Update wurde übersprungen");
            return;
        }
        emit update_available(*info);
        return;
    }
    if (!failures.isEmpty()) {
        // The sources' own failures (names of the program's channels, host names) go to the log;
        // the user learns what matters in one sentence.
        if (manual)
            qCCritical(lc_update_manager).noquote()
                << QStringLiteral("Update-Prüfung fehlgeschlagen: %1").arg(failures.join(u'\n'));
        if (manual && g_presenter)
            g_presenter->warning(
                QStringLiteral("Update-Prüfung fehlgeschlagen"),
                QStringLiteral("Der Update-Server ist nicht erreichbar; bitte prüfen Sie die "
                               "Internetverbindung und versuchen Sie es später erneut."));
        return;
    }
    if (manual && g_presenter)
        g_presenter->information(QStringLiteral("Keine Updates"),
                                 QStringLiteral("Sie verwenden bereits die neueste Version des Quorvias."));
}

void UpdateManager::show_update_dialog(const QVariantMap& update_info, QObject* parent) {
    if (!g_presenter) {
        qCWarning(lc_update_manager).noquote() << QStringLiteral("Kein Update-Dialog verfügbar");
        return;
    }
    // Set for the whole call, because timer ticks can arrive while a dialog runs its own event
    // loop; check_for_updates ignores them as long as this holds.
    m_dialog_open = true;
    const UpdateDialogOutcome outcome = g_presenter->run_update_dialog(*this, update_info, parent);
    m_dialog_open = false;
    if (outcome.accepted)
        return;
    // A dialog left without acceptance has three outcomes: an update already started is cancelled,
    // a wish to be reminded changes nothing, and otherwise the version is remembered as skipped. A
    // cancelled update is not marked as skipped and will be offered again.
    if (outcome.update_started) {
        cancel_download();
    } else if (!outcome.remind_later) {
        settings().setValue(update_settings::SKIPPED_VERSION,
                            update_info.value(QStringLiteral("version")).toString());
    }
}

void UpdateManager::configure_settings(bool auto_check, int check_interval, bool include_prerelease) {
    m_auto_check = auto_check;
    m_check_interval = check_interval;
    m_include_prerelease = include_prerelease;
    QSettings store = settings();
    store.setValue(update_settings::AUTO_CHECK, auto_check);
    store.setValue(update_settings::CHECK_INTERVAL, check_interval);
    store.setValue(update_settings::INCLUDE_PRERELEASE, include_prerelease);
    store.sync();
    // start_auto_check tests m_auto_check itself, so the members have to be set before this point.
    // It also runs a check at once.
    if (auto_check && !m_timer.isActive())
        start_auto_check();
    else if (!auto_check && m_timer.isActive())
        stop_auto_check();
}

bool UpdateManager::_is_portable() const {
    return PortableInstaller(m_installation_dir, m_checker.current_version).is_portable();
}

std::optional<DownloadChoice> UpdateManager::choose_download(const QVariantMap& update_info) const {
    QStringList endings;
    QString download_key;
    QString server_name;
    // Without its prefix, because the server path below puts a "v" of its own in front.
    const QString version = strip_version_prefix(update_info.value(QStringLiteral("version")).toString());
    if (os_name == QStringLiteral("linux")) {
        // The order is a preference: a portable copy looks first for the archive that
        // PortableInstaller unpacks, a packaged one for the file that dpkg installs.
        endings = _is_portable() ? QStringList{QStringLiteral(".tar.gz"), QStringLiteral(".deb")}
                                 : QStringList{QStringLiteral(".deb"), QStringLiteral(".tar.gz")};
        download_key = QStringLiteral("linux_deb");
        server_name = QStringLiteral("quorvia_%1_amd64.deb").arg(version);
    } else if (os_name == QStringLiteral("windows")) {
        endings = {QStringLiteral(".zip")};
        download_key = QStringLiteral("windows_zip");
        server_name = QStringLiteral("quorvia-%1-windows-x64.zip").arg(version);
    } else if (os_name == QStringLiteral("macos")) {
        endings = {QStringLiteral(".dmg")};
        download_key = QStringLiteral("macos_dmg");
        server_name = QStringLiteral("quorvia-%1-macos-arm64.dmg").arg(version);
    } else {
        return std::nullopt;
    }

    // The update info comes in three shapes, and the first key present decides. A list of assets
    // without a match ends in nullopt; it does not fall through to the shapes below.
    if (update_info.contains(QStringLiteral("assets"))) {
        const QVariantList assets = update_info.value(QStringLiteral("assets")).toList();
        // The endings form the outer loop so that preference beats list order: with the assets
        // "x.tar.gz" and "x.deb" and ".deb" preferred, "x.deb" is chosen although it comes second.
        for (const QString& ending : endings) {
            for (const QVariant& item : assets) {
                const QVariantMap asset = item.toMap();
                const QString name = asset.value(QStringLiteral("name")).toString();
                if (name.toLower().contains(ending))
                    return DownloadChoice{asset.value(QStringLiteral("browser_download_url")).toString(),
                                          name};
            }
        }
        return std::nullopt;
    }
    if (update_info.contains(QStringLiteral("all_downloads"))) {
        const QString url =
            update_info.value(QStringLiteral("all_downloads")).toMap().value(download_key).toString();
        if (url.isEmpty())
            return std::nullopt;
        // The name is the last part of the address with percent codes resolved, so start_update
        // tests the name in the form in which it will be used.
        return DownloadChoice{url, QUrl(url).fileName(QUrl::FullyDecoded)};
    }
    if (!version.isEmpty()) {
        const QString server =
            update_settings::text(update_settings::DOWNLOAD_SERVER, update_settings::DEFAULT_DOWNLOAD_SERVER);
        // For version 1.5.0 on Linux the path has the folder "v1.5.0" and a file name ending in
        // "_1.5.0_amd64.deb".
        return DownloadChoice{server + QStringLiteral("/downloads/quorvia/v%1/%2").arg(version, server_name),
                              server_name};
    }
    return std::nullopt;
}

bool UpdateManager::download_running() const {
    return m_download && m_download->isRunning();
}

void UpdateManager::start_update(const QVariantMap& update_info) {
    // Exceptions from choosing, checking or starting end in the two failure signals below, so a
    // caller needs no handling of its own.
    try {
        const std::optional<DownloadChoice> choice = choose_download(update_info);
        if (!choice) {
            emit update_progress(0, QStringLiteral("Fehler: Kein Download für Ihr System verfügbar"));
            return;
        }
        // Name and address come from the update source, so both are tested before a path is formed
        // or a request is made.
        if (!UpdateDownloadThread::is_safe_file_name(choice->file_name))
            throw std::runtime_error(QStringLiteral("Ungültiger Dateiname vom Update-Server: %1")
                                         .arg(choice->file_name)
                                         .toStdString());
        if (!is_https_url(QUrl(choice->url)))
            throw std::runtime_error(
                QStringLiteral("Downloads sind nur über HTTPS erlaubt: %1").arg(choice->url).toStdString());
        // Placed after the tests, so a refused update leaves a running download alone, and before
        // the new thread, so that m_download never has to name two.
        cancel_download();
        auto* download = new UpdateDownloadThread(choice->url, choice->file_name, this);
        // Both limits are set before start(), since writing them later would race with the worker.
        download->deadline = m_download_deadline;
        download->idle_timeout = m_download_idle_timeout;
        m_download = download;
        connect(download, &UpdateDownloadThread::progress, this, &UpdateManager::update_progress);
        connect(download, &UpdateDownloadThread::error, this, [this](const QString& message) {
            emit update_progress(0, QStringLiteral("Fehler: %1").arg(message));
            emit update_failed(message);
        });
        // This is the download's own signal carrying the file path, not QThread::finished, which
        // cancel_download uses to learn that the thread has ended.
        connect(download, &UpdateDownloadThread::finished, this, &UpdateManager::_on_download_finished);
        download->start();
    } catch (const std::exception& e) {
        const QString error = error_message(e);
        qCCritical(lc_update_manager).noquote()
            << QStringLiteral("Update-Start fehlgeschlagen: %1").arg(error);
        emit update_progress(0, QStringLiteral("Fehler: %1").arg(error));
        emit update_failed(error);
    }
}

void UpdateManager::cancel_download() {
    if (!m_download)
        return;
    UpdateDownloadThread* download = m_download;
    // From here on download_running reports false and a new update can start, even though the old
    // thread may still be ending.
    m_download = nullptr;
    // Signals already queued by the worker must not act on a download that was given up.
    disconnect(download, nullptr, this, nullptr);
    download->cancel();
    // Nothing waits here: the request is aborted at once and the worker ends moments later. What
    // it wrote goes then, also a download that was complete when the cancel came.
    const auto discard = [download] {
        if (!download->download_dir().isEmpty())
            QDir(download->download_dir()).removeRecursively();
        download->deleteLater();
    };
    // Connected before the state is tested, so a thread that ends in between is not missed. Should
    // discard run twice, the directory is already gone and a second deleteLater has no effect.
    connect(download, &QThread::finished, download, discard);
    if (download->isFinished())
        discard();
}

// The progress text is what the dialog shows and may carry a heading; update_failed carries the
// error itself.
void UpdateManager::_fail(const QString& dialog_text, const QString& error) {
    emit update_progress(0, dialog_text);
    emit update_failed(error);
}

void UpdateManager::_on_download_finished(const QString& file_path) {
    UpdateDownloadThread* download = m_download;
    const QString signature_error = download ? download->signature_error() : QString();
    if (download) {
        // The signal with the path can arrive while the thread is still ending, and a QThread must
        // not be deleted before it has stopped. The signature error was read above, while the
        // object was certain to exist.
        download->wait();
        m_download = nullptr;
        download->deleteLater();
    }
    // Treated as belonging to this download alone: a failure removes the directory with everything
    // in it.
    const QString download_dir = QFileInfo(file_path).absolutePath();

    QFile signature_file(file_path + QStringLiteral(".sig"));
    QString reason;
    // A signature file that cannot be opened counts as missing, and there is no way on without
    // one. What the download thread noted about fetching it is appended as the cause.
    if (!signature_file.open(QIODevice::ReadOnly)) {
        reason = QStringLiteral("Für den Download ist keine Signatur veröffentlicht");
        if (!signature_error.isEmpty())
            reason += QStringLiteral(" (%1)").arg(signature_error);
    } else {
        // The key is looked up for each verification, so a changed setting takes effect without a
        // restart.
        const SignatureCheck check =
            verify_file_signature(file_path, signature_file.readAll(), update_public_key());
        if (!check.valid)
            reason = check.error;
    }
    signature_file.close();
    // An empty reason means that the signature verified. The download is removed before the
    // failure is reported, so nobody reacting to the signal finds the refused file.
    if (!reason.isEmpty()) {
        const QString error = QStringLiteral("Download-Verifizierung fehlgeschlagen: %1").arg(reason);
        qCCritical(lc_update_manager).noquote() << error;
        QDir(download_dir).removeRecursively();
        _fail(error, error);
        return;
    }
    qCInfo(lc_update_manager).noquote()
        << QStringLiteral("Signatur des Downloads geprüft: %1").arg(QFileInfo(file_path).fileName());
    _install(file_path);
}

void UpdateManager::_install(const QString& file_path) {
    emit update_progress(95, QStringLiteral("Installation wird vorbereitet..."));
    // In lower case for the tests of the ending; messages use the name as it was downloaded.
    const QString name = QFileInfo(file_path).fileName().toLower();
    const QString download_dir = QFileInfo(file_path).absolutePath();
    const QString unknown =
        QStringLiteral("Unbekannter Dateityp des Downloads: %1").arg(QFileInfo(file_path).fileName());
    // A package dpkg itself refused stays for a manual "dpkg -i"; anything else goes.
    bool installer_ran = false;
    // Shared by the Linux and Windows branches. The guard inside removes the download directory on
    // success and on a throw alike, after the installer itself has deleted the archive.
    auto portable = [&] {
        PortableInstaller installer(m_installation_dir, m_checker.current_version);
        struct Cleanup {
            QString dir;
            ~Cleanup() { QDir(dir).removeRecursively(); }
        } cleanup{download_dir};
        installer.install(file_path,
                          [this](int percent, const QString& text) { emit update_progress(percent, text); });
    };
    try {
        if (os_name == QStringLiteral("linux")) {
            if (name.endsWith(QStringLiteral(".deb"))) {
                // dpkg -i would downgrade with no more than a warning.
                require_newer_version(deb_package_version(file_path), m_checker.current_version);
                // Set after the version test and before the call: a package that is not newer is
                // deleted below, while one that sudo or dpkg could not install stays on disk.
                installer_ran = true;
                const QStringList arguments = {QStringLiteral("dpkg"), QStringLiteral("-i"), file_path};
                // The arguments go as a list, so a path with spaces needs no quoting. The joined
                // text below serves the messages alone.
                const CommandResult result = m_runner->run(QStringLiteral("sudo"), arguments);
                const QString command = QStringLiteral("sudo dpkg -i %1").arg(file_path);
                // The order of the three tests matters, since an exit code says something only
                // about a process that started and came to its own end.
                if (!result.started)
                    throw InstallError(QStringLiteral("%1 konnte nicht gestartet werden: %2")
                                           .arg(command, output_tail(result.output)));
                if (result.timed_out)
                    throw InstallError(
                        QStringLiteral("%1 wurde nach zu langer Laufzeit abgebrochen").arg(command));
                if (result.exit_code != 0)
                    throw InstallError(QStringLiteral("%1 endete mit Status %2: %3")
                                           .arg(command)
                                           .arg(result.exit_code)
                                           .arg(output_tail(result.output)));
            } else if (name.endsWith(QStringLiteral(".tar.gz"))) {
                portable();
            } else {
                throw InstallError(unknown);
            }
        } else if (os_name == QStringLiteral("windows")) {
            if (!name.endsWith(QStringLiteral(".zip")))
                throw InstallError(unknown);
            portable();
        } else if (os_name == QStringLiteral("macos")) {
            if (!name.endsWith(QStringLiteral(".dmg")))
                throw InstallError(unknown);
            throw InstallError(QStringLiteral("DMG-Installation noch nicht implementiert"));
        } else {
            throw InstallError(QStringLiteral("Installation für %1 nicht unterstützt").arg(os_name));
        }
    } catch (const InstallError& e) {
        const QString error = e.message();
        qCCritical(lc_update_manager).noquote()
            << QStringLiteral("Installation fehlgeschlagen: %1").arg(error);
        // The portable way has already removed the directory through its guard; removing it again
        // does nothing.
        if (!installer_ran)
            QDir(download_dir).removeRecursively();
        _fail(QStringLiteral("Installation fehlgeschlagen: %1").arg(error), error);
        return;
    }
    // Reached only when no branch threw. The percentages run on from 95 above through the 96 to 98
    // of the portable installer.
    emit update_progress(100, QStringLiteral("Installation abgeschlossen!"));
    emit update_installed();
}
