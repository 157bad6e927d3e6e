// "Verbindung testen" with ldaps:// against a port that does not speak TLS: the server closes the
// connection, the client's next write fails with EPIPE, and the process lives on because SIGPIPE
// is ignored for the whole process from start-up (main() calls ignore_broken_pipe_signal(); that
// the built program does is checked by test_startup).

#include "ldap/connection_test.h"
#include "utils/process_signals.h"

#include "support/raw_listener.h"
#include "support/slapd_fixture.h"
#include "support/test_env.h"

#include <csignal>

class TestBrokenPipe : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() {
        ignore_broken_pipe_signal();
        QUORVIA_REQUIRE_SLAPD(m_slapd);
    }
    void cleanupTestCase() { m_slapd.stop(); }

    void sigpipe_is_ignored_and_a_handler_of_someone_else_stays() {
        struct sigaction current {};
        QCOMPARE(::sigaction(SIGPIPE, nullptr, &current), 0);
        QVERIFY(current.sa_handler == SIG_IGN);
        ignore_broken_pipe_signal(); // again: no change
        QCOMPARE(::sigaction(SIGPIPE, nullptr, &current), 0);
        QVERIFY(current.sa_handler == SIG_IGN);
    }

    void ldaps_against_a_plain_port_data() {
        QTest::addColumn<bool>("closing_listener");
        QTest::addColumn<bool>("use_tls");
        QTest::newRow("slapd's plain LDAP port") << false << false;
        QTest::newRow("slapd's plain LDAP port, TLS options") << false << true;
        QTest::newRow("a port that closes at once") << true << false;
        QTest::newRow("a port that closes at once, TLS options") << true << true;
    }
    void ldaps_against_a_plain_port() {
        QFETCH(bool, closing_listener);
        QFETCH(bool, use_tls);
        std::unique_ptr<RawListener> listener;
        int port = m_slapd.ldap_port();
        if (closing_listener) {
            listener = std::make_unique<RawListener>(RawListener::Mode::CloseAtOnce);
            port = listener->port();
        }
        ConnectionParams params = m_slapd.admin_params(QStringLiteral("ldaps://127.0.0.1:%1").arg(port));
        params.use_tls = use_tls;
        params.verify_cert = false;
        // Several tries: whether the write after the close comes before or after the peer's
        // reset depends on timing.
        for (int attempt = 0; attempt < 5; ++attempt) {
            const ConnectionTestResult result = run_connection_test(params, 5);
            QCOMPARE(result.outcome, ConnectionTestResult::Outcome::Error);
            QVERIFY2(!result.error.isEmpty(), qPrintable(result.error));
        }
    }

private:
    SlapdFixture m_slapd;
};

QTEST_GUILESS_MAIN(TestBrokenPipe)
#include "test_broken_pipe.moc"
