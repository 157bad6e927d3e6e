/*
 * Reads the user accounts below a base DN in a background task and shows them in a table with
 * counts, a status and text filter, bulk locking and CSV export. load_accounts() builds the whole
 * record list inside the task and posts it to _on_loaded(), which hands it to AccountTableModel.
 * That one list feeds the counts, the filter proxy behind the table and the export, so they agree
 * after each load. Lock changes go to the server, not to the list, and are followed by a new load.
 * Closing the dialog passes through done(), which ends a running read.
 */
#include "ui/account_status_dialog.h"

#include "ldap/account_rules.h"
#include "ldap/client.h"
#include "ldap/paged_read.h"
#include "ldap/read_failure.h"
#include "ui/busy_wait.h"
#include "ui/csv_export.h"
#include "ui/prompts.h"
#include "utils/background_task.h"
#include "utils/safe_file.h"

#include <QComboBox>
#include <QFile>
#include <QFrame>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QLabel>
#include <QLineEdit>
#include <QLoggingCategory>
#include <QProgressBar>
#include <QPushButton>
#include <QTableView>
#include <QTimer>
#include <QVBoxLayout>

namespace {
Q_LOGGING_CATEGORY(lc_account_status_dialog, "ui.account_status")

enum Column { STATUS, UID, NAME, EMAIL, PWD_AGE, EXPIRE, LOCKED_SINCE, COLUMN_COUNT };

// Takes the status key of the record, not the German text shown in the cell. A key without a case
// here gets white, which stays readable because data() sets black text for this column.
QColor status_colour(const QString& status) {
    if (status == QLatin1String("active"))
        return QColor(QStringLiteral("#d4edda"));
    if (status == QLatin1String("locked"))
        return QColor(QStringLiteral("#f8d7da"));
    if (status == QLatin1String("expired"))
        return QColor(QStringLiteral("#fff3cd"));
    if (status == QLatin1String("expiring"))
        return QColor(QStringLiteral("#e2d6f3"));
    return QColor(Qt::white);
}

} // namespace

// ---------------------------------------------------------------------------------------------
// AccountTableModel

void AccountTableModel::set_accounts(QList<AccountRecord> accounts) {
    // The reset brackets the swap because the row count and all contents change together. The
    // proxy and the view drop their old indexes here, and the selection goes with them.
    beginResetModel();
    m_accounts = std::move(accounts);
    endResetModel();
}

// The table is flat: a valid parent is a cell, and cells have no children. Returning the account
// count for it would make the model look like an endless tree.
int AccountTableModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : int(m_accounts.size());
}

int AccountTableModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : COLUMN_COUNT;
}

QVariant AccountTableModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= m_accounts.size())
        return {};
    const AccountRecord& account = m_accounts.at(index.row());
    // Answered before the column is looked at, so each cell of a row gives the DN of its account.
    // The DN has no column of its own.
    if (role == DN_ROLE)
        return account.dn;
    // The proxy sorts by the display role unless told otherwise, so these values decide the order
    // after a click on a header as well as the text in the cell.
    if (role == Qt::DisplayRole) {
        switch (index.column()) {
        case STATUS:
            return account.status_text;
        case UID:
            return account.uid;
        case NAME:
            return account.name;
        case EMAIL:
            return account.email;
        case PWD_AGE:
            return account.pwd_age;
        case EXPIRE:
            return account.expire_date;
        case LOCKED_SINCE:
            return account.locked_since;
        default:
            return {};
        }
    }
    if (index.column() == STATUS) {
        if (role == Qt::BackgroundRole)
            return status_colour(account.status);
        // The light status colours need dark text in the dark theme too.
        if (role == Qt::ForegroundRole)
            return QColor(Qt::black);
    }
    return {};
}

QVariant AccountTableModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole)
        return {};
    // The texts must stand in the order of the Column enum. A new column needs an enumerator
    // before COLUMN_COUNT, a case in data() and a text at the same position here; value() gives an
    // empty header for a section past the end.
    static const QStringList headers{QStringLiteral("Status"),         QStringLiteral("UID"),
                                     QStringLiteral("Name"),           QStringLiteral("E-Mail"),
                                     QStringLiteral("Passwort-Alter"), QStringLiteral("Ablaufdatum"),
                                     QStringLiteral("Gesperrt seit")};
    return headers.value(section);
}

// ---------------------------------------------------------------------------------------------
// AccountFilterModel

void AccountFilterModel::set_filter(const QString& status, const QString& text) {
    // Both values are stored before the single invalidateFilter(), so the rows are tested once and
    // never against a new status with an old search text.
    m_status = status;
    m_text = text;
    invalidateFilter();
}

// The test works on the whole record, not on cell texts, and is the same one filtered_accounts()
// uses. source_row counts in load order, whatever the table is sorted by. The cast needs an
// AccountTableModel as source, which the dialog's constructor sets.
bool AccountFilterModel::filterAcceptsRow(int source_row, const QModelIndex&) const {
    const auto* model = static_cast<const AccountTableModel*>(sourceModel());
    return account_overview::matches(model->accounts().at(source_row), m_status, m_text);
}

// ---------------------------------------------------------------------------------------------
// AccountStatusDialog

AccountStatusDialog::AccountStatusDialog(QWidget* parent, std::shared_ptr<LDAPClient> client,
                                         const QString& base_dn)
    : QDialog(parent), m_client(std::move(client)), m_base_dn(base_dn), m_model(new AccountTableModel(this)),
      m_filter(new AccountFilterModel(this)), m_task(new BackgroundTask(this)) {
    setWindowTitle(QStringLiteral("Kontostatus-Übersicht"));
    setMinimumSize(900, 600);
    resize(1000, 700);
    auto* layout = new QVBoxLayout(this);

    auto* stats = new QGroupBox(QStringLiteral("Statistik"));
    auto* stats_layout = new QHBoxLayout(stats);
    total_value = _stat_box(QStringLiteral("Gesamt"), QStringLiteral("#3498db"), stats_layout);
    active_value = _stat_box(QStringLiteral("Aktiv"), QStringLiteral("#27ae60"), stats_layout);
    locked_value = _stat_box(QStringLiteral("Gesperrt"), QStringLiteral("#e74c3c"), stats_layout);
    expired_value = _stat_box(QStringLiteral("Abgelaufen"), QStringLiteral("#f39c12"), stats_layout);
    expiring_value = _stat_box(QStringLiteral("Läuft bald ab"), QStringLiteral("#9b59b6"), stats_layout);
    layout->addWidget(stats);

    auto* filter_row = new QHBoxLayout;
    filter_row->addWidget(new QLabel(QStringLiteral("Status:")));
    status_combo = new QComboBox;
    status_combo->setObjectName(QStringLiteral("status_combo"));
    // The entries after "Alle" must keep the order of account_overview::STATUSES, because the
    // chosen index less one picks the status key from that list.
    status_combo->addItems({QStringLiteral("Alle"), QStringLiteral("Aktiv"), QStringLiteral("Gesperrt"),
                            QStringLiteral("Abgelaufen"), QStringLiteral("Läuft in 30 Tagen ab")});
    filter_row->addWidget(status_combo);
    filter_row->addSpacing(20);
    filter_row->addWidget(new QLabel(QStringLiteral("Suche:")));
    search_edit = new QLineEdit;
    search_edit->setObjectName(QStringLiteral("search_edit"));
    search_edit->setPlaceholderText(QStringLiteral("Name oder UID eingeben..."));
    filter_row->addWidget(search_edit, 1);
    refresh_button = new QPushButton(QStringLiteral("🔄 Aktualisieren"));
    filter_row->addWidget(refresh_button);
    layout->addLayout(filter_row);

    progress_bar = new QProgressBar;
    // A range of 0 to 0 makes the bar a busy indicator without a percentage; the number of
    // accounts is not known until the last page has been read.
    progress_bar->setRange(0, 0);
    progress_bar->setVisible(false);
    layout->addWidget(progress_bar);
    limit_label = new QLabel;
    limit_label->setObjectName(QStringLiteral("limit_label"));
    limit_label->setWordWrap(true);
    limit_label->setVisible(false);
    layout->addWidget(limit_label);

    // The table sees only the proxy, so its row numbers are those after filtering and sorting.
    // They must not be used as positions in m_model->accounts().
    m_filter->setSourceModel(m_model);
    table = new QTableView;
    table->setObjectName(QStringLiteral("account_table"));
    table->setModel(m_filter);
    table->setSelectionBehavior(QAbstractItemView::SelectRows);
    table->setSelectionMode(QAbstractItemView::ExtendedSelection);
    table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table->setAlternatingRowColors(true);
    // Enabling sorting sorts at once by the header's current section, so the reset to column -1
    // has to come after it.
    table->setSortingEnabled(true);
    table->sortByColumn(-1, Qt::AscendingOrder); // load order until a header is clicked
    table->verticalHeader()->setVisible(false);
    QHeaderView* header = table->horizontalHeader();
    // NAME gets the same mode as the others here and is then switched to Stretch, so it takes the
    // width the other columns leave.
    for (int column = 0; column < COLUMN_COUNT; ++column)
        header->setSectionResizeMode(column, QHeaderView::ResizeToContents);
    // The status column fits its text ("⚠️ Abgelaufen", "⏰ 30 Tage"), as the others do.
    header->setSectionResizeMode(NAME, QHeaderView::Stretch);
    layout->addWidget(table, 1);

    auto* buttons = new QHBoxLayout;
    auto* lock_button = new QPushButton(QStringLiteral("🔒 Sperren"));
    auto* unlock_button = new QPushButton(QStringLiteral("🔓 Entsperren"));
    auto* export_button = new QPushButton(QStringLiteral("📤 Als CSV exportieren"));
    auto* close_button = new QPushButton(QStringLiteral("Schließen"));
    buttons->addWidget(lock_button);
    buttons->addWidget(unlock_button);
    buttons->addStretch();
    csv_style_combo = make_csv_style_combo(QStringLiteral("CSV (Statusschlüssel, ohne BOM)"));
    buttons->addWidget(csv_style_combo);
    buttons->addWidget(export_button);
    buttons->addWidget(close_button);
    layout->addLayout(buttons);

    // Connected only now that the widgets exist: the first item added to the combo changes its
    // current index, and _apply_filter() would then read search_edit while it is still null.
    connect(status_combo, &QComboBox::currentIndexChanged, this, &AccountStatusDialog::_apply_filter);
    connect(search_edit, &QLineEdit::textChanged, this, &AccountStatusDialog::_apply_filter);
    connect(refresh_button, &QPushButton::clicked, this, &AccountStatusDialog::load_accounts);
    connect(lock_button, &QPushButton::clicked, this, &AccountStatusDialog::lock_selected);
    connect(unlock_button, &QPushButton::clicked, this, &AccountStatusDialog::unlock_selected);
    connect(export_button, &QPushButton::clicked, this, &AccountStatusDialog::export_csv);
    connect(close_button, &QPushButton::clicked, this, &QDialog::reject);
    connect(table, &QTableView::doubleClicked, this, &AccountStatusDialog::_on_double_clicked);

    m_busy = new BusyWait(this);
    m_first_load = new QTimer(this);
    // The first read starts from the event loop 100 ms after construction, so the constructor does
    // not wait for the server. load_accounts() stops this timer, so a load asked for earlier is
    // not followed by a second one.
    m_first_load->setSingleShot(true);
    connect(m_first_load, &QTimer::timeout, this, &AccountStatusDialog::load_accounts);
    m_first_load->start(100);
}

// The task is a child of the dialog and would otherwise be deleted by a base class destructor,
// after the members its posted callbacks use are gone. Deleting it here also takes it off the list
// of children, so it is not deleted twice.
AccountStatusDialog::~AccountStatusDialog() {
    // Stop the read before the widgets go; its results have nowhere to go.
    delete m_task;
    // is_loading(), load_accounts() and done() test this pointer before they use it.
    m_task = nullptr;
}

// Returns only the number label, which _update_statistics() rewrites after each load. The frame
// and the title belong to the group box through its layout and need no pointer.
QLabel* AccountStatusDialog::_stat_box(const QString& title, const QString& colour, QLayout* layout) {
    auto* frame = new QFrame;
    frame->setObjectName(QStringLiteral("stat_box"));
    // QLabel is itself a QFrame, so a rule for plain QFrame would also draw a border around the
    // two labels inside. The object name limits it to the outer frame.
    frame->setStyleSheet(
        QStringLiteral("QFrame#stat_box { border: 2px solid %1; border-radius: 8px; }").arg(colour));
    auto* box_layout = new QVBoxLayout(frame);
    auto* title_label = new QLabel(title);
    title_label->setAlignment(Qt::AlignCenter);
    title_label->setStyleSheet(QStringLiteral("color: %1; font-size: 11px;").arg(colour));
    auto* value_label = new QLabel(QStringLiteral("0"));
    value_label->setAlignment(Qt::AlignCenter);
    value_label->setStyleSheet(QStringLiteral("color: %1; font-size: 24px; font-weight: bold;").arg(colour));
    box_layout->addWidget(title_label);
    box_layout->addWidget(value_label);
    layout->addWidget(frame);
    return value_label;
}

bool AccountStatusDialog::is_loading() const {
    return m_task && m_task->is_running();
}

void AccountStatusDialog::load_accounts() {
    m_first_load->stop();
    // Tested before the bar is shown: without a task no callback would come to hide it again.
    if (!m_client || !m_task)
        return;
    progress_bar->setVisible(true);
    // The job works on its own copies of the client pointer and the base DN and uses the dialog
    // only inside the callbacks it posts. The time is taken once per read, so accounts from the
    // first and the last page are judged against the same moment.
    m_task->start([this, client = m_client, base_dn = m_base_dn](const BackgroundTask::Job& job) {
        try {
            // Each page becomes rows as it arrives; the entries themselves are not kept.
            const QDateTime now = account_rules::now();
            QList<AccountRecord> accounts;
            const PagedCount read = visit_all_pages(
                *client, base_dn, account_overview::SEARCH_FILTER, account_overview::SEARCH_ATTRIBUTES,
                [&](const EntryRecord& entry) {
                    accounts.append(account_overview::account_record(entry, now));
                },
                QStringLiteral("subtree"), job.stop_token());
            // A stopped read is incomplete. It posts nothing, so the table keeps the rows it had.
            if (read.stopped)
                return;
            // A read cut by the size limit is still delivered, with the flag that marks it. The
            // lambda is mutable so that the list can be moved on; in a const lambda the inner
            // std::move would end in a copy.
            job.post([this, accounts = std::move(accounts), cut = read.size_limit_reached]() mutable {
                _on_loaded(std::move(accounts), cut);
            });
        } catch (const std::exception& error) {
            // The text is made here and captured by value, because the exception object ends with
            // this block while the callback may run later.
            const QString text = read_failure_text(error);
            qCCritical(lc_account_status_dialog).noquote()
                << QStringLiteral("Fehler beim Laden der Konten: %1").arg(text);
            job.post([this, text] { _on_load_failed(text); });
        }
    });
}

// The flag and the rows are set before _update_statistics(), which reads both.
void AccountStatusDialog::_on_loaded(QList<AccountRecord> accounts, bool size_limit_reached) {
    progress_bar->setVisible(false);
    m_size_limit_reached = size_limit_reached;
    m_model->set_accounts(std::move(accounts));
    if (size_limit_reached)
        limit_label->setText(
            QStringLiteral("⚠️ Das Größenlimit des Servers wurde erreicht: Es werden nicht alle "
                           "Konten angezeigt, die Zahlen sind Mindestwerte."));
    // Set on each load, so that a complete read after a cut one hides the notice again.
    limit_label->setVisible(size_limit_reached);
    _update_statistics();
    _apply_filter();
}

// The rows and counts of the last successful read stay as they are; only the bar is hidden.
void AccountStatusDialog::_on_load_failed(const QString& error) {
    progress_bar->setVisible(false);
    prompts().warning(this, QStringLiteral("Fehler"), QStringLiteral("Fehler beim Laden: %1").arg(error));
}

// The slots follow the order of account_overview::STATUSES: active, locked, expired, expiring.
// That list may not grow beyond four keys without a larger array. An account with another status
// counts only in the total: with 6 active, 3 locked and 1 other, the total is 10 and the boxes
// show 6, 3, 0 and 0.
void AccountStatusDialog::_update_statistics() {
    qint64 counts[4] = {0, 0, 0, 0};
    for (const AccountRecord& account : m_model->accounts()) {
        const qsizetype index = account_overview::STATUSES.indexOf(account.status);
        if (index >= 0)
            ++counts[index];
    }
    total_value->setText(count_text(m_model->accounts().size(), m_size_limit_reached));
    active_value->setText(count_text(counts[0], m_size_limit_reached));
    locked_value->setText(count_text(counts[1], m_size_limit_reached));
    expired_value->setText(count_text(counts[2], m_size_limit_reached));
    expiring_value->setText(count_text(counts[3], m_size_limit_reached));
}

// Index 0 ("Alle") and -1 (no selection) give an empty status. Index 3 ("Abgelaufen") gives
// STATUSES.value(2).
void AccountStatusDialog::_apply_filter() {
    const int index = status_combo->currentIndex();
    m_filter->set_filter(index > 0 ? account_overview::STATUSES.value(index - 1) : QString(),
                         search_edit->text());
}

// Goes through the model's list instead of the proxy, so the order does not depend on the table's
// sorting. The status must be derived as in _apply_filter(), or the export would hold other rows
// than the table.
QList<AccountRecord> AccountStatusDialog::filtered_accounts() const {
    QList<AccountRecord> result;
    const QString status = status_combo->currentIndex() > 0
                               ? account_overview::STATUSES.value(status_combo->currentIndex() - 1)
                               : QString();
    for (const AccountRecord& account : m_model->accounts())
        if (account_overview::matches(account, status, search_edit->text()))
            result.append(account);
    return result;
}

void AccountStatusDialog::_on_double_clicked(const QModelIndex& index) {
    if (!index.isValid())
        return;
    // The DN is stored before accept(), so a caller finds it as soon as the dialog has closed. It
    // is set nowhere else: after closing without a double click, get_selected_dn() is empty unless
    // an earlier double click set it.
    m_selected_dn = m_filter->index(index.row(), STATUS).data(AccountTableModel::DN_ROLE).toString();
    accept();
}

QStringList AccountStatusDialog::_selected_dns() const {
    QStringList dns;
    // selectedRows() gives one index for each selected row, not one for each cell, so a DN is not
    // listed once per column. The proxy passes DN_ROLE on to the account model.
    for (const QModelIndex& index : table->selectionModel()->selectedRows(STATUS))
        dns.append(index.data(AccountTableModel::DN_ROLE).toString());
    return dns;
}

void AccountStatusDialog::lock_selected() {
    _change_locks(true);
}

void AccountStatusDialog::unlock_selected() {
    _change_locks(false);
}

void AccountStatusDialog::_change_locks(bool lock) {
    // The DNs are copied out first, so later changes to the selection or the rows do not affect
    // which accounts are changed.
    const QStringList dns = _selected_dns();
    if (dns.isEmpty()) {
        prompts().information(this, QStringLiteral("Hinweis"),
                              QStringLiteral("Bitte wählen Sie mindestens ein Konto aus."));
        return;
    }
    const QString action = lock ? QStringLiteral("sperren") : QStringLiteral("entsperren");
    const QString past = lock ? QStringLiteral("gesperrt") : QStringLiteral("entsperrt");
    // "Nein" is the default button, so pressing Enter by habit changes no account.
    if (prompts().question(this, QStringLiteral("Konten %1?").arg(action),
                           QStringLiteral("Möchten Sie %1 Konto(en) %2?").arg(dns.size()).arg(action),
                           QMessageBox::Yes | QMessageBox::No, QMessageBox::No) != QMessageBox::Yes)
        return;
    struct Counts {
        int successes = 0;
        int errors = 0;
    };
    // The job captures this pointer instead of the dialog and so reaches none of its widgets or
    // members.
    BusyWait* busy = m_busy;
    // Stopped between accounts, what is done stays and is counted.
    const std::optional<Counts> counts = m_busy->call(
        lock ? QStringLiteral("Sperre Konten...") : QStringLiteral("Entsperre Konten..."),
        [client = m_client, dns, lock, busy](const BackgroundTask::Job& job) {
            Counts done;
            for (const QString& dn : dns) {
                if (job.stop_requested())
                    break;
                // Reported before the work on the account, hence the 1 added to those finished:
                // after 2 successes and 1 error the text names account 4.
                busy->report(job, QStringLiteral("Konto %1 von %2...")
                                      .arg(done.successes + done.errors + 1)
                                      .arg(dns.size()));
                // The try block is inside the loop, so an exception counts as an error for this
                // account and the next one still gets its turn.
                try {
                    // The entry is read again because the changes depend on its current
                    // attributes, which may differ from those at the time the table was loaded.
                    const std::optional<EntryRecord> entry = client->get_entry(dn);
                    if (!entry) {
                        qCCritical(lc_account_status_dialog).noquote()
                            << QStringLiteral("Fehler bei %1: Eintrag nicht gefunden").arg(dn);
                        ++done.errors;
                        continue;
                    }
                    const QList<Change> changes = lock ? account_rules::lock_changes(entry->attributes)
                                                       : account_rules::unlock_changes(entry->attributes);
                    // With nothing to change, modify_entry() is not called and the account counts
                    // as a success.
                    if (changes.isEmpty() || client->modify_entry(ChangeSet{dn, changes}).ok())
                        ++done.successes;
                    else
                        ++done.errors;
                } catch (const std::exception& error) {
                    qCCritical(lc_account_status_dialog).noquote()
                        << QStringLiteral("Fehler bei %1: %2").arg(dn, QString::fromUtf8(error.what()));
                    ++done.errors;
                }
            }
            return done;
        },
        BusyWait::Cancel::BetweenSteps);
    if (!counts)
        return;
    const int successes = counts->successes;
    const int errors = counts->errors;
    // After a stop the two numbers add up to less than the selection: with 10 accounts chosen and
    // a stop after 4, the other 6 appear in neither.
    QString message = QStringLiteral("%1 Konto(en) erfolgreich %2.").arg(successes).arg(past);
    if (errors > 0)
        message += QStringLiteral("\n%1 Fehler aufgetreten.").arg(errors);
    prompts().information(this, QStringLiteral("Ergebnis"), message);
    // The rows still hold the status from before the change, so they are read again instead of
    // being patched one by one.
    load_accounts();
}

void AccountStatusDialog::export_csv() {
    const QString path =
        ask_export_path(this, QStringLiteral("CSV exportieren"),
                        dated_csv_name(QStringLiteral("Kontostatus")), QStringLiteral("CSV-Dateien (*.csv)"));
    if (path.isEmpty())
        return;
    try {
        // Exports the accounts that pass the filter; the table's selection plays no part. The data
        // is complete before the file is written, so an error while building it leaves an existing
        // file untouched.
        const QByteArray data = account_overview::csv(filtered_accounts(), csv_style(csv_style_combo));
        write_file_atomically(path, data, AtomicFile::Access::Shared);
        prompts().information(this, QStringLiteral("Export erfolgreich"),
                              QStringLiteral("Die Daten wurden erfolgreich exportiert:\n%1").arg(path));
    } catch (const std::exception& error) {
        prompts().warning(this, QStringLiteral("Fehler"),
                          QStringLiteral("Export fehlgeschlagen: %1").arg(QString::fromUtf8(error.what())));
    }
}

// accept() and reject() both end here, and QDialog turns closing the window into reject(), so the
// clean-up covers each of these ways out.
void AccountStatusDialog::done(int result) {
    // A closed dialog takes no more results.
    m_first_load->stop();
    if (m_task)
        m_task->cancel();
    // Hidden here because a stopped read posts no callback that would do it.
    progress_bar->setVisible(false);
    QDialog::done(result);
}
