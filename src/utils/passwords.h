#pragma once

// Password building blocks shared by the whole program: random generation, the strength rating
// shown wherever a password is typed, and hashing into the values stored in `userPassword`.
// Everything draws from OpenSSL's cryptographically secure random source.

#include <QByteArray>
#include <QList>
#include <QString>

#include <utility>

class PasswordGenerator {
public:
    static inline const QString LOWERCASE = QStringLiteral("abcdefghijklmnopqrstuvwxyz");
    static inline const QString UPPERCASE = QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZ");
    static inline const QString DIGITS = QStringLiteral("0123456789");
    static inline const QString SPECIAL = QStringLiteral("!@#$%^&*()-_=+[]{}|;:,.<>?");

    // At least one character of each enabled class; with no class enabled, letters and digits.
    // Longer than `length` when fewer characters were asked for than classes are enabled.
    static QString generate(int length = 16, bool use_lowercase = true, bool use_uppercase = true,
                            bool use_digits = true, bool use_special = true);

    // Score 0..100 and the German label with its remarks, e.g. "Mittel (Keine Zahlen)".
    static std::pair<int, QString> calculate_strength(const QString& password);
};

class PasswordHasher {
public:
    struct Method {
        QString key;
        QString label;
    };
    // Offered in this order; `{SSHA}` is the default.
    static const QList<Method> METHODS;
    // The schemes a stock OpenLDAP server verifies only with a module loaded.
    static QString server_module_for(const QString& method);

    // The value for `userPassword`. `{CLEARTEXT}` returns the password itself; an unknown key
    // is hashed as `{SSHA}` (with a warning in the log), never stored in the clear.
    static QString hash_password(const QString& password, const QString& method = QStringLiteral("{SSHA}"));
};

// The reset dialog's generator: no look-alike characters, all four classes, at least 12 long.
class SecurePasswordGenerator {
public:
    static inline const QString LOWERCASE = QStringLiteral("abcdefghjkmnpqrstuvwxyz");
    static inline const QString UPPERCASE = QStringLiteral("ABCDEFGHJKMNPQRSTUVWXYZ");
    static inline const QString DIGITS = QStringLiteral("23456789");
    static inline const QString SPECIAL = QStringLiteral("!@#$%&*-_=+?");
    static constexpr int MIN_LENGTH = 12;

    static QString generate(int length = 16);
};

// The reset dialog's hasher: exactly PasswordHasher's `{SSHA}`.
class SSHAHasher {
public:
    static QString hash_password(const QString& password);
};

// Uniform integer in [0, bound) from the secure random source (bound > 0).
quint32 secure_random_below(quint32 bound);
QByteArray secure_random_bytes(int count);
