#include "utils/background_task.h"

#include "utils/error.h"

#include <QLoggingCategory>
#include <QMetaObject>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace {
Q_LOGGING_CATEGORY(lc_background_task, "utils.background_task")
}

// Shared by the task and its jobs; outlives a task whose job did not end in time.
struct BackgroundTask::Job::Channel {
    std::mutex mutex;
    std::condition_variable done_cv;
    BackgroundTask* task = nullptr; // null once the task is gone
    quint64 current_run = 0;        // posts of other runs are dropped
    int active_jobs = 0;            // threads whose body has not returned yet
    std::stop_source stop;
};

void BackgroundTask::Job::post(std::function<void()> call) const {
    std::lock_guard lock(m_channel->mutex);
    if (!m_channel->task || m_channel->current_run != m_run)
        return;
    // Queued to the task, which lives on the owner's thread: a task destroyed before the call
    // runs takes the call with it. The run is checked again when the call runs.
    BackgroundTask* task = m_channel->task;
    QMetaObject::invokeMethod(
        task,
        [task, run = m_run, call = std::move(call)] {
            if (task->m_run == run)
                call();
        },
        Qt::QueuedConnection);
}

BackgroundTask::BackgroundTask(QObject* owner, Stopping stopping)
    : QObject(owner), m_channel(std::make_shared<Job::Channel>()), m_stopping(stopping) {
    m_channel->task = this;
}

BackgroundTask::~BackgroundTask() {
    if (m_stopping == Stopping::Join)
        _stop_and_join(JOIN_TIMEOUT_MS);
    else
        cancel();
    std::lock_guard lock(m_channel->mutex);
    m_channel->task = nullptr;
}

void BackgroundTask::start(Body body) {
    if (m_stopping == Stopping::Join)
        _stop_and_join(JOIN_TIMEOUT_MS);
    else
        cancel();
    Job job;
    {
        std::lock_guard lock(m_channel->mutex);
        m_channel->stop = std::stop_source();
        m_channel->current_run = ++m_run;
        ++m_channel->active_jobs;
        job.m_channel = m_channel;
        job.m_run = m_run;
        job.m_stop = m_channel->stop.get_token();
    }
    std::thread([job, body = std::move(body)] {
        try {
            body(job);
        } catch (const std::exception& error) {
            qCCritical(lc_background_task).noquote()
                << QStringLiteral("Hintergrundaufgabe abgebrochen: %1").arg(error_message(error));
        }
        Job::Channel& channel = *job.m_channel;
        std::lock_guard lock(channel.mutex);
        if (channel.task && channel.current_run == job.m_run) {
            BackgroundTask* task = channel.task;
            QMetaObject::invokeMethod(
                task,
                [task, run = job.m_run] {
                    if (task->m_run == run)
                        emit task->finished();
                },
                Qt::QueuedConnection);
        }
        --channel.active_jobs;
        channel.done_cv.notify_all();
    }).detach();
}

void BackgroundTask::cancel() {
    std::lock_guard lock(m_channel->mutex);
    m_channel->stop.request_stop();
    m_channel->current_run = 0; // nothing of this run reaches the owner any more
    ++m_run;
}

void BackgroundTask::request_stop() {
    std::lock_guard lock(m_channel->mutex);
    m_channel->stop.request_stop();
}

bool BackgroundTask::is_running() const {
    std::lock_guard lock(m_channel->mutex);
    return m_channel->active_jobs > 0;
}

void BackgroundTask::_stop_and_join(int timeout_ms) {
    std::unique_lock lock(m_channel->mutex);
    m_channel->stop.request_stop();
    m_channel->current_run = 0;
    ++m_run;
    if (!m_channel->done_cv.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                                     [this] { return m_channel->active_jobs == 0; }))
        qCWarning(lc_background_task).noquote()
            << QStringLiteral(
                   "Hintergrundaufgabe endet nicht innerhalb von %1 ms; sie läuft ohne Rückmeldung zu Ende")
                   .arg(timeout_ms);
}
