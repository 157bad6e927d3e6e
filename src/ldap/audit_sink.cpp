/*
 * Passes records of directory writes to one process-wide sink, first merging in the detail keys of
 * the scopes open on the calling thread.
 */
#include "ldap/audit_sink.h"

#include <nlohmann/json.hpp>

#include <mutex>
#include <vector>

namespace {
std::mutex g_sink_mutex;
AuditSink g_sink;
// Head of a per-thread list linked through m_outer. Scopes must end in reverse order on the thread
// that opened them.
thread_local AuditDetailsScope* t_innermost_scope = nullptr;
} // namespace

AuditDetailsScope::AuditDetailsScope(JsonBox extra) : m_extra(std::move(extra)), m_outer(t_innermost_scope) {
    t_innermost_scope = this;
}

AuditDetailsScope::~AuditDetailsScope() {
    t_innermost_scope = m_outer;
}

Json AuditDetailsScope::current() {
    std::vector<const AuditDetailsScope*> chain;
    for (const AuditDetailsScope* scope = t_innermost_scope; scope; scope = scope->m_outer)
        chain.push_back(scope);
    Json merged = Json::object();
    // Walks from the outermost scope inwards, so an inner key overwrites an outer one.
    for (auto it = chain.rbegin(); it != chain.rend(); ++it)
        if ((*it)->m_extra->is_object())
            merged.update(*(*it)->m_extra);
    return merged;
}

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
        // The sink is called on a copy, outside the lock, so it may itself call set_audit_sink.
        sink = g_sink;
    }
    if (!sink)
        return;
    const Json extra = AuditDetailsScope::current();
    if (extra.empty()) {
        sink(record);
        return;
    }
    AuditRecord extended = record;
    if (!extended.details->is_object())
        *extended.details = Json::object();
    // Scope keys replace equal keys of the record.
    extended.details->update(extra);
    sink(extended);
}
