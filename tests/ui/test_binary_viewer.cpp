/*
 * Checks how binary attribute values are recognised, shown, saved and copied. BinaryPreviewWidget
 * settles the kind of a value from attribute name and bytes, and create_detail_dialog passes the
 * value on to a BinaryDetailDialog with an image, certificate or hex view. The tests build their
 * input in memory and look the widgets up by object name, so renaming an object in the viewer
 * breaks them. Where a prompt is expected, ScriptedPrompts answers it and records its texts, and
 * the stored result is compared byte by byte with the input.
 */
#include "ui/binary_viewer.h"
#include "ui/prompts.h"

#include "support/test_certificates.h"
#include "support/test_env.h"

#include <QApplication>
#include <QBuffer>
#include <QClipboard>
#include <QCryptographicHash>
#include <QImage>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>

namespace {

// Encodes a plain image into memory through QBuffer, so no image file has to be kept with the
// tests. Only the size matters to the callers, which check scaling and the summary text.
QByteArray png_bytes(int width, int height) {
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(Qt::darkCyan);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

// A missing label yields a text that names it, so the comparison fails with a readable message
// instead of the test crashing on a null pointer.
QString label_text(QWidget& root, const char* name) {
    QLabel* label = root.findChild<QLabel*>(QString::fromLatin1(name));
    return label ? label->text() : QStringLiteral("<kein %1>").arg(QString::fromLatin1(name));
}

// Each byte value twice with mixed line ends in between, 256 + 4 + 256 = 516 bytes. A save in text
// mode, a stop at the first NUL or a detour through a text encoding would change the data.
QByteArray all_byte_values() {
    QByteArray data;
    for (int i = 0; i < 256; ++i)
        data.append(char(i));
    return data + "\r\n\n\r" + data;
}

} // namespace

class TestBinaryViewer : public QObject {
    Q_OBJECT

private slots:
    void preview_summary_data() {
        QTest::addColumn<QString>("attribute");
        QTest::addColumn<QByteArray>("data");
        QTest::addColumn<QString>("summary");
        QTest::addColumn<QString>("kind");
        const TestCertificate small = make_test_certificate({{"CN", "Bob"}});
        // Just the JPEG signature: enough to be recognised as image/jpeg, but there is no picture
        // to decode, so the summary gives the size in bytes and says "ungültig".
        QTest::newRow("3-byte photo")
            << "jpegphoto" << QByteArray("\xFF\xD8\xFF", 3) << "📷 Bild (3 Bytes, ungültig)"
            << "image/jpeg";
        // The bytes win over the attribute name: a PNG stored in jpegPhoto is reported as
        // image/png.
        QTest::newRow("PNG in jpegPhoto") << "jpegPhoto" << png_bytes(1200, 300) << "📷 Bild (1200×300 Pixel)"
                                          << "image/png";
        // The name is matched without regard to letter case or the ";binary" option, and PEM text
        // is accepted as well as DER.
        QTest::newRow("PEM certificate")
            << "usercertificate;binary" << make_test_certificate().pem << "X.509-Zertifikat"
            << "certificate";
        // Here the name alone decides: the value stays a certificate even if it can't be parsed,
        // so that the user is told about the error in the details.
        QTest::newRow("unreadable certificate")
            << "userCertificate" << QByteArray("kein Zertifikat") << "X.509-Zertifikat"
            << "certificate";
        // Certificate bytes under an unrelated attribute name aren't taken for a certificate. The
        // expected size is computed, as it depends on the generated certificate.
        QTest::newRow("DER 30 81 elsewhere") << "customBlob" << small.der
                                             << QStringLiteral("📦 Binärdaten (%1 Bytes)")
                                                    .arg(QLocale(QLocale::German).toString(small.der.size()))
                                             << "unknown";
        QTest::newRow("large blob") << "customBlob" << QByteArray(12345, '\x07')
                                    << "📦 Binärdaten (12.345 Bytes)"
                                    << "unknown";
        // The length is given explicitly because the data contains a NUL byte, at which the array
        // would otherwise end after three bytes.
        QTest::newRow("PKCS#12") << "userPKCS12;binary" << QByteArray("\x30\x82\x01\x00\x02\x01\x03", 7)
                                 << "PKCS#12-Container"
                                 << "pkcs12";
    }
    void preview_summary() {
        QFETCH(QString, attribute);
        QFETCH(QByteArray, data);
        QFETCH(QString, summary);
        QFETCH(QString, kind);
        BinaryPreviewWidget preview(attribute, data);
        QCOMPARE(label_text(preview, "binary_summary"), summary);
        QCOMPARE(binary_type_text(preview.data_type()), kind);
        // Both buttons must be there for each kind, also for values that can't be decoded, as
        // those can still be inspected and saved.
        QCOMPARE(preview.findChild<QPushButton*>(QStringLiteral("binary_details_button"))->toolTip(),
                 QStringLiteral("Details anzeigen"));
        QCOMPARE(preview.findChild<QPushButton*>(QStringLiteral("binary_save_button"))->toolTip(),
                 QStringLiteral("Speichern unter..."));
    }

    void image_thumbnail_and_dialog_scaling() {
        BinaryPreviewWidget preview(QStringLiteral("jpegPhoto"), png_bytes(1200, 300));
        auto* thumbnail = preview.findChild<QLabel*>(QStringLiteral("binary_thumbnail"));
        QVERIFY(thumbnail);
        // The thumbnail keeps the proportions: 1200 pixels shrink to 64, and 300 × 64 / 1200 = 16.
        QCOMPARE(thumbnail->pixmap().size(), QSize(64, 16));
        QVERIFY(preview.findChildren<QLabel*>().size() >= 3);

        std::unique_ptr<BinaryDetailDialog> dialog = preview.create_detail_dialog();
        QCOMPARE(dialog->windowTitle(), QStringLiteral("Binärdaten: jpegPhoto"));
        QCOMPARE(dialog->minimumSize(), QSize(500, 400));
        QCOMPARE(label_text(*dialog, "binary_type"), QStringLiteral("image/png"));
        // The dialog halves the picture to a width of 600, again in proportion.
        QCOMPARE(dialog->findChild<QLabel*>(QStringLiteral("binary_image"))->pixmap().size(),
                 QSize(600, 150));

        // A picture that fits is shown in its own size and isn't enlarged.
        BinaryDetailDialog small(QStringLiteral("photo"), png_bytes(100, 50), BinaryDataType::Png);
        QCOMPARE(small.findChild<QLabel*>(QStringLiteral("binary_image"))->pixmap().size(), QSize(100, 50));

        // The kind is passed in and not checked again, so the dialog must cope with bytes that are
        // no image: it shows a message in place of the picture.
        BinaryDetailDialog broken(QStringLiteral("photo"), QByteArray("abc"), BinaryDataType::Jpeg);
        QCOMPARE(label_text(broken, "binary_image_error"),
                 QStringLiteral("Bild konnte nicht geladen werden"));
    }

    void certificate_preview_and_details() {
        const QByteArray pem = make_test_certificate().pem;
        BinaryPreviewWidget preview(QStringLiteral("usercertificate;binary"), pem);
        // The preview writes long attribute names in the order C, O, CN and leaves out the mail
        // address. The dialog below uses short names in reverse order and includes it.
        QCOMPARE(
            label_text(preview, "binary_subject"),
            QStringLiteral("countryName=DE, organizationName=Grüne Wiese GmbH, commonName=Anna Beispiel"));
        QCOMPARE(label_text(preview, "binary_valid_until"), QStringLiteral("Gültig bis: 31.12.2030"));

        std::unique_ptr<BinaryDetailDialog> dialog = preview.create_detail_dialog();
        QCOMPARE(label_text(*dialog, "certificate_subject"),
                 QStringLiteral("emailAddress=anna@example.org,CN=Anna Beispiel,O=Grüne Wiese GmbH,C=DE"));
        QCOMPARE(label_text(*dialog, "certificate_issuer"), QStringLiteral("CN=Test CA,O=Test"));
        QCOMPARE(label_text(*dialog, "certificate_not_before"), QStringLiteral("01.02.2026 08:00:00"));
        QCOMPARE(label_text(*dialog, "certificate_not_after"), QStringLiteral("31.12.2030 23:59:59"));
        QCOMPARE(label_text(*dialog, "certificate_serial"), QStringLiteral("A1B2C3"));
        // The digest of the PEM text as stored, not of the DER inside it.
        const QByteArray digest = QCryptographicHash::hash(pem, QCryptographicHash::Sha256).left(20);
        // Shows the first 20 of the 32 digest bytes as upper case pairs joined by colons; the dots
        // mark the cut.
        QCOMPARE(label_text(*dialog, "certificate_sha256"),
                 QString::fromLatin1(digest.toHex(':').toUpper()) + "...");
        // The hex view is only the fallback for a certificate that can't be parsed.
        QVERIFY(!dialog->findChild<QPlainTextEdit*>(QStringLiteral("binary_hex_view")));
    }

    // An expired certificate, and one not yet valid, say so in red in the preview and the dialog;
    // a valid one is not marked.
    void certificate_validity_is_marked_data() {
        // The dates lie far from the present, since the validity is judged against the current
        // time: 2020 is over, and 2090 is still far enough away for both other rows.
        QTest::addColumn<QByteArray>("not_before");
        QTest::addColumn<QByteArray>("not_after");
        // The object name of the label that carries the message: the end date for an expired
        // certificate, the start date for one not yet valid.
        QTest::addColumn<QString>("preview_name");
        QTest::addColumn<QString>("preview_text");
        QTest::addColumn<QString>("status");
        QTest::newRow("expired") << QByteArray("20190101000000Z") << QByteArray("20201231235959Z")
                                 << "binary_valid_until"
                                 << "Gültig bis: 31.12.2020 – abgelaufen"
                                 << "abgelaufen";
        QTest::newRow("not yet valid")
            << QByteArray("20900101000000Z") << QByteArray("20951231235959Z") << "binary_valid_from"
            << "Gültig ab: 01.01.2090 – noch nicht gültig"
            << "noch nicht gültig";
        QTest::newRow("valid") << QByteArray("20200101000000Z") << QByteArray("20901231235959Z")
                               << "binary_valid_until"
                               << "Gültig bis: 31.12.2090"
                               << "gültig";
    }
    void certificate_validity_is_marked() {
        QFETCH(QByteArray, not_before);
        QFETCH(QByteArray, not_after);
        QFETCH(QString, preview_name);
        QFETCH(QString, preview_text);
        QFETCH(QString, status);
        const TestCertificate cert = make_test_certificate({}, not_before, not_after);
        BinaryPreviewWidget preview("userCertificate;binary", cert.der);
        auto* line = preview.findChild<QLabel*>(preview_name);
        QVERIFY(line);
        QCOMPARE(line->text(), preview_text);
        const bool marked = status != u"gültig";
        QCOMPARE(line->styleSheet().contains(QLatin1String("color: red")), marked);
        // The preview shows a start date only when it is the problem.
        if (!marked)
            QVERIFY(!preview.findChild<QLabel*>("binary_valid_from"));

        std::unique_ptr<BinaryDetailDialog> dialog = preview.create_detail_dialog();
        auto* state = dialog->findChild<QLabel*>("certificate_validity");
        QVERIFY(state);
        QCOMPARE(state->text(), status);
        QCOMPARE(state->styleSheet().contains(QLatin1String("color: red")), marked);
        // In the dialog the date that causes the trouble is red too. For a valid certificate the
        // start date is looked at, and it must be unmarked.
        const char* date_row =
            status == QLatin1String("abgelaufen") ? "certificate_not_after" : "certificate_not_before";
        QCOMPARE(dialog->findChild<QLabel*>(date_row)->styleSheet().contains(QLatin1String("color: red")),
                 marked);
    }

    void unreadable_certificate_falls_back_to_hex() {
        // The header announces 0x0010 = 16 content bytes but only the six of "kaputt" follow, so
        // parsing must fail. The explicit length 10 is needed because of the NUL byte.
        BinaryDetailDialog dialog(QStringLiteral("userCertificate"), QByteArray("\x30\x82\x00\x10kaputt", 10),
                                  BinaryDataType::Certificate);
        QVERIFY(label_text(dialog, "binary_certificate_error")
                    .startsWith(QStringLiteral("Fehler beim Parsen des Zertifikats:\n")));
        QVERIFY(dialog.findChild<QPlainTextEdit*>(QStringLiteral("binary_hex_view")));
        QVERIFY(!dialog.findChild<QWidget*>(QStringLiteral("binary_certificate_details")));
    }

    void hex_view_of_1000_unknown_bytes() {
        BinaryPreviewWidget preview(QStringLiteral("customBlob"), QByteArray(1000, 'A'));
        std::unique_ptr<BinaryDetailDialog> dialog = preview.create_detail_dialog();
        QCOMPARE(label_text(*dialog, "binary_size"), QStringLiteral("1.000 Bytes"));
        QCOMPARE(label_text(*dialog, "binary_type"), QStringLiteral("unknown"));
        const QStringList lines =
            dialog->findChild<QPlainTextEdit*>(QStringLiteral("binary_hex_view"))->toPlainText().split(u'\n');
        // The view stops after 512 bytes: 32 lines of 16 bytes and one closing line make 33, and
        // 1000 − 512 = 488 bytes remain.
        QCOMPARE(lines.size(), 33);
        QCOMPARE(lines.last(), QStringLiteral("... (488 weitere Bytes)"));
    }

    void save_writes_the_raw_bytes_data() {
        QTest::addColumn<QString>("attribute");
        QTest::addColumn<QByteArray>("data");
        QTest::addColumn<bool>("from_dialog");
        QTest::addColumn<QString>("proposal");
        // The preview proposes the attribute name with an ending that follows the recognised kind,
        // ".bin" if unknown. The dialog, in the last row, proposes the bare name.
        QTest::newRow("preview, unknown kind")
            << "customBlob" << all_byte_values() << false << "customBlob.bin";
        QTest::newRow("preview, PNG in jpegPhoto")
            << "jpegPhoto" << png_bytes(3, 2) << false << "jpegPhoto.png";
        QTest::newRow("preview, certificate")
            << "userCertificate" << make_test_certificate().der << false << "userCertificate.cer";
        QTest::newRow("preview, PKCS#12")
            << "userPKCS12" << QByteArray("\x30\x82\x00\x05\x02\x01\x03\x00\xFF", 9) << false
            << "userPKCS12.p12";
        QTest::newRow("dialog") << "jpegPhoto" << png_bytes(3, 2) << true << "jpegPhoto";
    }
    void save_writes_the_raw_bytes() {
        QFETCH(QString, attribute);
        QFETCH(QByteArray, data);
        QFETCH(bool, from_dialog);
        QFETCH(QString, proposal);
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("out.dat"));
        ScriptedPrompts scripted;
        PromptsOverride override_prompts(scripted);
        // Queued before the click, which returns only once the save is finished.
        scripted.answer_text(path);

        BinaryPreviewWidget preview(attribute, data);
        if (from_dialog)
            preview.create_detail_dialog()
                ->findChild<QPushButton*>(QStringLiteral("binary_dialog_save_button"))
                ->click();
        else
            preview.findChild<QPushButton*>(QStringLiteral("binary_save_button"))->click();

        QCOMPARE(read_file(path), data);
        // Exactly two prompts: the question for the file and the confirmation with its path.
        QCOMPARE(scripted.calls.size(), 2);
        QCOMPARE(scripted.calls.at(0).kind, QStringLiteral("get_save_file"));
        QCOMPARE(scripted.calls.at(0).title, QStringLiteral("Binärdaten speichern"));
        QCOMPARE(scripted.calls.at(0).text, proposal);
        QCOMPARE(scripted.calls.at(1).kind, QStringLiteral("information"));
        QCOMPARE(scripted.calls.at(1).title, QStringLiteral("Gespeichert"));
        QCOMPARE(scripted.calls.at(1).text, QStringLiteral("Datei gespeichert:\n%1").arg(path));
    }

    void save_cancelled_writes_nothing() {
        QTemporaryDir dir;
        ScriptedPrompts scripted;
        PromptsOverride override_prompts(scripted);
        // No value means that the user cancelled the file dialog. Then nothing may follow, neither
        // a message nor a file.
        scripted.answer_text(std::nullopt);
        BinaryPreviewWidget preview(QStringLiteral("customBlob"), QByteArray(200, 'x'));
        preview.save_to_file();
        QCOMPARE(scripted.calls.size(), 1);
        QVERIFY(QDir(dir.path()).isEmpty());
    }

    void save_failure_is_reported() {
        QTemporaryDir dir;
        // The parent directory doesn't exist, so opening the file fails.
        const QString path = dir.filePath(QStringLiteral("fehlt/out.bin"));
        ScriptedPrompts scripted;
        PromptsOverride override_prompts(scripted);
        scripted.answer_text(path);
        // Has to be set before the save. It keeps the expected log line out of the output and also
        // fails the test if that line isn't written.
        QTest::ignoreMessage(QtCriticalMsg,
                             QRegularExpression(QStringLiteral("^Fehler beim Speichern von ")));
        BinaryPreviewWidget preview(QStringLiteral("customBlob"), QByteArray(200, 'x'));
        preview.save_to_file();
        QCOMPARE(scripted.calls.size(), 2);
        QCOMPARE(scripted.calls.at(1).kind, QStringLiteral("critical"));
        QCOMPARE(scripted.calls.at(1).title, QStringLiteral("Fehler"));
        QVERIFY2(scripted.calls.at(1).text.startsWith(QStringLiteral("Fehler beim Speichern:\n")),
                 qPrintable(scripted.calls.at(1).text));
        // The message must be longer than its fixed beginning, so a cause is given after it.
        QVERIFY(scripted.calls.at(1).text.size() > QStringLiteral("Fehler beim Speichern:\n").size());
    }

    void base64_copy() {
        ScriptedPrompts scripted;
        PromptsOverride override_prompts(scripted);
        const QByteArray data = all_byte_values();
        BinaryDetailDialog dialog(QStringLiteral("customBlob"), data, BinaryDataType::Unknown);
        dialog.findChild<QPushButton*>(QStringLiteral("binary_dialog_copy_button"))->click();
        QCOMPARE(QApplication::clipboard()->text(), QString::fromLatin1(data.toBase64()));
        // Decoding the clipboard text again shows that the way through QString loses nothing, NUL
        // and high bytes included.
        QCOMPARE(QByteArray::fromBase64(QApplication::clipboard()->text().toLatin1()), data);
        QCOMPARE(scripted.calls.size(), 1);
        QCOMPARE(scripted.calls.at(0).title, QStringLiteral("Kopiert"));
        QCOMPARE(scripted.calls.at(0).text,
                 QStringLiteral("Base64-kodierte Daten in die Zwischenablage kopiert."));
    }
};

// Creates the QApplication that widgets, pixmaps and the clipboard need. The .moc include below is
// required because the Q_OBJECT class is declared in a source file.
QTEST_MAIN(TestBinaryViewer)
#include "test_binary_viewer.moc"
