#include "stores/connection_manager.h"
#include "utils/secret_store.h"

#include "support/test_env.h"

#include <QDir>

#include <nlohmann/json.hpp>

namespace {
const char* const STORE = "credential store (gnome-keyring over D-Bus)";

// The real keychain, remembering which keys went through it.
class RecordingStore final : public SecretStore {
public:
    ReadResult read(const QString& service, const QString& key) override { return m_real.read(service, key); }
    bool store(const QString& service, const QString& key, const QString& secret, QString* error) override {
        stored << key;
        return m_real.store(service, key, secret, error);
    }
    bool remove(const QString& service, const QString& key, QString* error) override {
        removed << key;
        return m_real.remove(service, key, error);
    }
    QStringList stored, removed;

private:
    KeychainSecretStore m_real;
};

ConnectionParams params(const QString& password, bool use_tls = false, bool verify = true,
                        std::optional<QString> ca = std::nullopt) {
    ConnectionParams p;
    p.server = "ldap://ldap.example.org:389";
    p.username = "cn=admin,dc=example,dc=org";
    p.password = password;
    p.base_dn = "dc=example,dc=org";
    p.timeout = 15;
    p.use_tls = use_tls;
    p.verify_cert = verify;
    p.ca_cert_path = ca;
    return p;
}

SecretStore::Status secret_status(const QString& key) {
    return secret_store().read(SECRET_SERVICE, key).status;
}

QString password_id_of(const ConnectionManager& manager, const QString& name) {
    return json_file::to_qstring((*manager.connections)[name.toStdString()]["password_id"]);
}
} // namespace

class TestConnectionManager : public QObject {
    Q_OBJECT

private slots:
    void init() {
        m_home = std::make_unique<TempHome>();
        m_file = m_home->file(".config/quorvia/connections.json");
    }
    void cleanup() {
        set_secret_store(nullptr);
        if (credential_store_available()) {
            ConnectionManager manager;
            for (const QString& name : manager.get_connection_names())
                manager.delete_connection(name);
        }
        m_home.reset();
    }

    void no_file_until_the_first_save() {
        ConnectionManager manager;
        QCOMPARE(manager.connections_file, m_file);
        QVERIFY(QDir(m_home->file(".config/quorvia")).exists());
        QVERIFY(manager.get_connection_names().isEmpty());
        QVERIFY(!manager.get_connection("x"));
        QVERIFY(!QFile::exists(m_file));
        QVERIFY(!manager.delete_connection("x"));
    }

    void file_bytes_and_credential_store() {
        QUORVIA_REQUIRE_COMPONENT(credential_store_available(), STORE);
        ConnectionManager manager;
        QVERIFY(manager.save_connection("Produktion", params("geheim", true, true, "/etc/ssl/ca.pem")));
        QVERIFY(manager.save_connection("Test", params("")));
        QVERIFY(manager.save_connection("Ohne Prüfung", params("", true, false)));

        const QString id = password_id_of(manager, "Produktion");
        QVERIFY2(QRegularExpression("^Produktion_[0-9a-f]{32}$").match(id).hasMatch(), qPrintable(id));
        const QByteArray expected = "{\n"
                                    "  \"Produktion\": {\n"
                                    "    \"server\": \"ldap://ldap.example.org:389\",\n"
                                    "    \"username\": \"cn=admin,dc=example,dc=org\",\n"
                                    "    \"base_dn\": \"dc=example,dc=org\",\n"
                                    "    \"timeout\": 15,\n"
                                    "    \"use_tls\": true,\n"
                                    "    \"verify_cert\": true,\n"
                                    "    \"ca_cert_path\": \"/etc/ssl/ca.pem\",\n"
                                    "    \"password_id\": \"" +
                                    id.toUtf8() +
                                    "\"\n"
                                    "  },\n"
                                    "  \"Test\": {\n"
                                    "    \"server\": \"ldap://ldap.example.org:389\",\n"
                                    "    \"username\": \"cn=admin,dc=example,dc=org\",\n"
                                    "    \"password\": \"\",\n"
                                    "    \"base_dn\": \"dc=example,dc=org\",\n"
                                    "    \"timeout\": 15,\n"
                                    "    \"use_tls\": false\n"
                                    "  },\n"
                                    "  \"Ohne Pr\\u00fcfung\": {\n"
                                    "    \"server\": \"ldap://ldap.example.org:389\",\n"
                                    "    \"username\": \"cn=admin,dc=example,dc=org\",\n"
                                    "    \"password\": \"\",\n"
                                    "    \"base_dn\": \"dc=example,dc=org\",\n"
                                    "    \"timeout\": 15,\n"
                                    "    \"use_tls\": true,\n"
                                    "    \"verify_cert\": false,\n"
                                    "    \"ca_cert_path\": null\n"
                                    "  }\n"
                                    "}";
        QCOMPARE(read_file(m_file), expected);
        QCOMPARE(secret_store().read(SECRET_SERVICE, id).secret, QStringLiteral("geheim"));

        // A fresh store (as the dialog makes on each opening) reads it all back.
        ConnectionManager again;
        QCOMPARE(again.get_connection_names(), QStringList({"Produktion", "Test", "Ohne Prüfung"}));
        const ConnectionParams p = *again.get_connection("Produktion");
        QCOMPARE(p.password, QStringLiteral("geheim"));
        QCOMPARE(p.server, QStringLiteral("ldap://ldap.example.org:389"));
        QCOMPARE(p.timeout, 15);
        QCOMPARE(p.ca_cert_path, std::optional<QString>("/etc/ssl/ca.pem"));
        QCOMPARE(again.get_connection("Test")->password, QString());
        QCOMPARE(again.get_connection("Ohne Prüfung")->verify_cert, false);
        QCOMPARE(again.get_connection("Ohne Prüfung")->ca_cert_path, std::nullopt);
        QVERIFY(!(*again.connections)["Produktion"].contains("password")); // the copy given out is separate

        // A password that vanished from the store: the profile comes back without it.
        QVERIFY(secret_store().remove(SECRET_SERVICE, id));
        QCOMPARE(again.get_connection("Produktion")->password, QString());
    }

    void second_save_replaces_the_secret() {
        QUORVIA_REQUIRE_COMPONENT(credential_store_available(), STORE);
        ConnectionManager manager;
        QVERIFY(manager.save_connection("A", params("eins")));
        QVERIFY(manager.save_connection("B", params("")));
        const QString first = password_id_of(manager, "A");
        QVERIFY(manager.save_connection("A", params("zwei")));
        const QString second = password_id_of(manager, "A");

        QVERIFY(second != first);
        QCOMPARE(secret_status(first), SecretStore::Status::NotFound);
        QCOMPARE(secret_store().read(SECRET_SERVICE, second).secret, QStringLiteral("zwei"));
        ConnectionManager again;
        QCOMPARE(again.get_connection_names(), QStringList({"A", "B"})); // A keeps its place
        QCOMPARE(again.get_connection("A")->password, QStringLiteral("zwei"));

        // Saving without a password drops the stored one.
        QVERIFY(manager.save_connection("A", params("")));
        QCOMPARE(secret_status(second), SecretStore::Status::NotFound);
        QVERIFY(!(*manager.connections)["A"].contains("password_id"));
    }

    void non_ascii_name_round_trips() {
        QUORVIA_REQUIRE_COMPONENT(credential_store_available(), STORE);
        const QString name = QStringLiteral("Büro Köln – ß");
        {
            ConnectionManager manager;
            QVERIFY(manager.save_connection(name, params("pässwört")));
        }
        const QByteArray file = read_file(m_file);
        QVERIFY2(file.contains("\"B\\u00fcro K\\u00f6ln \\u2013 \\u00df\": {"), file.constData());
        QVERIFY(!file.contains("p\\u00e4ssw"));
        ConnectionManager again;
        QCOMPARE(again.get_connection_names(), QStringList({name}));
        QVERIFY(password_id_of(again, name).startsWith(name + '_'));
        QCOMPARE(again.get_connection(name)->password, QStringLiteral("pässwört"));
    }

    void delete_removes_profile_and_secret() {
        QUORVIA_REQUIRE_COMPONENT(credential_store_available(), STORE);
        ConnectionManager manager;
        QVERIFY(manager.save_connection("A", params("eins")));
        QVERIFY(manager.save_connection("B", params("zwei")));
        const QString a_id = password_id_of(manager, "A");
        const QString b_id = password_id_of(manager, "B");

        QVERIFY(manager.delete_connection("A"));
        QCOMPARE(secret_status(a_id), SecretStore::Status::NotFound);
        QCOMPARE(ConnectionManager().get_connection_names(), QStringList({"B"}));

        // The password was already removed by other means: the profile goes all the same.
        QVERIFY(secret_store().remove(SECRET_SERVICE, b_id));
        QVERIFY(manager.delete_connection("B"));
        QCOMPARE(read_file(m_file), QByteArray("{}"));
        QVERIFY(!manager.delete_connection("B"));
    }

    void failed_write_is_reported_and_changes_nothing() {
        QUORVIA_REQUIRE_COMPONENT(credential_store_available(), STORE);
        RecordingStore recording;
        set_secret_store(&recording);
        ConnectionManager manager;
        QVERIFY(manager.save_connection("A", params("alt")));
        const QString old_id = password_id_of(manager, "A");
        const QByteArray saved = read_file(m_file);

        // A directory where the file belongs makes every write fail.
        QVERIFY(QFile::rename(m_file, m_file + ".weg"));
        QVERIFY(QDir().mkpath(m_file + "/blockiert"));
        QTest::ignoreMessage(QtCriticalMsg,
                             QRegularExpression("^Fehler beim Speichern der Verbindungsprofile: "));
        QTest::ignoreMessage(QtCriticalMsg,
                             QRegularExpression("^Fehler beim Speichern der Verbindung 'A': "));
        QVERIFY(!manager.save_connection("A", params("neu")));
        QCOMPARE(password_id_of(manager, "A"), old_id);
        QCOMPARE(manager.get_connection("A")->password, QStringLiteral("alt")); // old secret kept
        QCOMPARE(recording.stored.size(), 2);
        QCOMPARE(secret_status(recording.stored.last()), SecretStore::Status::NotFound); // new one undone

        QTest::ignoreMessage(QtCriticalMsg,
                             QRegularExpression("^Fehler beim Speichern der Verbindungsprofile: "));
        QTest::ignoreMessage(QtCriticalMsg,
                             QRegularExpression("^Fehler beim Speichern der Verbindung 'B': "));
        QVERIFY(!manager.save_connection("B", params("")));
        QCOMPARE(manager.get_connection_names(), QStringList({"A"}));

        QTest::ignoreMessage(QtCriticalMsg,
                             QRegularExpression("^Fehler beim Speichern der Verbindungsprofile: "));
        QTest::ignoreMessage(QtCriticalMsg, QRegularExpression("^Fehler beim Löschen der Verbindung 'A': "));
        QVERIFY(!manager.delete_connection("A"));
        QCOMPARE(manager.get_connection_names(), QStringList({"A"}));

        QVERIFY(QDir(m_file).removeRecursively());
        QVERIFY(QFile::rename(m_file + ".weg", m_file));
        QCOMPARE(read_file(m_file), saved);
    }

    void unreadable_file_is_kept_as_backup() {
        const QByteArray broken = "{\"A\": {\"server\": \"ldap://x\"}, kaputt";
        write_file(m_file, broken);
        QTest::ignoreMessage(QtCriticalMsg,
                             QRegularExpression("^Fehler beim Laden der Verbindungsprofile: "));
        ConnectionManager manager;
        QVERIFY(manager.get_connection_names().isEmpty());
        QCOMPARE(read_file(m_file), broken);

        QTest::ignoreMessage(QtWarningMsg,
                             QRegularExpression("^Unlesbare Verbindungsprofile gesichert als "));
        QVERIFY(manager.save_connection("B", params("")));
        QCOMPARE(read_file(m_file + ".bak"), broken);
        QCOMPARE(ConnectionManager().get_connection_names(), QStringList({"B"}));
    }

private:
    std::unique_ptr<TempHome> m_home;
    QString m_file;
};

QTEST_GUILESS_MAIN(TestConnectionManager)
#include "test_connection_manager.moc"
