// The dashboard's and the server statistics' figures against a real slapd: counts, counts cut by
// the server's size limit, failed counts, account warnings and an unreachable server.

#include "ldap/account_rules.h"
#include "ldap/client.h"
#include "ldap/server_stats.h"

#include "support/slapd_fixture.h"
#include "support/test_env.h"

#include <QTest>

namespace {

// For loads whose progress steps a test does not check; figures() records the percentages of the
// dashboard load with a callback of its own.
const LoadProgress NO_PROGRESS = [](int, const QString&) {};

// Builds one LDIF change record that locks the account; 000001010000Z is the ppolicy value for a
// lock without an end. "replace" works whether or not the attribute is already set, and the blank
// line at the end closes the record, so dashboard_warnings() can join many of them into one input.
QString lock_ldif(const QString& dn) {
    return QStringLiteral("dn: %1\nchangetype: modify\nreplace: pwdAccountLockedTime\n"
                          "pwdAccountLockedTime: 000001010000Z\n\n")
        .arg(dn);
}

} // namespace

// All tests share one slapd, started in initTestCase() and stopped in cleanupTestCase(). Tests
// write locks, expiry days and passwords into it, so the expected counts hold only because init()
// resets the data before each test function and each data row. Every test builds its own client,
// as administrator or as the ordinary user Bob, and compares what load_dashboard() or
// load_server_stats() returns with fixed texts.
class TestServerStats : public QObject {
    Q_OBJECT

private:
    SlapdFixture m_slapd;

private slots:
    void initTestCase() { QUORVIA_REQUIRE_SLAPD(m_slapd); }
    void cleanupTestCase() { m_slapd.stop(); }
    // Qt Test does not run the test function or row when init() fails, so no figures are compared
    // against leftover data.
    void init() { QVERIFY2(m_slapd.reset_data(), qPrintable(m_slapd.error())); }

    void figures_data() {
        QTest::addColumn<bool>("as_admin");
        QTest::addColumn<QString>("base");
        QTest::addColumn<QStringList>("dashboard"); // users, groups, OUs, locked
        QTest::addColumn<QStringList>("stats");     // total, users, groups, OUs

        // The total also counts entries that are neither user, group nor OU: 9 against 2 + 2 + 3 =
        // 7.
        QTest::newRow("complete") << true << SlapdFixture::BASE_DN
                                  << QStringList{QStringLiteral("2"), QStringLiteral("2"),
                                                 QStringLiteral("3"), QStringLiteral("0")}
                                  << QStringList{QStringLiteral("9"), QStringLiteral("2"),
                                                 QStringLiteral("2"), QStringLiteral("3")};
        // dc=example,dc=com lets ordinary users see 5 entries, also through the paged search: the
        // one pass for all figures is cut, each figure read on its own is not.
        QTest::newRow("cut by the size limit")
            << false << SlapdFixture::OTHER_BASE_DN
            << QStringList{QStringLiteral("3"), QStringLiteral("2"), QStringLiteral("2"), QStringLiteral("0")}
            << QStringList{QStringLiteral("≥ 5"), QStringLiteral("3"), QStringLiteral("2"),
                           QStringLiteral("2")};
        const QString missing =
            QStringLiteral("Fehler: Die Suchbasis existiert nicht oder ist nicht lesbar (noSuchObject)");
        // A base that does not exist must show the error text in place of each figure, not a zero
        // that would pass for an empty directory.
        QTest::newRow("vanished base") << true << QStringLiteral("ou=gone,dc=example,dc=org")
                                       << QStringList{missing, missing, missing, missing}
                                       << QStringList{missing, missing, missing, missing};
    }
    void figures() {
        QFETCH(bool, as_admin);
        QFETCH(QString, base);
        QFETCH(QStringList, dashboard);
        QFETCH(QStringList, stats);
        ConnectionParams params = as_admin
                                      ? m_slapd.admin_params()
                                      : m_slapd.user_params(SlapdFixture::BOB_DN, SlapdFixture::BOB_PASSWORD);
        params.base_dn = base;
        LDAPClient client(params);

        QList<int> percents;
        // Taken right before the load, so the difference covers this load alone. It is compared
        // for the "complete" row only, because a cut pass is followed by separate reads for the
        // figures.
        const int searches = m_slapd.operations_initiated(QStringLiteral("Search"));
        const DashboardData data =
            load_dashboard(client, base, [&percents](int percent, const QString&) { percents << percent; });
        // The reachability read and one pass for all figures (the second count reads the monitor too).
        if (QByteArrayView(QTest::currentDataTag()) == "complete")
            QCOMPARE(m_slapd.operations_initiated(QStringLiteral("Search")) - searches, 3);
        // These checks hold for every row: even with a vanished base the server counts as online,
        // has a latency, and the load runs through all six progress steps to 100.
        QCOMPARE(data.server_status, QStringLiteral("online"));
        QVERIFY(data.latency_ms.has_value());
        QCOMPARE((QStringList{data.user_count.text(), data.group_count.text(), data.ou_count.text(),
                              data.locked_count.text()}),
                 dashboard);
        QCOMPARE(percents, (QList<int>{5, 20, 40, 60, 80, 100}));

        const ServerStats figures = load_server_stats(client, base, NO_PROGRESS);
        QCOMPARE((QStringList{figures.total_entries.text(), figures.user_count.text(),
                              figures.group_count.text(), figures.ou_count.text()}),
                 stats);
        // The flag must agree with the text of the total: true for "≥ 5", false for "9" and for
        // the error text of the vanished base.
        QCOMPARE(figures.size_limit_reached(), stats.first().startsWith(QStringLiteral("≥")));
        if (figures.total_entries.error)
            QVERIFY(figures.object_types.isEmpty());
    }

    void object_class_distribution() {
        LDAPClient client(m_slapd.admin_params());
        const ServerStats stats = load_server_stats(client, SlapdFixture::BASE_DN, NO_PROGRESS);
        // A hash makes the check independent of the list's order; a class that is absent reads as
        // 0 and fails the comparison.
        QHash<QString, qint64> counts;
        for (const auto& [name, count] : stats.object_types)
            counts.insert(name, count);
        QCOMPARE(counts.value(QStringLiteral("organizationalUnit")), 3);
        QCOMPARE(counts.value(QStringLiteral("inetOrgPerson")), 2);
        const auto top = stats.top_object_types();
        // Equal neighbours are allowed, since only a rising count breaks the order; test
        // top_object_types_keep_first_met_order() covers the order among equals.
        for (qsizetype i = 1; i < top.size(); ++i)
            QVERIFY(top[i - 1].second >= top[i].second);
        QVERIFY(stats.server_info.has_value());
        // slapd's root DSE names no vendor; its cn=Monitor does, to the administrator only.
        QCOMPARE(stats.server_info->vendor, QStringLiteral("OpenLDAP"));
        QVERIFY2(stats.server_info->version.startsWith(QLatin1String("2.")),
                 qPrintable(stats.server_info->version));
        // Bob cannot read cn=Monitor, so the vendor must fall back to the placeholder text instead
        // of failing the read.
        LDAPClient bob(m_slapd.user_params(SlapdFixture::BOB_DN, SlapdFixture::BOB_PASSWORD));
        QCOMPARE(server_facts(bob)->vendor, QStringLiteral("Unbekannt"));
        QVERIFY(stats.server_info->supported_controls > 0);
    }

    // Needs no server, as the list is filled by hand. Of class0 to class24, the nine with n
    // divisible by 3 get 5 and the rest 1; "Person" and "person" come last with 7 each. Sorted,
    // the two take places 0 and 1, class0, class3 and so on to class24 take places 2 to 10, and
    // class1 is first among the ones at place 11. A sort that is not stable could mix up these
    // ties, and names differing only in case stay separate entries.
    void top_object_types_keep_first_met_order() {
        ServerStats stats;
        for (int n = 0; n < 25; ++n)
            stats.object_types.append({QStringLiteral("class%1").arg(n), n % 3 == 0 ? 5 : 1});
        stats.object_types.append({QStringLiteral("Person"), 7});
        stats.object_types.append({QStringLiteral("person"), 7});
        const auto top = stats.top_object_types();
        QCOMPARE(top.size(), ServerStats::TOP_OBJECT_CLASSES);
        QCOMPARE(top[0].first, QStringLiteral("Person"));
        QCOMPARE(top[1].first, QStringLiteral("person"));
        QCOMPARE(top[2].first, QStringLiteral("class0"));
        QCOMPARE(top[3].first, QStringLiteral("class3"));
        QCOMPARE(top[11].first, QStringLiteral("class1"));
    }

    // Locks jdoe and 22 added people, which gives 23 locked accounts among 2 + 22 = 24 users. The
    // list of warnings stops at MAX_WARNINGS, while the locked figure must still show all 23.
    void dashboard_warnings() {
        QVERIFY(
            m_slapd.add_people(QStringLiteral("ou=people,dc=example,dc=org"), 22, QStringLiteral("locked")));
        QString ldif = lock_ldif(SlapdFixture::JDOE_DN);
        // The names must match the entries add_people() has just created from the prefix "locked",
        // since modifying an entry that does not exist is an error.
        for (int n = 1; n <= 22; ++n)
            ldif += lock_ldif(QStringLiteral("uid=locked%1,ou=people,dc=example,dc=org").arg(n));
        QVERIFY2(m_slapd.ldap_modify(ldif), qPrintable(m_slapd.error()));
        LDAPClient client(m_slapd.admin_params());
        const DashboardData data = load_dashboard(client, SlapdFixture::BASE_DN, NO_PROGRESS);
        QCOMPARE(data.locked_count.text(), QStringLiteral("23"));
        QCOMPARE(data.user_count.text(), QStringLiteral("24"));
        QCOMPARE(data.warnings.size(), DashboardData::MAX_WARNINGS);
        QCOMPARE(data.warnings[0].type, QStringLiteral("locked"));
        QCOMPARE(data.warnings[0].severity, QStringLiteral("high"));
        QCOMPARE(data.warnings[0].message, QStringLiteral("Konto gesperrt"));
    }

    // Expired and soon expiring accounts are warned of as the account overview counts them.
    void account_expiry_warning_data() {
        QTest::addColumn<int>("days"); // shadowExpire relative to today
        QTest::addColumn<QString>("type");
        QTest::addColumn<QString>("message");
        // The message counts from the day before shadowExpire, so each number is one off from the
        // offset: 3 days ago reads "seit 4 Tagen", 11 days ahead reads "in 10 Tagen". An empty
        // type means no account warning is expected.
        QTest::newRow("expired") << -3 << "account_expired"
                                 << "Konto abgelaufen (seit 4 Tagen)";
        QTest::newRow("expiring") << 11 << "account_expiring"
                                  << "Konto läuft in 10 Tagen ab";
        QTest::newRow("far off") << 40 << ""
                                 << "";
    }
    void account_expiry_warning() {
        QFETCH(int, days);
        QFETCH(QString, type);
        QFETCH(QString, message);
        // A fixed date keeps the day counts in the messages the same on every run, and noon keeps
        // the date from changing through a small time zone shift.
        const QDateTime now(QDate(2026, 1, 25), QTime(12, 0));
        account_rules::ScopedClock clock(now);
        // shadowExpire holds days since 1 January 1970. The fixed date is day 20478, so the
        // "expired" row writes 20475 and the "expiring" row 20489.
        const qint64 day = QDate(1970, 1, 1).daysTo(now.date()) + days;
        QVERIFY2(m_slapd.ldap_modify(QStringLiteral("dn: %1\nchangetype: modify\nadd: objectClass\n"
                                                    "objectClass: shadowAccount\n-\nreplace: shadowExpire\n"
                                                    "shadowExpire: %2\n")
                                         .arg(SlapdFixture::JDOE_DN)
                                         .arg(day)),
                 qPrintable(m_slapd.error()));
        LDAPClient client(m_slapd.admin_params());
        const DashboardData data = load_dashboard(client, SlapdFixture::BASE_DN, NO_PROGRESS);
        // Each account warning adds three strings, so one comparison checks number, type, user and
        // text, and an unexpected warning for another account fails it too.
        QStringList found;
        for (const DashboardWarning& warning : data.warnings)
            if (warning.type.startsWith(QLatin1String("account_")))
                found << warning.type << warning.user << warning.message;
        const QStringList expected =
            type.isEmpty() ? QStringList() : QStringList{type, QStringLiteral("jdoe"), message};
        QCOMPARE(found, expected);
    }

    void password_age_warning_data() {
        QTest::addColumn<int>("days");
        QTest::addColumn<bool>("warned");
        // The two rows sit on either side of the limit: a password 85 days old is not warned of,
        // one 86 days old is.
        QTest::newRow("85 days") << 85 << false;
        QTest::newRow("86 days") << 86 << true;
    }
    void password_age_warning() {
        QFETCH(int, days);
        QFETCH(bool, warned);
        const QString asmith = QStringLiteral("uid=asmith,ou=people,dc=example,dc=org");
        // The change makes the server stamp pwdChangedTime itself; the test reads that stamp back
        // and reckons the age from it, not from its own clock.
        QVERIFY(m_slapd.ldap_modify(QStringLiteral("dn: %1\nchangetype: modify\nreplace: userPassword\n"
                                                   "userPassword: neu\n")
                                        .arg(asmith)));
        const QList<QByteArray> changed = m_slapd.values(asmith, QStringLiteral("pwdChangedTime"));
        QVERIFY2(!changed.isEmpty(), "ppolicy sets pwdChangedTime on a password change");
        const std::optional<QDateTime> when =
            account_rules::parse_generalized_time(QString::fromLatin1(changed.first()));
        QVERIFY(when);
        // The extra minute puts the clock clearly past the full day, so that the age comes out as
        // 86 whole days and not 85 through a rounding at the edge.
        account_rules::ScopedClock clock(when->addDays(days).addSecs(60));
        LDAPClient client(m_slapd.admin_params());
        const DashboardData data = load_dashboard(client, SlapdFixture::BASE_DN, NO_PROGRESS);
        QList<DashboardWarning> password;
        for (const DashboardWarning& warning : data.warnings)
            if (warning.type == QLatin1String("password_expiring"))
                password << warning;
        // Exactly one is expected over the whole base, so no other account may be warned of at
        // this clock either.
        QCOMPARE(password.size(), warned ? 1 : 0);
        if (warned) {
            QCOMPARE(password[0].user, QStringLiteral("asmith"));
            QCOMPARE(password[0].severity, QStringLiteral("medium"));
            QCOMPARE(password[0].message, QStringLiteral("Passwort 86 Tage alt"));
        }
    }

    void server_not_answering() {
        LDAPClient client(m_slapd.admin_params(),
                          {std::chrono::milliseconds(300), 1, std::chrono::milliseconds(100)});
        QVERIFY(m_slapd.freeze());
        const DashboardData data = load_dashboard(client, SlapdFixture::BASE_DN, NO_PROGRESS);
        // Thawed before the comparisons, because a failing QCOMPARE returns from the function at
        // once and would leave the shared server frozen for the cleanup.
        QVERIFY(m_slapd.thaw());
        QCOMPARE(data.server_status, QStringLiteral("offline"));
        QVERIFY(!data.latency_ms);
        // The reason in German, not libldap's result name.
        QVERIFY(!data.error.isEmpty());
        QVERIFY2(!data.error.startsWith(QLatin1String("timeout")) &&
                     !data.error.startsWith(QLatin1String("serverDown")),
                 qPrintable(data.error));
        // The statistics fail as a whole, with the German reason.
        QVERIFY(m_slapd.freeze());
        try {
            load_server_stats(client, SlapdFixture::BASE_DN, NO_PROGRESS);
            // Reached only if the load did not throw. QFAIL leaves the function, so the server has
            // to be thawed first; the catch branch thaws it on the expected path.
            QVERIFY(m_slapd.thaw());
            QFAIL("a server that does not answer must fail the load");
        } catch (const std::exception&) {
            QVERIFY(m_slapd.thaw());
        }
    }
};

QTEST_GUILESS_MAIN(TestServerStats)
#include "test_server_stats.moc"
