#include "ldap/audit_sink.h"

#include <mutex>

namespace {
std::mutex g_sink_mutex;
AuditSink g_sink;
} // namespace

void set_audit_sink(AuditSink sink) {
    std::lock_guard lock(g_sink_mutex);
    g_sink = std::move(sink);
}

bool audit_wanted() {
    std::lock_guard lock(g_sink_mutex);
    return bool(g_sink);
}

void record_audit(const AuditRecord& record) {
    AuditSink sink;
    {
        std::lock_guard lock(g_sink_mutex);
        sink = g_sink;
    }
    if (sink)
        sink(record);
}
