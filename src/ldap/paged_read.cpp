/*
 * Runs paged searches to the end and gathers what the pages deliver: whole entries, a running
 * count, or the DNs below an entry. Each read passes a callback to the client's search_paged and
 * then turns the final result code into two flags, one for a size limit and one for a stop. Errors
 * thrown by the search pass through to the caller, except a missing base in subtree_below.
 */
#include "ldap/paged_read.h"

#include "ldap/client.h"
#include "ldap/dn.h"
#include "utils/number_format.h"

#include <ldap.h>

#include <algorithm>

PagedRead read_all_pages(LDAPClient& client, const QString& base_dn, const QString& filter,
                         const QStringList& attributes, const QString& scope, std::stop_token stop) {
    PagedRead read;
    const LdapResult result = client.search_paged(
        [&](LDAPClient::SearchPage&& page) {
            read.entries.append(std::move(page.entries));
            return true;
        },
        base_dn, filter, attributes, scope, WHOLE_READ_PAGE_SIZE, stop);
    read.size_limit_reached = result.code == LDAP_SIZELIMIT_EXCEEDED;
    // A stop is no error here: the pages that arrived before it stay in `entries`.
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
            // Entries are passed by const reference into the page, so a callback that wants to
            // keep one has to copy it.
            for (const EntryRecord& entry : std::as_const(page.entries))
                on_entry(entry);
            visited.count += page.entries.size();
            return true;
        },
        base_dn, filter, attributes, scope, WHOLE_READ_PAGE_SIZE, stop);
    visited.size_limit_reached = result.code == LDAP_SIZELIMIT_EXCEEDED;
    visited.stopped = result.code == LDAP_USER_CANCELLED;
    return visited;
}

// Sorting by length puts children first: "cn=b,ou=a,dc=x" (14 characters) comes before "ou=a,dc=x"
// (9). Entries of equal length keep the order in which they arrived.
SubtreeBelow subtree_below(LDAPClient& client, const QString& dn, std::stop_token stop) {
    SubtreeBelow below;
    const QString own = comparable_dn(dn);
    LdapResult result;
    try {
        result = client.search_paged(
            [&](LDAPClient::SearchPage&& page) {
                // A subtree search also returns its base, which is dropped here; both DNs go
                // through comparable_dn so that they are compared in the same form.
                for (const EntryRecord& entry : std::as_const(page.entries))
                    if (comparable_dn(entry.dn) != own)
                        below.dns.append(entry.dn);
                return true;
            },
            dn, QStringLiteral("(objectClass=*)"), QStringList{QStringLiteral("1.1")},
            QStringLiteral("subtree"), WHOLE_READ_PAGE_SIZE, stop, EntryView::Stored);
    } catch (const LDAPError& error) {
        // A missing entry has nothing below it, so the caller gets a result with both flags false.
        if (error.code == LDAP_NO_SUCH_OBJECT)
            return below;
        throw;
    }
    // A child's DN is always longer than its parent's.
    std::stable_sort(below.dns.begin(), below.dns.end(),
                     [](const QString& a, const QString& b) { return a.size() > b.size(); });
    // With either flag set, `dns` may lack entries, so it does not prove that the subtree is fully
    // listed.
    below.size_limit_reached = result.code == LDAP_SIZELIMIT_EXCEEDED;
    below.stopped = result.code == LDAP_USER_CANCELLED;
    return below;
}

QString count_text(qint64 count, bool size_limit_reached) {
    const QString number = german_number(count);
    return size_limit_reached ? QStringLiteral("≥ %1").arg(number) : number;
}
