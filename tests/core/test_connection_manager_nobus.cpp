#include "stores/connection_manager.h"

#include "support/test_env.h"

// Runs with DBUS_SESSION_BUS_ADDRESS pointing nowhere: the credential store cannot be reached.
class TestConnectionManagerNoBus : public QObject {
    Q_OBJECT

private slots:
    void unreachable_store_gives_profile_without_password_and_refuses_deletes() {
        TempHome home;
        const QString file = home.file(".config/quorvia/connections.json");
        const QByteArray saved = R"({"A": {"server": "ldap://x", "username": "cn=u", "base_dn": "dc=x",)"
                                 R"( "timeout": 30, "use_tls": false, "password_id": "A_0123"}})";
        write_file(file, saved);
        ConnectionManager manager;

        QTest::ignoreMessage(
            QtWarningMsg, QRegularExpression("^Passwort der Verbindung 'A' konnte nicht gelesen werden: "));
        const std::optional<ConnectionParams> profile = manager.get_connection("A");
        QVERIFY(profile);
        QCOMPARE(profile->server, QStringLiteral("ldap://x"));
        QCOMPARE(profile->password, QString());

        QTest::ignoreMessage(QtCriticalMsg, QRegularExpression("^Fehler beim Löschen der Verbindung 'A': "));
        QVERIFY(!manager.delete_connection("A"));
        QCOMPARE(manager.get_connection_names(), QStringList({"A"}));
        QCOMPARE(read_file(file), saved);
    }

    // The store away never costs a profile: it is saved without its password, which stays out of
    // the file, and the reason is handed back.
    void unreachable_store_saves_the_profile_without_its_password() {
        TempHome home;
        const QString file = home.file(".config/quorvia/connections.json");
        ConnectionManager manager;
        ConnectionParams params;
        params.server = QStringLiteral("ldap://b:389");
        params.username = QStringLiteral("cn=admin,dc=b");
        params.base_dn = QStringLiteral("dc=b");
        params.password = QStringLiteral("geheim");
        QString password_error;
        QTest::ignoreMessage(
            QtWarningMsg,
            QRegularExpression("^Passwort der Verbindung 'B' nicht im Schlüsselbund gespeichert: "));
        QVERIFY(manager.save_connection("B", params, &password_error));
        QVERIFY(!password_error.isEmpty());
        QVERIFY(!read_file(file).contains("geheim"));

        // No password id: the store is not asked.
        const std::optional<ConnectionParams> loaded = ConnectionManager().get_connection("B");
        QVERIFY(loaded);
        QCOMPARE(loaded->server, params.server);
        QCOMPARE(loaded->username, params.username);
        QCOMPARE(loaded->base_dn, params.base_dn);
        QCOMPARE(loaded->password, QString());
    }
};

QTEST_GUILESS_MAIN(TestConnectionManagerNoBus)
#include "test_connection_manager_nobus.moc"
