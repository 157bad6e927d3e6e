/*
 * Turns termination signals into an ordinary call on the event loop and silences SIGPIPE. The
 * handler records the signal in g_signal and writes one byte to the pipe g_wake; a socket notifier
 * on the read end then wakes the installing thread, which calls the exit request outside signal
 * context.
 */
#include "utils/process_signals.h"

#include <QCoreApplication>
#include <QLoggingCategory>
#include <QSocketNotifier>

#include <atomic>
#include <cerrno>
#include <csignal>

#include <fcntl.h>
#include <unistd.h>

namespace {
Q_LOGGING_CATEGORY(lc_process_signals, "utils.process_signals")

std::atomic<int> g_signal{0};
// Written by the handler, read on the installing thread: the only safe way out of a handler.
int g_wake[2] = {-1, -1};

extern "C" void on_termination_signal(int signal) {
    int none = 0;
    // The exchange succeeds only while g_signal is 0, so the first signal wins. A second one ends
    // the process here, SIGTERM (15) with status 143.
    if (!g_signal.compare_exchange_strong(none, signal))
        ::_exit(128 + signal);
    // write() may change errno, which the interrupted code could be about to read.
    const int saved_errno = errno;
    const char byte = char(signal);
    [[maybe_unused]] const ssize_t written = ::write(g_wake[1], &byte, 1);
    errno = saved_errno;
}

} // namespace

void ignore_broken_pipe_signal() {
    struct sigaction current {};
    if (::sigaction(SIGPIPE, nullptr, &current) != 0 || current.sa_handler != SIG_DFL)
        return;
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    ::sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGPIPE, &ignore, nullptr);
}

void install_termination_handlers(std::function<void(int signal)> request_exit) {
    // A second call finds g_wake filled and returns with the first set-up intact. O_NONBLOCK lets
    // the drain loop below stop at an empty pipe and keeps the handler from blocking on a full
    // one.
    if (g_wake[0] >= 0 || ::pipe2(g_wake, O_CLOEXEC | O_NONBLOCK) != 0) {
        qCCritical(lc_process_signals).noquote()
            << QStringLiteral("Signalbehandlung kann nicht eingerichtet werden");
        return;
    }
    auto* notifier = new QSocketNotifier(g_wake[0], QSocketNotifier::Read, QCoreApplication::instance());
    QObject::connect(
        notifier, &QSocketNotifier::activated, notifier, [notifier, request_exit = std::move(request_exit)] {
            char bytes[16];
            while (::read(g_wake[0], bytes, sizeof bytes) > 0) {
            }
            notifier->setEnabled(false);
            const int signal = g_signal.load();
            qCWarning(lc_process_signals).noquote()
                << QStringLiteral("Signal %1 empfangen: Programm wird geordnet beendet").arg(signal);
            request_exit(signal);
        });
    for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
        struct sigaction current {};
        // A signal ignored from the start (nohup) stays ignored.
        if (::sigaction(signal, nullptr, &current) == 0 && current.sa_handler == SIG_IGN)
            continue;
        struct sigaction handler {};
        handler.sa_handler = on_termination_signal;
        handler.sa_flags = SA_RESTART;
        ::sigemptyset(&handler.sa_mask);
        ::sigaction(signal, &handler, nullptr);
    }
}

int termination_signal() {
    return g_signal.load();
}
