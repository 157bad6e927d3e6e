#pragma once

// What the user does to one entry, given by its DN: add below it, edit, rename, move, delete, set
// or mail a password, lock and unlock, copy, export, add a member by drag and drop, favourites,
// its change history, and the tree's context menu that offers all of it. Every request goes to
// the directory in the background while the window waits (BusyWait, with "Abbrechen"); the
// directory view is then reloaded where the change shows.

#include "ldap/entry_record.h"
#include "utils/background_task.h"

#include <QObject>
#include <QString>

#include <memory>

class BusyWait;
class DirectoryView;
class LDAPClient;
class QMainWindow;
class QMenu;

class EntryActions : public QObject {
    Q_OBJECT

public:
    EntryActions(QMainWindow* window, DirectoryView* view, BusyWait* busy);

    // The connection the actions use; null while not connected.
    void set_client(std::shared_ptr<LDAPClient> client);

    // The tree's context menu for the entry; null when none is shown (not connected, no DN).
    // Its user and group sections follow the entry's object classes, read first.
    std::unique_ptr<QMenu> context_menu(const QString& dn);

public slots:
    void add_entry(const QString& parent_dn);
    void create_user_from_template(const QString& parent_dn);
    void edit_entry(const QString& dn);
    void delete_entry(const QString& dn);
    void rename_entry(const QString& dn);
    // Asks for the new parent.
    void move_entry(const QString& dn);
    // A drop on another entry (confirmed by the tree; the subtree it takes along is asked here).
    void move_entry_to(const QString& source_dn, const QString& target_dn);
    void change_password(const QString& dn);
    void reset_password_by_mail(const QString& dn, const AttributeMap& attributes);
    void show_group_members(const QString& dn, const AttributeMap& attributes);
    void export_entry(const QString& dn);
    void copy_entry(const QString& dn);
    void copy_entry_as_ldif(const QString& dn);
    void copy_to_clipboard(const QString& text);
    void toggle_favorite(const QString& dn);
    void lock_account(const QString& dn, bool lock);
    // A user dropped on a group (already confirmed by the tree).
    void add_member(const QString& user_dn, const QString& group_dn);
    void show_history(const QString& dn);

signals:
    void status_message(const QString& text);
    // The context menu's entries for bulk runs: on the selected entries (`below_dn` empty) or on
    // the entries below one entry.
    void bulk_operations_requested(const QString& below_dn);

private:
    bool _require_connection();
    void _show_info(const QString& text);
    // Moves `dn` below `new_parent`; the entries below it move along, which is asked first with
    // their count. A refusal is shown after `failure_heading`.
    void _move(const QString& dn, const QString& new_parent, const QString& failure_heading);
    // Runs `request(client)` in the background while the window waits; nothing when the user
    // cancelled (said in the status bar). A failure of the request is raised here.
    template <typename Request> auto _read(const QString& text, Request request);
    // The same for a change: after a cancel the server may still carry it out.
    template <typename Request> auto _write(const QString& text, Request request);
    template <typename Request>
    auto _wait(const QString& text, Request request, const QString& cancel_notice);
    // The entry read for an action; "Eintrag nicht gefunden: {dn}" and nothing when it is gone or
    // the user cancelled.
    std::optional<EntryRecord> _read_entry(const QString& dn, bool include_membership = true,
                                           const std::optional<QStringList>& attributes = std::nullopt);
    void _toggle_favorite(const QString& dn, bool show_failure);

    QMainWindow* m_window;
    DirectoryView* m_view;
    BusyWait* m_busy;
    std::shared_ptr<LDAPClient> m_client;
};
