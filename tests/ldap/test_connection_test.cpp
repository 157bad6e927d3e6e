/*
 * Checks the outcome, result name and error text that run_connection_test reports, using a live
 * slapd, a closed port and a listener that stays silent. The main table takes its parameters from
 * the running fixture, so the server must be up before the rows are built; Qt Test gives that
 * order by running initTestCase first. Its rows feed one test body that decides by the expected
 * outcome which text to compare. The second table starts its own listener per row and also looks
 * at the raw bytes that reached it.
 */
#include "ldap/connection_test.h"

#include "support/raw_listener.h"
#include "support/server_process.h"
#include "support/slapd_fixture.h"
#include "support/test_env.h"

using Outcome = ConnectionTestResult::Outcome;
// QTest::addColumn and QFETCH carry values as QVariant, which needs this declaration for types of
// the program's own.
Q_DECLARE_METATYPE(Outcome)
Q_DECLARE_METATYPE(ConnectionParams)

class TestConnectionTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { QUORVIA_REQUIRE_SLAPD(m_slapd); }
    void cleanupTestCase() { m_slapd.stop(); }

    void outcomes_data() {
        QTest::addColumn<ConnectionParams>("params");
        QTest::addColumn<Outcome>("outcome");
        // BindRefused: the result name; Error: the start of the error text.
        QTest::addColumn<QString>("detail");

        const ConnectionParams admin = m_slapd.admin_params();
        // The rows share p and build on what the row before left in it, so moving a row can change
        // what it tests.
        ConnectionParams p = admin;
        QTest::newRow("base found") << p << Outcome::Ok << "";
        p.base_dn.clear();
        QTest::newRow("no base DN") << p << Outcome::Ok << "";
        p.base_dn = "ou=missing," + SlapdFixture::BASE_DN;
        QTest::newRow("base missing") << p << Outcome::BaseNotFound << "";
        // A text that is no DN at all is an Error, while a well-formed DN without an entry is
        // BaseNotFound.
        p.base_dn = "kein DN";
        QTest::newRow("base not a DN") << p << Outcome::Error << "Basis-DN nicht lesbar: invalidDNSyntax";

        // Starting again from admin brings back the valid base DN, so only the password differs
        // from the first row.
        p = admin;
        p.password = "falsch";
        QTest::newRow("wrong password") << p << Outcome::BindRefused << "invalidCredentials";
        p.password.clear();
        QTest::newRow("DN without password") << p << Outcome::BindRefused << "unwillingToPerform";
        p = m_slapd.user_params({}, {});
        p.base_dn = SlapdFixture::OTHER_BASE_DN;
        QTest::newRow("anonymous") << p << Outcome::Ok << "";

        // TLS from the first byte on ldaps://, checked against the chosen CA.
        p = m_slapd.admin_params(m_slapd.ldaps_uri());
        p.use_tls = true;
        p.ca_cert_path = m_slapd.ca_cert_path();
        QTest::newRow("ldaps, own CA") << p << Outcome::Ok << "";
        p.ca_cert_path = m_slapd.other_ca_cert_path();
        QTest::newRow("ldaps, unrelated CA") << p << Outcome::Error << "TLS-Handshake mit 127.0.0.1:";
        p.ca_cert_path = "/nonexistent/ca.pem";
        QTest::newRow("ldaps, missing CA file")
            << p << Outcome::Error << "CA-Zertifikat '/nonexistent/ca.pem'";
        // p still holds the missing path of the row before; Ok here shows that the path plays no
        // part once the check is off.
        p.verify_cert = false; // the CA path is not read then
        QTest::newRow("ldaps, no check") << p << Outcome::Ok << "";
        // Fresh parameters drop the CA path and the switched-off check; the ldaps scheme alone
        // still leads to a handshake.
        p = m_slapd.admin_params(m_slapd.ldaps_uri());
        QTest::newRow("ldaps without TLS options: system CAs")
            << p << Outcome::Error << "TLS-Handshake mit 127.0.0.1:";

        // With TLS chosen, ldap:// upgrades with StartTLS on the same port.
        p = admin;
        p.use_tls = true;
        p.ca_cert_path = m_slapd.ca_cert_path();
        QTest::newRow("ldap:// with StartTLS, own CA") << p << Outcome::Ok << "";
        p.ca_cert_path = m_slapd.other_ca_cert_path();
        QTest::newRow("ldap:// with StartTLS, unrelated CA") << p << Outcome::Error << "StartTLS mit 127.0.0.1:";

        p = admin;
        p.server = m_slapd.ldapi_uri();
        QTest::newRow("ldapi") << p << Outcome::Ok << "";
        p.server = QStringLiteral("ldap://127.0.0.1:%1").arg(m_closed.port());
        QTest::newRow("closed port")
            << p << Outcome::Error
            << QStringLiteral("Verbindung zu 127.0.0.1:%1 abgelehnt").arg(p.server.section(':', -1));
        p.server = "http://127.0.0.1";
        QTest::newRow("not an LDAP URI") << p << Outcome::Error << "Ungültige Server-URI: 'http://127.0.0.1'";
    }

    void outcomes() {
        QFETCH(ConnectionParams, params);
        QFETCH(Outcome, outcome);
        QFETCH(QString, detail);

        const ConnectionTestResult result = run_connection_test(params);
        // The message prints both texts on failure, since the bare outcome would not tell what the
        // server said.
        QVERIFY2(result.outcome == outcome, qPrintable(result.error + result.result_name));
        if (outcome == Outcome::BindRefused)
            QCOMPARE(result.result_name, detail);
        if (outcome == Outcome::Error)
            QVERIFY2(result.error.startsWith(detail), qPrintable(result.error));
        else
            QCOMPARE(result.error, QString());
    }

    // A server that accepts the connection but never answers: the test gives up after its own
    // time-out, also in the middle of a TLS handshake; with TLS no password goes out in the clear.
    void silent_server_data() {
        QTest::addColumn<QString>("scheme");
        QTest::addColumn<bool>("use_tls");
        QTest::addColumn<QString>("error");
        QTest::newRow("ldap://") << "ldap" << false << "Keine Antwort des Servers innerhalb von 1 Sekunden";
        // %1 stands for the listener's port, which is not known until the test body has opened the
        // listener.
        QTest::newRow("ldaps://") << "ldaps" << false
                                  << "TLS-Handshake mit 127.0.0.1:%1 fehlgeschlagen: Keine Antwort";
        QTest::newRow("ldap:// with TLS")
            << "ldap" << true << "StartTLS mit 127.0.0.1:%1 fehlgeschlagen: Keine Antwort";
    }

    void silent_server() {
        QFETCH(QString, scheme);
        QFETCH(bool, use_tls);
        QFETCH(QString, error);
        RawListener listener(RawListener::Mode::Silent);
        ConnectionParams params =
            m_slapd.admin_params(QStringLiteral("%1://127.0.0.1:%2").arg(scheme).arg(listener.port()));
        // A password that occurs nowhere else in the traffic can be searched for in the raw bytes.
        params.password = "nicht-im-klartext";
        params.use_tls = use_tls;

        // The limit of 1 second is the number that the first row's error text names.
        const ConnectionTestResult result = run_connection_test(params, 1);
        QCOMPARE(result.outcome, Outcome::Error);
        // replace() leaves a text without %1 as it is, as in the first row.
        QVERIFY2(result.error.startsWith(QString(error).replace("%1", QString::number(listener.port()))),
                 qPrintable(result.error));
        QCOMPARE(listener.connections(), 1);
        // Only the plain row expects the password on the wire, which also shows that the search in
        // the bytes would find it.
        const bool tls = scheme == QLatin1String("ldaps") || use_tls;
        QCOMPARE(listener.received().contains("nicht-im-klartext"), !tls);
    }

private:
    SlapdFixture m_slapd;
    RefusingPort m_closed; // a loopback port on which nothing listens
};

QTEST_GUILESS_MAIN(TestConnectionTest)
#include "test_connection_test.moc"
