#pragma once

// CSV (RFC 4180) rows for every CSV file the program writes: the export dialog and the audit log.

#include "utils/error.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

// A field that cannot be written without quotes while quoting is switched off.
class CsvError : public QuorviaError {
public:
    using QuorviaError::QuorviaError;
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
    };

    CsvWriter() = default;
    explicit CsvWriter(Options options) : m_options(std::move(options)) {}

    // One row in UTF-8 with its line end. Throws CsvError.
    QByteArray row(const QStringList& fields) const;

private:
    bool _needs_quotes(const QString& field) const;
    Options m_options;
};
