/*
 * Shows the audit log as a filterable table and undoes chosen changes in the directory. The filter
 * widgets feed load_entries(), which replaces the model's entries; the table, the details pane,
 * the CSV export and the undo commands then work on those loaded entries. Undoing runs through
 * _undo(): a background job builds and checks a plan, ReversalDialog previews it and asks for
 * confirmation, and a second job sends it. The log is reloaded afterwards, because the run may
 * have changed it.
 */
#include "ui/audit_log.h"

#include "stores/audit_reversal.h"
#include "ui/busy_wait.h"
#include "ui/csv_export.h"
#include "ui/failure.h"
#include "ui/prompts.h"
#include "utils/error.h"

#include <QCheckBox>
#include <QColor>
#include <QComboBox>
#include <QDateEdit>
#include <QDialogButtonBox>
#include <QElapsedTimer>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QLoggingCategory>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSplitter>
#include <QTableView>
#include <QTextEdit>
#include <QVBoxLayout>

#include <nlohmann/json.hpp>

namespace {
Q_LOGGING_CATEGORY(lc_audit_log, "ui.audit_log")

} // namespace

// --- AuditLogModel ---

void AuditLogModel::set_entries(QList<AuditEntry> entries) {
    // The reset makes attached views drop their indexes and selection, which would otherwise point
    // into the old list. It also emits modelReset, which the dialog uses to refresh the details
    // pane. References obtained from the old entries are invalid after this call.
    beginResetModel();
    m_entries = std::move(entries);
    endResetModel();
}

int AuditLogModel::rowCount(const QModelIndex& parent) const {
    // A table has no child rows, so a valid parent yields 0; only the invisible root has the
    // entries below it.
    return parent.isValid() ? 0 : int(m_entries.size());
}

int AuditLogModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : int(HEADERS.size());
}

QString AuditLogModel::display_time(const AuditEntry& entry) {
    return AuditEntry::shown_time(entry.timestamp);
}

QString AuditLogModel::display_operation(const AuditEntry& entry) {
    // The bullet stays for an operation none of the branches knows. The rename test must come
    // before the plain "move": the filter lists both under that stored value, so in the opposite
    // order a rename would get the parcel icon.
    QString icon = QStringLiteral("•");
    if (entry.operation == u"add")
        icon = QStringLiteral("➕");
    else if (entry.operation == u"modify")
        icon = QStringLiteral("✏️");
    else if (entry.operation == u"delete")
        icon = QStringLiteral("🗑️");
    else if (entry.is_rename())
        icon = QStringLiteral("🏷️");
    else if (entry.operation == u"move")
        icon = QStringLiteral("📦");
    else if (entry.operation == u"password")
        icon = QStringLiteral("🔑");
    return icon + u' ' + entry.operation_label();
}

QVariant AuditLogModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= m_entries.size())
        return {};
    const AuditEntry& entry = m_entries.at(index.row());
    if (role == Qt::DisplayRole) {
        switch (index.column()) {
        case 0:
            return display_time(entry);
        case 1:
            return display_operation(entry);
        case 2:
            return entry.dn;
        case 3:
            return entry.user.isEmpty() ? QStringLiteral("-") : entry.user;
        case 4:
            // Failure is decided first, so a failed record reads "Fehler" whatever its reversed_by
            // holds. A successful one that was undone later keeps its OK, with a note added, and
            // also stays green in the ForegroundRole branch, which looks at success alone.
            if (!entry.success)
                return QStringLiteral("❌ Fehler");
            return entry.reversed_by.isEmpty() ? QStringLiteral("✅ OK")
                                               : QStringLiteral("✅ OK (rückgängig gemacht)");
        default:
            return {};
        }
    }
    // The DN column stretches to the space that is left, so a long DN may be cut off there; the
    // tooltip gives it in full.
    if (role == Qt::ToolTipRole && index.column() == 2)
        return entry.dn;
    if (role == Qt::ForegroundRole && index.column() == 4)
        return QColor(entry.success ? QStringLiteral("#27ae60") : QStringLiteral("#e74c3c"));
    return {};
}

QVariant AuditLogModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation == Qt::Horizontal && role == Qt::DisplayRole)
        return HEADERS.value(section);
    return QAbstractTableModel::headerData(section, orientation, role);
}

// --- AuditLogDialog ---

AuditLogDialog::AuditLogDialog(QWidget* parent, const QString& dn_filter, std::shared_ptr<LDAPClient> client)
    : QDialog(parent), m_entry_history(!dn_filter.isEmpty()), m_model(new AuditLogModel(this)),
      m_client(std::move(client)) {
    setWindowTitle(QStringLiteral("Änderungsprotokoll"));
    setMinimumSize(900, 600);
    auto* layout = new QVBoxLayout(this);

    auto* filter_group = new QGroupBox(QStringLiteral("Filter"), this);
    auto* filter_row = new QHBoxLayout(filter_group);
    // The history of an entry matches that entry (and, when asked, its subtree), not every DN that
    // happens to contain its DN as text.
    filter_row->addWidget(
        new QLabel(m_entry_history ? QStringLiteral("DN:") : QStringLiteral("DN enthält:"), filter_group));
    dn_filter_edit = new QLineEdit(dn_filter, filter_group);
    dn_filter_edit->setObjectName(QStringLiteral("dn_filter_edit"));
    dn_filter_edit->setPlaceholderText(QStringLiteral("z.B. uid=admin"));
    filter_row->addWidget(dn_filter_edit, 1);
    // The check box exists only when the dialog was opened for one entry. In the general log
    // subtree_check is not created here, so code that reads it must test m_entry_history first, as
    // load_entries() does. Toggling it reloads at once, whereas changes to the other filters wait
    // for the filter button.
    if (m_entry_history) {
        subtree_check = new QCheckBox(QStringLiteral("Untereinträge einbeziehen"), filter_group);
        subtree_check->setObjectName(QStringLiteral("subtree_check"));
        subtree_check->setToolTip(
            QStringLiteral("Auch die Änderungen aller Einträge unterhalb dieses DN zeigen"));
        filter_row->addWidget(subtree_check);
        connect(subtree_check, &QCheckBox::toggled, this, &AuditLogDialog::load_entries);
    }
    filter_row->addWidget(new QLabel(QStringLiteral("Operation:"), filter_group));
    operation_combo = new QComboBox(filter_group);
    operation_combo->setObjectName(QStringLiteral("operation_combo"));
    // German words; the file keeps the stored values.
    operation_combo->addItem(QStringLiteral("Alle"), QString());
    // The second argument is the item's data, which load_entries() passes to the store as the
    // operation. The visible words can be changed freely, but the data must stay equal to the
    // stored values or the filter finds nothing.
    operation_combo->addItem(QStringLiteral("Angelegt"), QStringLiteral("add"));
    operation_combo->addItem(QStringLiteral("Geändert"), QStringLiteral("modify"));
    operation_combo->addItem(QStringLiteral("Gelöscht"), QStringLiteral("delete"));
    operation_combo->addItem(QStringLiteral("Verschoben/Umbenannt"), QStringLiteral("move"));
    operation_combo->addItem(QStringLiteral("Passwort geändert"), QStringLiteral("password"));
    filter_row->addWidget(operation_combo);
    const QDate today = QDate::currentDate();
    filter_row->addWidget(new QLabel(QStringLiteral("Von:"), filter_group));
    // Both end days count, so the default range covers 31 days: opened on 31 March, it starts on 1
    // March.
    from_date = new QDateEdit(today.addDays(-30), filter_group);
    from_date->setObjectName(QStringLiteral("from_date"));
    from_date->setCalendarPopup(true);
    from_date->setDisplayFormat(QStringLiteral("dd.MM.yyyy"));
    filter_row->addWidget(from_date);
    filter_row->addWidget(new QLabel(QStringLiteral("Bis:"), filter_group));
    to_date = new QDateEdit(today, filter_group);
    to_date->setObjectName(QStringLiteral("to_date"));
    to_date->setCalendarPopup(true);
    to_date->setDisplayFormat(QStringLiteral("dd.MM.yyyy"));
    filter_row->addWidget(to_date);
    success_only_check = new QCheckBox(QStringLiteral("Nur erfolgreiche"), filter_group);
    success_only_check->setObjectName(QStringLiteral("success_only_check"));
    filter_row->addWidget(success_only_check);
    filter_button = new QPushButton(QStringLiteral("🔍 Filtern"), filter_group);
    filter_button->setObjectName(QStringLiteral("filter_button"));
    connect(filter_button, &QPushButton::clicked, this, &AuditLogDialog::load_entries);
    filter_row->addWidget(filter_button);
    layout->addWidget(filter_group);

    auto* splitter = new QSplitter(Qt::Vertical, this);
    table = new QTableView(splitter);
    table->setObjectName(QStringLiteral("audit_table"));
    table->setModel(m_model);
    table->setSelectionBehavior(QAbstractItemView::SelectRows);
    // Several rows can be selected, together or apart, because undo_selected() takes the whole
    // selection and not just the current row.
    table->setSelectionMode(QAbstractItemView::ExtendedSelection);
    table->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(table, &QTableView::customContextMenuRequested, this, &AuditLogDialog::_show_context_menu);
    table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table->verticalHeader()->setVisible(false);
    // Rows of one line: sizing 1000 rows to their contents would cost more than it shows.
    table->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    QHeaderView* header = table->horizontalHeader();
    for (int column = 0; column < m_model->columnCount(); ++column)
        header->setSectionResizeMode(column, QHeaderView::ResizeToContents);
    // This must follow the loop, which sets every column to fit its contents; the DN column then
    // takes the remaining width instead.
    header->setSectionResizeMode(2, QHeaderView::Stretch);
    auto* details = new QWidget(splitter);
    auto* details_layout = new QVBoxLayout(details);
    details_layout->setContentsMargins(0, 0, 0, 0);
    details_layout->addWidget(new QLabel(QStringLiteral("Details:"), details));
    details_text = new QTextEdit(details);
    details_text->setObjectName(QStringLiteral("details_text"));
    details_text->setReadOnly(true);
    details_text->setMaximumHeight(150);
    details_layout->addWidget(details_text);
    splitter->addWidget(table);
    splitter->addWidget(details);
    splitter->setSizes({400, 150});
    layout->addWidget(splitter, 1);

    stats_label = new QLabel(this);
    stats_label->setObjectName(QStringLiteral("stats_label"));
    layout->addWidget(stats_label);

    auto* buttons = new QHBoxLayout();
    undo_button = new QPushButton(QStringLiteral("↩️ Rückgängig machen..."), this);
    undo_button->setObjectName(QStringLiteral("undo_button"));
    undo_button->setToolTip(QStringLiteral("Die gewählten Änderungen im Verzeichnis rückgängig machen"));
    connect(undo_button, &QPushButton::clicked, this, &AuditLogDialog::undo_selected);
    buttons->addWidget(undo_button);
    export_button = new QPushButton(QStringLiteral("📤 Als CSV exportieren"), this);
    export_button->setObjectName(QStringLiteral("export_button"));
    connect(export_button, &QPushButton::clicked, this, &AuditLogDialog::export_csv);
    csv_style_combo = make_csv_style_combo(QStringLiteral("CSV (Standardformat)"), this);
    buttons->addWidget(csv_style_combo);
    buttons->addWidget(export_button);
    clear_button = new QPushButton(QStringLiteral("🗑️ Log löschen"), this);
    clear_button->setObjectName(QStringLiteral("clear_button"));
    connect(clear_button, &QPushButton::clicked, this, &AuditLogDialog::clear_log);
    buttons->addWidget(clear_button);
    buttons->addStretch();
    auto* close_button = new QPushButton(QStringLiteral("Schließen"), this);
    connect(close_button, &QPushButton::clicked, this, &QDialog::accept);
    buttons->addWidget(close_button);
    layout->addLayout(buttons);

    // The selection model exists only once setModel() has run, and a later setModel() would bring
    // a new one without this connection. The slot ignores the signal's arguments and reads the
    // current index itself, so the next connection can share it.
    connect(table->selectionModel(), &QItemSelectionModel::currentRowChanged, this,
            &AuditLogDialog::_show_details);
    // A selection model clears itself silently when its model is reset, without currentRowChanged.
    // Without this connection the details of an entry from the previous result would stay on
    // screen after a reload.
    connect(m_model, &QAbstractItemModel::modelReset, this, &AuditLogDialog::_show_details);
    connect(table, &QTableView::doubleClicked, this, &AuditLogDialog::_on_double_clicked);
    m_busy = new BusyWait(this);
    // The first load comes last because it reads the filter widgets and writes to the model and
    // stats_label, all of which must exist by now.
    load_entries();
}

void AuditLogDialog::load_entries() {
    AuditLogger& store = get_audit_logger();
    const QString dn = dn_filter_edit->text().trimmed();
    const QString operation = operation_combo->currentData().toString();
    const QDateTime start(from_date->date(), QTime(0, 0));
    // The last millisecond of the day, which the store counts up to its last microsecond.
    const QDateTime end(to_date->date(), QTime(23, 59, 59, 999));
    const bool success_only = success_only_check->isChecked();
    // Two kinds of query: a text search over DNs, or the history of exactly one entry with its
    // subtree on request. An entry history whose DN field has been emptied falls back to the text
    // search, as there is no entry left to match. The order of the test also keeps subtree_check
    // from being used where it was not created.
    if (!m_entry_history || dn.isEmpty())
        m_model->set_entries(store.get_entries(dn, operation, start, end, success_only, QUERY_LIMIT));
    else
        m_model->set_entries(store.get_history(dn, subtree_check->isChecked(), operation, start, end,
                                               success_only, QUERY_LIMIT));
    // The second number is the size of the whole log, not the number of matches: 12 hits in a log
    // of 5000 records read "12 von 5000". The first number cannot show that QUERY_LIMIT cut the
    // result short.
    stats_label->setText(
        QStringLiteral("Angezeigt: %1 von %2 Einträgen").arg(m_model->rowCount()).arg(store.count()));
}

void AuditLogDialog::_show_details() {
    const QModelIndex current = table->selectionModel()->currentIndex();
    // There is no current row after a reload or before the first click; the pane is then emptied
    // rather than left with old text.
    if (!current.isValid() || current.row() >= m_model->rowCount()) {
        details_text->clear();
        return;
    }
    const AuditEntry& entry = m_model->entries().at(current.row());
    QStringList lines;
    lines << QStringLiteral("Zeitstempel: %1").arg(AuditLogModel::display_time(entry));
    lines << QStringLiteral("Operation: %1").arg(entry.operation_label());
    lines << QStringLiteral("DN: %1").arg(entry.dn);
    lines << QStringLiteral("Benutzer: %1")
                 .arg(entry.user.isEmpty() ? QStringLiteral("(nicht bekannt)") : entry.user);
    lines << QStringLiteral("Status: %1")
                 .arg(entry.success ? QStringLiteral("Erfolgreich") : QStringLiteral("Fehlgeschlagen"));
    if (!entry.error_message.isEmpty())
        lines << QStringLiteral("Fehler: %1").arg(entry.error_message);
    if (!entry.reversed_by.isEmpty())
        lines << QStringLiteral("Rückgängig gemacht: %1").arg(AuditEntry::shown_time(entry.reversed_by));
    // Only a record that itself undid another change carries an object here. Missing keys fall
    // back to empty text. Both values go into one arg() call, so a DN that contains something like
    // "%1" is not taken for a placeholder.
    if (const Json reversed = entry.reverses(); reversed.is_object()) {
        AuditEntry original;
        original.timestamp = QString::fromStdString(reversed.value("timestamp", ""));
        original.dn = QString::fromStdString(reversed.value("dn", ""));
        lines << QStringLiteral("Macht rückgängig: Änderung vom %1 an %2")
                     .arg(AuditEntry::shown_time(original.timestamp), original.dn);
    }
    lines << QString() << QStringLiteral("Änderungen:");
    const QString details = entry.format_details();
    lines << (details.isEmpty() ? QStringLiteral("(keine Details)") : details);
    details_text->setPlainText(lines.join(u'\n'));
}

void AuditLogDialog::_on_double_clicked(const QModelIndex& index) {
    if (!index.isValid() || index.row() >= m_model->rowCount())
        return;
    const QString dn = m_model->entries().at(index.row()).dn;
    // The signal only passes the DN on; the dialog stays open, and whoever is connected decides
    // how to show the entry.
    if (!dn.isEmpty())
        emit navigate_to_dn(dn);
}

void AuditLogDialog::export_csv() {
    const QString path = ask_export_path(this, QStringLiteral("Audit-Log exportieren"),
                                         dated_csv_name(QStringLiteral("Änderungsprotokoll")),
                                         QStringLiteral("CSV-Dateien (*.csv);;Alle Dateien (*)"));
    if (path.isEmpty())
        return;
    try {
        // Exports the entries as loaded, with the filter and row limit of the last query. Neither
        // the selection nor a filter edited since then has any influence. Success is reported only
        // after the export has returned without an exception.
        get_audit_logger().export_csv(path, m_model->entries(), csv_style(csv_style_combo));
        prompts().information(this, QStringLiteral("Export erfolgreich"),
                              QStringLiteral("Audit-Log exportiert:\n%1").arg(path));
    } catch (const AuditLogError& error) {
        qCWarning(lc_audit_log).noquote()
            << QStringLiteral("Fehler beim Exportieren: %1").arg(error.message());
        prompts().critical(this, QStringLiteral("Fehler"),
                           QStringLiteral("Fehler beim Exportieren:\n%1").arg(error.message()));
    }
}

void AuditLogDialog::clear_log() {
    // "Nein" is the default button, so pressing Enter by habit does not delete anything. The
    // deletion ignores the filter: the whole log goes, not just the rows shown.
    const auto answer =
        prompts().question(this, QStringLiteral("Log löschen"),
                           QStringLiteral("Möchten Sie das gesamte Änderungsprotokoll wirklich löschen?\n\n"
                                          "Diese Aktion kann nicht rückgängig gemacht werden."),
                           QMessageBox::Yes | QMessageBox::No, QMessageBox::No);
    if (answer != QMessageBox::Yes)
        return;
    get_audit_logger().clear();
    load_entries();
}

QList<AuditEntry> AuditLogDialog::_selected_entries() const {
    // Returns copies, so the result stays valid when the model is reloaded while an undo is under
    // way.
    QList<AuditEntry> selected;
    const QModelIndexList rows = table->selectionModel()->selectedRows();
    for (const QModelIndex& row : rows)
        if (row.row() < m_model->rowCount())
            selected.append(m_model->entries().at(row.row()));
    return selected;
}

void AuditLogDialog::_show_context_menu(const QPoint& position) {
    const QModelIndex index = table->indexAt(position);
    if (!index.isValid())
        return;
    // A click outside the selection moves the selection to that row, so the menu acts on what was
    // clicked. A click inside it leaves it alone; otherwise opening the menu would reduce a
    // selection of several rows to one.
    if (!table->selectionModel()->isRowSelected(index.row(), {}))
        table->selectRow(index.row());
    QMenu menu(this);
    menu.addAction(QStringLiteral("Rückgängig machen..."), this, &AuditLogDialog::undo_selected);
    const QString run = m_model->entries().at(index.row()).run();
    // The run command appears only for a record that belongs to a run. It may reach records that
    // the current filter hides, since undo_run() fetches them from the store by run and not from
    // the table.
    if (!run.isEmpty())
        menu.addAction(QStringLiteral("Ganzen Lauf rückgängig machen..."), this, &AuditLogDialog::undo_run);
    menu.exec(table->viewport()->mapToGlobal(position));
}

void AuditLogDialog::undo_selected() {
    QList<AuditEntry> records = _selected_entries();
    if (records.isEmpty()) {
        prompts().information(
            this, QStringLiteral("Rückgängig machen"),
            QStringLiteral("Bitte wählen Sie die Änderungen aus, die rückgängig gemacht werden sollen."));
        return;
    }
    // The lambda owns its copy of the records, because _undo() calls it later from a background
    // job, when the table may no longer hold them. undo_run() passes a query in the same form, so
    // both share one path.
    _undo([records] { return records; });
}

void AuditLogDialog::undo_run() {
    const QModelIndex current = table->selectionModel()->currentIndex();
    if (!current.isValid() || current.row() >= m_model->rowCount())
        return;
    const QString run = m_model->entries().at(current.row()).run();
    if (!run.isEmpty())
        _undo([run] { return get_audit_logger().get_run(run); });
}

void AuditLogDialog::_undo(const std::function<QList<AuditEntry>()>& records) {
    const QString title = QStringLiteral("Rückgängig machen");
    // A run may hold thousands of records: gathering them, too, happens in the background.
    struct Prepared {
        ReversalPlan plan;
        bool checked = false;
        QString preview;
        QString overwrite_preview;
    };
    // Stays empty when the wait ends without a result and without an exception; the method then
    // returns without a message.
    std::optional<Prepared> prepared;
    try {
        BusyWait* busy = m_busy;
        // The job captures a copy of the shared client pointer, which keeps the client alive while
        // it works, and a plain copy of m_busy, so it needs no access to the dialog itself.
        prepared = m_busy->call(
            QStringLiteral("Prüfe den aktuellen Stand der Einträge..."),
            [client = m_client, records, busy](const BackgroundTask::Job& job) {
                Prepared result{ReversalPlan(records()), false, {}, {}};
                // Without a connection, or with nothing to send even when overwriting, the plan
                // goes back unchecked and without previews. The code after the job tells these
                // cases apart and gives each its own message.
                if (!client || result.plan.sendable(true) == 0)
                    return result;
                QElapsedTimer shown;
                result.checked = check_reversal(
                    *client, result.plan, job.stop_token(), [&job, &shown, busy](int done, int total) {
                        // Limits progress texts to about ten a second. The first call passes
                        // because the timer has not started, and the last because done equals
                        // total. With 50 entries at 10 ms each, roughly entries 1, 11, 21, 31, 41
                        // and 50 are shown.
                        if (shown.isValid() && shown.elapsed() < 100 && done < total)
                            return;
                        shown.start();
                        busy->report(job, QStringLiteral("Prüfe Eintrag %1 von %2...").arg(done).arg(total));
                    });
                const ReversalPlan& plan = result.plan;
                // Both previews are rendered here in the background, so ticking the box in the
                // dialog merely swaps finished texts. When overwriting adds nothing, the first
                // text is reused instead of being rendered again.
                result.preview = plan.ldif(false, ReversalDialog::PREVIEW_LINES);
                // Overwriting sends more, or the same.
                result.overwrite_preview = plan.sendable(true) > plan.sendable(false)
                                               ? plan.ldif(true, ReversalDialog::PREVIEW_LINES)
                                               : result.preview;
                return result;
            });
    } catch (const std::exception& error) {
        report_failure(this,
                       QStringLiteral("Fehler beim Prüfen der Einträge:\n%1").arg(error_message(error)));
        return;
    }
    if (!prepared)
        return;
    // This refers into prepared, which must outlive every use below; the second job takes a full
    // copy of the plan through its capture.
    const ReversalPlan& ready = prepared->plan;
    if (ready.sendable(true) == 0) {
        // Said before anything is sent.
        QStringList lines = ready.problems();
        constexpr int SHOWN = 20;
        // The right-hand side is computed before the assignment, so size() still gives the full
        // count: 25 problems become 20 lines and "... und 5 weitere".
        if (lines.size() > SHOWN)
            lines = lines.mid(0, SHOWN) << QStringLiteral("... und %1 weitere").arg(lines.size() - SHOWN);
        prompts().information(
            this, title,
            QStringLiteral("Die gewählten Änderungen können nicht rückgängig gemacht werden:\n\n%1")
                .arg(lines.join(u'\n')));
        return;
    }
    // Reached only with a plan that has something to send. Problems found in the records
    // themselves are thus reported even without a connection, and the second job can rely on a
    // client being there.
    if (!m_client) {
        prompts().warning(this, title,
                          QStringLiteral("Zum Rückgängigmachen muss eine Verbindung zum Server bestehen."));
        return;
    }
    // Here a client exists and there was something to check, so false comes from check_reversal()
    // itself. An incomplete check must not lead to the confirmation, which would show a state that
    // was never fully compared.
    if (!prepared->checked)
        return;

    ReversalDialog confirm(this, ready, prepared->preview, prepared->overwrite_preview);
    if (prompts().run_dialog(confirm) != QDialog::Accepted)
        return;
    const bool overwrite = confirm.overwrite();

    std::optional<ReversalOutcome> outcome;
    try {
        BusyWait* busy = m_busy;
        outcome = m_busy->call(
            QStringLiteral("Mache Änderungen rückgängig..."),
            [client = m_client, ready, overwrite, busy](const BackgroundTask::Job& job) {
                QElapsedTimer shown;
                return apply_reversal(*client, ready, overwrite, job.stop_token(),
                                      [&job, &shown, busy](int done, int total, const QString& dn) {
                                          if (shown.isValid() && shown.elapsed() < 100)
                                              return;
                                          shown.start();
                                          // Adding 1 turns the count into a position, so 0 of 5
                                          // reads "1 von 5". The DN is inserted last, so percent
                                          // signs in it cannot be mistaken for the placeholders of
                                          // the numbers.
                                          busy->report(job, QStringLiteral("Mache rückgängig (%1 von %2): %3")
                                                                .arg(done + 1)
                                                                .arg(total)
                                                                .arg(dn));
                                      });
            },
            BusyWait::Cancel::BetweenSteps);
    } catch (const std::exception& error) {
        report_failure(this, QStringLiteral("Fehler beim Rückgängigmachen:\n%1").arg(error_message(error)));
    }
    // Runs after a failure or a cancelled wait too: some changes may already have been sent by
    // then, and the table should show what the log says about them. Only the summary needs an
    // outcome.
    load_entries();
    if (!outcome)
        return;
    if (outcome->success())
        prompts().information(this, title, outcome->summary());
    else
        prompts().warning(this, title, outcome->summary());
}

// --- ReversalDialog ---

ReversalDialog::ReversalDialog(QWidget* parent, const ReversalPlan& plan, QString preview,
                               QString overwrite_preview)
    : QDialog(parent), m_plan(plan), m_preview(std::move(preview)),
      m_overwrite_preview(std::move(overwrite_preview)) {
    setObjectName(QStringLiteral("reversal_dialog"));
    setWindowTitle(QStringLiteral("Änderungen rückgängig machen"));
    setMinimumSize(750, 550);
    auto* layout = new QVBoxLayout(this);
    summary_label = new QLabel(this);
    summary_label->setObjectName(QStringLiteral("summary_label"));
    summary_label->setWordWrap(true);
    layout->addWidget(summary_label);
    layout->addWidget(
        new QLabel(QStringLiteral("Wird in dieser Reihenfolge gesendet (neueste Änderung zuerst):"), this));
    ldif_preview = new QPlainTextEdit(this);
    ldif_preview->setObjectName(QStringLiteral("ldif_preview"));
    ldif_preview->setReadOnly(true);
    ldif_preview->setLineWrapMode(QPlainTextEdit::NoWrap);
    layout->addWidget(ldif_preview, 3);
    // Problems do not block the dialog: the changes that can be sent are still offered, and the
    // rest are listed here. Without problems, both the heading and the box are hidden.
    const QStringList problems = plan.problems();
    auto* problems_label = new QLabel(QStringLiteral("Nicht wie gewünscht rückgängig zu machen:"), this);
    layout->addWidget(problems_label);
    problems_text = new QPlainTextEdit(problems.join(u'\n'), this);
    problems_text->setObjectName(QStringLiteral("problems_text"));
    problems_text->setReadOnly(true);
    layout->addWidget(problems_text, 1);
    problems_label->setVisible(!problems.isEmpty());
    problems_text->setVisible(!problems.isEmpty());
    overwrite_check = new QCheckBox(
        QStringLiteral("Konflikte überschreiben (seither gemachte Änderungen gehen verloren)"), this);
    overwrite_check->setObjectName(QStringLiteral("overwrite_check"));
    // Offered only when overwriting would send more. If 3 of 5 changes can go without it and all 5
    // with it, the box appears; if both counts are 3, it stays hidden and unchecked.
    overwrite_check->setVisible(plan.sendable(true) > plan.sendable(false));
    connect(overwrite_check, &QCheckBox::toggled, this, &ReversalDialog::_update);
    layout->addWidget(overwrite_check);

    auto* buttons = new QDialogButtonBox(this);
    yes_button = buttons->addButton(QStringLiteral("Ja"), QDialogButtonBox::YesRole);
    yes_button->setObjectName(QStringLiteral("yes_button"));
    no_button = buttons->addButton(QStringLiteral("Nein"), QDialogButtonBox::NoRole);
    no_button->setObjectName(QStringLiteral("no_button"));
    connect(yes_button, &QPushButton::clicked, this, &QDialog::accept);
    connect(no_button, &QPushButton::clicked, this, &QDialog::reject);
    layout->addWidget(buttons);
    // Enter confirms only when every entry stands as its record left it.
    const bool conflicts = plan.has_conflicts();
    // Both properties are set on both buttons, because push buttons in a dialog are auto-default
    // from the start and one that gains focus would otherwise take over Enter.
    yes_button->setAutoDefault(!conflicts);
    yes_button->setDefault(!conflicts);
    no_button->setAutoDefault(conflicts);
    no_button->setDefault(conflicts);
    // Fills the summary and preview for the unchecked state, since the toggled signal has not
    // fired yet.
    _update();
}

bool ReversalDialog::overwrite() const {
    return overwrite_check->isVisible() && overwrite_check->isChecked();
}

void ReversalDialog::_update() {
    const bool overwriting = overwrite_check->isChecked();
    // The number depends on the check box, so the summary, the preview and the "Ja" button are
    // updated together here and always describe the same mode.
    const int count = m_plan.sendable(overwriting);
    QString text =
        QStringLiteral("%1 von %2 gewählten Änderungen werden rückgängig gemacht. Möchten Sie fortfahren?")
            .arg(count)
            .arg(m_plan.items.size());
    if (m_plan.has_conflicts())
        text += QStringLiteral(
            "\n\nAchtung: Einige Einträge wurden seit der Änderung erneut geändert, gelöscht oder "
            "verschoben (siehe unten).");
    summary_label->setText(text);
    ldif_preview->setPlainText(overwriting ? m_overwrite_preview : m_preview);
    // When every change conflicts, the count may be 0 without overwriting and 3 with it: "Ja" is
    // then disabled at first and becomes available once the box is ticked.
    yes_button->setEnabled(count > 0);
}
