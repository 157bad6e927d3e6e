#pragma once

// Recognising and describing binary attribute values (photos, X.509 certificates, PKCS#12
// containers, other byte strings) without any widget: the preview and the detail dialog build on it.

#include <QByteArray>
#include <QDateTime>
#include <QString>

#include <optional>

enum class BinaryDataType { Unknown, Jpeg, Png, Gif, Certificate, Pkcs12 };

// The kind's fixed text, also shown to the user ("image/jpeg", "certificate", ...).
QString binary_type_text(BinaryDataType type);
bool is_image_type(BinaryDataType type);

// The kind of a byte string by its first bytes.
BinaryDataType detect_binary_type(const QByteArray& data);
bool is_image_attribute(const QString& attribute);
bool is_certificate_attribute(const QString& attribute);
bool is_pkcs12_attribute(const QString& attribute);
// The kind a preview of this attribute's value works with, decided by name first, then by bytes.
BinaryDataType preview_binary_type(const QString& attribute, const QByteArray& data);

// "12.345 Bytes" (German digit grouping)
QString format_byte_count(qint64 count);
// What stands for a byte value wherever values are shown or recorded as text (detail view, editor,
// import preview, audit log): "<Binärdaten, 1.717 Bytes>"; a detail goes before the ">".
QString binary_placeholder(qint64 size, const QString& detail = {});

// Save-file filter and proposed extension per kind.
QString binary_file_filter(BinaryDataType type);
QString binary_file_extension(BinaryDataType type);

struct CertificateInfo {
    QString subject;                     // RFC 4514 string
    QString issuer;                      // RFC 4514 string
    QString subject_summary;             // first three subject attributes as "longName=value", joined by ", "
    std::optional<QDateTime> not_before; // UTC
    std::optional<QDateTime> not_after;  // UTC
    QString serial;                      // upper-case hexadecimal without leading zeros
};

// Whether a certificate is within its validity period at a moment (UTC).
enum class CertificateValidity { Valid, Expired, NotYetValid, Unknown };
CertificateValidity certificate_validity(const CertificateInfo& info, const QDateTime& now);
// "abgelaufen", "noch nicht gültig", "gültig"; empty for Unknown.
QString certificate_validity_text(CertificateValidity validity);

struct CertificateResult {
    std::optional<CertificateInfo> info;
    QString error; // why it could not be read, when info has no value
};

// Reads an X.509 certificate: PEM when the bytes begin with "-----BEGIN", DER otherwise.
CertificateResult read_certificate(const QByteArray& data);

// SHA-256 of the bytes as stored: the first 20 bytes in upper-case hex, ":"-separated, then "...".
QString sha256_summary(const QByteArray& data);

// The first 512 bytes as offset, hex and character columns, 16 bytes a line, plus a line with
// the number of bytes left out.
QString hex_dump(const QByteArray& data);
inline constexpr qsizetype HEX_DUMP_LIMIT = 512;
