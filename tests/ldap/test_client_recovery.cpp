// The client lets go and recovers: disconnect never waits for a request in another thread, the
// connect loop's pauses end on a stop, writes survive a restarted server, a lost answer is read
// back, a search that never ends meets its deadline, and background work on a companion
// connection does not hold up the user's requests.

#include "ldap/client.h"
#include "stores/audit_log.h"

#include "support/ldap_proxy.h"
#include "support/server_process.h"
#include "support/slapd_fixture.h"
#include "support/test_env.h"

#include <QElapsedTimer>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

using namespace std::chrono_literals;

namespace {

// Bounds that tell "at once" from a freeze: the freezes in question last a whole time-out (30 s)
// or several.
constexpr qint64 AT_ONCE_MS = 3000;

QString description_of(SlapdFixture& slapd, const QString& dn) {
    const QList<QByteArray> values = slapd.values(dn, QStringLiteral("description"));
    return values.isEmpty() ? QString() : QString::fromUtf8(values.first());
}

ChangeSet describe(const QString& dn, const QString& text) {
    return ChangeSet{dn,
                     {Change{ChangeOperation::Replace, QStringLiteral("description"), {LdapValue(text)}}}};
}

} // namespace

class TestClientRecovery : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() {
        QUORVIA_REQUIRE_SLAPD(m_slapd);
        // The process-wide audit log lives below this HOME for the whole run.
        m_home = std::make_unique<TempHome>();
    }
    void cleanupTestCase() { m_slapd.stop(); }
    void init() {
        if (!m_slapd.is_running())
            QVERIFY2(m_slapd.restart(), qPrintable(m_slapd.error()));
        QVERIFY2(m_slapd.reset_data(), qPrintable(m_slapd.error()));
    }
    void cleanup() {
        if (m_slapd.is_running())
            m_slapd.thaw();
    }

    // A worker waits for a frozen server with the default 30 s time-out: disconnect() returns at
    // once, and the worker's request fails at once instead of running out its time-out.
    void disconnect_returns_at_once_while_a_request_waits() {
        ConnectionParams params = m_slapd.admin_params();
        params.timeout = 30;
        auto client = std::make_shared<LDAPClient>(params);
        QVERIFY(m_slapd.freeze());
        std::promise<QString> failure;
        std::thread worker([client, &failure] {
            try {
                client->search(QString(), QStringLiteral("(objectClass=*)"));
                failure.set_value(QStringLiteral("answered"));
            } catch (const std::exception& error) {
                failure.set_value(QString::fromUtf8(error.what()));
            }
        });
        std::this_thread::sleep_for(300ms); // the worker is waiting for the frozen server now
        QElapsedTimer timer;
        timer.start();
        client->disconnect();
        QVERIFY2(timer.elapsed() < 500, qPrintable(QString::number(timer.elapsed())));
        std::future<QString> ended = failure.get_future();
        QVERIFY(ended.wait_for(std::chrono::milliseconds(AT_ONCE_MS)) == std::future_status::ready);
        QCOMPARE(ended.get(), QStringLiteral("Nicht verbunden"));
        worker.join();
        QCOMPARE(client->state(), ConnectionState::Closed);
    }

    // The connect loop waits between attempts on something a stop ends: a stop request during the
    // pause (or during an attempt on a frozen server) ends the constructor at once.
    void a_stop_ends_the_connect_loop_at_once() {
        QFETCH(bool, frozen);
        ConnectionParams params = m_slapd.admin_params();
        const RefusingPort refusing;
        if (frozen)
            QVERIFY(m_slapd.freeze());
        else
            params.server = QStringLiteral("ldap://127.0.0.1:%1").arg(refusing.port());
        ClientTiming timing;
        timing.retry_delay = 60s;
        std::stop_source stop;
        std::thread stopper([&stop] {
            std::this_thread::sleep_for(300ms);
            stop.request_stop();
        });
        QElapsedTimer timer;
        timer.start();
        try {
            LDAPClient client(params, timing, stop.get_token());
            QFAIL("connected");
        } catch (const LDAPConnectionError& error) {
            QCOMPARE(error.message(), QStringLiteral("Verbindungsaufbau abgebrochen"));
        }
        stopper.join();
        QVERIFY2(timer.elapsed() < AT_ONCE_MS, qPrintable(QString::number(timer.elapsed())));
    }
    void a_stop_ends_the_connect_loop_at_once_data() {
        QTest::addColumn<bool>("frozen");
        QTest::newRow("pause after a refused attempt") << false;
        QTest::newRow("bind on a frozen server") << true;
    }

    // After a server restart every kind of write goes out on a new connection: no "serverDown"
    // until a read happens to reconnect.
    void writes_after_a_restart_reconnect_first() {
        LDAPClient client(m_slapd.admin_params());
        const QString new_dn = QStringLiteral("uid=neu,ou=people,") + SlapdFixture::BASE_DN;
        const std::function<LdapResult()> writes[] = {
            [&] {
                return client.modify_entry(describe(SlapdFixture::JDOE_DN, QStringLiteral("nach Neustart")));
            },
            [&] {
                return client.add_entry(new_dn,
                                        {{QStringLiteral("objectClass"), {LdapValue("inetOrgPerson")}},
                                         {QStringLiteral("uid"), {LdapValue("neu")}},
                                         {QStringLiteral("cn"), {LdapValue("Neu")}},
                                         {QStringLiteral("sn"), {LdapValue("Neu")}}});
            },
            [&] { return client.rename_entry(new_dn, QStringLiteral("uid=neu2")); },
            [&] {
                return client.delete_entry(QStringLiteral("uid=neu2,ou=people,") + SlapdFixture::BASE_DN);
            },
        };
        for (const auto& write : writes) {
            QVERIFY2(m_slapd.restart(), qPrintable(m_slapd.error()));
            const LdapResult result = write();
            QVERIFY2(result.ok(), qPrintable(result.text()));
            QCOMPARE(client.state(), ConnectionState::Connected);
        }
        QCOMPARE(description_of(m_slapd, SlapdFixture::JDOE_DN), QStringLiteral("nach Neustart"));
        QVERIFY(!m_slapd.entry_exists(QStringLiteral("uid=neu2,ou=people,") + SlapdFixture::BASE_DN));
    }

    // The connection breaks after the request went out: the entry is read back on a new
    // connection and tells what became of the change; the audit log agrees with the server.
    void a_lost_answer_is_read_back() {
        QFETCH(int, cut);
        QFETCH(bool, server_back);
        QFETCH(int, expected_code);
        QFETCH(QString, expected_description);
        LdapProxy proxy(m_slapd.ldap_port());
        ConnectionParams params = m_slapd.admin_params(QString::fromLatin1(proxy.uri()));
        params.timeout = 5;
        LDAPClient client(params);
        proxy.cut(LdapProxy::MODIFY_REQUEST, LdapProxy::Cut(cut));
        if (!server_back)
            proxy.set_accepting(false);
        const int audit_before = get_audit_logger().count();
        const LdapResult result =
            client.modify_entry(describe(SlapdFixture::JDOE_DN, QStringLiteral("geändert")));
        QCOMPARE(result.code, expected_code);
        QVERIFY2(result.message.contains(expected_description), qPrintable(result.text()));
        const bool applied = LdapProxy::Cut(cut) == LdapProxy::Cut::AfterRequest;
        QCOMPARE(description_of(m_slapd, SlapdFixture::JDOE_DN) == QStringLiteral("geändert"), applied);
        // One record either way: a success only when the server has the change.
        QCOMPARE(get_audit_logger().count(), audit_before + 1);
        const AuditEntry record =
            get_audit_logger().get_entries(SlapdFixture::JDOE_DN, {}, {}, {}, false, 1).first();
        QCOMPARE(record.success, result.ok());
        if (result.unconfirmed())
            QCOMPARE(record.error_message, QStringLiteral("unbestätigt"));
    }
    void a_lost_answer_is_read_back_data() {
        QTest::addColumn<int>("cut");
        QTest::addColumn<bool>("server_back");
        QTest::addColumn<int>("expected_code");
        QTest::addColumn<QString>("expected_description");
        QTest::newRow("applied, then the answer lost") << int(LdapProxy::Cut::AfterRequest) << true
                                                       << ldap_code::SUCCESS << QStringLiteral("ausgeführt");
        QTest::newRow("lost before it reached the server")
            << int(LdapProxy::Cut::BeforeRequest) << true << ldap_code::SERVER_DOWN
            << QStringLiteral("nicht ausgeführt");
        QTest::newRow("server gone, cannot tell") << int(LdapProxy::Cut::AfterRequest) << false
                                                  << ldap_code::UNCONFIRMED << QStringLiteral("unbestätigt");
    }

    // A server that keeps sending, slowly: every entry within the time-out, the whole search never
    // done. The search ends at its deadline and says so.
    void a_search_that_never_ends_meets_its_deadline() {
        LdapProxy proxy(m_slapd.ldap_port());
        ClientTiming timing;
        timing.timeout = 400ms;
        LDAPClient client(m_slapd.admin_params(QString::fromLatin1(proxy.uri())), timing);
        QVERIFY(m_slapd.add_people(QStringLiteral("ou=people,") + SlapdFixture::BASE_DN, 30));
        proxy.set_server_delay(150ms);
        QElapsedTimer timer;
        timer.start();
        try {
            client.search(QString(), QStringLiteral("(objectClass=inetOrgPerson)"), QStringList{"uid"});
            QFAIL("the slow search ended");
        } catch (const LDAPError& error) {
            QCOMPARE(error.code, ldap_code::SEARCH_DEADLINE);
            QVERIFY2(
                error.diagnostic.startsWith(QStringLiteral("Die Anfrage wurde nach 1,6 Sekunden beendet")),
                qPrintable(error.diagnostic));
        }
        QVERIFY2(timer.elapsed() < 4000, qPrintable(QString::number(timer.elapsed())));
        // The connection itself is fine.
        proxy.set_server_delay(0ms);
        QCOMPARE(client.search(QString(), QStringLiteral("(uid=jdoe)")).size(), 1);
    }

    // Work in the background on a companion connection (the dashboard's counts) does not make the
    // user's paged search wait for its turn, and the companion closes with its client.
    void a_companion_does_not_hold_up_the_user() {
        auto client = std::make_shared<LDAPClient>(m_slapd.admin_params());
        const std::shared_ptr<LDAPClient> companion = client->open_companion();
        std::mutex mutex;
        std::condition_variable changed;
        bool counting = false;
        bool user_done = false;
        std::thread background([&] {
            companion->search_paged(
                [&](LDAPClient::SearchPage&&) {
                    std::unique_lock lock(mutex);
                    counting = true;
                    changed.notify_all();
                    changed.wait_for(lock, 20s, [&] { return user_done; });
                    return false;
                },
                QString(), QStringLiteral("(objectClass=*)"), QStringList{QStringLiteral("cn")},
                QStringLiteral("subtree"), 2);
        });
        {
            std::unique_lock lock(mutex);
            changed.wait(lock, [&] { return counting; });
        }
        // The companion is inside its paged search; the user's own paged search runs now.
        int entries = 0;
        const LdapResult result = client->search_paged(
            [&](LDAPClient::SearchPage&& page) {
                entries += int(page.entries.size());
                return true;
            },
            QString(), QStringLiteral("(objectClass=*)"), QStringList{QStringLiteral("cn")},
            QStringLiteral("subtree"), 2);
        {
            std::lock_guard lock(mutex);
            user_done = true;
        }
        changed.notify_all();
        background.join();
        QVERIFY(result.ok());
        QVERIFY(entries > 2);
        client->disconnect();
        QCOMPARE(companion->state(), ConnectionState::Closed);
        QVERIFY_THROWS_EXCEPTION(LDAPConnectionError,
                                 companion->search(QString(), QStringLiteral("(uid=jdoe)")));
    }

    // A server that closed the connection while nothing ran is noticed without a request.
    void a_closed_connection_shows_without_a_request() {
        LDAPClient client(m_slapd.admin_params());
        QCOMPARE(client.state(), ConnectionState::Connected);
        QVERIFY(m_slapd.restart());
        QTRY_VERIFY_WITH_TIMEOUT((client.check_connection(), client.state() == ConnectionState::Lost), 5000);
        QVERIFY(!client.state_reason().isEmpty());
        QCOMPARE(client.search(QString(), QStringLiteral("(uid=jdoe)")).size(), 1);
        QCOMPARE(client.state(), ConnectionState::Connected);
    }

private:
    SlapdFixture m_slapd;
    std::unique_ptr<TempHome> m_home;
};

QTEST_GUILESS_MAIN(TestClientRecovery)
#include "test_client_recovery.moc"
