#pragma once

// Process-wide signal set-up, done first thing at start-up (main).

#include <functional>

// Ignores SIGPIPE for the whole process: a peer that closed a connection (a plain LDAP port
// answering a TLS handshake, a server going away) then gives the writer an EPIPE error instead
// of ending the program. A handler someone else installed is left alone. Idempotent.
void ignore_broken_pipe_signal();

// Ends the program in order on SIGTERM, SIGINT and SIGHUP instead of dying on the spot. The first
// such signal is recorded (termination_signal()) and `request_exit` is called with it on the
// thread that installed the handlers, through that thread's event loop (needs a
// QCoreApplication). Work that holds that thread for long (the command path of the LDIF import)
// polls termination_signal(), stops its child processes and returns, so the request is served
// soon. A second signal before the program has ended ends it at once with 128 + the signal.
// Call once.
void install_termination_handlers(std::function<void(int signal)> request_exit);

// The signal that asked the program to end, or 0.
int termination_signal();
