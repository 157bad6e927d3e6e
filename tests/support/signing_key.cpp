/*
 * Creates an Ed25519 key pair with OpenSSL, hands out the public half and signs data or files with
 * the private half, which stays inside the object. OpenSSL failures are thrown as
 * std::runtime_error.
 */
#include "support/signing_key.h"

#include "support/test_env.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <stdexcept>

TestSigningKey::TestSigningKey() : m_key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519")) {
    if (!m_key)
        throw std::runtime_error("Ed25519 key generation failed");
}

TestSigningKey::~TestSigningKey() {
    EVP_PKEY_free(m_key);
}

QByteArray TestSigningKey::public_key() const {
    QByteArray raw(32, Qt::Uninitialized);
    size_t length = size_t(raw.size());
    if (EVP_PKEY_get_raw_public_key(m_key, reinterpret_cast<unsigned char*>(raw.data()), &length) != 1)
        throw std::runtime_error("raw public key");
    return raw;
}

QByteArray TestSigningKey::sign(const QByteArray& data) const {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    // The 32 digest bytes are themselves the message that Ed25519 signs, so a verifier must hash
    // the data first and check the signature over that digest.
    SHA256(reinterpret_cast<const unsigned char*>(data.constData()), size_t(data.size()), digest);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    QByteArray signature(64, Qt::Uninitialized);
    size_t length = size_t(signature.size());
    // No digest is named: Ed25519 does its own hashing and works only through the one-shot
    // EVP_DigestSign().
    if (EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, m_key) != 1 ||
        EVP_DigestSign(context.get(), reinterpret_cast<unsigned char*>(signature.data()), &length, digest,
                       sizeof digest) != 1)
        throw std::runtime_error("signing failed");
    return signature;
}

void TestSigningKey::sign_file(const QString& path) const {
    write_file(path + QStringLiteral(".sig"), sign(read_file(path)));
}
