// Exports a whole directory as LDIF the way the export dialog does for "Gesamter Teilbaum:" with
// its default options: streamed to the file, without operational attributes.
//
//   bench_ldif_export URI BIND_DN PASSWORD_FILE BASE_DN OUTPUT_FILE
//
// Output (one line on stdout): seconds=<s> entries=<n> peak_rss_kb=<kb>

#include "bench_common.h"
#include "ldap/client.h"
#include "ldap/entry_export.h"

#include <QCoreApplication>
#include <QElapsedTimer>

#include <sys/resource.h>

#include <cstdio>
#include <exception>

int main(int argc, char* argv[]) {
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() != 6) {
        std::fprintf(stderr, "usage: %s URI BIND_DN PASSWORD_FILE BASE_DN OUTPUT_FILE\n", argv[0]);
        return 2;
    }
    const std::optional<ConnectionParams> connection = bench_connection_params(args);
    if (!connection)
        return 2;
    ConnectionParams params = *connection;
    params.base_dn = args[4];
    try {
        QElapsedTimer timer;
        timer.start();
        LDAPClient client(params);
        const qsizetype count = export_subtree_ldif(client, params.base_dn, LdifExportOptions(), args[5]);
        const double seconds = double(timer.nsecsElapsed()) / 1e9;
        rusage usage{};
        getrusage(RUSAGE_SELF, &usage);
        std::printf("seconds=%.6f entries=%lld peak_rss_kb=%ld\n", seconds, static_cast<long long>(count),
                    usage.ru_maxrss);
    } catch (const LDAPError& e) {
        std::fprintf(stderr, "%s\n", qPrintable(e.message()));
        return 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return 0;
}
