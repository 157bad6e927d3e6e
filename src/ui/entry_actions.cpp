/*
 * Carries out what a user does to directory entries from the main window, from the context menu to
 * creating, editing, deleting, moving, password and lock changes, group membership, export and
 * favourites. An action that needs the server first checks m_client, then asks or shows a dialog,
 * and sends its requests through the shared BusyWait, mostly by way of _read and _write. An empty
 * optional from such a wait means the user cancelled; exceptions are caught in the action and
 * turned into a message or a log line. After a successful change the view is told what to reload
 * or select, so the tree follows the server. set_client must have supplied a client before these
 * actions do anything.
 */
#include "ui/entry_actions.h"

#include "ldap/account_rules.h"
#include "ldap/client.h"
#include "ldap/dn.h"
#include "ldap/entry_export.h"
#include "ldap/entry_rules.h"
#include "ldap/ldif.h"
#include "ldap/paged_read.h"
#include "stores/audit_log.h"
#include "stores/recent_favorites_store.h"
#include "ui/add_entry_dialog.h"
#include "ui/audit_log.h"
#include "ui/busy_wait.h"
#include "ui/directory_view.h"
#include "ui/dn_picker.h"
#include "ui/edit_entry_dialog.h"
#include "ui/entry_compare_dialog.h"
#include "ui/failure.h"
#include "ui/password_dialog.h"
#include "ui/password_reset_email_dialog.h"
#include "ui/prompts.h"
#include "ui/rename_dialog.h"
#include "ui/user_templates.h"
#include "utils/number_format.h"
#include "utils/safe_file.h"

#include <QApplication>
#include <QClipboard>
#include <QDateTime>
#include <QDialog>
#include <QLabel>
#include <QListWidget>
#include <QLoggingCategory>
#include <QMainWindow>
#include <QMenu>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>

namespace {
// Takes what the user is not shown in full: a failed read while the menu is built, the server's
// text when a trial lock is refused, and errors of the quiet favourite toggle.
Q_LOGGING_CATEGORY(lc_entry_actions, "ui.entry_actions")

const QString NO_CONNECTION = QStringLiteral("Keine aktive Verbindung zum LDAP-Server.");
// A cancelled write is not a failed one: the request may already be with the server, so the text
// sends the user to a refresh instead of claiming that nothing happened.
const QString WRITE_CANCELLED = QStringLiteral("Abgebrochen - der Server kann die Änderung trotzdem noch "
                                               "ausführen. Aktualisieren (F5) zeigt den Stand.");

// "1 Untereintrag", "37 Untereinträge"
QString subentries_text(qsizetype count) {
    return german_count(count, QStringLiteral("Untereintrag"), QStringLiteral("Untereinträge"));
}

// The comparison is case-sensitive, so both sides must be lower case: callers lower the entry's
// classes first, and the names in the list have to be written that way too.
bool has_class(const QStringList& lower_classes, std::initializer_list<const char*> names) {
    for (const char* name : names)
        if (lower_classes.contains(QLatin1String(name)))
            return true;
    return false;
}

} // namespace

// The window is the QObject parent and deletes this object with itself. The view and the busy wait
// are used without a null check, so both must exist as long as an action can run.
EntryActions::EntryActions(QMainWindow* window, DirectoryView* view, BusyWait* busy)
    : QObject(window), m_window(window), m_view(view), m_busy(busy) {
    setObjectName(QStringLiteral("entry_actions"));
}

// A null client switches the actions off: _require_connection then refuses and context_menu gives
// no menu. A request already under way holds its own shared pointer, so replacing the client here
// does not take it away from that request.
void EntryActions::set_client(std::shared_ptr<LDAPClient> client) {
    m_client = std::move(client);
}

// Shows the failure itself, so a caller has nothing to do on false but return.
bool EntryActions::_require_connection() {
    if (m_client)
        return true;
    report_failure(m_window, NO_CONNECTION);
    return false;
}

void EntryActions::_show_info(const QString& text) {
    prompts().information(m_window, QStringLiteral("Information"), text);
}

// Runs the request as a job of the busy wait and wraps its result in an optional that is empty
// when the wait was cancelled; the notice is then already in the status line and callers just
// return. The closure copies the client pointer, which keeps the client alive until the job is
// done. The return type is deduced, so this definition has to stand before its first use.
template <typename Request>
auto EntryActions::_wait(const QString& text, Request request, const QString& cancel_notice) {
    auto result = m_busy->call(text, [client = m_client, request = std::move(request)](
                                         const BackgroundTask::Job&) { return request(*client); });
    if (!result)
        emit status_message(cancel_notice);
    return result;
}

// A cancelled read has changed nothing, so a plain notice is enough.
template <typename Request> auto EntryActions::_read(const QString& text, Request request) {
    return _wait(text, std::move(request), QStringLiteral("Abgebrochen."));
}

// For requests that change the directory; differs from _read only in the notice, which warns that
// the change may still take effect.
template <typename Request> auto EntryActions::_write(const QString& text, Request request) {
    return _wait(text, std::move(request), WRITE_CANCELLED);
}

// Folds two kinds of "no entry" into one empty result. The outer optional is empty when the wait
// was cancelled, the inner one when the server has no such entry. Either way the user has been
// told by the time this returns, so callers leave without a message of their own.
std::optional<EntryRecord> EntryActions::_read_entry(const QString& dn, bool include_membership,
                                                     const std::optional<QStringList>& attributes) {
    const std::optional<std::optional<EntryRecord>> entry =
        _read(QStringLiteral("Lese Eintrag..."), [dn, include_membership, attributes](LDAPClient& client) {
            return client.get_entry(dn, attributes, include_membership);
        });
    if (!entry)
        return std::nullopt;
    if (!*entry)
        report_failure(m_window, QStringLiteral("Eintrag nicht gefunden: %1").arg(dn));
    return *entry;
}

// --- The context menu ---------------------------------------------------------------------------

std::unique_ptr<QMenu> EntryActions::context_menu(const QString& dn) {
    // Callers must expect null, without a client as well as without a DN.
    if (!m_client || dn.isEmpty())
        return nullptr;
    // The caller owns the menu through the unique_ptr. The window is its Qt parent as well, which
    // does no harm: a deleted child takes itself off its parent's list.
    auto menu = std::make_unique<QMenu>(m_window);
    menu->setObjectName(QStringLiteral("entry_context_menu"));
    // Adds one entry and connects it with this object as context, so the connection ends when this
    // object does. The slots passed in must capture by value, because they run after context_menu
    // has returned.
    const auto action = [this](QMenu* target, const QString& text, const QString& icon, auto slot) {
        QAction* added = target->addAction(QIcon::fromTheme(icon), text);
        connect(added, &QAction::triggered, this, slot);
        return added;
    };
    action(menu.get(), QStringLiteral("➕ Eintrag hinzufügen..."), QStringLiteral("list-add"),
           [this, dn] { add_entry(dn); });
    action(menu.get(), QStringLiteral("✏️ Eintrag bearbeiten..."), QStringLiteral("document-edit"),
           [this, dn] { edit_entry(dn); });
    menu->addSeparator();
    QMenu* copy_menu =
        menu->addMenu(QIcon::fromTheme(QStringLiteral("edit-copy")), QStringLiteral("📋 Kopieren"));
    action(copy_menu, QStringLiteral("DN kopieren"), QString(), [this, dn] { copy_to_clipboard(dn); });
    action(copy_menu, QStringLiteral("RDN kopieren"), QString(),
           [this, dn] { copy_to_clipboard(first_rdn(dn)); });
    action(copy_menu, QStringLiteral("Als LDIF kopieren"), QString(), [this, dn] { copy_entry_as_ldif(dn); });
    menu->addSeparator();
    // The label is chosen when the menu is built; the click toggles whatever state holds by then.
    action(menu.get(),
           m_view->is_favorite(dn) ? QStringLiteral("☆ Aus Favoriten entfernen")
                                   : QStringLiteral("⭐ Zu Favoriten hinzufügen"),
           QString(), [this, dn] { toggle_favorite(dn); });
    menu->addSeparator();
    action(menu.get(), QStringLiteral("🏷️ Umbenennen..."), QStringLiteral("edit-rename"),
           [this, dn] { rename_entry(dn); });
    action(menu.get(), QStringLiteral("📦 Verschieben..."), QStringLiteral("go-jump"),
           [this, dn] { move_entry(dn); });
    menu->addSeparator();
    // The user and group sections depend on the entry as it is now.
    std::optional<std::optional<EntryRecord>> entry;
    // A failed read must not cost the user the whole menu: it is only logged, entry stays empty,
    // and the user and group sections drop out while the rest is offered as usual.
    try {
        entry = _read(QStringLiteral("Lese Eintrag..."),
                      [dn](LDAPClient& client) { return client.get_entry(dn); });
    } catch (const std::exception& error) {
        qCDebug(lc_entry_actions).noquote()
            << QStringLiteral("Fehler beim Prüfen der ObjectClasses: %1").arg(error_message(error));
    }
    // Both levels are tested: the outer one is empty after a cancelled or failed read, the inner
    // one when the entry was not found.
    if (entry && *entry) {
        // LDAP class names ignore case, so "inetOrgPerson" and "INETORGPERSON" must match alike;
        // has_class relies on this lowering.
        QStringList classes;
        for (const QString& name : entry_rules::object_classes((*entry)->attributes))
            classes.append(name.toLower());
        // A copy of its own, which the slots below copy again, because entry is gone once the menu
        // is returned. The mail reset and the member list therefore work with the values read when
        // the menu was opened.
        const AttributeMap attributes = (*entry)->attributes;
        // This test and the group test below are independent: an entry with classes from both
        // lists gets both submenus.
        if (has_class(classes, {"inetorgperson", "posixaccount", "person", "account"})) {
            QMenu* user_menu = menu->addMenu(QStringLiteral("👤 Benutzer-Aktionen"));
            action(user_menu, QStringLiteral("🔑 Passwort ändern..."), QString(),
                   [this, dn] { change_password(dn); });
            // The doubled ampersand in the label is shown as one; a single one would mark the next
            // character as a keyboard mnemonic in Qt.
            if (is_admin_user(m_client.get()))
                action(user_menu, QStringLiteral("📧 Passwort zurücksetzen && per E-Mail senden..."),
                       QString(), [this, dn, attributes] { reset_password_by_mail(dn, attributes); });
            user_menu->addSeparator();
            // Either marker is enough to count as locked. The same flag picks the label and the
            // direction: a locked account shows "entsperren" and calls lock_account with lock =
            // false.
            const bool locked = account_rules::has_password_policy_lock(attributes) ||
                                account_rules::has_ns_account_lock(attributes);
            action(user_menu,
                   locked ? QStringLiteral("🔓 Konto entsperren") : QStringLiteral("🔒 Konto sperren"),
                   QString(), [this, dn, locked] { lock_account(dn, !locked); });
            menu->addSeparator();
        }
        // These three classes correspond to the three member attributes show_group_members reads.
        if (has_class(classes, {"groupofnames", "groupofuniquenames", "posixgroup"})) {
            QMenu* group_menu = menu->addMenu(QStringLiteral("👥 Gruppen-Aktionen"));
            action(group_menu, QStringLiteral("👁️ Mitglieder anzeigen"), QString(),
                   [this, dn, attributes] { show_group_members(dn, attributes); });
            menu->addSeparator();
        }
    }
    action(menu.get(), QStringLiteral("📋 Eintrag kopieren..."), QStringLiteral("edit-copy"),
           [this, dn] { copy_entry(dn); });
    action(menu.get(), QStringLiteral("💾 Eintrag exportieren..."), QStringLiteral("document-save"),
           [this, dn] { export_entry(dn); });
    // The same toggle as the one further up, with two differences: the label asks the favourites
    // store instead of the view, and an error goes to the log instead of a message.
    action(menu.get(),
           get_recent_favorites_manager().is_favorite(dn) ? QStringLiteral("⭐ Aus Favoriten entfernen")
                                                          : QStringLiteral("☆ Zu Favoriten hinzufügen"),
           QString(), [this, dn] { _toggle_favorite(dn, false); });
    action(menu.get(), QStringLiteral("📜 Änderungshistorie..."), QStringLiteral("document-open-recent"),
           [this, dn] { show_history(dn); });
    menu->addSeparator();
    action(menu.get(), QStringLiteral("🔄 Untereinträge aktualisieren"), QStringLiteral("view-refresh"),
           [this, dn] { m_view->refresh_subtree(dn); });
    menu->addSeparator();
    action(menu.get(), QStringLiteral("🗑️ Eintrag löschen"), QStringLiteral("edit-delete"),
           [this, dn] { delete_entry(dn); });
    // The bulk entries depend on the view: how many entries are selected there and whether it has
    // children for this DN. Neither involves the entry read above.
    const qsizetype selected = m_view->selected_dns().size();
    const bool has_children = !m_view->child_dns(dn).isEmpty();
    // The separator is added only if at least one bulk entry follows, so the menu does not end in
    // a bare line.
    if (selected > 1 || has_children)
        menu->addSeparator();
    // A single selected entry is no bulk. The signal carries an empty DN for "the selection",
    // while the entry for the children below passes the DN whose subentries are meant.
    if (selected > 1)
        action(menu.get(), QStringLiteral("⚡ Bulk-Operationen (%1 ausgewählt)...").arg(selected),
               QStringLiteral("edit-select-all"), [this] { emit bulk_operations_requested({}); });
    if (has_children)
        action(menu.get(), QStringLiteral("⚡ Bulk-Operationen für Untereinträge..."),
               QStringLiteral("edit-select-all"), [this, dn] { emit bulk_operations_requested(dn); });
    return menu;
}

// --- Creating and editing ---------------------------------------------------------------------

void EntryActions::add_entry(const QString& parent_dn) {
    if (!_require_connection())
        return;
    // The dialog gets the client and reports the DN it created; nothing is written here, the view
    // only has to follow.
    AddEntryDialog dialog(m_window, m_client, parent_dn);
    if (prompts().run_dialog(dialog) == QDialog::Accepted)
        m_view->reload_and_select(dialog.get_created_dn().value_or(QString()));
}

void EntryActions::create_user_from_template(const QString& parent_dn) {
    if (!_require_connection())
        return;
    CreateUserFromTemplateDialog dialog(m_window, m_client, parent_dn);
    if (prompts().run_dialog(dialog) != QDialog::Accepted)
        return;
    // Here the tree is refreshed without selecting the new entry, so the status line is what tells
    // the user its DN.
    const QString dn = dialog.get_created_dn();
    m_view->refresh_tree();
    emit status_message(QStringLiteral("Benutzer erstellt: %1").arg(dn));
}

void EntryActions::edit_entry(const QString& dn) {
    if (!_require_connection())
        return;
    try {
        // Read anew from the server rather than taken from the view, so the editor starts from the
        // present values and not from what was loaded when the entry was last shown.
        const std::optional<EntryRecord> entry = _read_entry(dn);
        if (!entry)
            return;
        EditEntryDialog dialog(m_window, m_client, *entry);
        if (prompts().run_dialog(dialog) != QDialog::Accepted)
            return;
        // The editor has written the changes; the item's name and columns may show edited values.
        m_view->reload_details(dn);
    } catch (const std::exception& error) {
        report_failure(m_window,
                       QStringLiteral("Fehler beim Laden des Eintrags: %1").arg(error_message(error)));
    }
}

void EntryActions::copy_entry(const QString& dn) {
    if (!_require_connection())
        return;
    // Only the DN is handed over, so the dialog has to get the source entry's values through the
    // client itself.
    CopyEntryDialog dialog(m_window, m_client, dn);
    if (prompts().run_dialog(dialog) != QDialog::Accepted)
        return;
    const QString created = dialog.get_created_dn().value_or(QString());
    m_view->reload_and_select(created);
    emit status_message(QStringLiteral("Eintrag kopiert: %1").arg(created));
}

// --- Deleting, renaming, moving ---------------------------------------------------------------

void EntryActions::delete_entry(const QString& dn) {
    // Works in three stages: count what lies below, ask, then delete everything in one job. The
    // job only fills a Deletion; messages and the reload of the view follow after the wait.
    if (!_require_connection())
        return;
    try {
        // Counted before asking, so that the question says what goes.
        const std::optional<SubtreeBelow> below =
            _read(QStringLiteral("Prüfe Untereinträge..."),
                  [dn](LDAPClient& client) { return subtree_below(client, dn); });
        // Cancelled while counting: without the count the question could not say what would be
        // lost, so nothing is asked or deleted.
        if (!below)
            return;
        const qsizetype count = below->dns.size();
        // When the search hit the server's size limit the count is only a lower bound, hence
        // "mindestens": 1000 entries found at the limit read "und mindestens 1000 Untereinträge",
        // without the limit "und 1000 Untereinträge".
        const QString question =
            count == 0 ? QStringLiteral("Möchten Sie den Eintrag '%1' wirklich löschen?").arg(dn)
                       : QStringLiteral("Möchten Sie den Eintrag '%1' und %2%3 wirklich löschen?")
                             .arg(dn, below->size_limit_reached ? QStringLiteral("mindestens ") : QString(),
                                  subentries_text(count));
        if (prompts().question(m_window, QStringLiteral("Eintrag löschen"), question) != QMessageBox::Yes)
            return;

        // What the job brings back. An empty failed_dn together with stopped == false means that
        // everything is gone; result then belongs to the last deletion, otherwise to the one that
        // failed.
        struct Deletion {
            LdapResult result;
            QString failed_dn;
            qsizetype deleted = 0; // entries below the entry
            bool stopped = false;
        };
        // Copied to a local so that the job captures only values and pointers it needs, not this
        // object.
        BusyWait* busy = m_busy;
        const std::optional<Deletion> deletion = m_busy->call(
            count == 0 ? QStringLiteral("Lösche Eintrag...") : QStringLiteral("Lösche Untereinträge..."),
            [client = m_client, dn, dns = below->dns, busy](const BackgroundTask::Job& job) {
                Deletion done;
                // A subtree's deletions are one run in the audit log, so it can be undone whole.
                std::optional<AuditBatch> run;
                // A lone entry needs no batch. The optional lives until the job's lambda returns,
                // so the run is also closed when the job stops early or fails on a child.
                if (!dns.isEmpty())
                    run.emplace(get_audit_logger());
                // LDAP deletes only entries without children, so the list has to name deeper
                // entries before the ones above them; it is worked through in the order
                // subtree_below gave.
                for (const QString& child : dns) {
                    // Stopped between entries: what is deleted stays deleted.
                    if (job.stop_requested()) {
                        done.stopped = true;
                        return done;
                    }
                    // The total counts the entry itself as well: with three subentries the texts
                    // run from "1 von 4" to "3 von 4", and the fourth deletion is the entry's own.
                    busy->report(job, QStringLiteral("Lösche Eintrag %1 von %2...")
                                          .arg(done.deleted + 1)
                                          .arg(dns.size() + 1));
                    done.result = client->delete_entry(child);
                    // Gone meanwhile: as good as deleted.
                    if (!done.result.ok() && done.result.code != ldap_code::NO_SUCH_OBJECT) {
                        // The first real refusal ends the job: an entry above a child that is
                        // still there could not be deleted anyway.
                        done.failed_dn = child;
                        return done;
                    }
                    // Also counts children that were already gone, so that count minus deleted
                    // gives what is really left.
                    ++done.deleted;
                }
                // Reached only when no child in the list is left; before that the server would
                // refuse it as a non-leaf.
                done.result = client->delete_entry(dn);
                if (!done.result.ok())
                    done.failed_dn = dn;
                return done;
            });
        // Two ways to be cancelled: the wait was given up without a result, or the job saw the
        // stop request between two children. In both cases some entries may be gone, so the view
        // is reloaded at the entry. Without children only the entry's own request can be pending,
        // which the general write notice describes.
        if (!deletion || deletion->stopped) {
            emit status_message(count > 0 ? QStringLiteral("Löschen abgebrochen - bereits gelöschte "
                                                           "Untereinträge bleiben gelöscht.")
                                          : WRITE_CANCELLED);
            m_view->reload_and_select(dn);
            return;
        }
        // The entry no longer exists, so its parent is selected.
        if (deletion->failed_dn.isEmpty()) {
            _show_info(QStringLiteral("Eintrag '%1' erfolgreich gelöscht.").arg(dn));
            m_view->reload_and_select(parent_dn(dn));
            return;
        }
        QString text = QStringLiteral("Fehler beim Löschen des Eintrags '%1'.").arg(dn);
        if (count > 0) {
            // Part of the subtree may be gone: say what is gone and what is left, and show it.
            const qsizetype left = count - deletion->deleted;
            // With five subentries and the third one refused, deleted is 2: "Gelöscht: 2
            // Untereinträge von 5", and left there are the entry itself "und 3 Untereinträge". If
            // only the entry itself was refused, left is 0 and that last part is omitted.
            text += QStringLiteral("\n\nGelöscht: %1 von %2.\nNoch vorhanden: der Eintrag selbst%3.")
                        .arg(subentries_text(deletion->deleted))
                        .arg(count)
                        .arg(left > 0 ? QStringLiteral(" und ") + subentries_text(left) : QString());
        } else if (deletion->result.code == ldap_code::NOT_ALLOWED_ON_NON_LEAF) {
            // The search found no children, yet the server refuses because there are some: they
            // are hidden from this connection, which the bare server text would not explain.
            text += QStringLiteral("\n\nDer Eintrag hat Untereinträge, die diese Verbindung nicht sieht.");
        }
        // A child that failed is named, since the heading speaks only of the entry the user chose.
        text += deletion->failed_dn == dn ? QStringLiteral("\n\n%1").arg(deletion->result.text())
                                          : QStringLiteral("\n\nFehler bei '%1':\n%2")
                                                .arg(deletion->failed_dn, deletion->result.text());
        report_failure(m_window, text);
        // If nothing was deleted the tree is still right and stays as it is.
        if (deletion->deleted > 0)
            m_view->reload_and_select(dn);
    } catch (const std::exception& error) {
        report_failure(m_window, QStringLiteral("Fehler beim Löschen: %1").arg(error_message(error)));
    }
}

// Unlike the editor, the dialog only collects the new name; the request is sent from here once it
// is closed.
void EntryActions::rename_entry(const QString& dn) {
    if (!_require_connection())
        return;
    try {
        // The entry's values are offered as the new name (uid to cn).
        const std::optional<EntryRecord> entry = _read_entry(dn, false, QStringList{QStringLiteral("*")});
        if (!entry)
            return;
        RenameDialog dialog(m_window, *entry);
        // Accepting the dialog with the name unchanged sends nothing.
        if (prompts().run_dialog(dialog) != QDialog::Accepted || !dialog.changes_name())
            return;
        const QString new_rdn = dialog.new_rdn();
        const QString new_dn = dialog.new_dn();
        // With delete_old the server removes the old name's value from the entry. Renaming cn=Max
        // to cn=Moritz leaves only cn: Moritz; if the user keeps the old value, cn: Max stays as a
        // second value.
        const std::optional<LdapResult> result =
            _write(QStringLiteral("Benenne Eintrag um..."),
                   [dn, new_rdn, delete_old = !dialog.keep_old_value()](LDAPClient& client) {
                       return client.rename_entry(dn, new_rdn, delete_old);
                   });
        if (!result)
            return;
        if (!result->ok()) {
            report_failure(m_window,
                           QStringLiteral("Fehler beim Umbenennen des Eintrags.\n\n%1").arg(result->text()));
            return;
        }
        _show_info(QStringLiteral("Eintrag erfolgreich umbenannt zu:\n%1").arg(new_rdn));
        // The old DN no longer exists after the rename, so the view has to look for the new one.
        m_view->reload_and_select(new_dn);
    } catch (const std::exception& error) {
        report_failure(m_window, QStringLiteral("Fehler beim Umbenennen: %1").arg(error_message(error)));
    }
}

void EntryActions::move_entry(const QString& dn) {
    if (!_require_connection())
        return;
    // The present parent is the picker's starting value and is compared with the choice below.
    const DnSplit split = split_dn(dn);
    // The picker makes sure the new parent exists before anything is sent.
    DnPickerDialog picker(m_window, m_client, QStringLiteral("Eintrag verschieben"),
                          QStringLiteral("Neuer übergeordneter DN:"), split.parent_dn);
    if (prompts().run_dialog(picker) != QDialog::Accepted)
        return;
    const QString new_parent = picker.selected_dn();
    // Both sides are brought into comparable form first, so the same parent in another spelling is
    // not taken for a move. Nothing is sent and nothing reported.
    if (comparable_dn(new_parent) == comparable_dn(split.parent_dn))
        return;
    const QString moved = comparable_dn(dn);
    const QString target = comparable_dn(new_parent);
    // Moving ou=a,dc=x below ou=b,ou=a,dc=x is caught because the target ends in ",ou=a,dc=x";
    // choosing the entry itself is caught by the equality test. The leading comma makes the match
    // begin at the start of a name component and not in the middle of one.
    if (target == moved || target.endsWith(QLatin1Char(',') + moved)) {
        report_failure(m_window,
                       QStringLiteral("Ein Eintrag kann nicht unter sich selbst verschoben werden."));
        return;
    }
    _move(dn, new_parent, QStringLiteral("Fehler beim Verschieben des Eintrags.\n\n"));
}

// For callers that already know the target, so there is no picker. The heading is empty, and a
// refusal shows just the text from move_result_text.
void EntryActions::move_entry_to(const QString& source_dn, const QString& target_dn) {
    if (!_require_connection())
        return;
    _move(source_dn, target_dn, {});
}

// The common part of both moves: count the subtree, ask if there is one, send the move, then
// select the entry in its new place.
void EntryActions::_move(const QString& dn, const QString& new_parent, const QString& failure_heading) {
    try {
        // The subtree moves along: said before anything is sent.
        const std::optional<SubtreeBelow> below =
            _read(QStringLiteral("Prüfe Untereinträge..."),
                  [dn](LDAPClient& client) { return subtree_below(client, dn); });
        if (!below)
            return;
        // An entry without children moves without a question. The relative clause follows the
        // count: "hat 1 Untereintrag, der wird mit verschoben", but "hat 3 Untereinträge, die
        // werden mit verschoben".
        if (!below->dns.isEmpty() &&
            prompts().question(
                m_window, QStringLiteral("Eintrag verschieben"),
                QStringLiteral("Der Eintrag '%1' hat %2%3, %4 mit verschoben.\n\n"
                               "Möchten Sie ihn mit allen Untereinträgen nach '%5' verschieben?")
                    .arg(dn, below->size_limit_reached ? QStringLiteral("mindestens ") : QString(),
                         subentries_text(below->dns.size()),
                         below->dns.size() == 1 ? QStringLiteral("der wird") : QStringLiteral("die werden"),
                         new_parent)) != QMessageBox::Yes)
            return;
        // The entry keeps its own name: cn=max,ou=a,dc=x moved to ou=b,dc=x becomes
        // cn=max,ou=b,dc=x. This DN serves the messages and the selection; the request itself
        // takes the old DN and the new parent.
        const QString new_dn = first_rdn(dn) + QLatin1Char(',') + new_parent;
        const std::optional<LdapResult> result =
            _write(QStringLiteral("Verschiebe Eintrag..."),
                   [dn, new_parent](LDAPClient& client) { return client.move_entry(dn, new_parent); });
        if (!result)
            return;
        // move_result_text words success as well as failure, so both branches use it.
        if (!result->ok()) {
            report_failure(m_window, failure_heading + move_result_text(*result, new_dn));
            return;
        }
        _show_info(move_result_text(*result, new_dn));
        m_view->reload_and_select(new_dn);
    } catch (const std::exception& error) {
        report_failure(m_window, QStringLiteral("Fehler beim Verschieben: %1").arg(error_message(error)));
    }
}

// --- Passwords and accounts -------------------------------------------------------------------

void EntryActions::change_password(const QString& dn) {
    if (!_require_connection())
        return;
    PasswordDialog dialog(m_window, dn, PasswordDialog::Use::WrittenAtOnce);
    if (prompts().run_dialog(dialog) != QDialog::Accepted)
        return;
    const std::optional<QString> hashed = dialog.get_password();
    // Without a value nothing is written: the Replace below would otherwise put an empty value in
    // place of the present password.
    if (!hashed || hashed->isEmpty())
        return;
    try {
        // Replace drops all stored userPassword values in favour of this one, so no earlier
        // password stays valid beside it. The value is sent just as the dialog returned it.
        const ChangeSet change{
            dn, {Change{ChangeOperation::Replace, QStringLiteral("userPassword"), {LdapValue(*hashed)}}}};
        const std::optional<LdapResult> result =
            _write(QStringLiteral("Setze Passwort..."),
                   [change](LDAPClient& client) { return client.modify_entry(change); });
        if (!result)
            return;
        if (!result->ok()) {
            report_failure(
                m_window,
                QStringLiteral("Fehler beim Ändern des Passworts für %1.\n\n%2").arg(dn, result->text()));
            return;
        }
        emit status_message(QStringLiteral("Passwort für %1 geändert").arg(dn));
    } catch (const std::exception& error) {
        report_failure(m_window,
                       QStringLiteral("Fehler beim Ändern des Passworts: %1").arg(error_message(error)));
    }
}

void EntryActions::reset_password_by_mail(const QString& dn, const AttributeMap& attributes) {
    if (!_require_connection())
        return;
    // The dialog gets the client and does the reset itself. The attributes are the caller's, not
    // read again, so they are as old as that caller's read.
    PasswordResetEmailDialog dialog(m_window, dn, m_client, attributes);
    if (prompts().run_dialog(dialog) == QDialog::Accepted)
        emit status_message(QStringLiteral("Passwort für %1 zurückgesetzt").arg(dn));
}

void EntryActions::lock_account(const QString& dn, bool lock) {
    if (!_require_connection())
        return;
    // Three forms of the verb for the texts below: "Konto sperren?", "Fehler beim Sperren", "Konto
    // gesperrt".
    const QString action = lock ? QStringLiteral("sperren") : QStringLiteral("entsperren");
    const QString action_title = lock ? QStringLiteral("Sperren") : QStringLiteral("Entsperren");
    const QString past = lock ? QStringLiteral("gesperrt") : QStringLiteral("entsperrt");
    // "Nein" is the default button, so pressing Enter by accident changes nothing.
    if (prompts().question(m_window, QStringLiteral("Konto %1?").arg(action),
                           QStringLiteral("Möchten Sie das Konto wirklich %1?\n\nDN: %2").arg(action, dn),
                           QMessageBox::Yes | QMessageBox::No, QMessageBox::No) != QMessageBox::Yes)
        return;

    // The job decides and writes but shows nothing; it returns one of these, and the messages are
    // shown once the wait is over.
    enum class Outcome { NotFound, NothingToChange, TrialRefused, Refused, Done };
    try {
        const std::optional<Outcome> outcome =
            _write(lock ? QStringLiteral("Sperre Konto...") : QStringLiteral("Entsperre Konto..."),
                   [dn, lock](LDAPClient& client) {
                       // The entry is read again inside the job, so the changes are worked out
                       // from its state now and not from the one the menu saw.
                       const std::optional<EntryRecord> entry = client.get_entry(dn);
                       if (!entry)
                           return Outcome::NotFound;
                       QList<Change> changes;
                       if (lock) {
                           changes = account_rules::lock_changes(entry->attributes);
                           // Without an existing lock marker or shadowAccount the only way left is the
                           // password policy attribute, which only a server with that overlay accepts.
                           if (!changes.isEmpty() && changes.first().operation == ChangeOperation::Add) {
                               // This path has its own outcome, so the message can name the two
                               // usual remedies instead of a general failure.
                               const LdapResult result = client.modify_entry(ChangeSet{dn, changes});
                               if (result.ok())
                                   return Outcome::Done;
                               // The message for this outcome does not quote the server, so its
                               // reason is kept in the log.
                               qCWarning(lc_entry_actions).noquote()
                                   << QStringLiteral("Sperre über pwdAccountLockedTime abgelehnt: %1")
                                          .arg(result.text());
                               return Outcome::TrialRefused;
                           }
                       } else {
                           // An empty list means there is no lock to remove; the user is told so
                           // and no request is sent.
                           changes = account_rules::unlock_changes(entry->attributes);
                           if (changes.isEmpty())
                               return Outcome::NothingToChange;
                       }
                       // Reached by every unlock with changes and by locks that do not begin with
                       // an Add. An empty list is not sent.
                       if (!changes.isEmpty() && !client.modify_entry(ChangeSet{dn, changes}).ok())
                           return Outcome::Refused;
                       return Outcome::Done;
                   });
        if (!outcome)
            return;
        // Each case but Done returns, so the code after the switch runs only on success.
        switch (*outcome) {
        case Outcome::NotFound:
            report_failure(m_window, QStringLiteral("Eintrag '%1' nicht gefunden.").arg(dn));
            return;
        case Outcome::NothingToChange:
            _show_info(QStringLiteral("Keine Änderungen erforderlich."));
            return;
        case Outcome::TrialRefused:
            report_failure(m_window, QStringLiteral("Konto kann nicht gesperrt werden.\n\n"
                                                    "Mögliche Ursachen:\n"
                                                    "- Password Policy (ppolicy) Modul nicht aktiv\n"
                                                    "- Benutzer hat keine shadowAccount objectClass\n\n"
                                                    "Bitte aktivieren Sie das ppolicy-Overlay oder\n"
                                                    "fügen Sie shadowAccount zum Benutzer hinzu."));
            return;
        case Outcome::Refused:
            report_failure(m_window, QStringLiteral("Fehler beim %1 des Kontos.").arg(action_title));
            return;
        case Outcome::Done:
            break;
        }
        _show_info(QStringLiteral("Konto erfolgreich %1.").arg(past));
        // The view stays on the entry just changed, showing its new state.
        m_view->reload_details(dn);
        emit status_message(QStringLiteral("Konto %1: %2").arg(past, dn));
    } catch (const std::exception& error) {
        report_failure(m_window, QStringLiteral("Fehler beim %1: %2").arg(action_title, error_message(error)),
                       QStringLiteral("Fehler beim Konto %1: %2").arg(action, error_message(error)));
    }
}

// Reads the group and the user and writes the new member within a single wait, so the user sees
// one progress text and can cancel the whole.
void EntryActions::add_member(const QString& user_dn, const QString& group_dn) {
    if (!_require_connection())
        return;
    enum class Outcome { GroupMissing, AlreadyMember, Refused, Added };
    try {
        const std::optional<Outcome> outcome =
            _write(QStringLiteral("Füge Mitglied hinzu..."), [user_dn, group_dn](LDAPClient& client) {
                const std::optional<EntryRecord> group = client.get_entry(group_dn);
                if (!group)
                    return Outcome::GroupMissing;
                // Only uid is needed, and no membership lookup. If the user's entry cannot be
                // found the uid is passed on as empty, and the change is worked out from the DN
                // and the group alone.
                const std::optional<EntryRecord> user =
                    client.get_entry(user_dn, QStringList{QStringLiteral("uid")}, false);
                const entry_rules::MembershipChange change = entry_rules::membership_change(
                    group->attributes, user_dn,
                    user ? user->attributes.first_text(QStringLiteral("uid")) : QString());
                // Tested first because a server rejects an Add of a value that is already there,
                // which would look like a failure. The texts are compared exactly, so a member
                // stored in another spelling passes this test and the server has the last word.
                if (group->attributes.texts(change.attribute).contains(change.value))
                    return Outcome::AlreadyMember;
                const ChangeSet change_set{group_dn,
                                           {Change{ChangeOperation::Add, change.attribute, {change.value}}}};
                return client.modify_entry(change_set).ok() ? Outcome::Added : Outcome::Refused;
            });
        if (!outcome)
            return;
        switch (*outcome) {
        case Outcome::GroupMissing:
            report_failure(m_window, QStringLiteral("Gruppe '%1' nicht gefunden.").arg(group_dn));
            return;
        case Outcome::AlreadyMember:
            _show_info(QStringLiteral("Der Benutzer ist bereits Mitglied der Gruppe."));
            return;
        case Outcome::Refused:
            report_failure(m_window, QStringLiteral("Fehler beim Hinzufügen des Mitglieds zur Gruppe."));
            return;
        case Outcome::Added:
            break;
        }
        _show_info(QStringLiteral("Benutzer erfolgreich zur Gruppe hinzugefügt."));
        // The view is reloaded only if it is showing this very group; otherwise it stays on the
        // entry the user is looking at.
        if (const std::optional<EntryRecord> shown = m_view->shown_entry(); shown && shown->dn == group_dn)
            m_view->reload_details(group_dn);
    } catch (const std::exception& error) {
        report_failure(m_window, QStringLiteral("Fehler: %1").arg(error_message(error)),
                       QStringLiteral("Fehler beim Hinzufügen zur Gruppe: %1").arg(error_message(error)));
    }
}

// --- Showing, copying, exporting ----------------------------------------------------------------

void EntryActions::show_group_members(const QString& dn, const AttributeMap& attributes) {
    // Sends no request: the members come from the attributes passed in. All three attributes are
    // merged, so the list may hold full DNs beside plain user names, and a member stored under two
    // attributes appears and counts twice.
    QStringList members;
    for (const char* name : {"member", "uniqueMember", "memberUid"})
        members += attributes.texts(QString::fromLatin1(name));
    if (members.isEmpty()) {
        _show_info(QStringLiteral("Diese Gruppe hat keine Mitglieder."));
        return;
    }
    // Sorted by character code, which puts capitals before small letters.
    std::sort(members.begin(), members.end());
    QDialog dialog(m_window);
    dialog.setObjectName(QStringLiteral("group_members_dialog"));
    dialog.setWindowTitle(QStringLiteral("Mitglieder von %1").arg(first_rdn(dn)));
    dialog.setMinimumSize(500, 400);
    auto* layout = new QVBoxLayout(&dialog);
    auto* count = new QLabel(QStringLiteral("%1 Mitglieder:").arg(members.size()), &dialog);
    count->setObjectName(QStringLiteral("member_count"));
    layout->addWidget(count);
    auto* list = new QListWidget(&dialog);
    list->setObjectName(QStringLiteral("member_list"));
    // Lets Qt measure one line instead of each, which matters for groups with thousands of
    // members.
    list->setUniformItemSizes(true);
    list->addItems(members);
    // The list closes on a double click and the tree goes to the member, whose search may wait
    // for the server: the wait's "Abbrechen" must not sit behind this dialog.
    QString chosen;
    // The lambda writes to locals by reference; that holds because the dialog is run to its end
    // within this method.
    connect(list, &QListWidget::itemDoubleClicked, &dialog, [&dialog, &chosen](QListWidgetItem* line) {
        chosen = line->text();
        dialog.accept();
    });
    layout->addWidget(list);
    auto* close = new QPushButton(QStringLiteral("Schließen"), &dialog);
    close->setObjectName(QStringLiteral("close_button"));
    connect(close, &QPushButton::clicked, &dialog, &QDialog::reject);
    layout->addWidget(close, 0, Qt::AlignRight);
    prompts().run_dialog(dialog);
    // Empty when the dialog was closed without a double click. Otherwise the search starts now
    // that the dialog has gone.
    if (!chosen.isEmpty())
        m_view->locate_and_select_entry(chosen);
}

void EntryActions::export_entry(const QString& dn) {
    if (!_require_connection())
        return;
    // uid=max,ou=people,dc=x is offered as "uid_max.ldif".
    QString proposed = first_rdn(dn);
    proposed.replace(QLatin1Char('='), QLatin1Char('_'));
    const QString path = prompts().get_save_file(m_window, QStringLiteral("Eintrag exportieren"),
                                                 proposed + QStringLiteral(".ldif"),
                                                 QStringLiteral("LDIF-Dateien (*.ldif);;Alle Dateien (*)"));
    // An empty path means the file dialog was cancelled.
    if (path.isEmpty())
        return;
    try {
        // Without the membership lookup: a derived memberOf in the file would make ldapadd refuse it.
        const std::optional<EntryRecord> entry = _read_entry(dn, false, export_read_attributes({}));
        if (!entry)
            return;
        QByteArray text;
        // Lines beginning with # are comments in LDIF, so the file can be imported with this
        // header in place.
        text += "# Exportiert am " +
                QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")).toUtf8() + '\n';
        text += "# Von: " + m_client->server_text().toUtf8() + "\n\n";
        // Held by shared pointer and copied into the filter below, so it lasts as long as the
        // writer. It can be null when the server hides its schema, which is why the filter passes
        // on a plain pointer.
        const std::shared_ptr<const Schema> schema = m_client->schema();
        ldif::WriteOptions options;
        // Long values stay on one line instead of being wrapped into continuation lines.
        options.fold = false;
        // The filter keeps an attribute when it returns true. Operational attributes are left out
        // because the server maintains them itself and would refuse them in an import.
        ldif::EntryWriter writer(
            options, [schema](const QString& name) { return !is_operational_attribute(name, schema.get()); });
        writer.append(text, *entry);
        // The whole text is ready in memory before the file is touched, so a cancelled or failed
        // read leaves an existing file as it was.
        write_file_atomically(path, text, AtomicFile::Access::Shared);
        _show_info(QStringLiteral("Eintrag erfolgreich exportiert:\n%1").arg(path));
    } catch (const std::exception& error) {
        report_failure(m_window, QStringLiteral("Fehler beim Exportieren: %1").arg(error_message(error)));
    }
}

// The clipboard gets the whole text; only the status line is cut to the first 50 characters.
void EntryActions::copy_to_clipboard(const QString& text) {
    QApplication::clipboard()->setText(text);
    emit status_message(QStringLiteral("In Zwischenablage kopiert: %1...").arg(text.left(50)));
}

void EntryActions::copy_entry_as_ldif(const QString& dn) {
    if (!_require_connection())
        return;
    try {
        const std::optional<EntryRecord> entry = _read_entry(dn);
        if (!entry)
            return;
        ldif::WriteOptions options;
        options.fold = false;
        QByteArray text = ldif::entry_text(*entry, options);
        // The record ends in line breaks, which would be pasted as blank lines.
        while (text.endsWith('\n'))
            text.chop(1);
        copy_to_clipboard(QString::fromUtf8(text));
        // Sent after copy_to_clipboard has sent its own message, so this one stays in the status
        // line instead of the first characters of the LDIF.
        emit status_message(QStringLiteral("Eintrag als LDIF in Zwischenablage kopiert"));
    } catch (const std::exception& error) {
        report_failure(m_window, QStringLiteral("Fehler beim Kopieren: %1").arg(error_message(error)));
    }
}

void EntryActions::toggle_favorite(const QString& dn) {
    _toggle_favorite(dn, true);
}

// show_failure decides only where an exception ends up, in a message or in the log; a missing
// connection is reported in either case.
void EntryActions::_toggle_favorite(const QString& dn, bool show_failure) {
    if (!_require_connection())
        return;
    try {
        // Uses _read and not _read_entry, which would report a missing entry; here it is passed
        // over in silence.
        const std::optional<std::optional<EntryRecord>> entry = _read(
            QStringLiteral("Lese Eintrag..."), [dn](LDAPClient& client) { return client.get_entry(dn); });
        // Gone from the server: nothing to add.
        if (!entry || !*entry)
            return;
        // The kind and name are worked out from the entry just read, so a new favourite is stored
        // with its present name.
        const AttributeMap& attributes = (*entry)->attributes;
        const QString type = entry_rules::entry_kind(attributes, false);
        const QString name = entry_rules::entry_name(dn, attributes);
        // The view returns the state after the toggle: true when the entry is now a favourite.
        if (m_view->toggle_favorite(dn, name, type))
            emit status_message(QStringLiteral("⭐ Zu Favoriten hinzugefügt: %1").arg(name));
        else
            emit status_message(QStringLiteral("Aus Favoriten entfernt: %1").arg(name));
    } catch (const std::exception& error) {
        if (show_failure)
            report_failure(m_window, QStringLiteral("Fehler: %1").arg(error_message(error)));
        else
            qCCritical(lc_entry_actions).noquote()
                << QStringLiteral("Fehler beim Toggle-Favoriten: %1").arg(error_message(error));
    }
}

void EntryActions::show_history(const QString& dn) {
    // Opened without asking for a connection, so the client handed over may be null.
    AuditLogDialog dialog(m_window, dn, m_client);
    dialog.setWindowTitle(QStringLiteral("Änderungshistorie: %1").arg(dn));
    // A DN chosen in the history goes straight to the view; the connection ends with the dialog,
    // which is local to this method.
    connect(&dialog, &AuditLogDialog::navigate_to_dn, m_view, &DirectoryView::navigate_to_dn);
    prompts().run_dialog(dialog);
}
