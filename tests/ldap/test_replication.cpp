// Replication status: the syncrepl settings as shown (masked, parsed), the classing of real
// topologies of replicating slapd servers, and the comparison of context CSNs with the providers.

#include "ldap/client.h"
#include "ldap/replication.h"

#include "support/replication_fixture.h"
#include "support/test_env.h"

#include <QTest>
#include <QTimeZone>

#include <algorithm>

using namespace replication;
using Topology = ReplicationFixture::Topology;

// Lets addColumn and QFETCH carry the enum in a QVariant. The macro specialises a template and
// therefore stands outside any namespace.
Q_DECLARE_METATYPE(Topology)

namespace {

// What happens to the servers between start and final reading in the states test. Peer and
// provider both mean node 1; the reading is taken from node 0.
enum class Event { WriteBoth, PausePeer, KillPeer, WriteProvider, WriteProviderThenKill };

// Opens a new connection for each reading, so two calls share no client state. The progress
// callback is required by the signature and ignored here.
ReplicationStatus load(const ConnectionParams& params) {
    LDAPClient client(params);
    return load_replication_status(client, params.base_dn, [](int, const QString&) {});
}

// As the view loads: what unreachable providers said before comes from the memory.
ReplicationStatus load(const ConnectionParams& params, PeerMemory& memory) {
    // Picks the overload without memory. The update then works in place: it records what reachable
    // providers said and fills the gaps of unreachable ones.
    ReplicationStatus status = load(params);
    memory.update(status);
    return status;
}

// Builds a CSN from a time and a server ID; "20240101120000" and "001" give
// "20240101120000.000000Z#000000#001#000000". With fraction and counter fixed at zero, differences
// between two such CSNs are whole seconds.
QString csn(const QString& time, const QString& sid) {
    return QStringLiteral("%1.000000Z#000000#%2#000000").arg(time, sid);
}

} // namespace

// Has to follow the unnamed namespace, since Event is declared inside it.
Q_DECLARE_METATYPE(Event)

class TestReplication : public QObject {
    Q_OBJECT

private slots:
    void syncrepl_parameters_data() {
        QTest::addColumn<QString>("setting");
        QTest::addColumn<QStringList>("expected"); // name=value, in order

        // Only the first "=" separates name and value, so the "=" signs of the search base stay in
        // the value. The quotes are removed and the blank inside them does not end the value.
        QTest::newRow("ordering prefix skipped, quoted value with blanks and '='")
            << QStringLiteral("{0}rid=001 provider=ldap://a:389/ searchbase=\"ou=x, dc=example,dc=org\" "
                              "type=refreshOnly")
            << QStringList{QStringLiteral("rid=001"), QStringLiteral("provider=ldap://a:389/"),
                           QStringLiteral("searchbase=ou=x, dc=example,dc=org"),
                           QStringLiteral("type=refreshOnly")};
        // Here the quotes stay: stripping them would leave an empty value that looks like a
        // missing one.
        QTest::newRow("empty quotes are a plain value")
            << QStringLiteral("rid=1 filter=\"\" scope=sub")
            << QStringList{QStringLiteral("rid=1"), QStringLiteral("filter=\"\""),
                           QStringLiteral("scope=sub")};
        // The second retry overwrites the value at the position of the first, so the list holds
        // each name once and keeps the order in which names first appeared.
        QTest::newRow("repeated name keeps its place, takes the later value")
            << QStringLiteral("rid=1 retry=\"5 +\" type=refreshOnly retry=\"60 10\"")
            << QStringList{QStringLiteral("rid=1"), QStringLiteral("retry=60 10"),
                           QStringLiteral("type=refreshOnly")};
        // Names must match as a whole. A search for "timeout=" as a mere substring would also hit
        // the end of "network-timeout=".
        QTest::newRow("network-timeout is not timeout")
            << QStringLiteral("rid=1 timeout=3 network-timeout=7")
            << QStringList{QStringLiteral("rid=1"), QStringLiteral("timeout=3"),
                           QStringLiteral("network-timeout=7")};
        // The name is recognised regardless of case but shown in its original spelling; only the
        // value is replaced.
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
        // Without quotes a blank does not end the password either. Stopping at it would leave
        // "def" visible, so the mask covers everything up to the end.
        QTest::newRow("unquoted credentials at the end")
            << QStringLiteral("rid=3 credentials=abc def")
            << QStringList{QStringLiteral("rid=3"), QStringLiteral("credentials=***")};
    }
    // Each parameter is put back together as name=value, which lets one comparison cover names,
    // values, order and count.
    void syncrepl_parameters() {
        QFETCH(QString, setting);
        QFETCH(QStringList, expected);
        QStringList actual;
        for (const SyncreplParameter& parameter : parse_syncrepl(setting))
            actual << parameter.name + QLatin1Char('=') + parameter.value;
        QCOMPARE(actual, expected);
        // Masking the raw setting is a separate path from parsing it, so it is checked on its own.
        // "heim" and "secret" are parts of the passwords used in the rows; rows without a password
        // pass trivially.
        QVERIFY(!mask_credentials(setting).contains(QLatin1String("heim")));
        QVERIFY(!mask_credentials(setting).contains(QLatin1String("secret")));
    }

    // A CSN has four parts separated by "#": timestamp, counter, server ID and modification
    // number. The shown time drops the fraction of a second.
    void csn_parts() {
        const CsnParts parts = split_csn(QStringLiteral("20240102030405.123456Z#000001#002#000000"));
        QCOMPARE(csn_timestamp_text(parts.timestamp), QStringLiteral("02.01.2024 03:04:05 UTC"));
        QCOMPARE(parts.counter, QStringLiteral("000001"));
        QCOMPARE(parts.server_id, QStringLiteral("002"));
        QCOMPARE(parts.modification, QStringLiteral("000000"));
        // A timestamp that is too short or holds letters is returned unchanged, so the view shows
        // the raw text instead of an invented date.
        QCOMPARE(csn_timestamp_text(QStringLiteral("2024010203")), QStringLiteral("2024010203"));
        QCOMPARE(csn_timestamp_text(QStringLiteral("2024xx02030405.1Z")),
                 QStringLiteral("2024xx02030405.1Z"));
        // Without any "#" there is no server ID, and the part stays empty.
        QCOMPARE(split_csn(QStringLiteral("20240102030405Z")).server_id, QString());
    }

    // One reading with three providers: one that is 65 seconds ahead on server ID 001, one that
    // lacks ID 002, and one that cannot be reached. The same data then goes through the comparison
    // table, the state texts and the hints.
    void csn_comparison() {
        ReplicationStatus status;
        // This server holds 12:00:00 for both server IDs. The first provider has 12:01:05 for 001,
        // and that difference is the 65,000 ms expected below.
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
        down.error = QStringLiteral("Verbindung zu c:389 abgelehnt");
        status.peers = {ahead, partial, down};

        // Column 0 is this server and columns 1 to 3 are the providers in the order of
        // status.peers. Rows stand for server IDs, and a cell may be empty.
        const CsnComparison comparison = compare_csns(status);
        // The unreachable provider keeps its column, with nothing known in it.
        QCOMPARE(comparison.columns.size(), 4);
        QVERIFY(!comparison.columns[3].known && !comparison.columns[3].live);
        // Knowing nothing about a server is not the same as knowing that it lacks an ID, so the
        // flag stays off for the unreachable provider.
        QVERIFY(!comparison.columns[3].missing_server_id);
        QCOMPARE(comparison.columns[0].behind_ms, std::optional<qint64>(65000));
        QVERIFY(!comparison.columns[1].behind_ms);
        QVERIFY(!comparison.columns[1].missing_server_id);
        // The second provider is level on the ID it has. What it lacks is reported by the separate
        // flag, because no time difference can be computed for an absent CSN.
        QVERIFY(!comparison.columns[2].behind_ms);
        QVERIFY(comparison.columns[2].missing_server_id);
        // The lag per server ID: this server is behind on 001 only.
        QCOMPARE(comparison.rows.size(), 2);
        // Row 0 is server ID 001, where this server trails by 65 seconds; on 002 all known servers
        // agree, so that cell has no lag.
        QCOMPARE(comparison.rows[0].cells[0]->behind_ms, std::optional<qint64>(65000));
        QCOMPARE(comparison.rows[1].server_id, QStringLiteral("002"));
        QVERIFY(!comparison.rows[1].cells[0]->behind_ms);
        // Column 2 is the provider without a CSN for 002, so its cell is empty rather than filled
        // with a zero.
        QVERIFY(!comparison.rows[1].cells[2]);

        // The states follow the column order, this server first, and turn the numbers into text:
        // 65,000 ms becomes "1 min 5 s".
        const QList<ServerState> states = server_states(status, QStringLiteral("dc=x"));
        QCOMPARE(states.size(), 4);
        QCOMPARE(states[0].text, QStringLiteral("⚠️ 1 min 5 s zurück"));
        QCOMPARE(states[2].text, QStringLiteral("⚠️ Änderungen einer Server-ID fehlen"));
        QCOMPARE(states[3].text, QStringLiteral("❌ Nicht erreichbar: Verbindung zu c:389 abgelehnt"));
        const QStringList lines = hints(status);
        QVERIFY2(lines.contains(QStringLiteral("- Dieser Server: ⚠️ 1 min 5 s zurück")),
                 qPrintable(lines.join(QLatin1Char('\n'))));
        QVERIFY(
            lines.contains(QStringLiteral("- ldap://c/: ❌ Nicht erreichbar: Verbindung zu c:389 abgelehnt")));

        // A replica that holds no CSN at all lacks what its provider has.
        status.context_csn.clear();
        status.peers = {ahead};
        QCOMPARE(server_states(status, QStringLiteral("dc=x")).first().text,
                 QStringLiteral("⚠️ Änderungen einer Server-ID fehlen"));

        // Durations under one second are not given as a number, larger ones use at most two units,
        // and a second unit of zero is left out: one full hour is "1 h", while 26 hours are "1 Tag
        // 2 h".
        QCOMPARE(duration_text(999), QStringLiteral("< 1 s"));
        QCOMPARE(duration_text(3 * 3600 * 1000 + 4 * 60 * 1000), QStringLiteral("3 h 4 min"));
        QCOMPARE(duration_text(3600 * 1000), QStringLiteral("1 h"));
        QCOMPARE(duration_text(qint64(26) * 3600 * 1000), QStringLiteral("1 Tag 2 h"));
    }

    // A provider that can no longer be reached keeps what it said last, with its age.
    void peer_memory() {
        // A fixed reading time in UTC keeps the test independent of the clock and time zone of the
        // machine.
        const QDateTime read = QDateTime(QDate(2024, 1, 1), QTime(12, 5), QTimeZone::utc());
        ReplicationStatus first;
        first.context_csn = {csn(QStringLiteral("20240101120000"), QStringLiteral("000"))};
        PeerState provider;
        provider.provider = QStringLiteral("ldap://p/");
        provider.search_base = QStringLiteral("dc=x");
        provider.reachable = true;
        provider.read_at = read;
        // The provider's last change is from 12:02:37 and this server's from 12:00:00, which gives
        // the 2 min 37 s expected further down.
        provider.context_csn = {csn(QStringLiteral("20240101120237"), QStringLiteral("000"))};
        first.peers = {provider};
        PeerMemory memory;
        // Nothing needs filling in yet; this call only lets the memory learn the provider's CSN
        // and reading time.
        memory.update(first);

        // A later reading as it looks when the connection fails: no CSN, no reading time, but an
        // error. Working on a copy keeps the first status for the comparison below.
        ReplicationStatus later = first;
        later.peers[0].reachable = false;
        later.peers[0].context_csn.clear();
        later.peers[0].read_at = {};
        later.peers[0].error = QStringLiteral("Verbindung zu p:389 abgelehnt");
        // Restores the CSN and the time it was read. The provider still counts as unreachable and
        // keeps its error, as the state texts below show.
        memory.update(later);
        QCOMPARE(later.peers[0].context_csn, first.peers[0].context_csn);
        QCOMPARE(later.peers[0].read_at, read);
        // The third argument stands in for the current time. Forty seconds after the reading, the
        // age in the text must be "40 s".
        const QList<ServerState> states = server_states(later, QStringLiteral("dc=x"), read.addSecs(40));
        QCOMPARE(states[0].text,
                 STATE_NO_PROVIDER_REACHABLE +
                     QStringLiteral("; gegenüber dem letzten bekannten Stand 2 min 37 s zurück"));
        QCOMPARE(states[1].text, QStringLiteral("❌ Nicht erreichbar: Verbindung zu p:389 abgelehnt – letzter "
                                                "bekannter Stand vor 40 s gelesen"));
        // Another base of the same provider is another memory.
        later.peers[0].search_base = QStringLiteral("dc=y");
        // The earlier update put the remembered CSN into this entry, so it has to be emptied again
        // before the check that nothing is filled in for "dc=y".
        later.peers[0].context_csn.clear();
        memory.update(later);
        QVERIFY(later.peers[0].context_csn.isEmpty());
    }

    // The interval reads days:hours:minutes:seconds, so "00:01:00:00" is one hour or 3,600,000 ms.
    void sync_modes_data() {
        QTest::addColumn<QString>("setting");
        QTest::addColumn<QString>("text");
        QTest::addColumn<qint64>("interval_ms"); // -1: none
        // A persistent connection does not wait for the interval, so the five minutes in the
        // setting are ignored in the text as well as in the number.
        QTest::newRow("persist") << QStringLiteral("rid=1 type=refreshAndPersist interval=00:00:05:00")
                                 << QStringLiteral("refreshAndPersist (laufend)") << qint64(-1);
        QTest::newRow("hourly") << QStringLiteral("rid=1 type=refreshOnly interval=00:01:00:00")
                                << QStringLiteral("refreshOnly, alle 1 h") << qint64(3600000);
        // With neither type nor interval given, the result is a refresh once a day: 24 * 3600 *
        // 1000 = 86,400,000 ms.
        QTest::newRow("slapd's default: refreshOnly, daily")
            << QStringLiteral("rid=1") << QStringLiteral("refreshOnly, alle 1 Tag") << qint64(86400000);
        // The text shows the setting as written, while the number stays unset because no duration
        // can be read from it.
        QTest::newRow("unreadable interval") << QStringLiteral("rid=1 type=refreshOnly interval=5m")
                                             << QStringLiteral("refreshOnly (Intervall 5m)") << qint64(-1);
    }
    void sync_modes() {
        QFETCH(QString, setting);
        QFETCH(QString, text);
        QFETCH(qint64, interval_ms);
        const QList<SyncreplParameter> parameters = parse_syncrepl(setting);
        QCOMPARE(sync_mode_text(parameters), text);
        // An interval that is not set becomes -1, the value used in the rows for "none".
        QCOMPARE(refresh_interval_ms(parameters).value_or(-1), interval_ms);
    }

    // Within one server's contextCSN the server IDs carry different times; only the same server
    // ID on two servers says whether they are in step.
    void mirror_hints_compare_servers() {
        ReplicationStatus status;
        // All three roles together are what classify turns into the multi-master type; the next
        // check confirms this before the hints rely on it.
        status.is_provider = status.is_consumer = status.is_multi_provider = true;
        status.syncrepl_configs = {QStringLiteral("rid=1 provider=ldap://b/")};
        // The two server IDs lie one second apart on purpose: comparing them with each other would
        // raise the warning wrongly.
        status.context_csn = {csn(QStringLiteral("20240101120000"), QStringLiteral("001")),
                              csn(QStringLiteral("20240101120001"), QStringLiteral("002"))};
        status.replication_type = classify(status);
        QCOMPARE(status.replication_type, TYPE_MULTI_MASTER);
        PeerState peer;
        peer.provider = QStringLiteral("ldap://b/");
        peer.reachable = true;
        // The provider holds exactly the same CSNs, so both servers are in step despite the
        // different times within the list.
        peer.context_csn = status.context_csn;
        status.peers = {peer};
        const QString warning =
            QStringLiteral("⚠️ **Warnung:** Unterschiedliche CSN-Zeitstempel erkannt!");
        QVERIFY(hints(status).contains(QStringLiteral("✅ CSN-Zeitstempel sind synchron.")));
        QVERIFY(!hints(status).contains(warning));
        // Now the provider has 12:00:05 for ID 002 against 12:00:01 here. ID 001 is still equal,
        // so the hint must name 002 alone.
        status.peers[0].context_csn[1] = csn(QStringLiteral("20240101120005"), QStringLiteral("002"));
        QVERIFY(hints(status).contains(warning));
        QVERIFY(hints(status).contains(
            QStringLiteral("Die Server könnten nicht vollständig synchronisiert sein (Server-ID 002).")));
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

        // Placeholder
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

    // What the view says about where a server stands, for the states a replicating server gets
    // into. Each case is read from node 0; cases with a stopped provider read once before the
    // change, as the view does when it is reloaded.
    void states_data() {
        QTest::addColumn<Topology>("topology");
        QTest::addColumn<bool>("as_admin");
        QTest::addColumn<Event>("event");
        QTest::addColumn<QString>("type");
        QTest::addColumn<QString>("own_state");         // start of the text
        QTest::addColumn<QString>("peer_state");        // start of the text; empty: no provider known
        QTest::addColumn<QStringList>("hints_with");    // starts of lines
        QTest::addColumn<QStringList>("hints_without"); // anywhere

        const QString warning = QStringLiteral("Unterschiedliche CSN-Zeitstempel");
        const QString unreachable = QStringLiteral("❌ Nicht erreichbar: ");
        QTest::newRow("pair in step after writes on both")
            << Topology::MultiProvider << true << Event::WriteBoth << TYPE_MULTI_MASTER << STATE_CURRENT
            << STATE_CURRENT
            << QStringList{QStringLiteral("✅ CSN-Zeitstempel sind synchron."),
                           QStringLiteral("- ✅ Alle Server sind auf demselben Stand"),
                           QStringLiteral("- Bei Konflikten: neuere Änderung gewinnt (der höhere CSN)")}
            << QStringList{warning, QStringLiteral("First-Write-Wins")};
        QTest::newRow("peer stopped: no answer")
            << Topology::MultiProvider << true << Event::PausePeer << TYPE_MULTI_MASTER
            << STATE_NO_PROVIDER_REACHABLE
            << unreachable + QStringLiteral("Keine Antwort des Servers innerhalb von 3 Sekunden – letzter "
                                            "bekannter Stand vor ")
            << QStringList{QStringLiteral("❓ CSN-Abgleich nicht möglich: kein Provider erreichbar."),
                           QStringLiteral("- Dieser Server: ") + STATE_NO_PROVIDER_REACHABLE}
            << QStringList{warning, STATE_CURRENT, QStringLiteral("Kommunikation")};
        QTest::newRow("peer killed: refused")
            << Topology::MultiProvider << true << Event::KillPeer << TYPE_MULTI_MASTER
            << STATE_NO_PROVIDER_REACHABLE << unreachable + QStringLiteral("Verbindung zu 127.0.0.1:")
            << QStringList{QStringLiteral("❓ CSN-Abgleich nicht möglich: kein Provider erreichbar.")}
            << QStringList{warning, STATE_CURRENT, QStringLiteral("Timeout")};
        QTest::newRow("consumer behind")
            << Topology::ConsumerOnly << true << Event::WriteProvider << TYPE_CONSUMER
            << QStringLiteral("⚠️ ") << STATE_CURRENT
            << QStringList{QStringLiteral("- Dieser Server: ⚠️ "),
                           QStringLiteral("- ℹ️ Dieser Server gleicht sich nur alle 1 h mit "),
                           QStringLiteral(
                               "- Schreiboperationen lehnt dieser Server ab (kein Update-Referral, "
                               "kein Chaining): Änderungen auf dem Provider vornehmen")}
            << QStringList{QStringLiteral("weitergeleitet"),
                           QStringLiteral("Alle Server sind auf demselben Stand")};
        QTest::newRow("consumer behind, provider killed")
            << Topology::ConsumerOnly << true << Event::WriteProviderThenKill << TYPE_CONSUMER
            << STATE_NO_PROVIDER_REACHABLE + QStringLiteral("; gegenüber dem letzten bekannten Stand ")
            << unreachable + QStringLiteral("Verbindung zu 127.0.0.1:")
            << QStringList{QStringLiteral("- Dieser Server: ") + STATE_NO_PROVIDER_REACHABLE}
            << QStringList{STATE_CURRENT, QStringLiteral("Alle Server sind auf demselben Stand")};
        QTest::newRow("no rights on cn=config, changes of two server IDs")
            << Topology::MultiProvider << false << Event::WriteBoth << TYPE_REPLICATED_ROLE_UNKNOWN
            << QStringLiteral("❓ Provider unbekannt (keine Rechte auf cn=config)") << QString()
            << QStringList{QStringLiteral(
                               "🔄 **Replikation erkannt, Rolle unbekannt (keine Rechte auf cn=config)**"),
                           QStringLiteral(
                               "Der contextCSN enthält Änderungen von 2 Server-IDs (001, 002): dieser "
                               "Server nimmt an einer Replikation teil."),
                           QStringLiteral("💡 **Tipp:** Für vollständige Replikationsdetails benötigen Sie")}
            << QStringList{QStringLiteral("Standalone"), QStringLiteral("Konfigurieren Sie Syncrepl")};
    }
    void states() {
        QFETCH(Topology, topology);
        QFETCH(bool, as_admin);
        QFETCH(Event, event);
        QFETCH(QString, type);
        QFETCH(QString, own_state);
        QFETCH(QString, peer_state);
        QFETCH(QStringList, hints_with);
        QFETCH(QStringList, hints_without);
        ReplicationFixture servers;
        QUORVIA_REQUIRE_REPLICATION(servers, topology);
        const ConnectionParams params = as_admin ? servers.admin_params() : servers.user_params();
        const auto add_ou = [&servers](int node, const QString& name) {
            return servers.ldap_add(node,
                                    QStringLiteral("dn: ou=%1,%2\nobjectClass: organizationalUnit\nou: %1\n")
                                        .arg(name, ReplicationFixture::BASE_DN));
        };
        PeerMemory memory;
        ReplicationStatus status;
        const auto settled = [&] {
            status = load(params, memory);
            return csn_server_ids(status.context_csn).size() == 2 &&
                   (status.peers.isEmpty() ||
                    server_states(status, params.base_dn).first().kind == ServerState::Kind::Current);
        };
        switch (event) {
        case Event::WriteBoth:
            QVERIFY2(add_ou(0, QStringLiteral("east")) && add_ou(1, QStringLiteral("west")),
                     qPrintable(servers.error()));
            QVERIFY(servers.wait_for_entry(0, QStringLiteral("ou=west,") + ReplicationFixture::BASE_DN));
            QVERIFY(servers.wait_for_entry(1, QStringLiteral("ou=east,") + ReplicationFixture::BASE_DN));
            // Both context CSNs follow the replicated entries within moments.
            QTRY_VERIFY_WITH_TIMEOUT(settled(), 10000);
            break;
        case Event::PausePeer:
        case Event::KillPeer:
            load(params, memory);
            QVERIFY(event == Event::PausePeer ? servers.pause_node(1) : servers.kill_node(1));
            status = load(params, memory);
            break;
        case Event::WriteProvider:
        case Event::WriteProviderThenKill:
            // The consumer refreshes only hourly: a later write to the provider leaves it behind.
            QTest::qWait(1200);
            QVERIFY2(add_ou(1, QStringLiteral("later")), qPrintable(servers.error()));
            status = load(params, memory);
            if (event == Event::WriteProviderThenKill) {
                QVERIFY(servers.kill_node(1));
                status = load(params, memory);
                QVERIFY(!status.peers.first().context_csn.isEmpty());
                QVERIFY(status.peers.first().read_at.isValid());
            }
            break;
        }

        QCOMPARE(status.replication_type, type);
        QVERIFY2(status.errors.isEmpty(), qPrintable(status.errors.join(QLatin1Char('\n'))));
        const QList<ServerState> states = server_states(status, params.base_dn);
        QVERIFY2(states.first().text.startsWith(own_state), qPrintable(states.first().text));
        if (event == Event::WriteProvider) // the interval explains the lag
            QVERIFY2(states.first().text.endsWith(QStringLiteral(" – Abgleich nur alle 1 h (refreshOnly)")),
                     qPrintable(states.first().text));
        QCOMPARE(states.size(), peer_state.isEmpty() ? 1 : 2);
        if (!peer_state.isEmpty()) {
            QCOMPARE(states[1].name, servers.uri(1));
            QVERIFY2(states[1].text.startsWith(peer_state), qPrintable(states[1].text));
        }
        const QStringList lines = hints(status);
        const QString text = lines.join(QLatin1Char('\n'));
        for (const QString& expected : hints_with)
            QVERIFY2(std::any_of(lines.begin(), lines.end(),
                                 [&expected](const QString& line) { return line.startsWith(expected); }),
                     qPrintable(expected + QStringLiteral("\n---\n") + text));
        for (const QString& unexpected : hints_without)
            QVERIFY2(!text.contains(unexpected), qPrintable(unexpected + QStringLiteral("\n---\n") + text));
    }
};

// Placeholder
QTEST_GUILESS_MAIN(TestReplication)
#include "test_replication.moc"
