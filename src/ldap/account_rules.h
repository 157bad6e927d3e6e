#pragma once

// Account rules shared by the account status panel, the lock actions of the main window and the
// account status overview: reading generalized times, which values count as an account lock,
// what locking and unlocking write, and the evaluation of an entry's account state.

#include "ldap/entry_record.h"

#include <QDate>
#include <QDateTime>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

namespace account_rules {

// Written by a lock: a permanent password-policy lock that only an administrator lifts.
inline constexpr char PERMANENT_LOCK_TIME[] = "000001010000Z";
// shadowExpire written by a lock (expired since 2 January 1970) and by an unlock (no expiry).
inline constexpr char SHADOW_LOCK_VALUE[] = "1";
inline constexpr char SHADOW_UNLOCK_VALUE[] = "-1";
// An unlock resets shadowExpire only below this day number; higher ones are real expiry dates.
inline constexpr qint64 SHADOW_UNLOCK_LIMIT = 365;
// Where a lock keeps the account's own expiry date while shadowExpire holds the lock marker:
// shadowFlag, the shadowAccount attribute that nothing else uses (shadow(5): "reserved"). The
// unlock writes the date back and removes it.
inline constexpr char KEPT_EXPIRY_ATTRIBUTE[] = "shadowFlag";
// Password age limits; the directory's password policy is not consulted.
inline constexpr qint64 PASSWORD_MAX_AGE_DAYS = 90;
inline constexpr qint64 PASSWORD_WARNING_DAYS = 75;
inline constexpr qint64 PASSWORD_INFO_DAYS = 30;
inline constexpr qint64 EXPIRY_WARNING_DAYS = 30;

// Object classes that make an entry a user account (compared case-insensitively).
const QStringList& user_object_classes();

// "Now" for every account rule, as local wall-clock time. Tests fix it with set_clock().
QDateTime now();
// Replaces the clock; an empty function restores the system clock.
void set_clock(std::function<QDateTime()> clock);

// Sets the clock for the lifetime of the object.
class ScopedClock {
public:
    explicit ScopedClock(const QDateTime& fixed);
    ~ScopedClock();
    ScopedClock(const ScopedClock&) = delete;
    ScopedClock& operator=(const ScopedClock&) = delete;
};

// Reads YYYYMMDDHHMMSS, else YYYYMMDDHHMM, else YYYYMMDD (trailing "Z" removed, anything after
// the digits ignored). The digits are wall-clock time without zone; the result has no value
// when they do not form a valid date and time (year 0000 is not valid).
std::optional<QDateTime> parse_generalized_time(const QString& value);

// Whole days from `from` to `to`, rounded towards minus infinity, counted on the wall clock as
// the digits stand (no zone or daylight-saving conversion).
qint64 whole_days_between(const QDateTime& from, const QDateTime& to);

// A value read as a whole number, or no value ("12", "-1", " 7 "; not "1.5", "abc").
std::optional<qint64> whole_number(const QString& text);

// First value of an attribute as text; empty when the attribute is missing or has no value.
QString first_value(const AttributeMap& attributes, const QString& name);

// Lock markers. Attribute names are matched exactly as spelled.
bool has_password_policy_lock(const AttributeMap& attributes); // pwdAccountLockedTime has a value
bool has_ns_account_lock(const AttributeMap& attributes);      // nsAccountLock is "true" (any case) or TRUE
// shadowExpire as a day number > 0, or no value (absent, not a whole number, 0 or below).
std::optional<qint64> shadow_expire_day(const AttributeMap& attributes);
// The day on which a shadowExpire day number expires (its midnight is the expiry moment).
QDate shadow_expire_date(qint64 day_number);
// Whole days from `now` to the expiry midnight, rounded down: negative once that midnight passed.
qint64 days_until_shadow_expiry(qint64 day_number, const QDateTime& now);

bool is_user_entry(const AttributeMap& attributes);

// shadowExpire as a real expiry date of the account (a whole number from SHADOW_UNLOCK_LIMIT on),
// or no value: absent, not a whole number, "no expiry" or a lock marker.
std::optional<qint64> own_expiry_day(const AttributeMap& attributes);

// The changes that lock or unlock an account, chosen from the entry's current attributes.
// Lock: the existing password-policy lock is renewed; else a shadowAccount gets the shadowExpire
// lock marker, its own expiry date kept in shadowFlag (when shadowFlag is taken, the date stays
// and the password-policy lock is added instead); else the password-policy lock is added (first
// change "ADD": only a server with the ppolicy overlay accepts it). Unlock: every lock marker
// goes, a kept expiry date comes back into shadowExpire; may be empty (nothing to do).
QList<Change> lock_changes(const AttributeMap& attributes);
QList<Change> unlock_changes(const AttributeMap& attributes);

struct AccountStatus {
    bool user_entry = false;
    bool locked = false;
    // Messages in display order: lock time, nsAccountLock, password age, account expiry.
    QStringList messages;
    std::optional<QDateTime> locked_since;   // readable pwdAccountLockedTime
    std::optional<qint64> password_age_days; // readable pwdChangedTime
    std::optional<qint64> days_until_expiry; // shadowExpire > 0
};

// The account state as the status panel shows it, with "now" given by the caller.
AccountStatus evaluate_account_status(const AttributeMap& attributes, const QDateTime& now);

} // namespace account_rules
