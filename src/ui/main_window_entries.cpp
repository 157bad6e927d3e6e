// The main window's actions on one entry: context menu, add, edit, delete, favourites, moves.

#include "ui/main_window.h"
#include "ui/main_window_internal.h"

#include "ldap/client.h"
#include "ldap/dn.h"
#include "ldap/entry_rules.h"
#include "ui/prompts.h"
#include "ui/recent_favorites.h"

#include <QStatusBar>

using namespace main_window_detail;

void MainWindow::show_context_menu(const QPoint& position) {
    Q_UNUSED(position)
}

void MainWindow::add_entry(QTreeWidgetItem* parent_item) {
    Q_UNUSED(parent_item)
}

void MainWindow::edit_entry(QTreeWidgetItem* item) {
    Q_UNUSED(item)
}

void MainWindow::delete_entry(QTreeWidgetItem* item) {
    Q_UNUSED(item)
}

void MainWindow::_toggle_favorite_of(const QString& dn) {
    if (!ldap_client)
        throw LDAPConnectionError(NO_CONNECTION);
    const std::optional<EntryRecord> entry = ldap_client->get_entry(dn);
    if (!entry)
        return;
    const QString type = entry_rules::entry_kind(entry->attributes, false);
    const QString name = entry_rules::entry_name(dn, entry->attributes);
    if (recent_favorites->toggle_favorite(dn, name, type))
        statusBar()->showMessage(QStringLiteral("⭐ Zu Favoriten hinzugefügt: %1").arg(name));
    else
        statusBar()->showMessage(QStringLiteral("Aus Favoriten entfernt: %1").arg(name));
}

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
    const QString dn = item->data(0, LdapTreeWidget::DN_ROLE).toString();
    if (dn.isEmpty())
        return;
    try {
        _toggle_favorite_of(dn);
    } catch (const std::exception& error) {
        show_error(QStringLiteral("Fehler: %1").arg(error_text(error)));
    }
}

void MainWindow::_on_entry_move_requested(const QString& source_dn, const QString& target_dn) {
    if (!_require_connection())
        return;
    try {
        const auto [success, message] = ldap_client->move_entry(source_dn, target_dn);
        if (!success) {
            show_error(message);
            return;
        }
        show_info(message);
        refresh_tree();
        locate_and_select_entry(first_rdn(source_dn) + QLatin1Char(',') + target_dn);
    } catch (const std::exception& error) {
        show_error(QStringLiteral("Fehler beim Verschieben: %1").arg(error_text(error)));
    }
}
