#pragma once

// Reading and writing the program's JSON files. Key order is kept (ordered_json), non-ASCII
// characters are written as \u escapes and every write is atomic.

#include <QString>

#include <nlohmann/json.hpp>

#include <optional>
#include <stdexcept>

using Json = nlohmann::ordered_json;

class JsonFileError : public std::runtime_error {
public:
    explicit JsonFileError(const QString& message) : std::runtime_error(message.toStdString()) {}
    QString message() const { return QString::fromUtf8(what()); }
};

namespace json_file {

// The parsed file, or no value when the file does not exist. Throws JsonFileError when the
// file cannot be read or is not valid JSON.
std::optional<Json> read(const QString& path);

// Serialises with the given indent and \u escapes for everything outside ASCII.
QByteArray serialize(const Json& value, int indent);

// Writes the file atomically, creating its directory with parents. Throws JsonFileError.
void write(const QString& path, const Json& value, int indent);

// Keeps an unreadable file as "<path>.bak" so that the next save does not destroy it.
// Returns false when there was nothing to keep or the rename failed.
bool keep_as_backup(const QString& path);

inline QString to_qstring(const Json& value) { return QString::fromStdString(value.get<std::string>()); }
inline Json from_qstring(const QString& text) { return Json(text.toStdString()); }

}  // namespace json_file
