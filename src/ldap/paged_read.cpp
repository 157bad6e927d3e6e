#include "ldap/paged_read.h"

#include "ldap/client.h"
#include "utils/number_format.h"

#include <ldap.h>

namespace {

constexpr int PAGE_SIZE = 1000;

} // namespace

PagedRead read_all_pages(LDAPClient& client, const QString& base_dn, const QString& filter,
                         const QStringList& attributes, const QString& scope, std::stop_token stop) {
    PagedRead read;
    const LdapResult result = client.search_paged(
        [&](LDAPClient::SearchPage&& page) {
            read.entries.append(std::move(page.entries));
            return true;
        },
        base_dn, filter, attributes, scope, PAGE_SIZE, stop);
    read.size_limit_reached = result.code == LDAP_SIZELIMIT_EXCEEDED;
    read.stopped = result.code == LDAP_USER_CANCELLED;
    return read;
}

PagedCount visit_all_pages(LDAPClient& client, const QString& base_dn, const QString& filter,
                           const QStringList& attributes,
                           const std::function<void(const EntryRecord&)>& on_entry, const QString& scope,
                           std::stop_token stop) {
    PagedCount visited;
    const LdapResult result = client.search_paged(
        [&](LDAPClient::SearchPage&& page) {
            for (const EntryRecord& entry : std::as_const(page.entries))
                on_entry(entry);
            visited.count += page.entries.size();
            return true;
        },
        base_dn, filter, attributes, scope, PAGE_SIZE, stop);
    visited.size_limit_reached = result.code == LDAP_SIZELIMIT_EXCEEDED;
    visited.stopped = result.code == LDAP_USER_CANCELLED;
    return visited;
}

PagedCount count_all_pages(LDAPClient& client, const QString& base_dn, const QString& filter,
                           const QString& scope, std::stop_token stop) {
    return visit_all_pages(
        client, base_dn, filter, QStringList{QStringLiteral("1.1")}, [](const EntryRecord&) {}, scope, stop);
}

QString count_text(qint64 count, bool size_limit_reached) {
    const QString number = german_number(count);
    return size_limit_reached ? QStringLiteral("≥ %1").arg(number) : number;
}
