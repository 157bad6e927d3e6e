#pragma once

// Loading the directory into the main window's tree. The subtree search runs in the background
// with the paged search and asks only for what the tree shows (object classes, the attributes of
// the display name and of the configured columns). The entries are decoded into the tree's
// compact store as they arrive, off the GUI thread, and the finished store replaces the shown one
// at once: the window stays responsive and no record of the whole result is held. The status
// bar shows the progress and offers "Abbrechen"; a cancelled or failed load leaves the tree as
// it was.

#include "ldap/client.h"
#include "ui/ldap_tree_widget.h"

#include <QString>

#include <memory>

class BusyWait;

class TreeLoader {
public:
    TreeLoader(LdapTreeWidget* tree, BusyWait* busy) : m_tree(tree), m_busy(busy) {}

    struct Outcome {
        enum State { Loaded, Cancelled, Failed } state = Failed;
        LdapResult result; // Loaded: the search's final result (success or sizeLimitExceeded)
        qsizetype entries = 0;
        QString error;       // Failed: what went wrong
        int error_code = 0;  // Failed: the LDAP result code, when the server sent one
        QString included_dn; // Loaded: the included entry's DN as the server spells it; empty when gone
    };

    // Reads the subtree below base_dn with the filter and replaces the tree's entries, while the
    // window waits (see BusyWait); returns when the load has ended. With include_entry_dn, that
    // entry and its ancestors are added when the search did not return it. A search that finds
    // nothing leaves the tree as it was unless replace_when_empty.
    Outcome load(const std::shared_ptr<LDAPClient>& client, const QString& base_dn, const QString& filter,
                 const QString& include_entry_dn = {}, bool replace_when_empty = true);

private:
    LdapTreeWidget* m_tree;
    BusyWait* m_busy;
};
