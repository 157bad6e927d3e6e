/*
 * Builds an Ed25519 certificate in memory with OpenSSL and returns it in both DER and PEM form.
 * Each OpenSSL step passes through check(), which turns a failure into an exception; the smart
 * pointers then release the key, certificate and BIO.
 */
#include "support/test_certificates.h"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>
#include <stdexcept>

namespace {

void check(bool ok, const char* what) {
    if (!ok)
        throw std::runtime_error(std::string("test certificate: ") + what);
}

// Appends the fields in list order, each as a name component of its own (position -1, set 0). The
// length counts UTF-8 bytes, not characters: "Grüne Wiese GmbH" has 16 characters but 17 bytes. A
// field name unknown to OpenSSL throws.
void add_fields(X509_NAME* name, const SubjectFields& fields) {
    for (const auto& [field, value] : fields) {
        const QByteArray utf8 = value.toUtf8();
        check(X509_NAME_add_entry_by_txt(name, field.constData(), MBSTRING_UTF8,
                                         reinterpret_cast<const unsigned char*>(utf8.constData()),
                                         int(utf8.size()), -1, 0) == 1,
              "name entry");
    }
}

} // namespace

TestCertificate make_test_certificate(const SubjectFields& subject, const QByteArray& not_before,
                                      const QByteArray& not_after) {
    const SubjectFields default_subject = {{"C", QStringLiteral("DE")},
                                           {"O", QStringLiteral("Grüne Wiese GmbH")},
                                           {"CN", QStringLiteral("Anna Beispiel")},
                                           {"emailAddress", QStringLiteral("anna@example.org")}};

    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"),
                                                            &EVP_PKEY_free);
    check(key != nullptr, "key");
    std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), &X509_free);
    // X.509 versions count from zero, so 2 means version 3.
    check(X509_set_version(cert.get(), 2) == 1, "version");
    check(ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 0xA1B2C3) == 1, "serial");
    check(ASN1_TIME_set_string_X509(X509_getm_notBefore(cert.get()), not_before.constData()) == 1,
          "notBefore");
    check(ASN1_TIME_set_string_X509(X509_getm_notAfter(cert.get()), not_after.constData()) == 1, "notAfter");
    add_fields(X509_get_subject_name(cert.get()), subject.isEmpty() ? default_subject : subject);
    add_fields(X509_get_issuer_name(cert.get()),
               {{"O", QStringLiteral("Test")}, {"CN", QStringLiteral("Test CA")}});
    check(X509_set_pubkey(cert.get(), key.get()) == 1, "public key");
    // Signing comes after all fields are set, since the signature covers them. Ed25519 takes no
    // separate digest, hence the null pointer. The key is the certificate's own, although the
    // issuer name differs from the subject.
    check(X509_sign(cert.get(), key.get(), nullptr) > 0, "sign");

    TestCertificate result;
    unsigned char* der = nullptr;
    // With a null output pointer OpenSSL allocates the buffer itself, so it is copied and then
    // released with OPENSSL_free().
    const int der_length = i2d_X509(cert.get(), &der);
    check(der_length > 0, "DER");
    result.der = QByteArray(reinterpret_cast<const char*>(der), der_length);
    OPENSSL_free(der);

    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
    check(PEM_write_bio_X509(bio.get(), cert.get()) == 1, "PEM");
    char* pem = nullptr;
    // The pointer leads into the BIO's own memory and the text has no terminating zero. It is
    // therefore copied by length while the BIO still exists, and not freed here.
    const long pem_length = BIO_get_mem_data(bio.get(), &pem);
    result.pem = QByteArray(pem, qsizetype(pem_length));
    return result;
}
