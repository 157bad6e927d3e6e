/*
 * Runs child processes for tests: servers that are started, frozen, thawed and ended, and
 * command-line tools that run to their end. A ServerProcess owns one QProcess at a time; starting
 * again ends the previous one first, and after stop() or kill() it can be started anew. Freezing
 * works by signals and is confirmed through /proc, which also shows whether a request lies unread
 * at a frozen server. Failures come back as return values, except in RefusingPort, which aborts
 * the test.
 */
#include "support/server_process.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QTcpServer>
#include <QThread>

#include <arpa/inet.h>
#include <csignal>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

ServerProcess::~ServerProcess() {
    stop();
}

bool ServerProcess::start(const QString& program, const QStringList& arguments, const QString& log_file) {
    stop();
    m_error.clear();
    m_process = std::make_unique<QProcess>();
    m_process->setProgram(program);
    m_process->setArguments(arguments);
    m_process->setStandardInputFile(QProcess::nullDevice());
    if (!log_file.isEmpty()) {
        m_process->setProcessChannelMode(QProcess::MergedChannels);
        m_process->setStandardOutputFile(log_file, QIODevice::Append);
    }
    // Runs in the child between fork and exec, so it must be set before start() and may only make
    // calls allowed there. The kernel ties the signal to the thread that forked: when that thread
    // ends, the server is killed too, so call start() on a thread that outlives it.
    m_process->setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
    m_process->start();
    if (m_process->waitForStarted(10000))
        return true;
    m_error = QStringLiteral("%1 did not start: %2").arg(program, m_process->errorString());
    m_process.reset();
    return false;
}

void ServerProcess::stop() {
    if (!m_process)
        return;
    // A stopped process leaves SIGTERM pending until it continues, so without this a frozen server
    // would use up the 5 s and be killed.
    thaw();
    if (m_process->state() != QProcess::NotRunning) {
        m_process->terminate();
        if (!m_process->waitForFinished(5000)) {
            qWarning("%s did not stop within 5 s, killing it", qPrintable(m_process->program()));
            m_process->kill();
            m_process->waitForFinished(5000);
        }
    }
    m_process.reset();
}

bool ServerProcess::kill() {
    if (!is_running())
        return false;
    // SIGKILL also ends a frozen process, so no thaw() is needed. Output not yet read is lost with
    // m_process.
    m_process->kill();
    const bool ended = m_process->waitForFinished(5000);
    m_process.reset();
    return ended;
}

bool ServerProcess::is_running() const {
    return m_process && m_process->state() == QProcess::Running;
}

qint64 ServerProcess::pid() const {
    return is_running() ? m_process->processId() : 0;
}

QByteArray ServerProcess::output(int timeout_ms) {
    if (!m_process)
        return {};
    if (timeout_ms > 0 && m_process->bytesAvailable() == 0)
        m_process->waitForReadyRead(timeout_ms);
    return m_process->readAllStandardOutput();
}

QString ServerProcess::error_output() {
    return m_process ? QString::fromLocal8Bit(m_process->readAllStandardError()) : QString();
}

bool ServerProcess::freeze() {
    return is_running() && freeze_process(m_process->processId());
}

bool ServerProcess::thaw() {
    return is_running() && thaw_process(m_process->processId());
}

namespace {

// Whether every thread of the process is in the stopped state ("T" in /proc/<pid>/task/*/stat).
bool all_threads_stopped(qint64 pid) {
    const QDir tasks(QStringLiteral("/proc/%1/task").arg(pid));
    const QStringList threads = tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    if (threads.isEmpty())
        return false;
    for (const QString& thread : threads) {
        QFile stat(tasks.filePath(thread + QStringLiteral("/stat")));
        if (!stat.open(QIODevice::ReadOnly))
            continue; // the thread has ended
        // "tid (name) S ...": the state follows the last ')', as the name may hold anything.
        const QByteArray line = stat.readAll();
        // In "42 (slapd) T 1" the last ')' is at index 9, so the state letter is at 11.
        const qsizetype end_of_name = line.lastIndexOf(')');
        if (end_of_name < 0 || line.mid(end_of_name + 2, 1) != "T")
            return false;
    }
    return true;
}

} // namespace

bool freeze_process(qint64 pid) {
    // kill() with 0 or -1 would signal the test's own process group or every process it may reach.
    // ServerProcess::pid() gives 0 for a server that is not running, which ends here.
    if (pid <= 0 || ::kill(pid_t(pid), SIGSTOP) != 0)
        return false;
    // kill() only queues the signal: a thread busy on another core may still answer a request
    // before it notices. The freeze counts once the last thread has stopped.
    QDeadlineTimer deadline(10000);
    while (!all_threads_stopped(pid)) {
        if (deadline.hasExpired()) {
            qWarning("process %lld did not stop within 10 s", pid);
            return false;
        }
        QThread::usleep(500);
    }
    return true;
}

bool thaw_process(qint64 pid) {
    return pid > 0 && ::kill(pid_t(pid), SIGCONT) == 0;
}

bool wait_for_unread_request(int port, int timeout_ms) {
    const auto unread = [port] {
        QFile table(QStringLiteral("/proc/net/tcp"));
        if (!table.open(QIODevice::ReadOnly))
            return false;
        table.readLine(); // header
        // "sl local_address rem_address st tx_queue:rx_queue ...", addresses as hex "0100007F:PORT".
        for (QByteArray line = table.readLine(); !line.isEmpty(); line = table.readLine()) {
            // A row "0: 0100007F:0185 0100007F:C350 01 00000000:0000002A" gives port 0x0185 = 389
            // and 0x2A = 42 unread bytes. The client's row for the same connection has 389 in
            // rem_address and does not match. Only the port is compared, not the address.
            const QList<QByteArray> fields = line.simplified().split(' ');
            if (fields.size() < 5)
                continue;
            const QList<QByteArray> local = fields[1].split(':');
            const QList<QByteArray> queues = fields[4].split(':');
            if (local.size() == 2 && queues.size() == 2 && local[1].toInt(nullptr, 16) == port &&
                queues[1].toLongLong(nullptr, 16) > 0)
                return true;
        }
        return false;
    };
    QDeadlineTimer deadline(timeout_ms);
    while (!unread()) {
        if (deadline.hasExpired())
            return false;
        QThread::msleep(2);
    }
    return true;
}

QString find_tool(const QString& name) {
    QString path = QStandardPaths::findExecutable(name);
    if (path.isEmpty())
        path = QStandardPaths::findExecutable(
            name, {QStringLiteral("/usr/sbin"), QStringLiteral("/usr/local/sbin"), QStringLiteral("/sbin")});
    return path;
}

int free_port() {
    // Port 0 lets the kernel choose. The listener closes when the function returns, so the port is
    // free for the server under test but not reserved: another process can take it first.
    QTcpServer server;
    return server.listen(QHostAddress::LocalHost, 0) ? server.serverPort() : 0;
}

RefusingPort::RefusingPort() : m_socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    // sin_port is still 0, so bind() takes a port of the kernel's choice and getsockname() reads
    // back which one. SOCK_CLOEXEC above keeps programs started meanwhile from inheriting the
    // socket and holding the port beyond this object.
    if (m_socket < 0 || ::bind(m_socket, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::getsockname(m_socket, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        qFatal("no port on 127.0.0.1 to keep closed");
    m_port = ntohs(address.sin_port);
}

RefusingPort::~RefusingPort() {
    ::close(m_socket);
}

QString ToolRun::failure() const {
    return QStringLiteral("%1 failed: %2").arg(program, QString::fromLocal8Bit(error_output));
}

ToolRun run_tool(const QString& program, const QStringList& arguments, const QByteArray& input,
                 int timeout_ms) {
    ToolRun run;
    run.program = QFileInfo(program).fileName();
    QProcess process;
    // The tool sees the end of its input at once instead of waiting for text that never comes.
    if (input.isEmpty())
        process.setStandardInputFile(QProcess::nullDevice());
    process.start(program, arguments);
    if (!process.waitForStarted(10000)) {
        run.error_output = process.errorString().toLocal8Bit();
        return run;
    }
    if (!input.isEmpty()) {
        process.write(input);
        process.closeWriteChannel();
    }
    const bool finished = process.waitForFinished(timeout_ms);
    if (!finished) {
        // Output written before the kill is still collected below. `finished` keeps its value, so
        // ok stays false however the kill goes.
        process.kill();
        process.waitForFinished(5000);
    }
    run.output = process.readAllStandardOutput();
    run.error_output = process.readAllStandardError();
    if (!finished)
        run.error_output += "\n(no end within the time-out)";
    run.ok = finished && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
    return run;
}
