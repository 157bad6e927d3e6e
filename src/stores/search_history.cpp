/*
 * Keeps past searches and named searches in memory as two lists and mirrors both into one JSON
 * file. Construction prepares the directory and loads the file; after that a mutating method
 * changes its list and calls _save(), which rewrites the whole file, while the getters copy out
 * the records that match a server. from_dict() throws on malformed data, and _load() turns such a
 * throw into empty lists plus m_keep_unreadable, which _save() consults before it overwrites the
 * old content. An empty server is a wildcard in belongs(), but an ordinary value where records are
 * compared for identity.
 */
#include "stores/search_history.h"

#include "utils/error.h"
#include "utils/paths.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QLoggingCategory>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <stdexcept>

namespace {
Q_LOGGING_CATEGORY(lc_search_history, "stores.search_history")

using json_file::from_qstring;
using json_file::text_member;

// Needed before the member lookups: find() on a JSON number or list reports nothing found instead
// of failing, so a malformed record would otherwise pass as one full of defaults.
void require_object(const Json& data) {
    if (!data.is_object())
        throw std::invalid_argument("Eintrag ist kein JSON-Objekt");
}

// Whether a record made on `record_server` is offered on `server` (empty: any).
bool belongs(const QString& record_server, const QString& server) {
    return server.isEmpty() || record_server.isEmpty() || record_server == server;
}

// Keeps the order of the input, so history stays newest first and saved searches stay in stored
// order.
template <typename Record> QList<Record> of_server(const QList<Record>& records, const QString& server) {
    QList<Record> found;
    for (const Record& record : records)
        if (belongs(record.server, server))
            found.append(record);
    return found;
}

// Gives history records and saved searches the same timestamp format, taken from the local clock.
QString now_text() {
    return json_file::timestamp(QDateTime::currentDateTime());
}

// The records of one member; a missing or null member counts as empty.
template <typename Record> QList<Record> records_of(const Json& data, const char* key) {
    const auto it = data.find(key);
    if (it == data.end() || it->is_null())
        return {};
    // Iterating over a JSON object would also work and yield its values, so the type has to be
    // checked explicitly.
    if (!it->is_array())
        throw std::invalid_argument(std::string("'") + key + "' ist keine JSON-Liste");
    QList<Record> records;
    // A throw from one malformed item abandons the whole list; there is no skipping of single
    // records.
    for (const Json& item : *it)
        records.append(Record::from_dict(item));
    return records;
}
} // namespace

// --- records ---

Json SearchHistoryRecord::to_dict() const {
    Json data = Json::object();
    data["type"] = from_qstring(type);
    data["filter"] = from_qstring(filter);
    data["base_dn"] = from_qstring(base_dn);
    data["scope"] = from_qstring(scope);
    data["result_count"] = result_count;
    data["timestamp"] = from_qstring(timestamp);
    data["server"] = from_qstring(server);
    return data;
}

// The counterpart of to_dict(): a key added there has to be read here too, or it is lost at the
// next load and save.
SearchHistoryRecord SearchHistoryRecord::from_dict(const Json& data) {
    require_object(data);
    SearchHistoryRecord record;
    record.type = text_member(data, "type");
    record.filter = text_member(data, "filter");
    record.base_dn = text_member(data, "base_dn");
    // Passing the member's own initial value as the fallback keeps the default "subtree" defined
    // in one place, the struct.
    record.scope = text_member(data, "scope", record.scope);
    record.timestamp = text_member(data, "timestamp");
    record.server = text_member(data, "server");
    const auto count = data.find("result_count");
    // A missing or null count leaves 0. A value such as 3.0 is a JSON float and is rejected, as is
    // the text "3".
    if (count != data.end() && !count->is_null()) {
        if (!count->is_number_integer())
            throw std::invalid_argument("Feld 'result_count' ist keine ganze Zahl");
        record.result_count = count->get<qint64>();
    }
    return record;
}

Json SavedSearch::to_dict() const {
    Json data = Json::object();
    data["name"] = from_qstring(name);
    data["type"] = from_qstring(type);
    data["filter"] = from_qstring(filter);
    data["base_dn"] = from_qstring(base_dn);
    data["scope"] = from_qstring(scope);
    data["description"] = from_qstring(description);
    data["created"] = from_qstring(created);
    data["server"] = from_qstring(server);
    return data;
}

SavedSearch SavedSearch::from_dict(const Json& data) {
    require_object(data);
    SavedSearch saved;
    saved.name = text_member(data, "name");
    saved.type = text_member(data, "type");
    saved.filter = text_member(data, "filter");
    saved.base_dn = text_member(data, "base_dn");
    saved.scope = text_member(data, "scope", saved.scope);
    saved.description = text_member(data, "description");
    saved.created = text_member(data, "created");
    saved.server = text_member(data, "server");
    return saved;
}

// --- SearchHistoryManager ---

QString SearchHistoryManager::default_dir() {
    const QString config = QDir::homePath() + QStringLiteral("/.config");
    // isDir() is also false when ~/.config is a plain file, so that case falls back to ~/.quorvia
    // as well.
    return QFileInfo(config).isDir() ? user_config_dir() : QDir::homePath() + QStringLiteral("/.quorvia");
}

SearchHistoryManager::SearchHistoryManager() : SearchHistoryManager(default_dir()) {}

// The directory is prepared before _load() runs, and m_file is fixed here for the lifetime of the
// store.
SearchHistoryManager::SearchHistoryManager(const QString& config_dir)
    : m_file(QDir(config_dir).filePath(QStringLiteral("search_history.json"))) {
    ensure_private_dir(config_dir);
    _load();
}

// Ends in one of three states: no file leaves both lists empty and the flag unset, a good file
// fills both lists, and a failure leaves both lists empty with m_keep_unreadable set. Exceptions
// derived from std::exception do not leave this method, so the constructor still yields a usable
// store.
void SearchHistoryManager::_load() {
    try {
        const std::optional<Json> data = json_file::read(m_file);
        if (!data)
            return;
        if (!data->is_object())
            throw std::invalid_argument("Die Datei enthält kein JSON-Objekt");
        // Both lists are read before either is taken, so a half-readable file counts as unreadable.
        QList<SearchHistoryRecord> history = records_of<SearchHistoryRecord>(*data, "history");
        QList<SavedSearch> favorites = records_of<SavedSearch>(*data, "favorites");
        m_history = std::move(history);
        m_favorites = std::move(favorites);
        return;
    } catch (const std::exception& e) {
        qCCritical(lc_search_history).noquote()
            << QStringLiteral("Fehler beim Laden des Suchverlaufs: %1").arg(error_message(e));
    }
    // Reached only after the catch block, because both successful paths return earlier.
    m_keep_unreadable = true;
}

// Writes both lists even when one of them changed, since they share the file. A JsonFileError ends
// here in the log, so callers cannot tell from the call whether the change reached the disk.
void SearchHistoryManager::_save() {
    Json history = Json::array();
    for (const SearchHistoryRecord& record : std::as_const(m_history))
        history.push_back(record.to_dict());
    Json favorites = Json::array();
    for (const SavedSearch& saved : std::as_const(m_favorites))
        favorites.push_back(saved.to_dict());
    Json data = Json::object();
    data["history"] = std::move(history);
    data["favorites"] = std::move(favorites);
    try {
        // The unreadable file may still hold the user's saved searches: keep it before replacing it.
        if (m_keep_unreadable) {
            const QString backup = json_file::keep_as_backup(m_file);
            if (!backup.isEmpty())
                qCWarning(lc_search_history).noquote()
                    << QStringLiteral("Unlesbarer Suchverlauf gesichert als %1").arg(backup);
            // Cleared only once the backup call has returned. If that call throws JsonFileError,
            // the write below is skipped and the flag stays set, so the next save tries the backup
            // again.
            m_keep_unreadable = false;
        }
        json_file::write(m_file, data, 2, json_file::NonAscii::RawUtf8);
    } catch (const JsonFileError& e) {
        qCCritical(lc_search_history).noquote()
            << QStringLiteral("Fehler beim Speichern des Suchverlaufs: %1").arg(e.message());
    }
}

void SearchHistoryManager::add_to_history(const QString& search_type, const QString& filter,
                                          const QString& base_dn, const QString& scope, qint64 result_count,
                                          const QString& server) {
    // Repeating a search moves it to the front instead of listing it twice. Type and scope are not
    // compared, so the same filter and base DN searched with another scope replaces the earlier
    // record.
    m_history.removeIf([&](const SearchHistoryRecord& record) {
        return record.filter == filter && record.base_dn == base_dn && record.server == server;
    });
    m_history.prepend(
        SearchHistoryRecord{search_type, filter, base_dn, scope, result_count, now_text(), server});
    // Relies on the newest record being at the front: the walk counts this server's records from
    // there and drops those after the 50th. With 50 present and a new one prepended, the oldest
    // gets kept == 51 and is removed. The && stops records of other servers from being counted;
    // records without a server form a group of their own.
    qsizetype kept = 0;
    m_history.removeIf([&](const SearchHistoryRecord& record) {
        return record.server == server && ++kept > MAX_HISTORY_ENTRIES;
    });
    _save();
}

QList<SearchHistoryRecord> SearchHistoryManager::get_history(const QString& server) const {
    return of_server(m_history, server);
}

void SearchHistoryManager::clear_history(const QString& server) {
    // Uses the wildcard match, so an empty server empties the whole history.
    m_history.removeIf([&](const SearchHistoryRecord& record) { return belongs(record.server, server); });
    _save();
}

void SearchHistoryManager::add_favorite(const QString& name, const QString& search_type,
                                        const QString& filter, const QString& base_dn, const QString& scope,
                                        const QString& description, const QString& server) {
    SavedSearch saved{name, search_type, filter, base_dn, scope, description, now_text(), server};
    // Identity is the exact pair of name and server, without the wildcard: "Admins" on one server,
    // on another and without a server are three separate entries. A match is overwritten in place,
    // which keeps its position but gives it a new creation time.
    const auto it = std::find_if(m_favorites.begin(), m_favorites.end(), [&](const SavedSearch& existing) {
        return existing.name == name && existing.server == server;
    });
    if (it != m_favorites.end())
        *it = std::move(saved);
    else
        m_favorites.append(std::move(saved));
    _save();
}

QList<SavedSearch> SearchHistoryManager::get_favorites(const QString& server) const {
    return of_server(m_favorites, server);
}

void SearchHistoryManager::delete_favorite(const QString& name, const QString& server) {
    // Unlike add_favorite(), this matches with the wildcard: deleting a name on one server also
    // removes an entry of that name without a server, and an empty server removes the name
    // everywhere.
    m_favorites.removeIf(
        [&](const SavedSearch& saved) { return saved.name == name && belongs(saved.server, server); });
    _save();
}

SearchHistoryManager& get_search_history_manager() {
    // A function-local static is built once, on first use, so a later change of HOME does not move
    // the file.
    static SearchHistoryManager manager;
    return manager;
}
