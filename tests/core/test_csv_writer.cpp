// The CSV writer: its quoting rules, and that a standard CSV reader (python3's csv module) reads
// back exactly the cells that were written.

#include "utils/csv_writer.h"

#include "support/test_env.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QStandardPaths>
#include <QTest>

namespace {
// The presence check and the process start share this absolute path, so the interpreter found by
// the check is the one that later runs, whatever PATH holds.
const QString PYTHON = QStringLiteral("/usr/bin/python3");

// Reads the CSV with python3's csv module and returns the rows.
// A reader that takes a byte order mark off (utf-8-sig), as spreadsheets do, reads the spreadsheet
// form; a plain UTF-8 reader would see the mark as part of the first cell.
QList<QStringList> read_back(const QByteArray& csv, QChar delimiter, const QString& encoding = QStringLiteral("utf-8")) {
    QTemporaryDir dir;
    write_file(dir.filePath("in.csv"), csv);
    QProcess python;
    // After "-c", sys.argv[1] is the file, [2] the delimiter and [3] the encoding. newline=''
    // hands line ends to the csv module untouched; without it "crlf\r\nend" would come back with a
    // plain line feed. json.dumps escapes everything outside ASCII, so the output does not depend
    // on the console encoding.
    python.start(PYTHON,
                 {QStringLiteral("-c"),
                  QStringLiteral("import csv, json, sys\n"
                                 "with open(sys.argv[1], newline='', encoding=sys.argv[3]) as f:\n"
                                 "    print(json.dumps(list(csv.reader(f, delimiter=sys.argv[2]))))\n"),
                  dir.filePath("in.csv"), QString(delimiter), encoding});
    // waitForFinished is also false when python could not be started. qFatal ends the whole test
    // program, so a caller never gets an empty list that stands for a failed run.
    if (!python.waitForFinished(30000) || python.exitCode() != 0)
        qFatal("python3 failed: %s", python.readAllStandardError().constData());
    QList<QStringList> rows;
    for (const QJsonValue& row : QJsonDocument::fromJson(python.readAllStandardOutput()).array()) {
        QStringList cells;
        for (const QJsonValue& cell : row.toArray())
            cells.append(cell.toString());
        rows.append(cells);
    }
    return rows;
}
} // namespace

class TestCsvWriter : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { QUORVIA_REQUIRE_COMPONENT(QFile::exists(PYTHON), "python3"); }

    void reads_back_data() {
        QTest::addColumn<QChar>("delimiter");
        QTest::addColumn<int>("quoting");
        // Three delimiters times two quoting modes give six rows. The mode travels as an int and
        // is cast back in reads_back.
        for (const QChar delimiter : {QChar(';'), QChar(','), QChar('\t')})
            for (const int quoting : {int(CsvWriter::Quoting::Minimal), int(CsvWriter::Quoting::All)})
                QTest::addRow("%s %s", delimiter == '\t' ? "tab" : qPrintable(QString(delimiter)),
                              quoting ? "all" : "minimal")
                    << delimiter << quoting;
    }

    void reads_back() {
        QFETCH(QChar, delimiter);
        QFETCH(int, quoting);
        CsvWriter::Options options;
        options.delimiter = delimiter;
        options.quoting = CsvWriter::Quoting(quoting);
        const CsvWriter writer(options);
        // The cells hold each delimiter, quotes, line breaks and outer blanks. The last row is one
        // empty cell: written as a bare line end it would read back as a row without cells, so it
        // has to be quoted.
        const QList<QStringList> rows = {
            {"dn", "cn", "description"},
            {"cn=a;b,dc=x", "with \"quote\"", "line\nbreak"},
            {" leading blank", "trailing blank ", "tab\there"},
            {"", "crlf\r\nend", QString::fromUtf8("Jürgen|Müller")},
            {""},
        };
        QByteArray csv;
        for (const QStringList& row : rows)
            csv += writer.row(row);
        QCOMPARE(read_back(csv, delimiter), rows);
    }

    // The spreadsheet form: a byte order mark first, ";", and formulas kept as text.
    void spreadsheet_form_reads_back() {
        const CsvWriter writer(CsvWriter::spreadsheet());
        // start() supplies the bytes that come before the first row. "-1" is a number and stays as
        // it is, while "-1+1", "=..." and "@x" get a leading apostrophe.
        const QByteArray csv = writer.start() + writer.row({"Name", "Wert"}) +
                               writer.row({QString::fromUtf8("Weißmüller; Jürgen"), "=HYPERLINK(\"x\")"}) +
                               writer.row({"-1", "-1+1", "@x"});
        QVERIFY(csv.startsWith("\xEF\xBB\xBFName;Wert\r\n"));
        QCOMPARE(read_back(csv, ';', QStringLiteral("utf-8-sig")),
                 (QList<QStringList>{{"Name", "Wert"},
                                     {QString::fromUtf8("Weißmüller; Jürgen"), "'=HYPERLINK(\"x\")"},
                                     {"-1", "'-1+1", "'@x"}}));
    }

    void quoting_rules() {
        CsvWriter::Options options;
        options.delimiter = ';';
        // Quotes appear just where needed: "b;c" holds the delimiter, and the quote in d"e is
        // doubled. The empty fourth cell stays bare because the delimiter before it already shows
        // it.
        QCOMPARE(CsvWriter(options).row({"a", "b;c", "d\"e", ""}), QByteArray("a;\"b;c\";\"d\"\"e\";\r\n"));
        QCOMPARE(CsvWriter(options).row({""}), QByteArray("\"\"\r\n"));
        // The same options object is changed step by step, so the plain line feed also holds for
        // the checks below.
        options.line_end = "\n";
        options.quoting = CsvWriter::Quoting::All;
        QCOMPARE(CsvWriter(options).row({"a", ""}), QByteArray("\"a\";\"\"\n"));
        options.quoting = CsvWriter::Quoting::None;
        QCOMPARE(CsvWriter(options).row({"a b", " c"}), QByteArray("a b; c\n"));
        // Each of these cells needs quotes, which Quoting::None rules out, so row() throws instead
        // of writing a line that would read back differently.
        for (const QStringList& bad : {QStringList{"a;b"}, QStringList{"a\"b"}, QStringList{"a\nb"},
                                       QStringList{"a\rb"}, QStringList{""}})
            QVERIFY_THROWS_EXCEPTION(CsvError, CsvWriter(options).row(bad));
    }
};

QTEST_GUILESS_MAIN(TestCsvWriter)
#include "test_csv_writer.moc"
