/*
 * Manages a list of templates for new users, stored as a JSON array, and fills name placeholders
 * in template text. On first start the built-in templates are written to the file and then read
 * back, so later starts and the first one take the same path through load(). The add, update and
 * delete methods change the list and then call save(), which lets a JsonFileError reach the caller
 * after the change has been made in memory. A failed load() sets m_keep_unreadable_file so that
 * the next save() backs up the old file first.
 */
#include "stores/user_templates.h"

#include "utils/error.h"
#include "utils/paths.h"

#include <QFileInfo>
#include <QLoggingCategory>
#include <QRegularExpression>

#include <nlohmann/json.hpp>

namespace {
Q_LOGGING_CATEGORY(lc_user_templates, "stores.user_templates")
} // namespace

// In memory the attributes are a list of pairs, in the file they are one JSON object. If an
// attribute occurs twice in the list, the later value overwrites the earlier one here.
Json UserTemplate::to_dict() const {
    Json data = Json::object();
    data["name"] = json_file::from_qstring(name);
    data["description"] = json_file::from_qstring(description);
    Json classes = Json::array();
    for (const QString& object_class : object_classes)
        classes.push_back(json_file::from_qstring(object_class));
    data["object_classes"] = std::move(classes);
    Json attribute_map = Json::object();
    for (const auto& [attribute, value] : attributes)
        attribute_map[attribute.toStdString()] = json_file::from_qstring(value);
    data["attributes"] = std::move(attribute_map);
    data["default_ou"] = json_file::from_qstring(default_ou);
    return data;
}

// Missing keys keep their defaults, while a value of the wrong kind throws and makes load() reject
// the whole file.
UserTemplate UserTemplate::from_dict(const Json& data) {
    if (!data.is_object())
        throw std::invalid_argument("Vorlage ist kein JSON-Objekt");
    UserTemplate result;
    result.name = json_file::text_member(data, "name", QStringLiteral("Unbenannt"));
    result.description = json_file::text_member(data, "description");
    result.default_ou = json_file::text_member(data, "default_ou");
    if (const auto it = data.find("object_classes"); it != data.end() && !it->is_null()) {
        if (!it->is_array())
            throw std::invalid_argument("Feld 'object_classes' ist keine Liste");
        QStringList classes;
        for (const Json& item : *it) {
            if (!item.is_string())
                throw std::invalid_argument("Feld 'object_classes' enthält keinen Text");
            classes << json_file::to_qstring(item);
        }
        // An empty list in the file is treated like a missing one and leaves the classes a
        // default-constructed template has.
        if (!classes.isEmpty())
            result.object_classes = classes;
    }
    if (const auto it = data.find("attributes"); it != data.end() && !it->is_null()) {
        if (!it->is_object())
            throw std::invalid_argument("Feld 'attributes' ist kein Objekt");
        // The pairs come in the order in which the JSON object iterates, which need not be the
        // order they were added in.
        for (auto attr = it->begin(); attr != it->end(); ++attr) {
            // Numbers written by hand into the file are still values.
            const QString value =
                attr->is_string() ? json_file::to_qstring(*attr) : QString::fromStdString(attr->dump());
            result.attributes.append({QString::fromStdString(attr.key()), value});
        }
    }
    return result;
}

// Replaces placeholders in a single pass over the original text, so inserted values are not
// scanned again: a uid of "{cn}" comes out literally. Matching is case-sensitive, and unknown
// names such as "{mail}" stay as they are.
QString fill_placeholders(const QString& text, const QString& uid, const QString& cn, const QString& sn,
                          const QString& given_name) {
    static const QRegularExpression placeholder(QStringLiteral(R"(\{(uid|cn|sn|givenName)\})"));
    QString result;
    qsizetype last = 0;
    for (auto it = placeholder.globalMatch(text); it.hasNext();) {
        const QRegularExpressionMatch match = it.next();
        // Copies the text between the previous match and this one. For "/home/{uid}" with uid
        // "anna", the match spans 6 to 11: "/home/" is copied, "anna" is added and last becomes
        // 11, which leaves an empty tail.
        result += QStringView(text).mid(last, match.capturedStart() - last);
        const QString key = match.captured(1);
        // The final branch can only be givenName, because the pattern admits just these four
        // names. A name added to the pattern needs its own branch here.
        result += key == u"uid" ? uid : key == u"cn" ? cn : key == u"sn" ? sn : given_name;
        last = match.capturedEnd();
    }
    // Adds what follows the last match, or the whole text if there was none.
    result += QStringView(text).mid(last);
    return result;
}

// --- TemplateManager ---

TemplateManager::TemplateManager()
    : TemplateManager(user_config_file(QStringLiteral("user_templates.json"))) {}

// The built-in templates are written only when the file does not exist. A file holding an empty
// array counts as the user's choice, so deleted templates do not come back at the next start.
TemplateManager::TemplateManager(const QString& template_file) : m_template_file(template_file) {
    ensure_private_dir(QFileInfo(m_template_file).absolutePath());
    if (!QFileInfo::exists(m_template_file)) {
        templates = default_templates();
        try {
            // Has to run before load(), which clears the list and refills it from the file. A
            // write failure is caught here so that construction can continue.
            save();
        } catch (const JsonFileError& e) {
            qCWarning(lc_user_templates).noquote()
                << QStringLiteral("Standard-Vorlagen konnten nicht gespeichert werden: %1").arg(e.message());
        }
    }
    load();
}

// Builds a fresh list on each call, so changing the result does not affect later calls. The {uid}
// in the home directories is in the form fill_placeholders() recognises.
QList<UserTemplate> TemplateManager::default_templates() {
    auto make = [](const char* name, const char* description, QStringList classes,
                   QList<QPair<QString, QString>> attributes) {
        UserTemplate t;
        // The literals contain umlauts, hence the explicit UTF-8 decoding.
        t.name = QString::fromUtf8(name);
        t.description = QString::fromUtf8(description);
        t.object_classes = std::move(classes);
        t.attributes = std::move(attributes);
        return t;
    };
    // The two templates using this list carry no shadow* attributes, because those belong to the
    // shadowAccount object class, which is not in it.
    const QStringList posix = {QStringLiteral("inetOrgPerson"), QStringLiteral("posixAccount")};
    return {
        make("Standard-Benutzer", "Einfacher Benutzer mit POSIX-Attributen",
             UserTemplate::DEFAULT_OBJECT_CLASSES,
             {{"loginShell", "/bin/bash"},
              {"homeDirectory", "/home/{uid}"},
              {"shadowMax", "99999"},
              {"shadowWarning", "7"}}),
        make("Service-Account", "Account für Dienste ohne Login-Shell", posix,
             {{"loginShell", "/usr/sbin/nologin"},
              {"homeDirectory", "/nonexistent"},
              {"description", "Service Account"}}),
        make("Administrator", "Administrator-Benutzer mit sudo-Rechten", UserTemplate::DEFAULT_OBJECT_CLASSES,
             {{"loginShell", "/bin/bash"},
              {"homeDirectory", "/home/{uid}"},
              {"shadowMax", "90"},
              {"shadowWarning", "14"},
              {"description", "Administrator Account"}}),
        make("Gast-Benutzer", "Temporärer Gast-Account mit eingeschränkten Rechten", posix,
             {{"loginShell", "/bin/rbash"},
              {"homeDirectory", "/home/guests/{uid}"},
              {"description", "Gast-Account"}}),
    };
}

// Discards whatever is in memory first, including changes that were not saved. If reading fails
// the list is therefore empty, not the previous or the built-in one.
void TemplateManager::load() {
    templates.clear();
    try {
        const std::optional<Json> data = json_file::read(m_template_file);
        if (!data)
            return;
        if (!data->is_array())
            throw std::invalid_argument("Die Datei enthält keine JSON-Liste");
        QList<UserTemplate> loaded;
        for (const Json& item : *data)
            loaded.append(UserTemplate::from_dict(item));
        // Taken over only after the last item has parsed, so a bad entry cannot leave half a list.
        templates = std::move(loaded);
        return;
    } catch (const std::exception& e) {
        qCWarning(lc_user_templates).noquote()
            << QStringLiteral("Fehler beim Laden der Benutzer-Vorlagen: %1").arg(error_message(e));
    }
    m_keep_unreadable_file = true;
}

// Does not catch JsonFileError, so callers have to handle it.
void TemplateManager::save() {
    Json data = Json::array();
    for (const UserTemplate& user_template : std::as_const(templates))
        data.push_back(user_template.to_dict());
    // The unreadable file may still hold the user's templates: keep it before replacing it.
    if (m_keep_unreadable_file) {
        const QString backup = json_file::keep_as_backup(m_template_file);
        if (!backup.isEmpty())
            qCWarning(lc_user_templates).noquote()
                << QStringLiteral("Unlesbare Vorlagendatei gesichert als %1").arg(backup);
        // Not reached if the backup throws; the flag then stays set and the file is left unwritten
        // by this call.
        m_keep_unreadable_file = false;
    }
    json_file::write(m_template_file, data, 2);
}

// Appending leaves the indexes of the existing templates unchanged. Names are not compared, so two
// templates may share one.
void TemplateManager::add_template(const UserTemplate& user_template) {
    templates.append(user_template);
    save();
}

// The index is a position in the current list. One outside 0 to size - 1 is ignored without an
// error and without saving.
void TemplateManager::update_template(int index, const UserTemplate& user_template) {
    if (index < 0 || index >= templates.size())
        return;
    templates[index] = user_template;
    save();
}

// Later templates move down by one: after deleting index 1 of 4, the former 2 and 3 are 1 and 2,
// so indexes held by a caller must be refreshed.
void TemplateManager::delete_template(int index) {
    if (index < 0 || index >= templates.size())
        return;
    templates.removeAt(index);
    save();
}

// The first call may create the template file, since it runs the constructor.
TemplateManager& get_template_manager() {
    static TemplateManager manager;
    return manager;
}
