/*
 * Decides from an entry's attributes whether an account is locked, expired or close to a limit,
 * and works out the changes that lock or unlock it. Small readers turn attribute text into times,
 * whole numbers and day counts; evaluate_account_status, lock_changes and unlock_changes are built
 * on them. Values that do not read become empty optionals, so a malformed attribute counts as
 * absent instead of raising an error. The one piece of mutable shared state is the replaceable
 * clock behind its mutex. The evaluation takes now as an argument and does not ask that clock
 * itself.
 */
#include "ldap/account_rules.h"

#include "utils/number_format.h"

#include <QLoggingCategory>
#include <QTime>

#include <mutex>

namespace {
Q_LOGGING_CATEGORY(lc_account_rules, "ldap.account_rules")

constexpr qint64 SECONDS_PER_DAY = 86400;

// Guards clock_function, which now() reads and set_clock() replaces, possibly from different
// threads.
std::mutex clock_mutex;
std::function<QDateTime()> clock_function;

// Division rounding towards minus infinity, where C++ rounds towards zero. For example -1 / 86400
// is 0 in C++ and -1 here, so one second before a moment counts as day -1.
qint64 floor_div(qint64 a, qint64 b) {
    qint64 q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0)))
        --q;
    return q;
}

// Reads `count` ASCII digits at `pos` of `text`, or -1 when they are not all digits.
int read_digits(const QString& text, qsizetype pos, qsizetype count) {
    // A text that ends too early yields -1 like a non-digit does, which lets the caller read all
    // positions of a short value without checking its length first.
    if (text.size() < pos + count)
        return -1;
    int result = 0;
    for (qsizetype i = pos; i < pos + count; ++i) {
        const char16_t c = text.at(i).unicode();
        if (c < u'0' || c > u'9')
            return -1;
        result = result * 10 + int(c - u'0');
    }
    return result;
}

std::optional<QDateTime> make_time(int y, int mo, int d, int h, int mi, int s) {
    // Catches the -1 of read_digits for a missing or unreadable part, and year 0.
    if (y <= 0 || mo < 0 || d < 0 || h < 0 || mi < 0 || s < 0)
        return std::nullopt;
    const QDate date(y, mo, d);
    const QTime time(h, mi, s);
    // Rejects impossible dates such as 30 February and times such as 24:00 or second 60.
    if (!date.isValid() || !time.isValid())
        return std::nullopt;
    // Kept in UTC form so that no daylight-saving gap can shift the digits.
    return QDateTime(date, time, Qt::UTC);
}

QStringList object_classes(const AttributeMap& attributes) {
    return attributes.texts(QStringLiteral("objectClass"));
}

bool has_object_class(const AttributeMap& attributes, const QString& name) {
    return object_classes(attributes).contains(name, Qt::CaseInsensitive);
}

} // namespace

namespace account_rules {

const QStringList& user_object_classes() {
    static const QStringList classes = {
        QStringLiteral("inetOrgPerson"), QStringLiteral("posixAccount"),         QStringLiteral("person"),
        QStringLiteral("shadowAccount"), QStringLiteral("simpleSecurityObject"), QStringLiteral("account")};
    return classes;
}

QDateTime now() {
    // The clock function runs while the lock is held, so it must not call now() or set_clock()
    // itself: the mutex is not recursive.
    std::lock_guard lock(clock_mutex);
    return clock_function ? clock_function() : QDateTime::currentDateTime();
}

void set_clock(std::function<QDateTime()> clock) {
    std::lock_guard lock(clock_mutex);
    clock_function = std::move(clock);
}

ScopedClock::ScopedClock(const QDateTime& fixed) {
    set_clock([fixed] { return fixed; });
}

// Goes back to the system clock, not to a clock set before this object. When scopes are nested,
// the end of the inner one also ends the effect of the outer one.
ScopedClock::~ScopedClock() {
    set_clock({});
}

// Tries the longest form first and falls back step by step. "20240315103000Z" gives 10:30:00,
// "202403151030Z" gives 10:30 because the seconds read as -1, and "2024031510Z" falls through to
// midnight of 15 March because the minutes are missing.
std::optional<QDateTime> parse_generalized_time(const QString& value) {
    QString text = value;
    while (text.endsWith(u'Z'))
        text.chop(1);
    const int year = read_digits(text, 0, 4);
    const int month = read_digits(text, 4, 2);
    const int day = read_digits(text, 6, 2);
    const int hour = read_digits(text, 8, 2);
    const int minute = read_digits(text, 10, 2);
    const int second = read_digits(text, 12, 2);
    if (auto full = make_time(year, month, day, hour, minute, second))
        return full;
    // Also reached when the seconds are present but invalid: "20240315103099" becomes 10:30:00.
    if (auto minutes = make_time(year, month, day, hour, minute, 0))
        return minutes;
    return make_time(year, month, day, 0, 0, 0);
}

qint64 whole_days_between(const QDateTime& from, const QDateTime& to) {
    // Date and time of day are subtracted separately so that the differing time specs of the
    // arguments play no part. From 1 March 18:00 to 3 March 06:00 this is 2 * 86400 - 43200 =
    // 129600 seconds, which is 1 whole day.
    const qint64 seconds = from.date().daysTo(to.date()) * SECONDS_PER_DAY + from.time().secsTo(to.time());
    return floor_div(seconds, SECONDS_PER_DAY);
}

std::optional<qint64> whole_number(const QString& text) {
    bool ok = false;
    const qint64 number = text.trimmed().toLongLong(&ok, 10);
    // Empty text and numbers beyond 64 bits fail the conversion too and give no value.
    return ok ? std::optional<qint64>(number) : std::nullopt;
}

QString first_value(const AttributeMap& attributes, const QString& name) {
    return attributes.first_text(name);
}

bool has_password_policy_lock(const AttributeMap& attributes) {
    return !first_value(attributes, QStringLiteral("pwdAccountLockedTime")).isEmpty();
}

// Only the first value counts. It may be held as a boolean or as text, so both forms are compared.
bool has_ns_account_lock(const AttributeMap& attributes) {
    const LdapValues* values = attributes.find(QStringLiteral("nsAccountLock"));
    if (!values || values->isEmpty())
        return false;
    const LdapValue& first = values->first();
    if (first.is_bool())
        return first.boolean();
    return first.to_text().compare(QLatin1String("true"), Qt::CaseInsensitive) == 0;
}

std::optional<qint64> shadow_expire_day(const AttributeMap& attributes) {
    const auto day = whole_number(first_value(attributes, QStringLiteral("shadowExpire")));
    // Zero and negative numbers mean no expiry here. The lock marker 1 passes, so an account
    // locked that way evaluates as expired.
    if (!day || *day <= 0)
        return std::nullopt;
    return day;
}

QDate shadow_expire_date(qint64 day_number) {
    return QDate(1970, 1, 1).addDays(day_number);
}

qint64 days_until_shadow_expiry(qint64 day_number, const QDateTime& now) {
    const qint64 today = QDate(1970, 1, 1).daysTo(now.date());
    // Any full second after midnight has used up part of today, which rounds the result down. On
    // the expiry day itself the result is 0 at exactly 00:00:00 and -1 from 00:00:01 on.
    const bool after_midnight = QTime(0, 0).secsTo(now.time()) > 0;
    return day_number - today - (after_midnight ? 1 : 0);
}

bool is_user_entry(const AttributeMap& attributes) {
    const QStringList classes = object_classes(attributes);
    for (const QString& user_class : user_object_classes())
        if (classes.contains(user_class, Qt::CaseInsensitive))
            return true;
    return false;
}

std::optional<qint64> own_expiry_day(const AttributeMap& attributes) {
    const auto day = whole_number(first_value(attributes, QStringLiteral("shadowExpire")));
    // Stricter than shadow_expire_day: days 1 to 364 count as lock markers, not as dates worth
    // keeping.
    if (!day || *day < SHADOW_UNLOCK_LIMIT)
        return std::nullopt;
    return day;
}

// Returns the changes without sending them. The cases are checked in order: existing policy lock,
// shadowAccount, anything else. Locking an account that already carries the shadowExpire marker 1
// yields the same marker again and leaves a date kept in shadowFlag untouched, because 1 is not an
// own expiry day.
QList<Change> lock_changes(const AttributeMap& attributes) {
    const QString locked_time = QStringLiteral("pwdAccountLockedTime");
    const QList<Change> policy_lock = {
        {ChangeOperation::Add, locked_time, {QString::fromLatin1(PERMANENT_LOCK_TIME)}}};
    // Replace is needed because the attribute is already there; an Add would put a second value
    // beside it.
    if (attributes.contains(locked_time))
        return {{ChangeOperation::Replace, locked_time, {QString::fromLatin1(PERMANENT_LOCK_TIME)}}};
    if (has_object_class(attributes, QStringLiteral("shadowAccount"))) {
        const Change marker{ChangeOperation::Replace,
                            QStringLiteral("shadowExpire"),
                            {QString::fromLatin1(SHADOW_LOCK_VALUE)}};
        const std::optional<qint64> own_day = own_expiry_day(attributes);
        if (!own_day)
            return {marker};
        // The account's own date must survive the lock: kept aside for the unlock, or, where
        // shadowFlag is taken, left in place under the password-policy lock.
        const QString kept = QString::fromLatin1(KEPT_EXPIRY_ATTRIBUTE);
        if (attributes.contains(kept))
            return policy_lock;
        // With shadowExpire 20000 the changes are: replace shadowExpire with 1, add shadowFlag
        // 20000. unlock_changes reads exactly this pair to restore the date.
        return {marker, {ChangeOperation::Add, kept, {QString::number(*own_day)}}};
    }
    // Needs the password policy overlay; the caller reports a refusal.
    return policy_lock;
}

// Counterpart of lock_changes. It removes every marker it finds, whichever tool set it, so an
// account locked in several ways is opened by one list of changes.
QList<Change> unlock_changes(const AttributeMap& attributes) {
    QList<Change> changes;
    if (attributes.contains(QStringLiteral("pwdAccountLockedTime")))
        changes.append({ChangeOperation::Delete, QStringLiteral("pwdAccountLockedTime"), {}});
    if (attributes.contains(QStringLiteral("nsAccountLock")))
        changes.append({ChangeOperation::Delete, QStringLiteral("nsAccountLock"), {}});
    if (attributes.contains(QStringLiteral("shadowExpire"))) {
        const auto day = whole_number(first_value(attributes, QStringLiteral("shadowExpire")));
        // A day from 365 on is a real date and stays, even if it has passed: unlocking does not
        // extend an account.
        if (day && *day < SHADOW_UNLOCK_LIMIT) {
            // A lock marker: the account's own date comes back when the lock kept one.
            const QString kept = QString::fromLatin1(KEPT_EXPIRY_ATTRIBUTE);
            const auto kept_day = whole_number(first_value(attributes, kept));
            // A shadowFlag that holds no number from 365 on is not a date kept by a lock. It is
            // then left alone and shadowExpire is set to no expiry.
            if (kept_day && *kept_day >= SHADOW_UNLOCK_LIMIT) {
                changes.append(
                    {ChangeOperation::Replace, QStringLiteral("shadowExpire"), {QString::number(*kept_day)}});
                changes.append({ChangeOperation::Delete, kept, {}});
            } else {
                changes.append({ChangeOperation::Replace,
                                QStringLiteral("shadowExpire"),
                                {QString::fromLatin1(SHADOW_UNLOCK_VALUE)}});
            }
        }
    }
    return changes;
}

// Collects all findings side by side: one does not hide another, unlike the single status of an
// overview row. The order of the blocks is the display order of the messages.
AccountStatus evaluate_account_status(const AttributeMap& attributes, const QDateTime& now) {
    AccountStatus status;
    status.user_entry = is_user_entry(attributes);

    if (has_password_policy_lock(attributes)) {
        status.locked = true;
        status.locked_since =
            parse_generalized_time(first_value(attributes, QStringLiteral("pwdAccountLockedTime")));
        // The permanent lock time has no readable date, so such an account is reported as locked
        // without a "since".
        if (status.locked_since)
            status.messages.append(
                QStringLiteral("🔒 Konto gesperrt seit %1")
                    .arg(status.locked_since->toString(QStringLiteral("dd.MM.yyyy HH:mm"))));
        else
            status.messages.append(QStringLiteral("🔒 Konto gesperrt"));
    }

    if (has_ns_account_lock(attributes)) {
        status.locked = true;
        status.messages.append(QStringLiteral("🔒 Konto deaktiviert (nsAccountLock)"));
    }

    const QString changed = first_value(attributes, QStringLiteral("pwdChangedTime"));
    if (!changed.isEmpty()) {
        if (const auto changed_time = parse_generalized_time(changed)) {
            const qint64 age = whole_days_between(*changed_time, now);
            status.password_age_days = age;
            // The limits are exclusive and tested from the highest down. Age 100 gives expired for
            // 10 days, age 80 gives 10 days left, age 90 gives 0 days left, and up to 30 days
            // nothing is said.
            if (age > PASSWORD_MAX_AGE_DAYS)
                status.messages.append(QStringLiteral("⚠️ Passwort abgelaufen (seit %1 Tagen)")
                                           .arg(german_number(age - PASSWORD_MAX_AGE_DAYS)));
            else if (age > PASSWORD_WARNING_DAYS)
                status.messages.append(QStringLiteral("⏰ Passwort läuft in %1 Tagen ab")
                                           .arg(german_number(PASSWORD_MAX_AGE_DAYS - age)));
            else if (age > PASSWORD_INFO_DAYS)
                status.messages.append(QStringLiteral("ℹ️ Passwort %1 Tage alt").arg(german_number(age)));
        } else {
            // An unreadable time is only logged; password_age_days stays empty and no message
            // appears.
            qCDebug(lc_account_rules).noquote()
                << QStringLiteral("Fehler beim Parsen von pwdChangedTime: %1")
                       .arg(QStringLiteral("ungültige Zeitangabe '%1'").arg(changed));
        }
    }

    if (const auto day = shadow_expire_day(attributes)) {
        const qint64 days = days_until_shadow_expiry(*day, now);
        status.days_until_expiry = days;
        if (days < 0) {
            status.messages.append(
                QStringLiteral("⚠️ Konto abgelaufen (seit %1 Tagen)").arg(german_number(-days)));
            // An expired account counts as locked, which is also how the marker written by
            // lock_changes shows up here.
            status.locked = true;
        } else if (days <= EXPIRY_WARNING_DAYS) {
            status.messages.append(QStringLiteral("⏰ Konto läuft in %1 Tagen ab").arg(german_number(days)));
        }
    }
    return status;
}

} // namespace account_rules
