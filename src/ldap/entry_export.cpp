/*
 * Turns directory entries into LDIF or CSV, either in memory from records or, for a whole subtree,
 * straight from a running search into a file. Both LDIF paths share the header, the attribute
 * filter and the rule that parents come before children; the in-memory one sorts, the streaming
 * one collects entries in a temporary file per DN depth. The streaming path creates its target
 * only after the search has ended and its result was checked, since the header needs the final
 * count and a cut-short search must leave no file behind.
 */
#include "ldap/entry_export.h"

#include "ldap/client.h"
#include "ldap/schema.h"
#include "utils/safe_file.h"

#include <QSet>

#include <cerrno>
#include <map>
#include <memory>

#include <unistd.h>

namespace {

// The URLs of a referral object (RFC 3296).
const QString REFERRAL_ATTRIBUTE = QStringLiteral("ref");

// "userCertificate;binary" gives "userCertificate", the name under which a schema or a name list
// knows the attribute.
QString without_options(const QString& attribute_description) {
    const qsizetype semicolon = attribute_description.indexOf(QLatin1Char(';'));
    return semicolon < 0 ? attribute_description : attribute_description.left(semicolon);
}

// Server-maintained attributes of OpenLDAP and common overlays, for a server whose schema is hidden.
bool is_known_operational(const QString& name) {
    // Names must be entered here in lower case, because the lookup below lowers the name it is
    // given and then compares exactly.
    static const QSet<QString> names = [] {
        QSet<QString> set;
        for (const char* n : {"entrycsn",
                              "entryuuid",
                              "creatorsname",
                              "modifiersname",
                              "createtimestamp",
                              "hassubordinates",
                              "modifytimestamp",
                              "subschemasubentry",
                              "structuralobjectclass",
                              "entrydn",
                              "memberof",
                              "pwdchangedtime",
                              "contextcsn",
                              "pwdhistory",
                              "pwdfailuretime",
                              "pwdaccountlockedtime",
                              "pwdgraceusetime",
                              "pwdreset",
                              "pwdpolicysubentry",
                              "pwdlastsuccess",
                              "numsubordinates",
                              "entryttl",
                              "ismemberof",
                              "governingstructurerule",
                              "collectiveattributesubentries"})
            set.insert(QString::fromLatin1(n));
        return set;
    }();
    return names.contains(name.toLower());
}

// The depth of a DN for the hierarchical order (parents before their children), as text or as sent.
int dn_parts(QStringView dn) {
    // Only the order of the numbers matters. Escaped commas are counted too, so "cn=a\,b,dc=x"
    // gives 3 rather than 2, but a child's DN that ends in its parent's DN still has at least one
    // comma more than the parent.
    return int(dn.count(u',')) + 1;
}

// Counting bytes is enough for UTF-8, where no part of a multi-byte character equals a comma.
int dn_parts(QByteArrayView dn) {
    return int(dn.count(',')) + 1;
}

// The writer of an export: without operational attributes unless they are wanted.
ldif::EntryWriter export_writer(const LdifExportOptions& options, const Schema* schema) {
    if (options.include_operational)
        return ldif::EntryWriter(options.write);
    // The filter returns true for attributes to keep. It holds the bare schema pointer, so the
    // schema must outlive the writer.
    return ldif::EntryWriter(
        options.write, [schema](const QString& name) { return !is_operational_attribute(name, schema); });
}

// Part of an export held back until the export's end, in a file without a name (it holds the
// directory's data, hashes included, and is gone however the program ends), written in large
// pieces with every write checked.
class Spool {
public:
    Spool() : m_fd(open_anonymous_temp_file()) {}
    ~Spool() { ::close(m_fd); }
    // A copy would close the same descriptor a second time.
    Spool(const Spool&) = delete;
    Spool& operator=(const Spool&) = delete;

    void append(QByteArrayView data) {
        m_pending += data;
        if (m_pending.size() >= PIECE)
            _flush();
    }
    void copy_to(AtomicFile& file) {
        // Up to one piece may still be waiting in memory; without this flush the end of the spool
        // would be missing from the copy.
        _flush();
        // Reading and writing share one file position, which stands at the end after the last
        // write.
        if (::lseek(m_fd, 0, SEEK_SET) != 0)
            _fail(errno);
        QByteArray piece(PIECE, Qt::Uninitialized);
        for (;;) {
            const ssize_t read = ::read(m_fd, piece.data(), size_t(piece.size()));
            if (read < 0 && errno == EINTR)
                continue;
            if (read < 0)
                _fail(errno);
            if (read == 0)
                return;
            // A read may return less than a full piece, so just the bytes received are passed on.
            file.write(QByteArrayView(piece.constData(), read));
        }
    }

private:
    static constexpr qsizetype PIECE = 1 << 20;
    void _flush() {
        // write_fully() gives an error number, with 0 for success. A failure throws here, so a
        // full disk ends the export instead of shortening it.
        if (const int error = write_fully(m_fd, m_pending))
            _fail(error);
        m_pending.resize(0); // keeps its room
    }
    [[noreturn]] static void _fail(int error) {
        throw FileWriteError(QStringLiteral("Zwischenspeicher des Exports: %1").arg(file_error_text(error)));
    }

    int m_fd;
    QByteArray m_pending;
};

} // namespace

void check_complete(const LdapResult& result) {
    // A backup that lacks entries must not look complete.
    if (result.code == 3 || result.code == 4 || result.code == 11)
        throw std::runtime_error(QStringLiteral("Der Server hat nicht alle Einträge geliefert (%1)")
                                     .arg(result.text())
                                     .toStdString());
}

bool is_operational_attribute(const QString& attribute_description, const Schema* schema) {
    const QString name = without_options(attribute_description);
    // The two fixed names are tested before the schema, whose answer would otherwise be returned
    // first. The built-in list comes last and is reached without a schema or for a name the schema
    // lacks.
    if (name.compare(QLatin1String("entryDN"), Qt::CaseInsensitive) == 0)
        return true;
    // Operational by its schema, but what a referral object is: without it there is nothing to restore.
    if (name.compare(REFERRAL_ATTRIBUTE, Qt::CaseInsensitive) == 0)
        return false;
    if (schema)
        if (const AttributeTypeDefinition* type = schema->find_attribute_type(name))
            return type->operational || type->no_user_modification;
    return is_known_operational(name);
}

std::optional<QStringList> export_read_attributes(const LdifExportOptions& options) {
    if (options.include_operational)
        return std::nullopt;
    // "*" asks for the user attributes only. Since `ref` is operational, it has to be named to be
    // sent at all.
    return QStringList{QStringLiteral("*"), REFERRAL_ATTRIBUTE};
}

QByteArray ldif_header(qsizetype count, const LdifExportOptions& options, const QDateTime& now) {
    QByteArray text;
    if (options.add_version)
        text += "version: 1\n\n";
    text += "# LDIF Export - " + now.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")).toUtf8() + '\n';
    text += "# Anzahl Einträge: " + QByteArray::number(count) + '\n';
    if (options.base_dn_comment) {
        // A line break would end the comment and start a line of its own.
        QString comment = *options.base_dn_comment;
        // Each character is replaced on its own, so "a\r\nb" becomes "a", two spaces and "b" on
        // one comment line.
        comment.replace(QLatin1Char('\r'), QLatin1Char(' ')).replace(QLatin1Char('\n'), QLatin1Char(' '));
        text += "# Basis-DN: " + comment.toUtf8() + '\n';
    }
    text += '\n';
    return text;
}

QByteArray ldif_document(const QList<EntryRecord>& entries, const LdifExportOptions& options,
                         const Schema* schema) {
    // Sorting pointers leaves the caller's list in its order and copies no record.
    QList<const EntryRecord*> order;
    order.reserve(entries.size());
    for (const EntryRecord& entry : entries)
        order.append(&entry);
    if (options.sort_hierarchically)
        std::stable_sort(order.begin(), order.end(), [](const EntryRecord* a, const EntryRecord* b) {
            return dn_parts(a->dn) < dn_parts(b->dn);
        });
    ldif::EntryWriter writer = export_writer(options, schema);
    QByteArray text = ldif_header(entries.size(), options);
    for (const EntryRecord* entry : std::as_const(order))
        writer.append(text, *entry);
    return text;
}

qsizetype export_subtree_ldif(LDAPClient& client, const QString& base_dn, const LdifExportOptions& options,
                              const QString& path, const std::function<bool(qsizetype read)>& progress) {
    // Held for the whole call, because the writer's filter keeps only the bare pointer.
    const std::shared_ptr<const Schema> schema = client.schema();
    // One spool file per DN depth keeps the server's order within a depth and needs no memory
    // for the directory; the header's count is known only at the end.
    std::map<int, std::unique_ptr<Spool>> spools;
    ldif::EntryWriter writer = export_writer(options, schema.get());
    QByteArray buffer;
    qsizetype count = 0;
    bool stopped = false;
    // Each entry is written as it arrives, from the bytes the server sent.
    const LdapResult result = client.search_paged_raw(
        [&](const RawEntry& entry) {
            // Without sorting all entries share depth 0 and so a single spool, which keeps the
            // server's order.
            const int depth = options.sort_hierarchically ? dn_parts(entry.dn) : 0;
            // The first entry of a depth creates an empty slot, filled just below. Each spool
            // keeps a descriptor open, so their number grows with the depths met, not with the
            // entries.
            std::unique_ptr<Spool>& spool = spools[depth];
            if (!spool)
                spool = std::make_unique<Spool>();
            buffer.resize(0); // keeps its room for the next entry
            writer.append(buffer, entry);
            spool->append(buffer);
            ++count;
            if (progress && !progress(count)) {
                stopped = true;
                return false;
            }
            return true;
        },
        [] { return true; }, base_dn, QStringLiteral("(objectClass=*)"), export_read_attributes(options),
        QStringLiteral("subtree"), 5000, {}, EntryView::Stored);
    // Tested before the result code, so that a stop asked for by the caller is not reported as an
    // incomplete answer.
    if (stopped)
        return 0;
    check_complete(result);
    if (count == 0)
        return 0;

    AtomicFile file(path, AtomicFile::Access::Shared);
    file.write(ldif_header(count, options));
    // The map runs through its keys in ascending order, which puts the shallowest entries first in
    // the file.
    for (auto& [depth, spool] : spools)
        spool->copy_to(file);
    // Must come last: an exception while copying a spool leaves this function before the target is
    // replaced.
    file.commit();
    return count;
}

QStringList csv_columns(const QList<EntryRecord>& entries, const QString& columns) {
    if (columns.trimmed() == QLatin1String("*")) {
        // The DN is not among an entry's attributes and has to be added by hand. It gets no
        // special place: "cn", "dn", "mail" is the sorted order, and capitals sort before small
        // letters.
        QSet<QString> names{QStringLiteral("dn")};
        for (const EntryRecord& entry : entries)
            for (const auto& item : entry.attributes)
                names.insert(item.first);
        QStringList sorted(names.begin(), names.end());
        std::sort(sorted.begin(), sorted.end());
        return sorted;
    }
    QStringList result;
    // The given order and repeated names are kept, empty parts are dropped: "dn, cn,,mail" gives
    // dn, cn and mail.
    for (const QString& name : columns.split(QLatin1Char(','))) {
        const QString trimmed = name.trimmed();
        if (!trimmed.isEmpty())
            result.append(trimmed);
    }
    return result;
}

QByteArray csv_document(const QList<EntryRecord>& entries, const CsvExportOptions& options) {
    const CsvWriter writer(options.csv);
    const QStringList columns = csv_columns(entries, options.columns);
    QByteArray text;
    if (options.header)
        text += writer.row(columns);
    for (const EntryRecord& entry : entries) {
        QStringList fields;
        fields.reserve(columns.size());
        for (const QString& column : columns) {
            if (column == QLatin1String("dn")) {
                fields.append(entry.dn);
                continue;
            }
            // A missing attribute leaves the list empty and so adds an empty field, which keeps
            // the later columns in line with the header.
            QStringList values;
            if (const LdapValues* found = entry.attributes.find(column))
                for (const LdapValue& value : *found)
                    values.append(value.is_bytes() ? QString::fromLatin1(value.bytes().toBase64())
                                                   : value.to_text());
            fields.append(values.join(QLatin1Char('|')));
        }
        text += writer.row(fields);
    }
    return text;
}
