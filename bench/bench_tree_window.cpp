// The main window's tree on a large directory: a throw-away slapd gets N people below one unit,
// then the window connects (one subtree search + the tree), reloads, runs a quick filter and
// puts the tree back, and looks up entries by DN. The plain search with a separate client is the
// reference, so "window - search" is what the window adds.
//
//   bench_tree_window [N]      (default 100000)
//
// Output: one line per measurement on stdout, "<name> <milliseconds>", then peak_rss_kb.

#include "ldap/client.h"
#include "ui/ldap_tree_widget.h"
#include "ui/main_window.h"
#include "ui/prompts.h"

#include "support/slapd_fixture.h"
#include "support/test_env.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QRandomGenerator>

#include <sys/resource.h>

#include <cstdio>

namespace {

void report(const char* name, double ms) {
    std::printf("%-44s %10.1f ms\n", name, ms);
    std::fflush(stdout);
}

double elapsed_ms(const QElapsedTimer& timer) {
    return double(timer.nsecsElapsed()) / 1e6;
}

} // namespace

int main(int argc, char* argv[]) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const int count = argc > 1 ? QString::fromLatin1(argv[1]).toInt() : 100000;
    QLoggingCategory::setFilterRules(QStringLiteral("*.info=false"));

    TempHome home;
    SlapdFixture slapd;
    if (!SlapdFixture::available() || !slapd.start()) {
        std::fprintf(stderr, "slapd: %s\n", qPrintable(slapd.error()));
        return 1;
    }
    const QString people = QStringLiteral("ou=people,dc=example,dc=org");
    QElapsedTimer timer;
    timer.start();
    if (!slapd.add_people(people, count)) {
        std::fprintf(stderr, "add_people: %s\n", qPrintable(slapd.error()));
        return 1;
    }
    std::fprintf(stderr, "seeded %d entries in %.1f s\n", count, elapsed_ms(timer) / 1000);

    ScriptedPrompts answers;
    PromptsOverride override_prompts(answers);
    const ConnectionParams params = slapd.admin_params();

    {
        LDAPClient client(params);
        client.search(); // warm the server's caches
        timer.restart();
        const QList<EntryRecord> records = client.search();
        report("reference: client search only", elapsed_ms(timer));
        std::printf("entries %lld\n", static_cast<long long>(records.size()));
    }

    MainWindow window;
    window.resize(1200, 800);
    window.show();
    QCoreApplication::processEvents();

    timer.restart();
    if (!window.connect_to_ldap(params))
        return 1;
    report("connect + first tree load", elapsed_ms(timer));

    timer.restart();
    window.refresh_tree();
    report("reload (search + tree)", elapsed_ms(timer));
    timer.restart();
    window.refresh_tree();
    report("reload again", elapsed_ms(timer));
    timer.restart();
    QCoreApplication::processEvents();
    report("first paint after reload", elapsed_ms(timer));

    // Lookups: random DNs, all present.
    QStringList dns;
    for (int i = 0; i < 10000; ++i)
        dns.append(
            QStringLiteral("uid=user%1,%2").arg(QRandomGenerator::global()->bounded(count) + 1).arg(people));
    timer.restart();
    int found = 0;
    for (const QString& dn : std::as_const(dns))
        found += window.find_item_by_dn(dn) ? 1 : 0;
    report("10000 lookups after a load", elapsed_ms(timer));
    if (found != dns.size())
        return 1;

    // A change made outside the tree load makes the index stale: the next lookup rebuilds it.
    delete window.ldap_tree->topLevelItem(0)->child(0)->child(0);
    timer.restart();
    window.find_item_by_dn(dns.first());
    report("first lookup after an outside change", elapsed_ms(timer));
    timer.restart();
    for (const QString& dn : std::as_const(dns))
        window.find_item_by_dn(dn);
    report("10000 lookups after that", elapsed_ms(timer));
    window.refresh_tree();

    timer.restart();
    window.locate_and_select_entry(dns.last());
    report("locate_and_select_entry (in tree)", elapsed_ms(timer));

    // Quick filter and back: saving the state walks the whole tree once.
    window.find_item_by_dn(people)->setExpanded(true);
    timer.restart();
    window.filter_search(QStringLiteral("(uid=user1*)"));
    report("quick filter (uid=user1*)", elapsed_ms(timer));
    timer.restart();
    window.clear_search();
    report("end quick filter (reload + restore)", elapsed_ms(timer));

    timer.restart();
    window.disconnect();
    report("disconnect (tree cleared)", elapsed_ms(timer));

    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    std::printf("peak_rss_kb %ld\n", usage.ru_maxrss);
    slapd.stop();
    return 0;
}
