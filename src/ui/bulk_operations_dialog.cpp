/*
 * Runs one operation, a delete, an attribute change or a move, over a list of directory entries in
 * a background task and shows the outcome entry by entry. The dialog keeps the DNs in m_dns,
 * checks the input of the chosen tab and hands a copy to a new worker. The worker posts its
 * signals back to its own thread, with the loss of the connection reported ahead of the end of the
 * run. A non-null m_worker means that a run is going on, which blocks loading and executing and
 * defers closing. When the run ends, m_dns is rebuilt from the rows still visible, so the next run
 * works on what the list then holds.
 */
#include "ui/bulk_operations_dialog.h"

#include "ldap/client.h"
#include "ldap/dn.h"
#include "stores/audit_log.h"
#include "ui/busy_wait.h"
#include "ui/dn_picker.h"
#include "ui/failure.h"
#include "ui/prompts.h"
#include "utils/background_task.h"
#include "utils/number_format.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QLoggingCategory>
#include <QProgressBar>
#include <QPushButton>
#include <QTabWidget>
#include <QTextEdit>
#include <QVBoxLayout>

namespace {
Q_LOGGING_CATEGORY(lc_bulk_operations_dialog, "ui.bulk_operations_dialog")

constexpr int MAX_FAILURE_LINES = 10;

// These strings pick the branch in apply(), and _on_entry_processed() compares against them to
// decide how a row changes. A new operation needs a branch in apply() and, if it changes or
// removes DNs, handling there too.
const QString OPERATION_DELETE = QStringLiteral("delete");
const QString OPERATION_MODIFY = QStringLiteral("modify");
const QString OPERATION_MOVE = QStringLiteral("move");
} // namespace

// --- BulkOperationWorker ---

BulkOperationWorker::BulkOperationWorker(std::shared_ptr<LDAPClient> client, QStringList dns,
                                         QString operation, Parameters parameters, QObject* parent)
    : QObject(parent), m_client(std::move(client)), m_dns(std::move(dns)), m_operation(std::move(operation)),
      m_parameters(std::move(parameters)), m_stop(std::make_shared<std::atomic_bool>(false)),
      m_task(new BackgroundTask(this)) {}

BulkOperationWorker::~BulkOperationWorker() {
    // Stops and joins the run before the signals it posts could reach a half-destroyed worker.
    delete m_task;
}

// Sends one request for one DN and turns the result into an Outcome. It works on its arguments
// alone and touches no member of the worker, because start() calls it from the background job.
BulkOperationWorker::Outcome BulkOperationWorker::apply(LDAPClient& client, const QString& operation,
                                                        const Parameters& parameters, const QString& dn) {
    LdapResult result;
    QString success_text;
    QString failure_text;
    if (operation == OPERATION_DELETE) {
        result = client.delete_entry(dn);
        success_text = QStringLiteral("Gelöscht");
        failure_text = QStringLiteral("Löschen fehlgeschlagen");
    } else if (operation == OPERATION_MODIFY) {
        // An action that cannot be parsed falls back to Replace. With "delete" and an empty value
        // the change carries no values at all; with "add" or "replace" an empty value would be
        // sent as one empty value, which execute() refuses beforehand.
        Change change;
        change.attribute = parameters.attribute;
        change.operation = parse_change_operation(parameters.action).value_or(ChangeOperation::Replace);
        // A delete without a value removes the whole attribute.
        if (change.operation != ChangeOperation::Delete || !parameters.value.isEmpty())
            change.values = {LdapValue(parameters.value)};
        result = client.modify_entry(ChangeSet{dn, {change}});
        success_text = QStringLiteral("Attribut %1 geändert").arg(parameters.attribute);
        failure_text = QStringLiteral("Änderung fehlgeschlagen");
    } else if (operation == OPERATION_MOVE) {
        // The entry keeps its first RDN, so moving cn=a,ou=x,dc=org to ou=y,dc=org is reported
        // with the new DN cn=a,ou=y,dc=org. move_result_text() gets the result itself, so its text
        // serves for success and failure alike.
        result = client.move_entry(dn, parameters.target_dn);
        const QString text =
            move_result_text(result, first_rdn(dn) + QLatin1Char(',') + parameters.target_dn);
        success_text = text;
        failure_text = text;
    } else {
        // No request goes out for an unknown operation.
        return {false, QStringLiteral("Unbekannte Operation: %1").arg(operation)};
    }
    Outcome outcome;
    outcome.success = result.ok();
    outcome.unconfirmed = result.unconfirmed();
    // An unconfirmed change counts as a lost connection whatever its result code is, so the run
    // also stops when nobody can tell whether the server carried it out.
    outcome.connection_lost = outcome.unconfirmed || is_transport_error(result.code);
    // The order of the tests matters: an unconfirmed result has connection_lost set as well, so it
    // must be tested first or it would read like a change that plainly failed.
    if (outcome.success)
        outcome.message = success_text;
    else if (outcome.unconfirmed)
        outcome.message = QStringLiteral("Unbestätigt: %1").arg(result.message);
    else if (outcome.connection_lost)
        outcome.message = QStringLiteral("%1: %2").arg(failure_text, result.message);
    else
        outcome.message = failure_text;
    return outcome;
}

// Builds the closing text from the counts. With ok = 7, 12 failure lines and not_processed = 3 it
// reports 19 processed, 7 successful, 12 failed and 3 not processed, then lists 10 failures and
// "... und 2 weitere Fehler".
QString BulkOperationWorker::summary(int ok, const QStringList& failure_lines, int not_processed) {
    const int failed = int(failure_lines.size());
    QString text = QStringLiteral("Verarbeitet: %1 Einträge\nErfolgreich: %2\nFehler: %3")
                       .arg(ok + failed)
                       .arg(ok)
                       .arg(failed);
    // Left out for a run that got through its whole list, so this line appears just for one that
    // was broken off.
    if (not_processed > 0)
        text += QStringLiteral("\nNicht verarbeitet: %1").arg(not_processed);
    if (failed > 0) {
        text += QStringLiteral("\n\nFehler-Details:\n") + failure_lines.mid(0, MAX_FAILURE_LINES).join(u'\n');
        if (failed > MAX_FAILURE_LINES)
            text += QStringLiteral("\n... und %1 weitere Fehler").arg(failed - MAX_FAILURE_LINES);
    }
    return text;
}

// Starts the run and returns; results arrive through the signals. The stop flag is cleared first,
// since a value left from an earlier stop() would end the run before its first entry.
void BulkOperationWorker::start() {
    m_stop->store(false);
    // The job works on copies of the client, the list and the parameters, and shares ownership of
    // the stop flag. It uses "this" only inside posted calls, so the loop itself reads no member
    // while the worker's thread may be changing it.
    m_task->start([this, client = m_client, dns = m_dns, operation = m_operation, parameters = m_parameters,
                   stop = m_stop](const BackgroundTask::Job& job) {
        // Posted calls run on the worker's thread and only while its task (and so the worker) lives.
        const int total = int(dns.size());
        // The loop keeps handled equal to ok plus the number of failures. summary() relies on
        // this: its processed count and the not processed count then add up to total.
        int ok = 0;
        int handled = 0;
        QStringList failures;
        QString lost_at;
        QString lost_reason;
        {
            AuditBatch audit_batch(get_audit_logger());
            for (int i = 0; i < total; ++i) {
                // Two sources can end the run: stop() through the shared flag, and the task's own
                // stop request. Both are looked at between entries, so a request already sent is
                // finished and its result recorded.
                if (stop->load() || job.stop_requested())
                    break;
                const QString dn = dns.at(i);
                // The percentage counts the entries before this one: with 8 entries the fourth
                // shows 3 * 100 / 8 = 37, and the last shows 87. The multiplication is done in 64
                // bits because i * 100 would overflow an int on very long lists. Inside the loop
                // total cannot be zero.
                const int percent = int(qint64(i) * 100 / total);
                job.post([this, percent, dn] {
                    emit progress(percent, QStringLiteral("Verarbeite: %1").arg(dn));
                });
                const Outcome outcome = apply(*client, operation, parameters, dn);
                // Posted before the check for a lost connection, so the entry at which the
                // connection broke also gets its log line and its mark, even if it was not changed
                // and stays in the remaining list.
                job.post([this, dn, outcome] { emit entry_processed(dn, outcome.success, outcome.message); });
                if (outcome.connection_lost) {
                    // Every further entry would fail alike: stop here and let the user go on once
                    // the server is back. An entry whose change is unconfirmed counts as handled
                    // (and failed); one that was not changed is still to do.
                    if (outcome.unconfirmed) {
                        ++handled;
                        failures.append(QStringLiteral("%1: %2").arg(dn, outcome.message));
                    }
                    lost_at = dn;
                    lost_reason = outcome.message;
                    // The entries still to do start at index handled. If the connection breaks at
                    // index 2 of 5, an unconfirmed change raises handled to 3 and leaves indexes 3
                    // and 4; an unchanged entry leaves handled at 2, so it is itself the first of
                    // the remaining ones.
                    const QStringList remaining = dns.mid(handled);
                    job.post([this, dn, message = outcome.message, remaining] {
                        emit connection_lost(dn, message, remaining);
                    });
                    break;
                }
                ++handled;
                if (outcome.success)
                    ++ok;
                else
                    failures.append(QStringLiteral("%1: %2").arg(dn, outcome.message));
            }
        } // the audit records of the run are in the file before the run reports its end
        const int not_processed = total - handled;
        // An empty list has nothing unprocessed and takes the first branch, which also avoids
        // dividing by zero. A run that ended after 2 of 5 entries stays at 40 percent.
        const int percent = not_processed == 0 ? 100 : int(qint64(handled) * 100 / total);
        const QString status = not_processed == 0 ? QStringLiteral("Fertig") : QStringLiteral("Abgebrochen");
        job.post([this, percent, status] { emit progress(percent, status); });
        QString text = summary(ok, failures, not_processed);
        if (!lost_at.isEmpty())
            text +=
                QStringLiteral("\n\nVerbindung zum Server verloren bei:\n%1\n%2").arg(lost_at, lost_reason);
        // True means that no failure was recorded, not that the list was completed: a run stopped
        // early without failures reports true as well. The dialog therefore works out for itself
        // whether the run was broken off.
        const bool success = failures.isEmpty();
        job.post([this, success, text] { emit finished(success, text); });
    });
}

// Sets the flag and returns without waiting. The entry in hand is still completed, and finished()
// follows as after a full run.
void BulkOperationWorker::stop() {
    m_stop->store(true);
}

bool BulkOperationWorker::is_running() const {
    return m_task->is_running();
}

// --- BulkOperationsDialog ---

BulkOperationsDialog::BulkOperationsDialog(QWidget* parent, std::shared_ptr<LDAPClient> client,
                                           QStringList selected_dns, const QString& below_dn)
    : QDialog(parent), m_client(std::move(client)) {
    setWindowTitle(QStringLiteral("Bulk-Operationen"));
    setMinimumSize(600, 500);
    // The widgets have to exist before the next two lines, which fill below_edit and the list.
    _build_ui();
    below_edit->setText(below_dn);
    _set_dns(selected_dns);
    m_busy = new BusyWait(this);
}

BulkOperationsDialog::~BulkOperationsDialog() {
    // A dialog destroyed by its parent while a run goes on: stop it and wait (the worker's task
    // joins); nothing of it reaches this dialog afterwards.
    if (m_worker) {
        m_worker->stop();
        // The worker is a child of the dialog, but QObject deletes children only after the members
        // of this class are gone. Deleting it here ends the run while everything its signals touch
        // still exists.
        delete m_worker;
        m_worker = nullptr;
    }
}

// Creates the widgets and connects the buttons. Several positions carry meaning for other methods:
// the order of the tabs and the order of the entries in the scope and action boxes are read back
// by index.
void BulkOperationsDialog::_build_ui() {
    auto* layout = new QVBoxLayout(this);

    selected_group = new QGroupBox(this);
    selected_group->setObjectName(QStringLiteral("selected_group"));
    auto* selected_layout = new QVBoxLayout(selected_group);
    selected_list = new QListWidget(selected_group);
    selected_list->setObjectName(QStringLiteral("selected_list"));
    selected_list->setMaximumHeight(150);
    selected_layout->addWidget(selected_list);
    // Instead of a hand-made selection: the entries below one entry, read from the server.
    auto* below_row = new QHBoxLayout();
    below_row->addWidget(new QLabel(QStringLiteral("Einträge unterhalb von:"), selected_group));
    below_edit = new QLineEdit(selected_group);
    below_edit->setObjectName(QStringLiteral("below_edit"));
    below_edit->setPlaceholderText(QStringLiteral("z.B. ou=people,dc=example,dc=org"));
    below_row->addWidget(below_edit, 2);
    scope_combo = new QComboBox(selected_group);
    scope_combo->setObjectName(QStringLiteral("scope_combo"));
    // load_entries() reads index 1 as the whole subtree and anything else as one level.
    scope_combo->addItems({QStringLiteral("Eine Ebene"), QStringLiteral("Ganzer Teilbaum")});
    below_row->addWidget(scope_combo);
    selected_layout->addLayout(below_row);
    auto* filter_row = new QHBoxLayout();
    filter_row->addWidget(new QLabel(QStringLiteral("LDAP-Filter:"), selected_group));
    filter_edit = new QLineEdit(QStringLiteral("(objectClass=*)"), selected_group);
    filter_edit->setObjectName(QStringLiteral("bulk_filter_edit"));
    filter_row->addWidget(filter_edit, 1);
    load_button = new QPushButton(QStringLiteral("Einträge laden"), selected_group);
    load_button->setObjectName(QStringLiteral("load_button"));
    load_button->setToolTip(QStringLiteral("Die Liste durch die Einträge unterhalb des angegebenen Eintrags "
                                           "ersetzen, die dem Filter entsprechen"));
    connect(load_button, &QPushButton::clicked, this, &BulkOperationsDialog::load_entries);
    connect(below_edit, &QLineEdit::returnPressed, this, &BulkOperationsDialog::load_entries);
    connect(filter_edit, &QLineEdit::returnPressed, this, &BulkOperationsDialog::load_entries);
    filter_row->addWidget(load_button);
    selected_layout->addLayout(filter_row);
    layout->addWidget(selected_group);

    tabs = new QTabWidget(this);
    tabs->setObjectName(QStringLiteral("operation_tabs"));

    auto* delete_tab = new QWidget(tabs);
    auto* delete_layout = new QVBoxLayout(delete_tab);
    auto* warning = new QLabel(
        QStringLiteral(
            "⚠️ WARNUNG: Diese Operation löscht alle ausgewählten Einträge unwiderruflich!\n\n"
            "Stellen Sie sicher, dass keine Einträge enthalten sind, die von anderen Einträgen "
            "referenziert werden (z.B. Gruppen mit Mitgliedern)."),
        delete_tab);
    warning->setObjectName(QStringLiteral("delete_warning"));
    warning->setWordWrap(true);
    warning->setTextFormat(Qt::PlainText);
    warning->setStyleSheet(QStringLiteral("background-color: #fff3cd; color: #856404; padding: 12px; "
                                          "border: 1px solid #ffc107; border-radius: 4px;"));
    delete_layout->addWidget(warning);
    confirm_check = new QCheckBox(
        QStringLiteral("Ich verstehe, dass diese Aktion nicht rückgängig gemacht werden kann"), delete_tab);
    confirm_check->setObjectName(QStringLiteral("confirm_check"));
    delete_layout->addWidget(confirm_check);
    delete_layout->addStretch();
    // This has to stay the first tab: execute() takes index 0 for delete, 1 for the attribute
    // change and any other index for a move.
    tabs->addTab(delete_tab, QStringLiteral("🗑️ Löschen"));

    auto* modify_tab = new QWidget(tabs);
    auto* modify_form = new QFormLayout(modify_tab);
    attribute_combo = new QComboBox(modify_tab);
    attribute_combo->setObjectName(QStringLiteral("attribute_combo"));
    // Editable, so attributes outside the suggested list can be typed; execute() trims the text
    // and rejects an empty one.
    attribute_combo->setEditable(true);
    attribute_combo->addItems(ATTRIBUTES);
    modify_form->addRow(QStringLiteral("Attribut:"), attribute_combo);
    action_combo = new QComboBox(modify_tab);
    action_combo->setObjectName(QStringLiteral("action_combo"));
    // The order must match ACTIONS in execute(), which translates the index into the action's
    // name.
    action_combo->addItems({QStringLiteral("Hinzufügen (Add)"), QStringLiteral("Ersetzen (Replace)"),
                            QStringLiteral("Löschen (Delete)")});
    modify_form->addRow(QStringLiteral("Aktion:"), action_combo);
    value_edit = new QLineEdit(modify_tab);
    value_edit->setObjectName(QStringLiteral("value_edit"));
    value_edit->setPlaceholderText(QStringLiteral("Neuer Wert (leer lassen bei Delete)"));
    modify_form->addRow(QStringLiteral("Wert:"), value_edit);
    auto* modify_hint =
        new QLabel(QStringLiteral("💡 Hinweis: Bei 'Ersetzen' wird der bestehende Wert überschrieben.\n"
                                  "Bei 'Löschen' ohne Wert wird das gesamte Attribut entfernt."),
                   modify_tab);
    modify_hint->setStyleSheet(QStringLiteral("color: #7f8c8d; font-size: 11px;"));
    modify_form->addRow(modify_hint);
    tabs->addTab(modify_tab, QStringLiteral("✏️ Attribut ändern"));

    auto* move_tab = new QWidget(tabs);
    auto* move_form = new QFormLayout(move_tab);
    target_edit = new QLineEdit(move_tab);
    target_edit->setObjectName(QStringLiteral("target_edit"));
    target_edit->setPlaceholderText(QStringLiteral("z.B. ou=archiv,dc=example,dc=org"));
    move_form->addRow(QStringLiteral("Ziel-Container:"),
                      dn_field_row(*target_edit, m_client, QStringLiteral("Ziel-Container:"),
                                   QStringLiteral("choose_target")));
    auto* move_hint = new QLabel(
        QStringLiteral("💡 Hinweis: Alle ausgewählten Einträge werden in den angegebenen Container "
                       "verschoben.\nDer RDN (z.B. cn=...) bleibt erhalten, nur der übergeordnete DN "
                       "ändert sich."),
        move_tab);
    move_hint->setStyleSheet(QStringLiteral("color: #7f8c8d; font-size: 11px;"));
    move_form->addRow(move_hint);
    tabs->addTab(move_tab, QStringLiteral("📦 Verschieben"));
    layout->addWidget(tabs);

    auto* progress_group = new QGroupBox(QStringLiteral("Fortschritt"), this);
    auto* progress_layout = new QVBoxLayout(progress_group);
    progress_bar = new QProgressBar(progress_group);
    progress_bar->setObjectName(QStringLiteral("progress_bar"));
    progress_bar->setRange(0, 100);
    progress_bar->setValue(0);
    progress_layout->addWidget(progress_bar);
    status_label = new QLabel(QStringLiteral("Bereit"), progress_group);
    status_label->setObjectName(QStringLiteral("status_label"));
    // The status shows DNs, and plain text keeps characters such as < in them from being taken for
    // markup.
    status_label->setTextFormat(Qt::PlainText);
    status_label->setStyleSheet(QStringLiteral("color: #7f8c8d;"));
    progress_layout->addWidget(status_label);
    log_text = new QTextEdit(progress_group);
    log_text->setObjectName(QStringLiteral("log_text"));
    log_text->setReadOnly(true);
    log_text->setMaximumHeight(100);
    log_text->setStyleSheet(QStringLiteral("font-family: monospace; font-size: 11px;"));
    progress_layout->addWidget(log_text);
    layout->addWidget(progress_group);

    auto* buttons = new QHBoxLayout();
    execute_button = new QPushButton(QStringLiteral("▶️ Ausführen"), this);
    execute_button->setObjectName(QStringLiteral("execute_button"));
    execute_button->setMinimumHeight(36);
    connect(execute_button, &QPushButton::clicked, this, &BulkOperationsDialog::execute);
    buttons->addWidget(execute_button);
    cancel_button = new QPushButton(QStringLiteral("Abbrechen"), this);
    cancel_button->setObjectName(QStringLiteral("cancel_button"));
    connect(cancel_button, &QPushButton::clicked, this, &BulkOperationsDialog::cancel_operation);
    buttons->addWidget(cancel_button);
    close_button = new QPushButton(QStringLiteral("Schließen"), this);
    close_button->setObjectName(QStringLiteral("close_button"));
    // accept() ends in the overridden done(), so this button also waits for a running operation
    // instead of closing the dialog under it.
    connect(close_button, &QPushButton::clicked, this, &QDialog::accept);
    buttons->addWidget(close_button);
    layout->addLayout(buttons);
}

// Replaces the list and what goes with it: m_dns for the next run, m_items to find a row by its
// DN, and m_listed for the count in the title.
void BulkOperationsDialog::_set_dns(const QStringList& dns) {
    m_dns = dns;
    // Clearing the list widget deletes its items, so the pointers kept in m_items must go at the
    // same time.
    m_items.clear();
    selected_list->clear();
    for (const QString& dn : dns) {
        auto* item = new QListWidgetItem(dn, selected_list);
        // The DN is stored apart from the shown text, because a failed entry's text later gets a
        // mark and the reason added.
        item->setData(Qt::UserRole, dn);
        m_items.insert(dn, item);
    }
    // Counted separately because rows of deleted entries are hidden rather than removed, so the
    // widget's own row count would be too high.
    m_listed = dns.size();
    _update_count();
}

void BulkOperationsDialog::_update_count() {
    selected_group->setTitle(QStringLiteral("Ausgewählte Einträge (%1)").arg(german_number(m_listed)));
}

// Collects the DNs of the visible rows in list order. It reads the stored DN and not the text,
// which for a failed entry looks like "✗ cn=a,dc=org — reason".
QStringList BulkOperationsDialog::_listed_dns() const {
    QStringList dns;
    dns.reserve(m_listed);
    for (int row = 0; row < selected_list->count(); ++row)
        if (const QListWidgetItem* item = selected_list->item(row); !item->isHidden())
            dns.append(item->data(Qt::UserRole).toString());
    return dns;
}

// Replaces the list with the entries found below the given base. The search runs in the background
// while BusyWait holds this method; if it fails or yields no result, the previous list stays as it
// was.
void BulkOperationsDialog::load_entries() {
    // The disabled load button is not enough: the Enter key in the two text fields also leads
    // here, and they stay enabled during a run. A new list would delete the rows that the run is
    // still updating.
    if (m_worker)
        return;
    const QString base = below_edit->text().trimmed();
    if (base.isEmpty()) {
        prompts().warning(this, QStringLiteral("Fehler"),
                          QStringLiteral("Bitte geben Sie den Eintrag an, unter dem die Einträge liegen."));
        return;
    }
    const QString typed_filter = filter_edit->text().trimmed();
    const QString filter = typed_filter.isEmpty() ? QStringLiteral("(objectClass=*)") : typed_filter;
    const QString scope =
        scope_combo->currentIndex() == 1 ? QStringLiteral("subtree") : QStringLiteral("onelevel");
    struct Loaded {
        QStringList dns;
        bool size_limited = false;
    };
    std::optional<Loaded> loaded;
    try {
        BusyWait* busy = m_busy;
        loaded = m_busy->call(QStringLiteral("Lese Einträge..."), [client = m_client, base, filter, scope,
                                                                   busy](const BackgroundTask::Job& job) {
            Loaded result;
            // The base is compared in comparable form, since the text typed by the user and the DN
            // sent by the server may spell the same entry differently.
            const QString own = comparable_dn(base);
            // The attribute list "1.1" is the LDAP way to ask for no attributes, as just the DNs
            // are needed here. The callback adds the DNs of each page to result and passes a stop
            // request on through its return value.
            const LdapResult outcome = client->search_paged(
                [&result, &job, &own, busy](LDAPClient::SearchPage&& page) {
                    // The subtree holds the entry itself, which is not below it.
                    for (const EntryRecord& entry : std::as_const(page.entries))
                        if (comparable_dn(entry.dn) != own)
                            result.dns.append(entry.dn);
                    busy->report(job, QStringLiteral("%1 gelesen...")
                                          .arg(german_count(result.dns.size(), QStringLiteral("Eintrag"),
                                                            QStringLiteral("Einträge"))));
                    return !job.stop_requested();
                },
                base, filter, QStringList{QStringLiteral("1.1")}, scope, 500, job.stop_token(),
                EntryView::Stored);
            // Reaching the size limit is not treated as an error: the entries received so far are
            // kept, and the status line tells the user that the list is incomplete.
            result.size_limited = outcome.code == ldap_code::SIZE_LIMIT_EXCEEDED;
            return result;
        });
    } catch (const std::exception& error) {
        report_failure(this,
                       QStringLiteral("Die Einträge unterhalb von '%1' konnten nicht gelesen werden:\n%2")
                           .arg(base, error_message(error)));
        return;
    }
    // No value means the call ended without a result and without an exception; the list and the
    // status then stay untouched.
    if (!loaded)
        return;
    _set_dns(loaded->dns);
    // The log and the bar belong to the previous run and would be misread next to a freshly loaded
    // list.
    log_text->clear();
    progress_bar->setValue(0);
    QString status =
        QStringLiteral("%1 geladen")
            .arg(german_count(loaded->dns.size(), QStringLiteral("Eintrag"), QStringLiteral("Einträge")));
    if (loaded->size_limited) {
        status += QStringLiteral(" – Größenlimit des Servers erreicht, die Liste ist unvollständig");
        qCWarning(lc_bulk_operations_dialog).noquote() << status;
    }
    status_label->setText(status);
}

// Asks before a change or a move. The action is the end of a German sentence, for example "zu
// ändern" in "Sie sind dabei, 3 Einträge zu ändern." No is the default button, so pressing Enter
// by habit does not start the run.
bool BulkOperationsDialog::_confirm(const QString& title, const QString& action, const QString& details) {
    const QString count = german_count(m_dns.size(), QStringLiteral("Eintrag"), QStringLiteral("Einträge"));
    QString text = QStringLiteral("Sie sind dabei, %1 %2.").arg(count, action);
    if (!details.isEmpty())
        text += QStringLiteral("\n\n") + details;
    text += QStringLiteral("\n\nFortfahren?");
    return prompts().question(this, title, text, QMessageBox::Yes | QMessageBox::No, QMessageBox::No) ==
           QMessageBox::Yes;
}

// Checks the input of the current tab and starts the run after the user has agreed. A failed check
// or a refusal returns before _start(), leaving the list and the log as they are.
void BulkOperationsDialog::execute() {
    if (m_worker)
        return;
    if (m_dns.isEmpty()) {
        prompts().warning(this, QStringLiteral("Fehler"), QStringLiteral("Keine Einträge ausgewählt."));
        return;
    }
    const int tab = tabs->currentIndex();
    if (tab == 0) {
        // Deleting takes two separate confirmations: the box on the tab and the question below,
        // whose default is No.
        if (!confirm_check->isChecked()) {
            prompts().warning(this, QStringLiteral("Bestätigung erforderlich"),
                              QStringLiteral("Bitte bestätigen Sie, dass Sie die Konsequenzen verstehen."));
            return;
        }
        const auto answer = prompts().warning(
            this, QStringLiteral("Letzte Warnung"),
            QStringLiteral("Sie sind dabei, %1 zu löschen.\n\nDiese Aktion kann NICHT rückgängig "
                           "gemacht werden!\n\nFortfahren?")
                .arg(german_count(m_dns.size(), QStringLiteral("Eintrag"), QStringLiteral("Einträge"))),
            QMessageBox::Yes | QMessageBox::No, QMessageBox::No);
        if (answer == QMessageBox::Yes)
            _start(OPERATION_DELETE, {}, m_dns);
        return;
    }
    if (tab == 1) {
        BulkOperationWorker::Parameters parameters;
        parameters.attribute = attribute_combo->currentText().trimmed();
        if (parameters.attribute.isEmpty()) {
            prompts().warning(this, QStringLiteral("Fehler"),
                              QStringLiteral("Bitte wählen Sie ein Attribut aus."));
            return;
        }
        static const QStringList ACTIONS = {QStringLiteral("add"), QStringLiteral("replace"),
                                            QStringLiteral("delete")};
        // An index outside the list, such as -1 for no selection, falls back to "add".
        parameters.action = ACTIONS.value(action_combo->currentIndex(), ACTIONS.first());
        parameters.value = value_edit->text().trimmed();
        // Delete alone may go without a value, in which case the whole attribute is removed.
        if (parameters.action != u"delete" && parameters.value.isEmpty()) {
            prompts().warning(this, QStringLiteral("Fehler"),
                              QStringLiteral("Bitte geben Sie einen Wert ein."));
            return;
        }
        // The empty value is tested first, so removing a whole password attribute is announced as
        // "(alle Werte)". A password that is given appears as *** in the question, while the real
        // value stays in parameters for the run.
        const QString value = parameters.value.isEmpty()                    ? QStringLiteral("(alle Werte)")
                              : is_password_attribute(parameters.attribute) ? QStringLiteral("***")
                                                                            : parameters.value;
        if (!_confirm(QStringLiteral("Änderung bestätigen"), QStringLiteral("zu ändern"),
                      QStringLiteral("Attribut: %1\nAktion: %2\nWert: %3")
                          .arg(parameters.attribute, action_combo->currentText(), value)))
            return;
        _start(OPERATION_MODIFY, parameters, m_dns);
        return;
    }
    BulkOperationWorker::Parameters parameters;
    parameters.target_dn = target_edit->text().trimmed();
    if (parameters.target_dn.isEmpty()) {
        prompts().warning(this, QStringLiteral("Fehler"),
                          QStringLiteral("Bitte geben Sie einen Ziel-Container ein."));
        return;
    }
    // A missing container would fail every entry alike: say so once, before anything runs.
    try {
        // There are three ways out besides success: no result returns silently, false means the
        // container is missing, and an exception means it could not be read.
        const std::optional<bool> exists =
            m_busy->call(QStringLiteral("Prüfe Ziel-Container..."),
                         [client = m_client, dn = parameters.target_dn](const BackgroundTask::Job&) {
                             return client->entry_exists(dn);
                         });
        if (!exists)
            return;
        if (!*exists) {
            prompts().warning(
                this, QStringLiteral("Fehler"),
                QStringLiteral("Der Ziel-Container existiert nicht:\n%1").arg(parameters.target_dn));
            return;
        }
    } catch (const std::exception& error) {
        const QString text = QString::fromUtf8(error.what());
        qCWarning(lc_bulk_operations_dialog).noquote()
            << QStringLiteral("Ziel-Container nicht lesbar: %1").arg(text);
        prompts().warning(this, QStringLiteral("Fehler"),
                          QStringLiteral("Der Ziel-Container konnte nicht gelesen werden:\n%1").arg(text));
        return;
    }
    if (!_confirm(QStringLiteral("Verschieben bestätigen"), QStringLiteral("zu verschieben"),
                  QStringLiteral("Ziel-Container: %1").arg(parameters.target_dn)))
        return;
    _start(OPERATION_MOVE, parameters, m_dns);
}

// Sets up the state of a run, creates its worker and starts it. A continuation keeps the log so
// the lines from before the lost connection stay readable; the bar and the counters begin anew for
// the shorter list.
void BulkOperationsDialog::_start(const QString& operation, const BulkOperationWorker::Parameters& parameters,
                                  const QStringList& dns, bool continuation) {
    if (!continuation)
        log_text->clear();
    progress_bar->setValue(0);
    m_processed = 0;
    m_run_size = int(dns.size());
    m_stop_requested = false;
    m_has_run = true;
    // Kept for _on_entry_processed() and for continuing after a lost connection. In a continuation
    // both arguments refer to these same members, so they must not be cleared before these
    // assignments.
    m_operation = operation;
    m_parameters = parameters;
    m_lost.reset();
    m_worker = new BulkOperationWorker(m_client, dns, operation, parameters, this);
    connect(m_worker, &BulkOperationWorker::progress, this, &BulkOperationsDialog::_on_progress);
    connect(m_worker, &BulkOperationWorker::entry_processed, this,
            &BulkOperationsDialog::_on_entry_processed);
    // The loss is merely noted here, because finished() is still to come. _on_finished() asks the
    // user once the worker has been released and a new run can begin.
    connect(m_worker, &BulkOperationWorker::connection_lost, this,
            [this](const QString& dn, const QString& reason, const QStringList& remaining) {
                m_lost = LostConnection{dn, reason, remaining};
            });
    connect(m_worker, &BulkOperationWorker::finished, this, &BulkOperationsDialog::_on_finished);
    // The controls are locked before the worker starts, so the tabs and the execute button are not
    // usable while results come in.
    _set_running(true);
    m_worker->start();
}

void BulkOperationsDialog::_set_running(bool running) {
    execute_button->setEnabled(!running);
    tabs->setEnabled(!running);
    load_button->setEnabled(!running);
    // Stays enabled in both states, since it stops a run and otherwise closes the dialog.
    cancel_button->setEnabled(true);
}

void BulkOperationsDialog::_on_progress(int percent, const QString& text) {
    progress_bar->setValue(percent);
    // After a stop request the label keeps "Wird abgebrochen...", and progress texts still under
    // way are ignored. The comparison must match the closing text posted by the worker; the bar
    // moves in either case.
    if (!m_stop_requested || text == u"Abgebrochen")
        status_label->setText(text);
}

// Writes the log line and updates the entry's row. It also counts the entries reported, which
// _on_finished() compares with the size of the run.
void BulkOperationsDialog::_on_entry_processed(const QString& dn, bool success, const QString& message) {
    ++m_processed;
    const QString mark = success ? QStringLiteral("<span style=\"color: #27ae60;\">✓</span>")
                                 : QStringLiteral("<span style=\"color: #e74c3c;\">✗</span>");
    // The log line is appended as HTML for the coloured mark, so the DN and the message are
    // escaped first. Line breaks become spaces to keep one line per entry.
    const QString line = QStringLiteral("%1: %2").arg(dn, message).toHtmlEscaped().replace(u'\n', u' ');
    log_text->append(mark + QStringLiteral(" ") + line);

    // The list follows: a deleted entry leaves it (hidden: removing rows one by one from a long
    // list would take longer than the run), a moved one takes its new DN, a failed one is marked
    // with the reason. The next run takes what the list then holds.
    QListWidgetItem* item = m_items.value(dn);
    if (!item)
        return;
    if (success && m_operation == OPERATION_DELETE) {
        // The row is dropped from the lookup and hidden, so _listed_dns() leaves it out and the
        // next run does not try to delete it again.
        m_items.remove(dn);
        item->setHidden(true);
        --m_listed;
        _update_count();
        return;
    }
    QString shown_dn = dn;
    if (success && m_operation == OPERATION_MOVE) {
        // Same rule as in apply(): cn=a,ou=people,dc=org moved to ou=archiv,dc=org becomes
        // cn=a,ou=archiv,dc=org. The lookup key and the stored DN change together, so a later run
        // finds the row under the DN it was given.
        shown_dn = first_rdn(dn) + QLatin1Char(',') + m_parameters.target_dn;
        m_items.remove(dn);
        m_items.insert(shown_dn, item);
        item->setData(Qt::UserRole, shown_dn);
    }
    const QString reason = QString(message).replace(u'\n', u' ');
    // The success values also undo the mark, tooltip and colour left by an earlier failure when
    // the entry succeeds on another try. The row shows the reason on one line, the tooltip the
    // message with its line breaks.
    item->setText(success ? shown_dn : QStringLiteral("✗ %1 — %2").arg(shown_dn, reason));
    item->setToolTip(success ? QString() : message);
    item->setForeground(success ? palette().text() : QBrush(QColor(QStringLiteral("#e74c3c"))));
}

// Closes the run: takes over the remaining DNs, releases the worker, tells the user the result and
// then carries out a close requested meanwhile. The worker goes first, because a continuation sets
// a new one.
void BulkOperationsDialog::_on_finished(bool success, const QString& summary) {
    m_dns = _listed_dns();
    if (m_worker) {
        // This slot runs inside a signal of the worker, so the worker may not be deleted right
        // here; deleteLater() waits until control is back in the event loop.
        m_worker->deleteLater();
        m_worker = nullptr;
    }
    _set_running(false);
    // The count alone is not enough. If the connection breaks at the last entry, that entry has
    // been reported too and m_processed equals m_run_size, so m_lost has to be checked as well.
    const bool stopped = m_lost || m_processed < m_run_size;
    status_label->setText(stopped ? QStringLiteral("Abgebrochen") : QStringLiteral("Fertig"));
    // Continuing is offered only if the user has neither cancelled nor closed the dialog;
    // otherwise the loss is reported like a broken-off run. If the offer leads to a new run, the
    // return skips the closing step below. A refusal needs no further message, as the question
    // already contained the summary.
    if (m_lost && m_close_result < 0 && !m_stop_requested) {
        if (_offer_to_continue(summary))
            return;
    } else if (stopped)
        prompts().warning(this, QStringLiteral("Bulk-Operation abgebrochen"), summary);
    else if (success)
        prompts().information(this, QStringLiteral("Bulk-Operation abgeschlossen"), summary);
    else
        prompts().warning(this, QStringLiteral("Bulk-Operation mit Fehlern"), summary);
    // Negative means no close is pending, since QDialog uses 0 and 1 for rejected and accepted.
    // The value is reset before closing, so it does not carry over if the dialog is shown again.
    if (m_close_result >= 0) {
        const int result = m_close_result;
        m_close_result = -1;
        QDialog::done(result);
    }
}

// Returns true if a new run was started, false if the user declined or nothing was left to do.
bool BulkOperationsDialog::_offer_to_continue(const QString& summary) {
    // A copy is needed: m_lost is cleared on the next line and again in _start(), which is still
    // reading the remaining list at that point.
    const LostConnection lost = *m_lost;
    m_lost.reset();
    // Happens when the connection broke at the last entry and its change is unconfirmed: it counts
    // as handled, so there is nothing to continue with.
    if (lost.remaining.isEmpty()) {
        prompts().warning(this, QStringLiteral("Verbindung verloren"), summary);
        return false;
    }
    const auto answer = prompts().question(
        this, QStringLiteral("Verbindung verloren"),
        QStringLiteral("%1\n\nNeu verbinden und mit den %2 verbleibenden Einträgen fortfahren?")
            .arg(summary)
            .arg(lost.remaining.size()),
        QMessageBox::Yes | QMessageBox::No, QMessageBox::No);
    if (answer != QMessageBox::Yes)
        return false;
    log_text->append(QStringLiteral("— Fortsetzung nach Verbindungsverlust —"));
    // The first request of the new run opens a new connection before it is sent.
    _start(m_operation, m_parameters, lost.remaining, true);
    return true;
}

// Asks the running worker to stop and does not wait for it. Repeated calls do nothing, and the
// controls stay locked until _on_finished() runs.
void BulkOperationsDialog::_request_stop() {
    if (!m_worker || m_stop_requested)
        return;
    m_stop_requested = true;
    m_worker->stop();
    status_label->setText(QStringLiteral("Wird abgebrochen..."));
}

// During a run this button stops it and leaves the dialog open; without one it closes the dialog.
void BulkOperationsDialog::cancel_operation() {
    if (m_worker) {
        _request_stop();
        return;
    }
    reject();
}

// accept(), reject() and the Escape key all arrive here, so a close during a run is deferred
// whichever way it was asked for.
void BulkOperationsDialog::done(int result) {
    if (m_worker) {
        // Closed during a run: the run ends after the entry in hand, then the dialog closes.
        m_close_result = result;
        // If the dialog is closed again while the run is stopping, the stop request has no further
        // effect, but the latest result replaces the earlier one.
        _request_stop();
        return;
    }
    QDialog::done(result);
}
