#pragma once

// The local record of every change the program sends to the directory, kept in
// ~/.config/quorvia/audit_log.json and shown by the audit log viewer.

#include "ldap/audit_sink.h"
#include "utils/csv_writer.h"
#include "utils/error.h"
#include "utils/json_file.h"

#include <QByteArray>
#include <QDateTime>
#include <QHash>
#include <QList>
#include <QString>

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

class AuditEntry {
public:
    // A new record stamped with the current local time.
    AuditEntry();

    QString timestamp;
    QString operation;
    QString dn;
    QString user;
    JsonBox details; // an object
    bool success = true;
    QString error_message;

    Json to_dict() const;
    // Missing fields get their defaults. Throws std::invalid_argument for anything that is not
    // a record object or has fields of the wrong type.
    static AuditEntry from_dict(const Json& data);
    // Display text for the viewer; empty when there are no details.
    QString format_details() const;
    // The kind of change in German ("Geändert", "Umbenannt" ...): a move within the same parent
    // is a rename.
    QString operation_label() const;
    bool is_rename() const;
    // The stored time stamp as a local time; invalid when it cannot be read.
    QDateTime time() const;
    // A stored time stamp as shown: "25.01.2026 14:30:05", or as stored when it cannot be read.
    static QString shown_time(const QString& timestamp);

    // Set by the store, not kept in the file: the time stamp of the record whose change undid
    // this one (records name what they reverse under details.reverses), empty when none did.
    QString reversed_by;
    // How a record names another one it refers to ({"timestamp", "dn"}), and whether it is that one.
    Json reference() const;
    bool is(const Json& reference) const;
    // The record this one reverses (details.reverses), or null.
    Json reverses() const;
    // The run it belongs to (a bulk operation, an import, a reversal: details.run), or empty.
    QString run() const;
};

// Raised by export_csv when the file cannot be written.
class AuditLogError : public QuorviaError {
public:
    using QuorviaError::QuorviaError;
};

// Recording a change costs the same whatever the log holds: the record is kept in memory with its
// text as it stands in the file, and a writer thread of the store's own rewrites the file a short
// moment later, taking in whatever else arrived meanwhile. flush() writes at once; the store's
// end (a normal exit) writes what is left.
class AuditLogger {
public:
    static constexpr int MAX_LOG_ENTRIES = 10000;
    // How long the writer waits for more records before it writes.
    static constexpr int SAVE_DELAY_MS = 200;
    // While a batch is open the file is rewritten at most this often; the batch's end writes the rest.
    static constexpr int BATCH_SAVE_INTERVAL_MS = 1000;

    // The per-user log file (from HOME at the time of the call).
    AuditLogger();
    // A store on another file (tests, or a second profile).
    explicit AuditLogger(const QString& log_file);

    // Writes what is unsaved.
    ~AuditLogger();
    AuditLogger(const AuditLogger&) = delete;
    AuditLogger& operator=(const AuditLogger&) = delete;

    // Records one change; the file follows shortly (or at flush()). File problems are logged,
    // never raised.
    void log(const QString& operation, const QString& dn, const QString& user = {},
             const JsonBox& details = {}, bool success = true, const QString& error_message = {});

    // Newest first. An empty dn or operation means no such filter; a limit of 0 or less gives nothing.
    QList<AuditEntry> get_entries(const QString& dn = {}, const QString& operation = {},
                                  const std::optional<QDateTime>& start_date = std::nullopt,
                                  const std::optional<QDateTime>& end_date = std::nullopt,
                                  bool success_only = false, int limit = 100) const;
    QList<AuditEntry> get_entries_for_dn(const QString& dn, int limit = 50) const;
    // The change history of one entry, newest first, following it back through its renames and
    // moves (and those of its parents): the records of the entry under each name it had at the
    // time, and with `subtree` those of the entries below it. Names are compared as DNs (any
    // spelling). Filters as in get_entries.
    QList<AuditEntry> get_history(const QString& dn, bool subtree, const QString& operation = {},
                                  const std::optional<QDateTime>& start_date = std::nullopt,
                                  const std::optional<QDateTime>& end_date = std::nullopt,
                                  bool success_only = false, int limit = 100) const;

    // Empties the log and its file at once.
    void clear();
    // Writes the given records (all, oldest first, when absent) as CSV. Throws AuditLogError.
    void export_csv(const QString& path, const std::optional<QList<AuditEntry>>& entries = std::nullopt,
                    CsvStyle style = CsvStyle::Standard) const;

    // Writes the records not yet in the file; returns once they are there (or the write failed).
    void flush();
    // See AuditBatch.
    void begin_batch();
    void end_batch();

    // The records of one run (see AuditBatch), newest first, however many there are.
    QList<AuditEntry> get_run(const QString& run) const;

    // All records, oldest first.
    QList<AuditEntry> entries() const;
    qsizetype count() const;
    QString log_file() const { return m_log_file; }

private:
    struct Filter;
    QList<AuditEntry> _query(const Filter& filter, const std::function<bool(const AuditEntry&)>& select,
                             int limit) const;
    void _load();
    // Under m_mutex: notes a record that reverses another one; the copy handed out knows it.
    void _note_reversal(const AuditEntry& entry);
    AuditEntry _annotated(const AuditEntry& entry) const;
    void _writer_loop(std::stop_token stop);
    // Writes the file when records are unsaved; one writer at a time.
    void _write_out();

    QString m_log_file;
    // Under m_mutex: the records and, for each, its text in the file.
    QList<AuditEntry> m_entries;
    std::deque<QByteArray> m_texts;
    QHash<QString, QString> m_reversed_by; // record key -> time stamp of the reversing record
    qint64 m_last_stamp = 0;               // of the newest record, see log()
    bool m_keep_unreadable_file = false;
    int m_open_batches = 0;
    quint64 m_changes = 0; // counts every change of the list
    quint64 m_written = 0; // the change the file holds
    quint64 m_failed = 0;  // the change whose write failed (tried again only after the next)
    mutable std::mutex m_mutex;
    std::condition_variable_any m_wake;
    std::mutex m_file_mutex; // one write of the file at a time
    std::jthread m_writer;   // last: stops before the members it uses go
};

// Many writes in a row (a bulk operation, an import): while one exists, the store rewrites its
// file at most once per BATCH_SAVE_INTERVAL_MS, and the last batch to end writes everything still
// unsaved before it returns. Any thread may hold one. The records the holding thread's writes make
// meanwhile are marked as one run (details.run: the batch's start), so the run can be found and
// undone whole.
class AuditBatch {
public:
    explicit AuditBatch(AuditLogger& logger);
    ~AuditBatch();
    AuditBatch(const AuditBatch&) = delete;
    AuditBatch& operator=(const AuditBatch&) = delete;

private:
    AuditLogger& m_logger;
    AuditDetailsScope m_run;
};

// The process-wide store, created and loaded on the first call.
AuditLogger& get_audit_logger();

// Makes the process-wide store the sink of the directory client's writes (loaded on the first
// write). Called once at start-up.
void install_audit_log();
