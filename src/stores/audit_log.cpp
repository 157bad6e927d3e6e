/*
 * Keeps the audit records in memory and mirrors them to a JSON file from a background thread.
 * log() gives a record its time stamp, serialises it, appends entry and text to two parallel lists
 * and raises a change counter; the writer thread wakes, gathers what else arrives and has
 * _write_out() replace the whole file. Queries walk the entries from newest to oldest and return
 * copies that name the record which reversed them. m_mutex guards the lists and counters,
 * m_file_mutex the file; where both are needed, m_file_mutex is taken first. install_audit_log()
 * routes the records of the directory code into the process-wide logger.
 */
#include "stores/audit_log.h"

#include "ldap/audit_sink.h"
#include "ldap/dn.h"
#include "utils/csv_writer.h"
#include "utils/error.h"
#include "utils/paths.h"
#include "utils/safe_file.h"

#include <QDir>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QRegularExpression>

#include <nlohmann/json.hpp>

#include <limits>

namespace {
Q_LOGGING_CATEGORY(lc_audit_log, "stores.audit_log")

constexpr auto REPLACE = Json::error_handler_t::replace;

// One line of compact JSON as the CSV export writes it: ", " between items, ": " after keys,
// non-ASCII characters as they are.
void append_compact_json(std::string& out, const Json& value) {
    // Recurses because dump() without indentation puts no spaces after separators: {"a":[1,2]}
    // must come out as {"a": [1, 2]}.
    if (value.is_object()) {
        out += '{';
        bool first = true;
        for (auto it = value.begin(); it != value.end(); ++it) {
            if (!first)
                out += ", ";
            first = false;
            // The key goes through a Json string of its own so that quotes and control characters
            // in it are escaped; REPLACE turns invalid UTF-8 into a replacement character, where
            // the default handler would throw.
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

// A missing key and a JSON null both give an empty string, so callers cannot tell them from an
// empty text. Other types are accepted too: the number 5 reads as "5".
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

// Accepts a date alone or with a time cut off after any part. Groups that did not take part are
// empty and convert to 0, so "2024-05-01" means midnight. A zone suffix such as "Z" or "+02:00"
// does not match and gives nullopt, as does a date like 30 February.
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
    // Padding on the right makes the digits microseconds whatever their number: "5" becomes
    // 500000, "000123" becomes 123, and a missing fraction 0.
    const qint64 fraction = m.captured(7).leftJustified(6, u'0').toLongLong();
    return wall_clock_micros(date, ((hour * 60 + minute) * 60 + second) * qint64(1000000) + fraction);
}

// The stored form of a wall-clock time; the fraction is left out when it is zero.
QString stamp_text(qint64 micros) {
    const qint64 day = qint64(86400) * 1000000;
    const qint64 of_day = micros % day;
    QString text = QDate::fromJulianDay(micros / day).toString(QStringLiteral("yyyy-MM-dd")) + u'T' +
                   QTime::fromMSecsSinceStartOfDay(int(of_day / 1000)).toString(QStringLiteral("HH:mm:ss"));
    // Padding on the left keeps the place value: 1500 microseconds become ".001500", which
    // parse_iso_local() reads back as 1500. Without it ".1500" would come back as 150000.
    if (const qint64 fraction = of_day % 1000000)
        text += u'.' + QString::number(fraction).rightJustified(6, u'0');
    return text;
}

// The DN goes in as it is written, without comparable_dn(), so a reversal is only found when its
// reference spells the DN exactly as the record does.
QString record_key(const QString& timestamp, const QString& dn) {
    return timestamp + u'\n' + dn;
}

// Records hold local wall-clock times, so a bound given in another zone is converted first;
// otherwise its fields would be compared with those of a different clock.
qint64 bound_micros(const QDateTime& bound) {
    const QDateTime local = bound.toLocalTime();
    return wall_clock_micros(local.date(), qint64(local.time().msecsSinceStartOfDay()) * 1000);
}

} // namespace

// --- AuditEntry ---

AuditEntry::AuditEntry() : timestamp(json_file::timestamp(QDateTime::currentDateTime())) {}

// Precise to the millisecond only: the microseconds that set apart records of a bulk run are
// dropped, so compare the time stamp text to identify a record. An unreadable time stamp gives an
// invalid QDateTime.
QDateTime AuditEntry::time() const {
    const std::optional<qint64> micros = parse_iso_local(timestamp);
    if (!micros)
        return {};
    const qint64 day = qint64(86400) * 1000000;
    return QDateTime(QDate::fromJulianDay(*micros / day),
                     QTime::fromMSecsSinceStartOfDay(int(*micros % day / 1000)));
}

// Time stamp and DN together identify a record. This is the form is() compares with and
// _note_reversal() reads from the "reverses" detail, so the member names must agree in all three.
Json AuditEntry::reference() const {
    Json reference = Json::object();
    reference["timestamp"] = timestamp.toStdString();
    reference["dn"] = dn.toStdString();
    return reference;
}

bool AuditEntry::is(const Json& reference) const {
    return reference.is_object() && detail_text(reference, "timestamp") == timestamp &&
           detail_text(reference, "dn") == dn;
}

// Returns a null Json when the record reverses nothing or the detail is not an object; callers
// test with is_object().
Json AuditEntry::reverses() const {
    if (!details->is_object())
        return {};
    const auto it = details->find("reverses");
    return it != details->end() && it->is_object() ? *it : Json();
}

QString AuditEntry::run() const {
    return details->is_object() ? detail_text(*details, "run") : QString();
}

// Uses a temporary entry to share the parsing of time(). A text that cannot be parsed is shown
// unchanged rather than as an empty field.
QString AuditEntry::shown_time(const QString& timestamp) {
    AuditEntry entry;
    entry.timestamp = timestamp;
    const QDateTime when = entry.time();
    return when.isValid() ? when.toString(QStringLiteral("dd.MM.yyyy HH:mm:ss")) : timestamp;
}

// A move that keeps the parent is a rename: cn=a,ou=x to cn=b,ou=x counts, cn=a,ou=x to cn=a,ou=y
// does not. The parents are compared in comparable form, so mere differences of spelling do not
// turn a rename into a move.
bool AuditEntry::is_rename() const {
    if (operation != u"move" || !details->is_object())
        return false;
    const QString old_dn = detail_text(*details, "old_dn");
    const QString new_dn = detail_text(*details, "new_dn");
    return !old_dn.isEmpty() && !new_dn.isEmpty() &&
           comparable_dn(parent_dn(old_dn)) == comparable_dn(parent_dn(new_dn));
}

QString AuditEntry::operation_label() const {
    if (operation == u"add")
        return QStringLiteral("Angelegt");
    if (operation == u"modify")
        return QStringLiteral("Geändert");
    if (operation == u"delete")
        return QStringLiteral("Gelöscht");
    if (operation == u"move")
        return is_rename() ? QStringLiteral("Umbenannt") : QStringLiteral("Verschoben");
    if (operation == u"password")
        return QStringLiteral("Passwort geändert");
    return operation;
}

// reversed_by is left out on purpose of the stored form: it is derived from the "reverses" details
// of other records, and _load() rebuilds the index from those.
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

// Missing or null `details` and `success` keep the defaults of a new entry. A `success` of another
// type throws, and _load() then rejects the whole file, not just this record.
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
                // The arg() overloads with several texts substitute in one pass, so a value that
                // itself contains "%1" is not expanded. Chained arg() calls would replace it.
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
                // An attribute with several values gets a line for each, with the name repeated;
                // an empty array gives no line.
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

namespace {

// A record as it stands in the file's list: indented by one level, without the separator.
QByteArray file_text(const AuditEntry& entry) {
    // Serialised inside a list of one so that the text already has the indentation it needs in the
    // file. The cut relies on the serialiser's exact frame of two bytes at either end; a trailing
    // newline there would break it.
    const QByteArray list = json_file::serialize(Json::array({entry.to_dict()}), 2);
    return list.mid(2, list.size() - 4); // without "[\n" and "\n]"
}

// The whole file, exactly as json_file::write would make it from the records.
QByteArray file_contents(const std::vector<QByteArray>& texts) {
    if (texts.empty())
        return QByteArrayLiteral("[]");
    // Four bytes for the frame and two per record for ",\n", which is two more than needed as the
    // last record has no separator: three texts of 100 bytes reserve 310 and fill 308.
    qsizetype size = 4;
    for (const QByteArray& text : texts)
        size += text.size() + 2;
    QByteArray data;
    data.reserve(size);
    data += "[\n";
    for (size_t i = 0; i < texts.size(); ++i) {
        if (i > 0)
            data += ",\n";
        data += texts[i];
    }
    data += "\n]";
    return data;
}

} // namespace

// An empty operation or an unset date means no restriction. _query()'s callers fill this by
// position, so the order of the members matters.
struct AuditLogger::Filter {
    QString operation;
    std::optional<QDateTime> start_date;
    std::optional<QDateTime> end_date;
    bool success_only = false;
};

AuditLogger::AuditLogger() : AuditLogger(user_config_file(QStringLiteral("audit_log.json"))) {}

// The thread starts last, once the records are loaded and the members it uses are set up.
AuditLogger::AuditLogger(const QString& log_file) : m_log_file(log_file) {
    ensure_private_dir(QFileInfo(m_log_file).absolutePath());
    _load();
    m_writer = std::jthread([this](std::stop_token stop) { _writer_loop(stop); });
}

// The writer loop ends without saving, so what is pending is written here. Joining first makes
// sure the thread no longer touches the members when they are destroyed.
AuditLogger::~AuditLogger() {
    m_writer.request_stop();
    m_writer.join();
    flush();
}

void AuditLogger::_load() {
    std::lock_guard locker(m_mutex);
    m_entries.clear();
    m_texts.clear();
    try {
        const std::optional<Json> data = json_file::read(m_log_file);
        if (!data)
            return;
        if (!data->is_array())
            throw std::invalid_argument("Die Datei enthält keine JSON-Liste");
        // Parsed into a separate list first, so that one bad record leaves m_entries empty instead
        // of half filled.
        QList<AuditEntry> loaded;
        loaded.reserve(qsizetype(data->size()));
        for (const Json& item : *data)
            loaded.append(AuditEntry::from_dict(item));
        m_entries = std::move(loaded);
        for (const AuditEntry& entry : std::as_const(m_entries)) {
            m_texts.push_back(file_text(entry));
            _note_reversal(entry);
        }
        // New records continue after the newest stored time stamp, which keeps them distinct
        // across a restart. An unreadable one counts as 0 and sets no lower limit.
        if (!m_entries.isEmpty())
            m_last_stamp = parse_iso_local(m_entries.last().timestamp).value_or(0);
    } catch (const std::exception& e) {
        qCCritical(lc_audit_log).noquote()
            << QStringLiteral("Fehler beim Laden des Audit-Logs: %1").arg(error_message(e));
        // Makes the next write set the unreadable file aside before replacing it with the records
        // of this session.
        m_keep_unreadable_file = true;
    }
}

// Only a successful reversal counts; after a failed attempt the original record still shows as not
// reversed. The index maps the reversed record's key to the time stamp of the reversing one. Once
// the writer thread runs, the caller must hold m_mutex.
void AuditLogger::_note_reversal(const AuditEntry& entry) {
    const Json reversed = entry.reverses();
    if (entry.success && reversed.is_object())
        m_reversed_by.insert(record_key(detail_text(reversed, "timestamp"), detail_text(reversed, "dn")),
                             entry.timestamp);
}

AuditEntry AuditLogger::_annotated(const AuditEntry& entry) const {
    AuditEntry copy = entry;
    copy.reversed_by = m_reversed_by.value(record_key(entry.timestamp, entry.dn));
    return copy;
}

void AuditLogger::_writer_loop(std::stop_token stop) {
    std::unique_lock lock(m_mutex);
    while (true) {
        // Comparing with m_failed as well stops an endless retry: if writing change 7 fails, the
        // thread sleeps until change 8 arrives, although 7 is still unwritten.
        if (!m_wake.wait(lock, stop, [this] { return m_changes != m_written && m_changes != m_failed; }))
            return; // stopped; the destructor writes the rest
        // What arrives meanwhile goes into the same write.
        const auto delay =
            std::chrono::milliseconds(m_open_batches > 0 ? BATCH_SAVE_INTERVAL_MS : SAVE_DELAY_MS);
        // The predicate is constantly false, so further records do not cut the wait short; only
        // the delay or a stop request ends it.
        m_wake.wait_for(lock, stop, delay, [] { return false; });
        // On a stop request the first wait returns its predicate's value, which is true while
        // records are pending, so the loop has to check for the stop here as well.
        if (stop.stop_requested())
            return;
        // _write_out() takes m_file_mutex and then m_mutex itself. Calling it with m_mutex held
        // would block on that lock and reverse the order in which the two are taken.
        lock.unlock();
        _write_out();
        lock.lock();
    }
}

// The file lock is held for the whole write, so the thread, flush(), end_batch() and clear() write
// one after the other and an older snapshot cannot overwrite a newer one. m_mutex is held only for
// the snapshot, so log() and queries need not wait for the disk.
void AuditLogger::_write_out() {
    std::lock_guard file_lock(m_file_mutex);
    std::vector<QByteArray> texts;
    quint64 change = 0;
    bool keep_unreadable = false;
    {
        std::lock_guard locker(m_mutex);
        if (m_changes == m_written)
            return;
        // The texts are shared, not copied: the copy costs a reference each.
        texts.assign(m_texts.begin(), m_texts.end());
        change = m_changes;
        keep_unreadable = m_keep_unreadable_file;
    }
    // Takes m_mutex, so it must only be called where that lock is not held.
    const auto failed = [&](const QString& message) {
        qCCritical(lc_audit_log).noquote()
            << QStringLiteral("Fehler beim Speichern des Audit-Logs: %1").arg(message);
        // The records stay in memory; the next record or flush() tries again.
        std::lock_guard locker(m_mutex);
        m_failed = change;
    };
    try {
        // A file we could not read still holds the user's history: keep it before replacing it.
        if (keep_unreadable) {
            const QString backup = json_file::keep_as_backup(m_log_file);
            if (!backup.isEmpty())
                qCWarning(lc_audit_log).noquote()
                    << QStringLiteral("Unlesbares Audit-Log gesichert als %1").arg(backup);
            std::lock_guard locker(m_mutex);
            // Cleared only after the backup call has returned. If it throws, the flag stays set,
            // the file is not replaced, and the next attempt tries the backup again.
            m_keep_unreadable_file = false;
        }
        const QString folder = QFileInfo(m_log_file).absolutePath();
        if (!ensure_private_dir(folder))
            return failed(QStringLiteral("Verzeichnis kann nicht angelegt werden: %1").arg(folder));
        write_file_atomically(m_log_file, file_contents(texts), AtomicFile::Access::Private);
    } catch (const QuorviaError& e) { // the file's own errors: JsonFileError, FileWriteError
        return failed(e.message());
    }
    std::lock_guard locker(m_mutex);
    // Records the snapshot's number, not the current one: if change 11 arrives while 10 is being
    // written, m_written becomes 10, still differs from m_changes, and another write follows.
    m_written = change;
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
        // The clock gives milliseconds, and a bulk run writes several records in one: each record
        // gets a time of its own (a microsecond after the previous one), so that a time stamp and a
        // DN name one record. A clock set back by more than a second starts afresh.
        std::lock_guard locker(m_mutex);
        // Three records within the millisecond .250 get .250000, .250001 and .250002. A clock 0.4
        // seconds behind the last stamp also continues from it, while one 2 seconds behind is
        // taken as it is.
        qint64 stamp = parse_iso_local(entry.timestamp).value_or(0);
        if (stamp <= m_last_stamp && m_last_stamp - stamp < 1000000)
            stamp = m_last_stamp + 1;
        m_last_stamp = stamp;
        entry.timestamp = stamp_text(stamp);
    }
    // Serialised between the two locked sections, so that a record with large details does not
    // hold up queries or the writer. It has to follow the stamping, since the text contains the
    // time stamp.
    QByteArray text = file_text(entry);
    {
        std::lock_guard locker(m_mutex);
        _note_reversal(entry);
        m_entries.append(std::move(entry));
        m_texts.push_back(std::move(text));
        if (m_entries.size() > MAX_LOG_ENTRIES) {
            // `oldest` refers into the list, so its index entry is removed before the record
            // itself. Both lists lose their first element together, as they must stay in step.
            const AuditEntry& oldest = m_entries.first();
            m_reversed_by.remove(record_key(oldest.timestamp, oldest.dn));
            m_entries.removeFirst();
            m_texts.pop_front();
        }
        ++m_changes;
    }
    m_wake.notify_all();
    const QString line = QStringLiteral("AUDIT: %1 %2").arg(operation.toUpper(), dn);
    if (success)
        qCInfo(lc_audit_log).noquote() << line;
    else
        qCWarning(lc_audit_log).noquote() << line + QStringLiteral(" FAILED: ") + error_message;
}

// Returns at most `limit` matches, newest first; a limit of zero or less gives none. `select` runs
// with m_mutex held, so it must not call back into the logger. It is called from the newest record
// backwards and may keep state between calls, as get_history() does.
QList<AuditEntry> AuditLogger::_query(const Filter& filter,
                                      const std::function<bool(const AuditEntry&)>& select, int limit) const {
    QList<AuditEntry> result;
    if (limit <= 0)
        return result;
    const bool date_filter = filter.start_date || filter.end_date;
    const qint64 start =
        filter.start_date ? bound_micros(*filter.start_date) : std::numeric_limits<qint64>::min();
    // A bound has milliseconds, a record microseconds: the end bound covers its whole millisecond,
    // so an end at 23:59:59.999 takes in the day's last record.
    const qint64 end =
        filter.end_date ? bound_micros(*filter.end_date) + 999 : std::numeric_limits<qint64>::max();

    std::lock_guard locker(m_mutex);
    for (auto it = m_entries.crbegin(); it != m_entries.crend(); ++it) {
        const AuditEntry& entry = *it;
        // The selection sees every record (a history follows renames outside the filters).
        if (!select(entry))
            continue;
        if (!filter.operation.isEmpty() && entry.operation != filter.operation)
            continue;
        if (filter.success_only && !entry.success)
            continue;
        if (date_filter) {
            // A record whose time stamp cannot be read passes the date filter, so it is shown
            // rather than silently left out.
            if (const std::optional<qint64> when = parse_iso_local(entry.timestamp)) {
                if (*when < start || *when > end)
                    continue;
            }
        }
        result.append(_annotated(entry));
        if (result.size() >= limit)
            break;
    }
    return result;
}

QList<AuditEntry> AuditLogger::get_entries(const QString& dn, const QString& operation,
                                           const std::optional<QDateTime>& start_date,
                                           const std::optional<QDateTime>& end_date, bool success_only,
                                           int limit) const {
    // A plain substring search that ignores case, not a comparison of DNs: "ou=x" finds
    // "cn=a,OU=X,dc=y" as well as "ou=xy,dc=y". An empty text matches every record.
    const QString dn_filter = dn.toLower();
    return _query(
        {operation, start_date, end_date, success_only},
        [&](const AuditEntry& entry) {
            return dn_filter.isEmpty() || entry.dn.toLower().contains(dn_filter);
        },
        limit);
}

// Follows the substring rule of get_entries(), so records of entries below `dn` are found too.
// get_history() compares whole names and follows renames.
QList<AuditEntry> AuditLogger::get_entries_for_dn(const QString& dn, int limit) const {
    return get_entries(dn, {}, std::nullopt, std::nullopt, false, limit);
}

QList<AuditEntry> AuditLogger::get_history(const QString& dn, bool subtree, const QString& operation,
                                           const std::optional<QDateTime>& start_date,
                                           const std::optional<QDateTime>& end_date, bool success_only,
                                           int limit) const {
    // The names the entry had, going back in time: a move of the entry or of a parent, read from
    // the newest record backwards, gives the name before it.
    QStringList names{comparable_dn(dn)};
    // With `to` = "ou=new,dc=x" and `from` = "ou=old,dc=x", the name "cn=a,ou=new,dc=x" keeps its
    // first five characters "cn=a," and becomes "cn=a,ou=old,dc=x". Requiring the comma limits the
    // match to whole components. All three names must be in comparable form.
    const auto renamed = [&](const QString& name, const QString& from, const QString& to) -> QString {
        if (name == to)
            return from;
        if (name.endsWith(QLatin1Char(',') + to))
            return name.left(name.size() - to.size()) + from;
        return name;
    };
    return _query(
        {operation, start_date, end_date, success_only},
        [&](const AuditEntry& entry) {
            // A failed move changed no name and is skipped. The names are taken back before the
            // match below, so the move record itself is compared with the name the entry had
            // before the move.
            if (entry.operation == u"move" && entry.success && entry.details->is_object()) {
                const QString from = comparable_dn(detail_text(*entry.details, "old_dn"));
                const QString to = comparable_dn(detail_text(*entry.details, "new_dn"));
                if (!from.isEmpty() && !to.isEmpty())
                    for (QString& name : names)
                        name = renamed(name, from, to);
            }
            const QString key = comparable_dn(entry.dn);
            for (const QString& name : std::as_const(names))
                if (key == name || (subtree && key.endsWith(QLatin1Char(',') + name)))
                    return true;
            return false;
        },
        limit);
}

QList<AuditEntry> AuditLogger::get_run(const QString& run) const {
    // Records outside a run have an empty run(), so an empty argument would otherwise return all
    // of them.
    if (run.isEmpty())
        return {};
    return _query(
        {}, [&run](const AuditEntry& entry) { return entry.run() == run; }, std::numeric_limits<int>::max());
}

void AuditLogger::clear() {
    {
        std::lock_guard locker(m_mutex);
        m_entries.clear();
        m_texts.clear();
        m_reversed_by.clear();
        // Clearing counts as a change; otherwise _write_out() would find nothing new and leave the
        // old records in the file. m_last_stamp is kept, so later time stamps still follow on from
        // the deleted records.
        ++m_changes;
    }
    _write_out();
}

void AuditLogger::export_csv(const QString& path, const std::optional<QList<AuditEntry>>& entries,
                             CsvStyle style) const {
    const bool spreadsheet = style == CsvStyle::Spreadsheet;
    const CsvWriter csv(spreadsheet ? CsvWriter::spreadsheet() : CsvWriter::Options());
    QByteArray data = csv.start();
    data += csv.row({spreadsheet ? QStringLiteral("Zeitpunkt") : QStringLiteral("Zeitstempel"),
                     QStringLiteral("Operation"), QStringLiteral("DN"), QStringLiteral("Benutzer"),
                     QStringLiteral("Erfolg"), QStringLiteral("Fehler"), QStringLiteral("Details")});
    // Without a given list all records are exported, oldest first, from a copy, so logging can go
    // on meanwhile. `this->` is needed because the parameter hides the method.
    const QList<AuditEntry> rows = entries ? *entries : this->entries();
    for (const AuditEntry& entry : rows) {
        const QString success = entry.success ? QStringLiteral("Ja") : QStringLiteral("Nein");
        if (spreadsheet) {
            const QDateTime when = entry.time();
            // The spreadsheet style is for reading, with display labels and formatted details; the
            // other one keeps the stored time stamp and operation and the details as JSON. A time
            // that cannot be parsed is written as stored.
            data += csv.row({when.isValid() ? csv_date_time(when) : entry.timestamp, entry.operation_label(),
                             entry.dn, entry.user, success, entry.error_message, entry.format_details()});
        } else {
            data +=
                csv.row({entry.timestamp, entry.operation, entry.dn, entry.user, success, entry.error_message,
                         compact_json(entry.details->is_null() ? Json::object() : *entry.details)});
        }
    }
    try {
        write_file_atomically(path, data, AtomicFile::Access::Shared);
    } catch (const FileWriteError& e) {
        throw AuditLogError(e.message());
    }
}

// Writes in the calling thread and returns when the attempt is over. It also retries after a
// failure, as _write_out() checks only m_written and not m_failed. Errors are logged, not reported
// to the caller.
void AuditLogger::flush() {
    _write_out();
}

// Batches are counted so that they may nest or overlap. While one is open, the writer thread uses
// the batch interval as its delay instead of the usual one.
void AuditLogger::begin_batch() {
    std::lock_guard locker(m_mutex);
    ++m_open_batches;
}

void AuditLogger::end_batch() {
    {
        std::lock_guard locker(m_mutex);
        // Only the last batch to close writes at once: with two open, the first call leaves one
        // and returns, the second reaches zero and saves.
        if (--m_open_batches > 0)
            return;
    }
    _write_out();
}

QList<AuditEntry> AuditLogger::entries() const {
    std::lock_guard locker(m_mutex);
    return m_entries;
}

qsizetype AuditLogger::count() const {
    std::lock_guard locker(m_mutex);
    return m_entries.size();
}

namespace {
// The start time serves as the name of the run; get_run() looks for the same "run" member in the
// details.
Json run_details() {
    Json details = Json::object();
    details["run"] = json_file::timestamp(QDateTime::currentDateTime()).toStdString();
    return details;
}
} // namespace

// Opens the batch for the lifetime of the object, so it is closed on an early return or exception
// too. Only a reference is kept: the logger must outlive the batch.
AuditBatch::AuditBatch(AuditLogger& logger) : m_logger(logger), m_run(run_details()) {
    m_logger.begin_batch();
}

AuditBatch::~AuditBatch() {
    m_logger.end_batch();
}

AuditLogger& get_audit_logger() {
    // Created on first use, which loads the file and starts the writer thread; the language makes
    // this initialisation thread-safe. The destructor at program exit saves what is left.
    static AuditLogger logger;
    return logger;
}

// Only registers the sink; the logger itself is not created until the first record arrives or
// someone else asks for it.
void install_audit_log() {
    set_audit_sink([](const AuditRecord& record) {
        get_audit_logger().log(record.operation, record.dn, record.user, *record.details, record.success,
                               record.error_message);
    });
}
