#pragma once

// Whole-directory reads for counts and overviews: every page of a paged search, so a server's
// size limit for plain searches does not cut the figure, and a cut that remains is reported.

#include "ldap/entry_record.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <functional>
#include <stop_token>

class LDAPClient;

// The page size of the whole-directory reads.
constexpr int WHOLE_READ_PAGE_SIZE = 1000;

struct PagedRead {
    QList<EntryRecord> entries;
    // The server's size limit still cut the result: the entries are a lower bound.
    bool size_limit_reached = false;
    // Stopped through the stop token before the end.
    bool stopped = false;
};

// Every entry of the search. Raises LDAPError for any result other than success or a reached size
// limit (a missing base, missing rights, a lost connection), so a failure never reads as "none".
PagedRead read_all_pages(LDAPClient& client, const QString& base_dn, const QString& filter,
                         const QStringList& attributes, const QString& scope = QStringLiteral("subtree"),
                         std::stop_token stop = {});

struct PagedCount {
    qint64 count = 0;
    bool size_limit_reached = false;
    bool stopped = false;
};

// Hands every entry of the search to `on_entry` as its page arrives, without keeping the entries;
// the count is the number of entries handed out. Raises like read_all_pages.
PagedCount visit_all_pages(LDAPClient& client, const QString& base_dn, const QString& filter,
                           const QStringList& attributes,
                           const std::function<void(const EntryRecord&)>& on_entry,
                           const QString& scope = QStringLiteral("subtree"), std::stop_token stop = {});

struct SubtreeBelow {
    QStringList dns; // deepest first: the order in which they can be deleted
    bool size_limit_reached = false;
    bool stopped = false;
};

// The entries below `dn`, the entry itself left out, as stored (aliases and referral objects are
// entries too): what deleting or moving `dn` takes along. Nothing for a missing `dn`; raises like
// read_all_pages otherwise.
SubtreeBelow subtree_below(LDAPClient& client, const QString& dn, std::stop_token stop = {});

// "1.234", or "≥ 1.234" when the size limit cut the count.
QString count_text(qint64 count, bool size_limit_reached);
