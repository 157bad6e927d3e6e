// The main window's launchers of tools and analysis dialogs.

#include "ui/main_window.h"

#include "ldap/client.h"
#include "ui/account_status_dialog.h"
#include "ui/audit_log.h"
#include "ui/bulk_operations_dialog.h"
#include "ui/directory_view.h"
#include "ui/entry_compare_dialog.h"
#include "ui/export_dialog.h"
#include "ui/failure.h"
#include "ui/group_hierarchy.h"
#include "ui/ldif_import_dialog.h"
#include "ui/prompts.h"
#include "ui/schema_browser_dialog.h"
#include "ui/search_dialog.h"
#include "ui/server_tools.h"
#include "ui/smtp_settings_dialog.h"
#include "ui/tree_columns.h"
#include "ui/user_templates.h"

// Opens the tool dialogs and carries their results back into the main window. Most launchers check
// the connection, build the dialog on the stack and run it through prompts(); user templates, tree
// columns, SMTP settings and the audit log open without that check. The dialog is still alive
// after run_dialog() returns, so its result is read from it directly. Changes and selected entries
// then go to the tree, mostly through m_view, which refreshes or locates them.
void MainWindow::advanced_search() {
    if (!_require_connection())
        return;
    SearchDialog dialog(this, m_client, m_base_dn);
    const bool accepted = prompts().run_dialog(dialog) == QDialog::Accepted;
    // A bulk run from the results changed the directory: the tree follows.
    if (dialog.directory_changed()) {
        // This runs before the check of accepted, because a cancelled dialog may have changed the
        // directory too. A filtered view is left through clear_search(), otherwise a plain refresh
        // is enough.
        if (m_view->is_filtered())
            m_view->clear_search();
        else
            m_view->refresh_tree();
    }
    if (!accepted)
        return;
    const std::optional<EntryRecord> entry = dialog.get_selected_entry();
    // Execution goes on only if an entry was chosen but the tree could not locate it; its
    // attributes then come from the record the dialog already holds.
    if (!entry || m_view->locate_and_select_entry(entry->dn))
        return;
    m_view->show_entry_attributes(*entry);
    prompts().information(
        this, QStringLiteral("Eintrag gefunden"),
        QStringLiteral("Der Eintrag '%1' wurde gefunden, konnte aber nicht im Baum lokalisiert "
                       "werden. Die Attribute werden trotzdem angezeigt.")
            .arg(entry->dn));
}

void MainWindow::_open_user_templates_manager() {
    UserTemplatesDialog dialog(this);
    prompts().run_dialog(dialog);
}

void MainWindow::_configure_tree_columns() {
    ColumnConfigDialog dialog(this);
    // Connected before the dialog runs, so column changes reach the view while it is still open;
    // the connection ends with the dialog.
    connect(&dialog, &ColumnConfigDialog::columns_changed, m_view, &DirectoryView::refresh_columns);
    prompts().run_dialog(dialog);
}

void MainWindow::configure_smtp() {
    SmtpSettingsDialog dialog(this);
    prompts().run_dialog(dialog);
}

// Three selected entries go on as a list with an empty base. One or none selected gives an empty
// list and the current entry's DN as the base, or m_base_dn if nothing is current.
void MainWindow::_open_bulk_operations() {
    if (!_require_connection())
        return;
    // Several selected entries are the set; otherwise the set is read below the current entry.
    const QStringList selected = m_view->selected_dns();
    if (selected.size() > 1) {
        _run_bulk_operations(selected, {});
        return;
    }
    const QString current = m_view->current_dn();
    _run_bulk_operations({}, current.isEmpty() ? m_base_dn : current);
}

// Checks the connection itself, so it does not depend on the caller having done so. The dialog
// runs in the left operand of the condition, so has_run() is asked after it has closed.
void MainWindow::_run_bulk_operations(const QStringList& dns, const QString& below_dn) {
    if (!_require_connection())
        return;
    BulkOperationsDialog dialog(this, m_client, dns, below_dn);
    // Closed without "Schließen" after a run, the tree is stale all the same.
    if (prompts().run_dialog(dialog) == QDialog::Accepted || dialog.has_run())
        refresh_tree();
}

// The selection may be empty; the base DN is passed along in either case.
void MainWindow::_open_export_dialog() {
    if (!_require_connection())
        return;
    QList<ExportDialog::SelectedEntry> selected;
    for (const QString& dn : m_view->selected_dns())
        selected.append(dn);
    ExportDialog dialog(this, m_client, selected, m_base_dn);
    prompts().run_dialog(dialog);
}

// Tests the client and its login directly, with its own message. The try block covers building and
// running the dialog as well as the update of the view.
void MainWindow::show_ldif_import() {
    if (!m_client || !m_client->is_authenticated()) {
        show_error(QStringLiteral("Bitte stellen Sie zuerst eine Verbindung zum LDAP-Server her."));
        return;
    }
    try {
        LdifImportDialog dialog(this, m_client);
        prompts().run_dialog(dialog);
        // Taken whatever way the dialog was closed, so entries imported before a cancel still show
        // up in the tree.
        m_view->show_changed_entries(dialog.changed_dns());
    } catch (const std::exception& error) {
        show_error(
            QStringLiteral("Fehler beim Öffnen des LDIF-Import-Dialogs: %1").arg(error_message(error)));
    }
}

void MainWindow::_open_schema_browser() {
    if (!_require_connection())
        return;
    // Takes the client by reference, so the connection check has to stand before the dereference.
    SchemaBrowserDialog dialog(*m_client, this);
    prompts().run_dialog(dialog);
}

void MainWindow::_open_account_status() {
    if (!_require_connection())
        return;
    AccountStatusDialog dialog(this, m_client, m_base_dn);
    // The chosen DN counts only if the dialog was accepted, and an accepted dialog may still carry
    // none.
    if (prompts().run_dialog(dialog) == QDialog::Accepted)
        if (const std::optional<QString> dn = dialog.get_selected_dn())
            m_view->locate_and_select_entry(*dn);
}

void MainWindow::_open_group_hierarchy() {
    if (!_require_connection())
        return;
    GroupHierarchyDialog dialog(this, m_client, m_base_dn);
    // Lets a DN picked in the hierarchy move the tree while the dialog is still running.
    connect(&dialog, &GroupHierarchyDialog::navigate_to_dn, m_view, &DirectoryView::navigate_to_dn);
    prompts().run_dialog(dialog);
}

void MainWindow::_open_server_stats() {
    if (!_require_connection())
        return;
    ServerStatsDialog dialog(this, m_client, m_base_dn);
    prompts().run_dialog(dialog);
}

void MainWindow::_open_replication_status() {
    if (!_require_connection())
        return;
    ReplicationStatusDialog dialog(this, m_client, m_base_dn);
    prompts().run_dialog(dialog);
}

void MainWindow::_open_entry_compare() {
    if (!_require_connection())
        return;
    // The current entry's DN is handed over as the starting point and may be empty if nothing is
    // current.
    EntryCompareDialog dialog(this, m_client, m_view->current_dn());
    prompts().run_dialog(dialog);
}

// Opens without a connection check, so the dialog receives m_client as it stands, which may be
// null.
void MainWindow::_open_audit_log() {
    AuditLogDialog dialog(this, {}, m_client);
    connect(&dialog, &AuditLogDialog::navigate_to_dn, m_view, &DirectoryView::navigate_to_dn);
    prompts().run_dialog(dialog);
}
