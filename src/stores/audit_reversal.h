#pragma once

// Undoing recorded changes: what each audit record's `reverse` asks to send, as write requests
// and as LDIF for the user to read, whether the entries still stand as the records left them, and
// sending the reversals through the client's audited writes, each record naming the one it undoes.

#include "ldap/client.h"
#include "stores/audit_log.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>
#include <stop_token>

// One record to undo and what undoing it takes.
struct ReversalItem {
    AuditEntry record;
    // What undoes the record; none when it cannot be undone (then `blocked` says why).
    std::optional<WriteRequest> request;
    QString blocked;
    // What the reversal leaves out (password values are never recorded).
    QString note;
    // The server the change was made on (empty when not recorded).
    QString server;
    // The values the record left (by attribute name in lower case), where recorded: of each
    // attribute a modify's reversal replaces, of each attribute an add sent.
    QHash<QString, QList<QByteArray>> after;
    // A deleted entry's groups, which list it again once it is back (each a modify adding the
    // value): as recorded, and those still to send (check_reversal leaves out the groups that
    // list it already and those gone since, which `membership_notes` names).
    QList<GroupMembership> memberships;
    QList<GroupMembership> memberships_to_send;
    QStringList membership_notes;

    // Found by check_reversal: how the entry differs from the state the record left (empty: as
    // left), and whether the user may send the reversal all the same.
    QString conflict;
    bool overwritable = true;
    // What is sent when the user overwrites: the value changes still to make (values already
    // back, or gone again, are left out); none: `request` as it is.
    std::optional<WriteRequest> overwrite_request;

    // What goes to the server, or none when the item is not sent.
    const WriteRequest* to_send(bool overwrite) const;
};

// The modify that lists an entry in a group again.
WriteRequest membership_request(const GroupMembership& membership);

class ReversalPlan {
public:
    // The records' reversals, newest change first: the order in which they are sent.
    explicit ReversalPlan(QList<AuditEntry> records);

    QList<ReversalItem> items;

    // How many reversals go to the server.
    int sendable(bool overwrite) const;
    bool has_conflicts() const;
    // What is sent, as LDIF change records, each after a comment naming the record it undoes.
    // With `max_lines`, at most that many lines of it, then one saying how many changes follow.
    QString ldif(bool overwrite, int max_lines = 0) const;
    // One line per record that is not undone as asked: why it cannot be, or how its entry was
    // changed since; and one per group membership that cannot come back.
    QStringList problems() const;
};

// Reads each entry the plan touches and notes where it no longer stands as its record left it.
// Entries that a newer reversal of the plan changes first are not checked (they are in the state
// that reversal leaves). `progress(done, total)` after each item. Throws what the reads throw;
// stops between items on a stop request (returns false).
bool check_reversal(LDAPClient& client, ReversalPlan& plan, std::stop_token stop = {},
                    const std::function<void(int done, int total)>& progress = {});

// What a reversal run did.
struct ReversalOutcome {
    int reversed = 0;
    int failed = 0;
    int skipped = 0;       // not sendable: cannot be undone, or conflicts not overwritten
    int not_processed = 0; // left when the run stopped
    QStringList failures;  // "{dn}: {reason}"
    QString lost_at;       // the DN at which the connection was lost
    QString lost_reason;

    bool success() const { return failed == 0 && not_processed == 0 && lost_at.isEmpty(); }
    // "Rückgängig gemacht: ..." with the counts, the failures and where the connection was lost.
    QString summary() const;
};

// Sends the plan's reversals in order, as one run of the audit log. Stops at a stop request
// between items, and at a lost connection (every further request would fail alike).
ReversalOutcome
apply_reversal(LDAPClient& client, const ReversalPlan& plan, bool overwrite, std::stop_token stop = {},
               const std::function<void(int done, int total, const QString& dn)>& progress = {});
