/*
 * Turns lists of fields into CSV bytes under one set of Options. The caller writes start() once
 * and then the result of each row() call; the writer keeps nothing between rows. A row is built
 * completely before it is returned, so a CsvError yields no partial line.
 */
#include "utils/csv_writer.h"

#include <QRegularExpression>

namespace {

// A number stays a number ("-5", "3,5"); a spreadsheet reads no formula from it.
bool is_number(const QString& field) {
    // Allows one separator at most, so "-1.234,5" is no number here and gets the guard, as does
    // "+5".
    static const QRegularExpression NUMBER(QStringLiteral("^-?\\d+([.,]\\d+)?$"));
    return NUMBER.match(field).hasMatch();
}

} // namespace

CsvWriter::Options CsvWriter::spreadsheet() {
    Options options;
    options.delimiter = QLatin1Char(';');
    options.byte_order_mark = true;
    options.guard_formulas = true;
    return options;
}

QByteArray CsvWriter::start() const {
    return m_options.byte_order_mark ? QByteArrayLiteral("\xEF\xBB\xBF") : QByteArray();
}

bool CsvWriter::_needs_quotes(const QString& field) const {
    return field.contains(m_options.delimiter) || field.contains(m_options.quote) ||
           field.contains(QLatin1Char('\r')) || field.contains(QLatin1Char('\n'));
}

QByteArray CsvWriter::row(const QStringList& fields) const {
    QString line;
    // A row of one empty field would read back as an empty line, i.e. no row at all.
    const bool lone_empty = fields.size() == 1 && fields.first().isEmpty();
    for (qsizetype i = 0; i < fields.size(); ++i) {
        if (i > 0)
            line += m_options.delimiter;
        QString field = fields.at(i);
        // With the guard on, "=1+1" becomes "'=1+1" while "-5" stays. This runs before the quoting
        // test, so that test sees the field as it will be written.
        if (m_options.guard_formulas && !field.isEmpty() && QStringView(u"=+-@").contains(field.front()) &&
            !is_number(field))
            field.prepend(QLatin1Char('\''));
        const bool needed = _needs_quotes(field) || lone_empty;
        bool quote = false;
        if (m_options.quoting == Quoting::None) {
            if (needed)
                throw CsvError(QStringLiteral("Das Feld \"%1\" enthält Trennzeichen, Anführungszeichen oder "
                                              "Zeilenumbrüche und kann ohne Anführungszeichen nicht "
                                              "geschrieben werden")
                                   .arg(field.left(60)));
        } else {
            // Spreadsheets trim unquoted blanks at either end of a field.
            const bool blank_edges = !field.isEmpty() && (field.front().isSpace() || field.back().isSpace());
            quote = m_options.quoting == Quoting::All || needed || blank_edges;
        }
        if (quote) {
            QString doubled = field;
            // A quote inside a quoted field is written twice: say "hi" becomes "say ""hi""" with
            // the enclosing quotes.
            doubled.replace(m_options.quote, QString(2, m_options.quote));
            line += m_options.quote + doubled + m_options.quote;
        } else {
            line += field;
        }
    }
    // The line end is added as raw bytes after the conversion to UTF-8.
    return line.toUtf8() + m_options.line_end;
}

QString csv_date_time(const QDateTime& when) {
    return when.isValid() ? when.toLocalTime().toString(QStringLiteral("dd.MM.yyyy HH:mm")) : QString();
}
