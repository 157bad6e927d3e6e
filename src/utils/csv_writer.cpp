#include "utils/csv_writer.h"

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
        const QString& field = fields.at(i);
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
            doubled.replace(m_options.quote, QString(2, m_options.quote));
            line += m_options.quote + doubled + m_options.quote;
        } else {
            line += field;
        }
    }
    return line.toUtf8() + m_options.line_end;
}
