#include "config.h"
#include "utils/secret_store.h"

#include "support/test_env.h"

#include <nlohmann/json.hpp>

class TestConfig : public QObject {
    Q_OBJECT

private slots:
    void init() {
        m_home = std::make_unique<TempHome>();
        secret_store().remove(SECRET_SERVICE, Config::SMTP_PASSWORD_KEY);
    }
    void cleanup() { m_home.reset(); }

    void new_file_holds_exactly_the_defaults() {
        Config cfg;
        const QByteArray expected = "{\n"
                                    "    \"smtp\": {\n"
                                    "        \"server\": \"\",\n"
                                    "        \"port\": 587,\n"
                                    "        \"user\": \"\",\n"
                                    "        \"sender\": \"\",\n"
                                    "        \"use_tls\": true\n"
                                    "    },\n"
                                    "    \"ldap_servers\": [],\n"
                                    "    \"ui_settings\": {\n"
                                    "        \"window_width\": 1024,\n"
                                    "        \"window_height\": 768\n"
                                    "    }\n"
                                    "}";
        QCOMPARE(read_file(m_home->file(".quorvia/config.json")), expected);
    }

    void merge_rules() {
        write_file(m_home->file(".quorvia/config.json"),
                   R"({"smtp": {"server": "mail"}, "extra": {"k": "Grüße"}, "ldap_servers": [1, 2, 3]})");
        Config cfg;
        QCOMPARE(json_file::to_qstring((*cfg.config)["smtp"]["server"]), QStringLiteral("mail"));
        QCOMPARE((*cfg.config)["smtp"]["port"].get<int>(), 587);
        QCOMPARE((*cfg.config)["smtp"]["use_tls"].get<bool>(), true);
        QCOMPARE((*cfg.config)["ldap_servers"], Json::parse("[1, 2, 3]"));
        QCOMPARE((*cfg.config)["ui_settings"]["window_width"].get<int>(), 1024);

        cfg.save();
        const QByteArray saved = read_file(m_home->file(".quorvia/config.json"));
        QVERIFY2(saved.contains("\"extra\": {\n        \"k\": \"Gr\\u00fc\\u00dfe\"\n    }"), saved.constData());
        QVERIFY(saved.contains("\"ldap_servers\": [\n        1,\n        2,\n        3\n    ]"));
    }

    void broken_file_keeps_defaults_and_stays_untouched() {
        const QByteArray broken = "{ not json";
        write_file(m_home->file(".quorvia/config.json"), broken);
        QTest::ignoreMessage(QtCriticalMsg, QRegularExpression("^Fehler beim Laden der Konfiguration: "));
        Config cfg;
        QCOMPARE(*cfg.config, Config::defaults());
        QCOMPARE(read_file(m_home->file(".quorvia/config.json")), broken);
    }

    void plain_password_moves_to_the_credential_store() {
        QUORVIA_REQUIRE_COMPONENT(credential_store_available(), "credential store (gnome-keyring over D-Bus)");
        write_file(m_home->file(".quorvia/config.json"), R"({"smtp": {"server": "mail", "password": "alt"}})");
        Config cfg;
        QCOMPARE(cfg.get_smtp_settings().password, QStringLiteral("alt"));

        QVERIFY(cfg.set_smtp_settings("mail", 25, "u", "neu", "a@b.de", false));
        const QByteArray saved = read_file(m_home->file(".quorvia/config.json"));
        QVERIFY(!saved.contains("password"));
        QVERIFY(!saved.contains("neu"));
        QCOMPARE(secret_store().read(SECRET_SERVICE, Config::SMTP_PASSWORD_KEY).secret, QStringLiteral("neu"));
        const SmtpSettings s = cfg.get_smtp_settings();
        QCOMPARE(s.port, 25);
        QCOMPARE(s.password, QStringLiteral("neu"));
        QCOMPARE(s.use_tls, false);

        QVERIFY(cfg.set_smtp_settings("mail", 25, "u", "", "a@b.de"));
        QCOMPARE(secret_store().read(SECRET_SERVICE, Config::SMTP_PASSWORD_KEY).status, SecretStore::Status::NotFound);
    }

    void log_line_format() {
        const QDateTime when(QDate(2026, 1, 25), QTime(14, 30, 0, 123));
        QCOMPARE(format_log_line(QtInfoMsg, "config", "Konfiguration geladen", when),
                 QStringLiteral("2026-01-25 14:30:00,123 - config - INFO - Konfiguration geladen"));
        QCOMPARE(format_log_line(QtCriticalMsg, "ldap.client", "x", when),
                 QStringLiteral("2026-01-25 14:30:00,123 - ldap.client - ERROR - x"));
        QCOMPARE(format_log_line(QtWarningMsg, "ui.main_window", "y", when),
                 QStringLiteral("2026-01-25 14:30:00,123 - ui.main_window - WARNING - y"));
    }

private:
    std::unique_ptr<TempHome> m_home;
};

QTEST_GUILESS_MAIN(TestConfig)
#include "test_config.moc"
