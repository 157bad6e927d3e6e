#pragma once

// What the test servers (slapd, the SMTP and HTTPS servers) share: their child process, the
// command-line tools they run, free ports and freezing a process.

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <memory>

// A server run as a child process of the test. It dies with the test process, even a crashed one
// (parent-death signal), and stop() or the destructor ends it: SIGTERM, then SIGKILL after 5 s.
class ServerProcess {
public:
    ServerProcess() = default;
    ~ServerProcess();
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    // Starts `program`. Its output (both channels) is appended to `log_file`; with no log file it
    // is kept for output() instead. False with error() set when it does not start.
    bool start(const QString& program, const QStringList& arguments, const QString& log_file = {});
    void stop();
    // SIGKILL, as a crash: no orderly shutdown. True once the process has ended.
    bool kill();
    bool is_running() const;
    qint64 pid() const;
    QString error() const { return m_error; }
    // What arrived on its output since the last call (only without a log file); waits up to
    // `timeout_ms` for something to arrive.
    QByteArray output(int timeout_ms = 0);
    // What it wrote to standard error so far (only without a log file).
    QString error_output();

    // SIGSTOP: the server keeps its connections but answers nothing until thaw(). Returns once
    // every thread of it has stopped, so that no request sent afterwards is answered.
    bool freeze();
    bool thaw();

private:
    std::unique_ptr<QProcess> m_process;
    QString m_error;
};

// Stops a process with SIGSTOP and waits (bounded) until every thread of it has stopped.
bool freeze_process(qint64 pid);
bool thaw_process(qint64 pid);

// Waits (bounded) until a connection to `port` on 127.0.0.1 holds bytes its server has not read:
// a request that reached a frozen server.
bool wait_for_unread_request(int port, int timeout_ms = 10000);

// A program found on PATH or in the sbin directories (slapd), or an empty text.
QString find_tool(const QString& name);

// A TCP port on 127.0.0.1 that was free at the time of the call; 0 when none could be had.
int free_port();

// A port on 127.0.0.1 where nothing listens for the object's lifetime: the port stays bound (without
// listening), so a connection is refused and no other test process can take it meanwhile.
class RefusingPort {
public:
    RefusingPort();
    ~RefusingPort();
    RefusingPort(const RefusingPort&) = delete;
    RefusingPort& operator=(const RefusingPort&) = delete;
    int port() const { return m_port; }

private:
    int m_socket = -1;
    int m_port = 0;
};

// One run of a command-line tool to its end.
struct ToolRun {
    bool ok = false; // started, exited normally with 0 within the time-out
    QByteArray output;
    QByteArray error_output;
    // The tool and what it said on standard error, for a failure message.
    QString failure() const;
    QString program;
};
ToolRun run_tool(const QString& program, const QStringList& arguments, const QByteArray& input = {},
                 int timeout_ms = 60000);
