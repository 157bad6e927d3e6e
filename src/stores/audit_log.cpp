#include "stores/audit_log.h"

#include "ldap/audit_sink.h"
#include "utils/csv_writer.h"
#include "utils/error.h"
#include "utils/paths.h"
#include "utils/safe_file.h"

#include <QDir>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QMutexLocker>
#include <QRegularExpression>

#include <nlohmann/json.hpp>

#include <limits>

namespace {
Q_LOGGING_CATEGORY(lc, "stores.audit_log")

constexpr auto REPLACE = Json::error_handler_t::replace;

// One line of compact JSON as the CSV export writes it: ", " between items, ": " after keys,
// non-ASCII characters as they are.
void append_compact_json(std::string& out, const Json& value) {
    if (value.is_object()) {
        out += '{';
        bool first = true;
        for (auto it = value.begin(); it != value.end(); ++it) {
            if (!first)
                out += ", ";
            first = false;
            out += Json(it.key()).dump(-1, ' ', false, REPLACE);
            out += ": ";
            append_compact_json(out, it.value());
        }
        out += '}';
    } else if (value.is_array()) {
        out += '[';
        bool first = true;
        for (const Json& item : value) {
            if (!first)
                out += ", ";
            first = false;
            append_compact_json(out, item);
        }
        out += ']';
    } else {
        out += value.dump(-1, ' ', false, REPLACE);
    }
}

QString compact_json(const Json& value) {
    std::string out;
    append_compact_json(out, value);
    return QString::fromStdString(out);
}

// Text of a detail value for display: texts as they are, anything else as compact JSON.
QString display_text(const Json& value) {
    return value.is_string() ? json_file::to_qstring(value) : compact_json(value);
}

QString detail_text(const Json& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end() || it->is_null())
        return {};
    return display_text(*it);
}

// Wall-clock time in microseconds since the start of the Julian calendar. Records and bounds are
// both local times without zone, so they are compared by their fields, not as instants.
qint64 wall_clock_micros(const QDate& date, qint64 micros_of_day) {
    return date.toJulianDay() * qint64(86400) * 1000000 + micros_of_day;
}

std::optional<qint64> parse_iso_local(const QString& text) {
    static const QRegularExpression pattern(QStringLiteral(
        R"(^(\d{4})-(\d{2})-(\d{2})(?:[T ](\d{2})(?::(\d{2})(?::(\d{2})(?:[.,](\d{1,6}))?)?)?)?$)"));
    const QRegularExpressionMatch m = pattern.match(text);
    if (!m.hasMatch())
        return std::nullopt;
    const QDate date(m.captured(1).toInt(), m.captured(2).toInt(), m.captured(3).toInt());
    const int hour = m.captured(4).toInt();
    const int minute = m.captured(5).toInt();
    const int second = m.captured(6).toInt();
    if (!date.isValid() || hour > 23 || minute > 59 || second > 59)
        return std::nullopt;
    const qint64 fraction = m.captured(7).leftJustified(6, u'0').toLongLong();
    return wall_clock_micros(date, ((hour * 60 + minute) * 60 + second) * qint64(1000000) + fraction);
}

qint64 bound_micros(const QDateTime& bound) {
    const QDateTime local = bound.toLocalTime();
    return wall_clock_micros(local.date(), qint64(local.time().msecsSinceStartOfDay()) * 1000);
}

} // namespace

// --- AuditEntry ---

AuditEntry::AuditEntry() : timestamp(json_file::timestamp(QDateTime::currentDateTime())) {}

Json AuditEntry::to_dict() const {
    Json data = Json::object();
    data["timestamp"] = timestamp.toStdString();
    data["operation"] = operation.toStdString();
    data["dn"] = dn.toStdString();
    data["user"] = user.toStdString();
    data["details"] = details->is_null() ? Json::object() : *details;
    data["success"] = success;
    data["error_message"] = error_message.toStdString();
    return data;
}

AuditEntry AuditEntry::from_dict(const Json& data) {
    if (!data.is_object())
        throw std::invalid_argument("Eintrag ist kein JSON-Objekt");
    AuditEntry entry;
    entry.timestamp = json_file::text_member(data, "timestamp", entry.timestamp);
    entry.operation = json_file::text_member(data, "operation");
    entry.dn = json_file::text_member(data, "dn");
    entry.user = json_file::text_member(data, "user");
    entry.error_message = json_file::text_member(data, "error_message");
    if (const auto it = data.find("details"); it != data.end() && !it->is_null())
        entry.details = *it;
    if (const auto it = data.find("success"); it != data.end() && !it->is_null()) {
        if (!it->is_boolean())
            throw std::invalid_argument("Feld 'success' ist kein Wahrheitswert");
        entry.success = it->get<bool>();
    }
    return entry;
}

QString AuditEntry::format_details() const {
    const Json& values = *details;
    if (!values.is_object() || values.empty())
        return {};
    QStringList lines;
    if (operation == u"modify") {
        const auto changes = values.find("changes");
        if (changes != values.end() && changes->is_array()) {
            for (const Json& change : *changes) {
                if (!change.is_object())
                    continue;
                const auto op_it = change.find("operation");
                const QString op = op_it == change.end() ? QStringLiteral("modify") : display_text(*op_it);
                const QString attr = detail_text(change, "attribute");
                const QString old_value = detail_text(change, "old_value");
                const QString new_value = detail_text(change, "new_value");
                if (op == u"add")
                    lines << QStringLiteral("+ %1: %2").arg(attr, new_value);
                else if (op == u"delete")
                    lines << QStringLiteral("- %1: %2").arg(attr, old_value);
                else if (op == u"replace" && !old_value.isEmpty())
                    lines << QStringLiteral("  %1: %2 → %3").arg(attr, old_value, new_value);
                else if (op == u"replace")
                    lines << QStringLiteral("  %1: %2").arg(attr, new_value);
            }
        }
    } else if (operation == u"add") {
        const auto attributes = values.find("attributes");
        if (attributes != values.end() && attributes->is_object()) {
            for (auto it = attributes->begin(); it != attributes->end(); ++it) {
                const QString attr = QString::fromStdString(it.key());
                if (it->is_array()) {
                    for (const Json& value : *it)
                        lines << QStringLiteral("  %1: %2").arg(attr, display_text(value));
                } else {
                    lines << QStringLiteral("  %1: %2").arg(attr, display_text(*it));
                }
            }
        }
    } else if (operation == u"move") {
        lines << QStringLiteral("Von: %1").arg(detail_text(values, "old_dn"));
        lines << QStringLiteral("Nach: %1").arg(detail_text(values, "new_dn"));
    } else if (operation == u"password") {
        lines << QStringLiteral("Passwort geändert");
    }
    return lines.join(u'\n');
}

// --- AuditLogger ---

AuditLogger::AuditLogger() : AuditLogger(user_config_file(QStringLiteral("audit_log.json"))) {}

AuditLogger::AuditLogger(const QString& log_file) : m_log_file(log_file) {
    ensure_private_dir(QFileInfo(m_log_file).absolutePath());
    _load();
}

AuditLogger::~AuditLogger() {
    flush();
}

void AuditLogger::_load() {
    QMutexLocker locker(&m_mutex);
    m_entries.clear();
    try {
        const std::optional<Json> data = json_file::read(m_log_file);
        if (!data)
            return;
        if (!data->is_array())
            throw std::invalid_argument("Die Datei enthält keine JSON-Liste");
        QList<AuditEntry> loaded;
        loaded.reserve(qsizetype(data->size()));
        for (const Json& item : *data)
            loaded.append(AuditEntry::from_dict(item));
        m_entries = std::move(loaded);
    } catch (const std::exception& e) {
        qCCritical(lc).noquote()
            << QStringLiteral("Fehler beim Laden des Audit-Logs: %1").arg(error_message(e));
        m_keep_unreadable_file = true;
    }
}

void AuditLogger::_save() {
    if (m_entries.size() > MAX_LOG_ENTRIES)
        m_entries.erase(m_entries.begin(), m_entries.begin() + (m_entries.size() - MAX_LOG_ENTRIES));
    m_unsaved = false;
    m_since_save.start();

    // A file we could not read still holds the user's history: keep it before replacing it.
    Json data = Json::array();
    for (const AuditEntry& entry : std::as_const(m_entries))
        data.push_back(entry.to_dict());
    try {
        if (m_keep_unreadable_file) {
            const QString backup = json_file::keep_as_backup(m_log_file);
            if (!backup.isEmpty())
                qCWarning(lc).noquote()
                    << QStringLiteral("Unlesbares Audit-Log gesichert als %1").arg(backup);
            m_keep_unreadable_file = false;
        }
        json_file::write(m_log_file, data, 2);
    } catch (const JsonFileError& e) {
        qCCritical(lc).noquote()
            << QStringLiteral("Fehler beim Speichern des Audit-Logs: %1").arg(e.message());
        // The records stay in memory; flush() tries again (at the latest when the program ends).
        m_unsaved = true;
    }
}

void AuditLogger::log(const QString& operation, const QString& dn, const QString& user,
                      const JsonBox& details, bool success, const QString& error_message) {
    AuditEntry entry;
    entry.operation = operation;
    entry.dn = dn;
    entry.user = user;
    entry.details = details->is_null() ? Json::object() : *details;
    entry.success = success;
    entry.error_message = error_message;
    {
        QMutexLocker locker(&m_mutex);
        m_entries.append(std::move(entry));
        if (m_open_batches > 0 && m_since_save.isValid() && m_since_save.elapsed() < BATCH_SAVE_INTERVAL_MS) {
            if (m_entries.size() > MAX_LOG_ENTRIES)
                m_entries.removeFirst();
            m_unsaved = true;
        } else {
            _save();
        }
    }
    const QString line = QStringLiteral("AUDIT: %1 %2").arg(operation.toUpper(), dn);
    if (success)
        qCInfo(lc).noquote() << line;
    else
        qCWarning(lc).noquote() << line + QStringLiteral(" FAILED: ") + error_message;
}

QList<AuditEntry> AuditLogger::get_entries(const QString& dn, const QString& operation,
                                           const std::optional<QDateTime>& start_date,
                                           const std::optional<QDateTime>& end_date, bool success_only,
                                           int limit) const {
    QList<AuditEntry> result;
    if (limit <= 0)
        return result;
    const QString dn_filter = dn.toLower();
    const bool date_filter = start_date || end_date;
    const qint64 start = start_date ? bound_micros(*start_date) : std::numeric_limits<qint64>::min();
    // A bound has milliseconds, a record microseconds: the end bound covers its whole millisecond,
    // so an end at 23:59:59.999 takes in the day's last record.
    const qint64 end = end_date ? bound_micros(*end_date) + 999 : std::numeric_limits<qint64>::max();

    QMutexLocker locker(&m_mutex);
    for (auto it = m_entries.crbegin(); it != m_entries.crend(); ++it) {
        const AuditEntry& entry = *it;
        if (!dn_filter.isEmpty() && !entry.dn.toLower().contains(dn_filter))
            continue;
        if (!operation.isEmpty() && entry.operation != operation)
            continue;
        if (success_only && !entry.success)
            continue;
        if (date_filter) {
            if (const std::optional<qint64> when = parse_iso_local(entry.timestamp)) {
                if (*when < start || *when > end)
                    continue;
            }
        }
        result.append(entry);
        if (result.size() >= limit)
            break;
    }
    return result;
}

QList<AuditEntry> AuditLogger::get_entries_for_dn(const QString& dn, int limit) const {
    return get_entries(dn, {}, std::nullopt, std::nullopt, false, limit);
}

void AuditLogger::clear() {
    QMutexLocker locker(&m_mutex);
    m_entries.clear();
    _save();
}

void AuditLogger::export_csv(const QString& path, const std::optional<QList<AuditEntry>>& entries) const {
    const CsvWriter csv;
    QByteArray data = csv.row({QStringLiteral("Zeitstempel"), QStringLiteral("Operation"),
                               QStringLiteral("DN"), QStringLiteral("Benutzer"), QStringLiteral("Erfolg"),
                               QStringLiteral("Fehler"), QStringLiteral("Details")});
    {
        QMutexLocker locker(&m_mutex);
        const QList<AuditEntry>& rows = entries ? *entries : m_entries;
        for (const AuditEntry& entry : rows) {
            data +=
                csv.row({entry.timestamp, entry.operation, entry.dn, entry.user,
                         entry.success ? QStringLiteral("Ja") : QStringLiteral("Nein"), entry.error_message,
                         compact_json(entry.details->is_null() ? Json::object() : *entry.details)});
        }
    }
    try {
        write_file_atomically(path, data, AtomicFile::Access::Shared);
    } catch (const FileWriteError& e) {
        throw AuditLogError(e.message());
    }
}

void AuditLogger::flush() {
    QMutexLocker locker(&m_mutex);
    if (m_unsaved)
        _save();
}

void AuditLogger::begin_batch() {
    QMutexLocker locker(&m_mutex);
    if (m_open_batches++ == 0)
        m_since_save.start();
}

void AuditLogger::end_batch() {
    QMutexLocker locker(&m_mutex);
    if (--m_open_batches == 0 && m_unsaved)
        _save();
}

QList<AuditEntry> AuditLogger::entries() const {
    QMutexLocker locker(&m_mutex);
    return m_entries;
}

qsizetype AuditLogger::count() const {
    QMutexLocker locker(&m_mutex);
    return m_entries.size();
}

AuditBatch::AuditBatch(AuditLogger& logger) : m_logger(logger) {
    m_logger.begin_batch();
}

AuditBatch::~AuditBatch() {
    m_logger.end_batch();
}

AuditLogger& get_audit_logger() {
    static AuditLogger logger;
    return logger;
}

void install_audit_log() {
    set_audit_sink([](const AuditRecord& record) {
        get_audit_logger().log(record.operation, record.dn, record.user, *record.details, record.success,
                               record.error_message);
    });
}
