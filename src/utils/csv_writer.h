#pragma once

// CSV (RFC 4180) rows for every CSV file the program writes: the export dialog, the audit log, the
// account overview and the search results.
//
// Two forms of file: the one a file format fixes (delimiter, line end, no byte order mark), and the
// spreadsheet form that German spreadsheets open right without an import dialog: ";" as delimiter,
// a UTF-8 byte order mark (without it "Weißmüller" turns into mojibake), CR LF, German words, plain
// numbers and dates as "dd.MM.yyyy HH:mm".

#include "utils/error.h"

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <QStringList>

// A field that cannot be written without quotes while quoting is switched off.
class CsvError : public QuorviaError {
public:
    using QuorviaError::QuorviaError;
};

// Which of the two forms a CSV export writes.
enum class CsvStyle {
    Spreadsheet, // the default wherever the user exports
    Standard     // the form the file format fixes
};

class CsvWriter {
public:
    enum class Quoting {
        Minimal, // only fields that need it
        All,
        None // a field that needs quotes is an error
    };
    struct Options {
        QChar delimiter = QLatin1Char(',');
        QChar quote = QLatin1Char('"');
        Quoting quoting = Quoting::Minimal;
        QByteArray line_end = QByteArrayLiteral("\r\n");
        bool byte_order_mark = false;
        // A text cell starting with "=", "+", "-" or "@" (other than a number) gets a leading "'",
        // so that a spreadsheet shows directory data (a description "=HYPERLINK(...)") as text
        // instead of running it.
        bool guard_formulas = false;
    };

    // The spreadsheet form.
    static Options spreadsheet();

    CsvWriter() = default;
    explicit CsvWriter(Options options) : m_options(std::move(options)) {}

    // What the file starts with: the byte order mark when asked for, else nothing.
    QByteArray start() const;
    // One row in UTF-8 with its line end. Throws CsvError.
    QByteArray row(const QStringList& fields) const;

private:
    bool _needs_quotes(const QString& field) const;
    Options m_options;
};

// A point in time as the spreadsheet form writes it: "25.01.2026 14:30" (local time); empty for
// an invalid time.
QString csv_date_time(const QDateTime& when);
