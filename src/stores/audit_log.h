#pragma once

// The local record of every change the program sends to the directory, kept in
// ~/.config/quorvia/audit_log.json and shown by the audit log viewer.

#include "utils/error.h"
#include "utils/json_file.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QList>
#include <QMutex>
#include <QString>

#include <optional>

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
};

// Raised by export_csv when the file cannot be written.
class AuditLogError : public QuorviaError {
public:
    using QuorviaError::QuorviaError;
};

class AuditLogger {
public:
    static constexpr int MAX_LOG_ENTRIES = 10000;
    // While a batch is open the file is rewritten at most this often; the batch's end writes the rest.
    static constexpr int BATCH_SAVE_INTERVAL_MS = 1000;

    // The per-user log file (from HOME at the time of the call).
    AuditLogger();
    // A store on another file (tests, or a second profile).
    explicit AuditLogger(const QString& log_file);

    // Writes what a batch left unsaved.
    ~AuditLogger();
    AuditLogger(const AuditLogger&) = delete;
    AuditLogger& operator=(const AuditLogger&) = delete;

    // Records one change; file problems are logged, never raised.
    void log(const QString& operation, const QString& dn, const QString& user = {},
             const JsonBox& details = {}, bool success = true, const QString& error_message = {});

    // Newest first. An empty dn or operation means no such filter; a limit of 0 or less gives nothing.
    QList<AuditEntry> get_entries(const QString& dn = {}, const QString& operation = {},
                                  const std::optional<QDateTime>& start_date = std::nullopt,
                                  const std::optional<QDateTime>& end_date = std::nullopt,
                                  bool success_only = false, int limit = 100) const;
    QList<AuditEntry> get_entries_for_dn(const QString& dn, int limit = 50) const;

    void clear();
    // Writes the given records (all, oldest first, when absent) as CSV. Throws AuditLogError.
    void export_csv(const QString& path,
                    const std::optional<QList<AuditEntry>>& entries = std::nullopt) const;

    // Writes records not yet in the file (those of an open batch); nothing when there are none.
    void flush();
    // See AuditBatch.
    void begin_batch();
    void end_batch();

    // All records, oldest first.
    QList<AuditEntry> entries() const;
    qsizetype count() const;
    QString log_file() const { return m_log_file; }

private:
    void _load();
    void _save(); // with m_mutex held

    QString m_log_file;
    QList<AuditEntry> m_entries;
    bool m_keep_unreadable_file = false;
    int m_open_batches = 0;
    bool m_unsaved = false;
    QElapsedTimer m_since_save;
    mutable QMutex m_mutex;
};

// Many writes in a row (a bulk operation): while one exists, the store rewrites its file at most
// once per BATCH_SAVE_INTERVAL_MS instead of after every record, so a run over thousands of
// entries does not rewrite a file of thousands of records thousands of times. The last batch to
// end writes everything still unsaved. Any thread may hold one.
class AuditBatch {
public:
    explicit AuditBatch(AuditLogger& logger);
    ~AuditBatch();
    AuditBatch(const AuditBatch&) = delete;
    AuditBatch& operator=(const AuditBatch&) = delete;

private:
    AuditLogger& m_logger;
};

// The process-wide store, created and loaded on the first call.
AuditLogger& get_audit_logger();

// Makes the process-wide store the sink of the directory client's writes (loaded on the first
// write). Called once at start-up.
void install_audit_log();
