// Round trips against a real slapd: a subtree with photos, certificates, multi-valued, non-ASCII
// values, trailing blanks and line breaks is exported, the suffix emptied, the file applied by
// ldapadd or by Quorvia's internal import, and ldapsearch shows the same entries as before. The
// CSV export is read back by python3's csv module.

#include "ldap/client.h"
#include "ldap/entry_export.h"
#include "ldap/ldif_import.h"

#include "support/slapd_fixture.h"
#include "support/test_certificates.h"
#include "support/test_env.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QStandardPaths>

#include <algorithm>
#include <memory>

namespace {
// The subtree that init() builds anew and the tests export; the second DN is its entry with the
// difficult values.
const QString EXPORT_BASE = QStringLiteral("ou=export,dc=example,dc=org");
const QString RT1 = QStringLiteral("uid=rt1,ou=export,dc=example,dc=org");

// Base64 is plain ASCII, so the result can be joined into a QString of LDIF without any byte being
// changed by a text conversion.
QString b64(const QByteArray& bytes) {
    return QString::fromLatin1(bytes.toBase64());
}

// The length of 17 is needed because of the zero bytes inside the literal. As 37 is odd, i * 37
// runs through all 256 byte values within the first 256 steps; with 317 bytes in total the value
// also fills several folded lines.
QByteArray photo() {
    QByteArray bytes("\xff\xd8\xff\xe0\x00\x10JFIF\x00\x01\x80\x81\n\r ", 17);
    for (int i = 0; i < 300; ++i)
        bytes.append(char(i * 37));
    return bytes;
}
} // namespace

// dump() is the measure: it is taken before the export and again after the import, and both must
// be equal. It reads through ldapsearch, so an error in the client's own reading cannot hide
// itself.
class TestLdifRoundtrip : public QObject {
    Q_OBJECT

private:
    SlapdFixture m_slapd;
    std::unique_ptr<TempHome> m_home;
    std::unique_ptr<LDAPClient> m_client;
    QTemporaryDir m_dir;

    // The subtree as ldapsearch shows it (as stored: referral objects as entries, aliases not
    // followed): records sorted, lines within a record sorted, unwrapped.
    QStringList dump() {
        QProcess search;
        search.setStandardInputFile(QProcess::nullDevice());
        // -M returns referral objects as ordinary entries, "-a never" leaves aliases alone, and
        // the unwrapped output keeps each value on one line, which the sorting needs. "*" asks for
        // user attributes only: operational ones such as entryUUID are set anew on import and
        // would never match.
        search.start(QStandardPaths::findExecutable("ldapsearch"),
                     {"-x", "-LLL", "-M", "-a", "never", "-o", "ldif-wrap=no", "-H", m_slapd.ldap_uri(), "-D",
                      SlapdFixture::ADMIN_DN, "-w", SlapdFixture::ADMIN_PASSWORD, "-b", EXPORT_BASE, "*"});
        // Exit code 32 is noSuchObject. After the suffix has been emptied this is the expected
        // answer, so it gives an empty list instead of an error.
        if (search.waitForFinished(30000) && search.exitCode() == 32) // the base is gone
            return {};
        // Ends the test program, because an empty or partial list returned here could pass for a
        // tree that was really emptied.
        if (search.exitStatus() != QProcess::NormalExit || search.exitCode() != 0)
            qFatal("ldapsearch failed: %s", search.readAllStandardError().constData());
        QStringList records;
        for (const QString& record :
             QString::fromUtf8(search.readAllStandardOutput()).split("\n\n", Qt::SkipEmptyParts)) {
            QStringList lines = record.trimmed().split('\n');
            // The first line is the dn and stays in front; the rest is sorted because the server
            // may return attributes and values in another order after the import.
            std::sort(lines.begin() + 1, lines.end());
            records.append(lines.join('\n'));
        }
        std::sort(records.begin(), records.end());
        return records;
    }

    // Gives true only for a normal end with exit code 0. Output and error text arrive together in
    // *output, which callers show when the import fails.
    bool ldapadd(const QString& file, QString* output) {
        QProcess add;
        add.setStandardInputFile(QProcess::nullDevice());
        add.setProcessChannelMode(QProcess::MergedChannels);
        add.start(QStandardPaths::findExecutable("ldapadd"),
                  {"-x", "-H", m_slapd.ldap_uri(), "-D", SlapdFixture::ADMIN_DN, "-w",
                   SlapdFixture::ADMIN_PASSWORD, "-f", file});
        add.waitForFinished(60000);
        *output = QString::fromUtf8(add.readAll());
        return add.exitStatus() == QProcess::NormalExit && add.exitCode() == 0;
    }

private slots:
    void initTestCase() {
        m_home = std::make_unique<TempHome>();
        QUORVIA_REQUIRE_SLAPD(m_slapd);
        // The parameters name the address of the started server, so the client comes after it.
        m_client = std::make_unique<LDAPClient>(m_slapd.admin_params());
    }
    void cleanupTestCase() {
        m_client.reset();
        m_slapd.stop();
    }
    // Rebuilds the exported subtree for each data row, since the tests empty the whole suffix.
    void init() {
        QVERIFY2(m_slapd.reset_data(), qPrintable(m_slapd.error()));
        // 133 characters but 134 bytes, as the ü takes two in UTF-8: long enough to be folded, and
        // with bytes and characters not in step.
        const QString long_value = QString(30, 'x') + QString::fromUtf8(" ü ") + QString(100, 'y');
        // Five entries, parents before children, because ldapadd adds them in the order of the
        // file. The descriptions collect what LDIF cannot hold as plain text: trailing and leading
        // blanks, line breaks, a colon or "<" at the start, non-ASCII. The group's DN has an
        // escaped comma (\2C), and its member value makes the server give rt1 a memberOf.
        const QString ldif =
            "dn: " + EXPORT_BASE + "\nobjectClass: organizationalUnit\nou: export\n\n" + "dn: " + RT1 +
            "\nobjectClass: inetOrgPerson\nuid: rt1\ncn:: " +
            b64(QString::fromUtf8("Jürgen Müller").toUtf8()) +
            "\ncn: J. Mueller\nsn:: " + b64(QString::fromUtf8("Müller").toUtf8()) +
            "\ndescription:: " + b64("ends with blanks  ") +
            "\ndescription:: " + b64("line one\nline two\r\n") + "\ndescription:: " + b64(":colon") +
            "\ndescription:: " + b64("<angle") + "\ndescription:: " + b64(" leading") +
            "\ndescription:: " + b64(long_value.toUtf8()) +
            "\ndescription:: " + b64(QString::fromUtf8("日本語 ✓").toUtf8()) +
            "\njpegPhoto:: " + b64(photo()) +
            "\nuserCertificate;binary:: " + b64(make_test_certificate().der) +
            "\nmail: a@example.org\nmail: b@example.org\n"
            "userPassword: secret\n\n"
            "dn: cn=Grüppe \\2C Eins,ou=export,dc=example,dc=org\nobjectClass: groupOfNames\ncn:: " +
            b64(QString::fromUtf8("Grüppe , Eins").toUtf8()) + "\nmember: " + RT1 + "\n\n" +
            "dn: ou=sub,ou=export,dc=example,dc=org\nobjectClass: organizationalUnit\nou: sub\n\n" +
            "dn: uid=deep,ou=sub,ou=export,dc=example,dc=org\nobjectClass: inetOrgPerson\nuid: deep\ncn: "
            "Deep\nsn: D\n";
        QVERIFY2(m_slapd.ldap_add(ldif), qPrintable(m_slapd.error()));
        if (!m_client->is_connected())
            m_client->reconnect();
    }

    void export_then_import_gives_the_same_entries_data() {
        QTest::addColumn<bool>("base64");
        QTest::addColumn<bool>("fold");
        QTest::addColumn<bool>("changetype");
        QTest::addColumn<bool>("with_ldapadd");
        // Three option sets for each of the two importers, six rows in all. With Base64 off the
        // photo and the line breaks must still survive, so the comparison at the end is the same
        // for every row.
        for (const bool ldapadd : {true, false}) {
            const char* path = ldapadd ? "ldapadd" : "internal";
            QTest::addRow("%s, defaults", path) << true << true << false << ldapadd;
            QTest::addRow("%s, Base64 off, no folding, changetype", path)
                << false << false << true << ldapadd;
            QTest::addRow("%s, Base64 off, folding", path) << false << true << false << ldapadd;
        }
    }

    // Takes a dump, exports, empties the suffix, imports the file by the row's path and compares a
    // second dump with the first.
    void export_then_import_gives_the_same_entries() {
        QFETCH(bool, base64);
        QFETCH(bool, fold);
        QFETCH(bool, changetype);
        QFETCH(bool, with_ldapadd);
        const QStringList before = dump();
        // The base, rt1, the group, ou=sub and the entry below it.
        QCOMPARE(before.size(), 5);
        // Makes sure that the server does supply memberOf; otherwise its absence from the export
        // below would show nothing.
        QVERIFY(m_client->get_entry(RT1, std::nullopt, false)->attributes.contains("memberOf"));

        LdifExportOptions options;
        options.write.base64 = base64;
        options.write.fold = fold;
        options.write.changetype_add = changetype;
        options.base_dn_comment = EXPORT_BASE;
        const QString file = m_dir.filePath("export.ldif");
        QCOMPARE(export_subtree_ldif(*m_client, EXPORT_BASE, options, file), qsizetype(5));
        const QByteArray text = read_file(file);
        QVERIFY(text.startsWith("version: 1\n\n# LDIF Export - "));
        QVERIFY(text.contains(QString::fromUtf8("# Anzahl Einträge: 5\n# Basis-DN: ").toUtf8()));
        // The server maintains these attributes itself, so they do not belong in a file meant for
        // import. The line break before and the colon after the name make sure that an attribute
        // line is matched and not some text within a value.
        for (const char* left_out :
             {"memberOf", "entryDN", "entryUUID", "creatorsName", "structuralObjectClass", "pwdChangedTime",
              "contextCSN", "createTimestamp"})
            QVERIFY2(!text.contains("\n" + QByteArray(left_out) + ":"), left_out);
        // Parents first.
        QVERIFY(text.indexOf("dn: ou=sub,") < text.indexOf("dn: uid=deep,"));

        // Empties everything below the suffix, and the check after it proves this, so whatever the
        // last dump shows can only come from the import.
        QVERIFY(m_slapd.delete_below(SlapdFixture::BASE_DN));
        QCOMPARE(dump(), QStringList());
        if (with_ldapadd) {
            QString output;
            QVERIFY2(ldapadd(file, &output), qPrintable(output));
        } else {
            LdifImporter importer(*m_client);
            // ldapadd already covers the command line tools in the other rows; this one forces the
            // client's own writes.
            importer.use_command = false;
            const auto [ok, message] = importer.import_ldif(file);
            QVERIFY2(ok, qPrintable(message));
            QCOMPARE(message.count(QStringLiteral(": hinzugefügt")), 5);
        }
        QCOMPARE(dump(), before);
    }

    // Aliases and referral objects are entries of their own: the export holds them as they are
    // stored (not the alias's target a second time, not a reference in place of the referral
    // object), and ldapadd brings them back.
    void aliases_and_referral_objects_are_exported_whole() {
        const QString alias = "cn=rt1-alias," + EXPORT_BASE;
        const QString referral = "ou=remote," + EXPORT_BASE;
        // extensibleObject is added because alias and referral alone do not allow the naming
        // attributes cn and ou.
        QVERIFY2(m_slapd.ldap_add("dn: " + alias +
                                  "\nobjectClass: alias\nobjectClass: extensibleObject\ncn: rt1-alias\n"
                                  "aliasedObjectName: " +
                                  RT1 + "\n\ndn: " + referral +
                                  "\nobjectClass: referral\nobjectClass: extensibleObject\nou: remote\n"
                                  "ref: ldap://other.example.org/ou=remote,dc=example,dc=org\n"),
                 qPrintable(m_slapd.error()));
        const QStringList before = dump();
        // The five entries from init() plus the alias and the referral object.
        QCOMPARE(before.size(), 7);
        const QString file = m_dir.filePath("links.ldif");
        QCOMPARE(export_subtree_ldif(*m_client, EXPORT_BASE, LdifExportOptions{}, file), qsizetype(7));
        const QByteArray text = read_file(file);
        // An export that followed the alias would write rt1 a second time. The line break after
        // the DN keeps longer lines from being counted.
        QCOMPARE(text.count(QByteArray("\ndn: ") + RT1.toUtf8() + "\n"), qsizetype(1));
        QVERIFY(text.contains("\ndn: " + alias.toUtf8() + "\n"));
        QVERIFY(text.contains("\naliasedObjectName: " + RT1.toUtf8() + "\n"));
        QVERIFY(text.contains("\nref: ldap://other.example.org/ou=remote,dc=example,dc=org\n"));

        QVERIFY(m_slapd.delete_below(SlapdFixture::BASE_DN));
        QString output;
        QVERIFY2(ldapadd(file, &output), qPrintable(output));
        QCOMPARE(dump(), before);
    }

    // With the option set, the attributes that the default export leaves out have to appear, while
    // the number of entries stays at five.
    void operational_attributes_on_request() {
        LdifExportOptions options;
        options.include_operational = true;
        const QString file = m_dir.filePath("with-operational.ldif");
        QCOMPARE(export_subtree_ldif(*m_client, EXPORT_BASE, options, file), qsizetype(5));
        const QByteArray text = read_file(file);
        for (const char* kept : {"\nentryUUID: ", "\ncreateTimestamp: ", "\nentryCSN: "})
            QVERIFY2(text.contains(kept), kept);
    }

    // The quoting mode travels through the table as an int and is cast back to the enum in the
    // test.
    void csv_reads_back_cell_for_cell_data() {
        QTest::addColumn<QChar>("delimiter");
        QTest::addColumn<int>("quoting");
        QTest::newRow("semicolon, as needed") << QChar(';') << int(CsvWriter::Quoting::Minimal);
        QTest::newRow("comma, all") << QChar(',') << int(CsvWriter::Quoting::All);
        QTest::newRow("tab, as needed") << QChar('\t') << int(CsvWriter::Quoting::Minimal);
    }

    // Writes the entries as CSV and lets Python's csv module read them, so quoting and line breaks
    // inside cells are judged by an independent parser.
    void csv_reads_back_cell_for_cell() {
        QFETCH(QChar, delimiter);
        QFETCH(int, quoting);
        QUORVIA_REQUIRE_COMPONENT(QFile::exists("/usr/bin/python3"), "python3");
        const QList<EntryRecord> entries =
            m_client->search(EXPORT_BASE, "(objectClass=*)", std::nullopt, "subtree");
        CsvExportOptions options;
        // The blank after "dn," must not become part of the column name, as the header check
        // shows. Mail is there beside mail to see that it stays a column of its own.
        options.columns = QStringLiteral("dn, cn,description,mail,Mail,jpegPhoto");
        options.csv.delimiter = delimiter;
        options.csv.quoting = CsvWriter::Quoting(quoting);
        const QString file = m_dir.filePath("export.csv");
        write_file(file, csv_document(entries, options));

        QProcess python;
        // newline='' hands line breaks inside quoted cells to the csv module unchanged. json.dumps
        // escapes non-ASCII characters, so the encoding of Python's standard output plays no part.
        python.start("/usr/bin/python3",
                     {"-c",
                      "import csv, json, sys\n"
                      "with open(sys.argv[1], newline='', encoding='utf-8') as f:\n"
                      "    print(json.dumps(list(csv.reader(f, delimiter=sys.argv[2]))))\n",
                      file, QString(delimiter)});
        QVERIFY(python.waitForFinished(30000));
        const QJsonArray rows = QJsonDocument::fromJson(python.readAllStandardOutput()).array();
        // One row per entry plus the header; a line break taken for the end of a row would raise
        // the number.
        QCOMPARE(rows.size(), entries.size() + 1);
        QCOMPARE(rows[0].toArray().toVariantList(),
                 (QVariantList{"dn", "cn", "description", "mail", "Mail", "jpegPhoto"}));
        for (int i = 0; i < entries.size(); ++i) {
            const EntryRecord& entry = entries[i];
            // Row 0 is the header, so entry i is found in row i + 1, in the order of the search
            // result.
            const QJsonArray row = rows[i + 1].toArray();
            QCOMPARE(row[0].toString(), entry.dn);
            // Several values share one cell, joined by "|": rt1 has two cn values and so one "|"
            // between them.
            QCOMPARE(row[1].toString(), entry.attributes.texts("cn").join('|'));
            QCOMPARE(row[2].toString(), entry.attributes.texts("description").join('|'));
            QCOMPARE(row[3].toString(), entry.attributes.texts("mail").join('|'));
            QCOMPARE(row[4].toString(), QString()); // names are case-sensitive
            // Only rt1 has a photo. Its cell holds Base64, and decoding it has to give back
            // exactly the bytes that were stored.
            if (entry.dn == RT1)
                QCOMPARE(QByteArray::fromBase64(row[5].toString().toLatin1()), photo());
        }
    }
};

// Needs no display, as it creates a QCoreApplication and no widgets.
QTEST_GUILESS_MAIN(TestLdifRoundtrip)
#include "test_ldif_roundtrip.moc"
