/*
 * Generates random passwords, rates their strength and turns them into the prefixed hash texts
 * used for stored passwords. All randomness, from salts to character choices, comes from OpenSSL's
 * RAND_bytes through the two secure_random functions. Both generators build on draw(), and the
 * hashers meet in PasswordHasher::hash_password, which picks the helper by the prefix. Failures of
 * the crypto libraries are thrown as std::runtime_error, so no caller receives a partial hash or a
 * weak salt.
 */
#include "utils/passwords.h"

#include <QLoggingCategory>
#include <QSet>

#include <argon2.h>
#include <crypt.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>
#include <stdexcept>

namespace {
Q_LOGGING_CATEGORY(lc_passwords, "utils.passwords")

constexpr int SALT_BYTES = 16;

// RFC 9106, second recommended option: 3 passes over 64 MiB with 4 lanes.
constexpr uint32_t ARGON2_PASSES = 3;
// Argon2 counts memory in KiB: 1u << 16 is 65536 KiB, the 64 MiB named above.
constexpr uint32_t ARGON2_MEMORY_KIB = 1u << 16;
constexpr uint32_t ARGON2_LANES = 4;
constexpr size_t ARGON2_HASH_BYTES = 32;

// Returns the raw bytes, not hex. The buffer fits the largest digest, and size tells how much of
// it was filled, for example 20 bytes for SHA-1.
QByteArray digest(const EVP_MD* md, const QByteArray& data) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_Digest(data.constData(), size_t(data.size()), out, &size, md, nullptr) != 1)
        throw std::runtime_error("EVP_Digest failed");
    return QByteArray(reinterpret_cast<const char*>(out), int(size));
}

QString plain(const QString& prefix, const EVP_MD* md, const QByteArray& password) {
    return prefix + QString::fromLatin1(digest(md, password).toBase64());
}

// Digest of password + salt, followed by the salt (the RFC 2307 "salted" form).
QString salted(const QString& prefix, const EVP_MD* md, const QByteArray& password) {
    // A new salt on every call gives equal passwords different texts. A verifier finds the salt by
    // the digest's fixed length: with SHA-1, 20 bytes of digest and 16 of salt make 36 bytes, or
    // 48 Base64 characters.
    const QByteArray salt = secure_random_bytes(SALT_BYTES);
    return prefix + QString::fromLatin1((digest(md, password + salt) + salt).toBase64());
}

QString sha512_crypt(const QByteArray& password) {
    // The salt characters come from our random source, not from libcrypt's own.
    const QByteArray random = secure_random_bytes(SALT_BYTES);
    // Receives the "$6$" prefix and the salt, which crypt_rn takes as its instructions; the count
    // of 0 selects the default cost.
    char setting[CRYPT_GENSALT_OUTPUT_SIZE];
    if (!crypt_gensalt_rn("$6$", 0, random.constData(), int(random.size()), setting, sizeof setting))
        throw std::runtime_error("crypt_gensalt_rn failed");
    // On the heap because the structure is large. The returned pointer leads into it, so the text
    // has to be copied out before data is destroyed.
    auto data = std::make_unique<crypt_data>();
    const char* hashed = crypt_rn(password.constData(), setting, data.get(), int(sizeof(crypt_data)));
    // libcrypt signals failure by null or by a text beginning with "*", which must never be stored
    // as a hash.
    if (!hashed || hashed[0] == '*')
        throw std::runtime_error("crypt_rn failed");
    return QStringLiteral("{CRYPT}") + QString::fromLatin1(hashed);
}

QString argon2id(const QByteArray& password) {
    const QByteArray salt = secure_random_bytes(SALT_BYTES);
    QByteArray encoded(int(argon2_encodedlen(ARGON2_PASSES, ARGON2_MEMORY_KIB, ARGON2_LANES, SALT_BYTES,
                                             ARGON2_HASH_BYTES, Argon2_id)),
                       '\0');
    const int rc = argon2id_hash_encoded(ARGON2_PASSES, ARGON2_MEMORY_KIB, ARGON2_LANES, password.constData(),
                                         size_t(password.size()), salt.constData(), size_t(salt.size()),
                                         ARGON2_HASH_BYTES, encoded.data(), size_t(encoded.size()));
    if (rc != ARGON2_OK)
        throw std::runtime_error(argon2_error_message(rc));
    // The buffer includes room for a terminating NUL; converting from the bare pointer stops there
    // and leaves unused bytes out. The text carries its own parameters and salt, so changing the
    // constants above affects new hashes only.
    return QStringLiteral("{ARGON2}") + QString::fromLatin1(encoded.constData());
}

// The text must not be empty, since a bound of 0 would divide by zero in secure_random_below.
QChar pick(const QString& characters) {
    return characters.at(qsizetype(secure_random_below(quint32(characters.size()))));
}

// Fisher-Yates with uniform draws.
void shuffle(QString& text) {
    // The bound i + 1 lets a character stay in place, which a uniform shuffle needs. For four
    // characters the draws are from 4, 3 and 2 positions.
    for (qsizetype i = text.size() - 1; i > 0; --i)
        std::swap(text[i], text[qsizetype(secure_random_below(quint32(i + 1)))]);
}

// One character of each class, the rest from `pool`, shuffled.
QString draw(const QStringList& required_classes, const QString& pool, int length) {
    // The required characters come first, so a length below their number is exceeded: four classes
    // give at least four characters. Without the final shuffle the position would reveal the
    // class.
    QString result;
    for (const QString& characters : required_classes)
        result.append(pick(characters));
    while (result.size() < length)
        result.append(pick(pool));
    shuffle(result);
    return result;
}
} // namespace

QByteArray secure_random_bytes(int count) {
    QByteArray bytes(count, '\0');
    if (count > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), count) != 1)
        throw std::runtime_error("RAND_bytes failed");
    return bytes;
}

// The bound must not be 0. For 10, 2^32 % 10 is 6, so limit is 4294967290 and the six values from
// there up are drawn again; they would give 0 to 5 one extra chance each.
quint32 secure_random_below(quint32 bound) {
    // Rejection sampling: drop the top values that would favour small results.
    const quint32 limit = quint32(0x100000000ull - 0x100000000ull % bound);
    for (;;) {
        quint32 value = 0;
        if (RAND_bytes(reinterpret_cast<unsigned char*>(&value), sizeof value) != 1)
            throw std::runtime_error("RAND_bytes failed");
        // A limit of 0 stands for 2^32, which does not fit into 32 bits. It occurs when the bound
        // is a power of two, and then every value can be used.
        if (limit == 0 || value < limit)
            return value % bound;
    }
}

QString PasswordGenerator::generate(int length, bool use_lowercase, bool use_uppercase, bool use_digits,
                                    bool use_special) {
    QStringList classes;
    if (use_lowercase)
        classes << LOWERCASE;
    if (use_uppercase)
        classes << UPPERCASE;
    if (use_digits)
        classes << DIGITS;
    if (use_special)
        classes << SPECIAL;
    // With nothing selected the password still gets letters and digits, but without the promise of
    // one from each class.
    if (classes.isEmpty())
        return draw({}, LOWERCASE + UPPERCASE + DIGITS, length);
    return draw(classes, classes.join(QString()), length);
}

// Adds up to 30 points for length, 40 for character classes and 30 for variety. Twelve characters
// from three classes with nine distinct ones get 25 + 30 + 20 = 75, which is "Stark".
std::pair<int, QString> PasswordGenerator::calculate_strength(const QString& password) {
    if (password.isEmpty())
        return {0, QStringLiteral("Kein Passwort")};
    // Counts code points, so an emoji is one character and not two UTF-16 units.
    const QList<uint> points = password.toUcs4();
    const qsizetype length = points.size();
    QStringList remarks;
    int score = 0;

    if (length >= 16)
        score += 30;
    else if (length >= 12)
        score += 25;
    else if (length >= 8)
        score += 15;
    else if (length >= 6)
        score += 10;
    else {
        score += 5;
        remarks << QStringLiteral("Zu kurz");
    }

    // Only ASCII can match a class. The range check also keeps a code point above 0xFFFF from
    // being truncated to some other character. An "ä" therefore counts for length and variety
    // alone.
    auto contains_any = [&](const QString& characters) {
        for (uint point : points)
            if (point < 0x80 && characters.contains(QChar(char16_t(point))))
                return true;
        return false;
    };
    const bool lower = contains_any(LOWERCASE);
    const bool upper = contains_any(UPPERCASE);
    const bool digit = contains_any(DIGITS);
    const bool special = contains_any(SPECIAL);
    score += 10 * (int(lower) + int(upper) + int(digit) + int(special));
    if (!lower && !upper)
        remarks << QStringLiteral("Keine Buchstaben");
    if (!digit)
        remarks << QStringLiteral("Keine Zahlen");
    if (!special)
        remarks << QStringLiteral("Keine Sonderzeichen");

    // With 9 distinct among 12, 90 misses 96 (80 %) but reaches 72 (60 %), which gives 20 points.
    const qsizetype distinct = QSet<uint>(points.begin(), points.end()).size();
    // Compared in integers: distinct >= 0.8 * length etc.
    if (distinct * 10 >= length * 8)
        score += 30;
    else if (distinct * 10 >= length * 6)
        score += 20;
    else if (distinct * 10 >= length * 4)
        score += 10;
    else
        remarks << QStringLiteral("Zu viele Wiederholungen");

    QString label = score >= 80   ? QStringLiteral("Sehr stark")
                    : score >= 60 ? QStringLiteral("Stark")
                    : score >= 40 ? QStringLiteral("Mittel")
                    : score >= 20 ? QStringLiteral("Schwach")
                                  : QStringLiteral("Sehr schwach");
    if (!remarks.isEmpty())
        label += QStringLiteral(" (%1)").arg(remarks.join(QStringLiteral(", ")));
    return {qMin(score, 100), label};
}

// Each pair holds the prefix and the text to display. A prefix added here also needs a branch in
// hash_password, or it ends in the {SSHA} fallback.
const QList<PasswordHasher::Method> PasswordHasher::METHODS = {
    {QStringLiteral("{SSHA}"), QStringLiteral("SSHA (Empfohlen)")},
    {QStringLiteral("{SSHA512}"), QStringLiteral("SSHA-512")},
    {QStringLiteral("{ARGON2}"), QStringLiteral("Argon2id")},
    {QStringLiteral("{CRYPT}"), QStringLiteral("CRYPT (SHA-512)")},
    {QStringLiteral("{SHA512}"), QStringLiteral("SHA-512")},
    {QStringLiteral("{SHA256}"), QStringLiteral("SHA-256")},
    {QStringLiteral("{SHA}"), QStringLiteral("SHA-1 (Veraltet)")},
    {QStringLiteral("{MD5}"), QStringLiteral("MD5 (Unsicher)")},
    {QStringLiteral("{CLEARTEXT}"), QStringLiteral("Klartext (Nicht empfohlen)")},
};

// An empty result means that no additional server module is named for the method.
QString PasswordHasher::server_module_for(const QString& method) {
    if (method == QLatin1String("{SHA256}") || method == QLatin1String("{SHA512}") ||
        method == QLatin1String("{SSHA512}"))
        return QStringLiteral("pw-sha2");
    if (method == QLatin1String("{ARGON2}"))
        return QStringLiteral("argon2");
    return {};
}

// Hashes the UTF-8 bytes, so the result does not depend on the system's encoding. Clear text is
// returned as it is, without a prefix.
QString PasswordHasher::hash_password(const QString& password, const QString& method) {
    const QByteArray bytes = password.toUtf8();
    if (method == QLatin1String("{CLEARTEXT}"))
        return password;
    if (method == QLatin1String("{SSHA512}"))
        return salted(method, EVP_sha512(), bytes);
    if (method == QLatin1String("{ARGON2}"))
        return argon2id(bytes);
    if (method == QLatin1String("{CRYPT}"))
        return sha512_crypt(bytes);
    if (method == QLatin1String("{SHA512}"))
        return plain(method, EVP_sha512(), bytes);
    if (method == QLatin1String("{SHA256}"))
        return plain(method, EVP_sha256(), bytes);
    if (method == QLatin1String("{SHA}"))
        return plain(method, EVP_sha1(), bytes);
    if (method == QLatin1String("{MD5}"))
        return plain(method, EVP_md5(), bytes);
    // An unknown method is logged and hashed all the same; the result then bears the prefix
    // {SSHA}, not the requested one, so it still matches its content.
    if (method != QLatin1String("{SSHA}"))
        qCWarning(lc_passwords).noquote()
            << QStringLiteral("Unbekanntes Hash-Verfahren '%1', es wird {SSHA} verwendet").arg(method);
    return salted(QStringLiteral("{SSHA}"), EVP_sha1(), bytes);
}

// Shorter requests are raised to MIN_LENGTH, and every password contains all four classes.
QString SecurePasswordGenerator::generate(int length) {
    return draw({LOWERCASE, UPPERCASE, DIGITS, SPECIAL}, LOWERCASE + UPPERCASE + DIGITS + SPECIAL,
                qMax(length, MIN_LENGTH));
}

QString SSHAHasher::hash_password(const QString& password) {
    return PasswordHasher::hash_password(password, QStringLiteral("{SSHA}"));
}
