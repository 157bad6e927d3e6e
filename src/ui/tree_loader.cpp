/*
 * Loads directory entries into a new EntryTreeStore on a worker and gives it to the tree only
 * after a complete load. load() hands the job to BusyWait; the job fills the store through a paged
 * search, adds a wanted entry the search missed together with its ancestors, and posts progress
 * and the outcome back. After a cancel or an error the tree keeps the store it had.
 */
#include "ui/tree_loader.h"

#include "ldap/dn.h"
#include "ui/busy_wait.h"

#include <QLocale>
#include <QLoggingCategory>

namespace {
Q_LOGGING_CATEGORY(lc_tree_loader, "ui.main_window")

// Entries asked for per page: large enough for few round trips, small enough for steady
// progress and a quick "Abbrechen".
constexpr int TREE_PAGE_SIZE = 1000;

} // namespace

TreeLoader::Outcome TreeLoader::load(const std::shared_ptr<LDAPClient>& client, const QString& base_dn,
                                     const QString& filter, const QString& include_entry_dn,
                                     bool replace_when_empty) {
    // Cancelled is the answer until a job reports something else, so a missing client or a running
    // job also returns it.
    Outcome outcome;
    outcome.state = Outcome::Cancelled;
    if (!client || m_busy->is_busy())
        return outcome;
    const QStringList columns = m_tree->column_attributes();
    auto store = std::make_shared<EntryTreeStore>(columns);
    BusyWait* busy = m_busy;

    // The job and its posted functions hold outcome by reference, so none of them may run after
    // run() has returned.
    const bool finished = busy->run(
        QStringLiteral("Lade Einträge..."),
        [client, base_dn, filter, attributes = EntryTreeStore::attributes_for(columns), include_entry_dn,
         store, busy, &outcome](const BackgroundTask::Job& job) {
            // Without a wanted DN this starts as true, which also skips the ancestor walk below.
            bool include_seen = include_entry_dn.isEmpty();
            try {
                // The store is the worker's alone until the end: the GUI thread only hears the count.
                const LdapResult result = client->search_paged_raw(
                    [&](const RawEntry& entry) {
                        if (!include_seen && entry.dn_text() == include_entry_dn)
                            include_seen = true;
                        store->add(entry);
                        return true;
                    },
                    [&] {
                        // The count is copied into the posted function. It is shown with German
                        // grouping, 12345 as "12.345".
                        job.post([busy, count = store->size()] {
                            busy->set_progress(QStringLiteral("%1 Einträge geladen")
                                                   .arg(QLocale(QLocale::German).toString(qlonglong(count))));
                        });
                        return !job.stop_requested();
                    },
                    base_dn, filter, attributes, QStringLiteral("subtree"), TREE_PAGE_SIZE, job.stop_token(),
                    EntryView::Stored);
                // The entry to show and its ancestors, when the subtree search did not return it.
                QString included_dn = include_seen ? include_entry_dn : QString();
                bool first = true;
                // Reads one entry at a time and goes up by parent: uid=a,ou=b,dc=c, then
                // ou=b,dc=c, then dc=c. It ends when a read finds nothing, no parent is left or a
                // stop is requested.
                for (QString dn = include_seen ? QString() : include_entry_dn;
                     !dn.isEmpty() && !job.stop_requested();) {
                    const QList<EntryRecord> found =
                        client->search(dn, QStringLiteral("(objectClass=*)"), attributes,
                                       QStringLiteral("base"), nullptr, EntryView::Stored);
                    if (found.isEmpty())
                        break;
                    // Takes the DN as the search returned it. If the wanted entry is not found,
                    // included_dn stays empty.
                    if (first)
                        included_dn = found.first().dn;
                    first = false;
                    store->add(found.first());
                    const DnSplit split = split_dn(dn);
                    dn = split.has_parent ? split.parent_dn : QString();
                }
                // Completes the store before the GUI thread is told that it may use it.
                store->finish();
                job.post([busy, result, included_dn, &outcome] {
                    outcome.state = Outcome::Loaded;
                    outcome.included_dn = included_dn;
                    outcome.result = result;
                    busy->finish();
                });
            } catch (const std::exception& error) {
                const auto* ldap_error = dynamic_cast<const LDAPError*>(&error);
                // The text is copied because the exception is gone when the posted function runs.
                // Errors other than LDAPError report code 0.
                job.post([busy, message = QString::fromUtf8(error.what()),
                          code = ldap_error ? ldap_error->code : 0, &outcome] {
                    outcome.state = Outcome::Failed;
                    outcome.error = message;
                    outcome.error_code = code;
                    busy->finish();
                });
            }
        });

    if (!finished) {
        qCInfo(lc_tree_loader).noquote() << QStringLiteral("Laden des LDAP-Baums abgebrochen");
        // Set again, since a result posted just before the cancel may already have changed the
        // state.
        outcome.state = Outcome::Cancelled;
        return outcome;
    }
    if (outcome.state == Outcome::Loaded) {
        // The size is read before the store is moved away. An empty result leaves the old tree in
        // place unless replace_when_empty is set.
        outcome.entries = store->size();
        if (outcome.entries > 0 || replace_when_empty)
            m_tree->entries()->set_store(std::move(store));
    }
    return outcome;
}
