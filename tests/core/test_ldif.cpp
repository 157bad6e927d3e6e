// The LDIF reader and writer: every RFC 2849 form the reader accepts, every malformed input with
// the line it names, and the writer's rules for plain, folded and Base64 lines.

#include "ldap/ldif.h"

#include <QTest>

using namespace ldif;

// Lets LdapValue be a column type in the data tables and be fetched by QFETCH.
Q_DECLARE_METATYPE(LdapValue)

class TestLdif : public QObject {
    Q_OBJECT

private slots:
    // Each row holds exactly one record and names one attribute of it, which reads_forms looks up.
    void reads_forms_data() {
        QTest::addColumn<QByteArray>("input");
        QTest::addColumn<QString>("dn");
        QTest::addColumn<QString>("attribute");
        QTest::addColumn<LdapValue>("value");

        QTest::newRow("lf") << QByteArray("dn: cn=a,dc=x\nobjectClass: top\ncn: a\n") << "cn=a,dc=x"
                            << "cn" << LdapValue("a");
        QTest::newRow("crlf") << QByteArray("dn: cn=a,dc=x\r\nobjectClass: top\r\ncn: a\r\n") << "cn=a,dc=x"
                              << "cn" << LdapValue("a");
        QTest::newRow("version ignored") << QByteArray("version: 1\n\ndn: cn=a,dc=x\ncn: a\n") << "cn=a,dc=x"
                                         << "cn" << LdapValue("a");
        // The single blank after a line break marks the fold and is dropped; further blanks belong
        // to the value. So "one", " two" and "three" join to "one twothree".
        QTest::newRow("folded value")
            << QByteArray("dn: cn=a,dc=x\ndescription: one\n  two\n three\n") << "cn=a,dc=x"
            << "description" << LdapValue("one twothree");
        // Unfolding has to come before the DN is interpreted: "dc=ex" and "ample" form one
        // component.
        QTest::newRow("folded dn") << QByteArray("dn: cn=a,dc=ex\n ample\ncn: a\n") << "cn=a,dc=example"
                                   << "cn" << LdapValue("a");
        QTest::newRow("trailing blanks kept")
            << QByteArray("dn: cn=a,dc=x\ndescription: kept  \n") << "cn=a,dc=x"
            << "description" << LdapValue("kept  ");
        // The double colon marks Base64, and it works for the dn line just as for an attribute.
        QTest::newRow("base64 utf8") << QByteArray("dn:: Y249SsO8cmdlbixkYz14\ncn:: SsO8cmdlbg==\n")
                                     << QString::fromUtf8("cn=Jürgen,dc=x") << "cn"
                                     << LdapValue(QString::fromUtf8("Jürgen"));
        // The length is given because the last byte is zero and would otherwise be lost as the end
        // of the literal. These bytes are not UTF-8, so the value has to survive as raw bytes.
        QTest::newRow("base64 bytes") << QByteArray("dn: cn=a,dc=x\njpegPhoto:: /9j/AA==\n") << "cn=a,dc=x"
                                      << "jpegPhoto" << LdapValue(QByteArray("\xff\xd8\xff\x00", 4));
        QTest::newRow("base64 line break") << QByteArray("dn: cn=a,dc=x\ndescription:: YQpi\n") << "cn=a,dc=x"
                                           << "description" << LdapValue("a\nb");
        QTest::newRow("empty value") << QByteArray("dn: cn=a,dc=x\ndescription:\n") << "cn=a,dc=x"
                                     << "description" << LdapValue("");
        // The line " on" continues the comment above it and is dropped with it. A comment inside a
        // record does not end the record.
        QTest::newRow("comments, folded comment")
            << QByteArray("# head\n#  folded\n  on\ndn: cn=a,dc=x\n# inside\ncn: a\n") << "cn=a,dc=x"
            << "cn" << LdapValue("a");
        // The option after the semicolon stays part of the attribute name. The explicit length
        // keeps the leading zero byte, without which the expected value would be empty.
        QTest::newRow("option") << QByteArray("dn: cn=a,dc=x\nuserCertificate;binary:: AAE=\n") << "cn=a,dc=x"
                                << "userCertificate;binary" << LdapValue(QByteArray("\x00\x01", 2));
    }

    void reads_forms() {
        QFETCH(QByteArray, input);
        QFETCH(QString, dn);
        QFETCH(QString, attribute);
        QFETCH(LdapValue, value);
        // The size is checked before records[0] is used, and contains() before last(), because
        // last() must not be called on the empty list that value() returns for an unknown name.
        const QList<Record> records = parse(input);
        QCOMPARE(records.size(), 1);
        QCOMPARE(records[0].dn, dn);
        // No row has a changetype line, so this shows that "add" is the default.
        QCOMPARE(records[0].changetype, QStringLiteral("add"));
        QVERIFY(records[0].attributes.contains(attribute));
        // Bytes that happen to be UTF-8 become text; what reaches the server is the same.
        QCOMPARE(records[0].attributes.value(attribute).last().to_bytes(), value.to_bytes());
    }

    void splits_records_and_change_types() {
        // CRLF and LF records are mixed in one input, and the two blank lines after the first
        // record separate just like one. The last change of the modify record has no closing "-":
        // the blank line ends it as well.
        const QByteArray input = "version: 1\r\n\r\n"
                                 "dn: cn=a,dc=x\r\nobjectClass: top\r\ncn: a\r\ncn: b\r\n\r\n\r\n"
                                 "dn: cn=b,dc=x\nchangetype: modify\nadd: mail\nmail: m1\nmail: m2\n-\n"
                                 "delete: telephoneNumber\n-\nreplace: sn\nsn: S\n\n"
                                 "dn: cn=c,dc=x\nchangetype: delete\n\n"
                                 "dn: cn=d,dc=x\nchangetype: modrdn\nnewrdn: cn=e\ndeleteoldrdn: 0\n\n"
                                 "dn: cn=f,dc=x\ncontrol: 1.2.3 true\nchangetype: moddn\nnewrdn: cn=f\n"
                                 "deleteoldrdn: 1\nnewsuperior: ou=y,dc=x\n";
        const QList<Record> records = parse(input);
        QCOMPARE(records.size(), 5);
        QCOMPARE(records[0].attributes.value("cn"), (LdapValues{"a", "b"}));
        QCOMPARE(records[0].line, 3);
        QCOMPARE(records[1].changetype, QStringLiteral("modify"));
        QCOMPARE(records[1].changes.size(), 3);
        QCOMPARE(records[1].changes[0].operation, ChangeOperation::Add);
        QCOMPARE(records[1].changes[0].values, (LdapValues{"m1", "m2"}));
        QCOMPARE(records[1].changes[1].operation, ChangeOperation::Delete);
        // A delete without values is valid and gives an empty list; it is not mistaken for an
        // unfinished change.
        QVERIFY(records[1].changes[1].values.isEmpty());
        QCOMPARE(records[1].changes[2].operation, ChangeOperation::Replace);
        QCOMPARE(records[2].changetype, QStringLiteral("delete"));
        QCOMPARE(records[3].new_rdn, QStringLiteral("cn=e"));
        QVERIFY(!records[3].delete_old_rdn);
        // Without a newsuperior line the optional stays unset, which keeps "not given" apart from
        // an empty DN.
        QVERIFY(!records[3].new_superior);
        // The control line stands before changetype, and its text is kept as written, without
        // being split into its parts.
        QCOMPARE(records[4].controls, QStringList{"1.2.3 true"});
        QCOMPARE(records[4].new_superior.value_or(QString()), QStringLiteral("ou=y,dc=x"));
    }

    void names_the_malformed_line_data() {
        QTest::addColumn<QByteArray>("input");
        QTest::addColumn<int>("line");
        QTest::addColumn<QString>("text");

        QTest::newRow("url value") << QByteArray("dn: cn=a,dc=x\njpegPhoto:< file:///etc/passwd\n") << 2
                                   << "URL-Werte";
        QTest::newRow("no colon") << QByteArray("dn: cn=a,dc=x\ncn: a\n\ndn: cn=b,dc=x\ngarbage\n") << 5
                                  << "Doppelpunkt fehlt";
        QTest::newRow("bad base64") << QByteArray("dn: cn=a,dc=x\ncn:: !!!\n") << 2 << "Base64";
        // A DN is text and has to be valid UTF-8 once decoded, unlike an attribute value, which
        // may hold arbitrary bytes.
        QTest::newRow("dn not utf8") << QByteArray("dn:: Y249/w==\ncn: a\n") << 1 << "UTF-8";
        QTest::newRow("no dn first") << QByteArray("cn: a\n") << 1 << "dn:";
        // A version line counts just at the top. Further down it stands where a record has to
        // begin, so the message asks for "dn:".
        QTest::newRow("version after record")
            << QByteArray("dn: cn=a,dc=x\ncn: a\n\nversion: 1\n") << 4 << "dn:";
        QTest::newRow("version 2") << QByteArray("version: 2\n") << 1 << "LDIF-Version";
        QTest::newRow("continuation first") << QByteArray("\n cn: a\n") << 2 << "Fortsetzungszeile";
        QTest::newRow("unknown changetype")
            << QByteArray("dn: cn=a,dc=x\nchangetype: rename\n") << 2 << "Unbekannter changetype";
        QTest::newRow("modify value mismatch")
            << QByteArray("dn: cn=a,dc=x\nchangetype: modify\nadd: mail\nsn: x\n") << 4 << "\"-\"";
        QTest::newRow("modify without -") << QByteArray("dn: cn=a,dc=x\nchangetype: modify\nadd: mail\n"
                                                        "mail: a\nreplace: sn\nsn: b\n")
                                          << 5 << "\"-\"";
        QTest::newRow("delete with lines")
            << QByteArray("dn: cn=a,dc=x\nchangetype: delete\ncn: a\n") << 3 << "Unerwartete Zeile";
        // A line that is absent has no number of its own, so the error points to the record's dn
        // line.
        QTest::newRow("modrdn without deleteoldrdn")
            << QByteArray("dn: cn=a,dc=x\nchangetype: modrdn\nnewrdn: cn=b\n") << 1 << "deleteoldrdn";
        QTest::newRow("bad attribute name") << QByteArray("dn: cn=a,dc=x\nc n: a\n") << 2 << "Attributname";
        // A carriage return ends a line just together with a line feed; alone it counts as a
        // control character within the value.
        QTest::newRow("raw CR in value") << QByteArray("dn: cn=a,dc=x\ncn: a\rb\n") << 2 << "Steuerzeichen";
        QTest::newRow("add without attributes") << QByteArray("dn: cn=a,dc=x\n\n") << 1 << "ohne Attribute";
        QTest::newRow("separator in add") << QByteArray("dn: cn=a,dc=x\ncn: a\n-\n") << 3 << "\"-\"";
    }

    void names_the_malformed_line() {
        QFETCH(QByteArray, input);
        QFETCH(int, line);
        QFETCH(QString, text);
        try {
            parse(input);
            // Reached just when parse accepts the input. An exception of another type is not
            // caught here and fails the test as well.
            QFAIL("no parse error");
        } catch (const ParseError& error) {
            QCOMPARE(error.line, line);
            // The line number is stored in the error and also starts its message, and the two have
            // to agree.
            QVERIFY2(error.message().startsWith(QStringLiteral("Zeile %1: ").arg(line)),
                     qPrintable(error.message()));
            QVERIFY2(error.message().contains(text), qPrintable(error.message()));
        }
    }

    void base64_rule_data() {
        QTest::addColumn<QByteArray>("value");
        QTest::addColumn<bool>("with_base64");    // "Binärdaten Base64-kodieren" ticked
        QTest::addColumn<bool>("without_base64"); // unticked

        QTest::newRow("plain") << QByteArray("Anna Smith") << false << false;
        QTest::newRow("empty") << QByteArray() << false << false;
        QTest::newRow("trailing blank") << QByteArray("a ") << false << false;
        QTest::newRow("leading blank") << QByteArray(" a") << true << true;
        QTest::newRow("leading colon") << QByteArray(":a") << true << true;
        QTest::newRow("leading <") << QByteArray("<a") << true << true;
        QTest::newRow("inner colon") << QByteArray("a:b") << false << false;
        // The one row where the option matters: valid UTF-8 beyond ASCII may go out as it is when
        // Base64 is off. The rows that are true twice could not be written as a plain line,
        // whatever the user chose.
        QTest::newRow("umlaut") << QString::fromUtf8("Jürgen").toUtf8() << true << false;
        QTest::newRow("line break") << QByteArray("a\nb") << true << true;
        QTest::newRow("CR") << QByteArray("a\rb") << true << true;
        QTest::newRow("tab") << QByteArray("a\tb") << true << true;
        QTest::newRow("DEL") << QByteArray("a\x7f") << true << true;
        // A lone 0xFC byte is not valid UTF-8, so it needs Base64 even with the option off.
        QTest::newRow("latin1 bytes") << QByteArray("J\xfcrgen") << true << true;
        QTest::newRow("line separator U+2028") << QString(QChar(0x2028)).toUtf8() << true << true;
        QTest::newRow("C1 control U+0085") << QString(QChar(0x85)).toUtf8() << true << true;
    }

    void base64_rule() {
        QFETCH(QByteArray, value);
        QFETCH(bool, with_base64);
        QFETCH(bool, without_base64);
        WriteOptions on;
        WriteOptions off;
        off.base64 = false;
        QCOMPARE(needs_base64(value, on), with_base64);
        QCOMPARE(needs_base64(value, off), without_base64);
        // Whatever the writer chose, the reader gives the same bytes back.
        for (const WriteOptions& options : {on, off}) {
            // value_line gives a bare attribute line, so a dn line is put in front to make a
            // record the reader accepts.
            const QByteArray text = "dn: cn=a\n" + value_line("description", value, options);
            const QList<Record> records = parse(text);
            QCOMPARE(records[0].attributes.value("description").first().to_bytes(), value);
        }
    }

    void folds_long_values() {
        WriteOptions options;
        // With the name "d", the first line takes 60 characters of the value, so the 61st moves to
        // a continuation line behind one blank.
        const QByteArray v61(61, 'x');
        QCOMPARE(value_line("d", v61, options), "d: " + QByteArray(60, 'x') + "\n x\n");
        const QByteArray v135(135, 'y');
        const QList<QByteArray> lines = value_line("d", v135, options).split('\n');
        QCOMPARE(lines.size(), 3); // two lines and the end
        // A continuation line holds the blank and 75 characters. 60 + 75 = 135, so this value
        // fills both lines exactly and must not cause an empty third one; the third item of the
        // split is just what follows the last line feed.
        QCOMPARE(lines[1].size(), 76);
        options.fold = false;
        QCOMPARE(value_line("d", v135, options), "d: " + v135 + "\n");
        // Folding never splits a character; Base64 lines are never folded.
        options.fold = true;
        options.base64 = false;
        // 70 umlauts take 140 bytes. The break comes after 60 of them, which are 120 bytes, so the
        // limit counts characters and not bytes.
        const QByteArray umlauts = QString(70, QChar(0xfc)).toUtf8();
        const QByteArray folded = value_line("d", umlauts, options);
        QCOMPARE(folded, "d: " + QString(60, QChar(0xfc)).toUtf8() + "\n " +
                             QString(10, QChar(0xfc)).toUtf8() + "\n");
        QCOMPARE(parse("dn: cn=a\n" + folded)[0].attributes.value("d").first().to_bytes(), umlauts);
        options.base64 = true;
        // The one line feed is the end of the line, although folding is still switched on.
        QCOMPARE(value_line("d", umlauts, options).count('\n'), 1);
    }

    void writes_entries() {
        EntryRecord entry{QString::fromUtf8("cn=Jürgen,dc=x"),
                          {{"sn", {"S"}},
                           {"objectClass", {"top", "person"}},
                           {"cn", {QString::fromUtf8("Jürgen")}},
                           {"flag", {true}}}};
        WriteOptions options;
        options.changetype_add = true;
        // Attributes come out sorted by name although sn was given first, while the values of one
        // attribute keep their order: top before person. The boolean becomes TRUE, the DN follows
        // the same Base64 rule as the values, and a blank line closes the entry.
        QCOMPARE(entry_text(entry, options),
                 QByteArray("dn:: Y249SsO8cmdlbixkYz14\nchangetype: add\ncn:: SsO8cmdlbg==\nflag: TRUE\n"
                            "objectClass: top\nobjectClass: person\nsn: S\n\n"));
        options.base64 = false;
        options.changetype_add = false;
        QVERIFY(entry_text(entry, options)
                    .startsWith(QString::fromUtf8("dn: cn=Jürgen,dc=x\ncn: Jürgen\n").toUtf8()));
    }

    // An attribute that sorts first and is named like a keyword must read back as an attribute
    // of an entry, not as the record's change type or a control.
    void keyword_named_attribute_stays_an_attribute_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("changetype_line");
        // The third column says whether the writer has to add "changetype: add" by itself. Without
        // that line, "changetype: delete" right after the dn would read as a deletion of the
        // entry.
        QTest::newRow("changetype") << "changetype" << true;
        QTest::newRow("changeType (changelog schema)") << "changeType" << true;
        QTest::newRow("control") << "control" << true;
        QTest::newRow("ordinary first attribute") << "cn" << false;
    }
    void keyword_named_attribute_stays_an_attribute() {
        QFETCH(QString, name);
        QFETCH(bool, changetype_line);
        // The keyword attribute is listed second but sorts before objectClass, so it lands
        // directly below the dn line, the position where the reader looks for keywords.
        const EntryRecord entry{"cn=c,dc=x", {{"objectClass", {"changeLogEntry"}}, {name, {"delete"}}}};
        // Default options do not ask for a changetype line, as the "cn" row shows, so its presence
        // in the other rows comes from the attribute name alone.
        const QByteArray text = entry_text(entry, WriteOptions());
        QCOMPARE(text.startsWith("dn: cn=c,dc=x\nchangetype: add\n"), changetype_line);
        const QList<Record> records = parse(text);
        QCOMPARE(records.size(), 1);
        QCOMPARE(records[0].changetype, QStringLiteral("add"));
        // If "control: delete" were taken as a control, it would appear here and be missing from
        // the attributes.
        QVERIFY(records[0].controls.isEmpty());
        QCOMPARE(records[0].attributes.value(name), LdapValues{LdapValue(QStringLiteral("delete"))});
        QCOMPARE(records[0].attributes.value("objectClass"),
                 LdapValues{LdapValue(QStringLiteral("changeLogEntry"))});
    }
};

QTEST_GUILESS_MAIN(TestLdif)
#include "test_ldif.moc"
