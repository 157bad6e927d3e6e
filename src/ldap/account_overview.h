#pragma once

// The account status overview's rows: one record per user account with its lock, expiry and
// password-age state, read by the account rules (lock markers, generalized time, the clock).

#include "ldap/entry_record.h"
#include "utils/csv_writer.h"

#include <QDateTime>
#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

struct AccountRecord {
    QString dn;
    QString uid;
    QString name;
    QString email;
    QString status; // "active", "locked", "expired", "expiring"
    QString status_text;
    QString locked_since; // DD.MM.YYYY, "Ja" or "nsAccountLock"; empty when not locked
    QString expire_date;  // DD.MM.YYYY; empty without expiry
    QString pwd_age;      // "{n} Tage"; empty when pwdChangedTime does not read
    std::optional<qint64> pwd_age_days; // the same as a number
};

namespace account_overview {

inline const QString SEARCH_FILTER = QStringLiteral(
    "(|(objectClass=inetOrgPerson)(objectClass=posixAccount)(objectClass=person)(objectClass=account))");
// What a row shows and its state needs, nothing more: a directory of many users is read whole.
inline const QStringList SEARCH_ATTRIBUTES{
    QStringLiteral("uid"),          QStringLiteral("displayName"),          QStringLiteral("cn"),
    QStringLiteral("givenName"),    QStringLiteral("sn"),                   QStringLiteral("mail"),
    QStringLiteral("shadowExpire"), QStringLiteral("pwdAccountLockedTime"), QStringLiteral("pwdChangedTime"),
    QStringLiteral("nsAccountLock")};
inline const QStringList STATUSES{QStringLiteral("active"), QStringLiteral("locked"),
                                  QStringLiteral("expired"), QStringLiteral("expiring")};

AccountRecord account_record(const EntryRecord& entry, const QDateTime& now);

// An account passes when `status` is empty or equal to its status, and the lower-cased search
// text is part of "{uid} {name} {email}" lower-cased.
bool matches(const AccountRecord& account, const QString& status, const QString& search_text);

// The German word of a status key ("locked" → "Gesperrt").
QString status_word(const QString& status);

// The CSV file: header and one row per account in the given order. The standard form is
// ";"-separated (RFC 4180 quoting where a field needs it), UTF-8, each line ending in a line feed,
// with the status key; the spreadsheet form has the German status word and the password age in
// days as a number.
QByteArray csv(const QList<AccountRecord>& accounts, CsvStyle style = CsvStyle::Standard);

} // namespace account_overview
