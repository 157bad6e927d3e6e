// The main window's account actions: locking and unlocking, adding a member by drag and drop.

#include "ui/main_window.h"
#include "ui/main_window_internal.h"

#include "ldap/account_rules.h"
#include "ldap/client.h"
#include "ldap/entry_rules.h"
#include "ui/detail_tabs.h"
#include "ui/prompts.h"

#include <QStatusBar>

using namespace main_window_detail;

// Carries out two requests on the directory: locking or unlocking an account, and adding a user to
// a group. Both handlers require a connection, read the affected entry anew, let the rule
// functions derive the changes from its attributes and send them as a change set. A refusal by the
// server ends in a message and an early return, an exception in the log and an error box. After
// success the details are read again, so that the window shows what the server now holds.
void MainWindow::_on_lock_account_requested(const QString& dn, bool lock) {
    if (!_require_connection())
        return;
    // Three forms of one verb serve both directions: with lock false the question asks "wirklich
    // entsperren?" and the success text reads "Konto erfolgreich entsperrt."
    const QString action = lock ? QStringLiteral("sperren") : QStringLiteral("entsperren");
    const QString action_title = lock ? QStringLiteral("Sperren") : QStringLiteral("Entsperren");
    const QString past = lock ? QStringLiteral("gesperrt") : QStringLiteral("entsperrt");
    // "No" is the default button, and any answer other than Yes leaves the account as it is.
    if (prompts().question(this, QStringLiteral("Konto %1?").arg(action),
                           QStringLiteral("Möchten Sie das Konto wirklich %1?\n\nDN: %2").arg(action, dn),
                           QMessageBox::Yes | QMessageBox::No, QMessageBox::No) != QMessageBox::Yes)
        return;

    try {
        // Which change is needed depends on the attributes the entry has at this moment, so it is
        // read here rather than taken over from the menu.
        const std::optional<EntryRecord> entry = ldap_client->get_entry(dn);
        if (!entry) {
            show_error(QStringLiteral("Eintrag '%1' nicht gefunden.").arg(dn));
            return;
        }
        QList<Change> changes;
        if (lock) {
            changes = account_rules::lock_changes(entry->attributes);
            if (!changes.isEmpty() && changes.first().operation == ChangeOperation::Add) {
                // Without an existing lock marker or shadowAccount the only way left is the
                // password policy attribute, which only a server with that overlay accepts.
                const LdapResult result = ldap_client->modify_entry(ChangeSet{dn, changes});
                if (!result.ok()) {
                    qCWarning(lc).noquote()
                        << QStringLiteral("Sperre über pwdAccountLockedTime abgelehnt: %1").arg(result.text());
                    show_error(QStringLiteral("Konto kann nicht gesperrt werden.\n\n"
                                              "Mögliche Ursachen:\n"
                                              "- Password Policy (ppolicy) Modul nicht aktiv\n"
                                              "- Benutzer hat keine shadowAccount objectClass\n\n"
                                              "Bitte aktivieren Sie das ppolicy-Overlay oder\n"
                                              "fügen Sie shadowAccount zum Benutzer hinzu."));
                    return;
                }
                // Emptying the list makes the shared write below skip; left filled, the same Add
                // would be sent twice.
                changes.clear(); // already written
            }
        } else {
            changes = account_rules::unlock_changes(entry->attributes);
            // Nothing to change: this return also keeps the success message from announcing an
            // unlocking that did not take place.
            if (changes.isEmpty()) {
                show_info(QStringLiteral("Keine Änderungen erforderlich."));
                return;
            }
        }
        // The empty test comes first, so no modify request goes out without changes.
        if (!changes.isEmpty() && !ldap_client->modify_entry(ChangeSet{dn, changes}).ok()) {
            show_error(QStringLiteral("Fehler beim %1 des Kontos.").arg(action_title));
            return;
        }
        show_info(QStringLiteral("Konto erfolgreich %1.").arg(past));
        // The view stays on the entry just changed, showing its new state.
        _reload_details(dn);
        // Set after the reload, because show_entry_attributes puts its own text into the status
        // bar.
        statusBar()->showMessage(QStringLiteral("Konto %1: %2").arg(past, dn));
    } catch (const std::exception& error) {
        qCCritical(lc).noquote() << QStringLiteral("Fehler beim Konto %1: %2").arg(action, error_text(error));
        _error_box(QStringLiteral("Fehler beim %1: %2").arg(action_title, error_text(error)));
    }
}

// Adds the user in the form the group's attributes call for: membership_change names both the
// attribute and the value to write.
void MainWindow::_on_member_add_requested(const QString& user_dn, const QString& group_dn) {
    if (!_require_connection())
        return;
    try {
        const std::optional<EntryRecord> group = ldap_client->get_entry(group_dn);
        if (!group) {
            show_error(QStringLiteral("Gruppe '%1' nicht gefunden.").arg(group_dn));
            return;
        }
        // A user who is not found is no error here; the uid is then passed on as an empty string.
        const std::optional<EntryRecord> user =
            ldap_client->get_entry(user_dn, QStringList{QStringLiteral("uid")}, false);
        const entry_rules::MembershipChange change = entry_rules::membership_change(
            group->attributes, user_dn,
            user ? user->attributes.first_text(QStringLiteral("uid")) : QString());
        // LDAP refuses to add a value the attribute already has, so this case gets its own message
        // beforehand.
        if (group->attributes.texts(change.attribute).contains(change.value)) {
            show_info(QStringLiteral("Der Benutzer ist bereits Mitglied der Gruppe."));
            return;
        }
        // Add leaves the present members in place; Replace would reduce the attribute to this one
        // value.
        const ChangeSet change_set{group_dn,
                                   {Change{ChangeOperation::Add, change.attribute, {change.value}}}};
        if (!ldap_client->modify_entry(change_set).ok()) {
            show_error(QStringLiteral("Fehler beim Hinzufügen des Mitglieds zur Gruppe."));
            return;
        }
        show_info(QStringLiteral("Benutzer erfolgreich zur Gruppe hinzugefügt."));
        // Another entry on display stays there; reloading regardless would push the group in front
        // of it.
        if (detail_tabs->current_entry() && detail_tabs->current_entry()->dn == group_dn)
            _reload_details(group_dn);
    } catch (const std::exception& error) {
        qCCritical(lc).noquote()
            << QStringLiteral("Fehler beim Hinzufügen zur Gruppe: %1").arg(error_text(error));
        _error_box(QStringLiteral("Fehler: %1").arg(error_text(error)));
    }
}
