/*
 * Works out what kind of data a binary attribute value holds and turns it into text for display:
 * labels, placeholders, file filters, certificate fields, a digest and a hex dump.
 * preview_binary_type() goes by the attribute name first and falls back to detect_binary_type(),
 * which looks at the leading bytes. read_certificate() parses PEM or DER through OpenSSL and fills
 * a CertificateInfo with the file-local converters; certificate_validity() can then judge that
 * record against a given time. The state shared between calls is OpenSSL's error queue, which
 * read_certificate() leaves empty whether it succeeds or fails.
 */
#include "utils/binary_detect.h"

#include "utils/number_format.h"

#include <QStringList>

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>

namespace {

// Entries must be lower case, because the lookups below lower the asked name before comparing.
const QStringList IMAGE_ATTRIBUTES = {QStringLiteral("jpegphoto"),      QStringLiteral("photo"),
                                      QStringLiteral("thumbnailphoto"), QStringLiteral("thumbnaillogo"),
                                      QStringLiteral("userpicture"),    QStringLiteral("picture")};

// Names are compared whole, so the ";binary" forms need entries of their own.
const QStringList CERTIFICATE_ATTRIBUTES = {
    QStringLiteral("usercertificate"),      QStringLiteral("usercertificate;binary"),
    QStringLiteral("cacertificate"),        QStringLiteral("cacertificate;binary"),
    QStringLiteral("userpkcs12"),           QStringLiteral("userpkcs12;binary"),
    QStringLiteral("usersmimecertificate"), QStringLiteral("userpkcs7")};

// Both names also stand in CERTIFICATE_ATTRIBUTES, so code that tells the two kinds apart has to
// ask for PKCS#12 first.
const QStringList PKCS12_ATTRIBUTES = {QStringLiteral("userpkcs12"), QStringLiteral("userpkcs12;binary")};

bool starts_with(const QByteArray& data, std::initializer_list<unsigned char> prefix) {
    if (data.size() < qsizetype(prefix.size()))
        return false;
    qsizetype i = 0;
    // The cast matters where char is signed: 0xFF would otherwise compare as -1 and never match.
    for (unsigned char byte : prefix)
        if (static_cast<unsigned char>(data.at(i++)) != byte)
            return false;
    return true;
}

// A PKCS#12 PFX is a SEQUENCE whose first element is the INTEGER version 3, while a certificate's
// first element is another SEQUENCE. Both usually start 30 82, so the byte after the header decides.
bool looks_like_pkcs12(const QByteArray& data) {
    // Counts the tag and length bytes to skip. For 30 82 0A 10 02 01 03 the header is 4 bytes
    // long, and the three bytes after it are the INTEGER 3.
    qsizetype header = 0;
    if (starts_with(data, {0x30, 0x80}))
        header = 2; // indefinite length (BER), as some older tools write it
    else if (starts_with(data, {0x30, 0x82}))
        header = 4;
    else if (starts_with(data, {0x30, 0x83}))
        header = 5;
    else
        return false;
    // mid() returns fewer than three bytes when the data ends early, and starts_with() then
    // answers false.
    return starts_with(data.mid(header, 3), {0x02, 0x01, 0x03});
}

struct BioFree {
    void operator()(BIO* bio) const { BIO_free(bio); }
};
struct X509Free {
    void operator()(X509* cert) const { X509_free(cert); }
};
struct BnFree {
    void operator()(BIGNUM* bn) const { BN_free(bn); }
};

// Takes the oldest entry of the queue, which is nearest to the cause, and drops the rest so that a
// later call does not report them.
QString openssl_error(const QString& fallback) {
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0)
        return fallback;
    char buffer[256];
    ERR_error_string_n(code, buffer, sizeof buffer);
    return QString::fromUtf8(buffer);
}

// Certificates are never encrypted; refuse any passphrase prompt rather than reading the terminal.
int no_passphrase(char*, int, int, void*) {
    return -1;
}

// Converts whatever ASN.1 string type the value has to UTF-8. OpenSSL allocates the buffer, so it
// is freed here once QString has its copy; a failed conversion gives a null string and leaves
// nothing to free.
QString asn1_to_utf8(const ASN1_STRING* value) {
    unsigned char* utf8 = nullptr;
    const int length = ASN1_STRING_to_UTF8(&utf8, value);
    if (length < 0)
        return QString();
    const QString result = QString::fromUtf8(reinterpret_cast<const char*>(utf8), length);
    OPENSSL_free(utf8);
    return result;
}

QString name_rfc4514(const X509_NAME* name) {
    std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
    // RFC 2253 order and escaping, but UTF-8 kept as it is, which RFC 4514 allows.
    X509_NAME_print_ex(bio.get(), name, 0, XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB);
    // The pointer goes into the BIO's own memory and ends with it, so the text is copied into the
    // QString before the BIO goes out of scope.
    char* text = nullptr;
    const long length = BIO_get_mem_data(bio.get(), &text);
    return QString::fromUtf8(text, qsizetype(length));
}

QString attribute_type_name(const ASN1_OBJECT* object) {
    const int nid = OBJ_obj2nid(object);
    if (nid != NID_undef)
        if (const char* long_name = OBJ_nid2ln(nid))
            return QString::fromUtf8(long_name);
    // Types unknown to OpenSSL are written as their dotted OID.
    char buffer[128];
    // The last argument 1 asks for the number form. The result is the length the full text needs,
    // which can exceed the buffer, so it is capped at the 127 characters that fit beside the
    // terminator.
    const int length = OBJ_obj2txt(buffer, sizeof buffer, object, 1);
    return length > 0 ? QString::fromUtf8(buffer, qMin<int>(length, int(sizeof buffer) - 1))
                      : QStringLiteral("?");
}

// Walks the entries in the order the certificate stores them, while the RFC 2253 form in
// name_rfc4514() runs from last to first, so the two texts can begin at opposite ends of the name.
QString subject_summary(const X509_NAME* name) {
    QStringList parts;
    const int count = X509_NAME_entry_count(name);
    for (int i = 0; i < count && parts.size() < 3; ++i) {
        const X509_NAME_ENTRY* entry = X509_NAME_get_entry(name, i);
        // The two-argument arg() fills both places in one pass, so a "%2" inside a name or value
        // stays as it is.
        parts.append(QStringLiteral("%1=%2").arg(attribute_type_name(X509_NAME_ENTRY_get_object(entry)),
                                                 asn1_to_utf8(X509_NAME_ENTRY_get_data(entry))));
    }
    return parts.join(QStringLiteral(", "));
}

std::optional<QDateTime> asn1_time_utc(const ASN1_TIME* time) {
    struct tm parts {};
    // The null test has to come first: ASN1_TIME_to_tm() takes a null time to mean the current
    // time, which would pass for a real date.
    if (!time || ASN1_TIME_to_tm(time, &parts) != 1)
        return std::nullopt;
    // struct tm counts years from 1900 and months from 0, so tm_year 126 and tm_mon 0 become
    // January 2026.
    const QDateTime result(QDate(parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday),
                           QTime(parts.tm_hour, parts.tm_min, parts.tm_sec), Qt::UTC);
    return result.isValid() ? std::optional<QDateTime>(result) : std::nullopt;
}

// BN_bn2hex() writes whole bytes, so a serial can start with a padding zero: "0A1B" becomes "A1B".
QString serial_hex(const X509* cert) {
    std::unique_ptr<BIGNUM, BnFree> number(ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert), nullptr));
    if (!number)
        return QString();
    char* hex = BN_bn2hex(number.get());
    QString text = QString::fromLatin1(hex);
    OPENSSL_free(hex);
    // The sign is taken off first, as the zeros stand behind it, and is put back at the end: "-0A"
    // gives "-A".
    const bool negative = text.startsWith(u'-');
    if (negative)
        text.remove(0, 1);
    // Stops at one character, so a serial of zero stays "0" and does not become empty.
    while (text.size() > 1 && text.startsWith(u'0'))
        text.remove(0, 1);
    return negative ? u'-' + text : text;
}

} // namespace

// Without a default label a compiler can warn about a newly added kind that is not handled;
// Unknown leaves the switch for the text at the end.
QString binary_type_text(BinaryDataType type) {
    switch (type) {
    case BinaryDataType::Jpeg:
        return QStringLiteral("image/jpeg");
    case BinaryDataType::Png:
        return QStringLiteral("image/png");
    case BinaryDataType::Gif:
        return QStringLiteral("image/gif");
    case BinaryDataType::Certificate:
        return QStringLiteral("certificate");
    case BinaryDataType::Pkcs12:
        return QStringLiteral("pkcs12");
    case BinaryDataType::Unknown:
        break;
    }
    return QStringLiteral("unknown");
}

// Relies on the wording of binary_type_text(): a new image kind counts as an image only if its
// text starts with "image/".
bool is_image_type(BinaryDataType type) {
    return binary_type_text(type).startsWith(QLatin1String("image/"));
}

BinaryDataType detect_binary_type(const QByteArray& data) {
    if (data.size() < 4)
        return BinaryDataType::Unknown;
    if (starts_with(data, {0xFF, 0xD8}))
        return BinaryDataType::Jpeg;
    if (starts_with(data, {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A}))
        return BinaryDataType::Png;
    if (data.startsWith("GIF8"))
        return BinaryDataType::Gif;
    // Has to come before the 30 82 test below, which a PKCS#12 container with a two-byte length
    // would pass as well.
    if (looks_like_pkcs12(data))
        return BinaryDataType::Pkcs12;
    if (starts_with(data, {0x30, 0x82}))
        return BinaryDataType::Certificate;
    if (data.startsWith("-----BEGIN CERTIFICATE-----"))
        return BinaryDataType::Certificate;
    return BinaryDataType::Unknown;
}

bool is_image_attribute(const QString& attribute) {
    return IMAGE_ATTRIBUTES.contains(attribute.toLower());
}

bool is_certificate_attribute(const QString& attribute) {
    return CERTIFICATE_ATTRIBUTES.contains(attribute.toLower());
}

bool is_pkcs12_attribute(const QString& attribute) {
    return PKCS12_ATTRIBUTES.contains(attribute.toLower());
}

BinaryDataType preview_binary_type(const QString& attribute, const QByteArray& data) {
    if (is_image_attribute(attribute)) {
        const BinaryDataType detected = detect_binary_type(data);
        // For a photo attribute, bytes of no known image format, or of a non-image kind, are still
        // treated as JPEG, so the result is an image kind in every case.
        return is_image_type(detected) ? detected : BinaryDataType::Jpeg;
    }
    // A PKCS#12 container is no certificate and cannot be read without its password.
    if (is_pkcs12_attribute(attribute))
        return BinaryDataType::Pkcs12;
    // Here the name settles it and the bytes are not looked at, so read_certificate() may still
    // fail on a value reported as a certificate.
    if (is_certificate_attribute(attribute))
        return BinaryDataType::Certificate;
    return detect_binary_type(data);
}

// A missing bound counts as open, and Unknown is returned when both are missing. Both comparisons
// are strict, so a certificate is still valid at the exact moment of either bound.
CertificateValidity certificate_validity(const CertificateInfo& info, const QDateTime& now) {
    if (!info.not_before && !info.not_after)
        return CertificateValidity::Unknown;
    const QDateTime moment = now.toUTC();
    if (info.not_after && *info.not_after < moment)
        return CertificateValidity::Expired;
    if (info.not_before && *info.not_before > moment)
        return CertificateValidity::NotYetValid;
    return CertificateValidity::Valid;
}

QString certificate_validity_text(CertificateValidity validity) {
    switch (validity) {
    case CertificateValidity::Valid:
        return QStringLiteral("gültig");
    case CertificateValidity::Expired:
        return QStringLiteral("abgelaufen");
    case CertificateValidity::NotYetValid:
        return QStringLiteral("noch nicht gültig");
    case CertificateValidity::Unknown:
        break;
    }
    return {};
}

QString format_byte_count(qint64 count) {
    return german_number(count) + QStringLiteral(" Bytes");
}

QString binary_placeholder(qint64 size, const QString& detail) {
    QString text = QStringLiteral("<Binärdaten, ") + format_byte_count(size);
    if (!detail.isEmpty())
        text += QStringLiteral(", ") + detail;
    return text + QLatin1Char('>');
}

QString binary_file_filter(BinaryDataType type) {
    switch (type) {
    case BinaryDataType::Jpeg:
        return QStringLiteral("JPEG-Bilder (*.jpg *.jpeg)");
    case BinaryDataType::Png:
        return QStringLiteral("PNG-Bilder (*.png)");
    case BinaryDataType::Gif:
        return QStringLiteral("GIF-Bilder (*.gif)");
    case BinaryDataType::Certificate:
        return QStringLiteral("Zertifikate (*.cer *.der *.pem)");
    case BinaryDataType::Pkcs12:
        return QStringLiteral("PKCS#12-Dateien (*.p12 *.pfx)");
    case BinaryDataType::Unknown:
        break;
    }
    return QStringLiteral("Alle Dateien (*)");
}

QString binary_file_extension(BinaryDataType type) {
    switch (type) {
    case BinaryDataType::Jpeg:
        return QStringLiteral(".jpg");
    case BinaryDataType::Png:
        return QStringLiteral(".png");
    case BinaryDataType::Gif:
        return QStringLiteral(".gif");
    case BinaryDataType::Certificate:
        return QStringLiteral(".cer");
    case BinaryDataType::Pkcs12:
        return QStringLiteral(".p12");
    case BinaryDataType::Unknown:
        break;
    }
    return QStringLiteral(".bin");
}

CertificateResult read_certificate(const QByteArray& data) {
    // Errors left by earlier OpenSSL calls would otherwise be reported as the reason for this
    // failure.
    ERR_clear_error();
    std::unique_ptr<X509, X509Free> cert;
    if (data.startsWith("-----BEGIN")) {
        // The BIO reads straight from the caller's bytes without copying them, so data must stay
        // unchanged until parsing is done.
        std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(data.constData(), int(data.size())));
        cert.reset(PEM_read_bio_X509(bio.get(), nullptr, no_passphrase, nullptr));
    } else {
        // d2i_X509() moves the pointer it is given, hence a separate cursor.
        const unsigned char* cursor = reinterpret_cast<const unsigned char*>(data.constData());
        cert.reset(d2i_X509(nullptr, &cursor, long(data.size())));
    }
    if (!cert)
        return {std::nullopt, openssl_error(QStringLiteral("Kein gültiges X.509-Zertifikat"))};

    CertificateInfo info;
    // The names and times fetched here belong to the certificate and are not freed; the converters
    // copy them into Qt types while cert is alive.
    const X509_NAME* subject = X509_get_subject_name(cert.get());
    info.subject = name_rfc4514(subject);
    info.issuer = name_rfc4514(X509_get_issuer_name(cert.get()));
    info.subject_summary = subject_summary(subject);
    // A time that cannot be converted leaves its field empty and does not fail the read.
    info.not_before = asn1_time_utc(X509_get0_notBefore(cert.get()));
    info.not_after = asn1_time_utc(X509_get0_notAfter(cert.get()));
    info.serial = serial_hex(cert.get());
    // A converter that failed on a single field may have queued errors, which must not reach the
    // next OpenSSL user.
    ERR_clear_error();
    return {std::move(info), QString()};
}

QString sha256_summary(const QByteArray& data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(data.constData(), size_t(data.size()), digest, &length, EVP_sha256(), nullptr) != 1)
        return QString();
    // SHA-256 gives 32 bytes, of which 20 are shown: 40 digits and 19 colons, 59 characters before
    // the dots.
    const QByteArray shown(reinterpret_cast<const char*>(digest), qMin<int>(int(length), 20));
    return QString::fromLatin1(shown.toHex(':').toUpper()) + QStringLiteral("...");
}

QString hex_dump(const QByteArray& data) {
    const qsizetype shown = qMin(data.size(), HEX_DUMP_LIMIT);
    QStringList lines;
    // With 600 bytes, shown is 512: 32 lines of 16 bytes, then a line naming the 88 left out.
    for (qsizetype offset = 0; offset < shown; offset += 16) {
        const QByteArray chunk = data.mid(offset, qMin<qsizetype>(16, shown - offset));
        QString text;
        for (char byte : chunk) {
            const auto code = static_cast<unsigned char>(byte);
            text += (code >= 32 && code <= 126) ? QChar(code) : QChar(u'.');
        }
        // Sixteen bytes take 47 characters in hex, so padding to 48 keeps the text column aligned
        // on a short last line. The text goes in last because it may contain "%" and digits, which
        // a later arg() would take for a placeholder.
        lines.append(QStringLiteral("%1  %2  %3")
                         .arg(offset, 8, 16, QChar(u'0'))
                         .arg(QString::fromLatin1(chunk.toHex(' ')), -48)
                         .arg(text));
    }
    if (data.size() > HEX_DUMP_LIMIT)
        lines.append(
            QStringLiteral("... (%1 weitere Bytes)").arg(german_number(data.size() - HEX_DUMP_LIMIT)));
    return lines.join(u'\n');
}
