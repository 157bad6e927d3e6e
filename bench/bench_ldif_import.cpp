// Applies an LDIF file the way the import dialog does when ldapmodify is missing: the internal
// path, record by record through the client's writes.
//
//   bench_ldif_import URI BIND_DN PASSWORD_FILE LDIF_FILE
//
// Output (one line on stdout): seconds=<s> entries=<n> peak_rss_kb=<kb>

#include "bench_common.h"
#include "ldap/client.h"
#include "ldap/ldif_import.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QLoggingCategory>

#include <sys/resource.h>

#include <cstdio>
#include <exception>

int main(int argc, char* argv[]) {
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() != 5) {
        std::fprintf(stderr, "usage: %s URI BIND_DN PASSWORD_FILE LDIF_FILE\n", argv[0]);
        return 2;
    }
    const std::optional<ConnectionParams> connection = bench_connection_params(args);
    if (!connection)
        return 2;
    ConnectionParams params = *connection;
    try {
        QElapsedTimer timer;
        timer.start();
        LDAPClient client(params);
        LdifImporter importer(client);
        importer.use_command = false;
        const auto [ok, messages] = importer.import_ldif(args[4]);
        const double seconds = double(timer.nsecsElapsed()) / 1e9;
        if (!ok) {
            std::fprintf(stderr, "%s\n", qPrintable(messages.right(2000)));
            return 1;
        }
        rusage usage{};
        getrusage(RUSAGE_SELF, &usage);
        std::printf("seconds=%.6f entries=%lld peak_rss_kb=%ld\n", seconds,
                    static_cast<long long>(messages.count(QLatin1Char('\n')) + 1), usage.ru_maxrss);
    } catch (const LDAPError& e) {
        std::fprintf(stderr, "%s\n", qPrintable(e.message()));
        return 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return 0;
}
