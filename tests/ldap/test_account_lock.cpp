// The shared lock rules against a real slapd: a lock followed by an unlock gives an account its
// own shadowExpire date back.

#include "ldap/account_rules.h"
#include "ldap/client.h"

#include "support/slapd_fixture.h"
#include "support/test_env.h"

using namespace account_rules;

namespace {
// LDAP accepts a new entry only below an existing parent, so the fixture's data must contain this
// one.
const QString PEOPLE = QStringLiteral("ou=people,dc=example,dc=org");
} // namespace

// Each test adds one account, reads it through the client, lets the rules work out a list of
// changes and applies them. The rules write nothing themselves, and the stored values are then
// checked through the fixture, not the client.
class TestAccountLock : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() {
        // The process-wide audit log lives below this HOME for the whole run.
        m_home = std::make_unique<TempHome>();
        QUORVIA_REQUIRE_SLAPD(m_slapd);
        m_client = std::make_unique<LDAPClient>(m_slapd.admin_params());
    }
    // Takes things down in reverse order: the client before its server, and the home directory
    // last because the audit log lies in it.
    void cleanupTestCase() {
        m_client.reset();
        m_slapd.stop();
        m_home.reset();
    }
    // Runs before every test and every data row. They all add the same uid, which would be refused
    // as a duplicate if the earlier entry were still there.
    void init() {
        QVERIFY2(m_slapd.reset_data(), qPrintable(m_slapd.error()));
        if (!m_client->is_connected())
            m_client->reconnect();
    }

    void lock_and_unlock_restore_the_own_expiry_date_data() {
        QTest::addColumn<qint64>("days_from_today");
        QTest::newRow("expires in 100 days") << qint64(100);
        // An account that had already expired must get its past date back too, not an open-ended
        // one.
        QTest::newRow("expired 10 days ago") << qint64(-10);
    }
    void lock_and_unlock_restore_the_own_expiry_date() {
        QFETCH(qint64, days_from_today);
        // shadowExpire counts days since 1 January 1970. On 15 June 2026, day 20619, the rows give
        // 20719 and 20609.
        const qint64 own_day = QDate(1970, 1, 1).daysTo(QDate::currentDate()) + days_from_today;
        const QString own = QString::number(own_day);
        const QString dn = add_shadow_user(own);
        const AccountStatus before = evaluate_account_status(attributes(dn), now());

        // Locking moves the own date to shadowFlag and sets shadowExpire to day 1, which is long
        // past. The attributes are read again for each step, because the changes depend on what is
        // stored at that moment.
        QVERIFY(apply(dn, lock_changes(attributes(dn))));
        QCOMPARE(m_slapd.values(dn, "shadowExpire"), QList<QByteArray>{"1"});
        QCOMPARE(m_slapd.values(dn, "shadowFlag"), QList<QByteArray>{own.toLatin1()});
        QVERIFY(evaluate_account_status(attributes(dn), now()).locked);

        // A second lock leaves the kept date alone.
        QVERIFY(apply(dn, lock_changes(attributes(dn))));
        // Saving the current shadowExpire a second time would put "1" here and lose the own date.
        QCOMPARE(m_slapd.values(dn, "shadowFlag"), QList<QByteArray>{own.toLatin1()});

        QVERIFY(apply(dn, unlock_changes(attributes(dn))));
        QCOMPARE(m_slapd.values(dn, "shadowExpire"), QList<QByteArray>{own.toLatin1()});
        QVERIFY(m_slapd.values(dn, "shadowFlag").isEmpty());
        const AccountStatus after = evaluate_account_status(attributes(dn), now());
        // The evaluated status has to match as well as the raw attributes, so the account looks to
        // the user as it did before the lock.
        QCOMPARE(after.days_until_expiry, before.days_until_expiry);
        QCOMPARE(after.locked, before.locked);
        QCOMPARE(after.messages, before.messages);
        // Nothing left to unlock.
        QVERIFY(unlock_changes(attributes(dn)).isEmpty());
    }

    // With shadowFlag in use by someone else the date is not touched at all: the password-policy
    // lock (the test server runs the overlay) locks instead.
    void taken_shadow_flag_leaves_the_date_in_place() {
        // Day 30000 falls in February 2052, so the account is not expired, and the locked verdict
        // below has to come from pwdAccountLockedTime.
        const QString dn = add_shadow_user(QStringLiteral("30000"), QStringLiteral("shadowFlag: 7\n"));
        QVERIFY(apply(dn, lock_changes(attributes(dn))));
        QCOMPARE(m_slapd.values(dn, "shadowExpire"), QList<QByteArray>{"30000"});
        QCOMPARE(m_slapd.values(dn, "shadowFlag"), QList<QByteArray>{"7"});
        QCOMPARE(m_slapd.values(dn, "pwdAccountLockedTime"), QList<QByteArray>{PERMANENT_LOCK_TIME});
        QVERIFY(evaluate_account_status(attributes(dn), now()).locked);

        // The foreign 7 must not be taken for a kept date; restoring it would make the account
        // expire on 8 January 1970.
        QVERIFY(apply(dn, unlock_changes(attributes(dn))));
        QVERIFY(m_slapd.values(dn, "pwdAccountLockedTime").isEmpty());
        QCOMPARE(m_slapd.values(dn, "shadowExpire"), QList<QByteArray>{"30000"});
        QCOMPARE(m_slapd.values(dn, "shadowFlag"), QList<QByteArray>{"7"});
    }

    // Without a date of its own the account has no expiry after the unlock, as before.
    void account_without_own_date_has_no_expiry_after_the_unlock() {
        const QString dn = add_shadow_user({});
        QVERIFY(apply(dn, lock_changes(attributes(dn))));
        QCOMPARE(m_slapd.values(dn, "shadowExpire"), QList<QByteArray>{"1"});
        QVERIFY(m_slapd.values(dn, "shadowFlag").isEmpty());
        QVERIFY(apply(dn, unlock_changes(attributes(dn))));
        // The unlock writes -1, meaning no expiry, and does not remove the attribute, although the
        // account started without one.
        QCOMPARE(m_slapd.values(dn, "shadowExpire"), QList<QByteArray>{"-1"});
        QVERIFY(!evaluate_account_status(attributes(dn), now()).locked);
    }

private:
    // The uid is fixed, so this works once per data reset. The extra text must consist of complete
    // LDIF lines, each ending in a line break.
    QString add_shadow_user(const QString& expire, const QString& extra = {}) {
        const QString dn = "uid=shadow," + PEOPLE;
        QString ldif = QStringLiteral("dn: %1\nobjectClass: inetOrgPerson\nobjectClass: shadowAccount\n"
                                      "uid: shadow\ncn: Shadow\nsn: Shadow\n")
                           .arg(dn);
        if (!expire.isEmpty())
            ldif += "shadowExpire: " + expire + "\n";
        ldif += extra;
        // QVERIFY cannot be used in a function that returns a value. A failed add is therefore
        // only logged, and the checks in the calling test fail afterwards.
        if (!m_slapd.ldap_add(ldif))
            qWarning("%s", qPrintable(m_slapd.error()));
        return dn;
    }
    AttributeMap attributes(const QString& dn) {
        const std::optional<EntryRecord> entry = m_client->get_entry(dn);
        // A missing entry gives an empty map, the same as an entry without attributes.
        return entry ? entry->attributes : AttributeMap();
    }
    bool apply(const QString& dn, const QList<Change>& changes) {
        return m_client->modify_entry(ChangeSet{dn, changes}).ok();
    }

    // Members are destroyed in reverse order, so the client goes before the server even without
    // the cleanup slot.
    SlapdFixture m_slapd;
    std::unique_ptr<TempHome> m_home;
    std::unique_ptr<LDAPClient> m_client;
};

QTEST_GUILESS_MAIN(TestAccountLock)
#include "test_account_lock.moc"
