#pragma once

// What every benchmark program reads from its command line: the server, the bind DN and the file
// holding the password (as `ldapsearch -y` reads it, so that no password stands on a command line).

#include "ldap/entry_record.h"
#include "utils/process_signals.h"

#include <QFile>
#include <QStringList>

#include <cstdio>
#include <optional>

// Connection parameters from the arguments URI BIND_DN PASSWORD_FILE (args[1] to args[3]), with
// a generous time-out; nothing (and a message on standard error) when the file cannot be read.
// Like the program, a benchmark lives on when a server closes a connection it writes to (the
// dashboard's at the end of a run): SIGPIPE is ignored from here on.
inline std::optional<ConnectionParams> bench_connection_params(const QStringList& args) {
    ignore_broken_pipe_signal();
    QFile password_file(args.value(3));
    if (!password_file.open(QIODevice::ReadOnly)) {
        std::fprintf(stderr, "cannot read %s\n", qPrintable(args.value(3)));
        return std::nullopt;
    }
    ConnectionParams params;
    params.server = args.value(1);
    params.username = args.value(2);
    params.password = QString::fromUtf8(password_file.readAll());
    params.timeout = 300;
    return params;
}
