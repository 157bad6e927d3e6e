#include "utils/binary_detect.h"
#include "utils/number_format.h"

#include "support/test_certificates.h"
#include "support/test_env.h"

class TestBinaryDetect : public QObject {
    Q_OBJECT

private slots:
    void detect_data() {
        QTest::addColumn<QByteArray>("data");
        QTest::addColumn<QString>("kind");
        QTest::newRow("empty") << QByteArray() << "unknown";
        QTest::newRow("3 bytes of JPEG") << QByteArray("\xFF\xD8\xFF", 3) << "unknown";
        QTest::newRow("JPEG") << QByteArray("\xFF\xD8\xFF\xE0", 4) << "image/jpeg";
        QTest::newRow("PNG") << QByteArray("\x89PNG\r\n\x1A\n\0\0", 10) << "image/png";
        QTest::newRow("PNG signature cut") << QByteArray("\x89PNG\r\n", 6) << "unknown";
        QTest::newRow("GIF") << QByteArray("GIF89a") << "image/gif";
        QTest::newRow("DER 30 82") << QByteArray("\x30\x82\x01\x0A\x30\x82", 6) << "certificate";
        QTest::newRow("DER 30 81") << QByteArray("\x30\x81\x90\x30\x81", 5) << "unknown";
        QTest::newRow("PEM") << QByteArray("-----BEGIN CERTIFICATE-----\nMII") << "certificate";
        QTest::newRow("PEM key") << QByteArray("-----BEGIN PRIVATE KEY-----\nMII") << "unknown";
        QTest::newRow("PKCS#12 definite") << QByteArray("\x30\x82\x09\x00\x02\x01\x03\x30", 8) << "pkcs12";
        QTest::newRow("PKCS#12 indefinite") << QByteArray("\x30\x80\x02\x01\x03\x30", 6) << "pkcs12";
        QTest::newRow("text") << QByteArray("hello world") << "unknown";
    }
    void detect() {
        QFETCH(QByteArray, data);
        QFETCH(QString, kind);
        QCOMPARE(binary_type_text(detect_binary_type(data)), kind);
    }

    void preview_kind_data() {
        QTest::addColumn<QString>("attribute");
        QTest::addColumn<QByteArray>("data");
        QTest::addColumn<QString>("kind");
        const QByteArray png("\x89PNG\r\n\x1A\n\0\0", 10);
        QTest::newRow("image attribute, unknown bytes assume JPEG")
            << "jpegPhoto" << QByteArray("abc") << "image/jpeg";
        QTest::newRow("PNG in jpegphoto") << "JPEGPHOTO" << png << "image/png";
        QTest::newRow("certificate attribute ignores bytes")
            << "userCertificate;binary" << png << "certificate";
        QTest::newRow("cACertificate") << "cACertificate" << QByteArray("x") << "certificate";
        QTest::newRow("PKCS#12 attribute")
            << "userPKCS12" << QByteArray("\x30\x82\x01\x00\x30", 5) << "pkcs12";
        QTest::newRow("other attribute detects") << "customBlob" << png << "image/png";
        QTest::newRow("other attribute unknown")
            << "customBlob" << QByteArray("\x30\x81\x90\x30", 4) << "unknown";
    }
    void preview_kind() {
        QFETCH(QString, attribute);
        QFETCH(QByteArray, data);
        QFETCH(QString, kind);
        QCOMPARE(binary_type_text(preview_binary_type(attribute, data)), kind);
    }

    void attribute_lists() {
        for (const char* name :
             {"jpegphoto", "photo", "thumbnailPhoto", "thumbnaillogo", "userPicture", "picture"})
            QVERIFY2(is_image_attribute(QString::fromLatin1(name)), name);
        for (const char* name :
             {"userCertificate", "usercertificate;binary", "caCertificate", "cacertificate;binary",
              "userPKCS12", "userpkcs12;binary", "userSMIMECertificate", "userpkcs7"})
            QVERIFY2(is_certificate_attribute(QString::fromLatin1(name)), name);
        QVERIFY(!is_image_attribute(QStringLiteral("jpegphoto;binary")));
        QVERIFY(!is_certificate_attribute(QStringLiteral("certificate")));
    }

    void save_filters_data() {
        QTest::addColumn<BinaryDataType>("type");
        QTest::addColumn<QString>("filter");
        QTest::addColumn<QString>("extension");
        QTest::newRow("jpeg") << BinaryDataType::Jpeg << "JPEG-Bilder (*.jpg *.jpeg)"
                              << ".jpg";
        QTest::newRow("png") << BinaryDataType::Png << "PNG-Bilder (*.png)"
                             << ".png";
        QTest::newRow("gif") << BinaryDataType::Gif << "GIF-Bilder (*.gif)"
                             << ".gif";
        QTest::newRow("certificate") << BinaryDataType::Certificate << "Zertifikate (*.cer *.der *.pem)"
                                     << ".cer";
        QTest::newRow("pkcs12") << BinaryDataType::Pkcs12 << "PKCS#12-Dateien (*.p12 *.pfx)"
                                << ".p12";
        QTest::newRow("unknown") << BinaryDataType::Unknown << "Alle Dateien (*)"
                                 << ".bin";
    }
    void save_filters() {
        QFETCH(BinaryDataType, type);
        QFETCH(QString, filter);
        QFETCH(QString, extension);
        QCOMPARE(binary_file_filter(type), filter);
        QCOMPARE(binary_file_extension(type), extension);
    }

    void byte_counts() {
        QCOMPARE(format_byte_count(0), QStringLiteral("0 Bytes"));
        QCOMPARE(format_byte_count(999), QStringLiteral("999 Bytes"));
        // German digit grouping.
        QCOMPARE(format_byte_count(1000), QStringLiteral("1.000 Bytes"));
        QCOMPARE(format_byte_count(1717), QStringLiteral("1.717 Bytes"));
        QCOMPARE(format_byte_count(1234567), QStringLiteral("1.234.567 Bytes"));
        QCOMPARE(format_byte_count(-1234), QStringLiteral("-1.234 Bytes"));
        QCOMPARE(german_number(52428800), QStringLiteral("52.428.800"));
    }

    void certificate_validity_at_a_moment() {
        CertificateInfo info;
        info.not_before = QDateTime(QDate(2026, 2, 1), QTime(8, 0), Qt::UTC);
        info.not_after = QDateTime(QDate(2030, 12, 31), QTime(23, 59, 59), Qt::UTC);
        const auto at = [&](const QDateTime& when) { return certificate_validity(info, when); };
        QCOMPARE(at(QDateTime(QDate(2026, 2, 1), QTime(7, 59, 59), Qt::UTC)),
                 CertificateValidity::NotYetValid);
        QCOMPARE(at(QDateTime(QDate(2026, 2, 1), QTime(8, 0), Qt::UTC)), CertificateValidity::Valid);
        QCOMPARE(at(QDateTime(QDate(2030, 12, 31), QTime(23, 59, 59), Qt::UTC)), CertificateValidity::Valid);
        QCOMPARE(at(QDateTime(QDate(2031, 1, 1), QTime(0, 0), Qt::UTC)), CertificateValidity::Expired);
        QCOMPARE(certificate_validity(CertificateInfo{}, QDateTime::currentDateTimeUtc()),
                 CertificateValidity::Unknown);
        QCOMPARE(certificate_validity_text(CertificateValidity::Expired), QStringLiteral("abgelaufen"));
        QCOMPARE(certificate_validity_text(CertificateValidity::NotYetValid),
                 QStringLiteral("noch nicht gültig"));
        QCOMPARE(certificate_validity_text(CertificateValidity::Unknown), QString());
    }

    void pem_certificate() {
        const TestCertificate cert = make_test_certificate();
        const CertificateResult result = read_certificate(cert.pem);
        QVERIFY2(result.info, qPrintable(result.error));
        QCOMPARE(
            result.info->subject_summary,
            QStringLiteral("countryName=DE, organizationName=Grüne Wiese GmbH, commonName=Anna Beispiel"));
        QCOMPARE(result.info->subject,
                 QStringLiteral("emailAddress=anna@example.org,CN=Anna Beispiel,O=Grüne Wiese GmbH,C=DE"));
        QCOMPARE(result.info->issuer, QStringLiteral("CN=Test CA,O=Test"));
        QCOMPARE(result.info->not_before->toString(QStringLiteral("dd.MM.yyyy HH:mm:ss")),
                 QStringLiteral("01.02.2026 08:00:00"));
        QCOMPARE(result.info->not_after->toString(QStringLiteral("dd.MM.yyyy HH:mm:ss")),
                 QStringLiteral("31.12.2030 23:59:59"));
        QCOMPARE(result.info->serial, QStringLiteral("A1B2C3"));
    }

    void der_length_forms() {
        const TestCertificate large = make_test_certificate();
        QVERIFY(large.der.startsWith("\x30\x82"));
        QCOMPARE(detect_binary_type(large.der), BinaryDataType::Certificate);
        QVERIFY(read_certificate(large.der).info);

        // Small enough for a one-byte length: readable, but not recognised by its first bytes. Its
        // first subject type is unknown to OpenSSL and is written as the dotted OID.
        const TestCertificate small = make_test_certificate({{"1.3.6.1.4.1.99999.7", "x"}, {"CN", "Bob"}});
        QVERIFY(small.der.startsWith("\x30\x81"));
        QCOMPARE(detect_binary_type(small.der), BinaryDataType::Unknown);
        const CertificateResult result = read_certificate(small.der);
        QVERIFY2(result.info, qPrintable(result.error));
        QCOMPARE(result.info->subject_summary, QStringLiteral("1.3.6.1.4.1.99999.7=x, commonName=Bob"));
    }

    void unreadable_certificate() {
        const CertificateResult der = read_certificate(QByteArray("\x30\x82\x00\x10garbage", 11));
        QVERIFY(!der.info);
        QVERIFY(!der.error.isEmpty());
        const CertificateResult pem =
            read_certificate("-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n");
        QVERIFY(!pem.info);
        QVERIFY(!pem.error.isEmpty());
    }

    void sha256_of_stored_bytes() {
        // SHA-256("abc") = BA7816BF 8F01CFEA 414140DE 5DAE2223 B00361A3 96177A9C B410FF61 F20015AD
        QCOMPARE(sha256_summary("abc"),
                 QStringLiteral("BA:78:16:BF:8F:01:CF:EA:41:41:40:DE:5D:AE:22:23:B0:03:61:A3..."));
    }

    void hex_dump_of_1000_bytes() {
        QByteArray data;
        for (int i = 0; i < 1000; ++i)
            data.append(char(i % 256));
        const QStringList lines = hex_dump(data).split(u'\n');
        QCOMPARE(lines.size(), 33);
        QCOMPARE(
            lines.first(),
            QStringLiteral("00000000  00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f   ................"));
        QCOMPARE(
            lines.at(2),
            QStringLiteral("00000020  20 21 22 23 24 25 26 27 28 29 2a 2b 2c 2d 2e 2f    !\"#$%&'()*+,-./"));
        QCOMPARE(
            lines.at(7),
            QStringLiteral("00000070  70 71 72 73 74 75 76 77 78 79 7a 7b 7c 7d 7e 7f   pqrstuvwxyz{|}~."));
        QCOMPARE(lines.at(31).left(10), QStringLiteral("000001f0  "));
        QCOMPARE(lines.last(), QStringLiteral("... (488 weitere Bytes)"));
    }

    void hex_dump_short_line_is_padded() {
        QCOMPARE(hex_dump("AB%1"),
                 QStringLiteral("00000000  41 42 25 31") + QString(48 - 11, u' ') + QStringLiteral("  AB%1"));
        QCOMPARE(hex_dump(QByteArray(512, 'x')).split(u'\n').size(), 32);
    }
};

QTEST_GUILESS_MAIN(TestBinaryDetect)
#include "test_binary_detect.moc"
