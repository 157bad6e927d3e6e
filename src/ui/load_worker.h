#pragma once

// The common shape of the analysis views' loads: the load runs as a BackgroundTask with its own
// shared reference to the directory client, reports progress(percent, text) and then exactly one
// finished_loading (declared by each worker with its result type) or error(message). A worker
// that is destroyed or cancelled stops its load and reports nothing more.

#include "ldap/read_failure.h"
#include "ldap/server_stats.h"
#include "utils/background_task.h"

#include <QLoggingCategory>
#include <QObject>
#include <QString>

#include <exception>
#include <memory>

class LDAPClient;

class LoadWorker : public QObject {
    Q_OBJECT

public:
    LoadWorker(std::shared_ptr<LDAPClient> client, const QString& base_dn, QObject* parent = nullptr);

    // Between start and the one final signal.
    bool is_loading() const { return m_loading; }
    // Stops the load for good; nothing of it is reported any more.
    void cancel();

signals:
    void progress(int percent, const QString& text);
    void error(const QString& message);

protected:
    // The worker's own reference: the load keeps the client alive however the owner ends.
    std::shared_ptr<LDAPClient> m_client;
    QString m_base_dn;

    // Runs `load(progress, stop)` in the background and hands its result to `deliver` on the
    // owner's thread; a failure is logged as `failure_log` ("... {e}") and reported through error().
    template <typename Load, typename Deliver>
    void _start_load(Load load, Deliver deliver, const QString& failure_log) {
        m_loading = true;
        m_task->start([this, load, deliver, failure_log](const BackgroundTask::Job& job) {
            const LoadProgress report = [this, &job](int percent, const QString& text) {
                job.post([this, percent, text] { emit progress(percent, text); });
            };
            try {
                auto result = load(report, job.stop_token());
                job.post([this, deliver, result] {
                    m_loading = false;
                    deliver(result);
                });
            } catch (const std::exception& failure) {
                const QString text = read_failure_text(failure);
                _log_failure(failure_log.arg(text));
                job.post([this, text] {
                    m_loading = false;
                    emit error(text);
                });
            }
        });
    }

private:
    static void _log_failure(const QString& message);

    BackgroundTask* m_task;
    bool m_loading = false;
};
