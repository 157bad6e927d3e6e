// The main window's launchers of tools and dialogs.

#include "ui/main_window.h"
#include "ui/main_window_internal.h"

#include "ldap/client.h"
#include "ui/account_status_dialog.h"
#include "ui/audit_log.h"
#include "ui/bulk_operations_dialog.h"
#include "ui/entry_compare_dialog.h"
#include "ui/export_dialog.h"
#include "ui/group_hierarchy.h"
#include "ui/ldif_import_dialog.h"
#include "ui/prompts.h"
#include "ui/schema_browser_dialog.h"
#include "ui/search_dialog.h"
#include "ui/server_tools.h"
#include "ui/smtp_settings_dialog.h"
#include "ui/tree_columns.h"
#include "ui/user_templates.h"

#include <QStatusBar>

using namespace main_window_detail;

void MainWindow::advanced_search() {
    if (!_require_connection())
        return;
    SearchDialog dialog(this, ldap_client, current_base_dn);
    if (dialog.exec() != QDialog::Accepted)
        return;
    const std::optional<EntryRecord> entry = dialog.get_selected_entry();
    if (!entry || locate_and_select_entry(entry->dn))
        return;
    show_entry_attributes(*entry);
    prompts().information(
        this, QStringLiteral("Eintrag gefunden"),
        QStringLiteral("Der Eintrag '%1' wurde gefunden, konnte aber nicht im Baum lokalisiert "
                       "werden. Die Attribute werden trotzdem angezeigt.")
            .arg(entry->dn));
}

void MainWindow::_create_user_from_template() {
    if (!_require_connection())
        return;
    const QTreeWidgetItem* item = ldap_tree->currentItem();
    const QString current_dn = item ? item_dn(item) : QString();
    CreateUserFromTemplateDialog dialog(this, *ldap_client,
                                        current_dn.isEmpty() ? current_base_dn : current_dn);
    if (dialog.exec() != QDialog::Accepted)
        return;
    const QString dn = dialog.get_created_dn();
    refresh_tree();
    statusBar()->showMessage(QStringLiteral("Benutzer erstellt: %1").arg(dn));
}

void MainWindow::_open_user_templates_manager() {
    UserTemplatesDialog dialog(this);
    dialog.exec();
}

void MainWindow::_configure_tree_columns() {
    ColumnConfigDialog dialog(this);
    connect(&dialog, &ColumnConfigDialog::columns_changed, this, &MainWindow::_on_columns_changed);
    dialog.exec();
}

void MainWindow::_on_columns_changed() {
    ldap_tree->refresh_columns();
    if (is_connected)
        refresh_tree();
}

void MainWindow::configure_smtp() {
    SmtpSettingsDialog dialog(this);
    dialog.exec();
}

void MainWindow::_open_bulk_operations() {
    if (!_require_connection())
        return;
    if (ldap_tree->get_selected_dns().size() < 2) {
        show_info(QStringLiteral("Bitte wählen Sie mindestens 2 Einträge aus.\n\n"
                                 "Tipp: Halten Sie Strg gedrückt, um mehrere Einträge auszuwählen."));
        return;
    }
    BulkOperationsDialog dialog(this, ldap_client, ldap_tree->get_selected_dns());
    // Closed without "Schließen" after a run, the tree is stale all the same.
    if (dialog.exec() == QDialog::Accepted || dialog.has_run())
        refresh_tree();
}

void MainWindow::_open_export_dialog() {
    if (!_require_connection())
        return;
    QList<ExportDialog::SelectedEntry> selected;
    for (const QString& dn : ldap_tree->get_selected_dns())
        selected.append(dn);
    ExportDialog dialog(this, *ldap_client, selected, current_base_dn);
    dialog.exec();
}

void MainWindow::show_ldif_import() {
    if (!ldap_client || !ldap_client->is_authenticated()) {
        show_error(QStringLiteral("Bitte stellen Sie zuerst eine Verbindung zum LDAP-Server her."));
        return;
    }
    try {
        LdifImportDialog dialog(this, *ldap_client);
        dialog.exec();
    } catch (const std::exception& error) {
        show_error(QStringLiteral("Fehler beim Öffnen des LDIF-Import-Dialogs: %1").arg(error_text(error)));
    }
}

void MainWindow::_open_schema_browser() {
    if (!_require_connection())
        return;
    SchemaBrowserDialog dialog(*ldap_client, this);
    dialog.exec();
}

void MainWindow::_open_account_status() {
    if (!_require_connection())
        return;
    AccountStatusDialog dialog(this, ldap_client, current_base_dn);
    if (dialog.exec() == QDialog::Accepted)
        if (const std::optional<QString> dn = dialog.get_selected_dn())
            locate_and_select_entry(*dn);
}

void MainWindow::_open_group_hierarchy() {
    if (!_require_connection())
        return;
    GroupHierarchyDialog dialog(this, ldap_client, current_base_dn);
    connect(&dialog, &GroupHierarchyDialog::navigate_to_dn, this, &MainWindow::_navigate_to_dn);
    dialog.exec();
}

void MainWindow::_open_server_stats() {
    if (!_require_connection())
        return;
    ServerStatsDialog dialog(this, ldap_client, current_base_dn);
    dialog.exec();
}

void MainWindow::_open_replication_status() {
    if (!_require_connection())
        return;
    ReplicationStatusDialog dialog(this, ldap_client, current_base_dn);
    dialog.exec();
}

void MainWindow::_open_entry_compare() {
    if (!_require_connection())
        return;
    const QTreeWidgetItem* item = ldap_tree->currentItem();
    EntryCompareDialog dialog(this, *ldap_client,
                              item ? item->data(0, LdapTreeWidget::DN_ROLE).toString() : QString());
    dialog.exec();
}

void MainWindow::_open_audit_log() {
    AuditLogDialog dialog(this);
    connect(&dialog, &AuditLogDialog::navigate_to_dn, this, &MainWindow::_navigate_to_dn);
    dialog.exec();
}

void MainWindow::_open_entry_history() {
    const QTreeWidgetItem* item = ldap_tree->currentItem();
    const QString dn = item ? item->data(0, Qt::UserRole).toString() : QString();
    if (dn.isEmpty()) {
        show_info(QStringLiteral("Bitte wählen Sie zuerst einen Eintrag aus."));
        return;
    }
    AuditLogDialog dialog(this, dn);
    dialog.setWindowTitle(QStringLiteral("Änderungshistorie: %1").arg(dn));
    connect(&dialog, &AuditLogDialog::navigate_to_dn, this, &MainWindow::_navigate_to_dn);
    dialog.exec();
}
