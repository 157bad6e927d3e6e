#pragma once

// An Ed25519 key made for one test run, signing files the way the update source does
// ("{file}.sig": the signature over the file's SHA-256).

#include <QByteArray>
#include <QString>

#include <memory>

struct evp_pkey_st;

class TestSigningKey {
public:
    TestSigningKey();
    ~TestSigningKey();
    TestSigningKey(const TestSigningKey&) = delete;
    TestSigningKey& operator=(const TestSigningKey&) = delete;

    // Raw 32-byte public key, and its Base64 form for the setting updates/public_key.
    QByteArray public_key() const;
    QString public_key_base64() const { return QString::fromLatin1(public_key().toBase64()); }
    // The 64-byte signature over SHA-256 of `data`.
    QByteArray sign(const QByteArray& data) const;
    // Writes path + ".sig" for the file's content.
    void sign_file(const QString& path) const;

private:
    evp_pkey_st* m_key = nullptr;
};
