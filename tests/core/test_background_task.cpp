// The rule every background load follows: results reach only a live owner and only for the run
// that asked; closing the owner stops and waits for the job, which holds what it uses itself.

#include "utils/background_task.h"

#include "support/test_env.h"

#include <QSignalSpy>
#include <QTest>

#include <atomic>
#include <memory>
#include <thread>

class TestBackgroundTask : public QObject {
    Q_OBJECT

private slots:
    void posts_reach_the_owner_in_order_then_finished() {
        QObject owner;
        auto* task = new BackgroundTask(&owner);
        QList<int> seen;
        QSignalSpy finished(task, &BackgroundTask::finished);
        task->start([&seen](const BackgroundTask::Job& job) {
            for (int i = 1; i <= 3; ++i)
                job.post([&seen, i] { seen.append(i); });
        });
        QVERIFY(finished.wait(5000));
        QCOMPARE(seen, (QList<int>{1, 2, 3}));
        QVERIFY(!task->is_running());
    }

    // Closing the owner while its job runs: the job is stopped and waited for, it keeps its own
    // reference to what it uses, and nothing it posts afterwards reaches the destroyed owner.
    void closing_the_owner_while_the_job_runs() {
        auto shared_client = std::make_shared<int>(42); // stands for the directory client
        std::atomic<int> delivered{0};
        std::atomic<bool> job_saw_stop{false};
        std::atomic<bool> job_started{false};
        {
            QObject owner;
            auto* task = new BackgroundTask(&owner);
            task->start([client = shared_client, &delivered, &job_saw_stop, &job_started](const BackgroundTask::Job& job) {
                job_started = true;
                while (!job.stop_requested()) {
                    job.post([&delivered] { ++delivered; });
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                }
                job_saw_stop = *client == 42;
                job.post([&delivered] { delivered += 1000; });
            });
            QTRY_VERIFY(job_started && delivered > 0);
        } // the owner goes, and with it the task, which waits for the job's end
        QVERIFY(job_saw_stop);
        const int before = delivered;
        QVERIFY(before < 1000);
        deliver_posted_events(); // queued posts of the old owner must not run
        QCOMPARE(int(delivered), before);
        QCOMPARE(shared_client.use_count(), 1); // the job has let go of its reference
    }

    // A new start drops what the previous run still posts.
    void results_of_an_earlier_run_are_dropped() {
        QObject owner;
        auto* task = new BackgroundTask(&owner);
        QStringList seen;
        std::atomic<bool> release{false};
        task->start([&seen, &release](const BackgroundTask::Job& job) {
            while (!release && !job.stop_requested())
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            job.post([&seen] { seen.append(QStringLiteral("alt")); });
        });
        QSignalSpy finished(task, &BackgroundTask::finished);
        task->start([&seen](const BackgroundTask::Job& job) { job.post([&seen] { seen.append(QStringLiteral("neu")); }); });
        release = true;
        QVERIFY(finished.wait(5000));
        QVERIFY(settle_background_jobs(owner));
        QCOMPARE(seen, QStringList{QStringLiteral("neu")});
        QCOMPARE(finished.count(), 1);
    }

    void cancel_drops_later_posts() {
        QObject owner;
        auto* task = new BackgroundTask(&owner);
        std::atomic<bool> cancelled_seen{false};
        int delivered = 0;
        task->start([&](const BackgroundTask::Job& job) {
            while (!job.stop_requested())
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            cancelled_seen = true;
            job.post([&delivered] { ++delivered; });
        });
        task->cancel();
        QTRY_VERIFY(cancelled_seen);
        QVERIFY(settle_background_jobs(owner));
        QCOMPARE(delivered, 0);
    }
};

QTEST_GUILESS_MAIN(TestBackgroundTask)
#include "test_background_task.moc"
