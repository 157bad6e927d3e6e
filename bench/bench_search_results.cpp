// The search dialog on a whole directory: "(objectClass=*)" with "Unbegrenzt (paginiert)", from
// the click on "Suchen" until the result table holds every entry, offscreen. Then the result
// filter over all rows, once (logged).
//
//   bench_search_results URI BIND_DN PASSWORD_FILE BASE_DN
//
// Output (one line on stdout): seconds=<s> entries=<n> filter_ms=<ms> peak_rss_kb=<kb>

#include "bench_common.h"
#include "ldap/client.h"
#include "ui/prompts.h"
#include "ui/search_dialog.h"

#include <QApplication>
#include <QComboBox>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QLabel>
#include <QLineEdit>
#include <QLoggingCategory>
#include <QPushButton>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTimer>

#include <sys/resource.h>

#include <cstdio>

int main(int argc, char* argv[]) {
    // The dialog keeps the search history; none of it belongs in the real home directory.
    QTemporaryDir home;
    qputenv("HOME", home.path().toUtf8());
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QLoggingCategory::setFilterRules(QStringLiteral("*.info=false"));
    const QStringList args = app.arguments();
    if (args.size() < 5) {
        std::fprintf(stderr, "usage: %s URI BIND_DN PASSWORD_FILE BASE_DN\n", argv[0]);
        return 2;
    }
    const std::optional<ConnectionParams> connection = bench_connection_params(args);
    if (!connection)
        return 2;
    ConnectionParams params = *connection;
    params.base_dn = args[4];

    ScriptedPrompts prompts_seen;
    PromptsOverride override_prompts(prompts_seen);
    const auto client = std::make_shared<LDAPClient>(params);

    SearchDialog dialog(nullptr, client, params.base_dn);
    dialog.resize(1200, 800);
    dialog.show();
    dialog.tabs->setCurrentIndex(1);
    dialog.filter_edit->setText(QStringLiteral("(objectClass=*)"));
    dialog.limit_combo->setCurrentIndex(dialog.limit_combo->findData(0));
    QCoreApplication::processEvents();

    QElapsedTimer timer;
    timer.start();
    QEventLoop wait;
    QObject::connect(&dialog, &SearchDialog::search_finished, &wait, &QEventLoop::quit);
    dialog.search_button->click();
    if (dialog.is_searching())
        wait.exec();
    QCoreApplication::processEvents(); // the table painted with its rows
    const double seconds = double(timer.nsecsElapsed()) / 1e9;

    timer.restart();
    // Matching nothing, every value of every row is looked at.
    dialog.result_filter_edit->setText(QStringLiteral("kein-treffer-xyz"));
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &wait, [&] {
        if (dialog.status_label->text().contains(QStringLiteral(" von ")))
            wait.quit();
    });
    poll.start(5);
    wait.exec();
    const double filter_ms = double(timer.nsecsElapsed()) / 1e6 - SearchDialog::RESULT_FILTER_DELAY_MS;

    for (const ScriptedPrompts::Call& call : prompts_seen.calls)
        std::fprintf(stderr, "%s: %s\n", qPrintable(call.title), qPrintable(call.text));
    if (!prompts_seen.calls.isEmpty())
        return 1;
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    std::printf("seconds=%.6f entries=%d filter_ms=%.1f peak_rss_kb=%ld\n", seconds, dialog.result_count(),
                filter_ms, usage.ru_maxrss);
    std::fflush(stdout);
    return 0;
}
