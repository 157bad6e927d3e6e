/*
 * Table-driven checks of how directory attributes turn into lock, password-age and expiry
 * messages, and of which changes lock or unlock an entry. Each _data slot fills the rows that the
 * slot of the same name then fetches one at a time. Dates in the status rows are fixed or derived
 * from NOW, so the result does not depend on the day of the run. Change lists are flattened to
 * text by describe() and compared as strings, order included.
 */
#include "ldap/account_rules.h"

#include "support/test_env.h"

#include <ctime>

using namespace account_rules;

namespace {

// Fixed "now" for every case: 15 June 2026, 12:00 local wall clock.
const QDateTime NOW(QDate(2026, 6, 15), QTime(12, 0, 0));

// Writes the wall-clock digits and appends Z without converting to UTC, so NOW becomes
// 20260615120000Z. This fits the parser, which keeps the digits as they stand (see the "offset"
// row).
QString gen_time(const QDateTime& t) {
    return t.toString(QStringLiteral("yyyyMMddHHmmss")) + u'Z';
}

// Days since 1 January 1970, the unit of shadowExpire: the date of NOW is day 20619.
qint64 day_number(const QDate& date) {
    return QDate(1970, 1, 1).daysTo(date);
}

// Starts from inetOrgPerson so that the entry counts as a user, then adds the attributes the row
// is about.
AttributeMap user(std::initializer_list<AttributeMap::Entry> extra) {
    AttributeMap attrs{{QStringLiteral("objectClass"), {"top", "inetOrgPerson"}}};
    for (const auto& item : extra)
        attrs.insert(item.first, item.second);
    return attrs;
}

// A change without values ends in empty brackets, as in "DELETE nsAccountLock []". No changes at
// all give an empty string, which is what an expected "" stands for in the lock and unlock rows.
QString describe(const QList<Change>& changes) {
    QStringList parts;
    for (const Change& c : changes) {
        QStringList values;
        for (const LdapValue& v : c.values)
            values.append(v.to_text());
        parts.append(QStringLiteral("%1 %2 [%3]").arg(change_operation_name(c.operation), c.attribute, values.join(u',')));
    }
    return parts.join(QStringLiteral("; "));
}

} // namespace

class TestAccountRules : public QObject {
    Q_OBJECT

private slots:
    // A zone with daylight saving, so that counting by elapsed seconds would show up as a fault.
    void initTestCase() {
        // tzset() makes the C library take up the new TZ value.
        qputenv("TZ", "Europe/Berlin");
        tzset();
    }

    void generalized_time_data() {
        QTest::addColumn<QString>("value");
        QTest::addColumn<QString>("expected"); // dd.MM.yyyy HH:mm:ss, empty = unreadable
        QTest::newRow("full") << "20260125143000Z"
                              << "25.01.2026 14:30:00";
        QTest::newRow("fraction") << "20260125143000.123456Z"
                                  << "25.01.2026 14:30:00";
        // The offset is ignored, not applied: 14:30 stays 14:30 instead of becoming 12:30.
        QTest::newRow("offset") << "20260125143000+0200"
                                << "25.01.2026 14:30:00";
        QTest::newRow("minutes only") << "202601251430Z"
                                      << "25.01.2026 14:30:00";
        QTest::newRow("date only") << "20260125"
                                   << "25.01.2026 00:00:00";
        QTest::newRow("several Z") << "20260125143005ZZ"
                                   << "25.01.2026 14:30:05";
        // 75 is no valid second, so only the part up to the minutes counts and the seconds become
        // 00.
        QTest::newRow("bad seconds fall back to minutes") << "20260125143075Z"
                                                          << "25.01.2026 14:30:00";
        // Hour 25 rules out the time but not the date, which is read as midnight.
        QTest::newRow("bad hour falls back to date") << "202601252530Z"
                                                     << "25.01.2026 00:00:00";
        // This value marks a permanent lock. It must stay unreadable as a date, so that the lock
        // message carries no "seit" part.
        QTest::newRow("year 0000") << "000001010000Z"
                                   << "";
        // Here the date itself is invalid, so there is nothing shorter to fall back to.
        QTest::newRow("30 February") << "20260230120000Z"
                                     << "";
        QTest::newRow("text") << "gestern"
                              << "";
        // Seven digits, one fewer than the shortest form accepted above.
        QTest::newRow("too short") << "2026012"
                                   << "";
        QTest::newRow("empty") << ""
                               << "";
    }
    void generalized_time() {
        QFETCH(QString, value);
        QFETCH(QString, expected);
        const auto parsed = parse_generalized_time(value);
        // An unreadable value gives a null QString, which compares equal to the empty expected
        // text.
        QCOMPARE(parsed ? parsed->toString(QStringLiteral("dd.MM.yyyy HH:mm:ss")) : QString(), expected);
    }

    void status_data() {
        QTest::addColumn<AttributeMap>("attributes");
        QTest::addColumn<QString>("messages");
        QTest::addColumn<bool>("locked");
        QTest::addColumn<bool>("user_entry");

        // Exactly 31 days before NOW, the youngest password age that yields a message.
        const QString days31 = gen_time(NOW.addDays(-31));
        const qint64 today = day_number(NOW.date());

        QTest::newRow("permanent lock, no time")
            << user({{"pwdAccountLockedTime", {"000001010000Z"}}}) << "🔒 Konto gesperrt" << true << true;
        QTest::newRow("lock with time") << user({{"pwdAccountLockedTime", {"20260125143000Z"}}})
                                        << "🔒 Konto gesperrt seit 25.01.2026 14:30" << true << true;
        QTest::newRow("empty lock value counts as absent")
            << user({{"pwdAccountLockedTime", {""}}}) << "" << false << true;
        QTest::newRow("nsAccountLock text any case")
            << user({{"nsAccountLock", {"TRUE"}}}) << "🔒 Konto deaktiviert (nsAccountLock)" << true << true;
        // The value is a boolean here, not text; both forms must lock the account.
        QTest::newRow("nsAccountLock boolean")
            << user({{"nsAccountLock", {true}}}) << "🔒 Konto deaktiviert (nsAccountLock)" << true << true;
        QTest::newRow("nsAccountLock false") << user({{"nsAccountLock", {"false"}}}) << "" << false << true;
        QTest::newRow("password 30 days")
            << user({{"pwdChangedTime", {gen_time(NOW.addDays(-30))}}}) << "" << false << true;
        QTest::newRow("password 31 days")
            << user({{"pwdChangedTime", {days31}}}) << "ℹ️ Passwort 31 Tage alt" << false << true;
        // One second short of 31 days counts as 30 whole days, so there is no message yet.
        QTest::newRow("password 31 days minus a second")
            << user({{"pwdChangedTime", {gen_time(NOW.addDays(-31).addSecs(1))}}}) << "" << false << true;
        // The rows imply a lifetime of 90 days: 76 days old leaves 14, and 91 days old is 1 day
        // over.
        QTest::newRow("password 76 days") << user({{"pwdChangedTime", {gen_time(NOW.addDays(-76))}}})
                                          << "⏰ Passwort läuft in 14 Tagen ab" << false << true;
        QTest::newRow("password 91 days") << user({{"pwdChangedTime", {gen_time(NOW.addDays(-91))}}})
                                          << "⚠️ Passwort abgelaufen (seit 1 Tagen)" << false << true;
        QTest::newRow("password time unreadable")
            << user({{"pwdChangedTime", {"kaputt"}}}) << "" << false << true;
        // The account is already expired on the day named by shadowExpire, and that day counts as
        // the first: today - today + 1 = 1.
        QTest::newRow("shadowExpire today") << user({{"shadowExpire", {QString::number(today)}}})
                                            << "⚠️ Konto abgelaufen (seit 1 Tagen)" << true << true;
        // Tomorrow's value makes today the last valid day, hence 0 days left: (today + 1) - today
        // - 1.
        QTest::newRow("shadowExpire tomorrow") << user({{"shadowExpire", {QString::number(today + 1)}}})
                                               << "⏰ Konto läuft in 0 Tagen ab" << false << true;
        QTest::newRow("shadowExpire in 31 days") << user({{"shadowExpire", {QString::number(today + 31)}}})
                                                 << "⏰ Konto läuft in 30 Tagen ab" << false << true;
        // 31 days left lies just outside the warning window; the row above, with 30, is the last
        // inside it.
        QTest::newRow("shadowExpire in 32 days")
            << user({{"shadowExpire", {QString::number(today + 32)}}}) << "" << false << true;
        // The count is 20619 - 1 + 1 = 20619, expected with German digit grouping as 20.619.
        QTest::newRow("shadowExpire 1") << user({{"shadowExpire", {"1"}}})
                                        << QStringLiteral("⚠️ Konto abgelaufen (seit %1 Tagen)")
                                               .arg(QLocale(QLocale::German).toString(today))
                                        << true << true;
        // Zero and negative values mean no expiry, unlike the 1 above, which is a real and long
        // past day.
        QTest::newRow("shadowExpire 0") << user({{"shadowExpire", {"0"}}}) << "" << false << true;
        QTest::newRow("shadowExpire -1") << user({{"shadowExpire", {"-1"}}}) << "" << false << true;
        QTest::newRow("shadowExpire not a number")
            << user({{"shadowExpire", {"bald"}}}) << "" << false << true;
        // The attributes are listed in the reverse of the expected order, so the messages must
        // follow the rules' own order and not that of the entry.
        QTest::newRow("several findings in order") << user({{"shadowExpire", {QString::number(today + 4)}},
                                                            {"pwdChangedTime", {days31}},
                                                            {"nsAccountLock", {"true"}},
                                                            {"pwdAccountLockedTime", {"000001010000Z"}}})
                                                   << "🔒 Konto gesperrt | 🔒 Konto deaktiviert "
                                                      "(nsAccountLock) | ℹ️ Passwort 31 Tage alt | ⏰ "
                                                      "Konto "
                                                      "läuft "
                                                      "in 3 Tagen ab"
                                                   << true << true;
        // Password age is reported for entries of other classes too; only user_entry depends on
        // objectClass. The 80 days leave 90 - 80 = 10.
        QTest::newRow("not a user, old password")
            << AttributeMap{{"objectClass", {"organizationalUnit"}},
                            {"pwdChangedTime", {gen_time(NOW.addDays(-80))}}}
            << "⏰ Passwort läuft in 10 Tagen ab" << false << false;
        // Object classes are compared without regard to case.
        QTest::newRow("user class in other case")
            << AttributeMap{{"objectClass", {"POSIXACCOUNT"}}} << "" << false << true;
        QTest::newRow("organizational unit")
            << AttributeMap{{"objectClass", {"organizationalUnit"}}} << "" << false << false;
    }
    void status() {
        QFETCH(AttributeMap, attributes);
        QFETCH(QString, messages);
        QFETCH(bool, locked);
        QFETCH(bool, user_entry);
        const AccountStatus status = evaluate_account_status(attributes, NOW);
        QCOMPARE(status.messages.join(QStringLiteral(" | ")), messages);
        QCOMPARE(status.locked, locked);
        QCOMPARE(status.user_entry, user_entry);
    }

    // Wall-clock counting: a change across a daylight-saving switch is still whole days.
    void ages_ignore_daylight_saving() {
        // Berlin's clocks go forward on 29 March 2026, so this span lasts 31 days less one hour.
        // Dividing elapsed seconds by 86400 would give 30.
        const QDateTime before(QDate(2026, 3, 1), QTime(10, 0));
        const QDateTime after(QDate(2026, 4, 1), QTime(10, 0));
        QCOMPARE(whole_days_between(before, after), 31);
        QCOMPARE(whole_days_between(after, before), -31);
        // Results are rounded down, not towards zero: minus 31 days plus one second gives -31, and
        // one second beyond minus 31 days gives -32.
        QCOMPARE(whole_days_between(after, before.addSecs(1)), -31);
        QCOMPARE(whole_days_between(after.addSecs(1), before), -32);
    }

    void injected_clock_is_used() {
        {
            // The inner block limits the fixed clock's lifetime. After it, now() must follow the
            // system clock again, with 5 seconds allowed for a slow run.
            ScopedClock fixed(NOW);
            QCOMPARE(account_rules::now(), NOW);
        }
        QVERIFY(qAbs(account_rules::now().secsTo(QDateTime::currentDateTime())) < 5);
    }

    void lock_and_unlock_changes_data() {
        QTest::addColumn<AttributeMap>("attributes");
        QTest::addColumn<QString>("lock");
        QTest::addColumn<QString>("unlock");
        // The attribute already exists, so the lock replaces it where "plain person" adds it. The
        // timed lock becomes a permanent one.
        QTest::newRow("ppolicy lock present")
            << user({{"pwdAccountLockedTime", {"20260125143000Z"}}, {"objectClass", {"shadowAccount"}}})
            << "REPLACE pwdAccountLockedTime [000001010000Z]"
            << "DELETE pwdAccountLockedTime []";
        // A shadowExpire of 1 is the lock marker, not an own date, so the unlock sets -1 for no
        // expiry.
        QTest::newRow("shadow account")
            << AttributeMap{{"objectClass", {"posixAccount", "SHADOWACCOUNT"}}, {"shadowExpire", {"1"}}}
            << "REPLACE shadowExpire [1]"
            << "REPLACE shadowExpire [-1]";
        QTest::newRow("plain person") << user({}) << "ADD pwdAccountLockedTime [000001010000Z]"
                                      << "";
        // Day 20000 is 4 October 2024, a real expiry date. The lock saves it in shadowFlag before
        // it is lost; the unlock finds no lock marker and changes nothing.
        QTest::newRow("own expiry date kept aside by the lock, left alone by an unlock")
            << AttributeMap{{"objectClass", {"shadowAccount"}}, {"shadowExpire", {"20000"}}}
            << "REPLACE shadowExpire [1]; ADD shadowFlag [20000]"
            << "";
        // Locking again must not save the marker 1 over the kept 20000, so shadowFlag is missing
        // from the expected lock changes.
        QTest::newRow("locked with a kept date: the unlock restores it")
            << AttributeMap{{"objectClass", {"shadowAccount"}},
                            {"shadowExpire", {"1"}},
                            {"shadowFlag", {"20000"}}}
            << "REPLACE shadowExpire [1]"
            << "REPLACE shadowExpire [20000]; DELETE shadowFlag []";
        // 365 is the smallest value treated as an own date; 364 in the "all markers" row still
        // counts as a lock marker.
        QTest::newRow("date at the limit is an own date")
            << AttributeMap{{"objectClass", {"shadowAccount"}}, {"shadowExpire", {"365"}}}
            << "REPLACE shadowExpire [1]; ADD shadowFlag [365]"
            << "";
        // shadowFlag already holds another value, so there is no place to keep 20000 and
        // overwriting shadowExpire would lose it.
        QTest::newRow("shadowFlag taken: the date stays, the password-policy lock is used")
            << AttributeMap{{"objectClass", {"shadowAccount"}},
                            {"shadowExpire", {"20000"}},
                            {"shadowFlag", {"7"}}}
            << "ADD pwdAccountLockedTime [000001010000Z]"
            << "";
        // 7 lies below the limit for dates, so the unlock does not restore it and leaves
        // shadowFlag untouched.
        QTest::newRow("a foreign small shadowFlag is no kept date")
            << AttributeMap{{"objectClass", {"shadowAccount"}},
                            {"shadowExpire", {"1"}},
                            {"shadowFlag", {"7"}}}
            << "REPLACE shadowExpire [1]"
            << "REPLACE shadowExpire [-1]";
        // Only the unlock leaves the text alone; the lock replaces it with 1 and keeps no copy.
        QTest::newRow("non-numeric expiry left alone")
            << AttributeMap{{"objectClass", {"shadowAccount"}}, {"shadowExpire", {"x"}}}
            << "REPLACE shadowExpire [1]"
            << "";
        // The lock needs just one marker, but the unlock has to clear all three, or the entry
        // would stay locked through another.
        QTest::newRow("all markers")
            << user({{"pwdAccountLockedTime", {"000001010000Z"}},
                     {"nsAccountLock", {"TRUE"}},
                     {"shadowExpire", {"364"}}})
            << "REPLACE pwdAccountLockedTime [000001010000Z]"
            << "DELETE pwdAccountLockedTime []; DELETE nsAccountLock []; REPLACE shadowExpire [-1]";
    }
    void lock_and_unlock_changes() {
        QFETCH(AttributeMap, attributes);
        QFETCH(QString, lock);
        QFETCH(QString, unlock);
        // Both calls get the same starting attributes; the unlock is not applied to the result of
        // the lock.
        QCOMPARE(describe(lock_changes(attributes)), lock);
        QCOMPARE(describe(unlock_changes(attributes)), unlock);
    }
};

QTEST_GUILESS_MAIN(TestAccountRules)
#include "test_account_rules.moc"
