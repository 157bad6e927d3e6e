#pragma once

// Where the directory client reports every write it made or tried. The client knows nothing of
// the audit log's file: the program installs the audit log as the sink at start-up.

#include "utils/json_box.h"

#include <QString>

#include <functional>

struct AuditRecord {
    QString operation; // "add", "modify", "delete", "move"
    QString dn;
    QString user;                   // the client's bind DN
    JsonBox details; // password values already masked
    bool success = true;
    QString error_message; // the server's result name when refused
};

using AuditSink = std::function<void(const AuditRecord& record)>;

// Replaces the sink of all clients; an empty sink records nothing.
void set_audit_sink(AuditSink sink);
// Hands a record to the sink (called by the client after each write).
void record_audit(const AuditRecord& record);
// Whether a record would reach a sink: the client builds none otherwise.
bool audit_wanted();

// Keys added to the details of every record this thread hands to the sink while the scope lives
// (a reversal names the record it reverses, a run its start). Scopes nest; the inner one wins.
class AuditDetailsScope {
public:
    explicit AuditDetailsScope(JsonBox extra);
    ~AuditDetailsScope();
    AuditDetailsScope(const AuditDetailsScope&) = delete;
    AuditDetailsScope& operator=(const AuditDetailsScope&) = delete;

    // The keys in force on this thread, outermost first; an empty object without a scope.
    static Json current();

private:
    JsonBox m_extra;
    AuditDetailsScope* m_outer;
};
