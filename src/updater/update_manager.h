#pragma once

// Coordinates the update system: settings, automatic and manual checks, the update dialog,
// the download worker, signature verification and installation. Shows nothing itself: the
// widgets come through UpdatePresenter, which the user interface installs.

#include "updater/command_runner.h"
#include "updater/version_checker.h"

#include <QObject>
#include <QPointer>
#include <QSettings>
#include <QString>
#include <QTimer>
#include <QVariantMap>

#include <chrono>
#include <memory>
#include <optional>

class BackgroundTask;
class UpdateDownloadThread;
class UpdateManager;

// How the update dialog ended.
struct UpdateDialogOutcome {
    bool accepted = false;
    // The user pressed "Jetzt aktualisieren" (the skip button then reads "Abbrechen").
    bool update_started = false;
    bool remind_later = false;
};

class UpdatePresenter {
public:
    virtual ~UpdatePresenter() = default;
    virtual void information(const QString& title, const QString& text) = 0;
    virtual void warning(const QString& title, const QString& text) = 0;
    // Shows the update dialog modally over `parent`. The dialog calls manager.start_update() when
    // the user starts the update and follows the manager's update_progress, update_installed and
    // update_failed signals.
    virtual UpdateDialogOutcome run_update_dialog(UpdateManager& manager, const QVariantMap& update_info,
                                                  QObject* parent) = 0;
};

// The presenter of this process (none: nothing is shown, only logged).
UpdatePresenter* update_presenter();
void set_update_presenter(UpdatePresenter* presenter);

struct DownloadChoice {
    QString url;
    QString file_name;
};

class UpdateManager : public QObject {
    Q_OBJECT

public:
    UpdateManager();
    ~UpdateManager() override;

    void start_auto_check();
    void stop_auto_check();
    // Starts a check on a worker thread and returns at once; its result is handled on this
    // object's thread, and check_finished() follows. A manual request while a check runs makes
    // that check report as a manual one.
    void check_for_updates(bool manual = false);
    bool check_running() const;
    void show_update_dialog(const QVariantMap& update_info, QObject* parent);
    void configure_settings(bool auto_check, int check_interval, bool include_prerelease);

    QSettings settings() const;
    bool auto_check() const { return m_auto_check; }
    int check_interval() const { return m_check_interval; }
    bool include_prerelease() const { return m_include_prerelease; }
    bool timer_active() const { return m_timer.isActive(); }
    VersionChecker& checker() { return m_checker; }

    // Downloads, verifies and installs the offered version (the update dialog's update_started).
    // Only a package newer than the running version is installed, judged from the package itself.
    void start_update(const QVariantMap& update_info);
    // Stops a running download at once, without waiting: the worker ends on its own moments later
    // and what it wrote is removed.
    void cancel_download();
    bool download_running() const;

    // The download that fits the system: the GitHub assets, then the update API's downloads,
    // then the download server. An archive is preferred for a portable copy, a package otherwise.
    std::optional<DownloadChoice> choose_download(const QVariantMap& update_info) const;

    // Seams for tests; the defaults serve the running program.
    void set_command_runner(std::shared_ptr<CommandRunner> runner) { m_runner = std::move(runner); }
    void set_installation_dir(const QString& dir) { m_installation_dir = dir; }
    QString installation_dir() const { return m_installation_dir; }
    void set_download_timeouts(std::chrono::milliseconds deadline, std::chrono::milliseconds idle_timeout) {
        m_download_deadline = deadline;
        m_download_idle_timeout = idle_timeout;
    }
    // "linux", "windows", "macos" or another system name.
    QString os_name;

signals:
    void update_available(const QVariantMap& update_info);
    void update_installed();
    void update_failed(const QString& error);
    // Progress of download, verification and installation, for the update dialog.
    void update_progress(int percent, const QString& text);
    // A check has ended (with or without a result).
    void check_finished();

private:
    void _on_check_done(const std::optional<QVariantMap>& info, const QStringList& failures);
    void _on_download_finished(const QString& file_path);
    void _install(const QString& file_path);
    void _fail(const QString& dialog_text, const QString& error);
    bool _is_portable() const;

    VersionChecker m_checker;
    QTimer m_timer;
    bool m_auto_check = true;
    int m_check_interval = 24;
    bool m_include_prerelease = false;
    BackgroundTask* m_check_task;
    bool m_checking = false;
    bool m_check_manual = false;
    bool m_dialog_open = false;
    QPointer<UpdateDownloadThread> m_download;
    std::shared_ptr<CommandRunner> m_runner;
    QString m_installation_dir;
    std::chrono::milliseconds m_download_deadline;
    std::chrono::milliseconds m_download_idle_timeout;
};
