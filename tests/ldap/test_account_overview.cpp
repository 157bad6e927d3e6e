// The account overview's rows read from a real directory with the password policy overlay:
// locked, deactivated, expired, expiring and password-aged accounts, on a fixed clock.

#include "ldap/account_overview.h"
#include "ldap/account_rules.h"
#include "ldap/client.h"
#include "ldap/paged_read.h"

#include "support/slapd_fixture.h"
#include "support/test_env.h"

#include <memory>

namespace {

const QString PEOPLE = QStringLiteral("ou=people,dc=example,dc=org");
// Noon, not midnight, so that day counts with a remainder of hours are covered: a date 31 days on
// is only 30 and a half days away.
const QDateTime NOW(QDate(2026, 6, 15), QTime(12, 0));

// Days since 1 January 1970, as shadowExpire stores them. The fixed date is day 20619, so an
// argument of 31 gives 20650.
qint64 day_number(int days_from_today) {
    return QDate(1970, 1, 1).daysTo(NOW.date()) + days_from_today;
}

// The line break after the last placeholder produces the blank line that separates LDIF records,
// so the results can be joined. Extra text must bring its own final line break, or that blank line
// is missing.
QString person(const QString& uid, const QString& extra = {}) {
    return QStringLiteral(
               "dn: uid=%1,%2\nobjectClass: inetOrgPerson\nuid: %1\ncn: %1 Person\nsn: Person\n%3\n")
        .arg(uid, PEOPLE, extra);
}

// posixAccount demands uidNumber, gidNumber and homeDirectory. The number is 2000 plus the length
// of the uid and not meant to be unique: "later" and "never" both get 2005.
QString shadow_person(const QString& uid, qint64 shadow_expire) {
    return QStringLiteral("dn: uid=%1,%2\nobjectClass: inetOrgPerson\nobjectClass: posixAccount\n"
                          "objectClass: shadowAccount\nuid: %1\ncn: %1 Person\nsn: Person\nuidNumber: %3\n"
                          "gidNumber: 100\nhomeDirectory: /home/%1\nshadowExpire: %4\n\n")
        .arg(uid, PEOPLE)
        .arg(2000 + uid.size())
        .arg(shadow_expire);
}

// Sets the attribute whether or not it has a value yet. The closing blank line lets several of
// these records be sent as one text.
QString replace(const QString& uid, const QString& attribute, const QString& value) {
    return QStringLiteral("dn: uid=%1,%2\nchangetype: modify\nreplace: %3\n%3: %4\n\n")
        .arg(uid, PEOPLE, attribute, value);
}

} // namespace

// The directory is read once, during setup, and turned into records on the fixed clock. The tests
// only look at those records, so they do not depend on each other or on their order.
class TestAccountOverview : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() {
        QUORVIA_REQUIRE_SLAPD(m_slapd);
        // The entry "ns" needs its extra object class to be allowed the nsAccountLock attribute.
        // The last entry has no uid attribute at all and is named by two values, cn and sn, to
        // show what the uid column falls back to.
        QVERIFY2(m_slapd.ldap_add(
                     person(QStringLiteral("pp")) + person(QStringLiteral("perm")) +
                     person(QStringLiteral("ns"), QStringLiteral("objectClass: quorviaAccountLock\n"
                                                                 "nsAccountLock: TRUE\n")) +
                     person(QStringLiteral("aged"), QStringLiteral("mail: aged@example.org\n")) +
                     shadow_person(QStringLiteral("shadowlocked"), 1) +
                     shadow_person(QStringLiteral("soon"), day_number(31)) +
                     shadow_person(QStringLiteral("later"), day_number(32)) +
                     shadow_person(QStringLiteral("never"), -1) +
                     QStringLiteral("dn: cn=No Uid+sn=X,%1\nobjectClass: person\ncn: No Uid\nsn: X\n\n")
                         .arg(PEOPLE)),
                 qPrintable(m_slapd.error()));
        // Lock times are set in a second step, on entries that already exist. "ns" and
        // "shadowlocked" get one on top of their other state, to show which of the two the
        // overview prefers.
        QVERIFY2(m_slapd.ldap_modify(
                     replace(QStringLiteral("pp"), "pwdAccountLockedTime", "20260125143000Z") +
                     replace(QStringLiteral("perm"), "pwdAccountLockedTime", "000001010000Z") +
                     replace(QStringLiteral("ns"), "pwdAccountLockedTime", "20260101000000Z") +
                     replace(QStringLiteral("shadowlocked"), "pwdAccountLockedTime", "20250301000000Z")),
                 qPrintable(m_slapd.error()));
        // The server maintains pwdChangedTime itself and refuses it in an ordinary modify, so this
        // one goes through the relaxed variant.
        QVERIFY2(
            m_slapd.ldap_modify_relaxed(replace(QStringLiteral("aged"), "pwdChangedTime", "20260505235959Z")),
            qPrintable(m_slapd.error()));

        // Has to stay alive until the loop below is done, because status, remaining days and
        // password age are worked out there from account_rules::now().
        account_rules::ScopedClock clock(NOW);
        LDAPClient client(m_slapd.admin_params());
        const PagedRead read = read_all_pages(client, SlapdFixture::BASE_DN, account_overview::SEARCH_FILTER,
                                              account_overview::SEARCH_ATTRIBUTES);
        for (const EntryRecord& entry : read.entries)
            m_accounts.append(account_overview::account_record(entry, account_rules::now()));
    }
    void cleanupTestCase() { m_slapd.stop(); }

    void account_rows() {
        QFETCH(QString, uid);
        QFETCH(QString, status);
        QFETCH(QString, status_text);
        QFETCH(QString, locked_since);
        QFETCH(QString, expire_date);
        QFETCH(QString, pwd_age);
        // Found by uid, since a directory search promises no particular order.
        const auto it = std::find_if(m_accounts.begin(), m_accounts.end(),
                                     [&uid](const AccountRecord& account) { return account.uid == uid; });
        // Must come before the iterator is used: if the search filter or the reading lost the
        // account, there is nothing to dereference.
        QVERIFY2(it != m_accounts.end(), qPrintable(uid));
        QCOMPARE(it->status, status);
        QCOMPARE(it->status_text, status_text);
        QCOMPARE(it->locked_since, locked_since);
        QCOMPARE(it->expire_date, expire_date);
        QCOMPARE(it->pwd_age, pwd_age);
    }
    void account_rows_data() {
        QTest::addColumn<QString>("uid");
        QTest::addColumn<QString>("status");
        QTest::addColumn<QString>("status_text");
        QTest::addColumn<QString>("locked_since");
        QTest::addColumn<QString>("expire_date");
        QTest::addColumn<QString>("pwd_age");
        // This account is not added in the setup above; it comes with the fixture's own data.
        QTest::newRow("active") << "asmith"
                                << "active"
                                << "✅ Aktiv"
                                << ""
                                << ""
                                << "";
        // The stored 20260125143000Z is shown as a date only, without the time.
        QTest::newRow("ppolicy lock with time") << "pp"
                                                << "locked"
                                                << "🔒 Gesperrt"
                                                << "25.01.2026"
                                                << ""
                                                << "";
        // 000001010000Z is the password policy's mark for a lock without end and not a real point
        // in time, so the column says "Ja" where a date would stand.
        QTest::newRow("permanent lock") << "perm"
                                        << "locked"
                                        << "🔒 Gesperrt"
                                        << "Ja"
                                        << ""
                                        << "";
        // The account also has a lock time of 1 January 2026, but the attribute name is shown in
        // its place.
        QTest::newRow("nsAccountLock wins the column") << "ns"
                                                       << "locked"
                                                       << "🔒 Gesperrt"
                                                       << "nsAccountLock"
                                                       << ""
                                                       << "";
        // Expired overrides the lock; the lock date stays.
        QTest::newRow("locked and expired") << "shadowlocked"
                                            << "expired"
                                            << "⚠️ Abgelaufen"
                                            << "01.03.2025"
                                            << "02.01.1970"
                                            << "";
        // Expiry is at the start of 16 July and the clock stands at noon on 15 June, which leaves
        // 30 days and 12 hours. Only whole days count, and 30 still lies within the warning
        // period.
        QTest::newRow("30 days and hours ahead") << "soon"
                                                 << "expiring"
                                                 << "⏰ 30 Tage"
                                                 << "" << NOW.date().addDays(31).toString("dd.MM.yyyy") << "";
        // One day more leaves 31 whole days, just outside the warning period. The date is shown
        // all the same.
        QTest::newRow("31 days ahead") << "later"
                                       << "active"
                                       << "✅ Aktiv"
                                       << "" << NOW.date().addDays(32).toString("dd.MM.yyyy") << "";
        // A stored -1 means no expiry. Read as a day number it would give 31 December 1969 and an
        // expired account.
        QTest::newRow("no expiry") << "never"
                                   << "active"
                                   << "✅ Aktiv"
                                   << ""
                                   << ""
                                   << "";
        // 05.05. 23:59:59 to 15.06. 12:00 is 40 days and some hours.
        QTest::newRow("password age") << "aged"
                                      << "active"
                                      << "✅ Aktiv"
                                      << ""
                                      << ""
                                      << "40 Tage";
        // The name is taken from the cn part of the two-part RDN, without the sn that follows the
        // plus sign.
        QTest::newRow("uid from the RDN") << "No Uid"
                                          << "active"
                                          << "✅ Aktiv"
                                          << ""
                                          << ""
                                          << "";
    }

    void filter_by_status_and_text() {
        const auto uids = [this](const QString& status, const QString& text) {
            QStringList result;
            for (const AccountRecord& account : std::as_const(m_accounts))
                if (account_overview::matches(account, status, text))
                    result.append(account.uid);
            // Sorted because the records keep the order of the search result, which is not fixed.
            result.sort();
            return result;
        };
        // "shadowlocked" is missing although it has a lock time: the filter goes by the final
        // status, which is expired.
        QCOMPARE(uids(QStringLiteral("locked"), QString()),
                 (QStringList{QStringLiteral("ns"), QStringLiteral("perm"), QStringLiteral("pp")}));
        QCOMPARE(uids(QString(), QStringLiteral("AGED@EXAMPLE")), QStringList{QStringLiteral("aged")});
        // Both conditions must hold: there is an expired account, but the text does not fit it.
        QCOMPARE(uids(QStringLiteral("expired"), QStringLiteral("nobody")), QStringList());
    }

    // Fields with the separator, quotes or a line break are quoted; nothing is lost or shifted.
    void csv_quotes_what_needs_it() {
        AccountRecord tricky;
        // The semicolon is already escaped for LDAP. CSV does not know that escape, so the field
        // needs quotes as well, and the backslash stays as it is.
        tricky.dn = QStringLiteral("cn=Miller\\; Jr.,dc=x");
        tricky.uid = QStringLiteral("miller");
        tricky.name = QStringLiteral("Miller; \"Jr.\"\nZweite Zeile");
        tricky.status = QStringLiteral("locked");
        tricky.locked_since = QStringLiteral("Ja");
        // Fields left unset still get their separators: mail, password age and expiry date are
        // empty between the name and "Ja", which makes four semicolons in a row. Inner quotes are
        // doubled, the line break stays inside the quoted field, and the status is written as its
        // key, not its display text.
        QCOMPARE(
            account_overview::csv({tricky}),
            QByteArray(
                "Status;UID;Name;E-Mail;Passwort-Alter;Ablaufdatum;Gesperrt seit;DN\n"
                "locked;miller;\"Miller; \"\"Jr.\"\"\nZweite Zeile\";;;;Ja;\"cn=Miller\\; Jr.,dc=x\"\n"));
    }

private:
    SlapdFixture m_slapd;
    // Filled once in initTestCase and only read afterwards.
    QList<AccountRecord> m_accounts;
};

QTEST_GUILESS_MAIN(TestAccountOverview)
#include "test_account_overview.moc"
