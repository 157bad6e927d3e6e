/*
 * Checks version parsing and comparison on plain strings, and the update check against a local
 * HTTPS server that answers from JSON route tables. A sources row supplies the routes, the
 * installed version, the expected result and the requests the server should have seen. The test
 * loads the routes first, then points a fresh checker at the server, runs the check and compares
 * both the result and the recorded requests. The server is shared by all slots, so a slot that
 * runs a check has to set its own routes beforehand.
 */
#include "updater/version.h"
#include "updater/version_checker.h"

#include "support/https_server.h"
#include "support/test_env.h"

#include <QJsonDocument>
#include <QTest>

namespace {

const QString UPDATE_PATH = QStringLiteral("/software/quorvia/api/update.php");
const QString WEBSITE_PATH = QStringLiteral("/software/quorvia/api/version.php");
const QString GITHUB_PATH = QStringLiteral("/repos/tallgrove/quorvia/releases/latest");
// The checker is given "1.2.9" but is expected to send "v1.2.9". The version is fixed in the text,
// so rows with another installed version cannot use this constant.
const QString CHECK_QUERY = UPDATE_PATH + QStringLiteral("?action=check&current_version=v1.2.9");
const QString DOWNLOAD_QUERY = UPDATE_PATH + QStringLiteral("?action=download&platform=auto");

// Route tables are written with single quotes (moc cannot read raw strings with quotes).
QJsonObject routes_from(QByteArray json) {
    // Every single quote is turned, so a value cannot contain an apostrophe. An escaped one keeps
    // its backslash and becomes an escaped double quote, which lets a body hold JSON text of its
    // own.
    json.replace('\'', '"');
    QJsonObject routes = QJsonDocument::fromJson(json).object();
    // A typo in a table parses to an empty object. Without the assertion it would pass for a
    // server that knows no routes, and rows expecting no update could succeed for the wrong
    // reason.
    Q_ASSERT(!json.isEmpty() && !routes.isEmpty());
    return routes;
}

} // namespace

class TestVersionChecker : public QObject {
    Q_OBJECT

    HttpsServer m_server;

    // Returned by value, so a test can change single fields without affecting the next one.
    // Version and operating system are fixed to keep the results independent of the machine
    // running the test.
    VersionChecker checker() {
        VersionChecker checker;
        checker.update_api = m_server.url(UPDATE_PATH);
        checker.github_api = m_server.url(GITHUB_PATH);
        checker.website_api = m_server.url(WEBSITE_PATH);
        checker.current_version = QStringLiteral("1.2.9");
        checker.os_name = QStringLiteral("linux");
        // Has to stay shorter than the delays in the row with slow answers, or those answers would
        // arrive in time.
        checker.timeout = std::chrono::milliseconds(1500);
        return checker;
    }

private slots:
    void initTestCase() {
        QUORVIA_REQUIRE_HTTPS_SERVER(m_server);
        m_server.trust_ca();
    }

    void comparison_data() {
        QTest::addColumn<QString>("a");
        QTest::addColumn<QString>("b");
        QTest::addColumn<int>("expected");
        // Components compare as numbers: as text "1.10" would sort before "1.9", but 10 is greater
        // than 9.
        QTest::newRow("minor numeric") << "1.10"
                                       << "1.9" << 1;
        QTest::newRow("patch numeric") << "1.2.10"
                                       << "1.2.9" << 1;
        // A missing component counts as zero, so the two are equal and neither is an update for
        // the other.
        QTest::newRow("trailing zero") << "1.3"
                                       << "1.3.0" << 0;
        QTest::newRow("leading v") << "v1.3.0"
                                   << "1.3.0" << 0;
        QTest::newRow("older") << "1.2.8"
                               << "1.2.9" << -1;
        // A pre-release sorts below the release with the same numbers. The numbers are compared
        // first, though, which is why 2.0rc1 still beats 1.9.9 in the next row.
        QTest::newRow("rc before release") << "2.0rc1"
                                           << "2.0" << -1;
        QTest::newRow("rc after previous") << "2.0rc1"
                                           << "1.9.9" << 1;
        // The stage decides before its counter: a3 is below b1 although 3 is greater than 1.
        QTest::newRow("alpha before beta") << "2.0a3"
                                           << "2.0b1" << -1;
        QTest::newRow("beta before rc") << "2.0b2"
                                        << "2.0rc1" << -1;
        // The counter is numeric too; as text "rc10" would come before "rc2".
        QTest::newRow("rc numbers") << "2.0rc2"
                                    << "2.0rc10" << -1;
        QTest::newRow("spelled out") << "2.0-beta.2"
                                     << "2.0b2" << 0;
    }
    void comparison() {
        QFETCH(QString, a);
        QFETCH(QString, b);
        QFETCH(int, expected);
        const auto left = parse_version(a);
        const auto right = parse_version(b);
        // Both are dereferenced below, and a failing QVERIFY leaves the function before that
        // happens.
        QVERIFY(left && right);
        QCOMPARE(compare_versions(*left, *right), expected);
        // Swapping the operands must flip the sign exactly, so the result has to be -1, 0 or 1 and
        // not just any negative or positive number.
        QCOMPARE(compare_versions(*right, *left), -expected);
        QCOMPARE(is_newer_version(a, b), expected > 0);
    }

    void invalid_versions_data() {
        QTest::addColumn<QString>("text");
        // The text doubles as the row name. Covered are empty input, no number, an empty component
        // in the middle or at the end, a doubled v, an unknown suffix and an inner space. The last
        // one, 99999999999, exceeds 2147483647, the largest signed 32-bit value.
        for (const char* text : {"", "abc", "1..2", "1.2.", "vv1.2", "1.2.3-foo", "1.2 3", "99999999999.1"})
            QTest::newRow(text) << QString::fromLatin1(text);
    }
    void invalid_versions() {
        QFETCH(QString, text);
        QVERIFY(!parse_version(text));
        // Unreadable text gives an empty result from parse_version but an exception from
        // is_newer_version, so callers of the latter must be ready for it. "1.0" is readable,
        // which leaves the first argument as the cause.
        QVERIFY_THROWS_EXCEPTION(std::invalid_argument, is_newer_version(text, QStringLiteral("1.0")));
    }

    // The sources in order; every failure and every "nothing newer" falls through to the next.
    void sources_data() {
        QTest::addColumn<QByteArray>("routes");
        QTest::addColumn<QString>("current");
        QTest::addColumn<QString>("version"); // empty: no update
        QTest::addColumn<QString>("source");  // key that tells which source answered
        QTest::addColumn<QStringList>("asked");

        const QString check = CHECK_QUERY, download = DOWNLOAD_QUERY;
        // "vv1.3.0" must come out as "1.3.0" although parse_version rejects a doubled v, so the
        // prefix has to be gone before parsing. The downloads are a second request to the same
        // API, and GitHub is not asked any more.
        QTest::newRow("update api")
            << QByteArray("{'" + check.toUtf8() +
                          "': {'json': {'has_update': true, 'latest_version': 'vv1.3.0'}},"
                          "                             '" +
                          download.toUtf8() +
                          "': {'json': {'all_downloads': {'linux_deb': 'https://x/q.deb'}}}}")
            << "1.2.9"
            << "1.3.0"
            << "all_downloads" << QStringList{check, download};
        // A "no" from the first source does not end the check. No download request is made, since
        // the update API named nothing newer.
        QTest::newRow("update api says no, github yes")
            << QByteArray(
                   "{'" + check.toUtf8() +
                   "': {'json': {'has_update': false}},"
                   "                             '" +
                   GITHUB_PATH.toUtf8() +
                   "': {'json': {'tag_name': 'v1.3.0', 'body': 'Neu',"
                   "                                'published_at': '2026-03-01T10:00:00Z', 'assets': []}}}")
            << "1.2.9"
            << "1.3.0"
            << "published_at" << QStringList{check, GITHUB_PATH};
        // The has_update flag alone is not enough: 1.2.0 is below the installed 1.2.9. GitHub has
        // no route here, and the website's 1.2.9 is equal, so nothing is reported after all three
        // were asked.
        QTest::newRow("update api offers a downgrade")
            << QByteArray("{'" + check.toUtf8() +
                          "': {'json': {'has_update': true, 'latest_version': '1.2.0'}},"
                          "                             '" +
                          WEBSITE_PATH.toUtf8() + "': {'json': {'latest_version': '1.2.9'}}}")
            << "1.2.9"
            << ""
            << "" << QStringList{check, GITHUB_PATH, WEBSITE_PATH};
        // The server error and the equal v1.2.9 both lead on to the website, where 1.4 wins
        // because 4 is greater than 2. The version is reported as "1.4", without a padded zero.
        QTest::newRow("github same version, website newer")
            << QByteArray("{'" + UPDATE_PATH.toUtf8() +
                          "': {'status': 500, 'body': 'kaputt'},"
                          "                             '" +
                          GITHUB_PATH.toUtf8() +
                          "': {'json': {'tag_name': 'v1.2.9'}},"
                          "                             '" +
                          WEBSITE_PATH.toUtf8() + "': {'json': {'latest_version': '1.4'}}}")
            << "1.2.9"
            << "1.4"
            << "release_notes" << QStringList{check, GITHUB_PATH, WEBSITE_PATH};
        // The list of requests stays empty because the check query would carry v1.3.0 here, not
        // the v1.2.9 built into the constant.
        QTest::newRow("website 1.3 is not newer than 1.3.0")
            << QByteArray("{'" + WEBSITE_PATH.toUtf8() + "': {'json': {'latest_version': '1.3'}}}") << "1.3.0"
            << ""
            << "" << QStringList();
        // Neither JSON cut off in the middle of "true" nor an answer of size 3000000 may end the
        // check.
        QTest::newRow("malformed json, huge answer, then website")
            << QByteArray("{'" + UPDATE_PATH.toUtf8() +
                          "': {'body': '{\\'has_update\\': tru'},"
                          "                             '" +
                          GITHUB_PATH.toUtf8() +
                          "': {'size': 3000000},"
                          "                             '" +
                          WEBSITE_PATH.toUtf8() + "': {'json': {'latest_version': '1.3.0'}}}")
            << "1.2.9"
            << "1.3.0"
            << "release_notes" << QStringList{check, GITHUB_PATH, WEBSITE_PATH};
        // The tag "latest" would make is_newer_version throw. The check has to end without an
        // update instead of letting an exception out, also when the top level is an array and not
        // an object.
        QTest::newRow("missing key, unreadable version, json array")
            << QByteArray("{'" + check.toUtf8() +
                          "': {'json': {'has_update': true}},"
                          "                             '" +
                          GITHUB_PATH.toUtf8() +
                          "': {'json': {'tag_name': 'latest'}},"
                          "                             '" +
                          WEBSITE_PATH.toUtf8() + "': {'json': ['1.3.0']}}")
            << "1.2.9"
            << ""
            << "" << QStringList{check, GITHUB_PATH, WEBSITE_PATH};
        // The stalled answer names v9.0, far above 1.2.9, so accepting it would show up as an
        // update. The website announces 400 bytes but its body is only "{}".
        QTest::newRow("slow, stalled and short answers time out or fail")
            << QByteArray("{'" + UPDATE_PATH.toUtf8() +
                          "': {'json': {'has_update': true}, 'delay': 4},"
                          "                             '" +
                          GITHUB_PATH.toUtf8() +
                          "': {'body': '{\\'tag_name\\': \\'v9.0\\'}', 'stall_after': 5, 'delay': 4},"
                          "                             '" +
                          WEBSITE_PATH.toUtf8() + "': {'body': '{}', 'content_length': 400}}")
            << "1.2.9"
            << ""
            << "" << QStringList{check, GITHUB_PATH, WEBSITE_PATH};
    }
    void sources() {
        QFETCH(QByteArray, routes);
        QFETCH(QString, current);
        QFETCH(QString, version);
        QFETCH(QString, source);
        QFETCH(QStringList, asked);
        m_server.set_routes(routes_from(routes));
        // The local variable hides the method of the same name already in its own initializer,
        // hence the explicit this.
        VersionChecker checker = this->checker();
        checker.current_version = current;

        const auto info = checker.check_for_updates();
        QCOMPARE(info.has_value(), !version.isEmpty());
        if (info) {
            QCOMPARE(info->value("version").toString(), version);
            // The version alone would not tell the sources apart, so a key typical of the expected
            // one must be present. On failure the message lists the keys found.
            QVERIFY2(info->contains(source), qPrintable(info->keys().join(',')));
        }
        // An empty list means the requests are not checked, not that none were made.
        if (!asked.isEmpty())
            QCOMPARE(m_server.requests(), asked);
    }

    void update_api_result_and_github_assets() {
        m_server.set_routes(routes_from("{'" + CHECK_QUERY.toUtf8() +
                                        "': {'json': {'has_update': true, 'latest_version': 'v1.3.0'}},"
                                        "            '" +
                                        DOWNLOAD_QUERY.toUtf8() + "': {'json': {}}}"));
        auto info = checker().check_for_updates(true);
        QVERIFY(info);
        // The whole map is compared, so an extra key fails as well. The check answer has no notes
        // and the download answer is empty: a default text and an empty map take their places, and
        // neither key is left out.
        QCOMPARE(*info,
                 (QVariantMap{{"version", "1.3.0"},
                              {"release_notes", "Neue Version verfügbar - siehe Changelog für Details"},
                              {"all_downloads", QVariantMap()}}));

        // The update API has no route now, so the result comes from GitHub. The .deb does not have
        // "linux" in its name, so a Linux package cannot be recognised by the system name alone.
        m_server.set_routes(routes_from(
            "{'" + GITHUB_PATH.toUtf8() +
            "': {'json': {'tag_name': 'v1.3.0',"
            "            'body': 'Fehler behoben', 'published_at': '2026-03-01T10:00:00Z', 'assets': ["
            "              {'name': 'Quorvia-Windows-x64.zip', 'browser_download_url': 'https://x/w.zip'},"
            "              {'name': 'quorvia-linux-x64.tar.gz', 'browser_download_url': "
            "'https://x/l.tar.gz'},"
            "              {'name': 'quorvia-macos-arm64.dmg', 'browser_download_url': 'https://x/m.dmg'},"
            "              {'name': 'quorvia_1.3.0_amd64.deb', 'browser_download_url': "
            "'https://x/q.deb'}]}}}"));
        info = checker().check_for_updates();
        QVERIFY(info);
        QCOMPARE(info->value("release_notes").toString(), QStringLiteral("Fehler behoben"));
        QCOMPARE(info->value("published_at").toString(), QStringLiteral("2026-03-01T10:00:00Z"));
        QStringList names;
        for (const QVariant& asset : info->value("assets").toList())
            names << asset.toMap().value("name").toString();
        // The order of the release's asset list is kept.
        QCOMPARE(names, (QStringList{"quorvia-linux-x64.tar.gz", "quorvia_1.3.0_amd64.deb"}));

        // The routes set above still apply. The asset name spells Windows with a capital W while
        // os_name is lower case.
        VersionChecker windows = checker();
        windows.os_name = QStringLiteral("windows");
        QCOMPARE(windows.check_for_updates()->value("assets").toList().size(), 1);
        VersionChecker other = checker();
        // An update without a matching asset is still reported, with an empty list.
        other.os_name = QStringLiteral("freebsd");
        info = other.check_for_updates();
        QVERIFY(info);
        QVERIFY(info->value("assets").toList().isEmpty());
    }

    // Nobody answers: the caller learns that the check failed, not that nothing is newer.
    void unreachable_sources_and_plain_http() {
        m_server.set_routes({});
        VersionChecker checker = this->checker();
        // The address is refused for its scheme before anything is sent, which is why the request
        // list below contains only the website.
        checker.update_api = m_server.url(UPDATE_PATH).replace("https://", "http://");
        // Port 1 on the loopback address normally has no listener, so the connection is refused at
        // once.
        checker.github_api = QStringLiteral("https://127.0.0.1:1/repos/x/y/releases/latest");
        QVERIFY(!checker.check_for_updates());
        QVERIFY(checker.last_check_failed());
        // One entry per source, in the order they were asked.
        QCOMPARE(checker.last_failures().size(), 3);
        QVERIFY2(
            checker.last_failures().at(0).startsWith("Update API Fehler: Nur HTTPS-Adressen sind erlaubt"),
            qPrintable(checker.last_failures().at(0)));
        QCOMPARE(m_server.requests(), QStringList{WEBSITE_PATH});

        // One readable answer is enough for the check to count as done, although the other two
        // sources still fail. 1.0 is older than 1.2.9, so there is no update, and the failure
        // state of the earlier run must be cleared on the same object.
        m_server.set_routes(
            routes_from("{'" + WEBSITE_PATH.toUtf8() + "': {'json': {'latest_version': '1.0'}}}"));
        QVERIFY(!checker.check_for_updates());
        QVERIFY(!checker.last_check_failed());
    }
};

// Runs with a QCoreApplication, so no display is needed. The moc include below is required because
// the Q_OBJECT class is defined in a .cpp file.
QTEST_GUILESS_MAIN(TestVersionChecker)
#include "test_version_checker.moc"
