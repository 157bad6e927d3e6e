/*
 * Runs one external program to its end, blocking the calling thread, and turns a failed start, a
 * time-out or an exit into a CommandResult.
 */
#include "updater/command_runner.h"

#include <QProcess>

#include <unistd.h>

CommandResult SystemCommandRunner::run(const QString& program, const QStringList& arguments) {
    CommandResult result;
    QProcess process;
    process.setProgram(program);
    process.setArguments(arguments);
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.setStandardInputFile(QProcess::nullDevice());
    process.setChildProcessModifier([] { ::setsid(); });
    process.start();
    if (!process.waitForStarted()) {
        result.output = process.errorString().toUtf8();
        return result;
    }
    result.started = true;
    if (!process.waitForFinished(m_timeout_ms)) {
        result.timed_out = true;
        process.kill();
        process.waitForFinished(5000);
    }
    result.output = process.readAll();
    // A program ended by a signal, as after the kill above, has no exit code and is reported as
    // -1.
    result.exit_code = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    return result;
}
