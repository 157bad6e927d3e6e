#pragma once

// Reading and writing the program's JSON files. Key order is kept (ordered_json), non-ASCII
// characters are written as \u escapes (or as raw UTF-8 where a file's format says so) and every
// write replaces the file as a whole or not at all (utils/safe_file.h). The files are private:
// their directory is created 0700 and every file is written 0600 (see utils/paths.h).

#include "utils/error.h"
#include "utils/json_box.h"

#include <QDateTime>
#include <QString>

#include <optional>

class JsonFileError : public QuorviaError {
public:
    using QuorviaError::QuorviaError;
};

namespace json_file {

// The deepest nesting of arrays and objects the program reads or writes. No file of the program
// comes near it; a deeper one counts as unreadable, so that no recursive copy, comparison or
// serialisation of a hostile file can exhaust the stack.
inline constexpr int MAX_DEPTH = 64;

// The largest file read. The biggest store (the audit log at its 10,000 records) stays far below
// it; anything larger was not written by the program and counts as unreadable, unparsed.
inline constexpr qint64 MAX_FILE_BYTES = qint64(64) * 1024 * 1024;

// The parsed file, or no value when the file does not exist. Throws JsonFileError when the
// file cannot be read, is no regular file, is larger than MAX_FILE_BYTES, is not valid JSON or is
// nested deeper than MAX_DEPTH.
std::optional<Json> read(const QString& path);
// The same for data in memory.
Json parse(const QByteArray& data);

// Levels of nesting (a scalar 0, [] 1, [[]] 2), counted without recursion.
int depth(const Json& value);

// How characters outside ASCII are written.
enum class NonAscii { Escaped, RawUtf8 };

// Serialises with the given indent; outside ASCII as \u escapes unless RawUtf8 is asked for.
QByteArray serialize(const Json& value, int indent, NonAscii non_ascii = NonAscii::Escaped);

// Writes the file atomically and for the owner only, creating its directory (0700) with parents;
// a link in the file's place is replaced. Throws JsonFileError (the old file then stays as it
// was), also for a value nested deeper than MAX_DEPTH.
void write(const QString& path, const Json& value, int indent, NonAscii non_ascii = NonAscii::Escaped);

// The name an unreadable file is kept under: "<path>.bak" while that is free, else the first free
// of "<path>.bak.2", "<path>.bak.3", ...; an earlier backup is never replaced.
QString free_backup_name(const QString& path);

// Moves an unreadable file aside under free_backup_name() (made private) so that the next save
// destroys neither it nor an earlier backup. Returns the backup's path, or an empty text when
// there was no file; throws JsonFileError when the file exists but cannot be moved.
QString keep_as_backup(const QString& path);

QString to_qstring(const Json& value);
Json from_qstring(const QString& text);

// The text member `key` of a stored record; `fallback` when it is missing or null. Throws
// std::invalid_argument when it is there but not a text.
QString text_member(const Json& object, const char* key, const QString& fallback = {});

// A point in time as the stores keep it: local time without zone, "2026-01-25T14:30:05.123000";
// the fraction is left out when zero.
QString timestamp(const QDateTime& when);

} // namespace json_file
