/*
 * Both functions keep no state and run one search per call, so each answer reflects the directory
 * at that moment.
 */
#include "ldap/posix_ids.h"

#include "ldap/client.h"
#include "ldap/dn.h"

#include <algorithm>

namespace posix_ids {

qint64 next_free_id(LDAPClient& client, const QString& base_dn, const QString& attribute) {
    // Starting one below the floor makes a directory without numbers yield 9999 + 1 = 10000.
    // Smaller numbers in use leave the result at that floor.
    qint64 highest = FIRST_FREE_ID - 1;
    client.search_paged(
        [&](LDAPClient::SearchPage&& page) {
            for (const EntryRecord& entry : page.entries) {
                for (const LdapValue& value : entry.attributes.value_ci(attribute)) {
                    bool ok = false;
                    const qint64 number = value.to_text().trimmed().toLongLong(&ok);
                    if (ok)
                        highest = std::max(highest, number);
                }
            }
            return true;
        },
        base_dn, QStringLiteral("(%1=*)").arg(attribute), QStringList{attribute});
    return highest + 1;
}

QString holder_of_id(LDAPClient& client, const QString& base_dn, const QString& attribute, qint64 number) {
    // The attribute list 1.1 requests no attributes, since only the DN is used; with several
    // holders the first one found is returned.
    const QList<EntryRecord> found = client.search(
        base_dn, QStringLiteral("(%1=%2)").arg(attribute, escape_filter_value(QString::number(number))),
        QStringList{QStringLiteral("1.1")});
    return found.isEmpty() ? QString() : found.first().dn;
}

} // namespace posix_ids
