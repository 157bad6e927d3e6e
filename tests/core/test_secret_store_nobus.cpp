#include "config.h"
#include "utils/secret_store.h"

#include "support/test_env.h"

#include <QElapsedTimer>

// Runs with DBUS_SESSION_BUS_ADDRESS pointing nowhere: the credential store cannot be reached.
class TestSecretStoreNoBus : public QObject {
    Q_OBJECT

private slots:
    void unreachable_store_gives_an_error_not_a_hang() {
        QElapsedTimer timer;
        timer.start();
        KeychainSecretStore store(3000);
        const SecretStore::ReadResult result = store.read(SECRET_SERVICE, Config::SMTP_PASSWORD_KEY);
        QCOMPARE(result.status, SecretStore::Status::Error);
        QVERIFY(!result.error.isEmpty());
        QString error;
        QVERIFY(!store.store(SECRET_SERVICE, Config::SMTP_PASSWORD_KEY, QStringLiteral("x"), &error));
        QVERIFY(!error.isEmpty());
    }

    void mail_settings_without_store_keep_the_file_password() {
        TempHome home;
        write_file(home.file(".quorvia/config.json"), R"({"smtp": {"server": "mail", "password": "alt"}})");
        QTest::ignoreMessage(
            QtCriticalMsg,
            QRegularExpression("^Mail-Passwort konnte nicht aus dem Schlüsselbund gelesen werden"));
        Config cfg;
        QCOMPARE(cfg.get_smtp_settings().password, QStringLiteral("alt"));
        // A save that cannot move the password keeps it in the file rather than losing it.
        QTest::ignoreMessage(
            QtCriticalMsg,
            QRegularExpression("^Mail-Passwort konnte nicht in den Schlüsselbund übernommen werden"));
        cfg.save();
        QVERIFY(read_file(home.file(".quorvia/config.json")).contains("\"password\": \"alt\""));
    }

    // Saving the mail settings while the store is away keeps the old password (here still in
    // the file, from an older version) until the store has taken the new one; the new one never
    // reaches the file.
    void mail_settings_saved_without_store_keep_the_old_password() {
        TempHome home;
        const QString file = home.file(".quorvia/config.json");
        write_file(file, R"({"smtp": {"server": "mail", "port": 25, "password": "alt"}})");
        Config cfg;
        QTest::ignoreMessage(
            QtCriticalMsg,
            QRegularExpression("^Mail-Passwort konnte nicht im Schlüsselbund gespeichert werden"));
        QTest::ignoreMessage(
            QtCriticalMsg,
            QRegularExpression("^Mail-Passwort konnte nicht in den Schlüsselbund übernommen werden"));
        QVERIFY(!cfg.set_smtp_settings("mail.neu", 587, "u", "neu", "a@b.de", true));
        const QByteArray saved = read_file(file);
        QVERIFY2(saved.contains("\"password\": \"alt\""), saved.constData());
        QVERIFY(!saved.contains("\"neu\""));
        QVERIFY(saved.contains("\"server\": \"mail.neu\""));

        // A later start still has the old password.
        QTest::ignoreMessage(
            QtCriticalMsg,
            QRegularExpression("^Mail-Passwort konnte nicht aus dem Schlüsselbund gelesen werden"));
        const SmtpSettings settings = Config().get_smtp_settings();
        QCOMPARE(settings.server, QStringLiteral("mail.neu"));
        QCOMPARE(settings.password, QStringLiteral("alt"));
    }
};

QTEST_GUILESS_MAIN(TestSecretStoreNoBus)
#include "test_secret_store_nobus.moc"
