/*
 * Holds the ordered list of tree columns and reads and writes it as a JSON array. Loading starts
 * from DEFAULT_COLUMNS and swaps in the file's list only if every entry parses, so a failed load
 * still leaves columns to show. The list is a public member: callers edit it directly and must
 * call save() themselves to persist it. A failed load also sets m_keep_unreadable_file, which
 * makes the next save() back up the old file before writing.
 */
#include "stores/tree_columns_store.h"

#include "utils/error.h"
#include "utils/paths.h"

#include <QDir>
#include <QFileInfo>
#include <QLoggingCategory>

#include <nlohmann/json.hpp>

#include <stdexcept>

namespace {
Q_LOGGING_CATEGORY(lc_tree_columns_store, "stores.tree_columns_store")
} // namespace

// The first two columns start visible and the other six hidden. As this is a namespace-scope
// object built at program start, get_columns_manager() must not be called from another file's
// static initialiser, where this list may still be empty.
const QList<TreeColumnConfig> DEFAULT_COLUMNS = {
    TreeColumnConfig(QStringLiteral("_name"), QStringLiteral("Name"), 250, true),
    TreeColumnConfig(QStringLiteral("objectClass"), QStringLiteral("Objektklasse"), 150, true),
    TreeColumnConfig(QStringLiteral("mail"), QStringLiteral("E-Mail"), 200, false),
    TreeColumnConfig(QStringLiteral("uid"), QStringLiteral("Benutzer-ID"), 100, false),
    TreeColumnConfig(QStringLiteral("description"), QStringLiteral("Beschreibung"), 200, false),
    TreeColumnConfig(QStringLiteral("telephoneNumber"), QStringLiteral("Telefon"), 120, false),
    TreeColumnConfig(QStringLiteral("ou"), QStringLiteral("Abteilung"), 150, false),
    TreeColumnConfig(QStringLiteral("cn"), QStringLiteral("Common Name"), 150, false),
};

// Inside the initialiser list the names in parentheses mean the parameters, not the members.
// TreeColumnConfig("mail") thus gets the header "mail", width 150 and is visible.
TreeColumnConfig::TreeColumnConfig(const QString& attribute, const QString& header, int width, bool visible)
    : attribute(attribute), header(header.isEmpty() ? attribute : header), width(width), visible(visible) {}

Json TreeColumnConfig::to_dict() const {
    Json data = Json::object();
    data["attribute"] = json_file::from_qstring(attribute);
    data["header"] = json_file::from_qstring(header);
    data["width"] = width;
    data["visible"] = visible;
    return data;
}

// One wrong field rejects the column, and through _load() the whole file.
TreeColumnConfig TreeColumnConfig::from_dict(const Json& data) {
    if (!data.is_object())
        throw std::invalid_argument("Spalteneintrag ist kein JSON-Objekt");
    TreeColumnConfig column;
    column.attribute = json_file::text_member(data, "attribute", QString());
    // The attribute has to be read first, because it is the fallback for the header.
    column.header = json_file::text_member(data, "header", column.attribute);
    // Only an absent key keeps the default of 150; an explicit null is not an integer and throws.
    // The same holds for "visible", where 0 and 1 are rejected too.
    if (const auto it = data.find("width"); it != data.end()) {
        if (!it->is_number_integer())
            throw std::invalid_argument("Feld 'width' ist keine ganze Zahl");
        column.width = it->get<int>();
    }
    if (const auto it = data.find("visible"); it != data.end()) {
        if (!it->is_boolean())
            throw std::invalid_argument("Feld 'visible' ist kein Wahrheitswert");
        column.visible = it->get<bool>();
    }
    return column;
}

TreeColumnsManager::TreeColumnsManager()
    : TreeColumnsManager(user_config_file(QStringLiteral("tree_columns.json"))) {}

// The argument is the file itself, not its directory, so the directory to prepare is derived from
// it.
TreeColumnsManager::TreeColumnsManager(const QString& config_file) : m_config_file(config_file) {
    ensure_private_dir(QFileInfo(m_config_file).absolutePath());
    _load();
}

void TreeColumnsManager::_load() {
    // Set before anything can fail, so that both the early return for an absent file and the catch
    // block leave the defaults in place.
    columns = DEFAULT_COLUMNS;
    try {
        const std::optional<Json> data = json_file::read(m_config_file);
        if (!data)
            return;
        if (!data->is_array())
            throw std::invalid_argument("Die Datei enthält keine JSON-Liste");
        QList<TreeColumnConfig> loaded;
        for (const Json& item : *data)
            loaded.append(TreeColumnConfig::from_dict(item));
        // The file's list replaces the defaults as a whole, without merging: a default column
        // absent from the file is absent here, and an empty array gives no columns.
        columns = std::move(loaded);
    } catch (const std::exception& e) {
        qCCritical(lc_tree_columns_store).noquote()
            << QStringLiteral("Fehler beim Laden der Spalten-Konfiguration: %1").arg(error_message(e));
        m_keep_unreadable_file = true;
    }
}

// Serialises whatever the public list holds at the time of the call. Logging instead of throwing
// means the caller goes on with the new columns even if they were not written.
void TreeColumnsManager::save() {
    // The user may have written the unreadable file by hand: keep it before replacing it.
    Json data = Json::array();
    for (const TreeColumnConfig& column : std::as_const(columns))
        data.push_back(column.to_dict());
    try {
        if (m_keep_unreadable_file) {
            const QString backup = json_file::keep_as_backup(m_config_file);
            if (!backup.isEmpty())
                qCWarning(lc_tree_columns_store).noquote()
                    << QStringLiteral("Unlesbare Spalten-Konfiguration gesichert als %1").arg(backup);
            // Stays set if the backup throws JsonFileError, which also skips the write, so the old
            // file is not replaced without a backup attempt having returned.
            m_keep_unreadable_file = false;
        }
        json_file::write(m_config_file, data, 2);
    } catch (const JsonFileError& e) {
        qCCritical(lc_tree_columns_store).noquote()
            << QStringLiteral("Fehler beim Speichern der Spalten-Konfiguration: %1").arg(e.message());
    }
}

QList<TreeColumnConfig> TreeColumnsManager::get_visible_columns() const {
    QList<TreeColumnConfig> visible;
    for (const TreeColumnConfig& column : columns) {
        if (column.visible)
            visible.append(column);
    }
    return visible;
}

// Applies the same filter in the same order as get_visible_columns(), so index i in both results
// means the same column as long as the list is unchanged between the calls. Keep the two
// conditions in step.
QStringList TreeColumnsManager::get_column_headers() const {
    QStringList headers;
    for (const TreeColumnConfig& column : columns) {
        if (column.visible)
            headers.append(column.header);
    }
    return headers;
}

// Replaces the list and saves at once, so custom widths, headers and order are gone from the file
// too.
void TreeColumnsManager::reset_to_defaults() {
    columns = DEFAULT_COLUMNS;
    save();
}

// Callers share this one instance, so edits to its columns are seen by the others even before
// save().
TreeColumnsManager& get_columns_manager() {
    static TreeColumnsManager manager;
    return manager;
}
