#include "utils/connection_manager.h"

#include "support/test_env.h"

// Runs with DBUS_SESSION_BUS_ADDRESS pointing nowhere: the credential store cannot be reached.
class TestConnectionManagerNoBus : public QObject {
    Q_OBJECT

private slots:
    void unreachable_store_gives_profile_without_password_and_refuses_saves() {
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

        QTest::ignoreMessage(QtCriticalMsg,
                             QRegularExpression("^Fehler beim Speichern der Verbindung 'B': "));
        ConnectionParams params;
        params.password = QStringLiteral("geheim");
        QVERIFY(!manager.save_connection("B", params));
        QTest::ignoreMessage(QtCriticalMsg, QRegularExpression("^Fehler beim Löschen der Verbindung 'A': "));
        QVERIFY(!manager.delete_connection("A"));
        QCOMPARE(manager.get_connection_names(), QStringList({"A"}));
        QCOMPARE(read_file(file), saved);
    }
};

QTEST_GUILESS_MAIN(TestConnectionManagerNoBus)
#include "test_connection_manager_nobus.moc"
