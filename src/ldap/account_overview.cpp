/*
 * Turns directory entries into rows of the account status list, filters those rows and writes them
 * out as CSV. account_record reads the attributes of one entry through the account_rules helpers
 * and derives status, texts and dates from a caller-supplied now. matches and csv then work on the
 * finished records and do not look at the entry again. The code here keeps no state between calls
 * apart from a constant word table, so rows can be built in any order.
 */
#include "ldap/account_overview.h"

#include "ldap/account_rules.h"
#include "ldap/dn.h"

#include <QHash>

namespace account_overview {

namespace {

QString date_text(const QDate& date) {
    // An invalid date gives an empty string, which the list and the CSV show as an empty field.
    return date.toString(QStringLiteral("dd.MM.yyyy"));
}

// The user ID from the first RDN's value, when that RDN has one.
QString rdn_uid(const QString& dn) {
    return first_rdn(dn).contains(QLatin1Char('=')) ? first_rdn_value(dn) : QString();
}

} // namespace

// The checks run from policy lock over nsAccountLock to shadowExpire, and each one that applies
// overwrites status and status_text. The order therefore sets the precedence: an entry that is
// locked and also past its shadowExpire day ends as "expired", while locked_since keeps what the
// lock check wrote.
AccountRecord account_record(const EntryRecord& entry, const QDateTime& now) {
    using namespace account_rules;
    const AttributeMap& attributes = entry.attributes;
    AccountRecord account;
    account.dn = entry.dn;
    account.uid = first_value(attributes, QStringLiteral("uid"));
    if (account.uid.isEmpty())
        account.uid = rdn_uid(entry.dn);
    account.name = first_value(attributes, QStringLiteral("displayName"));
    if (account.name.isEmpty())
        account.name = first_value(attributes, QStringLiteral("cn"));
    // Last resort for the name. Trimming removes the joining space when givenName or sn is
    // missing, and leaves an empty name when both are.
    if (account.name.isEmpty())
        account.name = (first_value(attributes, QStringLiteral("givenName")) + QLatin1Char(' ') +
                        first_value(attributes, QStringLiteral("sn")))
                           .trimmed();
    account.email = first_value(attributes, QStringLiteral("mail"));
    account.status = QStringLiteral("active");
    account.status_text = QStringLiteral("✅ Aktiv");

    if (has_password_policy_lock(attributes)) {
        account.status = QStringLiteral("locked");
        account.status_text = QStringLiteral("🔒 Gesperrt");
        // The permanent lock time 000001010000Z has year 0 and does not parse, so such a lock
        // shows "Ja" instead of a date.
        const std::optional<QDateTime> since =
            parse_generalized_time(first_value(attributes, QStringLiteral("pwdAccountLockedTime")));
        account.locked_since = since ? date_text(since->date()) : QStringLiteral("Ja");
    }
    if (has_ns_account_lock(attributes)) {
        account.status = QStringLiteral("locked");
        account.status_text = QStringLiteral("🔒 Gesperrt");
        // Replaces a date written by the policy lock above when both markers are present.
        account.locked_since = QStringLiteral("nsAccountLock");
    }
    if (const std::optional<qint64> day = shadow_expire_day(attributes)) {
        account.expire_date = date_text(shadow_expire_date(*day));
        // Day 20000 is 04.10.2024. At 08:00 on 01.10.2024 (day 19997) this gives 20000 - 19997 - 1
        // = 2, so the row reads "expiring" with "⏰ 2 Tage".
        const qint64 days = days_until_shadow_expiry(*day, now);
        if (days < 0) {
            account.status = QStringLiteral("expired");
            account.status_text = QStringLiteral("⚠️ Abgelaufen");
        } else if (days <= EXPIRY_WARNING_DAYS) {
            account.status = QStringLiteral("expiring");
            account.status_text = QStringLiteral("⏰ %1 Tage").arg(days);
        }
    }
    if (const std::optional<QDateTime> changed =
            parse_generalized_time(first_value(attributes, QStringLiteral("pwdChangedTime"))))
    {
        // The number is stored beside the text so that the spreadsheet CSV can write it without
        // the word "Tage".
        account.pwd_age_days = whole_days_between(*changed, now);
        account.pwd_age = QStringLiteral("%1 Tage").arg(*account.pwd_age_days);
    }
    return account;
}

bool matches(const AccountRecord& account, const QString& status, const QString& search_text) {
    if (!status.isEmpty() && account.status != status)
        return false;
    if (search_text.isEmpty())
        return true;
    // The three fields are searched as one string, so a search text may run across a field border,
    // for example the end of the UID and the start of the name.
    const QString haystack =
        (account.uid + QLatin1Char(' ') + account.name + QLatin1Char(' ') + account.email).toLower();
    return haystack.contains(search_text.toLower());
}

QString status_word(const QString& status) {
    static const QHash<QString, QString> WORDS{{QStringLiteral("active"), QStringLiteral("Aktiv")},
                                               {QStringLiteral("locked"), QStringLiteral("Gesperrt")},
                                               {QStringLiteral("expired"), QStringLiteral("Abgelaufen")},
                                               {QStringLiteral("expiring"), QStringLiteral("Läuft bald ab")}};
    // A key without an entry in the table comes back unchanged.
    return WORDS.value(status, status);
}

QByteArray csv(const QList<AccountRecord>& accounts, CsvStyle style) {
    const bool spreadsheet = style == CsvStyle::Spreadsheet;
    CsvWriter::Options options = spreadsheet ? CsvWriter::spreadsheet() : CsvWriter::Options();
    if (!spreadsheet) {
        options.delimiter = QLatin1Char(';');
        options.line_end = QByteArrayLiteral("\n");
    }
    const CsvWriter writer(options);
    QByteArray data = writer.start();
    data += writer.row({QStringLiteral("Status"), QStringLiteral("UID"), QStringLiteral("Name"),
                        QStringLiteral("E-Mail"),
                        spreadsheet ? QStringLiteral("Passwort-Alter (Tage)") : QStringLiteral("Passwort-Alter"),
                        QStringLiteral("Ablaufdatum"), QStringLiteral("Gesperrt seit"), QStringLiteral("DN")});
    for (const AccountRecord& account : accounts) {
        // An account without a readable password time gives an empty field in both forms, not a
        // zero.
        const QString pwd_age = !spreadsheet ? account.pwd_age
                                : account.pwd_age_days ? QString::number(*account.pwd_age_days)
                                                       : QString();
        data += writer.row({spreadsheet ? status_word(account.status) : account.status, account.uid,
                            account.name, account.email, pwd_age, account.expire_date, account.locked_since,
                            account.dn});
    }
    return data;
}

} // namespace account_overview
