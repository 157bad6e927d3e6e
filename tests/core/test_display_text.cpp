/*
 * Checks two helpers that prepare text for display. One replaces each control character with a
 * backslash and two uppercase hex digits per UTF-8 byte, and can leave line feeds alone; the other
 * groups the digits of a number in threes with dots.
 */
#include "utils/display_text.h"
#include "utils/number_format.h"

#include <QTest>

class TestDisplayText : public QObject {
    Q_OBJECT

private slots:
    void control_characters_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("keep_line_feeds");
        QTest::addColumn<QString>("shown");
        QTest::newRow("plain stays") << "cn=Grüße,dc=x" << false << "cn=Grüße,dc=x";
        QTest::newRow("CR") << "cn=a\rb" << false << "cn=a\\0Db";
        QTest::newRow("LF in a DN") << "cn=a\nb" << false << "cn=a\\0Ab";
        // The flag spares the line feed alone; the carriage return behind it is still escaped.
        QTest::newRow("LF kept in a value") << "a\nb\rc" << true << "a\nb\\0Dc";
        QTest::newRow("tab, escape, DEL") << "\t\x1b\x7f" << false << "\\09\\1B\\7F";
        // U+0085 takes two bytes in UTF-8 and U+2028 three, so one character gives several
        // escapes.
        QTest::newRow("C1 and line separator as UTF-8 bytes")
            << QStringLiteral("a\u0085b\u2028") << false << "a\\C2\\85b\\E2\\80\\A8";
        // Built from a QChar because a "\0" literal would give an empty string.
        QTest::newRow("NUL") << QString(QChar(0)) << false << "\\00";
    }
    void control_characters() {
        QFETCH(QString, text);
        QFETCH(bool, keep_line_feeds);
        QFETCH(QString, shown);
        QCOMPARE(visible_control_characters(text, keep_line_feeds), shown);
    }

    void german_numbers() {
        QCOMPARE(german_number(0), QStringLiteral("0"));
        QCOMPARE(german_number(999), QStringLiteral("999"));
        QCOMPARE(german_number(1717), QStringLiteral("1.717"));
        QCOMPARE(german_number(1048576), QStringLiteral("1.048.576"));
        QCOMPARE(german_number(-20000), QStringLiteral("-20.000"));
    }
};

QTEST_GUILESS_MAIN(TestDisplayText)
#include "test_display_text.moc"
