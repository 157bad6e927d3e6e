#pragma once

// Directory entries written out as LDIF (backups meant for ldapadd) or CSV (for spreadsheets).

#include "ldap/entry_record.h"
#include "ldap/ldif.h"
#include "utils/csv_writer.h"

#include <QDateTime>
#include <QList>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

class LDAPClient;
struct LdapResult;
class Schema;

struct LdifExportOptions {
    bool include_operational = false;
    ldif::WriteOptions write;
    bool sort_hierarchically = true; // parents before their children
    bool add_version = true;
    std::optional<QString> base_dn_comment; // "# Basis-DN: ..." when set
};

// Whether an export without operational attributes leaves the attribute out: what the schema
// marks operational or NO-USER-MODIFICATION, and entryDN; never `ref`, which makes a referral object. Without
// a schema (or for a name it does not know) a list of well-known operational attributes decides.
bool is_operational_attribute(const QString& attribute_description, const Schema* schema);

// The attributes to read for an export: only user attributes unless operational ones are wanted.
std::optional<QStringList> export_read_attributes(const LdifExportOptions& options);

// The header: "version: 1" and an empty line when asked, then the comments and an empty line.
QByteArray ldif_header(qsizetype count, const LdifExportOptions& options,
                       const QDateTime& now = QDateTime::currentDateTime());
// The whole LDIF text of the entries, in memory (preview, clipboard, small selections).
QByteArray ldif_document(const QList<EntryRecord>& entries, const LdifExportOptions& options,
                         const Schema* schema);
// Streams every entry below and including `base_dn` into the file (replaced atomically): the
// directory is never held in memory. Returns the number of entries written; with none the file is
// not written. Throws std::exception (LDAPError, file errors). `progress` hears the count of entries
// read so far; when it returns false the export stops and writes nothing (returns 0).
qsizetype export_subtree_ldif(LDAPClient& client, const QString& base_dn, const LdifExportOptions& options,
                              const QString& path, const std::function<bool(qsizetype read)>& progress = {});

// Throws when the result says that the search was cut short by a size, time or administrative limit.
void check_complete(const LdapResult& result);

struct CsvExportOptions {
    QString columns = QStringLiteral("dn,cn,uid,mail,displayName"); // comma-separated, or "*"
    bool header = true;
    CsvWriter::Options csv{QLatin1Char(';'), QLatin1Char('"'), CsvWriter::Quoting::Minimal,
                           QByteArrayLiteral("\r\n")};
};

// The columns: "*" means dn and every attribute of any entry in code point order.
QStringList csv_columns(const QList<EntryRecord>& entries, const QString& columns);
// Multiple values joined by "|"; byte strings as Base64. Throws CsvError.
QByteArray csv_document(const QList<EntryRecord>& entries, const CsvExportOptions& options);
