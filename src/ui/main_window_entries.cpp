// The main window's actions on one entry: context menu, add, edit, delete, favourites, moves.

#include "ui/main_window.h"
#include "ui/main_window_internal.h"

#include "ldap/account_rules.h"
#include "ldap/client.h"
#include "ldap/dn.h"
#include "ldap/entry_export.h"
#include "ldap/entry_rules.h"
#include "ldap/ldif.h"
#include "stores/recent_favorites_store.h"
#include "ui/add_entry_dialog.h"
#include "ui/edit_entry_dialog.h"
#include "ui/entry_compare_dialog.h"
#include "ui/password_dialog.h"
#include "ui/password_reset_email_dialog.h"
#include "ui/prompts.h"
#include "ui/recent_favorites.h"
#include "ui/tree_loader.h"
#include "utils/safe_file.h"

#include <QApplication>
#include <QClipboard>
#include <QDateTime>
#include <QDialog>
#include <QLabel>
#include <QListWidget>
#include <QMenu>
#include <QPushButton>
#include <QStatusBar>
#include <QVBoxLayout>

#include <algorithm>

using namespace main_window_detail;

// Carries out what the user does to one entry: favourites, moving, renaming, copying, exporting,
// password changes, adding, editing and deleting. Most actions start from the context menu, whose
// slots carry either the DN or the tree item. Dialogs and prompts collect the input, the client
// writes, and a message reports the result. Where an entry's place or name changes, the tree is
// loaded again and the entry selected, mostly through _reload_and_select, which first asks the
// server for its spelling of the DN. Reloading replaces tree items, so a DN outlives it while an
// item pointer does not.
void MainWindow::_toggle_favorite_of(const QString& dn) {
    if (!ldap_client)
        throw LDAPConnectionError(NO_CONNECTION);
    // The favourites list stores a name and a kind beside the DN, so the entry is read first. If
    // it is not found, nothing is toggled.
    const std::optional<EntryRecord> entry = ldap_client->get_entry(dn);
    if (!entry)
        return;
    const QString type = entry_rules::entry_kind(entry->attributes, false);
    const QString name = entry_rules::entry_name(dn, entry->attributes);
    // True means the entry is a favourite now, false that it has just been removed.
    if (recent_favorites->toggle_favorite(dn, name, type))
        statusBar()->showMessage(QStringLiteral("⭐ Zu Favoriten hinzugefügt: %1").arg(name));
    else
        statusBar()->showMessage(QStringLiteral("Aus Favoriten entfernt: %1").arg(name));
}

// Toggles by DN and just logs a failure, whereas _toggle_current_favorite works on the current
// tree item and shows the error.
void MainWindow::_toggle_entry_favorite(const QString& dn) {
    try {
        _toggle_favorite_of(dn);
    } catch (const std::exception& error) {
        qCCritical(lc).noquote() << QStringLiteral("Fehler beim Toggle-Favoriten: %1").arg(error_text(error));
    }
}

void MainWindow::_toggle_current_favorite() {
    QTreeWidgetItem* item = ldap_tree->currentItem();
    if (!item) {
        show_info(QStringLiteral("Bitte wählen Sie zuerst einen Eintrag aus."));
        return;
    }
    // An item that carries no DN does not stand for an entry and is passed over silently.
    const QString dn = item->data(0, LdapTreeWidget::DN_ROLE).toString();
    if (dn.isEmpty())
        return;
    try {
        _toggle_favorite_of(dn);
    } catch (const std::exception& error) {
        show_error(QStringLiteral("Fehler: %1").arg(error_text(error)));
    }
}

// Moves an entry dropped onto a new parent and keeps its first RDN: "uid=anna,ou=a,dc=x" dropped
// on "ou=b,dc=x" becomes "uid=anna,ou=b,dc=x".
void MainWindow::_on_entry_move_requested(const QString& source_dn, const QString& target_dn) {
    if (!_require_connection())
        return;
    try {
        // Built for the messages and the later selection; the server receives the source and the
        // target.
        const QString new_dn = first_rdn(source_dn) + QLatin1Char(',') + target_dn;
        const LdapResult result = ldap_client->move_entry(source_dn, target_dn);
        if (!result.ok()) {
            show_error(move_result_text(result, new_dn));
            return;
        }
        show_info(move_result_text(result, new_dn));
        // The tree still holds the entry in its old place, so it is loaded again before the new DN
        // is looked up.
        refresh_tree();
        locate_and_select_entry(new_dn);
    } catch (const std::exception& error) {
        show_error(QStringLiteral("Fehler beim Verschieben: %1").arg(error_text(error)));
    }
}

namespace {

// The first RDN split into attribute, unescaped first value and what follows that value in a
// multi-valued RDN ("+uid=x", kept by a rename). An RDN without "=" counts as cn.
struct RdnParts {
    QString attribute;
    QString value;
    // Still escaped and with its leading "+", so a new RDN can take it over as it is; empty for a
    // single-valued RDN.
    QString rest;
};

// "cn=Smith\, John+uid=js" gives the attribute "cn", the value "Smith, John" and the rest
// "+uid=js".
RdnParts rdn_parts(const QString& rdn) {
    // The first "=" separates attribute and value; later ones belong to the value or to the rest.
    const qsizetype equals = rdn.indexOf(QLatin1Char('='));
    if (equals < 0)
        return {QStringLiteral("cn"), rdn, {}};
    const QString raw = rdn.mid(equals + 1);
    qsizetype end = raw.size();
    for (qsizetype i = 0; i < raw.size(); ++i) {
        // Skips the character after a backslash, so an escaped plus does not end the value: in
        // "a\+b" the index jumps from 1 to 3 and the end stays at 4. In a hex pair such as "\2B"
        // the skipped character is a digit, which does no harm.
        if (raw.at(i) == QLatin1Char('\\')) {
            ++i;
        } else if (raw.at(i) == QLatin1Char('+')) {
            end = i;
            break;
        }
    }
    return {rdn.left(equals), unescape_rdn_value(raw.left(end)), raw.mid(end)};
}

// One match is enough. The comparison is case-sensitive, so both the list and the names have to be
// in lower case.
bool has_class(const QStringList& lower_classes, std::initializer_list<const char*> names) {
    for (const char* name : names)
        if (lower_classes.contains(QLatin1String(name)))
            return true;
    return false;
}

} // namespace

// Returns null where there is no entry or no connection to act on. The entry is read from the
// server while the menu is built, because its object classes decide on the user and group
// submenus.
QMenu* MainWindow::_build_context_menu(QTreeWidgetItem* item) {
    if (!item || !is_connected || !ldap_client)
        return nullptr;
    const QString dn = item->data(0, LdapTreeWidget::DN_ROLE).toString();
    if (dn.isEmpty())
        return nullptr;
    auto* menu = new QMenu(this);
    menu->setObjectName(QStringLiteral("entry_context_menu"));
    // Adds an action and connects its slot with the window as context, so the connection ends with
    // the window at the latest.
    const auto action = [this](QMenu* target, const QString& text, const QString& icon, auto slot) {
        QAction* added = target->addAction(QIcon::fromTheme(icon), text);
        connect(added, &QAction::triggered, this, slot);
        return added;
    };
    action(menu, QStringLiteral("➕ Eintrag hinzufügen..."), QStringLiteral("list-add"),
           [this, item] { add_entry(item); });
    action(menu, QStringLiteral("✏️ Eintrag bearbeiten..."), QStringLiteral("document-edit"),
           [this, item] { edit_entry(item); });
    menu->addSeparator();
    QMenu* copy_menu =
        menu->addMenu(QIcon::fromTheme(QStringLiteral("edit-copy")), QStringLiteral("📋 Kopieren"));
    action(copy_menu, QStringLiteral("DN kopieren"), QString(), [this, dn] { _copy_to_clipboard(dn); });
    action(copy_menu, QStringLiteral("RDN kopieren"), QString(),
           [this, dn] { _copy_to_clipboard(first_rdn(dn)); });
    action(copy_menu, QStringLiteral("Als LDIF kopieren"), QString(),
           [this, dn] { _copy_entry_as_ldif(dn); });
    menu->addSeparator();
    action(menu,
           recent_favorites->is_favorite(dn) ? QStringLiteral("☆ Aus Favoriten entfernen")
                                             : QStringLiteral("⭐ Zu Favoriten hinzufügen"),
           QString(), [this, item] {
               // _toggle_current_favorite works on the current item, so the clicked one has to
               // become it first.
               ldap_tree->setCurrentItem(item);
               _toggle_current_favorite();
           });
    menu->addSeparator();
    action(menu, QStringLiteral("🏷️ Umbenennen..."), QStringLiteral("edit-rename"),
           [this, dn] { _rename_entry(dn); });
    action(menu, QStringLiteral("📦 Verschieben..."), QStringLiteral("go-jump"),
           [this, dn] { _move_entry_dialog(dn); });
    menu->addSeparator();
    // The menu must appear even if this read fails: then just the user and group parts are
    // missing, and the general actions below are still added.
    try {
        const std::optional<EntryRecord> entry = ldap_client->get_entry(dn);
        if (entry) {
            QStringList classes;
            // Object class names are case-insensitive in LDAP: "inetOrgPerson" from the server has
            // to match "inetorgperson" below.
            for (const QString& name : entry_rules::object_classes(entry->attributes))
                classes.append(name.toLower());
            // The slots run after the entry has gone out of scope, so they capture this copy by
            // value.
            const AttributeMap attributes = entry->attributes;
            // The two class tests are independent; an entry that meets both gets both submenus.
            if (has_class(classes, {"inetorgperson", "posixaccount", "person", "account"})) {
                QMenu* user_menu = menu->addMenu(QStringLiteral("👤 Benutzer-Aktionen"));
                action(user_menu, QStringLiteral("🔑 Passwort ändern..."), QString(),
                       [this, dn] { _change_password_dialog(dn); });
                // The doubled "&&" appears as one "&" in the menu, where a single one would mark
                // the next character as the shortcut.
                if (is_admin_user(ldap_client.get()))
                    action(user_menu, QStringLiteral("📧 Passwort zurücksetzen && per E-Mail senden..."),
                           QString(),
                           [this, dn, attributes] { _password_reset_email_dialog(dn, attributes); });
                user_menu->addSeparator();
                // Either marker counts as locked. The value is captured together with the label,
                // so the slot does what the label promised even if the account has changed since.
                const bool locked = account_rules::has_password_policy_lock(attributes) ||
                                    account_rules::has_ns_account_lock(attributes);
                action(user_menu,
                       locked ? QStringLiteral("🔓 Konto entsperren") : QStringLiteral("🔒 Konto sperren"),
                       QString(), [this, dn, locked] { _on_lock_account_requested(dn, !locked); });
                menu->addSeparator();
            }
            if (has_class(classes, {"groupofnames", "groupofuniquenames", "posixgroup"})) {
                QMenu* group_menu = menu->addMenu(QStringLiteral("👥 Gruppen-Aktionen"));
                action(group_menu, QStringLiteral("👁️ Mitglieder anzeigen"), QString(),
                       [this, dn, attributes] { _show_group_members(dn, attributes); });
                menu->addSeparator();
            }
        }
    } catch (const std::exception& error) {
        qCDebug(lc).noquote()
            << QStringLiteral("Fehler beim Prüfen der ObjectClasses: %1").arg(error_text(error));
    }
    action(menu, QStringLiteral("📋 Eintrag kopieren..."), QStringLiteral("edit-copy"),
           [this, dn] { _copy_entry_dialog(dn); });
    action(menu, QStringLiteral("💾 Eintrag exportieren..."), QStringLiteral("document-save"),
           [this, dn] { _export_single_entry(dn); });
    // Works with the DN and leaves the current item alone, unlike the favourites action further
    // up.
    action(menu,
           get_recent_favorites_manager().is_favorite(dn) ? QStringLiteral("⭐ Aus Favoriten entfernen")
                                                          : QStringLiteral("☆ Zu Favoriten hinzufügen"),
           QString(), [this, dn] { _toggle_entry_favorite(dn); });
    action(menu, QStringLiteral("📜 Änderungshistorie..."), QStringLiteral("document-open-recent"),
           [this, item] {
               // _open_entry_history takes no DN, so the entry is conveyed by making its item
               // current.
               ldap_tree->setCurrentItem(item);
               _open_entry_history();
           });
    menu->addSeparator();
    action(menu, QStringLiteral("🔄 Untereinträge aktualisieren"), QStringLiteral("view-refresh"),
           [this, item] { _refresh_subtree(item); });
    menu->addSeparator();
    action(menu, QStringLiteral("🗑️ Eintrag löschen"), QStringLiteral("edit-delete"),
           [this, item] { delete_entry(item); });
    // A single selected entry is served by the actions above; the bulk item appears from two on
    // and shows their number.
    const qsizetype selected = ldap_tree->get_selected_dns().size();
    if (selected > 1) {
        menu->addSeparator();
        action(menu, QStringLiteral("⚡ Bulk-Operationen (%1 ausgewählt)...").arg(selected),
               QStringLiteral("edit-select-all"), [this] { _open_bulk_operations(); });
    }
    return menu;
}

// The position is in coordinates of the tree's viewport: itemAt expects them so, and the viewport
// has to do the mapping to the screen.
void MainWindow::show_context_menu(const QPoint& position) {
    QMenu* menu = _build_context_menu(ldap_tree->itemAt(position));
    if (!menu)
        return;
    menu->exec(ldap_tree->viewport()->mapToGlobal(position));
    // The window is the menu's parent, so without this each right click would leave another menu
    // alive until the window closes.
    menu->deleteLater();
}

// Loads the tree again and selects the entry. If the server cannot be asked for its spelling, the
// DN is used as passed in.
void MainWindow::_reload_and_select(const QString& dn) {
    // The tree holds DNs as the server writes them ("\2C" where the program wrote "\,").
    QString shown_dn = dn;
    try {
        // An empty DN would address the root DSE, so it is not looked up. "1.1" asks for no
        // attributes, since just the DN of the answer is used.
        if (ldap_client && !dn.isEmpty())
            if (const std::optional<EntryRecord> entry =
                    ldap_client->get_entry(dn, QStringList{QStringLiteral("1.1")}, false))
                shown_dn = entry->dn;
    } catch (const std::exception& error) {
        qCWarning(lc).noquote() << QStringLiteral("Eintrag nicht gelesen: %1").arg(error_text(error));
    }
    // The DN also goes to the loader as the entry to include, before the tree is searched for it.
    refresh_tree(shown_dn);
    locate_and_select_entry(shown_dn);
}

// The clipboard receives the whole text; the cut to 50 characters concerns the status bar.
void MainWindow::_copy_to_clipboard(const QString& text) {
    QApplication::clipboard()->setText(text);
    statusBar()->showMessage(QStringLiteral("In Zwischenablage kopiert: %1...").arg(text.left(50)));
}

void MainWindow::_copy_entry_as_ldif(const QString& dn) {
    try {
        const std::optional<EntryRecord> entry = _read_entry_for_action(dn);
        if (!entry)
            return;
        ldif::WriteOptions options;
        // Long values stay on one line instead of being broken into LDIF continuation lines.
        options.fold = false;
        QByteArray text = ldif::entry_text(*entry, options);
        // Removes the blank line and line end that close an LDIF record, so pasted text ends with
        // its last attribute.
        while (text.endsWith('\n'))
            text.chop(1);
        _copy_to_clipboard(QString::fromUtf8(text));
        // Replaces the message of _copy_to_clipboard, which would quote the start of the LDIF
        // text.
        statusBar()->showMessage(QStringLiteral("Eintrag als LDIF in Zwischenablage kopiert"));
    } catch (const std::exception& error) {
        show_error(QStringLiteral("Fehler beim Kopieren: %1").arg(error_text(error)));
    }
}

// Changes the first value of the RDN; the attribute and any further values of a multi-valued RDN
// are kept.
void MainWindow::_rename_entry(const QString& dn) {
    if (!_require_connection())
        return;
    const RdnParts parts = rdn_parts(first_rdn(dn));
    // The user edits the value itself; it goes into the new RDN escaped, so that "a+uid=admin"
    // or "Smith, John" stay one value.
    const std::optional<QString> answer = prompts().get_text(
        this, QStringLiteral("Eintrag umbenennen"), QStringLiteral("Neuer Wert für %1:").arg(parts.attribute),
        QLineEdit::Normal, parts.value);
    // Cancelling, an empty value and the unchanged value end here without a request to the server.
    if (!answer || answer->isEmpty() || *answer == parts.value)
        return;
    // "Smith, John" typed for "cn=Jo+uid=js" gives "cn=Smith\, John+uid=js": the comma is escaped,
    // the rest is appended as it was.
    const QString new_rdn = parts.attribute + QLatin1Char('=') + escape_rdn_value(*answer) + parts.rest;
    try {
        if (const LdapResult result = ldap_client->rename_entry(dn, new_rdn); !result.ok()) {
            show_error(QStringLiteral("Fehler beim Umbenennen des Eintrags.\n\n%1").arg(result.text()));
            return;
        }
        show_info(QStringLiteral("Eintrag erfolgreich umbenannt zu:\n%1").arg(new_rdn));
        const DnSplit split = split_dn(dn);
        // The children move with the renamed entry, so the whole tree is loaded again. Without a
        // parent the new RDN is already the full DN.
        _reload_and_select(split.has_parent ? new_rdn + QLatin1Char(',') + split.parent_dn : new_rdn);
    } catch (const std::exception& error) {
        show_error(QStringLiteral("Fehler beim Umbenennen: %1").arg(error_text(error)));
    }
}

// Moves the entry below a parent typed by the user. The present parent is offered as the starting
// text, so a small correction is enough.
void MainWindow::_move_entry_dialog(const QString& dn) {
    if (!_require_connection())
        return;
    const DnSplit split = split_dn(dn);
    const std::optional<QString> answer =
        prompts().get_text(this, QStringLiteral("Eintrag verschieben"),
                           QStringLiteral("Neuer übergeordneter DN:"), QLineEdit::Normal, split.parent_dn);
    if (!answer)
        return;
    const QString new_parent = answer->trimmed();
    // An empty parent or the old one means there is nothing to move; surrounding blanks have been
    // cut off before the comparison.
    if (new_parent.isEmpty() || new_parent == split.parent_dn)
        return;
    try {
        const QString new_dn = split.first_rdn + QLatin1Char(',') + new_parent;
        if (const LdapResult result = ldap_client->move_entry(dn, new_parent, split.first_rdn);
            !result.ok()) {
            show_error(QStringLiteral("Fehler beim Verschieben des Eintrags.\n\n%1")
                           .arg(move_result_text(result, new_dn)));
            return;
        }
        show_info(QStringLiteral("Eintrag erfolgreich verschoben nach:\n%1").arg(new_dn));
        _reload_and_select(new_dn);
    } catch (const std::exception& error) {
        show_error(QStringLiteral("Fehler beim Verschieben: %1").arg(error_text(error)));
    }
}

void MainWindow::_change_password_dialog(const QString& dn) {
    if (!_require_connection())
        return;
    PasswordDialog dialog(this, dn, PasswordDialog::Use::WrittenAtOnce);
    if (dialog.exec() != QDialog::Accepted)
        return;
    const std::optional<QString> hashed = dialog.get_password();
    // An accepted dialog may still deliver no value or an empty one, which must not overwrite the
    // stored password.
    if (!hashed || hashed->isEmpty())
        return;
    try {
        // userPassword can hold several values. Replace removes them all in favour of the new one,
        // while Add would leave the old passwords valid.
        const ChangeSet change{
            dn, {Change{ChangeOperation::Replace, QStringLiteral("userPassword"), {LdapValue(*hashed)}}}};
        if (const LdapResult result = ldap_client->modify_entry(change); !result.ok()) {
            show_error(
                QStringLiteral("Fehler beim Ändern des Passworts für %1.\n\n%2").arg(dn, result.text()));
            return;
        }
        statusBar()->showMessage(QStringLiteral("Passwort für %1 geändert").arg(dn));
    } catch (const std::exception& error) {
        show_error(QStringLiteral("Fehler beim Ändern des Passworts: %1").arg(error_text(error)));
    }
}

// No change is sent from here: the dialog receives the client together with the attributes read
// when the menu was built.
void MainWindow::_password_reset_email_dialog(const QString& dn, const AttributeMap& attributes) {
    if (!_require_connection())
        return;
    PasswordResetEmailDialog dialog(this, dn, ldap_client, attributes);
    if (dialog.exec() == QDialog::Accepted)
        statusBar()->showMessage(QStringLiteral("Passwort für %1 zurückgesetzt").arg(dn));
}

// Lists the members from the attributes captured by the menu, without a new read, so it shows the
// state at the time the menu was opened.
void MainWindow::_show_group_members(const QString& dn, const AttributeMap& attributes) {
    QStringList members;
    // The three attributes go into one list: "member" and "uniqueMember" hold DNs, "memberUid"
    // plain login names. A group that uses two of them can therefore show one person twice.
    for (const char* name : {"member", "uniqueMember", "memberUid"})
        members += attributes.texts(QString::fromLatin1(name));
    if (members.isEmpty()) {
        show_info(QStringLiteral("Diese Gruppe hat keine Mitglieder."));
        return;
    }
    std::sort(members.begin(), members.end());
    QDialog dialog(this);
    dialog.setObjectName(QStringLiteral("group_members_dialog"));
    dialog.setWindowTitle(QStringLiteral("Mitglieder von %1").arg(first_rdn(dn)));
    dialog.setMinimumSize(500, 400);
    auto* layout = new QVBoxLayout(&dialog);
    auto* count = new QLabel(QStringLiteral("%1 Mitglieder:").arg(members.size()), &dialog);
    count->setObjectName(QStringLiteral("member_count"));
    layout->addWidget(count);
    auto* list = new QListWidget(&dialog);
    list->setObjectName(QStringLiteral("member_list"));
    // Lets Qt measure one row instead of each, which keeps groups with thousands of members quick
    // to open.
    list->setUniformItemSizes(true);
    list->addItems(members);
    // Nothing here closes the dialog, so the tree moves behind it while the list stays open for
    // the next choice.
    connect(list, &QListWidget::itemDoubleClicked, this,
            [this](QListWidgetItem* line) { locate_and_select_entry(line->text()); });
    layout->addWidget(list);
    auto* close = new QPushButton(QStringLiteral("Schließen"), &dialog);
    connect(close, &QPushButton::clicked, &dialog, &QDialog::accept);
    layout->addWidget(close, 0, Qt::AlignRight);
    dialog.exec();
}

void MainWindow::_export_single_entry(const QString& dn) {
    if (!_require_connection())
        return;
    QString proposed = first_rdn(dn);
    // Turns the RDN into a file name: "uid=anna" is proposed as "uid_anna.ldif".
    proposed.replace(QLatin1Char('='), QLatin1Char('_'));
    const QString path = prompts().get_save_file(this, QStringLiteral("Eintrag exportieren"),
                                                 proposed + QStringLiteral(".ldif"),
                                                 QStringLiteral("LDIF-Dateien (*.ldif);;Alle Dateien (*)"));
    // No path means the user cancelled the file dialog.
    if (path.isEmpty())
        return;
    try {
        // Without the membership lookup: a derived memberOf in the file would make ldapadd refuse it.
        const std::optional<EntryRecord> entry =
            _read_entry_for_action(dn, QStringList{QStringLiteral("*")}, false);
        if (!entry)
            return;
        // The text is completed in memory before the file is written, so a failure while reading
        // or converting does not touch an existing file.
        QByteArray text;
        text += "# Exportiert am " +
                QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")).toUtf8() + '\n';
        text += "# Von: " + ldap_client->server_text().toUtf8() + "\n\n";
        const std::shared_ptr<const Schema> schema = ldap_client->schema();
        ldif::WriteOptions options;
        options.fold = false;
        // The predicate returns true for attributes to be written. Operational ones are maintained
        // by the server itself and would be in the way of an import. The lambda holds its own
        // share of the schema, which thus lives as long as the writer.
        ldif::EntryWriter writer(
            options, [schema](const QString& name) { return !is_operational_attribute(name, schema.get()); });
        writer.append(text, *entry);
        write_file_atomically(path, text, AtomicFile::Access::Shared);
        show_info(QStringLiteral("Eintrag erfolgreich exportiert:\n%1").arg(path));
    } catch (const std::exception& error) {
        show_error(QStringLiteral("Fehler beim Exportieren: %1").arg(error_text(error)));
    }
}

void MainWindow::_copy_entry_dialog(const QString& dn) {
    if (!_require_connection())
        return;
    CopyEntryDialog dialog(this, *ldap_client, dn);
    if (dialog.exec() != QDialog::Accepted)
        return;
    // The dialog creates the entry itself; here its DN is just needed to show the result.
    const QString created = dialog.get_created_dn().value_or(QString());
    _reload_and_select(created);
    // Comes after the reload, whose own status messages would otherwise cover it.
    statusBar()->showMessage(QStringLiteral("Eintrag kopiert: %1").arg(created));
}

// Replaces the children of one item with a fresh read and leaves the rest of the tree as it is.
void MainWindow::_refresh_subtree(QTreeWidgetItem* item) {
    if (!item || !_require_connection())
        return;
    const QString dn = item->data(0, LdapTreeWidget::DN_ROLE).toString();
    if (dn.isEmpty())
        return;
    item->setExpanded(false);
    try {
        const QStringList columns = ldap_tree->column_attributes();
        LdapResult outcome;
        const QList<EntryRecord> records = ldap_client->search(dn, QStringLiteral("(objectClass=*)"),
                                                               TreeItemAssembler::attributes_for(columns),
                                                               QStringLiteral("subtree"), &outcome);
        // An error code with records, such as a size limit reached, still gives a usable partial
        // result. It counts as a failure when nothing came back.
        if (outcome.code != 0 && records.isEmpty())
            throw LDAPError(outcome.code, outcome.description, outcome.message);
        TreeItemAssembler assembler(columns);
        assembler.add(records);
        LdapTreeWidget::ItemIndex index;
        const QList<QTreeWidgetItem*> top = assembler.take_items(&index);
        // The old children go after the new nodes have been built, so a failed search leaves them
        // in place. From here on, pointers to them are invalid.
        qDeleteAll(item->takeChildren());
        // The item's own node gives the children; entries whose parent did not come back (hidden
        // by access rules) go directly below the item rather than to the top of the tree.
        for (QTreeWidgetItem* node : top) {
            // The subtree search returns the base entry as well. Its node would duplicate the
            // item, so its children are moved over first and then it is deleted; the other way
            // round they would be deleted with it.
            if (node->data(0, LdapTreeWidget::DN_ROLE).toString() == dn) {
                item->addChildren(node->takeChildren());
                delete node;
            } else {
                item->addChild(node);
            }
        }
        item->setExpanded(true);
        statusBar()->showMessage(QStringLiteral("Teilbaum aktualisiert"));
    } catch (const std::exception& error) {
        show_error(QStringLiteral("Fehler beim Aktualisieren des Teilbaums: %1").arg(error_text(error)));
    }
}

// Without an argument, as from the window's own action, the current item becomes the parent of the
// new entry.
void MainWindow::add_entry(QTreeWidgetItem* parent_item) {
    if (!is_connected || !ldap_client) {
        show_error(NO_CONNECTION);
        return;
    }
    QTreeWidgetItem* item = parent_item ? parent_item : ldap_tree->currentItem();
    if (!item) {
        show_info(QStringLiteral("Bitte wählen Sie zuerst einen übergeordneten Eintrag aus."));
        return;
    }
    // The dialog writes the entry and hands back its DN, which is then located in the reloaded
    // tree.
    AddEntryDialog dialog(this, *ldap_client, item_dn(item));
    if (dialog.exec() == QDialog::Accepted)
        _reload_and_select(dialog.get_created_dn().value_or(QString()));
}

// Opens the editor with the state just read from the server, not with what the tree or the detail
// tabs show. Without an argument the current item is edited.
void MainWindow::edit_entry(QTreeWidgetItem* item) {
    if (!item)
        item = ldap_tree->currentItem();
    if (!item) {
        show_info(QStringLiteral("Bitte wählen Sie zuerst einen Eintrag aus."));
        return;
    }
    const QString dn = item_dn(item);
    try {
        const std::optional<EntryRecord> entry = _read_entry_for_action(dn);
        if (!entry)
            return;
        EditEntryDialog dialog(this, *ldap_client, *entry);
        // The entry is read once more after saving, so the item shows what the server stored. One
        // item is refilled, which spares a reload of the tree.
        if (dialog.exec() != QDialog::Accepted)
            return;
        // The item's name and columns may show edited values.
        if (const std::optional<EntryRecord> saved = ldap_client->get_entry(dn))
            TreeItemAssembler::fill_item(item, *saved, ldap_tree->column_attributes());
        // Loads the details too when the item was current before, since they still show the values
        // from before the edit.
        _make_current(item);
    } catch (const std::exception& error) {
        qCCritical(lc).noquote()
            << QStringLiteral("Fehler beim Laden des Eintrags: %1").arg(error_text(error));
        show_error(QStringLiteral("Fehler beim Laden des Eintrags: %1").arg(error_text(error)));
    }
}

// Deletes the entry after a confirmation, and its subtree after a second one.
void MainWindow::delete_entry(QTreeWidgetItem* item) {
    if (!item)
        item = ldap_tree->currentItem();
    if (!item) {
        show_info(QStringLiteral("Bitte wählen Sie zuerst einen Eintrag aus."));
        return;
    }
    const QString dn = item_dn(item);
    if (prompts().question(this, QStringLiteral("Eintrag löschen"),
                           QStringLiteral("Möchten Sie den Eintrag '%1' wirklich löschen?").arg(dn),
                           QMessageBox::Yes | QMessageBox::No, QMessageBox::No) != QMessageBox::Yes)
        return;
    try {
        if (!ldap_client)
            throw LDAPConnectionError(NO_CONNECTION);
        // An LDAP delete accepts leaves alone, so the attempt itself shows whether there are
        // children; no search is needed beforehand.
        LdapResult result = ldap_client->delete_entry(dn);
        // Remembers that something is gone already, so that a failure halfway still leads to a
        // reload of the tree.
        bool children_deleted = false;
        // The entry has children: offer to delete them too, deepest first.
        if (result.code == ldap_code::NOT_ALLOWED_ON_NON_LEAF &&
            prompts().question(this, QStringLiteral("Untereinträge löschen"),
                               QStringLiteral("Der Eintrag '%1' hat Untereinträge.\n\n"
                                              "Möchten Sie ihn mit allen Untereinträgen löschen?")
                                   .arg(dn),
                               QMessageBox::Yes | QMessageBox::No, QMessageBox::No) == QMessageBox::Yes) {
            // The DNs are enough for deleting, so "1.1" keeps the attributes out of the answer.
            QList<EntryRecord> subtree = ldap_client->search(dn, QStringLiteral("(objectClass=*)"),
                                                             QStringList{QStringLiteral("1.1")});
            // A child's DN is always longer than its parent's.
            std::stable_sort(subtree.begin(), subtree.end(), [](const EntryRecord& a, const EntryRecord& b) {
                // "cn=b,ou=a,dc=x" with 14 characters goes before "ou=a,dc=x" with 9, so a parent
                // is a leaf by the time its turn comes.
                return a.dn.size() > b.dn.size();
            });
            // No separate delete of the entry itself follows: with the shortest DN in the result
            // it is the last one here.
            for (const EntryRecord& record : std::as_const(subtree)) {
                // The first refusal ends the loop, as the parents above it could not be deleted
                // either. It stays in result and is reported below.
                result = ldap_client->delete_entry(record.dn);
                if (!result.ok())
                    break;
                children_deleted = true;
            }
        }
        // Declining the second question leads here as well: result still holds the server's
        // refusal of the first attempt, and that is shown.
        if (!result.ok()) {
            show_error(QStringLiteral("Fehler beim Löschen des Eintrags '%1'.\n\n%2").arg(dn, result.text()));
            if (children_deleted)
                _reload_and_select(dn);
            return;
        }
        show_info(QStringLiteral("Eintrag '%1' erfolgreich gelöscht.").arg(dn));
        // The entry no longer exists, so its parent is selected instead.
        _reload_and_select(parent_dn(dn));
    } catch (const std::exception& error) {
        qCCritical(lc).noquote() << QStringLiteral("Fehler beim Löschen: %1").arg(error_text(error));
        show_error(QStringLiteral("Fehler beim Löschen: %1").arg(error_text(error)));
    }
}
