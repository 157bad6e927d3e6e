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

PagedCount count_all_pages(LDAPClient& client, const QString& base_dn, const QString& filter,
                           const QString& scope, std::stop_token stop) {
    PagedCount counted;
    const LdapResult result = client.search_paged(
        [&](LDAPClient::SearchPage&& page) {
            counted.count += page.entries.size();
            return true;
        },
        base_dn, filter, QStringList{QStringLiteral("1.1")}, scope, PAGE_SIZE, stop);
    counted.size_limit_reached = result.code == LDAP_SIZELIMIT_EXCEEDED;
    counted.stopped = result.code == LDAP_USER_CANCELLED;
    return counted;
}

QString count_text(qint64 count, bool size_limit_reached) {
    const QString number = german_number(count);
    return size_limit_reached ? QStringLiteral("≥ %1").arg(number) : number;
}
