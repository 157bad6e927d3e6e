#pragma once

// Process-wide signal set-up, done first thing at start-up (main) before any socket is written.

// Ignores SIGPIPE for the whole process: a peer that closed a connection (a plain LDAP port
// answering a TLS handshake, a server going away) then gives the writer an EPIPE error instead
// of ending the program. A handler someone else installed is left alone. Idempotent.
void ignore_broken_pipe_signal();
