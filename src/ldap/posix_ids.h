#pragma once

// Unix identities of new entries: the next free uidNumber or gidNumber, and who holds a number.

#include <QString>
#include <QtGlobal>

class LDAPClient;

namespace posix_ids {

inline constexpr qint64 FIRST_FREE_ID = 10000;

// The highest number of `attribute` (uidNumber, gidNumber) in use below `base_dn` plus one, at least
// FIRST_FREE_ID. One paged search; values that are not numbers are ignored. Raises what the search raises.
qint64 next_free_id(LDAPClient& client, const QString& base_dn, const QString& attribute);

// The DN of an entry below `base_dn` whose `attribute` is `number`, or an empty text when none is.
QString holder_of_id(LDAPClient& client, const QString& base_dn, const QString& attribute, qint64 number);

} // namespace posix_ids
