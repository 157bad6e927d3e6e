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
        QTest::ignoreMessage(QtCriticalMsg,
                             QRegularExpression("^Mail-Passwort konnte nicht aus dem Schlüsselbund gelesen werden"));
        Config cfg;
        QCOMPARE(cfg.get_smtp_settings().password, QStringLiteral("alt"));
        // A save that cannot move the password keeps it in the file rather than losing it.
        QTest::ignoreMessage(QtCriticalMsg,
                             QRegularExpression("^Mail-Passwort konnte nicht in den Schlüsselbund übernommen werden"));
        cfg.save();
        QVERIFY(read_file(home.file(".quorvia/config.json")).contains("\"password\": \"alt\""));
    }
};

QTEST_GUILESS_MAIN(TestSecretStoreNoBus)
#include "test_secret_store_nobus.moc"
