#pragma once

// LDIF (RFC 2849): the one reader and the one writer of the program. The reader is strict, so
// that what it accepts is what ldapmodify accepts, and the writer only writes what ldapadd reads
// back byte for byte.

#include "ldap/entry_record.h"
#include "utils/error.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <cstdint>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

namespace ldif {

// A malformed line; `line` is its number in the file (1-based, the first line of a folded one).
class ParseError : public QuorviaError {
public:
    ParseError(int line, const QString& text);
    int line;
    QString text; // the message is "Zeile {line}: {text}"
};

// One record. Content records and records with "changetype: add" fill `attributes`; modify
// records fill `changes` (add, delete, replace and increment); modrdn and
// moddn records fill the new RDN fields.
struct Record {
    int line = 0; // line of the dn line
    QString dn;
    QString changetype = QStringLiteral("add"); // lower case; "add" when the record has none
    bool has_changetype = false;
    QStringList controls; // "control:" lines as written after the colon
    AttributeMap attributes;
    QList<Change> changes;
    QString new_rdn;
    bool delete_old_rdn = true;
    std::optional<QString> new_superior;
};

// Reads records one at a time, so that a large file need not be held as records. Lines may end
// with LF or CR LF; folded lines are joined; comments and "version: 1" are skipped. Values that are
// valid UTF-8 become text, all others bytes.
class Reader {
public:
    explicit Reader(QByteArray data);
    ~Reader();
    // The next record, or none at the end. Throws ParseError.
    std::optional<Record> next();

    struct Field;

private:
    // The next unfolded line into field.name, with the number of its first physical line; false
    // at the end of the data.
    bool _next_line(Field& field);
    // The program's copy of an attribute name as spelled in the file.
    const QString* _interned(QByteArrayView name);

    struct KnownName {
        QByteArray spelling;
        const QString* interned = nullptr;
        size_t next = SIZE_MAX; // the name that followed this one last time
    };
    const QByteArray m_data; // shared with the caller: never written, so never copied
    qsizetype m_pos = 0;
    int m_line = 0;
    bool m_started = false;
    std::vector<Field> m_fields; // of the record being read
    std::vector<KnownName> m_names;
    size_t m_last_name = SIZE_MAX;
};

// Reads all records. Throws ParseError.
QList<Record> parse(const QByteArray& data);

// ---- writer ----

struct WriteOptions {
    bool fold = true;   // long plain values folded: 60 characters, then 75 per line
    bool base64 = true; // false spares printable non-ASCII UTF-8 text from Base64
    bool changetype_add = false;
};

// Whether a value's bytes are not an RFC 2849 SAFE-STRING: empty is safe; a leading blank, ":" or
// "<", or any byte outside 32..126 is not.
bool needs_base64(QByteArrayView value);
// Whether a value must be Base64 under the options: unsafe bytes always, except that with Base64
// switched off printable UTF-8 text without line breaks or controls stays plain.
bool needs_base64(QByteArrayView value, const WriteOptions& options);

// "name: value" or "name:: base64" (plain values folded when wanted), ended by LF.
QByteArray value_line(const QByteArray& name, const QByteArray& value, const WriteOptions& options);
void append_value_line(QByteArray& out, QByteArrayView name, QByteArrayView value,
                       const WriteOptions& options);
// The entry: dn line, "changetype: add" when asked (or when the first attribute is named
// "changetype" or "control", which would read back as keywords), the attributes in code point
// order of their names with every value, and an empty line.
QByteArray entry_text(const EntryRecord& entry, const WriteOptions& options);

// Writes many entries with the same options as entry_text does, keeping what it learnt about each
// attribute name; `keep` (when set) decides once per name whether the attribute is written.
class EntryWriter {
public:
    explicit EntryWriter(WriteOptions options, std::function<bool(const QString&)> keep = {});
    void append(QByteArray& out, const EntryRecord& entry);
    // The same from the entry as the server sent it: its bytes as they came.
    void append(QByteArray& out, const RawEntry& entry);

private:
    struct Name {
        QString name;
        QByteArray utf8;
        bool keep = true;
        int rank = 0; // position among the names seen so far, in the order attributes are written
    };
    qsizetype _name(const QString& name); // index into m_names
    // The dn line (and "changetype: add" where needed); after _order_attributes().
    void _write_dn(QByteArray& out, QByteArrayView dn);
    // m_order: the entry's attributes that are written, by the rank of their names.
    void _order_attributes(qsizetype count, const std::function<const QString&(qsizetype)>& name_of);
    // The wire form of a value; text is encoded into a buffer that is reused from value to value.
    const QByteArray& _bytes_of(const LdapValue& value);

    WriteOptions m_options;
    std::function<bool(const QString&)> m_keep;
    std::vector<Name> m_names;
    std::vector<std::pair<qsizetype, qsizetype>> m_order; // (name index, position in the entry)
    QByteArray m_value_bytes;
};

} // namespace ldif
