/*
 * Converts between LDIF text and directory records in both directions. Reader::next() delivers one
 * record per call: _next_line() joins folded lines, parse_field() splits them into name and value,
 * and next() then reads the fields in order as its changetype demands; bad input throws ParseError
 * with its line number. Fields are mostly views into the reader's data, copied where folding or
 * Base64 makes that necessary. EntryWriter sorts an entry's attributes by ranks cached across
 * entries and hands the values to append_value_line(), which chooses between plain, folded and
 * Base64 form. Reader and writer objects carry state from one record to the next.
 */
#include "ldap/ldif.h"

#include <QStringEncoder>
#include <QUtf8StringView>

#include <algorithm>
#include <cstring>
#include <vector>

namespace ldif {

// arg() with two texts fills both places in one pass, so a "%1" or "%2" that `text` quotes from
// the input is left alone.
ParseError::ParseError(int line, const QString& text)
    : QuorviaError(QStringLiteral("Zeile %1: %2").arg(QString::number(line), text)), line(line), text(text) {}

namespace {

bool is_valid_utf8(QByteArrayView bytes) {
    return QUtf8StringView(bytes.constData(), bytes.size()).isValidUtf8();
}

// The bytes alone decide, not the attribute or whether the value came as Base64: valid UTF-8
// becomes text, anything else stays bytes. An empty value is text.
LdapValue to_value(QByteArrayView bytes) {
    if (is_valid_utf8(bytes))
        return LdapValue(QString::fromUtf8(bytes));
    return LdapValue(bytes.toByteArray());
}

// AttributeDescription (RFC 4512): a descriptor or numeric OID, then ";option"s.
bool is_attribute_description(QByteArrayView name) {
    if (name.isEmpty())
        return false;
    qsizetype i = 0;
    const auto is_alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    const auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
    // Accepts names such as "cn" or "userCertificate;binary"; the scan stops at the first
    // character that does not fit, which must then be a ";" or the end.
    if (is_alpha(name[0])) {
        while (i < name.size() && (is_alpha(name[i]) || is_digit(name[i]) || name[i] == '-'))
            ++i;
    } else if (is_digit(name[0])) {
        while (i < name.size() && (is_digit(name[i]) || name[i] == '.'))
            ++i;
        // The first character was a digit, so i is at least 1 here. An OID such as "2.5." is
        // refused.
        if (name[i - 1] == '.')
            return false;
    } else {
        return false;
    }
    while (i < name.size()) {
        // Refuses "cn_x", where the scan stopped at a character other than ";", and "cn;", which
        // has nothing after it.
        if (name[i] != ';' || i + 1 == name.size())
            return false;
        ++i;
        const qsizetype start = i;
        while (i < name.size() && (is_alpha(name[i]) || is_digit(name[i]) || name[i] == '-'))
            ++i;
        // An option needs at least one character, so "cn;;x" is refused.
        if (i == start)
            return false;
    }
    return true;
}

bool same_name(QByteArrayView a, QByteArrayView b) {
    return a.size() == b.size() && a.compare(b, Qt::CaseInsensitive) == 0;
}

} // namespace

// One "name: value" line of a record, or a "-" line. The views point into the reader's data, or
// into `joined` and `decoded` for a folded line and a Base64 value (moving a field keeps them).
struct Reader::Field {
    QByteArrayView name; // as written
    QByteArrayView value;
    QByteArray joined;
    QByteArray decoded;
    // The first physical line of a folded field, as _next_line() stores the number before it reads
    // the continuations.
    int line = 0;
    bool separator = false;

    // Whether this is a line of the attribute or keyword `name` (any letter case).
    bool is(QByteArrayView other) const { return !separator && same_name(name, other); }
};

namespace {

using Field = Reader::Field;

QString name_text(const Field& field) {
    return QString::fromUtf8(field.name);
}

// Splits the line held in field.name into name and value, or marks it as a separator. `text` keeps
// the view of the whole line while field.name is cut down to the part before the colon.
void parse_field(Field& field) {
    const QByteArrayView text = field.name; // the whole line until split below
    const int line = field.line;
    // The line must be exactly "-"; with a blank behind it, it counts as a line without a colon
    // and fails.
    if (text == "-") {
        field.separator = true;
        return;
    }
    // The first colon splits, so a value may contain further ones.
    const qsizetype colon = text.indexOf(':');
    if (colon < 0)
        throw ParseError(line, QStringLiteral("Doppelpunkt fehlt (\"Name: Wert\" erwartet)"));
    field.name = text.first(colon);
    if (!is_attribute_description(field.name))
        throw ParseError(line, QStringLiteral("Ungültiger Attributname \"%1\"").arg(name_text(field)));
    qsizetype pos = colon + 1;
    if (pos < text.size() && text[pos] == ':') {
        // "cn:: SGk=" gives "Hi". fromRawData() wraps the view without copying, and the abort
        // option turns a stray character into an error where decoding would otherwise skip it.
        const QByteArrayView encoded = text.sliced(pos + 1).trimmed();
        auto decoded = QByteArray::fromBase64Encoding(QByteArray::fromRawData(encoded.data(), encoded.size()),
                                                      QByteArray::AbortOnBase64DecodingErrors);
        if (!decoded)
            throw ParseError(line, QStringLiteral("Ungültiger Base64-Wert für \"%1\"").arg(name_text(field)));
        field.decoded = std::move(decoded.decoded);
        // A decoded value may hold any byte; the control character check below is for plain
        // values.
        field.value = field.decoded;
        return;
    }
    if (pos < text.size() && text[pos] == '<')
        throw ParseError(line, QStringLiteral("URL-Werte (\":<\") werden nicht unterstützt"));
    // Any number of blanks is skipped, but no tabs. "cn:" with nothing behind it is an empty
    // value, not an error.
    while (pos < text.size() && text[pos] == ' ')
        ++pos;
    field.value = text.sliced(pos);
    // _next_line() has already removed the CR of a CR LF, so a CR found here stands inside the
    // line.
    for (const char c : field.value)
        if (c == '\0' || c == '\r')
            throw ParseError(line, QStringLiteral("Unerlaubtes Steuerzeichen im Wert von \"%1\" "
                                                  "(Base64-Kodierung verwenden)")
                                       .arg(name_text(field)));
}

// For fields that a record stores as text, such as DNs and RDNs, where invalid UTF-8 is an error;
// attribute values go through to_value() instead and may be bytes. `what` opens the message and is
// read as Latin-1.
QString text_of(const Field& field, const char* what) {
    if (!is_valid_utf8(field.value))
        throw ParseError(field.line,
                         QStringLiteral("%1 ist kein gültiger UTF-8-Text").arg(QLatin1String(what)));
    return QString::fromUtf8(field.value);
}

} // namespace

// The reader holds the data itself because the fields' views point into it.
Reader::Reader(QByteArray data) : m_data(std::move(data)) {}

// Defined here, below Reader::Field, because destroying the stored fields needs the complete type.
Reader::~Reader() = default;

// Puts the next logical line, with its continuations joined, into field.name. False means the end
// of the data; an empty line returns true with an empty name, which next() uses as the end of a
// record.
bool Reader::_next_line(Field& field) {
    if (m_pos >= m_data.size())
        return false;
    // One physical line without its LF or CR LF.
    auto physical = [this]() {
        qsizetype end = m_data.indexOf('\n', m_pos);
        if (end < 0)
            end = m_data.size();
        // The CR is cut when the line has one, so files with LF, CR LF or a mixture read alike.
        qsizetype stop = end;
        if (stop > m_pos && m_data[stop - 1] == '\r')
            --stop;
        const QByteArrayView text = QByteArrayView(m_data).sliced(m_pos, stop - m_pos);
        // After a last line without LF this is one past the size, which is why the tests on m_pos
        // use >= and <.
        m_pos = end + 1;
        ++m_line;
        return text;
    };
    field = Field{};
    field.name = physical();
    field.line = m_line;
    // An empty line is never continued: a blank-led line after it is an error of its own.
    if (field.name.isEmpty() || m_pos >= m_data.size() || m_data[m_pos] != ' ')
        return true;
    // An unfolded line has returned above as a view; a folded one needs its own storage.
    field.joined = field.name.toByteArray();
    // Exactly one blank per continuation is dropped: "cn: ab" followed by " cd" gives "cn: abcd".
    // Comments are joined in the same way, so next() skips a folded comment as a whole.
    while (m_pos < m_data.size() && m_data[m_pos] == ' ')
        field.joined += physical().sliced(1);
    // Set after the last append, as growing `joined` can move its storage.
    field.name = field.joined;
    return true;
}

// Maps a name as written to its shared string. "cn" and "CN" get separate slots because spellings
// compare exactly; next() is what joins them into one attribute.
const QString* Reader::_interned(QByteArrayView name) {
    // The records of a file repeat their names, mostly in the same order: the name that followed
    // the last one before is tried first.
    size_t at = m_last_name < m_names.size() ? m_names[m_last_name].next : 0;
    // The guess counts only if the spelling matches; otherwise the list is searched from its
    // start, and a name not found is added at the position `at` already has.
    if (at >= m_names.size() || QByteArrayView(m_names[at].spelling) != name) {
        at = 0;
        while (at < m_names.size() && QByteArrayView(m_names[at].spelling) != name)
            ++at;
        if (at == m_names.size())
            m_names.push_back({name.toByteArray(), AttributeMap::intern(QString::fromUtf8(name))});
    }
    // Links the previous name to this one, so once a record with cn, sn, mail has been read, the
    // next one of that shape finds sn and mail at the first try. A different order replaces the
    // link.
    if (m_last_name < m_names.size())
        m_names[m_last_name].next = at;
    m_last_name = at;
    return m_names[at].interned;
}

// Works in three steps: find the first line of a record, collect its fields up to an empty line,
// then interpret them from front to back with the cursor `i`. Returns no record at the end of the
// data.
std::optional<Record> Reader::next() {
    // Skip blank lines, comments and the version line up to the next dn line. A line is held in
    // a field's `name` until parse_field() splits it.
    Field first;
    for (;;) {
        if (!_next_line(first))
            return std::nullopt;
        const QByteArrayView text = first.name;
        if (text.isEmpty() || text.startsWith('#'))
            continue;
        // A folded line has been joined by now, so a leading blank here means the first line of
        // the data or one after an empty line.
        if (text.startsWith(' '))
            throw ParseError(first.line, QStringLiteral("Fortsetzungszeile ohne vorhergehende Zeile"));
        // Accepted once, before the first record. Later, m_started is set and a version line
        // counts as the start of a record, which then fails for lack of "dn:".
        if (!m_started && text.size() >= 8 && same_name(text.first(8), "version:")) {
            m_started = true;
            parse_field(first);
            if (first.value.trimmed() != "1")
                throw ParseError(first.line, QStringLiteral("Nicht unterstützte LDIF-Version \"%1\"")
                                                 .arg(QString::fromUtf8(first.value)));
            continue;
        }
        break;
    }
    m_started = true;

    // The vector is kept between calls, so its storage is reused from record to record.
    std::vector<Field>& fields = m_fields;
    fields.clear();
    parse_field(fields.emplace_back(std::move(first)));
    for (;;) {
        // The next emplace_back() can move the fields, so this reference is not used beyond its
        // round of the loop.
        Field& more = fields.emplace_back();
        // The field was added before it was known whether a line follows, so it is taken off again
        // at the end of the record.
        if (!_next_line(more) || more.name.isEmpty()) {
            fields.pop_back();
            break;
        }
        if (more.name.startsWith('#')) {
            fields.pop_back();
            continue;
        }
        if (more.name.startsWith(' '))
            throw ParseError(more.line, QStringLiteral("Fortsetzungszeile ohne vorhergehende Zeile"));
        parse_field(more);
    }

    Record record;
    // `fields` does not grow from here on, so references and views into it hold for the rest of
    // the call.
    const Field& dn_field = fields.front();
    if (!dn_field.is("dn"))
        throw ParseError(dn_field.line, QStringLiteral("Datensatz beginnt nicht mit \"dn:\""));
    record.line = dn_field.line;
    record.dn = text_of(dn_field, "Der DN");
    if (record.dn.isEmpty())
        throw ParseError(dn_field.line, QStringLiteral("Leerer DN"));

    // Field 0 is the dn line. Each part below moves `i` past what it has used, and a line left
    // over is an error.
    size_t i = 1;
    auto at = [&](size_t index) -> const Field* { return index < fields.size() ? &fields[index] : nullptr; };
    auto expect_end = [&](const QString& what) {
        if (const Field* extra = at(i))
            throw ParseError(extra->line, QStringLiteral("Unerwartete Zeile nach %1").arg(what));
    };
    // Controls are recognised here, between the dn line and the changetype, and kept as text
    // without being taken apart.
    while (at(i) && at(i)->is("control"))
        record.controls.append(text_of(fields[i++], "Das Steuerelement"));
    // Without this line the record keeps its initial changetype, which picks the branch below;
    // has_changetype tells the two cases apart.
    if (at(i) && at(i)->is("changetype")) {
        record.changetype = text_of(fields[i], "Der changetype").trimmed().toLower();
        record.has_changetype = true;
        static const QStringList known = {QStringLiteral("add"), QStringLiteral("modify"),
                                          QStringLiteral("delete"), QStringLiteral("modrdn"),
                                          QStringLiteral("moddn")};
        if (!known.contains(record.changetype))
            throw ParseError(fields[i].line,
                             QStringLiteral("Unbekannter changetype \"%1\"").arg(text_of(fields[i], "")));
        ++i;
    }

    if (record.changetype == QLatin1String("add")) {
        // Values of a name given again join its first values. A record has a few dozen names and
        // repeats one in a row (member, objectClass): the last name is tried first, then the rest.
        struct Attribute {
            QByteArrayView name;
            const QString* interned;
            LdapValues values;
        };
        std::vector<Attribute> attributes;
        size_t last = 0;
        for (; i < fields.size(); ++i) {
            const Field& field = fields[i];
            if (field.separator)
                throw ParseError(field.line, QStringLiteral("\"-\" ist nur in modify-Datensätzen erlaubt"));
            // With three member lines in a row, the second and third match `last` at once and need
            // no search.
            size_t index = last;
            if (index >= attributes.size() || !same_name(attributes[index].name, field.name)) {
                index = 0;
                while (index < attributes.size() && !same_name(attributes[index].name, field.name))
                    ++index;
            }
            // The first spelling names the attribute: a later "CN" adds its value to "cn".
            if (index == attributes.size())
                attributes.push_back({field.name, _interned(field.name), LdapValues{to_value(field.value)}});
            else
                attributes[index].values.append(to_value(field.value));
            last = index;
        }
        if (attributes.empty())
            throw ParseError(record.line, QStringLiteral("Eintrag ohne Attribute"));
        record.attributes.reserve(qsizetype(attributes.size()));
        for (Attribute& attribute : attributes)
            record.attributes.append(attribute.interned, std::move(attribute.values));
    } else if (record.changetype == QLatin1String("delete")) {
        expect_end(QStringLiteral("\"changetype: delete\""));
    } else if (record.changetype == QLatin1String("modrdn") || record.changetype == QLatin1String("moddn")) {
        // The order is fixed: newrdn, deleteoldrdn, then newsuperior if wanted. If the lines run
        // out, the error names the record's dn line, as there is no later line to point to.
        const Field* field = at(i);
        if (!field || !field->is("newrdn"))
            throw ParseError(field ? field->line : record.line, QStringLiteral("\"newrdn:\" erwartet"));
        record.new_rdn = text_of(*field, "Der neue RDN");
        ++i;
        field = at(i);
        // The value must be exactly "0" or "1"; a trailing blank makes it an error.
        if (!field || !field->is("deleteoldrdn") || (field->value != "0" && field->value != "1"))
            throw ParseError(field ? field->line : record.line,
                             QStringLiteral("\"deleteoldrdn: 0\" oder "
                                            "\"deleteoldrdn: 1\" erwartet"));
        record.delete_old_rdn = field->value == "1";
        ++i;
        field = at(i);
        if (field && field->is("newsuperior")) {
            record.new_superior = text_of(*field, "Der neue übergeordnete DN");
            ++i;
        }
        expect_end(QStringLiteral("\"newsuperior:\""));
    } else { // modify
        static const std::pair<QByteArrayView, ChangeOperation> operations[] = {
            {"add", ChangeOperation::Add},
            {"delete", ChangeOperation::Delete},
            {"replace", ChangeOperation::Replace},
            {"increment", ChangeOperation::Increment}};
        // Each round takes one operation line, its value lines and the "-" that ends them. The "-"
        // after the last operation may be missing, as the end of the fields ends it too.
        while (i < fields.size()) {
            const Field& head = fields[i];
            const auto op = std::find_if(std::begin(operations), std::end(operations),
                                         [&head](const auto& known) { return head.is(known.first); });
            // A "-" matches no operation, so a second one in a row is an error.
            if (op == std::end(operations))
                throw ParseError(head.line, QStringLiteral("\"add:\", \"delete:\", \"replace:\" oder "
                                                           "\"increment:\" erwartet"));
            const QByteArrayView attribute = head.value.trimmed();
            if (!is_attribute_description(attribute))
                throw ParseError(
                    head.line,
                    QStringLiteral("Ungültiger Attributname \"%1\"").arg(QString::fromUtf8(attribute)));
            Change change{op->second, QString::fromUtf8(attribute), {}};
            for (++i; i < fields.size(); ++i) {
                const Field& field = fields[i];
                if (field.separator) {
                    ++i;
                    break;
                }
                // The value lines must repeat the attribute of the operation line: "replace: mail"
                // is followed by "mail: ..." in any letter case.
                if (!same_name(field.name, attribute))
                    throw ParseError(
                        field.line,
                        QStringLiteral("\"-\" oder ein Wert für \"%1\" erwartet").arg(change.attribute));
                change.values.append(to_value(field.value));
            }
            // A change may have no values: "delete: mail" followed directly by "-" removes the
            // whole attribute in LDAP.
            record.changes.append(std::move(change));
        }
        if (record.changes.isEmpty())
            throw ParseError(record.line, QStringLiteral("Keine Änderungen angegeben"));
    }
    return record;
}

// The first error throws out of the loop, so the caller gets either the full list or none of it.
QList<Record> parse(const QByteArray& data) {
    Reader reader(data);
    QList<Record> records;
    while (std::optional<Record> record = reader.next())
        records.append(std::move(*record));
    return records;
}

// ---------------------------------------------------------------------------------------------
// Writer

bool needs_base64(QByteArrayView value) {
    if (value.isEmpty())
        return false;
    const char first = value[0];
    // LDIF bars these as the first character of a plain value. A leading blank would also be lost
    // on reading, since parse_field() skips blanks after the colon.
    if (first == ' ' || first == ':' || first == '<')
        return true;
    for (const char c : value) {
        const auto byte = static_cast<unsigned char>(c);
        // Leaves printable ASCII, 32 to 126, as plain text; a line break, a tab or any byte of "ü"
        // calls for Base64.
        if (byte < 32 || byte > 126)
            return true;
    }
    return false;
}

bool needs_base64(QByteArrayView value, const WriteOptions& options) {
    // options.base64 asks for the strict rule above. Without it, a value that passes the strict
    // rule is plain anyway, and the rest of the function looks for readable non-ASCII text such as
    // "Müller", which may then stay plain too.
    if (options.base64 || !needs_base64(value))
        return needs_base64(value);
    // The value cannot be empty here, as an empty one has passed the strict rule.
    const char first = value[0];
    if (first == ' ' || first == ':' || first == '<')
        return true;
    bool non_ascii = false;
    for (const char c : value) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 32 || byte == 127)
            return true;
        non_ascii = non_ascii || byte > 127;
    }
    if (!non_ascii)
        return false;
    // Plain text in another encoding could not be read back as text, so bytes that are not UTF-8
    // go out as Base64.
    if (!is_valid_utf8(value))
        return true;
    const QString text = QString::fromUtf8(value);
    for (auto it = text.cbegin(); it != text.cend(); ++it) {
        char32_t code = it->unicode();
        // Characters beyond the 16-bit range take two units in a QString; they are combined before
        // the category is looked up, and the second unit is skipped.
        if (it->isHighSurrogate() && it + 1 != text.cend()) {
            code = QChar::surrogateToUcs4(*it, *(it + 1));
            ++it;
        }
        // Line and paragraph separators, C1 controls, format characters: not for a plain line.
        const QChar::Category category = QChar::category(code);
        // A soft hyphen, for example, is a format character: nobody would see it in a plain line,
        // so the value becomes Base64.
        if (!QChar::isPrint(code) || category == QChar::Separator_Line ||
            category == QChar::Separator_Paragraph)
            return true;
    }
    return false;
}

namespace {
// Byte offset after `count` code points of UTF-8 text, from `start`.
qsizetype advance_code_points(QByteArrayView text, qsizetype start, qsizetype count) {
    // Bytes of the form 10xxxxxx continue a UTF-8 character and are passed together with its first
    // byte: one step over "ü" moves two bytes. A fold therefore does not split a character, and
    // the result stops at the end of the text.
    qsizetype pos = start;
    while (pos < text.size() && count > 0) {
        ++pos;
        while (pos < text.size() && (static_cast<unsigned char>(text[pos]) & 0xC0) == 0x80)
            ++pos;
        --count;
    }
    return pos;
}
} // namespace

namespace {
// Writes pieces into room made beforehand (one growth of the buffer per line, not one per piece).
class Pieces {
public:
    // `size` must be the exact sum of the pieces put afterwards, and `out` must not change in
    // between, as m_at points straight into its storage.
    Pieces(QByteArray& out, qsizetype size) {
        const qsizetype at = out.size();
        out.resize(at + size);
        m_at = out.data() + at;
    }
    // An empty view may hold a null pointer, which memcpy() does not accept even for zero bytes.
    void put(QByteArrayView piece) {
        if (!piece.isEmpty())
            std::memcpy(m_at, piece.data(), size_t(piece.size()));
        m_at += piece.size();
    }

private:
    char* m_at;
};
} // namespace

void append_value_line(QByteArray& out, QByteArrayView name, QByteArrayView value,
                       const WriteOptions& options) {
    // Base64 lines are written in one piece; folding applies to plain values.
    if (needs_base64(value, options)) {
        const QByteArray encoded = QByteArray::fromRawData(value.data(), value.size()).toBase64();
        // 3 bytes for ":: " and 1 for the line break.
        Pieces line(out, name.size() + 3 + encoded.size() + 1);
        line.put(name);
        line.put(":: ");
        line.put(encoded);
        line.put("\n");
        return;
    }
    // A folded value gains a line break and a blank at each fold.
    const qsizetype first_end = options.fold ? advance_code_points(value, 0, 60) : value.size();
    // Counts the folds ahead so that the line's size is known. For 200 ASCII characters the cuts
    // fall at 60 and 135, which makes 2 folds with parts of 60, 75 and 65.
    qsizetype folds = 0;
    for (qsizetype end = first_end; end < value.size(); end = advance_code_points(value, end, 75))
        ++folds;
    Pieces line(out, name.size() + 2 + value.size() + 2 * folds + 1);
    line.put(name);
    line.put(": ");
    line.put(value.first(first_end));
    // Must step exactly as the counting loop does, since the room was measured by it. The value
    // holds no line break of its own, because needs_base64() would have sent it the other way.
    for (qsizetype end = first_end; end < value.size();) {
        const qsizetype next = advance_code_points(value, end, 75);
        line.put("\n ");
        line.put(value.sliced(end, next - end));
        end = next;
    }
    line.put("\n");
}

QByteArray value_line(const QByteArray& name, const QByteArray& value, const WriteOptions& options) {
    QByteArray line;
    append_value_line(line, name, value, options);
    return line;
}

// An empty `keep` keeps all attributes. Its answer is cached with the name, so it is asked once
// per name and must not depend on the entry.
EntryWriter::EntryWriter(WriteOptions options, std::function<bool(const QString&)> keep)
    : m_options(options), m_keep(std::move(keep)) {}

// Returns the position of the name in m_names, adding it if it is new. Positions stay the same for
// the writer's lifetime, while ranks may shift with each new name.
qsizetype EntryWriter::_name(const QString& name) {
    // Records of one search share their name strings: the pointer finds them without comparing.
    for (size_t i = 0; i < m_names.size(); ++i)
        if (m_names[i].name.constData() == name.constData())
            return qsizetype(i);
    // The same name may also come in separate storage; comparing the text avoids a second slot.
    for (size_t i = 0; i < m_names.size(); ++i)
        if (m_names[i].name == name)
            return qsizetype(i);
    m_names.push_back({name, name.toUtf8(), !m_keep || m_keep(name)});
    // Entries are written with their attributes sorted by name; ranking each new name once lets
    // every entry sort by number instead of comparing names.
    std::vector<size_t> order(m_names.size());
    // Adding "mail" to "cn" and "sn" moves sn from rank 1 to 2. The comparison is by character
    // code, so upper-case letters sort before lower-case ones.
    for (size_t i = 0; i < order.size(); ++i)
        order[i] = i;
    std::sort(order.begin(), order.end(),
              [this](size_t a, size_t b) { return m_names[a].name < m_names[b].name; });
    for (size_t position = 0; position < order.size(); ++position)
        m_names[order[position]].rank = int(position);
    return qsizetype(m_names.size() - 1);
}

// The result refers either to the value's own bytes or to m_value_bytes, which the next call
// overwrites, so it has to be used before that.
const QByteArray& EntryWriter::_bytes_of(const LdapValue& value) {
    if (value.is_bytes())
        return value.bytes();
    if (!value.is_text()) {
        m_value_bytes = value.to_bytes();
        return m_value_bytes;
    }
    QStringEncoder encoder(QStringConverter::Utf8, QStringConverter::Flag::Stateless);
    const QString& text = value.text();
    // requiredSpace() is an upper bound; the second resize cuts the buffer back to what was
    // written.
    m_value_bytes.resize(encoder.requiredSpace(text.size()));
    char* end = encoder.appendToBuffer(m_value_bytes.data(), text);
    m_value_bytes.resize(end - m_value_bytes.constData());
    return m_value_bytes;
}

// Needs m_order of the same entry, because the first attribute to be written decides on the
// changetype line. Both append() methods therefore call _order_attributes() before this.
void EntryWriter::_write_dn(QByteArray& out, QByteArrayView dn) {
    if (needs_base64(dn, m_options)) {
        out += "dn:: ";
        out += QByteArray::fromRawData(dn.data(), dn.size()).toBase64();
    } else {
        out += "dn: ";
        out += dn;
    }
    out += '\n';
    // An attribute named like a keyword, right after the dn line, would turn the entry into a
    // change record (or give it controls); after "changetype: add" every line is an attribute.
    const auto keyword_first = [this] {
        // An entry without attributes to write has no line that could be mistaken for a keyword.
        if (m_order.empty())
            return false;
        const QString& name = m_names[size_t(m_order.front().first)].name;
        return name.compare(QLatin1String("changetype"), Qt::CaseInsensitive) == 0 ||
               name.compare(QLatin1String("control"), Qt::CaseInsensitive) == 0;
    };
    if (m_options.changetype_add || keyword_first())
        out += "changetype: add\n";
}

// Fills m_order with pairs of name position and attribute position, leaving out names that `keep`
// rejected. `name_of` lets both kinds of entry share this step.
void EntryWriter::_order_attributes(qsizetype count,
                                    const std::function<const QString&(qsizetype)>& name_of) {
    m_order.clear();
    for (qsizetype position = 0; position < count; ++position) {
        const qsizetype index = _name(name_of(position));
        if (m_names[size_t(index)].keep)
            m_order.push_back({index, position});
    }
    // Runs after the last _name() call, since a new name can change the ranks of the others. Being
    // stable, it keeps attributes of equal name in the entry's order.
    std::stable_sort(m_order.begin(), m_order.end(), [this](const auto& a, const auto& b) {
        return m_names[size_t(a.first)].rank < m_names[size_t(b.first)].rank;
    });
}

// The ranks order the attributes, while the values of an attribute keep the order they have in the
// entry.
void EntryWriter::append(QByteArray& out, const EntryRecord& entry) {
    const AttributeMap& attributes = entry.attributes;
    _order_attributes(attributes.size(), [&attributes](qsizetype position) -> const QString& {
        return attributes.at(position).first;
    });
    _write_dn(out, entry.dn.toUtf8());
    for (const auto& [index, position] : m_order)
        for (const LdapValue& value : attributes.at(position).second)
            append_value_line(out, m_names[size_t(index)].utf8, _bytes_of(value), m_options);
    // The empty line ends the record; without it Reader::next() would take the following entry's
    // lines as part of this one.
    out += '\n';
}

void EntryWriter::append(QByteArray& out, const RawEntry& entry) {
    _order_attributes(qsizetype(entry.attributes.size()), [&entry](qsizetype position) -> const QString& {
        return *entry.attributes[size_t(position)].name;
    });
    _write_dn(out, entry.dn);
    // Raw values are bytes already and are passed on as views, without the conversion in
    // _bytes_of().
    for (const auto& [index, position] : m_order)
        for (const QByteArrayView value : entry.values_of(entry.attributes[size_t(position)]))
            append_value_line(out, m_names[size_t(index)].utf8, value, m_options);
    out += '\n';
}

// Creates a writer for this one entry, so its name cache is not reused. Writing many entries is
// cheaper with a shared EntryWriter.
QByteArray entry_text(const EntryRecord& entry, const WriteOptions& options) {
    QByteArray text;
    EntryWriter(options).append(text, entry);
    return text;
}

} // namespace ldif
