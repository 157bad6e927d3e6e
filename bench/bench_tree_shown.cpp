// The main window's tree on a whole directory: connect and load the tree exactly as the window
// does (the paged subtree search, the tree's store, the tree shown), offscreen.
// Prints the time from connect to filled tree and the process's peak memory.
//
//   bench_tree_shown URI BIND_DN PASSWORD_FILE BASE_DN [--detail]
//
// Output (one line on stdout): seconds=<s> entries=<n> items=<n> peak_rss_kb=<kb> gui_stall_ms=<ms>
// gui_stall_ms is the longest gap between two ticks of a 10 ms timer on the GUI thread from the
// connect to the shown tree: how long the window stopped answering.
// With --detail, lines "<step> <milliseconds>" on standard error for the steps after it: a one-user
// search while the dashboard counts, reload,
// DN lookups, locating an entry, quick filter and its end, disconnect.

#include "bench_common.h"
#include "ldap/client.h"
#include "ui/directory_view.h"
#include "ui/ldap_tree_widget.h"
#include "ui/main_window.h"
#include "ui/prompts.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QLoggingCategory>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTimer>

#include <sys/resource.h>

#include <algorithm>
#include <cstdio>

namespace {

double ms(QElapsedTimer& timer) {
    const double result = double(timer.nsecsElapsed()) / 1e6;
    timer.restart();
    return result;
}

void detail(const char* step, double milliseconds) {
    std::fprintf(stderr, "%-40s %10.1f ms\n", step, milliseconds);
}

} // namespace

int main(int argc, char* argv[]) {
    // The window keeps per-user state; none of it belongs in the real home directory.
    QTemporaryDir home;
    qputenv("HOME", home.path().toUtf8());
    qputenv("XDG_CONFIG_HOME", QByteArray());
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QLoggingCategory::setFilterRules(QStringLiteral("*.info=false"));
    const QStringList args = app.arguments();
    if (args.size() < 5) {
        std::fprintf(stderr, "usage: %s URI BIND_DN PASSWORD_FILE BASE_DN [--detail]\n", argv[0]);
        return 2;
    }
    const bool with_detail = args.contains(QStringLiteral("--detail"));
    const std::optional<ConnectionParams> connection = bench_connection_params(args);
    if (!connection)
        return 2;
    ConnectionParams params = *connection;
    params.base_dn = args[4];

    // Any message box would block: record them instead and fail.
    ScriptedPrompts prompts_seen;
    PromptsOverride override_prompts(prompts_seen);
    const auto failed = [&prompts_seen]() {
        for (const ScriptedPrompts::Call& call : prompts_seen.calls)
            std::fprintf(stderr, "%s: %s\n", qPrintable(call.title), qPrintable(call.text));
        return !prompts_seen.calls.isEmpty();
    };

    MainWindow window;
    auto* view = window.findChild<DirectoryView*>(QStringLiteral("directory_view"));
    auto* tree = window.findChild<LdapTreeWidget*>(QStringLiteral("ldap_tree"));
    window.resize(1200, 800);
    window.show();
    QCoreApplication::processEvents();

    QElapsedTimer since_tick;
    double stall_ms = 0;
    QTimer ticks;
    ticks.setInterval(10);
    QObject::connect(&ticks, &QTimer::timeout, [&] { stall_ms = std::max(stall_ms, ms(since_tick)); });

    QElapsedTimer timer;
    timer.start();
    since_tick.start();
    ticks.start();
    if (!window.connect_to_ldap(params) || failed())
        return 1;
    const double seconds = double(timer.nsecsElapsed()) / 1e9;
    stall_ms = std::max(stall_ms, ms(since_tick));
    ticks.stop();
    timer.restart();
    const int items = int(tree->entries()->store().size());

    if (with_detail) {
        // Right after connecting the dashboard counts the directory: the user's requests must not
        // wait behind it.
        if (window.client()
                ->search(QString(), QStringLiteral("(uidNumber=10001)"), QStringList{QStringLiteral("uid")})
                .size() != 1)
            return 1;
        detail("one-user search after connect", ms(timer));
        QCoreApplication::processEvents();
        detail("first paint", ms(timer));
        view->refresh_tree();
        detail("reload (search + tree)", ms(timer));
        QCoreApplication::processEvents();
        detail("paint after reload", ms(timer));

        QStringList dns;
        const QAbstractItemModel* model = tree->model();
        for (int i = 0; i < 10000; ++i) {
            QModelIndex item = model->index(0, 0);
            while (model->rowCount(item) > 0 && QRandomGenerator::global()->bounded(4) != 0)
                item = model->index(QRandomGenerator::global()->bounded(model->rowCount(item)), 0, item);
            dns.append(item.data(LdapTreeWidget::DN_ROLE).toString());
        }
        timer.restart();
        for (const QString& dn : std::as_const(dns))
            if (!tree->find_item(dn).isValid())
                return 1;
        detail("10000 DN lookups", ms(timer));

        view->locate_and_select_entry(dns.last());
        detail("locate_and_select_entry", ms(timer));
        window.filter_search(QStringLiteral("(objectClass=groupOfNames)"));
        detail("quick filter (groups)", ms(timer));
        window.clear_search();
        detail("end of quick filter (reload, restore)", ms(timer));
        window.disconnect();
        detail("disconnect (tree cleared)", ms(timer));
        if (failed())
            return 1;
    }

    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    std::printf("seconds=%.6f entries=%d items=%d peak_rss_kb=%ld gui_stall_ms=%.1f\n", seconds, items, items,
                usage.ru_maxrss, stall_ms);
    std::fflush(stdout);
    return 0;
}
