#pragma once

// Runs the system package installer. A seam: tests install a runner that records the command
// instead of running sudo.

#include <QByteArray>
#include <QString>
#include <QStringList>

struct CommandResult {
    bool started = false;
    bool timed_out = false;
    int exit_code = -1;
    // Standard output and error together.
    QByteArray output;
};

class CommandRunner {
public:
    virtual ~CommandRunner() = default;
    // Runs the program and waits for its end.
    virtual CommandResult run(const QString& program, const QStringList& arguments) = 0;
};

// Runs the program in a session of its own (no controlling terminal) with standard input at
// /dev/null, so sudo fails at once instead of waiting for a password on the terminal that
// started Quorvia.
class SystemCommandRunner final : public CommandRunner {
public:
    explicit SystemCommandRunner(int timeout_ms = 15 * 60 * 1000) : m_timeout_ms(timeout_ms) {}
    CommandResult run(const QString& program, const QStringList& arguments) override;

private:
    int m_timeout_ms;
};
