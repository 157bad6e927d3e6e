/*
 * Keeps two lists of directory entries, the recently visited ones and the favorites, in memory and
 * in one JSON file each. The constructor loads both files, turning each array element into a
 * record through its from_dict. Methods that change a list work on memory first and then call
 * save(), which rewrites both files from the records' to_dict. Within a list the DN is the key,
 * compared as exact text. A file that could not be read starts as an empty list and is set aside
 * before the first save replaces it.
 */
#include "stores/recent_favorites_store.h"

#include "ldap/dn.h"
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
Q_LOGGING_CATEGORY(lc_recent_favorites_store, "stores.recent_favorites_store")

const Json* field(const Json& data, const char* key) {
    // Null counts as missing, which matches optional_to_json writing null for an absent text. The
    // pointer refers into data and is valid only as long as data is.
    const auto it = data.find(key);
    if (it == data.end() || it->is_null())
        return nullptr;
    return &*it;
}

std::optional<QString> optional_text_field(const Json& data, const char* key) {
    if (!field(data, key))
        return std::nullopt;
    return json_file::text_member(data, key);
}

Json optional_to_json(const std::optional<QString>& text) {
    return text ? json_file::from_qstring(*text) : Json(nullptr);
}

// Both exceptions end up in load_records, where they reject the whole file and not just this
// record.
void require_dn(const Json& data) {
    if (!data.is_object())
        throw std::invalid_argument("Eintrag ist kein JSON-Objekt");
    if (!field(data, "dn"))
        throw std::invalid_argument("Eintrag ohne 'dn'");
}
} // namespace

// The comparison is case-sensitive, and other types get the page icon, including "entry", the
// default used by from_dict.
QString entry_type_icon(const QString& entry_type) {
    if (entry_type == u"user")
        return QStringLiteral("👤");
    if (entry_type == u"group")
        return QStringLiteral("👥");
    if (entry_type == u"ou")
        return QStringLiteral("📁");
    if (entry_type == u"dc")
        return QStringLiteral("🌐");
    return QStringLiteral("📄");
}

// --- RecentEntry ---

RecentEntry::RecentEntry(const QString& dn, const QString& display_name, const QString& entry_type)
    : dn(dn), display_name(display_name.isEmpty() ? first_rdn(dn) : display_name), entry_type(entry_type),
      timestamp(json_file::timestamp(QDateTime::currentDateTime())) {}

Json RecentEntry::to_dict() const {
    Json data = Json::object();
    data["dn"] = json_file::from_qstring(dn);
    data["display_name"] = json_file::from_qstring(display_name);
    data["entry_type"] = json_file::from_qstring(entry_type);
    data["timestamp"] = json_file::from_qstring(timestamp);
    return data;
}

// An empty display name is replaced by the first RDN of the DN in the constructor.
RecentEntry RecentEntry::from_dict(const Json& data) {
    require_dn(data);
    RecentEntry entry(json_file::text_member(data, "dn"), json_file::text_member(data, "display_name"),
                      json_file::text_member(data, "entry_type", QStringLiteral("entry")));
    // The constructor has stamped the entry with the current time. The stored time replaces it, or
    // else each load would make old visits look new; a record without one keeps the time of
    // loading.
    if (field(data, "timestamp"))
        entry.timestamp = json_file::text_member(data, "timestamp");
    return entry;
}

// --- Favorite ---

Favorite::Favorite(const QString& dn, const QString& name, const QString& entry_type,
                   const std::optional<QString>& notes)
    : dn(dn), name(name.isEmpty() ? first_rdn(dn) : name), entry_type(entry_type), notes(notes) {}

Json Favorite::to_dict() const {
    Json data = Json::object();
    data["dn"] = json_file::from_qstring(dn);
    data["name"] = json_file::from_qstring(name);
    data["entry_type"] = json_file::from_qstring(entry_type);
    data["color"] = optional_to_json(color);
    data["notes"] = optional_to_json(notes);
    return data;
}

Favorite Favorite::from_dict(const Json& data) {
    require_dn(data);
    Favorite favorite(json_file::text_member(data, "dn"), json_file::text_member(data, "name"),
                      json_file::text_member(data, "entry_type", QStringLiteral("entry")),
                      optional_text_field(data, "notes"));
    // The constructor takes no color, so it is set afterwards.
    favorite.color = optional_text_field(data, "color");
    return favorite;
}

// --- RecentFavoritesManager ---

RecentFavoritesManager::RecentFavoritesManager() : RecentFavoritesManager(user_config_dir()) {}

RecentFavoritesManager::RecentFavoritesManager(const QString& config_dir)
    : m_recent_file(QDir(config_dir).filePath(QStringLiteral("recent_entries.json"))),
      m_favorites_file(QDir(config_dir).filePath(QStringLiteral("favorites.json"))) {
    ensure_private_dir(config_dir);
    _load();
}

namespace {
// The records of one file; an unreadable file gives no records and sets keep_unreadable.
template <typename Record>
QList<Record> load_records(const QString& path, const QString& what, bool& keep_unreadable) {
    try {
        const std::optional<Json> data = json_file::read(path);
        // A missing file is an empty list and not an error, so keep_unreadable stays as it is.
        if (!data)
            return {};
        if (!data->is_array())
            throw std::invalid_argument("Die Datei enthält keine JSON-Liste");
        // Records are collected locally and returned only when all of them convert. If the third
        // of three records lacks "dn", the result is empty, not the first two, and the file is
        // kept for a backup.
        QList<Record> records;
        for (const Json& item : *data)
            records.append(Record::from_dict(item));
        return records;
    } catch (const std::exception& e) {
        qCWarning(lc_recent_favorites_store).noquote()
            << QStringLiteral("Fehler beim Laden der %1: %2").arg(what, error_message(e));
    }
    // Reached only after an exception, since each path through the try block returns.
    keep_unreadable = true;
    return {};
}
} // namespace

// Each file has its own flag, so a damaged favorites file does not cause a backup of the recent
// entries.
void RecentFavoritesManager::_load() {
    m_recent = load_records<RecentEntry>(m_recent_file, QStringLiteral("zuletzt besuchten Einträge"),
                                         m_keep_unreadable_recent);
    m_favorites =
        load_records<Favorite>(m_favorites_file, QStringLiteral("Favoriten"), m_keep_unreadable_favorites);
}

// keep_unreadable refers to the manager's flag for this file; clearing it limits the backup to the
// first save after a failed load. What the write throws is not caught here and reaches the caller
// of the method that saved.
void RecentFavoritesManager::_save_file(const QString& path, const Json& data, bool& keep_unreadable) {
    // The unreadable file may still hold the user's list: keep it before replacing it.
    if (keep_unreadable) {
        const QString backup = json_file::keep_as_backup(path);
        if (!backup.isEmpty())
            qCWarning(lc_recent_favorites_store).noquote()
                << QStringLiteral("Unlesbare Datei gesichert als %1").arg(backup);
        keep_unreadable = false;
    }
    json_file::write(path, data, 2);
}

// Both lists are converted before either file is written.
void RecentFavoritesManager::save() {
    Json recent = Json::array();
    for (const RecentEntry& entry : std::as_const(m_recent))
        recent.push_back(entry.to_dict());
    Json favorites = Json::array();
    for (const Favorite& favorite : std::as_const(m_favorites))
        favorites.push_back(favorite.to_dict());
    _save_file(m_recent_file, recent, m_keep_unreadable_recent);
    _save_file(m_favorites_file, favorites, m_keep_unreadable_favorites);
}

void RecentFavoritesManager::add_recent(const QString& dn, const QString& display_name,
                                        const QString& entry_type) {
    // Removing the DN first keeps it unique and moves a repeated visit to the front with a fresh
    // time: adding C to A, B, C gives C, A, B.
    m_recent.removeIf([&](const RecentEntry& entry) { return entry.dn == dn; });
    m_recent.prepend(RecentEntry(dn, display_name, entry_type));
    // The newest entry is at the front, so shrinking drops the oldest visits. Loading does not
    // apply the limit, so a longer list from the file is cut here at the next visit.
    if (m_recent.size() > MAX_RECENT_ENTRIES)
        m_recent.resize(MAX_RECENT_ENTRIES);
    save();
}

QList<RecentEntry> RecentFavoritesManager::get_recent(int limit) const {
    // A negative limit gives an empty list; without the clamp, mid would take -1 to mean
    // everything up to the end. A limit beyond the size returns the whole list.
    return m_recent.mid(0, std::max(limit, 0));
}

void RecentFavoritesManager::clear_recent() {
    m_recent.clear();
    save();
}

bool RecentFavoritesManager::add_favorite(const QString& dn, const QString& name, const QString& entry_type,
                                          const std::optional<QString>& notes) {
    // A known DN leaves the existing favorite as it is, with its name and notes; changing those is
    // the job of update_favorite. New favorites go to the end, so the list keeps the order of
    // adding.
    if (is_favorite(dn))
        return false;
    m_favorites.append(Favorite(dn, name, entry_type, notes));
    save();
    return true;
}

bool RecentFavoritesManager::remove_favorite(const QString& dn) {
    // removeIf returns how many it removed; zero means the DN was unknown, and the files are not
    // rewritten.
    if (m_favorites.removeIf([&](const Favorite& favorite) { return favorite.dn == dn; }) == 0)
        return false;
    save();
    return true;
}

bool RecentFavoritesManager::is_favorite(const QString& dn) const {
    return std::any_of(m_favorites.cbegin(), m_favorites.cend(),
                       [&](const Favorite& favorite) { return favorite.dn == dn; });
}

// An argument without a value leaves that field alone. Notes and color can therefore be set to an
// empty text here, but not back to "no value".
bool RecentFavoritesManager::update_favorite(const QString& dn, const std::optional<QString>& name,
                                             const std::optional<QString>& notes,
                                             const std::optional<QString>& color) {
    const auto it = std::find_if(m_favorites.begin(), m_favorites.end(),
                                 [&](const Favorite& favorite) { return favorite.dn == dn; });
    if (it == m_favorites.end())
        return false;
    if (name)
        it->name = *name;
    if (notes)
        it->notes = *notes;
    if (color)
        it->color = *color;
    save();
    return true;
}

// The shared manager is created on the first call, which prepares the user's configuration
// directory and reads both files. A manager constructed separately has its own lists and does not
// see changes made through this one.
RecentFavoritesManager& get_recent_favorites_manager() {
    static RecentFavoritesManager manager;
    return manager;
}
