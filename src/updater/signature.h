#pragma once

// Detached package signatures: "{file}.sig" holds the 64-byte Ed25519 signature over the
// file's SHA-256 digest (32 raw bytes). Signing, with the release key:
//
//     openssl dgst -sha256 -binary FILE > FILE.sha256
//     openssl pkeyutl -sign -inkey release-key.pem -rawin -in FILE.sha256 -out FILE.sig
//
// (scripts/sign-package.sh does both.)

#include <QByteArray>
#include <QString>

// Raw 32-byte public key of the release key.
QByteArray built_in_update_public_key();

// The key from the setting updates/public_key (Base64 of 32 raw bytes) when set, else the
// built-in one. Empty when the setting is not a valid key: then nothing verifies.
QByteArray update_public_key();

// SHA-256 of the file's content; empty when it cannot be read.
QByteArray file_sha256(const QString& path);

struct SignatureCheck {
    bool valid = false;
    // German reason when not valid.
    QString error;
};

SignatureCheck verify_file_signature(const QString& file_path, const QByteArray& signature,
                                     const QByteArray& public_key);
