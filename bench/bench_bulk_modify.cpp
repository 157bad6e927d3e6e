// The bulk operations' worker replacing one attribute on every listed entry, with the audit log
// recording each change as the program does.
//
//   bench_bulk_modify URI BIND_DN PASSWORD_FILE DN_FILE ATTRIBUTE VALUE HOME_DIR
//
// DN_FILE holds one DN per line. HOME_DIR is the home whose audit log records the run (kept between
// runs, so later runs write into a full log as a long-used installation does).
// Output (one line on stdout): seconds=<s> entries=<n> peak_rss_kb=<kb>

#include "bench_common.h"
#include "ldap/client.h"
#include "stores/audit_log.h"
#include "ui/bulk_operations_dialog.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>

#include <sys/resource.h>

#include <cstdio>
#include <exception>

int main(int argc, char* argv[]) {
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() != 8) {
        std::fprintf(stderr, "usage: %s URI BIND_DN PASSWORD_FILE DN_FILE ATTRIBUTE VALUE HOME_DIR\n",
                     argv[0]);
        return 2;
    }
    const std::optional<ConnectionParams> params = bench_connection_params(args);
    if (!params)
        return 2;
    QFile dn_file(args[4]);
    if (!dn_file.open(QIODevice::ReadOnly)) {
        std::fprintf(stderr, "cannot read %s\n", qPrintable(args[4]));
        return 2;
    }
    QStringList dns;
    for (const QByteArray& line : dn_file.readAll().split('\n'))
        if (!line.trimmed().isEmpty())
            dns << QString::fromUtf8(line.trimmed());
    qputenv("HOME", args[7].toUtf8());
    install_audit_log();

    try {
        QElapsedTimer timer;
        timer.start();
        auto client = std::make_shared<LDAPClient>(*params);
        BulkOperationWorker::Parameters parameters;
        parameters.attribute = args[5];
        parameters.action = QStringLiteral("replace");
        parameters.value = args[6];
        BulkOperationWorker worker(client, dns, QStringLiteral("modify"), parameters);
        int ok = 0;
        QString summary;
        QEventLoop loop;
        QObject::connect(&worker, &BulkOperationWorker::entry_processed,
                         [&ok](const QString&, bool success, const QString&) { ok += success ? 1 : 0; });
        QObject::connect(&worker, &BulkOperationWorker::finished, [&](bool, const QString& text) {
            summary = text;
            loop.quit();
        });
        worker.start();
        loop.exec();
        const double seconds = double(timer.nsecsElapsed()) / 1e9;
        if (ok != dns.size()) {
            std::fprintf(stderr, "%s\n", qPrintable(summary));
            return 1;
        }
        if (get_audit_logger().count() < qMin<qsizetype>(dns.size(), AuditLogger::MAX_LOG_ENTRIES)) {
            std::fprintf(stderr, "audit log holds %lld records\n",
                         static_cast<long long>(get_audit_logger().count()));
            return 1;
        }
        rusage usage{};
        getrusage(RUSAGE_SELF, &usage);
        std::printf("seconds=%.6f entries=%d peak_rss_kb=%ld\n", seconds, ok, usage.ru_maxrss);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return 0;
}
