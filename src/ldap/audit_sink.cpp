#include "ldap/audit_sink.h"

#include <mutex>

namespace {
std::mutex g_sink_mutex;
AuditSink g_sink;
thread_local int t_exemptions = 0;
} // namespace

void set_audit_sink(AuditSink sink) {
    std::lock_guard lock(g_sink_mutex);
    g_sink = std::move(sink);
}

bool audit_wanted() {
    if (t_exemptions > 0)
        return false;
    std::lock_guard lock(g_sink_mutex);
    return bool(g_sink);
}

void begin_audit_exemption() {
    ++t_exemptions;
}

void end_audit_exemption() {
    --t_exemptions;
}

void record_audit(const AuditRecord& record) {
    if (t_exemptions > 0)
        return;
    AuditSink sink;
    {
        std::lock_guard lock(g_sink_mutex);
        sink = g_sink;
    }
    if (sink)
        sink(record);
}
