/*
 * Helpers that change the surroundings of a test process and put them back, or that wait for a
 * defined state. The scoped classes change something process-wide or in another process (HOME, the
 * file size limit, the Qt message handler, a stopped process) in the constructor and undo it in
 * the destructor, so overlapping objects of one class must end in reverse order.
 */
#include "support/test_env.h"

#include "updater/update_settings.h"
#include "utils/background_task.h"
#include "utils/secret_store.h"

#include "support/server_process.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

#include <QMutex>

#include <algorithm>
#include <csignal>
#include <sys/resource.h>

// Only the exact value "true" counts; CI=1 is treated as a local run.
bool running_in_ci() {
    return qgetenv("CI") == "true";
}

TempHome::TempHome() : m_old_home(qgetenv("HOME")) {
    qputenv("HOME", m_dir.path().toUtf8());
}

TempHome::~TempHome() {
    qputenv("HOME", m_old_home);
}

void disable_automatic_update_checks() {
    update_settings::store().setValue(update_settings::AUTO_CHECK, false);
}

bool credential_store_available() {
    // The probe runs once per process and its result is kept, so a store that appears or goes away
    // later is not noticed.
    static const bool available = [] {
        if (qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"))
            return false;
        KeychainSecretStore store(3000);
        const QString key = QStringLiteral("quorvia-test-probe");
        if (!store.store(SECRET_SERVICE, key, QStringLiteral("probe")))
            return false;
        const bool readable = store.read(SECRET_SERVICE, key).secret == QStringLiteral("probe");
        store.remove(SECRET_SERVICE, key);
        return readable;
    }();
    return available;
}

qint64 credential_store_pid() {
    QProcess query;
    query.start(QStringLiteral("dbus-send"),
                {QStringLiteral("--session"), QStringLiteral("--print-reply=literal"),
                 QStringLiteral("--dest=org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
                 QStringLiteral("org.freedesktop.DBus.GetConnectionUnixProcessID"),
                 QStringLiteral("string:org.freedesktop.secrets")});
    if (!query.waitForFinished(5000) || query.exitStatus() != QProcess::NormalExit || query.exitCode() != 0)
        return 0;
    // "uint32 12345"
    const QList<QByteArray> words = query.readAllStandardOutput().simplified().split(' ');
    // The number is the last word of the reply; anything that is not a number converts to 0, the
    // same value as for no process.
    return words.isEmpty() ? 0 : words.last().toLongLong();
}

// A pid of 0 or below means there is no process to stop; to kill() such values would address whole
// process groups. The object then stays unfrozen and thaw() does nothing.
FrozenProcess::FrozenProcess(qint64 pid, int safety_ms) : m_pid(pid) {
    if (pid <= 0)
        return;
    // Detached and without the test's output pipes, so that nothing waits for it.
    QProcess watchdog;
    // Started before the freeze, so that no stopped process is left without it. The default of
    // 30000 ms becomes "sleep 30.0". It also fires while the test is still alive, so a test that
    // needs a longer freeze must pass a larger safety_ms.
    watchdog.setProgram(QStringLiteral("/bin/sh"));
    watchdog.setArguments({QStringLiteral("-c"), QStringLiteral("sleep %1; kill -CONT %2")
                                                     .arg(QString::number(safety_ms / 1000.0, 'f', 1))
                                                     .arg(pid)});
    watchdog.setStandardInputFile(QProcess::nullDevice());
    watchdog.setStandardOutputFile(QProcess::nullDevice());
    watchdog.setStandardErrorFile(QProcess::nullDevice());
    watchdog.startDetached();
    m_frozen = freeze_process(pid);
}

FrozenProcess::~FrozenProcess() {
    thaw();
}

void FrozenProcess::thaw() {
    if (m_frozen)
        thaw_process(m_pid);
    m_frozen = false;
}

void deliver_posted_events() {
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
}

bool settle_background_jobs(const QObject& owner, int timeout_ms) {
    const bool ended = QTest::qWaitFor(
        [&owner] {
            // The children are looked up anew on each check, because events run during the wait
            // and may start or delete tasks. No task at all counts as ended.
            const QList<BackgroundTask*> tasks = owner.findChildren<BackgroundTask*>();
            return std::none_of(tasks.begin(), tasks.end(),
                                [](const BackgroundTask* task) { return task->is_running(); });
        },
        timeout_ms);
    // A job posts before it ends, so everything it posted is queued by now.
    deliver_posted_events();
    return ended;
}

// The kernel's wchan entry names the function in which a thread is blocked. A thread that has
// ended has no such file, which reads as empty and gives false.
bool thread_sleeps_on_lock(pid_t tid) {
    return read_file(QStringLiteral("/proc/self/task/%1/wchan").arg(tid)).contains("futex");
}

// A file that cannot be opened and an empty one look the same to the caller.
QByteArray read_file(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return file.readAll();
}

void write_file(const QString& path, const QByteArray& data) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    if (file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        file.write(data);
}

FileSizeLimit::FileSizeLimit(quint64 bytes) {
    // Ignored before the limit is lowered, because the default action of SIGXFSZ ends the process;
    // ignored, the write fails with EFBIG instead.
    m_old_handler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit{};
    getrlimit(RLIMIT_FSIZE, &limit);
    m_old_soft = limit.rlim_cur;
    // Only the soft limit changes. An unprivileged process may raise that again up to the hard
    // limit, which the destructor relies on.
    limit.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &limit);
}

FileSizeLimit::~FileSizeLimit() {
    rlimit limit{};
    getrlimit(RLIMIT_FSIZE, &limit);
    limit.rlim_cur = m_old_soft;
    setrlimit(RLIMIT_FSIZE, &limit);
    std::signal(SIGXFSZ, m_old_handler);
}

namespace {
QMutex g_log_mutex;
QStringList g_log_lines;
QtMessageHandler g_previous_handler = nullptr;

// Runs in whichever thread logs. The lock is released before the message is passed on, so that a
// previous handler that logs or blocks does not do so while holding it.
void capture_message(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    {
        QMutexLocker lock(&g_log_mutex);
        g_log_lines << message;
    }
    if (g_previous_handler)
        g_previous_handler(type, context, message);
}
} // namespace

LogCapture::LogCapture() {
    // Held across the installation: a message from another thread waits in capture_message() until
    // g_previous_handler is set. The lines and the handler are global, so only one capture may
    // exist at a time.
    QMutexLocker lock(&g_log_mutex);
    g_log_lines.clear();
    g_previous_handler = qInstallMessageHandler(capture_message);
}

LogCapture::~LogCapture() {
    qInstallMessageHandler(g_previous_handler);
}

QStringList LogCapture::lines() const {
    QMutexLocker lock(&g_log_mutex);
    return g_log_lines;
}
