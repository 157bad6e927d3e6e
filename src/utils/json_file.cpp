/*
 * Reads and writes JSON files within a bound on nesting, and on size when reading, and keeps old
 * files as numbered backups. read() checks the file and hands its bytes to parse(); write() checks
 * the depth, prepares the directory and passes the output of serialize() to an atomic write.
 * Parser and write errors are turned into JsonFileError so that callers can catch one type.
 */
#include "utils/json_file.h"

#include "utils/error.h"
#include "utils/paths.h"
#include "utils/safe_file.h"

#include <QFile>
#include <QFileInfo>

#include <nlohmann/json.hpp>

#include <stdexcept>
#include <vector>

namespace json_file {

namespace {
// Thrown by the parser callback; turned into a JsonFileError by parse().
struct TooDeep {};

// Longest run of backup numbers looked at before giving up.
constexpr int MAX_BACKUPS = 10000;
} // namespace

Json parse(const QByteArray& data) {
    // The parser itself keeps its nesting on the heap; the callback stops it at the first level
    // past the bound, before anything deeper is built.
    const Json::parser_callback_t bounded = [](int level, Json::parse_event_t event, Json&) {
        // The outermost container arrives with level 0, so exactly MAX_DEPTH levels pass, the same
        // count depth() gives. If the bound were 2, [[1]] would pass and [[[1]]] would stop at
        // level 2.
        if ((event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start) &&
            level >= MAX_DEPTH)
            throw TooDeep{};
        return true;
    };
    try {
        return Json::parse(data.constBegin(), data.constEnd(), bounded);
    } catch (const TooDeep&) {
        throw JsonFileError(QStringLiteral("JSON tiefer als %1 Ebenen verschachtelt").arg(MAX_DEPTH));
    } catch (const nlohmann::json::exception& e) {
        throw JsonFileError(error_message(e));
    }
}

// An empty result means that no file exists there; a file that exists but cannot be used throws
// instead.
std::optional<Json> read(const QString& path) {
    const QFileInfo info(path);
    if (!info.exists())
        return std::nullopt;
    // A FIFO or device would block or never end.
    if (!info.isFile())
        throw JsonFileError(QStringLiteral("%1: keine gewöhnliche Datei").arg(path));
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw JsonFileError(QStringLiteral("%1: %2").arg(path, file.errorString()));
    // One byte more than allowed tells a file that grew meanwhile.
    const QByteArray data = file.size() > MAX_FILE_BYTES ? QByteArray() : file.read(MAX_FILE_BYTES + 1);
    // The size is asked again after reading, since a file found too large was not read and its
    // empty data must not reach the parser.
    if (file.size() > MAX_FILE_BYTES || data.size() > MAX_FILE_BYTES)
        throw JsonFileError(QStringLiteral("%1: Die Datei ist größer als %2 MB und wird nicht gelesen")
                                .arg(path)
                                .arg(MAX_FILE_BYTES / (1024 * 1024)));
    try {
        return parse(data);
    } catch (const JsonFileError& e) {
        throw JsonFileError(QStringLiteral("%1: %2").arg(path, e.message()));
    }
}

// Keeps its own stack instead of recursing, so a deeply nested value cannot exhaust the call
// stack. A plain value has depth 0, {} has 1 and {"a":[1]} has 2.
int depth(const Json& value) {
    int deepest = 0;
    std::vector<std::pair<const Json*, int>> pending{{&value, 0}};
    while (!pending.empty()) {
        const auto [current, above] = pending.back();
        pending.pop_back();
        if (!current->is_structured())
            continue;
        deepest = std::max(deepest, above + 1);
        for (const Json& child : *current)
            pending.emplace_back(&child, above + 1);
    }
    return deepest;
}

// Bytes that are not valid UTF-8 are written as the replacement character; dump() would throw on
// them by default.
QByteArray serialize(const Json& value, int indent, NonAscii non_ascii) {
    const std::string text =
        value.dump(indent, ' ', non_ascii == NonAscii::Escaped, Json::error_handler_t::replace);
    return QByteArray::fromStdString(text);
}

void write(const QString& path, const Json& value, int indent, NonAscii non_ascii) {
    // Checked before anything on disk is touched, so that no file is written which read() would
    // refuse for its depth.
    if (depth(value) > MAX_DEPTH)
        throw JsonFileError(
            QStringLiteral("%1: JSON tiefer als %2 Ebenen verschachtelt").arg(path).arg(MAX_DEPTH));
    const QFileInfo info(path);
    if (!ensure_private_dir(info.absolutePath()))
        throw JsonFileError(
            QStringLiteral("Verzeichnis kann nicht angelegt werden: %1").arg(info.absolutePath()));
    try {
        write_file_atomically(path, serialize(value, indent, non_ascii), AtomicFile::Access::Private);
    } catch (const FileWriteError& e) {
        throw JsonFileError(e.message());
    }
}

// A missing key and a null both give the fallback. Any other type throws std::invalid_argument,
// not JsonFileError, so callers have to expect both.
QString text_member(const Json& object, const char* key, const QString& fallback) {
    const auto it = object.find(key);
    if (it == object.end() || it->is_null())
        return fallback;
    if (!it->is_string())
        throw std::invalid_argument(std::string("Feld '") + key + "' ist kein Text");
    return to_qstring(*it);
}

QString free_backup_name(const QString& path) {
    const QString first = path + QStringLiteral(".bak");
    // exists() follows links and answers false for a dangling one, so the link itself is tested
    // too.
    if (!QFileInfo::exists(first) && !QFileInfo(first).isSymLink())
        return first;
    // Numbering starts at 2 because the plain ".bak" counts as the first: x.json.bak,
    // x.json.bak.2, x.json.bak.3.
    for (int number = 2; number < MAX_BACKUPS; ++number) {
        const QString candidate = QStringLiteral("%1.bak.%2").arg(path).arg(number);
        if (!QFileInfo::exists(candidate) && !QFileInfo(candidate).isSymLink())
            return candidate;
    }
    return {};
}

// Moves the file away, so nothing is left at path afterwards. An empty result means there was
// nothing to keep.
QString keep_as_backup(const QString& path) {
    if (!QFileInfo::exists(path))
        return {};
    const QString backup = free_backup_name(path);
    // QFile::rename never replaces an existing file.
    if (backup.isEmpty() || !QFile::rename(path, backup))
        throw JsonFileError(QStringLiteral("%1 kann nicht als Sicherung %2 aufbewahrt werden")
                                .arg(path, backup.isEmpty() ? path + QStringLiteral(".bak") : backup));
    make_private_file(backup);
    return backup;
}

// Throws nlohmann's type error if the value is not a string; text_member() tests for that first.
QString to_qstring(const Json& value) {
    return QString::fromStdString(value.get<std::string>());
}

Json from_qstring(const QString& text) {
    return Json(text.toStdString());
}

// Local time without a zone suffix. 250 ms is written as ".250000" and 5 ms as ".005000"; a whole
// second has no fraction.
QString timestamp(const QDateTime& when) {
    const QDateTime local = when.toLocalTime();
    QString text = local.toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss"));
    const int msec = local.time().msec();
    if (msec != 0) // the clock gives milliseconds; the stored form has microseconds
        text += u'.' + QString::number(msec * 1000).rightJustified(6, u'0');
    return text;
}

} // namespace json_file
