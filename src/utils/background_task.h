#pragma once

// The one way a view loads in the background. The job runs in a thread of its own and holds
// what it needs itself (above all its own shared reference to the directory client); it checks
// its stop token between pages or entries and reports only through post(), whose calls run on
// the owner's thread, only while the task is alive and only for the run that posted them: a
// result of an earlier run, or one arriving after the owner is gone, is dropped. Destroying the
// task (with its owner) stops the job and waits for it, within a bound; a job still blocked in
// the network after that is left to end on its own, with no way back to the owner. A task that
// lets its jobs run out (see Stopping) does not wait on destruction either: closing a view or a
// dialog whose read hangs must not stall the window.

#include <QObject>

#include <functional>
#include <memory>
#include <stop_token>

class BackgroundTask : public QObject {
    Q_OBJECT

public:
    // How long destruction or a new start waits for a running job.
    static constexpr int JOIN_TIMEOUT_MS = 3000;

    // Handed to the job: its stop token and the way back to the owner.
    class Job {
    public:
        std::stop_token stop_token() const { return m_stop; }
        bool stop_requested() const { return m_stop.stop_requested(); }
        // Runs `call` on the owner's thread later, unless the task was stopped, restarted or
        // destroyed meanwhile.
        void post(std::function<void()> call) const;

    private:
        friend class BackgroundTask;
        struct Channel;
        std::shared_ptr<Channel> m_channel;
        quint64 m_run = 0;
        std::stop_token m_stop;
    };
    using Body = std::function<void(const Job& job)>;

    // What a new start or the destruction does with a job still running: wait for it (within the
    // bound), or leave it to end on its own; such a job must hold everything it uses itself. A
    // view whose newest request wins, a dialog closed while its read hangs, or a wait the user may
    // cancel while the server hangs, must not stall the window for the old job; its posts are
    // dropped either way.
    enum class Stopping { Join, LetRunOut };

    explicit BackgroundTask(QObject* owner, Stopping stopping = Stopping::Join);
    ~BackgroundTask() override;
    BackgroundTask(const BackgroundTask&) = delete;
    BackgroundTask& operator=(const BackgroundTask&) = delete;

    // Stops a running job (see cancel(), and Stopping) and starts `body` in a new thread. `finished` is
    // emitted on the owner's thread once the body has returned (not for a cancelled run).
    void start(Body body);
    // Asks the job to stop and drops whatever it posts from now on; does not wait.
    void cancel();
    // Asks the job to stop where it can and still takes what it posts (how far it came).
    void request_stop();
    bool is_running() const;

signals:
    void finished();

private:
    void _stop_and_join(int timeout_ms);

    std::shared_ptr<Job::Channel> m_channel;
    quint64 m_run = 0;
    Stopping m_stopping;
};
