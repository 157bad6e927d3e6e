/*
 * Checks a downloaded file against a detached Ed25519 signature with OpenSSL. The file is hashed
 * block by block and the signature is verified over the raw digest, so the file is not held in
 * memory as a whole. The key lookup and the hash report failure as an empty array, which the
 * verification tests for and turns into a result with a reason.
 */
#include "updater/signature.h"

#include "updater/update_settings.h"

#include <QFile>

#include <openssl/evp.h>

#include <memory>

namespace {

// Release signing key of Tallgrove (Ed25519, raw public key).
const char BUILT_IN_KEY_BASE64[] = "u1er1rV7WtkTfwEZLBSY6ezRbjuj2+/xNthrsKe1aBM=";
constexpr qsizetype KEY_SIZE = 32;
constexpr qsizetype SIGNATURE_SIZE = 64;

} // namespace

QByteArray built_in_update_public_key() {
    return QByteArray::fromBase64(BUILT_IN_KEY_BASE64);
}

QByteArray update_public_key() {
    const QString configured =
        update_settings::store().value(update_settings::PUBLIC_KEY).toString().trimmed();
    if (configured.isEmpty())
        return built_in_update_public_key();
    // Strict on purpose: by default Qt skips characters that are not Base64, and a mistyped key
    // would decode to some other bytes.
    const auto decoded =
        QByteArray::fromBase64Encoding(configured.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    // A set but unusable key does not fall back to the built-in one; the empty result fails the
    // size test in verify_file_signature.
    return decoded && decoded.decoded.size() == KEY_SIZE ? decoded.decoded : QByteArray();
}

QByteArray file_sha256(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1)
        return {};
    QByteArray buffer(64 * 1024, Qt::Uninitialized);
    for (;;) {
        const qint64 read = file.read(buffer.data(), buffer.size());
        if (read < 0)
            return {};
        // An empty file ends here at once and still gets a digest, so an empty result can only
        // mean failure.
        if (read == 0)
            break;
        if (EVP_DigestUpdate(context.get(), buffer.constData(), size_t(read)) != 1)
            return {};
    }
    // Room for the largest digest OpenSSL has, cut afterwards to the reported length, 32 bytes
    // here.
    QByteArray digest(EVP_MAX_MD_SIZE, Qt::Uninitialized);
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(context.get(), reinterpret_cast<unsigned char*>(digest.data()), &length) != 1)
        return {};
    digest.resize(length);
    return digest;
}

SignatureCheck verify_file_signature(const QString& file_path, const QByteArray& signature,
                                     const QByteArray& public_key) {
    // The key call below is told KEY_SIZE and not the array's own size, so a shorter array would
    // be read past its end.
    if (public_key.size() != KEY_SIZE)
        return {false, QStringLiteral("Kein gültiger öffentlicher Schlüssel konfiguriert")};
    if (signature.size() != SIGNATURE_SIZE)
        return {false, QStringLiteral("Die Signatur hat nicht das erwartete Format")};
    const QByteArray digest = file_sha256(file_path);
    if (digest.isEmpty())
        return {false, QStringLiteral("Die heruntergeladene Datei kann nicht gelesen werden")};

    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                    reinterpret_cast<const unsigned char*>(public_key.constData()), KEY_SIZE),
        &EVP_PKEY_free);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    // The digest argument stays null because Ed25519 does its own hashing and OpenSSL accepts no
    // separate digest for it.
    if (!key || !context || EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1)
        return {false, QStringLiteral("Der öffentliche Schlüssel ist ungültig")};
    const int verified =
        EVP_DigestVerify(context.get(), reinterpret_cast<const unsigned char*>(signature.constData()),
                         size_t(signature.size()), reinterpret_cast<const unsigned char*>(digest.constData()),
                         size_t(digest.size()));
    // A mismatch gives 0 and other errors may give a negative value, so anything but 1 is a
    // refusal.
    if (verified != 1)
        return {false, QStringLiteral("Die Signatur passt nicht zur heruntergeladenen Datei")};
    return {true, {}};
}
