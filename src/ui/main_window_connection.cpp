// The main window's connection: connecting, disconnecting, loading the tree, showing an entry.

#include "ui/main_window.h"
#include "ui/main_window_internal.h"

#include "ldap/client.h"
#include "ldap/dn.h"
#include "ldap/entry_rules.h"
#include "ui/breadcrumb_widget.h"
#include "ui/busy_wait.h"
#include "ui/connection_dialog.h"
#include "ui/dashboard.h"
#include "ui/detail_tabs.h"
#include "ui/prompts.h"
#include "ui/recent_favorites.h"
#include "ui/tree_loader.h"

#include <QLabel>
#include <QLocale>
#include <QStatusBar>
#include <QTabWidget>

using namespace main_window_detail;

// Sets up and tears down the connection and fills the window from it. connect_to_ldap builds the
// client in the background, stores it with the base DN, then loads the tree and the dashboard in
// that order; disconnect empties the same parts again. Tree loads pass through _load_tree, whose
// failures travel as exceptions to refresh_tree, which shows them. A newly current tree item leads
// through on_tree_item_clicked to a fresh read of the entry and on to the detail tabs and the
// history. The client pointer and the connected flag have to change together, since the loading
// methods test both.
void MainWindow::open_connection_dialog() {
    ConnectionDialog dialog(this);
    if (dialog.exec() == QDialog::Accepted)
        connect_to_ldap(dialog.get_connection_params());
}

// Returns true once the client stands, even if the tree could not be loaded: refresh_tree reports
// its own errors. False follows a cancelled or failed attempt.
bool MainWindow::connect_to_ldap(const ConnectionParams& connection_params) {
    // The old connection goes before the new attempt, so a failure or cancellation leaves the
    // window disconnected and not on the former server.
    if (ldap_client)
        disconnect();
    try {
        // Connecting may take up to three time-outs: it runs in the background while the window
        // repaints and offers "Abbrechen".
        std::shared_ptr<LDAPClient> client;
        // Carries an exception out of the background job. It is rethrown below in this method,
        // where the typed handlers can catch it.
        std::exception_ptr failure;
        BusyWait* busy = m_busy;
        const bool finished =
            busy->run(QStringLiteral("Verbinde mit %1...").arg(connection_params.server),
                      [connection_params, busy, &client, &failure](const BackgroundTask::Job& job) {
                          // The job works on its own locals. The outer client and failure are
                          // touched just in the function given to job.post, which fills them
                          // before finish() ends the wait.
                          std::shared_ptr<LDAPClient> connected;
                          std::exception_ptr error;
                          try {
                              // The stop token hands the cancel request of the wait on to the
                              // client under construction.
                              connected = std::make_shared<LDAPClient>(connection_params, ClientTiming{},
                                                                       job.stop_token());
                          } catch (...) {
                              error = std::current_exception();
                          }
                          job.post([connected, error, busy, &client, &failure] {
                              client = connected;
                              failure = error;
                              busy->finish();
                          });
                      });
        // After a cancellation neither client nor failure is looked at, and no member has been set
        // yet, so there is nothing to undo.
        if (!finished) {
            statusBar()->showMessage(QStringLiteral("Verbindungsaufbau abgebrochen"));
            return false;
        }
        if (failure)
            std::rethrow_exception(failure);
        // Client and flag must be in place before refresh_tree is called below, which returns at
        // once without them.
        ldap_client = std::move(client);
        is_connected = true;
        m_was_lost = false;
        _update_connection_state();
        current_base_dn = connection_params.base_dn;
        // Without a base DN the server names its own: the first naming context of its root DSE.
        QString base_notice;
        // With the contexts "dc=a,dc=org" and "dc=b,dc=org" the first becomes the base DN and the
        // notice lists the second as a further one. If the server names none, the base stays empty
        // and _load_tree words the resulting error to match.
        if (current_base_dn.isEmpty()) {
            const QStringList contexts = entry_rules::naming_contexts(ldap_client->root_dse());
            if (!contexts.isEmpty()) {
                current_base_dn = contexts.first();
                base_notice =
                    contexts.size() == 1
                        ? QStringLiteral(
                              "Kein Basis-DN angegeben - verwende den Namenskontext des Servers: %1")
                              .arg(current_base_dn)
                        : QStringLiteral("Kein Basis-DN angegeben - verwende %1 (weitere Namenskontexte: %2)")
                              .arg(current_base_dn, contexts.mid(1).join(QStringLiteral("; ")));
                qCInfo(lc).noquote() << base_notice;
            }
        }
        // Set after the choice above, since the base DN may have come from the server instead of
        // the parameters.
        breadcrumb->set_base_dn(current_base_dn);
        statusBar()->showMessage(QStringLiteral("Verbunden mit %1 als %2")
                                     .arg(connection_params.server, connection_params.username));
        enable_ldap_actions(true);
        refresh_tree();
        // The tree first: the dashboard's counts read the whole directory too.
        dashboard->set_connection(ldap_client, current_base_dn);
        // The notice replaces a plain success text alone; a warning about an incomplete or empty
        // tree stays readable. The literal has to match the one in refresh_tree character for
        // character, or the notice no longer appears.
        if (!base_notice.isEmpty() &&
            statusBar()->currentMessage() == QLatin1String("LDAP-Baum erfolgreich aktualisiert."))
            statusBar()->showMessage(base_notice);
        return true;
    } catch (const LDAPTimeoutError& error) {
        // Handlers are tried from top to bottom: the one for std::exception has to stay last, or
        // it would take the more specific errors and their headings would be lost.
        qCCritical(lc).noquote() << QStringLiteral("Verbindungs-Timeout: %1").arg(error.message());
        _error_box(QStringLiteral("Verbindungs-Timeout:\n\n%1").arg(error.message()));
    } catch (const LDAPAuthenticationError& error) {
        qCCritical(lc).noquote() << QStringLiteral("Authentifizierungsfehler: %1").arg(error.message());
        _error_box(QStringLiteral("Authentifizierung fehlgeschlagen:\n\n%1").arg(error.message()));
    } catch (const LDAPConnectionError& error) {
        qCCritical(lc).noquote() << QStringLiteral("Verbindungsfehler: %1").arg(error.message());
        _error_box(QStringLiteral("Verbindungsfehler:\n\n%1").arg(error.message()));
    } catch (const std::exception& error) {
        qCCritical(lc).noquote() << QStringLiteral("Verbindungsfehler: %1").arg(error_text(error));
        _error_box(QStringLiteral("Unerwarteter Fehler:\n\n%1").arg(error_text(error)));
    }
    // Reached from the handlers alone, as success and cancellation have returned. An exception may
    // come after the client was stored, for example while the root DSE is read, so the state is
    // reset here.
    is_connected = false;
    ldap_client.reset();
    enable_ldap_actions(false);
    return false;
}

// Also callable while not connected: the client part is skipped and the views are emptied anyway.
// Within this class the name hides QObject::disconnect, so detaching a signal needs the qualified
// name.
void MainWindow::disconnect() {
    // The running wait is cancelled first, before the client its request may be using is given up.
    m_busy->cancel();
    if (ldap_client) {
        // A failed sign-off is just logged, because the window has to forget the connection either
        // way.
        try {
            ldap_client->disconnect();
        } catch (const std::exception& error) {
            qCCritical(lc).noquote()
                << QStringLiteral("Fehler beim Trennen der Verbindung: %1").arg(error_text(error));
        }
        ldap_client.reset();
    }
    // Cleared before the tree is emptied: if that changes the current item,
    // _on_current_item_changed finds no connection and reads nothing.
    is_connected = false;
    current_base_dn.clear();
    ldap_tree->clear();
    detail_tabs->clear();
    dashboard->clear();
    // Nothing of the old connection stays visible.
    breadcrumb->set_base_dn(QString());
    breadcrumb->set_dn(QString());
    _show_selection(QString());
    statusBar()->showMessage(QStringLiteral("Nicht verbunden"));
    enable_ldap_actions(false);
    enable_entry_actions(false);
    _update_connection_state();
}

// Three ways out: the outcome of a finished load, nothing after a cancellation (the status bar
// already says so), an exception after a failure. A load that found no entries is an outcome with
// a count of 0, not an empty optional.
std::optional<TreeLoader::Outcome>
MainWindow::_load_tree(const QString& filter, const QString& include_entry_dn, bool replace_when_empty) {
    TreeLoader loader(ldap_tree, m_busy);
    const TreeLoader::Outcome outcome =
        loader.load(ldap_client, current_base_dn, filter, include_entry_dn, replace_when_empty);
    if (outcome.state == TreeLoader::Outcome::Failed) {
        // 32: noSuchObject, for the search base itself.
        if (outcome.error_code == 32 && current_base_dn.isEmpty())
            throw LDAPConnectionError(QStringLiteral("Kein Basis-DN angegeben, und der Server nennt keine "
                                                     "Namenskontexte. Bitte geben Sie den Basis-DN der "
                                                     "Verbindung an."));
        // The empty base DN has been dealt with above, so the text can name the DN that is
        // missing.
        if (outcome.error_code == 32)
            throw LDAPConnectionError(
                QStringLiteral(
                    "Der Basis-DN '%1' existiert auf dem Server nicht. Bitte prüfen Sie den Basis-DN "
                    "der Verbindung.")
                    .arg(current_base_dn));
        throw LDAPConnectionError(outcome.error);
    }
    if (outcome.state == TreeLoader::Outcome::Cancelled) {
        statusBar()->showMessage(
            QStringLiteral("Laden abgebrochen - die bisherige Ansicht bleibt erhalten."));
        return std::nullopt;
    }
    return outcome;
}

// Does nothing without a connection. The filter matches the whole directory, as an LDAP entry has
// at least one object class. Errors are shown here and not passed on, so callers continue after a
// failed load.
void MainWindow::refresh_tree(const QString& include_entry_dn) {
    if (!is_connected || !ldap_client)
        return;
    statusBar()->showMessage(QStringLiteral("Aktualisiere LDAP-Baum..."));
    try {
        const std::optional<TreeLoader::Outcome> loaded =
            _load_tree(QStringLiteral("(objectClass=*)"), include_entry_dn);
        if (!loaded)
            return;
        // The server stops at its size limit and still hands over what it sent: say so.
        if (loaded->result.description == QLatin1String("sizeLimitExceeded")) {
            // Tested before the count, so a limit reached with no entry at all is also reported as
            // incomplete. The German locale groups the digits: 1500 appears as "1.500".
            const QString notice =
                QStringLiteral(
                    "LDAP-Baum unvollständig geladen: Größenlimit des Servers erreicht (%1 Einträge).")
                    .arg(QLocale(QLocale::German).toString(qlonglong(loaded->entries)));
            qCWarning(lc).noquote() << notice;
            statusBar()->showMessage(notice);
        } else if (loaded->entries == 0) {
            // Nothing visible below the base is no success worth announcing.
            const QString notice =
                QStringLiteral("LDAP-Baum ist leer: unter '%1' sind keine Einträge sichtbar.")
                    .arg(current_base_dn);
            qCWarning(lc).noquote() << notice;
            statusBar()->showMessage(notice);
        } else {
            // connect_to_ldap compares the status bar with this exact text; change both together.
            statusBar()->showMessage(QStringLiteral("LDAP-Baum erfolgreich aktualisiert."));
        }
    } catch (const std::exception& error) {
        // Replaces "Aktualisiere LDAP-Baum...", which was set without a time-out and would
        // otherwise remain.
        statusBar()->showMessage(QStringLiteral("LDAP-Baum nicht aktualisiert."));
        show_error(QStringLiteral("Fehler beim Aktualisieren des LDAP-Baums: %1").arg(error_text(error)));
    }
}

QString MainWindow::tree_display_name(const QString& dn, const AttributeMap& attributes) {
    return entry_rules::display_name(dn, attributes);
}

void MainWindow::on_tree_item_clicked(QTreeWidgetItem* item, int column) {
    Q_UNUSED(column)
    if (!item)
        return;
    // Emptied before the read, so that a failing read does not leave the previous entry's details
    // under the new DN.
    detail_tabs->clear();
    const QString dn = item_dn(item);
    statusBar()->showMessage(QStringLiteral("Ausgewählter Eintrag: %1").arg(dn));
    _show_selection(dn);
    breadcrumb->set_dn(dn);
    enable_entry_actions(true);
    try {
        const std::optional<EntryRecord> entry = _read_entry_for_action(dn);
        if (!entry)
            return;
        show_entry_attributes(*entry);
        // An entry enters the history after it was read and shown, not on the mere click.
        _add_to_recent(dn, entry);
    } catch (const std::exception& error) {
        show_error(QStringLiteral("Fehler beim Laden der Attribute: %1").arg(error_text(error)));
    }
}

// Loads the details of the new current item and notes that item in m_loaded_by_current. The note
// is dropped first, so an early return does not leave a former item in it.
void MainWindow::_on_current_item_changed(QTreeWidgetItem* current, QTreeWidgetItem* previous) {
    Q_UNUSED(previous)
    m_loaded_by_current = nullptr;
    // Reloads clear the tree (no current item) and disconnects too.
    if (!current || !is_connected || !ldap_client)
        return;
    on_tree_item_clicked(current, 0);
    m_loaded_by_current = current;
}

// Makes the item current and loads its details once. Qt reports no change for an item that is
// already current, so that case loads them directly.
void MainWindow::_make_current(QTreeWidgetItem* item) {
    if (ldap_tree->currentItem() != item)
        ldap_tree->setCurrentItem(item); // loads its details
    else
        on_tree_item_clicked(item, 0);
    // Takes back the note the change handler has just made, so a selection set by the program does
    // not count as one of those.
    m_loaded_by_current = nullptr;
}

// Reads the entry again without touching the tree or the history. If there is no client or the
// entry is gone, the details stay as they are; errors are shown here and do not reach the caller.
void MainWindow::_reload_details(const QString& dn) {
    try {
        const std::optional<EntryRecord> entry = ldap_client ? ldap_client->get_entry(dn) : std::nullopt;
        if (!entry)
            return;
        show_entry_attributes(*entry);
    } catch (const std::exception& error) {
        show_error(QStringLiteral("Fehler beim Laden der Attribute: %1").arg(error_text(error)));
    }
}

void MainWindow::_show_selection(const QString& dn) {
    m_selection_label->setText(dn.isEmpty() ? QString() : QStringLiteral("Ausgewählter Eintrag: %1").arg(dn));
    m_selection_label->setToolTip(dn);
    // Hidden while the temporary message shows the same words, which would otherwise stand twice
    // in the status bar. This works as long as both texts are built alike.
    m_selection_label->setVisible(statusBar()->currentMessage() != m_selection_label->text());
}

void MainWindow::show_entry_attributes(const EntryRecord& entry) {
    // The message comes before _show_selection, which compares its label with it to decide on
    // visibility.
    statusBar()->showMessage(QStringLiteral("Ausgewählter Eintrag: %1").arg(entry.dn));
    _show_selection(entry.dn);
    enable_entry_actions(true);
    detail_tabs->show_entry(entry);
    // A chosen entry is what the user wants to see, even while the dashboard is in front.
    right_tabs->setCurrentIndex(1);
}

// The history is a side matter: a failure to store it is logged and does not disturb the entry on
// display.
void MainWindow::_add_to_recent(const QString& dn, const std::optional<EntryRecord>& entry) {
    if (!entry)
        return;
    try {
        recent_favorites->add_recent_entry(dn, entry_rules::entry_name(dn, entry->attributes),
                                           entry_rules::entry_kind(entry->attributes));
    } catch (const std::exception& error) {
        qCCritical(lc).noquote()
            << QStringLiteral("Fehler beim Speichern des Verlaufs: %1").arg(error_text(error));
    }
}
