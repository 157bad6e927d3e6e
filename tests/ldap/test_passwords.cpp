// Password tools: strength rating, generators, and every hash scheme proved by a bind against slapd.

#include "ldap/client.h"
#include "utils/passwords.h"

#include "support/slapd_fixture.h"
#include "support/test_env.h"

#include <QCryptographicHash>
#include <QRegularExpression>

#include <memory>

namespace {
// The umlauts and the ß take two bytes each in UTF-8, so these 13 characters become 16 bytes. A
// hash taken over another encoding would not match the digests computed below.
const QString PASSWORD = QStringLiteral("Grüße-Tür 7!x");

// Counts with repetition: each UTF-16 unit of the text that occurs in characters adds one, so
// "aab1" against "ab" gives 3. An empty text gives 0.
int count_in(const QString& text, const QString& characters) {
    int count = 0;
    for (QChar c : text)
        count += characters.contains(c) ? 1 : 0;
    return count;
}

// Collects warnings logged while it lives.
struct WarningCatcher {
    // Qt takes a plain function pointer as handler, so the lambda cannot capture anything and
    // writes to a static list. Clearing the list here gives each catcher an empty start, but two
    // alive at once would share it. Messages of other types are dropped meanwhile.
    WarningCatcher() {
        lines().clear();
        m_previous =
            qInstallMessageHandler([](QtMsgType type, const QMessageLogContext&, const QString& message) {
                if (type == QtWarningMsg)
                    lines().append(message);
            });
    }
    // Without this the lambda would stay installed and swallow the messages of the tests that
    // follow.
    ~WarningCatcher() { qInstallMessageHandler(m_previous); }
    static QStringList& lines() {
        static QStringList list;
        return list;
    }
    QtMessageHandler m_previous;
};
} // namespace

// Qt Test runs the private slots in order and calls a test once per row of its _data twin. Only
// schemes_bind talks to slapd; the other tests call the password functions directly.
class TestPasswords : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { m_home = std::make_unique<TempHome>(); }
    // The server is stopped first, so that it no longer runs when the temporary home is released.
    void cleanupTestCase() {
        m_slapd.stop();
        m_home.reset();
    }

    // The expected scores add up from length, character classes and variety. "Abcdef1!" fits 15
    // for 8 characters, 40 for four classes and 30 for distinct characters, which makes 85. The
    // label carries the rating and, in brackets, the complaints.
    void strength_data() {
        QTest::addColumn<QString>("password");
        QTest::addColumn<int>("score");
        QTest::addColumn<QString>("label");
        QTest::newRow("empty") << "" << 0 << "Kein Passwort";
        QTest::newRow("three lower") << "abc" << 45 << "Mittel (Zu kurz, Keine Zahlen, Keine Sonderzeichen)";
        // Same single class as "abc" and longer, yet rated lower: one distinct character in eight
        // earns nothing for variety, which leaves 15 + 10.
        QTest::newRow("eight same") << "aaaaaaaa" << 25
                                    << "Schwach (Keine Zahlen, Keine Sonderzeichen, Zu viele Wiederholungen)";
        QTest::newRow("eight distinct, four classes") << "Abcdef1!" << 85 << "Sehr stark";
        // Accented letters count towards the length but belong to no class, hence the complaint
        // about missing letters in a text made of letters.
        QTest::newRow("accented only")
            << "äöüäöüäöü" << 15
            << "Sehr schwach (Keine Buchstaben, Keine Zahlen, Keine Sonderzeichen, "
               "Zu viele Wiederholungen)";
        QTest::newRow("four same") << "aaaa" << 15
                                   << "Sehr schwach (Zu kurz, Keine Zahlen, Keine Sonderzeichen, "
                                      "Zu viele Wiederholungen)";
        QTest::newRow("four distinct")
            << "abcd" << 45 << "Mittel (Zu kurz, Keine Zahlen, Keine Sonderzeichen)";
        // 16 characters, all classes, all distinct: 30 + 40 + 30.
        QTest::newRow("full marks") << "Aa1!Bb2@Cc3#Dd4$" << 100 << "Sehr stark";
        // 12 characters of which 7 distinct (below 0.6 of the length) count 10 for variety.
        QTest::newRow("twelve, half distinct") << "abcabcABCAB1" << 65 << "Stark (Keine Sonderzeichen)";
        // An emoji is one code point: 5 characters (too short), not 6 UTF-16 units.
        QTest::newRow("code points") << "ab1!😀" << 65 << "Stark (Zu kurz)";
        // The blank adds to the length, which makes 8 characters and avoids "Zu kurz", but it does
        // not count as a special character.
        QTest::newRow("blank counts for no class")
            << "ab cd ef" << 55 << "Mittel (Keine Zahlen, Keine Sonderzeichen)";
    }
    // The label is compared first, because a failed QCOMPARE ends the row and the label says more
    // about the cause than the number.
    void strength() {
        QFETCH(QString, password);
        QFETCH(int, score);
        QFETCH(QString, label);
        const auto [got_score, got_label] = PasswordGenerator::calculate_strength(password);
        QCOMPARE(got_label, label);
        QCOMPARE(got_score, score);
    }

    void generate_data() {
        QTest::addColumn<int>("length");
        QTest::addColumn<bool>("lower");
        QTest::addColumn<bool>("upper");
        QTest::addColumn<bool>("digits");
        QTest::addColumn<bool>("special");
        QTest::addColumn<int>("expected_length");
        QTest::newRow("default") << 16 << true << true << true << true << 16;
        // Each requested class must appear at least once, so a length of 2 with four classes grows
        // to 4.
        QTest::newRow("shorter than classes") << 2 << true << true << true << true << 4;
        QTest::newRow("no class") << 20 << false << false << false << false << 20;
        QTest::newRow("digits only") << 8 << false << false << true << false << 8;
        QTest::newRow("upper and special") << 64 << false << true << false << true << 64;
    }
    // The output is random, so each row is drawn 50 times to give a rare violation a chance to
    // show.
    void generate() {
        QFETCH(int, length);
        QFETCH(bool, lower);
        QFETCH(bool, upper);
        QFETCH(bool, digits);
        QFETCH(bool, special);
        QFETCH(int, expected_length);
        for (int round = 0; round < 50; ++round) {
            const QString password = PasswordGenerator::generate(length, lower, upper, digits, special);
            QCOMPARE(password.size(), expected_length);
            const bool none = !lower && !upper && !digits && !special;
            const int n_lower = count_in(password, PasswordGenerator::LOWERCASE);
            const int n_upper = count_in(password, PasswordGenerator::UPPERCASE);
            const int n_digits = count_in(password, PasswordGenerator::DIGITS);
            const int n_special = count_in(password, PasswordGenerator::SPECIAL);
            // A character outside the four sets would make the sum too small, and one that belongs
            // to two sets would make it too large.
            QCOMPARE(n_lower + n_upper + n_digits + n_special, expected_length);
            if (none) {
                // Letters and digits, no class required.
                QCOMPARE(n_special, 0);
                // With no class requested the password still holds letters and digits, so the
                // comparisons below, which expect absent classes to be absent, would fail.
                continue;
            }
            // Comparing with the flag checks both directions: a requested class is present and one
            // not requested is absent.
            QCOMPARE(n_lower > 0, lower);
            QCOMPARE(n_upper > 0, upper);
            QCOMPARE(n_digits > 0, digits);
            QCOMPARE(n_special > 0, special);
        }
    }

    void secure_generator() {
        // Lengths below 12 are raised to 12, longer ones are kept.
        QCOMPARE(SecurePasswordGenerator::generate(8).size(), 12);
        QCOMPARE(SecurePasswordGenerator::generate(32).size(), 32);
        const QString all = SecurePasswordGenerator::LOWERCASE + SecurePasswordGenerator::UPPERCASE +
                            SecurePasswordGenerator::DIGITS + SecurePasswordGenerator::SPECIAL;
        QCOMPARE(all.size(), 66);
        for (int round = 0; round < 200; ++round) {
            const QString password = SecurePasswordGenerator::generate(12);
            QCOMPARE(count_in(password, all), 12);
            QVERIFY(count_in(password, SecurePasswordGenerator::LOWERCASE) > 0);
            QVERIFY(count_in(password, SecurePasswordGenerator::UPPERCASE) > 0);
            QVERIFY(count_in(password, SecurePasswordGenerator::DIGITS) > 0);
            QVERIFY(count_in(password, SecurePasswordGenerator::SPECIAL) > 0);
            QVERIFY2(!password.contains(QRegularExpression(QStringLiteral("[ilLoIO01]"))),
                     qPrintable(password));
        }
    }

    // A biased draw (e.g. value % n without rejection) would show up in a bound that does not
    // divide 2^32; 60,000 draws keep each of 3 buckets within 6 standard deviations of 20,000.
    void draws_are_uniform() {
        // One bucket has a standard deviation of sqrt(60000 * 1/3 * 2/3), about 115, so the limit
        // of 700 used below is roughly six of them.
        int buckets[3] = {0, 0, 0};
        for (int i = 0; i < 60000; ++i)
            ++buckets[secure_random_below(3)];
        for (int count : buckets)
            QVERIFY2(qAbs(count - 20000) < 700, qPrintable(QString::number(count)));
        // Every position of a generated password takes every character of the pool.
        QSet<QChar> seen;
        // 400 passwords of 16 digits give 6,400 draws, about 640 per digit, so a missing digit
        // points to the generator and not to chance.
        for (int i = 0; i < 400; ++i)
            for (QChar c : PasswordGenerator::generate(16, false, false, true, false))
                seen.insert(c);
        QCOMPARE(seen.size(), 10);
    }

    // The pattern lengths follow from the raw bytes. For {SSHA}, 20 bytes of digest and 16 of salt
    // make 36, which Base64 turns into 48 characters without padding. For {SSHA512}, 64 + 16 = 80
    // bytes give 107 characters and one "=".
    void hash_forms_data() {
        QTest::addColumn<QString>("method");
        QTest::addColumn<QString>("pattern");
        QTest::newRow("SSHA") << "{SSHA}"
                              << "^\\{SSHA\\}[A-Za-z0-9+/]{48}$";
        QTest::newRow("SSHA512") << "{SSHA512}"
                                 << "^\\{SSHA512\\}[A-Za-z0-9+/]{107}=$";
        QTest::newRow("SHA512") << "{SHA512}"
                                << "^\\{SHA512\\}[A-Za-z0-9+/]{86}==$";
        QTest::newRow("SHA256") << "{SHA256}"
                                << "^\\{SHA256\\}[A-Za-z0-9+/]{43}=$";
        QTest::newRow("SHA") << "{SHA}"
                             << "^\\{SHA\\}[A-Za-z0-9+/]{27}=$";
        QTest::newRow("MD5") << "{MD5}"
                             << "^\\{MD5\\}[A-Za-z0-9+/]{22}==$";
        QTest::newRow("CRYPT") << "{CRYPT}"
                               << "^\\{CRYPT\\}\\$6\\$[./A-Za-z0-9]{8,16}\\$[./A-Za-z0-9]{86}$";
        // Argon2 strings use Base64 without padding: 22 characters hold a 16-byte salt and 43 hold
        // a 32-byte hash. The parameters m, t and p are pinned as well, so a change of cost fails
        // here.
        QTest::newRow("ARGON2") << "{ARGON2}"
                                << "^\\{ARGON2\\}\\$argon2id\\$v=19\\$m=65536,t=3,p=4\\$[A-Za-z0-9+/]{22}\\$"
                                   "[A-Za-z0-9+/]{43}$";
    }
    void hash_forms() {
        QFETCH(QString, method);
        QFETCH(QString, pattern);
        const QString value = PasswordHasher::hash_password(PASSWORD, method);
        QVERIFY2(QRegularExpression(pattern).match(value).hasMatch(), qPrintable(value));
    }

    // Recomputes the digests with Qt over the UTF-8 bytes, which hash_forms cannot do by pattern
    // alone.
    void unsalted_hashes_are_the_digests() {
        const QByteArray bytes = PASSWORD.toUtf8();
        QCOMPARE(PasswordHasher::hash_password(PASSWORD, "{SHA}"),
                 "{SHA}" + QCryptographicHash::hash(bytes, QCryptographicHash::Sha1).toBase64());
        QCOMPARE(PasswordHasher::hash_password(PASSWORD, "{MD5}"),
                 "{MD5}" + QCryptographicHash::hash(bytes, QCryptographicHash::Md5).toBase64());
        QCOMPARE(PasswordHasher::hash_password(PASSWORD, "{SHA256}"),
                 "{SHA256}" + QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toBase64());
    }

    void ssha_has_a_fresh_salt() {
        // Called without a method, the hasher falls back on its default argument, which must give
        // the same scheme as SSHAHasher.
        const QString first = PasswordHasher::hash_password(PASSWORD);
        const QString second = SSHAHasher::hash_password(PASSWORD);
        QVERIFY(first.startsWith("{SSHA}"));
        QVERIFY(second.startsWith("{SSHA}"));
        QVERIFY(first != second);
        for (const QString& value : {first, second}) {
            // The first 6 characters are the "{SSHA}" prefix. After decoding, bytes 0 to 19 are
            // the SHA-1 digest and the remaining 16 the salt, which is appended to the password
            // before hashing.
            const QByteArray raw = QByteArray::fromBase64(value.mid(6).toLatin1());
            QCOMPARE(raw.size(), 36);
            const QByteArray salt = raw.mid(20);
            QCOMPARE(QCryptographicHash::hash(PASSWORD.toUtf8() + salt, QCryptographicHash::Sha1),
                     raw.left(20));
        }
    }

    void cleartext_and_unknown_methods() {
        QCOMPARE(PasswordHasher::hash_password(PASSWORD, "{CLEARTEXT}"), PASSWORD);
        // Scheme names are case-sensitive, and an empty name is as unknown as "{SMD5}". Each of
        // them falls back to {SSHA}: 6 characters of prefix plus 48 of Base64 make 54.
        for (const QString method : {"{SMD5}", "{ssha}", ""}) {
            WarningCatcher catcher;
            const QString value = PasswordHasher::hash_password(PASSWORD, method);
            QVERIFY2(value.startsWith("{SSHA}") && value.size() == 54, qPrintable(value));
            QCOMPARE(WarningCatcher::lines().size(), 1);
            QVERIFY(WarningCatcher::lines().first().contains(
                QStringLiteral("Unbekanntes Hash-Verfahren '%1'").arg(method)));
            // The warning may name the method but must not leak the password into the log.
            QVERIFY(!WarningCatcher::lines().first().contains(PASSWORD));
        }
    }

    // Pins the order of the table as well as its content, with the recommended scheme in first
    // place.
    void methods_table() {
        QStringList keys;
        for (const auto& method : PasswordHasher::METHODS)
            keys << method.key;
        QCOMPARE(keys, (QStringList{"{SSHA}", "{SSHA512}", "{ARGON2}", "{CRYPT}", "{SHA512}", "{SHA256}",
                                    "{SHA}", "{MD5}", "{CLEARTEXT}"}));
        QCOMPARE(PasswordHasher::METHODS.first().label, QStringLiteral("SSHA (Empfohlen)"));
        QCOMPARE(PasswordHasher::server_module_for("{SHA256}"), QStringLiteral("pw-sha2"));
        QCOMPARE(PasswordHasher::server_module_for("{ARGON2}"), QStringLiteral("argon2"));
        QCOMPARE(PasswordHasher::server_module_for("{CRYPT}"), QString());
    }

    // Every offered scheme is one that slapd verifies: jdoe binds with the password and not with
    // another one.
    void schemes_bind_data() {
        // The rows come from METHODS itself, so a scheme added to the table gets a bind test
        // without a change here.
        QTest::addColumn<QString>("method");
        for (const auto& method : PasswordHasher::METHODS)
            QTest::newRow(qPrintable(method.key)) << method.key;
    }
    void schemes_bind() {
        QFETCH(QString, method);
        // The fixture is a member of the class, so a server that already runs serves the following
        // rows too.
        if (!m_slapd.is_running()) {
            QUORVIA_REQUIRE_SLAPD(m_slapd);
        }
        QVERIFY2(m_slapd.reset_data(), qPrintable(m_slapd.error()));
        const QString value = PasswordHasher::hash_password(PASSWORD, method);
        {
            LDAPClient admin(m_slapd.admin_params());
            QVERIFY(admin.modify_entry(
                ChangeSet{SlapdFixture::JDOE_DN, {Change{ChangeOperation::Replace, "userPassword", {LdapValue(value)}}}})
                        .ok());
        }
        // The stored bytes must be the value that was sent. Otherwise the bind below could prove a
        // hash made by the server instead of ours.
        QCOMPARE(m_slapd.values(SlapdFixture::JDOE_DN, "userPassword"), QList<QByteArray>{value.toUtf8()});
        // A failed login surfaces as an exception from the constructor. Catching it here adds the
        // scheme to the failure message.
        try {
            LDAPClient user(m_slapd.user_params(SlapdFixture::JDOE_DN, PASSWORD));
            QVERIFY(user.is_authenticated());
        } catch (const std::exception& error) {
            QFAIL(qPrintable(
                QStringLiteral("bind with %1 failed: %2").arg(method, QString::fromUtf8(error.what()))));
        }
        // The counter-check: a scheme that accepted anything, or compared only the leading
        // characters, would pass the bind above but not this one.
        QVERIFY_THROWS_EXCEPTION(LDAPAuthenticationError,
                                 LDAPClient(m_slapd.user_params(SlapdFixture::JDOE_DN, PASSWORD + "x")));
    }

private:
    // Declared before the server, so on destruction the server goes first here too, as in
    // cleanupTestCase.
    std::unique_ptr<TempHome> m_home;
    SlapdFixture m_slapd;
};

QTEST_GUILESS_MAIN(TestPasswords)
#include "test_passwords.moc"
