// Connecting: the connect loop's five cases, TLS by the transport rules, reconnecting and the
// one lock shared by threads -- against a real slapd and small misbehaving listeners.

#include "ldap/client.h"
#include "ldap/transport.h"

#include "support/raw_listener.h"
#include "support/server_process.h"
#include "support/slapd_fixture.h"
#include "support/test_env.h"

#include <QElapsedTimer>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// The tests compare this text in full, so a change to the client's wording has to be made here
// too.
const QString AUTH_MESSAGE = QStringLiteral("Authentifizierung fehlgeschlagen.\n\n"
                                            "Bitte überprüfen Sie:\n"
                                            "• Ist der Bind-DN korrekt?\n"
                                            "• Ist das Passwort korrekt?\n"
                                            "• Hat der Benutzer die erforderlichen Rechte?");

// Prefix and suffix enclose the reason, which differs from case to case; tests check the two ends
// and look for the reason between them.
const QString TLS_PREFIX = QStringLiteral("SSL/TLS-Fehler bei der Verbindung.\n\nFehler: ");
const QString TLS_SUFFIX = QStringLiteral("\n\nBitte überprüfen Sie:\n"
                                          "• Ist das Server-Zertifikat gültig?\n"
                                          "• Ist das CA-Zertifikat korrekt konfiguriert?\n"
                                          "• Stimmt der Hostname mit dem Zertifikat überein?");

QString timeout_message(const QString& server, int timeout) {
    return QStringLiteral("Verbindung zum Server %1 konnte nicht hergestellt werden.\n"
                          "Timeout nach %2 Sekunden.\n\n"
                          "Bitte überprüfen Sie:\n"
                          "• Ist der Server erreichbar?\n"
                          "• Ist die Server-Adresse korrekt?\n"
                          "• Blockiert eine Firewall die Verbindung?")
        .arg(server)
        .arg(timeout);
}

// Waits of hundreds of milliseconds for the tests of failures that wait: a time-out and pauses
// between the connect loop's attempts (`refused_port_...` keeps the real defaults).
ClientTiming short_waits(int attempts = ClientTiming::MAX_RETRIES) {
    // The order is time-out, attempts, pause. Three attempts against a silent server then wait
    // about 3 x 300 ms plus 2 x 100 ms, roughly 1.1 seconds in all.
    return {std::chrono::milliseconds(300), attempts, std::chrono::milliseconds(100)};
}

// Logs in as the admin and leaves the TLS fields at their defaults, so a test that needs TLS sets
// them itself.
ConnectionParams params_for(const QString& uri, int timeout = 5) {
    ConnectionParams params;
    params.server = uri;
    params.username = SlapdFixture::ADMIN_DN;
    params.password = SlapdFixture::ADMIN_PASSWORD;
    params.base_dn = SlapdFixture::BASE_DN;
    params.timeout = timeout;
    return params;
}

// The requests in what a client sent on one connection: (message id, protocol op tag).
QList<std::pair<int, int>> requests_in(const QByteArray& data) {
    // Walks the BER encoding by hand. It stops at the first byte that does not open a SEQUENCE and
    // at a message that has not fully arrived, and returns the requests found up to there.
    QList<std::pair<int, int>> requests;
    qsizetype pos = 0;
    while (pos + 2 <= data.size() && quint8(data[pos]) == 0x30) {
        qsizetype length_pos = pos + 1;
        quint8 first = quint8(data[length_pos]);
        qsizetype length = first;
        qsizetype header = 2;
        // A length byte below 0x80 is the length itself. Otherwise its low seven bits tell how
        // many length bytes follow: 30 82 01 02 gives two bytes, a length of 0x0102 = 258 and a
        // header of 4.
        if (first & 0x80) {
            const int bytes = first & 0x7f;
            length = 0;
            // The loop may stop early at the end of the data, but header still grows by the full
            // count, so the size check below rejects a header that was cut off.
            for (int i = 0; i < bytes && length_pos + 1 + i < data.size(); ++i)
                length = (length << 8) | quint8(data[length_pos + 1 + i]);
            header += bytes;
        }
        if (pos + header + length > data.size())
            break; // incomplete
        const qsizetype body = pos + header;
        // The body opens with the message id as an INTEGER: tag, length, value. In 02 01 05 60 the
        // id is 5 and the byte after it, 0x60, is the operation's tag.
        const int id_length = quint8(data[body + 1]);
        int id = 0;
        for (int i = 0; i < id_length; ++i)
            id = (id << 8) | quint8(data[body + 2 + i]);
        requests.append({id, quint8(data[body + 2 + id_length])});
        // Moving on by the announced length finds further requests that arrived in the same
        // buffer.
        pos = body + length;
    }
    return requests;
}

// An LDAP message with a short body: SEQUENCE { messageID, op }.
QByteArray ldap_message(int id, quint8 op_tag, const QByteArray& op_body) {
    // Id and lengths are written as one byte each, which is right up to 127. The body spends 5
    // bytes before op_body, so op_body may have at most 122 bytes.
    QByteArray body;
    body += '\x02';
    body += '\x01';
    body += char(id);
    body += char(op_tag);
    body += char(op_body.size());
    body += op_body;
    return QByteArray(1, '\x30') + char(body.size()) + body;
}

// resultCode, matchedDN, diagnosticMessage
QByteArray ldap_result(int code) {
    // An ENUMERATED of one byte followed by two empty strings. Code 0 gives 0a 01 00 04 00 04 00,
    // seven bytes, which ldap_message wraps into 14.
    return QByteArray::fromHex("0a01") + char(code) + QByteArray::fromHex("04000400");
}

// A loopback address whose port accepts no further connection: its accept queue is full, so a
// connect gets no answer, as with a host that is down.
struct DeadAddress {
    // Opens a listener that never calls accept and uses up its queue with connections of its own.
    DeadAddress() {
        listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // The port is left at zero, so the kernel picks a free one at bind.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(listener, 0);
        // getsockname writes the chosen port back into address; the copy into dead and the
        // connects below need it.
        socklen_t length = sizeof address;
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
        std::memcpy(&dead.storage, &address, sizeof address);
        dead.length = sizeof address;
        // Fill the queue (it holds one more than the backlog).
        for (int i = 0; i < 2; ++i) {
            // Non-blocking, because a connect that gets no answer would otherwise hold up the
            // constructor.
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
            // The descriptors are kept open so that the queue does not change during the test.
            fillers.push_back(fd);
        }
        // The non-blocking connects return before they are complete; the pause lets the kernel put
        // them into the queue.
        QThread::msleep(50);
    }
    // After this the port no longer behaves as dead, so the object must outlive each connect that
    // uses its address.
    ~DeadAddress() {
        for (int fd : fillers)
            ::close(fd);
        ::close(listener);
    }
    int listener = -1;
    std::vector<int> fillers;
    // The address in the form that connect_any takes.
    ldap_transport::Address dead;
};

} // namespace

// The slots share one server and run in the order of declaration. What a slot changes there stays
// for the later ones, such as the password of jdoe in reconnect_failure_passes_the_exception_on.
class TestLdapConnection : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { QUORVIA_REQUIRE_SLAPD(m_slapd); }
    void cleanupTestCase() { m_slapd.stop(); }

    void connects_and_reads_root_dse_and_schema() {
        // An expected message must be announced before the call that logs it, here the
        // constructor. Qt Test fails the test if the message does not come, so these calls check
        // the log as well.
        QTest::ignoreMessage(
            QtInfoMsg, qPrintable(QStringLiteral("Verbinde mit LDAP-Server %1...").arg(m_slapd.ldap_uri())));
        QTest::ignoreMessage(
            QtInfoMsg, qPrintable(QStringLiteral("Verbunden mit LDAP-Server %1").arg(m_slapd.ldap_uri())));
        LDAPClient client(m_slapd.admin_params());
        QVERIFY(client.is_connected());
        QVERIFY(client.is_authenticated());
        QCOMPARE(client.server_text(), m_slapd.ldap_uri());
        QCOMPARE(client.base_dn(), SlapdFixture::BASE_DN);
        QCOMPARE(client.last_result().description, QStringLiteral("success"));
        const EntryRecord dse = client.root_dse();
        QCOMPARE(dse.attributes.texts(QStringLiteral("namingContexts")),
                 (QStringList{SlapdFixture::BASE_DN, SlapdFixture::OTHER_BASE_DN}));
        QVERIFY(dse.attributes.texts(QStringLiteral("supportedControl"))
                    .contains(QStringLiteral("1.2.840.113556.1.4.319")));
        // schema() can be null, as the anonymous test shows, so this check has to come before the
        // pointer is used.
        QVERIFY(client.schema());
        QVERIFY(client.schema()->find_object_class(QStringLiteral("inetOrgPerson")));
    }

    void refused_port_gives_timeout_error_after_three_attempts() {
        const RefusingPort refusing;
        const QString uri = QStringLiteral("ldap://127.0.0.1:%1").arg(refusing.port());
        // One pattern per attempt, each with its number; an attempt that is missing leaves a
        // pattern unmatched and fails the test.
        for (int attempt = 1; attempt <= 3; ++attempt)
            QTest::ignoreMessage(
                QtWarningMsg,
                QRegularExpression(QStringLiteral("^Verbindungs-Timeout \\(Versuch %1/3\\): Verbindung zu "
                                                  "127\\.0\\.0\\.1:\\d+ abgelehnt$")
                                       .arg(attempt)));
        QElapsedTimer timer;
        timer.start();
        try {
            // The constructor runs the whole connect loop and throws when it gives up. No timing
            // is passed, so the real pauses apply.
            LDAPClient client(params_for(uri, 7));
            QFAIL("connected to a closed port");
        } catch (const LDAPTimeoutError& error) {
            // The message names the configured time-out although each attempt failed at once.
            QCOMPARE(error.message(), timeout_message(uri, 7));
        }
        // Two pauses of RETRY_DELAY between three attempts.
        QVERIFY2(timer.elapsed() >= 2 * LDAPClient::RETRY_DELAY * 1000 - 50,
                 qPrintable(QString::number(timer.elapsed())));
        // Less than a single time-out of 7 seconds, so a refused attempt cannot have waited for
        // it.
        QVERIFY2(timer.elapsed() < 6000, qPrintable(QString::number(timer.elapsed())));
    }

    void default_ports_follow_the_scheme() {
        // Nothing listens on 389/636 here: the refusal names the port that was tried.
        QFETCH(QString, uri);
        QFETCH(int, port);
        // Announced three times, once for each attempt of the connect loop.
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral(":%1 abgelehnt$").arg(port)));
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral(":%1 abgelehnt$").arg(port)));
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral(":%1 abgelehnt$").arg(port)));
        QVERIFY_THROWS_EXCEPTION(LDAPTimeoutError, LDAPClient(params_for(uri)));
    }
    void default_ports_follow_the_scheme_data() {
        QTest::addColumn<QString>("uri");
        QTest::addColumn<int>("port");
        QTest::newRow("ldap") << QStringLiteral("ldap://127.0.0.1") << 389;
        // The trailing slash must not get in the way of the default port. The refusal comes before
        // a handshake, so it is a time-out error and no TLS error.
        QTest::newRow("ldaps") << QStringLiteral("ldaps://127.0.0.1/") << 636;
        // Without a scheme the text is taken as a host name for plain LDAP.
        QTest::newRow("bare host") << QStringLiteral("127.0.0.1") << 389;
    }

    void refused_bind_fails_at_once() {
        QFETCH(QString, dn);
        QFETCH(QString, password);
        QFETCH(QString, result);
        ConnectionParams params = m_slapd.user_params(dn, password);
        // The log names the server's result, while the exception checked below carries a general
        // text without it.
        QTest::ignoreMessage(QtCriticalMsg,
                             qPrintable(QStringLiteral("Authentifizierungsfehler: ") + result));
        QElapsedTimer timer;
        timer.start();
        try {
            LDAPClient client(params);
            QFAIL("bind accepted");
        } catch (const LDAPAuthenticationError& error) {
            QCOMPARE(error.message(), AUTH_MESSAGE);
        }
        // A second attempt would add a pause, which this limit is there to notice.
        QVERIFY2(timer.elapsed() < 900, "a refused bind must not be retried");
    }
    void refused_bind_fails_at_once_data() {
        QTest::addColumn<QString>("dn");
        QTest::addColumn<QString>("password");
        QTest::addColumn<QString>("result");
        QTest::newRow("wrong admin password") << SlapdFixture::ADMIN_DN << "wrong"
                                              << "invalidCredentials";
        QTest::newRow("wrong user password") << SlapdFixture::JDOE_DN << "wrong"
                                             << "invalidCredentials";
        // slapd answers an unknown DN just like a wrong password, so the client cannot tell the
        // two apart.
        QTest::newRow("unknown dn") << "uid=nobody,dc=example,dc=org"
                                    << "x"
                                    << "invalidCredentials";
        // libldap sends a DN without password as an unauthenticated bind, which slapd refuses.
        QTest::newRow("dn without password")
            << SlapdFixture::ADMIN_DN << ""
            << "unwillingToPerform - unauthenticated bind (DN with no password) disallowed";
    }

    void tls_transports() {
        QFETCH(QString, scheme);
        QFETCH(bool, use_tls);
        QFETCH(bool, verify);
        QFETCH(QString, ca);
        QFETCH(bool, connects);
        const QString uri = scheme == QLatin1String("ldaps") ? m_slapd.ldaps_uri() : m_slapd.ldap_uri();
        ConnectionParams params = params_for(uri);
        params.use_tls = use_tls;
        params.verify_cert = verify;
        // "own" and "other" select a CA file of the fixture; an empty value leaves the path unset.
        if (ca == QLatin1String("own"))
            params.ca_cert_path = m_slapd.ca_cert_path();
        else if (ca == QLatin1String("other"))
            params.ca_cert_path = m_slapd.other_ca_cert_path();
        if (connects) {
            LDAPClient client(params);
            QVERIFY(client.is_connected());
            // The two flags exclude each other: ldaps with use_tls set counts as ssl and does not
            // start TLS a second time.
            QCOMPARE(client.server_info().ssl, scheme == QLatin1String("ldaps"));
            QCOMPARE(client.server_info().start_tls, scheme == QLatin1String("ldap") && use_tls);
            // A search shows that the connection carries requests after the handshake, not just
            // that the handshake went through.
            QCOMPARE(client.search(QString(), QStringLiteral("(uid=jdoe)")).size(), 1);
            return;
        }
        QTest::ignoreMessage(QtCriticalMsg, QRegularExpression(QStringLiteral("^SSL-Fehler: ")));
        QElapsedTimer timer;
        timer.start();
        // The handler for time-outs stands first, so a time-out is caught as the wrong kind before
        // the general connection error gets its turn.
        try {
            LDAPClient client(params);
            QFAIL("connected despite an untrusted certificate");
        } catch (const LDAPTimeoutError&) {
            QFAIL("a TLS failure must not look like an unreachable server");
        } catch (const LDAPConnectionError& error) {
            QVERIFY2(error.message().startsWith(TLS_PREFIX), qPrintable(error.message()));
            QVERIFY(error.message().endsWith(TLS_SUFFIX));
            // libldap's own reason is passed on, not just "Can't contact LDAP server".
            QVERIFY2(error.message().contains(QStringLiteral("TLS: peer cert untrusted")),
                     qPrintable(error.message()));
        }
        QVERIFY2(timer.elapsed() < 900, "a TLS failure must not be retried");
    }
    void tls_transports_data() {
        QTest::addColumn<QString>("scheme");
        QTest::addColumn<bool>("use_tls");
        QTest::addColumn<bool>("verify");
        QTest::addColumn<QString>("ca");
        QTest::addColumn<bool>("connects");
        QTest::newRow("ldaps, own CA") << "ldaps" << true << true << "own" << true;
        QTest::newRow("ldaps, other CA") << "ldaps" << true << true << "other" << false;
        // The unrelated CA would make the check fail, so connecting shows that no check took
        // place.
        QTest::newRow("ldaps, verification off") << "ldaps" << true << false << "other" << true;
        // The scheme alone asks for TLS here, and the system's CAs do not know the fixture's
        // certificate.
        QTest::newRow("ldaps, system trust store") << "ldaps" << false << true << "" << false;
        QTest::newRow("ldap + StartTLS, own CA") << "ldap" << true << true << "own" << true;
        QTest::newRow("ldap + StartTLS, other CA") << "ldap" << true << true << "other" << false;
        QTest::newRow("ldap + StartTLS, verification off") << "ldap" << true << false << "" << true;
    }

    void ldaps_to_a_plain_port_is_a_tls_error() {
        // The plain LDAP listener drops the handshake; the program must survive the broken pipe.
        ConnectionParams params = params_for(QStringLiteral("ldaps://127.0.0.1:%1").arg(m_slapd.ldap_port()));
        params.use_tls = true;
        params.ca_cert_path = m_slapd.ca_cert_path();
        // The reason has to begin with "TLS: " itself, so it must name the TLS layer and not a
        // plain lost connection.
        QTest::ignoreMessage(QtCriticalMsg, QRegularExpression(QStringLiteral("^SSL-Fehler: TLS: ")));
        try {
            LDAPClient client(params);
            QFAIL("connected");
        } catch (const LDAPTimeoutError&) {
            QFAIL("wrong kind");
        } catch (const LDAPConnectionError& error) {
            QVERIFY2(error.message().startsWith(TLS_PREFIX + QStringLiteral("TLS: ")),
                     qPrintable(error.message()));
        }
    }

    void unreadable_ca_file_is_a_tls_error() {
        ConnectionParams params = params_for(m_slapd.ldaps_uri());
        params.use_tls = true;
        // Nothing in the test creates this file. The failure is reported in the same frame as a
        // bad certificate.
        params.ca_cert_path = m_slapd.run_dir() + QStringLiteral("/missing-ca.pem");
        QTest::ignoreMessage(QtCriticalMsg, QRegularExpression(QStringLiteral("^SSL-Fehler: ")));
        try {
            LDAPClient client(params);
            QFAIL("connected without a usable CA file");
        } catch (const LDAPTimeoutError&) {
            QFAIL("wrong kind");
        } catch (const LDAPConnectionError& error) {
            QVERIFY2(error.message().startsWith(TLS_PREFIX), qPrintable(error.message()));
        }
    }

    void use_tls_on_ldap_uri_never_binds_in_the_clear() {
        // A server without TLS on its port: it refuses StartTLS as slapd does without certificates.
        RawListener listener(RawListener::Mode::Respond, [](const QByteArray& received) {
            // Result code 52 is "unavailable" in LDAP, the name that the expected error text
            // shows.
            return RawListener::extended_response(received, 52, "TLS not configured");
        });
        ConnectionParams params = params_for(QStringLiteral("ldap://127.0.0.1:%1").arg(listener.port()));
        // A distinctive text, so that a search in the raw bytes cannot hit something else.
        params.password = QStringLiteral("very-secret-password");
        params.use_tls = true;
        // Switching off the certificate check must not be taken as leave to go on without TLS.
        params.verify_cert = false;
        QTest::ignoreMessage(QtCriticalMsg, QRegularExpression(QStringLiteral(
                                                "^SSL-Fehler: StartTLS abgelehnt: unavailable")));
        try {
            LDAPClient client(params);
            QFAIL("connected without TLS");
        } catch (const LDAPTimeoutError&) {
            QFAIL("wrong kind");
        } catch (const LDAPConnectionError& error) {
            QVERIFY2(error.message().startsWith(
                         TLS_PREFIX + QStringLiteral("StartTLS abgelehnt: unavailable (TLS not configured)")),
                     qPrintable(error.message()));
        }
        const QByteArray wire = listener.received();
        // This OID names the StartTLS request, so the client did ask for the upgrade before it
        // gave up.
        QVERIFY2(wire.contains("1.3.6.1.4.1.1466.20037"), wire.toHex().constData());
        QVERIFY(!wire.contains("very-secret-password"));
        // The bind DN is missing from the wire too, which shows that no bind was sent, not even
        // one with another password.
        QVERIFY(!wire.contains(SlapdFixture::ADMIN_DN.toUtf8()));
        // A second connection would mean a retry, or an attempt without TLS.
        QCOMPARE(listener.connections(), 1);
    }

    void broken_exchange_is_a_communication_error_after_three_attempts() {
        QFETCH(int, mode);
        // The column holds a plain int, which needs no metatype declaration for the enum; here it
        // is turned back.
        RawListener listener{RawListener::Mode(mode)};
        const QString uri = QStringLiteral("ldap://127.0.0.1:%1").arg(listener.port());
        for (int attempt = 1; attempt <= 3; ++attempt)
            QTest::ignoreMessage(
                QtWarningMsg, QRegularExpression(
                                  QStringLiteral("^Kommunikationsfehler \\(Versuch %1/3\\): ").arg(attempt)));
        try {
            LDAPClient client(params_for(uri), short_waits());
            QFAIL("connected to a broken server");
        } catch (const LDAPTimeoutError&) {
            QFAIL("the server was reachable");
        } catch (const LDAPConnectionError& error) {
            // The message names the server but not the number of attempts, which the log lines and
            // the connection count cover.
            QVERIFY2(
                error.message().startsWith(
                    QStringLiteral("Kommunikation mit dem Server %1 fehlgeschlagen.\n\nFehler: ").arg(uri)),
                qPrintable(error.message()));
            QVERIFY(error.message().endsWith(
                QStringLiteral("\n\nDie Verbindung wurde unterbrochen. Bitte versuchen Sie es erneut.")));
        }
        // Each attempt opens a new connection instead of using the broken one again.
        QCOMPARE(listener.connections(), 3);
    }
    void broken_exchange_is_a_communication_error_after_three_attempts_data() {
        QTest::addColumn<int>("mode");
        // Here the client reads an end of stream, while in the next row its time-out runs out.
        // Both have to end as the same kind of error.
        QTest::newRow("closed at once") << int(RawListener::Mode::CloseAtOnce);
        QTest::newRow("never answers") << int(RawListener::Mode::Silent);
    }

    void invalid_uri_is_a_general_error_at_once() {
        // The scheme is refused while the URI is read. Hence one critical line and none of the
        // numbered warnings of the connect loop.
        const QString uri = QStringLiteral("http://127.0.0.1:1");
        QTest::ignoreMessage(
            QtCriticalMsg,
            qPrintable(
                QStringLiteral("Unerwarteter Verbindungsfehler: Ungültige Server-URI: '%1'").arg(uri)));
        try {
            LDAPClient client(params_for(uri));
            QFAIL("connected");
        } catch (const LDAPTimeoutError&) {
            QFAIL("wrong kind");
        } catch (const LDAPConnectionError& error) {
            // %1 occurs twice in the text and a single arg() fills both places.
            QCOMPARE(error.message(),
                     QStringLiteral(
                         "Verbindung zum Server %1 fehlgeschlagen.\n\nFehler: Ungültige Server-URI: '%1'")
                         .arg(uri));
        }
    }

    void anonymous_bind_gets_no_schema() {
        ConnectionParams params = m_slapd.user_params(QString(), QString());
        LDAPClient client(params);
        QVERIFY(client.is_connected());
        QVERIFY(!client.root_dse().attributes.isEmpty());
        // Without a schema the four calls below must return empty results and must not fail.
        QVERIFY(!client.schema());
        QVERIFY(client.get_object_classes().isEmpty());
        QVERIFY(client.get_attribute_types().isEmpty());
        QVERIFY(!client.get_object_class_info(QStringLiteral("inetOrgPerson")));
        QVERIFY(!client.get_attribute_type_info(QStringLiteral("cn")));
    }

    void disconnect_twice_does_nothing_the_second_time() {
        LDAPClient client(m_slapd.admin_params());
        QTest::ignoreMessage(QtInfoMsg, "Verbindung zum LDAP-Server getrennt");
        client.disconnect();
        QVERIFY(!client.is_connected());
        // From here on a warning fails the test, so the second call cannot run into trouble
        // unnoticed.
        QTest::failOnWarning(QRegularExpression(QStringLiteral(".*")));
        client.disconnect(); // no second log line, no error
        QVERIFY(!client.is_connected());
    }

    // A restarted server has closed the connection: every read finds that out before it sends
    // and goes out on a new connection.
    void reads_after_a_restart_reconnect_first() {
        LDAPClient client(m_slapd.admin_params());
        QVERIFY(m_slapd.restart());
        // Nothing was sent: the client cannot know yet.
        QVERIFY(client.is_connected());

        // The message proves that the lost connection was noticed; without it the test would fail
        // even if the entry were found.
        QTest::ignoreMessage(QtInfoMsg, "Verbindung verloren, versuche Reconnect...");
        QVERIFY(client.get_entry(SlapdFixture::JDOE_DN));
        QVERIFY(client.is_connected());
        // A second restart puts search through the same path as get_entry before it.
        QVERIFY(m_slapd.restart());
        QTest::ignoreMessage(QtInfoMsg, "Verbindung verloren, versuche Reconnect...");
        QCOMPARE(client.search(QString(), QStringLiteral("(uid=jdoe)")).size(), 1);
        QVERIFY(client.is_connected());
        QCOMPARE(client.root_dse().attributes.texts(QStringLiteral("namingContexts")).size(), 2);
    }

    void search_on_a_server_that_stopped_answering() {
        // The 300 ms set here are the "0,3 Sekunden" of the expected warning.
        LDAPClient client(m_slapd.admin_params(), short_waits());
        // The frozen process keeps its listening socket and the kernel completes new connections
        // for it. That is why the reconnect fails as a communication error and not as an
        // unreachable port.
        QVERIFY(m_slapd.freeze());
        // The receive time-out ends the search; the reconnect reaches the port but gets no answer.
        QTest::ignoreMessage(QtWarningMsg,
                             "Timeout bei Suche, versuche Reconnect: timeout - Keine Antwort vom Server "
                             "innerhalb von 0,3 Sekunden");
        // A reconnect inside a request is one attempt, not the whole loop.
        QTest::ignoreMessage(QtWarningMsg,
                             QRegularExpression(QStringLiteral("^Kommunikationsfehler \\(Versuch 1/1\\): ")));
        QTest::ignoreMessage(QtCriticalMsg, QRegularExpression(QStringLiteral(
                                                "^Reconnect fehlgeschlagen: Kommunikation mit dem Server ")));
        QElapsedTimer timer;
        timer.start();
        try {
            client.search(QString(), QStringLiteral("(uid=jdoe)"));
            QFAIL("a frozen server answered");
        } catch (const LDAPTimeoutError&) {
            QFAIL("the port was reachable");
        } catch (const LDAPConnectionError& error) {
            QVERIFY2(error.message().startsWith(QStringLiteral("Kommunikation mit dem Server ")),
                     qPrintable(error.message()));
        }
        // The last search below and the later slots need the server running again.
        QVERIFY(m_slapd.thaw());
        QVERIFY2(timer.elapsed() < 15000, qPrintable(QString::number(timer.elapsed())));
        // A failed reconnect leaves the client without a connection but not closed for good,
        // unlike a call of disconnect().
        QVERIFY(!client.is_connected());
        // Once the server answers again, the next search reconnects by itself.
        QCOMPARE(client.search(QString(), QStringLiteral("(uid=jdoe)")).size(), 1);
    }

    void reconnect_failure_passes_the_exception_on() {
        // Binds as jdoe, since the test changes the password of the account that the client holds.
        LDAPClient client(m_slapd.user_params(SlapdFixture::JDOE_DN, SlapdFixture::JDOE_PASSWORD));
        // The password changes on the server: the next connect is refused.
        QVERIFY(m_slapd.ldap_modify(
            QStringLiteral("dn: %1\nchangetype: modify\nreplace: userPassword\nuserPassword: changed\n")
                .arg(SlapdFixture::JDOE_DN)));
        QTest::ignoreMessage(QtCriticalMsg, "Authentifizierungsfehler: invalidCredentials");
        QTest::ignoreMessage(QtCriticalMsg,
                             qPrintable(QStringLiteral("Reconnect fehlgeschlagen: ") + AUTH_MESSAGE));
        // The refusal must keep its type, so that a caller can tell a wrong password from a lost
        // server.
        QVERIFY_THROWS_EXCEPTION(LDAPAuthenticationError, client.reconnect());
        QVERIFY(!client.is_connected());
    }


    // A disconnected client stays disconnected: a worker still holding it gets "Nicht verbunden"
    // instead of a new bind with the stored password.
    void disconnect_is_final() {
        LDAPClient client(m_slapd.admin_params());
        client.disconnect();
        // The second round shows that the first refusal did not put the client back into a state
        // in which it would reconnect.
        for (int i = 0; i < 2; ++i) {
            try {
                client.search(QString(), QStringLiteral("(uid=jdoe)"));
                QFAIL("searched after disconnect");
            } catch (const LDAPConnectionError& error) {
                QCOMPARE(error.message(), QStringLiteral("Nicht verbunden"));
            }
        }
        QVERIFY_THROWS_EXCEPTION(LDAPConnectionError, client.get_entry(SlapdFixture::JDOE_DN));
        // Even an explicit reconnect is refused after disconnect().
        QVERIFY_THROWS_EXCEPTION(LDAPConnectionError, client.reconnect());
        QVERIFY(!client.is_connected());
    }

    // The page callback runs outside the client's lock: it may use the client, even disconnect it.
    void page_callback_may_use_the_client() {
        LDAPClient client(m_slapd.admin_params());
        int pages = 0;
        try {
            // With a page size of 2 the directory needs several pages, so there is a next page to
            // ask for after the first callback.
            client.search_paged(
                [&](LDAPClient::SearchPage&& page) {
                    ++pages;
                    if (page.page_number == 1) {
                        // A search in here would block for good if the callback ran while the
                        // client's lock was held.
                        if (client.search(QString(), QStringLiteral("(uid=jdoe)")).size() != 1)
                            return false;
                        // Takes the connection away between two pages; the request for the next
                        // page then has to fail.
                        client.disconnect();
                    }
                    return true;
                },
                QString(), QStringLiteral("(objectClass=*)"), QStringList{QStringLiteral("cn")},
                QStringLiteral("subtree"), 2);
            QFAIL("the search went on after disconnect");
        } catch (const LDAPConnectionError& error) {
            QCOMPARE(error.message(), QStringLiteral("Nicht verbunden"));
        }
        // The callback must not be called again once the client is disconnected.
        QCOMPARE(pages, 1);
    }

    // An ldaps:// server that accepts the connection and never answers the handshake.
    void silent_tls_server_fails_within_the_time_out() {
        RawListener listener(RawListener::Mode::Silent);
        const QString uri = QStringLiteral("ldaps://127.0.0.1:%1").arg(listener.port());
        QTest::ignoreMessage(QtCriticalMsg, QRegularExpression(QStringLiteral("^SSL-Fehler: Keine Antwort")));
        QElapsedTimer timer;
        timer.start();
        try {
            // The time-out of 1 second has to cover the handshake as well, not just the TCP
            // connect.
            LDAPClient client(params_for(uri, 1));
            QFAIL("connected to a silent server");
        } catch (const LDAPConnectionError& error) {
            QVERIFY2(error.message().startsWith(TLS_PREFIX + QStringLiteral("Keine Antwort des Servers")),
                     qPrintable(error.message()));
        }
        QVERIFY2(timer.elapsed() < 10000, qPrintable(QString::number(timer.elapsed())));
        // A handshake that timed out counts as a TLS error and is not tried again.
        QCOMPARE(listener.connections(), 1);
    }

    // A host with a dead first address: the next address still gets its turn within the time-out.
    void dead_first_address_does_not_stop_the_connect() {
        DeadAddress dead;
        // The URL is parsed just to get the fixture's port.
        const QUrl url(m_slapd.ldap_uri());
        QString error;
        std::vector<ldap_transport::Address> addresses =
            ldap_transport::resolve(QStringLiteral("127.0.0.1"), url.port(), std::chrono::seconds(2), &error);
        QCOMPARE(int(addresses.size()), 1);
        // The dead address goes first, so connect_any has to give up on it before it reaches the
        // live one.
        addresses.insert(addresses.begin(), dead.dead);
        const int fd = ldap_transport::connect_any(addresses, QStringLiteral("localhost"), url.port(),
                                                    std::chrono::seconds(2), &error);
        // A value of zero or more is a connected socket that now belongs to the caller, who has to
        // close it.
        QVERIFY2(fd >= 0, qPrintable(error));
        ::close(fd);

        // Host name and port appear in the error text, while the socket address carries its own
        // port. So the text says localhost:1 although the dead listener uses another port.
        const int none = ldap_transport::connect_any({dead.dead}, QStringLiteral("localhost"), 1,
                                                     std::chrono::seconds(1), &error);
        QCOMPARE(none, -1);
        QCOMPARE(error, QStringLiteral("Keine Antwort von localhost:1 innerhalb von 1 Sekunden"));
    }

    // A server that sends half a message and then stalls: every read is bounded by the time-out.
    void stall_in_the_middle_of_a_message() {
        QFETCH(bool, stall_in_bind);
        RawListener listener(RawListener::Mode::Respond, [stall_in_bind](const QByteArray& received) {
            const QList<std::pair<int, int>> requests = requests_in(received);
            // No whole request has arrived yet, so there is nothing to answer.
            if (requests.isEmpty())
                return QByteArray();
            // The bytes may hold several requests, and the last one is the one still waiting. Its
            // id is taken over, because the client matches answers to requests by it.
            const auto [id, op] = requests.last();
            if (op == 0x60) { // bind
                const QByteArray answer = ldap_message(id, 0x61, ldap_result(0));
                // The whole answer has 14 bytes. The first five are the header, which promises 12
                // more, and the three bytes of the message id, so the client goes on waiting for
                // the other 9.
                return stall_in_bind ? answer.left(5) : answer;
            }
            // The first bytes of a search entry, then nothing more.
            return QByteArray::fromHex("30820100020102648200f9");
        });
        const QString uri = QStringLiteral("ldap://127.0.0.1:%1").arg(listener.port());
        // Both rows expect the same three warnings. With half a search entry the bind succeeds,
        // and the reads that the constructor makes after it are what stalls.
        for (int attempt = 1; attempt <= 3; ++attempt)
            QTest::ignoreMessage(
                QtWarningMsg, QRegularExpression(
                                  QStringLiteral("^Kommunikationsfehler \\(Versuch %1/3\\): ").arg(attempt)));
        QElapsedTimer timer;
        timer.start();
        QVERIFY_THROWS_EXCEPTION(LDAPConnectionError, LDAPClient(params_for(uri), short_waits()));
        // A read without a limit would hang here; the bound is wide so that a slow machine does
        // not fail the test.
        QVERIFY2(timer.elapsed() < 20000, qPrintable(QString::number(timer.elapsed())));
        QCOMPARE(listener.connections(), 3);
    }
    void stall_in_the_middle_of_a_message_data() {
        QTest::addColumn<bool>("stall_in_bind");
        QTest::newRow("half a bind answer") << true;
        QTest::newRow("half a search entry") << false;
    }

    // An answer of the wrong kind is a protocol error at once, not a wait for the time-out.
    void answer_of_the_wrong_kind_is_a_protocol_error() {
        // Binds and searches are answered properly, so the client can be constructed; the fault
        // shows up with the first other request.
        RawListener listener(RawListener::Mode::Respond, [](const QByteArray& received) {
            const QList<std::pair<int, int>> requests = requests_in(received);
            if (requests.isEmpty())
                return QByteArray();
            const auto [id, op] = requests.last();
            switch (op) {
            case 0x60:
                return ldap_message(id, 0x61, ldap_result(0));
            // A result without entries before it is a valid empty answer, so the reads during
            // connecting succeed with nothing found.
            case 0x63: // searches: nothing found
                return ldap_message(id, 0x65, ldap_result(0));
            // The modify below gets tag 0x69 where 0x67 would be right. The id matches, so only
            // the kind of the answer is wrong.
            default: // anything else gets an add response
                return ldap_message(id, 0x69, ldap_result(0));
            }
        });
        // With 30 seconds allowed, a client that went on waiting for the right kind would stand
        // out by the delay.
        LDAPClient client(params_for(QStringLiteral("ldap://127.0.0.1:%1").arg(listener.port()), 30));
        QTest::ignoreMessage(QtCriticalMsg, "LDAP modify Fehler: protocolError");
        // The failure comes back as a result and is logged; it is not thrown.
        const LdapResult result = client.modify_entry(
            {SlapdFixture::JDOE_DN, {{ChangeOperation::Delete, QStringLiteral("description"), {}}}});
        QCOMPARE(result.description, QStringLiteral("protocolError"));
    }

    void one_operation_at_a_time_across_threads() {
        LDAPClient client(m_slapd.admin_params());
        // Thread A runs a paged search; thread B's search, started while A is inside its first
        // page's callback, runs then, since pages are handed out outside the lock.
        std::mutex mutex;
        std::condition_variable changed;
        // The flags are shared by the threads and are written while mutex is held.
        bool a_in_first_page = false;
        bool b_done = false;
        bool b_done_during_first_page = false;
        std::thread a([&] {
            client.search_paged(
                [&](LDAPClient::SearchPage&& page) {
                    if (page.page_number == 1) {
                        std::unique_lock lock(mutex);
                        a_in_first_page = true;
                        // Wakes the main thread, which starts thread B no earlier than this.
                        changed.notify_all();
                        // Waiting releases mutex, so B can set b_done. If pages were handed out
                        // under the client's lock, B would be stuck, the wait would end after 20
                        // seconds with false, and the test would fail instead of hanging.
                        b_done_during_first_page =
                            changed.wait_for(lock, std::chrono::seconds(20), [&] { return b_done; });
                    }
                    return true;
                },
                QString(), QStringLiteral("(objectClass=*)"), QStringList{QStringLiteral("cn")},
                QStringLiteral("subtree"), 3);
        });
        {
            std::unique_lock lock(mutex);
            // The condition covers the case that A reached its first page before this wait began.
            changed.wait(lock, [&] { return a_in_first_page; });
        }
        std::thread b([&] {
            // The search runs without mutex held; B takes it just to publish that it is done.
            client.search(QString(), QStringLiteral("(uid=jdoe)"));
            std::lock_guard lock(mutex);
            b_done = true;
            changed.notify_all();
        });
        // Both threads must be joined before a check can leave the function, since destroying a
        // running std::thread ends the program. After the join the flag can be read without the
        // lock.
        a.join();
        b.join();
        QVERIFY(b_done_during_first_page);

        // Many mixed requests from two threads: every answer belongs to its own request.
        std::atomic<int> wrong{0};
        auto worker = [&](const QString& uid, const QString& dn) {
            // 40 rounds of two requests in two threads give 160 requests on the one connection.
            for (int i = 0; i < 40; ++i) {
                const QList<EntryRecord> found =
                    client.search(QString(), QStringLiteral("(uid=%1)").arg(uid));
                // Each worker asks for its own user, so an answer that went to the wrong thread
                // shows up as a foreign DN.
                if (found.size() != 1 || found.first().dn != dn)
                    ++wrong;
                const std::optional<EntryRecord> entry =
                    client.get_entry(dn, QStringList{QStringLiteral("uid")}, false);
                // A missing entry counts as wrong and is ruled out before the attribute is read.
                if (!entry || entry->attributes.first_text(QStringLiteral("uid")) != uid)
                    ++wrong;
            }
        };
        std::thread c(worker, QStringLiteral("jdoe"), SlapdFixture::JDOE_DN);
        std::thread d(worker, QStringLiteral("asmith"),
                      QStringLiteral("uid=asmith,ou=people,dc=example,dc=org"));
        c.join();
        d.join();
        QCOMPARE(wrong.load(), 0);
    }

private:
    // One server for the whole class, started in initTestCase and stopped in cleanupTestCase.
    SlapdFixture m_slapd;
};

QTEST_GUILESS_MAIN(TestLdapConnection)
#include "test_ldap_connection.moc"
