#pragma once

// Shared helpers for the Qt Test executables.

#include <QObject>
#include <QString>
#include <QTemporaryDir>
// QTest declares a comparison for qfloat16 without defining the type; comparing values that convert
// to anything (JSON values) then stumbles over it unless it is defined.
#include <QFloat16>
#include <QTest>

#include <sys/types.h>

// True when the tests run in CI, where a missing real component is a failure, not a skip.
bool running_in_ci();

// A test that needs a real component (directory server, credential store, mail server) fails
// under CI=true when it is missing and skips loudly elsewhere.
#define QUORVIA_REQUIRE_COMPONENT(available, what)                                                           \
    do {                                                                                                     \
        if (!(available)) {                                                                                  \
            const QByteArray quorvia_msg = QByteArray("real component missing: ") + QByteArray(what);        \
            if (running_in_ci())                                                                             \
                QFAIL(quorvia_msg.constData());                                                              \
            qWarning("%s -- SKIPPING (set CI=true to make this a failure)", quorvia_msg.constData());        \
            QSKIP(quorvia_msg.constData());                                                                  \
        }                                                                                                    \
    } while (false)

// Points HOME at a fresh empty directory for its lifetime.
class TempHome {
public:
    TempHome();
    ~TempHome();
    TempHome(const TempHome&) = delete;
    TempHome& operator=(const TempHome&) = delete;

    QString path() const { return m_dir.path(); }
    QString file(const QString& relative) const { return m_dir.filePath(relative); }

private:
    QTemporaryDir m_dir;
    QByteArray m_old_home;
};

// Turns the automatic update check off in the Qt settings store, so that a MainWindow built by a
// test asks no update server.
void disable_automatic_update_checks();

// Whether a credential store answers (a write, read and delete round trip).
bool credential_store_available();

// The process that serves the credential store on the session bus (the gnome-keyring-daemon of
// scripts/with-keyring.sh), or 0 when there is none.
qint64 credential_store_pid();

// Stops a process (SIGSTOP): it keeps its connections but answers nothing, as a slow or hanging
// credential store does, until thaw() or the destructor continues it. A detached watchdog
// continues it after `safety_ms` all the same, should the test process die first.
class FrozenProcess {
public:
    explicit FrozenProcess(qint64 pid, int safety_ms = 30000);
    ~FrozenProcess();
    FrozenProcess(const FrozenProcess&) = delete;
    FrozenProcess& operator=(const FrozenProcess&) = delete;

    bool is_frozen() const { return m_frozen; }
    void thaw();

private:
    qint64 m_pid;
    bool m_frozen = false;
};

// Delivers the events already posted to this thread: queued calls and queued signals.
void deliver_posted_events();

// Waits (bounded) until no background job (BackgroundTask) of `owner` or of its children runs any
// more, then delivers what they posted. Whatever has not arrived then never will: a check that
// nothing arrived needs no fixed pause after it.
bool settle_background_jobs(const QObject& owner, int timeout_ms = 30000);

// Whether the thread `tid` of this process sleeps on a lock or a condition variable (a futex), as
// a thread that waits for its turn does.
bool thread_sleeps_on_lock(pid_t tid);

// Files of this process cannot grow past `bytes` while it exists: writes beyond fail with EFBIG,
// as on a full disk (RLIMIT_FSIZE, with SIGXFSZ ignored). No root needed.
class FileSizeLimit {
public:
    explicit FileSizeLimit(quint64 bytes);
    ~FileSizeLimit();
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
    quint64 m_old_soft = 0;
    void (*m_old_handler)(int) = nullptr;
};

// Collects the messages logged through Qt while it exists (and still prints them).
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;
    QStringList lines() const;
};

QByteArray read_file(const QString& path);
void write_file(const QString& path, const QByteArray& data);
