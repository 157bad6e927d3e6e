// The SMTP sending code against a real mail server on loopback: what arrives, every refusal and
// failure with its German text, and the worker that runs one job off the calling thread.

#include "utils/mailer.h"

#include "support/raw_listener.h"
#include "support/server_process.h"
#include "support/smtp_fixture.h"
#include "support/test_env.h"

#include <QJsonArray>
#include <QRegularExpression>
#include <QSignalSpy>

namespace {
// The umlauts force an encoding of subject and body. "=7" in the body looks like the start of a
// quoted-printable escape, so it comes back unchanged just when encoding and decoding match.
MailMessage reset_mail(const QString& to) {
    return MailMessage{QStringLiteral("it@example.org"), to,
                       QStringLiteral("Ihr Passwort wurde zurückgesetzt"),
                       QStringLiteral("Grüße\nNeues Passwort: x=7ü!\n")};
}
} // namespace

class TestMailer : public QObject {
    Q_OBJECT

private slots:
    // Both servers run for the whole class. m_smtp offers STARTTLS and m_plain does not; init()
    // empties them between tests instead of restarting them.
    void initTestCase() {
        QUORVIA_REQUIRE_SMTP(m_smtp);
        QUORVIA_REQUIRE_SMTP(m_plain, SmtpFixture::Mode::Plain);
    }
    // Runs before each test function and each data row. The CA file override is static state
    // shared by every Mailer, and outcomes() removes it for one row, so it has to be set again
    // here. Clearing the servers lets tests compare message and event counts exactly.
    void init() {
        Mailer::set_ca_file_override(m_smtp.ca_cert_path());
        m_smtp.clear();
        m_plain.clear();
    }
    void cleanupTestCase() {
        Mailer::set_ca_file_override({});
        m_smtp.stop();
        m_plain.stop();
    }

    void addresses_data() {
        QTest::addColumn<QString>("address");
        QTest::addColumn<bool>("valid");
        QTest::newRow("plain") << "jdoe@example.org" << true;
        QTest::newRow("dots and plus") << "a.b+c@mail.example.de" << true;
        QTest::newRow("single label") << "root@localhost" << true;
        QTest::newRow("empty") << "" << false;
        QTest::newRow("no at") << "jdoe" << false;
        QTest::newRow("two addresses") << "a@b.de,c@d.de" << false;
        // A line break inside an address would end the header line and let the rest count as a
        // header of its own.
        QTest::newRow("header injection") << "a@b.de\r\nBcc: evil@x.de" << false;
        // A pattern that ends in "$" would let this one pass, because "$" also matches before a
        // final line feed.
        QTest::newRow("trailing line feed") << "a@b.de\n" << false;
        QTest::newRow("display name") << "Jo <a@b.de>" << false;
        QTest::newRow("blank") << "a b@c.de" << false;
        QTest::newRow("leading blank") << " a@b.de" << false;
        QTest::newRow("leading dot") << ".a@b.de" << false;
        QTest::newRow("double dot") << "a..b@c.de" << false;
        QTest::newRow("hyphen label") << "a@-b.de" << false;
        QTest::newRow("two ats") << "a@b@c.de" << false;
        QTest::newRow("umlaut") << "jürgen@b.de" << false;
        QTest::newRow("tab") << "a@b.de\t" << false;
    }
    void addresses() {
        QFETCH(QString, address);
        QFETCH(bool, valid);
        QCOMPARE(is_valid_mail_address(address), valid);
    }

    void accepted_message_as_received() {
        Mailer mailer(m_smtp.settings());
        const MailMessage message = reset_mail("jdoe@example.org");
        const MailResult result = mailer.send(message);
        QVERIFY2(result.ok(), qPrintable(result.text()));
        QCOMPARE(result.text(), QString());
        const QList<QJsonObject> received = m_smtp.messages();
        QCOMPARE(received.size(), 1);
        const QJsonObject mail = received.first();
        // mail_from and rcpt_tos are the SMTP envelope; from and to further down are headers of
        // the message itself. The two are set separately, so both are compared.
        QCOMPARE(mail["mail_from"].toString(), QStringLiteral("it@example.org"));
        QCOMPARE(mail["rcpt_tos"].toArray(), QJsonArray{"jdoe@example.org"});
        QVERIFY(mail["authenticated"].toBool());
        QVERIFY(mail["tls"].toBool());
        QCOMPARE(mail["content_type"].toString(), QStringLiteral("multipart/mixed"));
        // A multipart message with a single part, so body_type and body_charset below describe
        // that part and not the whole mail.
        QCOMPARE(mail["parts"].toInt(), 1);
        QCOMPARE(mail["mime_version"].toString(), QStringLiteral("1.0"));
        QCOMPARE(mail["from"].toString(), QStringLiteral("it@example.org"));
        QCOMPARE(mail["to"].toString(), QStringLiteral("jdoe@example.org"));
        QCOMPARE(mail["to_count"].toInt(), 1);
        QCOMPARE(mail["subject"].toString(), QStringLiteral("Ihr Passwort wurde zurückgesetzt"));
        // The subject is compared twice: decoded above, and here in the form sent, where text
        // beyond ASCII has to be an encoded word, since plain headers are limited to ASCII.
        QVERIFY2(mail["raw_subject"].toString().startsWith("=?UTF-8?B?"),
                 qPrintable(mail["raw_subject"].toString()));
        QVERIFY(mail["date_ok"].toBool());
        QVERIFY2(QRegularExpression("^<[0-9a-f]{32}@example\\.org>$")
                     .match(mail["message_id"].toString())
                     .hasMatch(),
                 qPrintable(mail["message_id"].toString()));
        QCOMPARE(mail["body_type"].toString(), QStringLiteral("text/plain"));
        QCOMPARE(mail["body_charset"].toString(), QStringLiteral("utf-8"));
        // An exact match, including the final line feed.
        QCOMPARE(mail["body"].toString(), message.body);
        QVERIFY(m_smtp.events().contains("QUIT"));
    }

    // One table of what can go wrong, each with its German text and nothing sent.
    void outcomes_data() {
        QTest::addColumn<QString>("server"); // "tls", "plain", "silent", "garbage", "closed" or a host name
        QTest::addColumn<QString>("password");
        QTest::addColumn<bool>("use_tls");
        QTest::addColumn<bool>("trust");
        QTest::addColumn<QString>("to");
        QTest::addColumn<QString>("expected");   // text(); empty = accepted
        QTest::addColumn<QString>("auth_event"); // expected AUTH line, or "" for none
        const QString pw = SmtpFixture::PASSWORD;
        QTest::newRow("accepted") << "tls" << pw << true << true << "jdoe@example.org"
                                  << ""
                                  << "AUTH ok mailer";
        QTest::newRow("wrong password")
            << "tls"
            << "falsch" << true << true << "jdoe@example.org"
            << "SMTP-Fehler: Anmeldung abgelehnt, Benutzername oder Passwort falsch"
            << "AUTH fail mailer";
        // Without the override the test server's certificate is unknown. The connection stops
        // during the TLS handshake, before a login, so no AUTH event is expected.
        QTest::newRow("untrusted certificate")
            << "tls" << pw << true << false << "jdoe@example.org"
            << "Verbindungsfehler: Das Zertifikat des SMTP-Servers ist nicht vertrauenswürdig oder passt "
               "nicht zum Servernamen"
            << "";
        // The login succeeds and the refusal comes afterwards, which is why this failure still has
        // an "AUTH ok" event.
        QTest::newRow("refused recipient")
            << "tls" << pw << true << true << "refuse.me@example.org"
            << "SMTP-Fehler: Der Server hat den Empfänger abgelehnt (Antwort 550)"
            << "AUTH ok mailer";
        // With use_tls set, missing STARTTLS is an error and no fallback to plain text: the
        // password is not sent, so the event list stays empty.
        QTest::newRow("no STARTTLS offered") << "plain" << pw << true << true << "jdoe@example.org"
                                             << "SMTP-Fehler: Der Server bietet kein STARTTLS an"
                                             << "";
        QTest::newRow("plain login on loopback") << "plain" << pw << false << true << "jdoe@example.org"
                                                 << ""
                                                 << "AUTH ok mailer";
        // Names under .invalid do not resolve. The expected text speaks of the login and not of
        // the connection, so the check has to come before any attempt to connect.
        QTest::newRow("plain login elsewhere")
            << "mail.example.invalid" << pw << false << true << "jdoe@example.org"
            << "SMTP-Fehler: Anmeldung ohne TLS nicht erlaubt"
            << "";
        // This server wants a login: the refusal shows that none was tried.
        QTest::newRow("user without password: no login")
            << "tls"
            << "" << true << true << "jdoe@example.org"
            << "SMTP-Fehler: Der Server verlangt eine Anmeldung (Antwort 530)"
            << "";
        // The number in the message comes from timeout_seconds, which outcomes() sets to 1.
        QTest::newRow("no answer")
            << "silent" << pw << true << true << "jdoe@example.org"
            << "Verbindungsfehler: Zeitüberschreitung: Der SMTP-Server hat nicht innerhalb von "
               "1 Sekunden geantwortet"
            << "";
        // Another protocol on the port: libcurl waits for a reply line that never comes.
        QTest::newRow("answer that is no SMTP")
            << "garbage" << pw << true << true << "jdoe@example.org"
            << "SMTP-Fehler: Unverständliche Antwort des Servers (kein SMTP): \"SSH-2.0-OpenSSH_9.2p1\""
            << "";
        QTest::newRow("nothing listening")
            << "closed" << pw << true << true << "jdoe@example.org"
            << "Verbindungsfehler: Verbindung abgelehnt oder Server nicht erreichbar"
            << "";
        // The address is refused before a login and is quoted in the message with its line break
        // unchanged.
        QTest::newRow("header injection")
            << "tls" << pw << true << true << "jdoe@example.org\r\nBcc: x@example.org"
            << "SMTP-Fehler: Ungültige Empfängeradresse: 'jdoe@example.org\r\nBcc: x@example.org'"
            << "";
    }
    void outcomes() {
        QFETCH(QString, server);
        QFETCH(QString, password);
        QFETCH(bool, use_tls);
        QFETCH(bool, trust);
        QFETCH(QString, to);
        QFETCH(QString, expected);
        QFETCH(QString, auth_event);
        if (!trust)
            Mailer::set_ca_file_override({});
        // Declared outside the branch below so that the listener lives until send() has returned.
        std::unique_ptr<RawListener> silent;
        const RefusingPort closed;
        // Rows that go to neither server still take m_smtp as a base for their settings, and its
        // empty message and event lists then show that nothing reached it by mistake.
        SmtpFixture& fixture = server == "plain" ? m_plain : m_smtp;
        SmtpSettings settings = fixture.settings();
        settings.password = password;
        settings.use_tls = use_tls;
        if (server == "silent" || server == "garbage") {
            // Both rows use a listener that gives no SMTP replies. "garbage" differs by a greeting
            // line of another protocol, which has to appear in the error text without its line
            // end.
            silent = std::make_unique<RawListener>(RawListener::Mode::Silent, RawListener::Responder(),
                                                   server == "garbage" ? "SSH-2.0-OpenSSH_9.2p1\r\n" : "");
            settings.port = silent->port();
        } else if (server == "closed") {
            settings.port = closed.port();
        } else if (server != "tls" && server != "plain") {
            settings.server = server;
        }
        Mailer mailer(settings);
        mailer.timeout_seconds = 1;
        const MailResult result = mailer.send(reset_mail(to));
        // German only: no English text of the mail library is appended.
        QCOMPARE(result.text(), expected);
        QCOMPARE(result.ok(), expected.isEmpty());
        // An accepted mail arrives exactly once, and a failure leaves nothing behind on the
        // server.
        QCOMPARE(fixture.messages().size(), expected.isEmpty() ? 1 : 0);
        const QStringList auth = fixture.events().filter(QRegularExpression("^AUTH"));
        // The whole list is compared, so a second login attempt after a refusal would fail here
        // too.
        QCOMPARE(auth, auth_event.isEmpty() ? QStringList() : QStringList{auth_event});
        if (expected.isEmpty())
            QCOMPARE(fixture.messages().first()["authenticated"].toBool(), !auth_event.isEmpty());
    }

    void connection_test_logs_in_and_quits() {
        Mailer mailer(m_smtp.settings());
        const MailResult result = mailer.test_connection();
        QVERIFY2(result.ok(), qPrintable(result.text()));
        // The complete sequence is fixed: login, a NOOP in place of a mail, then an orderly QUIT.
        QCOMPARE(m_smtp.events(), (QStringList{"AUTH ok mailer", "NOOP", "QUIT"}));
        QVERIFY(m_smtp.messages().isEmpty());

        SmtpSettings wrong = m_smtp.settings();
        wrong.password = "falsch";
        const MailResult refused = Mailer(wrong).test_connection();
        QCOMPARE(refused.kind, MailResult::Kind::Protocol);
        // error holds the bare reason, whereas text() puts "SMTP-Fehler: " in front of it, as the
        // table in outcomes_data shows.
        QVERIFY(refused.error.startsWith("Anmeldung abgelehnt"));
    }

    void bad_server_settings() {
        SmtpSettings settings = m_smtp.settings();
        // Ports end at 65535. The value has to be rejected by name rather than cut to 16 bits,
        // which would give 70000 - 65536 = 4464.
        settings.port = 70000;
        QCOMPARE(Mailer(settings).test_connection().text(),
                 QStringLiteral("Verbindungsfehler: Ungültiger Port: 70000"));
        // Starts again from valid settings, so the bad port cannot hide the error about the server
        // name.
        settings = m_smtp.settings();
        // A slash ends the host part of a URL, so such a name must be refused and not be passed on
        // as host and path.
        settings.server = "host/evil";
        QCOMPARE(Mailer(settings).test_connection().text(),
                 QStringLiteral("Verbindungsfehler: Ungültiger SMTP-Server: 'host/evil'"));
        settings.server = "";
        QCOMPARE(Mailer(settings).test_connection().kind, MailResult::Kind::Connection);
    }

    void worker_runs_its_job_once() {
        // Without a message the worker runs the connection test, which is why a NOOP is counted at
        // the end.
        MailWorker worker(m_smtp.settings(), std::nullopt);
        QSignalSpy finished(&worker, &MailWorker::mail_finished);
        QVERIFY(worker.start_job());
        // The second call has to report false, whether the first job is still running or has
        // already ended.
        QVERIFY(!worker.start_job());
        QVERIFY(worker.wait(30000));
        // Even a plain QThread::start() does not run the job again.
        worker.start();
        QVERIFY(worker.wait(30000));
        // Gives a second, unwanted signal the chance to arrive before the count is compared with
        // exactly one.
        QCoreApplication::processEvents();
        QTRY_COMPARE(finished.size(), 1);
        QVERIFY(finished.first().first().value<MailResult>().ok());
        // The server's own count confirms it: the later start() made no further connection test.
        QCOMPARE(m_smtp.events().count("NOOP"), 1);
    }

    void worker_can_be_cancelled() {
        // Accepts the connection but sends nothing, so the job is certain to be waiting when it is
        // cancelled.
        RawListener silent(RawListener::Mode::Silent);
        SmtpSettings settings = m_smtp.settings();
        settings.port = silent.port();
        auto worker = std::make_unique<MailWorker>(settings, reset_mail("jdoe@example.org"));
        QSignalSpy finished(worker.get(), &MailWorker::mail_finished);
        worker->start_job();
        // Cancelling before the connection exists would test another case, so the test waits until
        // the listener has seen it.
        QTRY_VERIFY(silent.connections() == 1);
        worker->cancel();
        QVERIFY(worker->wait(20000));
        // A cancelled job still reports through mail_finished, once, with a result that counts as
        // a connection error. Whoever waits for the signal is not left hanging.
        QTRY_COMPARE(finished.size(), 1);
        QCOMPARE(finished.first().first().value<MailResult>().text(),
                 QStringLiteral("Verbindungsfehler: Abgebrochen"));
    }

private:
    // Members of the test object, so both servers outlive the single test functions;
    // cleanupTestCase stops them.
    SmtpFixture m_smtp;
    SmtpFixture m_plain;
};

QTEST_GUILESS_MAIN(TestMailer)
#include "test_mailer.moc"
