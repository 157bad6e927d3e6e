// Replication status: the syncrepl settings as shown (masked, parsed), the classing of real
// topologies of replicating slapd servers, and the comparison of context CSNs with the providers.

#include "ldap/client.h"
#include "ldap/replication.h"

#include "support/replication_fixture.h"
#include "support/test_env.h"

#include <QTest>

using namespace replication;
using Topology = ReplicationFixture::Topology;

Q_DECLARE_METATYPE(Topology)

namespace {

ReplicationStatus load(const ConnectionParams& params) {
    LDAPClient client(params);
    QStringList steps;
    ReplicationStatus status = load_replication_status(client, params.base_dn,
                                                       [&steps](int, const QString& text) { steps << text; });
    return status;
}

QString csn(const QString& time, const QString& sid) {
    return QStringLiteral("%1.000000Z#000000#%2#000000").arg(time, sid);
}

} // namespace

class TestReplication : public QObject {
    Q_OBJECT

private slots:
    void syncrepl_parameters_data() {
        QTest::addColumn<QString>("setting");
        QTest::addColumn<QStringList>("expected"); // name=value, in order

        QTest::newRow("ordering prefix skipped, quoted value with blanks and '='")
            << QStringLiteral("{0}rid=001 provider=ldap://a:389/ searchbase=\"ou=x, dc=example,dc=org\" "
                              "type=refreshOnly")
            << QStringList{QStringLiteral("rid=001"), QStringLiteral("provider=ldap://a:389/"),
                           QStringLiteral("searchbase=ou=x, dc=example,dc=org"),
                           QStringLiteral("type=refreshOnly")};
        QTest::newRow("empty quotes are a plain value")
            << QStringLiteral("rid=1 filter=\"\" scope=sub")
            << QStringList{QStringLiteral("rid=1"), QStringLiteral("filter=\"\""),
                           QStringLiteral("scope=sub")};
        QTest::newRow("repeated name keeps its place, takes the later value")
            << QStringLiteral("rid=1 retry=\"5 +\" type=refreshOnly retry=\"60 10\"")
            << QStringList{QStringLiteral("rid=1"), QStringLiteral("retry=60 10"),
                           QStringLiteral("type=refreshOnly")};
        QTest::newRow("network-timeout is not timeout")
            << QStringLiteral("rid=1 timeout=3 network-timeout=7")
            << QStringList{QStringLiteral("rid=1"), QStringLiteral("timeout=3"),
                           QStringLiteral("network-timeout=7")};
        QTest::newRow("credentials masked, any case")
            << QStringLiteral("rid=2 CREDENTIALS=topsecret binddn=\"cn=r\"")
            << QStringList{QStringLiteral("rid=2"), QStringLiteral("CREDENTIALS=***"),
                           QStringLiteral("binddn=cn=r")};
        // slapd stores a password with a double quote unescaped; " rid=9" inside it must not
        // become a parameter, nor any part of it shown.
        QTest::newRow("credentials with quote, blank and keyword inside")
            << QStringLiteral("rid=001 binddn=\"cn=a\" credentials=\"ge\"heim rid=9 x\" keepalive=0:0:0 "
                              "searchbase=\"dc=example,dc=org\"")
            << QStringList{QStringLiteral("rid=001"), QStringLiteral("binddn=cn=a"),
                           QStringLiteral("credentials=***"), QStringLiteral("keepalive=0:0:0"),
                           QStringLiteral("searchbase=dc=example,dc=org")};
        QTest::newRow("unquoted credentials at the end")
            << QStringLiteral("rid=3 credentials=abc def")
            << QStringList{QStringLiteral("rid=3"), QStringLiteral("credentials=***")};
    }
    void syncrepl_parameters() {
        QFETCH(QString, setting);
        QFETCH(QStringList, expected);
        QStringList actual;
        for (const SyncreplParameter& parameter : parse_syncrepl(setting))
            actual << parameter.name + QLatin1Char('=') + parameter.value;
        QCOMPARE(actual, expected);
        QVERIFY(!mask_credentials(setting).contains(QLatin1String("heim")));
        QVERIFY(!mask_credentials(setting).contains(QLatin1String("secret")));
    }

    void csn_parts() {
        const CsnParts parts = split_csn(QStringLiteral("20240102030405.123456Z#000001#002#000000"));
        QCOMPARE(csn_timestamp_text(parts.timestamp), QStringLiteral("2024-01-02 03:04:05"));
        QCOMPARE(parts.counter, QStringLiteral("000001"));
        QCOMPARE(parts.server_id, QStringLiteral("002"));
        QCOMPARE(parts.modification, QStringLiteral("000000"));
        QCOMPARE(csn_timestamp_text(QStringLiteral("2024010203")), QStringLiteral("2024010203"));
        QCOMPARE(csn_timestamp_text(QStringLiteral("2024xx02030405.1Z")),
                 QStringLiteral("2024xx02030405.1Z"));
        QCOMPARE(split_csn(QStringLiteral("20240102030405Z")).server_id, QString());
    }

    void csn_comparison() {
        ReplicationStatus status;
        status.context_csn = {csn(QStringLiteral("20240101120000"), QStringLiteral("001")),
                              csn(QStringLiteral("20240101120000"), QStringLiteral("002"))};
        PeerState ahead;
        ahead.provider = QStringLiteral("ldap://a/");
        ahead.reachable = true;
        ahead.context_csn = {csn(QStringLiteral("20240101120105"), QStringLiteral("001")),
                             csn(QStringLiteral("20240101120000"), QStringLiteral("002"))};
        PeerState partial;
        partial.provider = QStringLiteral("ldap://b/");
        partial.reachable = true;
        partial.context_csn = {csn(QStringLiteral("20240101120105"), QStringLiteral("001"))};
        PeerState down;
        down.provider = QStringLiteral("ldap://c/");
        down.error = QStringLiteral("nicht erreichbar");
        status.peers = {ahead, partial, down};

        const CsnComparison comparison = compare_csns(status);
        QCOMPARE(comparison.columns.size(), 3); // the unreachable peer has no column
        QCOMPARE(comparison.columns[0].behind_ms, 65000);
        QCOMPARE(comparison.columns[1].behind_ms, 0);
        QVERIFY(!comparison.columns[1].missing_server_id);
        QCOMPARE(comparison.columns[2].behind_ms, 0);
        QVERIFY(comparison.columns[2].missing_server_id);
        QCOMPARE(comparison.rows.size(), 2);
        QCOMPARE(comparison.rows[1].server_id, QStringLiteral("002"));
        QVERIFY(!comparison.rows[1].csn[2]);

        const QString text = hints(status).join(QLatin1Char('\n'));
        QVERIFY2(text.contains(QStringLiteral("Dieser Server liegt 1 min 5 s zurück")), qPrintable(text));
        QVERIFY(text.contains(QStringLiteral("ldap://c/ nicht erreichbar")));

        QCOMPARE(duration_text(999), QStringLiteral("< 1 s"));
        QCOMPARE(duration_text(3 * 3600 * 1000 + 4 * 60 * 1000), QStringLiteral("3 h 4 min"));
        QCOMPARE(duration_text(qint64(26) * 3600 * 1000), QStringLiteral("1 Tag 2 h"));
    }

    void mirror_hints_compare_timestamps() {
        ReplicationStatus status;
        status.is_provider = status.is_consumer = status.is_multi_provider = true;
        status.syncrepl_configs = {QStringLiteral("rid=1")};
        status.context_csn = {csn(QStringLiteral("20240101120000"), QStringLiteral("001")),
                              csn(QStringLiteral("20240101120001"), QStringLiteral("002"))};
        status.replication_type = classify(status);
        QCOMPARE(status.replication_type, TYPE_MULTI_MASTER);
        QVERIFY(hints(status).contains(
            QStringLiteral("⚠️ **Warnung:** Unterschiedliche CSN-Zeitstempel erkannt!")));
        status.context_csn[1] = csn(QStringLiteral("20240101120000"), QStringLiteral("002"));
        QVERIFY(hints(status).contains(QStringLiteral("✅ CSN-Zeitstempel sind synchron.")));
    }

    // The real topologies, each read from node 0.
    void topologies_data() {
        QTest::addColumn<Topology>("topology");
        QTest::addColumn<bool>("as_admin");
        QTest::addColumn<QString>("type");
        QTest::addColumn<QString>("role");
        QTest::addColumn<QString>("server_id");
        QTest::addColumn<int>("settings");
        QTest::addColumn<int>("peers");
        QTest::addColumn<bool>("tip");

        QTest::newRow("multi-provider pair")
            << Topology::MultiProvider << true << TYPE_MULTI_MASTER << QStringLiteral("Provider, Consumer")
            << QStringLiteral("1") << 1 << 1 << false;
        QTest::newRow("single provider") << Topology::SingleProvider << true << TYPE_PROVIDER
                                         << QStringLiteral("Provider") << QString() << 0 << 0 << false;
        QTest::newRow("cascading replica")
            << Topology::Cascading << true << TYPE_CASCADING << QStringLiteral("Provider, Consumer")
            << QString() << 1 << 1 << false;
        QTest::newRow("consumer only") << Topology::ConsumerOnly << true << TYPE_CONSUMER
                                       << QStringLiteral("Consumer") << QString() << 1 << 1 << false;
        QTest::newRow("no cn=config rights") << Topology::MultiProvider << false << TYPE_STANDALONE_CSN
                                             << QStringLiteral("Standalone") << QString() << 0 << 0 << true;
    }
    void topologies() {
        QFETCH(Topology, topology);
        QFETCH(bool, as_admin);
        QFETCH(QString, type);
        QFETCH(QString, role);
        QFETCH(QString, server_id);
        QFETCH(int, settings);
        QFETCH(int, peers);
        QFETCH(bool, tip);
        ReplicationFixture servers;
        QUORVIA_REQUIRE_REPLICATION(servers, topology);

        const ReplicationStatus status = load(as_admin ? servers.admin_params() : servers.user_params());
        QCOMPARE(status.replication_type, type);
        QCOMPARE(role_text(status), role);
        QCOMPARE(status.server_id.value_or(QString()), server_id);
        QCOMPARE(status.syncrepl_configs.size(), settings);
        QCOMPARE(status.config_readable, as_admin);
        QVERIFY(!status.context_csn.isEmpty());
        QVERIFY2(status.errors.isEmpty(), qPrintable(status.errors.join(QLatin1Char('\n'))));
        for (const QString& setting : status.syncrepl_configs) {
            // The replication password (a quote, blanks, " rid=9") shows nowhere.
            QVERIFY2(!setting.contains(QLatin1String("heim")) && !setting.contains(QLatin1String("rid=9")),
                     qPrintable(setting));
            QCOMPARE(parameter(parse_syncrepl(setting), QStringLiteral("rid")), QStringLiteral("001"));
            QCOMPARE(parameter(parse_syncrepl(setting), QStringLiteral("credentials")), CREDENTIALS_MASK);
        }
        // Each provider read with the user's own login: in step right after the start.
        QCOMPARE(status.peers.size(), peers);
        for (const PeerState& peer : status.peers) {
            QCOMPARE(peer.provider, servers.uri(1));
            QVERIFY2(peer.reachable, qPrintable(peer.error));
            QVERIFY(!peer.context_csn.isEmpty());
        }
        const QStringList lines = hints(status);
        QCOMPARE(
            lines.contains(QStringLiteral("💡 **Tipp:** Für vollständige Replikationsdetails benötigen Sie")),
            tip);
        QCOMPARE(lines.join(QLatin1Char('\n')).contains(QLatin1String("Keine Leserechte auf cn=config")),
                 !as_admin);
    }

    void consumer_behind_its_provider() {
        ReplicationFixture servers;
        QUORVIA_REQUIRE_REPLICATION(servers, Topology::ConsumerOnly);
        // The consumer refreshes only hourly: a later write to the provider leaves it behind.
        QTest::qWait(1200);
        QVERIFY2(servers.ldap_add(
                     1, QStringLiteral("dn: ou=later,dc=example,dc=org\nobjectClass: organizationalUnit\n"
                                       "ou: later\n")),
                 qPrintable(servers.error()));
        const ReplicationStatus status = load(servers.admin_params());
        QCOMPARE(status.peers.size(), 1);
        QVERIFY(status.peers[0].reachable);
        const CsnComparison comparison = compare_csns(status);
        QCOMPARE(comparison.columns.size(), 2);
        QVERIFY2(comparison.columns[0].behind_ms >= 1000,
                 qPrintable(QString::number(comparison.columns[0].behind_ms)));
        QCOMPARE(comparison.columns[1].behind_ms, 0);
        QVERIFY(hints(status).join(QLatin1Char('\n')).contains(QLatin1String("Dieser Server liegt")));
    }

    void unreachable_peer() {
        ReplicationFixture servers;
        QUORVIA_REQUIRE_REPLICATION(servers, Topology::MultiProvider);
        QVERIFY(servers.stop_node(1));
        const ReplicationStatus status = load(servers.admin_params());
        QCOMPARE(status.replication_type, TYPE_MULTI_MASTER);
        QCOMPARE(status.peers.size(), 1);
        QVERIFY(!status.peers[0].reachable);
        QVERIFY(!status.peers[0].error.isEmpty());
        QCOMPARE(compare_csns(status).columns.size(), 1);
        QVERIFY(hints(status)
                    .join(QLatin1Char('\n'))
                    .contains(servers.uri(1) + QStringLiteral(" nicht erreichbar")));
    }
};

QTEST_GUILESS_MAIN(TestReplication)
#include "test_replication.moc"
