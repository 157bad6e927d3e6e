// Loads a whole directory the way the main window's tree load does: connect and bind, one subtree
// search of everything below the base DN with all user and operational attributes, then the entry
// tree. Prints the time from connect to finished tree and the process's peak memory.
//
//   bench_client_search URI BIND_DN PASSWORD_FILE BASE_DN
//
// Output (one line on stdout): seconds=<s> entries=<n> roots=<n> peak_rss_kb=<kb>

#include "bench_common.h"
#include "ldap/client.h"
#include "ldap/models.h"

#include <QCoreApplication>
#include <QElapsedTimer>

#include <sys/resource.h>

#include <cstdio>
#include <exception>

int main(int argc, char* argv[]) {
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() != 5) {
        std::fprintf(stderr, "usage: %s URI BIND_DN PASSWORD_FILE BASE_DN\n", argv[0]);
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
        QList<EntryRecord> results = client.search();
        const qsizetype count = results.size();
        LDAPTree tree(params.base_dn);
        tree.build_from_ldap_results(std::move(results));
        const double seconds = double(timer.nsecsElapsed()) / 1e9;

        if (tree.entries_by_dn.size() != count) {
            std::fprintf(stderr, "tree holds %lld of %lld entries\n",
                         static_cast<long long>(tree.entries_by_dn.size()), static_cast<long long>(count));
            return 1;
        }
        rusage usage{};
        getrusage(RUSAGE_SELF, &usage);
        std::printf("seconds=%.6f entries=%lld roots=%lld peak_rss_kb=%ld\n", seconds,
                    static_cast<long long>(count), static_cast<long long>(tree.root_entries.size()),
                    usage.ru_maxrss);
        std::fflush(stdout);
    } catch (const LDAPAuthenticationError& e) {
        std::fprintf(stderr, "%s\n", qPrintable(e.message()));
        return 1;
    } catch (const LDAPConnectionError& e) {
        std::fprintf(stderr, "%s\n", qPrintable(e.message()));
        return 1;
    } catch (const LDAPError& e) {
        std::fprintf(stderr, "%s\n", qPrintable(e.message()));
        return 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return 0;
}
