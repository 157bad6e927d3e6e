/*
 * Builds two dialogs, one with directory figures and one with the replication state, and fills
 * them from background loads. Both follow the same path: the constructor lays out placeholder
 * widgets and calls load(), which creates a worker on first use and starts it. The worker reports
 * through signals, with progress going to the bar and status label, a result to _on_loaded and a
 * failure to _on_error. A result is copied into the dialog before the widgets are rewritten from
 * it. What replication providers last said is kept outside the dialogs, in a store for the whole
 * process, so it outlives a closed window.
 */
#include "ui/server_tools.h"

#include "ldap/client.h"

#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTabWidget>
#include <QTableWidget>
#include <QTextEdit>
#include <QTime>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <algorithm>

namespace {

// The dash default stands for "not known yet" until a load replaces it. The object name gives code
// outside the dialog a handle for finding the label, as for the other named widgets here.
QLabel* value_label(QWidget* parent, const char* name, const QString& text = QStringLiteral("-")) {
    auto* label = new QLabel(text, parent);
    label->setObjectName(QString::fromLatin1(name));
    // A plain QLabel does not let its text be selected; with this flag values such as a DN or
    // server ID can be copied with the mouse.
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    return label;
}

// Starts hidden because the bar has a meaning during a load alone: load() shows it, and _on_loaded
// or _on_error hides it again.
QProgressBar* hidden_progress_bar(QWidget* parent) {
    auto* bar = new QProgressBar(parent);
    bar->setObjectName(QStringLiteral("progress_bar"));
    bar->hide();
    return bar;
}

QPushButton* named_button(QWidget* parent, const QString& text, const char* name) {
    auto* button = new QPushButton(text, parent);
    button->setObjectName(QString::fromLatin1(name));
    return button;
}

// Progress of a load in the dialog's bar and status label.
void show_progress(LoadWorker* worker, QProgressBar* bar, QLabel* status) {
    // The bar is the context object, so Qt drops this connection when the bar is destroyed and
    // runs the lambda in the bar's thread. The status label is captured as a raw pointer and must
    // live as long as the bar, which holds here because both are children of the same dialog.
    QObject::connect(worker, &LoadWorker::progress, bar, [bar, status](int value, const QString& text) {
        bar->setValue(value);
        status->setText(text);
    });
}

// The bottom of both dialogs: progress bar, status label and a row that ends with "Schließen".
struct DialogFooter {
    // The widgets belong to the dialog and the row to its layout; this struct just hands the
    // pointers back to the constructor, which keeps the first two as members and may add buttons
    // to the row.
    QProgressBar* progress;
    QLabel* status;
    QHBoxLayout* buttons;
};
// Appends to the end of the given layout, so a constructor calls it after its own groups have been
// added. The caller can still extend the button row through the returned pointer.
DialogFooter add_footer(QDialog* dialog, QVBoxLayout* layout) {
    DialogFooter footer{hidden_progress_bar(dialog), value_label(dialog, "status_label", QString()),
                        new QHBoxLayout()};
    // Error messages from a load end up in this label; wrapping keeps a long one from forcing the
    // dialog wider.
    footer.status->setWordWrap(true);
    layout->addWidget(footer.progress);
    layout->addWidget(footer.status);
    // The stretch goes in before the button and pushes it to the right edge. A widget inserted at
    // index 0 later lands left of the stretch.
    footer.buttons->addStretch();
    auto* close = named_button(dialog, QStringLiteral("Schließen"), "close_button");
    QObject::connect(close, &QPushButton::clicked, dialog, &QDialog::accept);
    footer.buttons->addWidget(close);
    layout->addLayout(footer.buttons);
    return footer;
}

// What each provider said when last reached, for the whole process: reopening the view after a
// provider went away still shows where it stood. Used on the GUI thread only.
replication::PeerMemory& peer_memory() {
    // A function-local static is created on the first call and lives until the process ends, so
    // dialogs opened one after another share the same memory.
    static replication::PeerMemory memory;
    return memory;
}

// The returned item has no owner until it is passed to setItem(), which hands it to the table.
QTableWidgetItem* read_only_item(const QString& text) {
    auto* item = new QTableWidgetItem(text);
    // Clears the one editing bit and leaves the other default flags, so cells can still be
    // selected.
    item->setFlags(item->flags() & ~Qt::ItemIsEditable);
    return item;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// ServerStatsThread / ServerStatsDialog

void ServerStatsThread::start() {
    // Hands _start_load three things: the job, the delivery of its result and an error text whose
    // %1 takes the reason. The job captures copies of the client pointer and base DN instead of
    // this, so it keeps the client alive on its own even when the dialog goes away during the
    // load. The delivery does use this, to emit the signal.
    _start_load(
        [client = m_client, base_dn = m_base_dn](const LoadProgress& progress, std::stop_token stop) {
            // The progress callback and stop token are passed through to the loader, so it can
            // report its steps and notice that its result is no longer wanted.
            return load_server_stats(*client, base_dn, progress, stop);
        },
        [this](const ServerStats& stats) { emit finished_loading(stats); },
        QStringLiteral("Fehler beim Laden der Statistiken: %1"));
}

// Creates the widgets first and starts a load as its last step. A null client is allowed: the
// window then opens with a "not connected" text and its placeholders.
ServerStatsDialog::ServerStatsDialog(QWidget* parent, std::shared_ptr<LDAPClient> client,
                                     const QString& base_dn)
    : QDialog(parent), m_client(std::move(client)), m_base_dn(base_dn) {
    setWindowTitle(QStringLiteral("Server-Statistiken"));
    auto* layout = new QVBoxLayout(this);

    auto* overview = new QGroupBox(QStringLiteral("Übersicht"), this);
    auto* overview_layout = new QVBoxLayout(overview);
    // Tests m_client, not the parameter: client was moved from in the initializer list and is null
    // by now, so testing it would report "Nicht verbunden" even with a connection.
    auto* server_label =
        value_label(overview, "server_label",
                    QStringLiteral("Server: %1")
                        .arg(m_client ? m_client->server_text() : QStringLiteral("Nicht verbunden")));
    server_label->setStyleSheet(QStringLiteral("font-weight: bold;"));
    overview_layout->addWidget(server_label);
    overview_layout->addWidget(
        value_label(overview, "base_dn_label",
                    QStringLiteral("Basis-DN: %1")
                        .arg(m_base_dn.isEmpty() ? QStringLiteral("Nicht gesetzt") : m_base_dn)));
    layout->addWidget(overview);

    auto* figures = new QGroupBox(QStringLiteral("Statistiken"), this);
    auto* figures_layout = new QFormLayout(figures);
    m_total_label = value_label(figures, "total_label");
    m_users_label = value_label(figures, "users_label");
    m_groups_label = value_label(figures, "groups_label");
    m_ous_label = value_label(figures, "ous_label");
    for (QLabel* label : {m_total_label, m_users_label, m_groups_label, m_ous_label})
        label->setWordWrap(true);
    figures_layout->addRow(QStringLiteral("Einträge gesamt:"), m_total_label);
    figures_layout->addRow(QStringLiteral("👤 Benutzer:"), m_users_label);
    figures_layout->addRow(QStringLiteral("👥 Gruppen:"), m_groups_label);
    figures_layout->addRow(QStringLiteral("📁 Organisationseinheiten:"), m_ous_label);
    // Explains the "≥" sign in the figures above. It stays hidden until _on_loaded finds that a
    // size limit was reached, and is hidden again by a later load without one.
    m_limit_note = value_label(
        figures, "size_limit_note",
        QStringLiteral("⚠️ Das Größenlimit des Servers wurde erreicht: Zahlen mit „≥“ sind "
                       "Mindestwerte."));
    m_limit_note->setStyleSheet(QStringLiteral("color: #e67e22;"));
    m_limit_note->setWordWrap(true);
    m_limit_note->hide();
    // addRow with a single widget spans both form columns, which gives the long note the full
    // width.
    figures_layout->addRow(m_limit_note);
    layout->addWidget(figures);

    auto* distribution = new QGroupBox(QStringLiteral("ObjectClass-Verteilung (Top 20)"), this);
    auto* distribution_layout = new QVBoxLayout(distribution);
    m_object_class_table = new QTableWidget(0, 2, distribution);
    m_object_class_table->setObjectName(QStringLiteral("object_class_table"));
    m_object_class_table->setHorizontalHeaderLabels(
        {QStringLiteral("ObjectClass"), QStringLiteral("Anzahl")});
    // The name column takes the spare width while the count column stays as wide as its numbers.
    m_object_class_table->horizontalHeader()->setSectionResizeMode(0, QHeaderView::Stretch);
    m_object_class_table->horizontalHeader()->setSectionResizeMode(1, QHeaderView::ResizeToContents);
    m_object_class_table->verticalHeader()->setVisible(false);
    // Row height follows the font, and the minimum height set next is built on it. With a font
    // height of 16, a row is 24 pixels and the eight rows take 8 * 24 = 192, plus the header and
    // the frame at top and bottom. The section size must therefore be set before it is read back
    // below.
    m_object_class_table->verticalHeader()->setDefaultSectionSize(fontMetrics().height() + 8);
    // A useful part of the top 20 at the dialog's first size, not two rows.
    m_object_class_table->setMinimumHeight(m_object_class_table->horizontalHeader()->sizeHint().height() +
                                           OBJECT_CLASS_ROWS_SHOWN *
                                               m_object_class_table->verticalHeader()->defaultSectionSize() +
                                           2 * m_object_class_table->frameWidth());
    distribution_layout->addWidget(m_object_class_table);
    // With stretch factor 1 against 0 for the other groups, this one receives the extra height
    // when the dialog grows.
    layout->addWidget(distribution, 1);

    auto* server = new QGroupBox(QStringLiteral("Server-Informationen"), this);
    auto* server_layout = new QFormLayout(server);
    m_vendor_label = value_label(server, "vendor_label");
    m_version_label = value_label(server, "version_label");
    m_controls_label = value_label(server, "controls_label");
    m_sasl_label = value_label(server, "sasl_label");
    m_sasl_label->setWordWrap(true);
    server_layout->addRow(QStringLiteral("Hersteller:"), m_vendor_label);
    server_layout->addRow(QStringLiteral("Version:"), m_version_label);
    server_layout->addRow(QStringLiteral("Unterstützte Controls:"), m_controls_label);
    server_layout->addRow(QStringLiteral("SASL-Mechanismen:"), m_sasl_label);
    layout->addWidget(server);

    // Added after the groups so that the bar, status and buttons sit at the bottom. The two
    // pointers must be stored before load() runs, because load() writes to them.
    const DialogFooter footer = add_footer(this, layout);
    m_progress = footer.progress;
    m_status_label = footer.status;
    auto* refresh = named_button(this, QStringLiteral("🔄 Aktualisieren"), "refresh_button");
    connect(refresh, &QPushButton::clicked, this, &ServerStatsDialog::load);
    // Index 0 is before the stretch that add_footer put in, so refresh sits at the left and close
    // at the right.
    footer.buttons->insertWidget(0, refresh);

    // Never smaller than the contents need, so the object class table keeps its rows.
    setMinimumSize(minimumSizeHint().expandedTo(QSize(700, 500)));
    // Comes last because load() uses the status label, progress bar and signals' target widgets,
    // which all have to exist by then.
    load();
}

// Runs once from the constructor and again for each click on refresh. It returns at once; the
// result arrives later in _on_loaded or _on_error.
void ServerStatsDialog::load() {
    // Without a client no worker is created and the progress bar stays hidden; the reason is shown
    // in the status label.
    if (!m_client) {
        m_status_label->setText(QStringLiteral("Fehler: Nicht verbunden"));
        return;
    }
    // The worker is created once and reused. Its connections are made in the same branch, since
    // connecting again on each refresh would make one result run _on_loaded several times.
    if (!m_worker) {
        m_worker = new ServerStatsThread(m_client, m_base_dn, this);
        m_worker->setObjectName(QStringLiteral("stats_worker"));
        show_progress(m_worker, m_progress, m_status_label);
        connect(m_worker, &ServerStatsThread::finished_loading, this, &ServerStatsDialog::_on_loaded);
        connect(m_worker, &ServerStatsThread::error, this, &ServerStatsDialog::_on_error);
    }
    // The bar still holds the value of the previous run, so it is reset before it is shown again.
    m_progress->setValue(0);
    m_progress->show();
    m_worker->start();
}

// Replaces the shown figures with those of the finished load. Each widget is written on every
// call, so nothing from an earlier load stays mixed in with the new one.
void ServerStatsDialog::_on_loaded(const ServerStats& stats) {
    // The reference belongs to the signal's sender, so the dialog keeps its own copy for stats()
    // to return after this slot has ended.
    m_stats = stats;
    m_progress->hide();
    m_total_label->setText(stats.total_entries.text());
    m_users_label->setText(stats.user_count.text());
    m_groups_label->setText(stats.group_count.text());
    m_ous_label->setText(stats.ou_count.text());
    m_limit_note->setVisible(stats.size_limit_reached());

    const QList<std::pair<QString, qint64>> top = stats.top_object_types();
    // Dropping to zero rows deletes the old items; without it a reload would append a second list
    // below the first.
    m_object_class_table->setRowCount(0);
    for (const auto& [name, count] : top) {
        const int row = m_object_class_table->rowCount();
        // rowCount() is one past the last row, so inserting there appends and keeps the order in
        // which top_object_types() returned the entries.
        m_object_class_table->insertRow(row);
        m_object_class_table->setItem(row, 0, read_only_item(name));
        QTableWidgetItem* count_item = read_only_item(QString::number(count));
        // Right alignment lines the digits up by place value, which makes counts of different
        // length easy to compare.
        count_item->setTextAlignment(Qt::AlignRight | Qt::AlignVCenter);
        m_object_class_table->setItem(row, 1, count_item);
    }

    // Server information can be absent even when the load as a whole succeeded. The other branch
    // then puts the dashes back, so details from an earlier load do not remain beside new figures.
    if (stats.server_info) {
        m_vendor_label->setText(stats.server_info->vendor);
        m_version_label->setText(stats.server_info->version);
        m_controls_label->setText(QString::number(stats.server_info->supported_controls));
        // Joining an empty list would leave a blank field, so a server that names no mechanisms
        // gets the same dash as an unknown value.
        m_sasl_label->setText(stats.server_info->supported_sasl.isEmpty()
                                  ? QStringLiteral("-")
                                  : stats.server_info->supported_sasl.join(QStringLiteral(", ")));
    } else {
        for (QLabel* label : {m_vendor_label, m_version_label, m_controls_label, m_sasl_label})
            label->setText(QStringLiteral("-"));
    }
    // The time is the local clock when the result is displayed, not when the load began.
    m_status_label->setText(QStringLiteral("Statistiken geladen am %1")
                                .arg(QTime::currentTime().toString(QStringLiteral("HH:mm:ss"))));
}

// Touches just the bar and the status text. Figures from the last successful load stay visible and
// stats() still returns them.
void ServerStatsDialog::_on_error(const QString& message) {
    m_progress->hide();
    m_status_label->setText(QStringLiteral("Fehler: %1").arg(message));
}

// ---------------------------------------------------------------------------------------------
// ReplicationStatusThread / ReplicationStatusDialog

void ReplicationStatusThread::start() {
    // Same arrangement as in ServerStatsThread::start(): the job owns copies of what it needs, and
    // this is used just to emit the result.
    _start_load(
        [client = m_client, base_dn = m_base_dn](const LoadProgress& progress, std::stop_token stop) {
            return replication::load_replication_status(*client, base_dn, progress, stop);
        },
        [this](const replication::ReplicationStatus& status) { emit finished_loading(status); },
        QStringLiteral("Fehler beim Laden des Replikationsstatus: %1"));
}

// Lays out the header, overview, four tabs and footer, then starts the first load. The values come
// later from _on_loaded, so until then the labels show placeholders and the tables are empty.
ReplicationStatusDialog::ReplicationStatusDialog(QWidget* parent, std::shared_ptr<LDAPClient> client,
                                                 const QString& base_dn)
    : QDialog(parent), m_client(std::move(client)), m_base_dn(base_dn) {
    setWindowTitle(QStringLiteral("🔄 LDAP-Replikationsstatus"));
    setMinimumSize(700, 500);
    auto* layout = new QVBoxLayout(this);

    auto* header = new QHBoxLayout();
    auto* title = new QLabel(QStringLiteral("LDAP-Replikationsstatus"), this);
    title->setStyleSheet(QStringLiteral("font-size: 16px; font-weight: bold;"));
    header->addWidget(title);
    header->addStretch();
    auto* refresh = named_button(this, QStringLiteral("🔄 Aktualisieren"), "refresh_button");
    connect(refresh, &QPushButton::clicked, this, &ReplicationStatusDialog::load);
    header->addWidget(refresh);
    layout->addLayout(header);

    auto* overview = new QGroupBox(QStringLiteral("Status-Übersicht"), this);
    auto* form = new QFormLayout(overview);
    // Reads the member because the parameter has been moved from. A dash is shown when there is no
    // client.
    auto* server =
        value_label(overview, "server_label", m_client ? m_client->server_uri() : QStringLiteral("-"));
    server->setStyleSheet(QStringLiteral("font-weight: bold;"));
    form->addRow(QStringLiteral("Server:"), server);
    m_type_label = value_label(overview, "type_label", QStringLiteral("Wird geladen..."));
    m_server_id_label = value_label(overview, "server_id_label");
    m_role_label = value_label(overview, "role_label");
    form->addRow(QStringLiteral("Replikationstyp:"), m_type_label);
    form->addRow(QStringLiteral("Server-ID:"), m_server_id_label);
    form->addRow(QStringLiteral("Rolle:"), m_role_label);
    // How often a replica catches up: a refreshOnly interval explains a lag behind the provider.
    m_sync_mode_label = value_label(overview, "sync_mode_label");
    form->addRow(QStringLiteral("Synchronisation:"), m_sync_mode_label);
    layout->addWidget(overview);

    auto* tabs = new QTabWidget(this);
    tabs->setObjectName(QStringLiteral("tabs"));
    // Wraps a tab's content in a page with a grey explanation above it. It captures the tab widget
    // by pointer, so tabs must exist before the first call.
    const auto explained_page = [tabs](const QString& explanation, QWidget* content) {
        auto* page = new QWidget(tabs);
        auto* page_layout = new QVBoxLayout(page);
        auto* text = new QLabel(explanation, page);
        text->setWordWrap(true);
        text->setStyleSheet(QStringLiteral("color: gray;"));
        page_layout->addWidget(text);
        // The tables and the comparison widget are created without a parent; from here on the page
        // owns them and deletes them with itself.
        content->setParent(page);
        page_layout->addWidget(content);
        return page;
    };

    // The four columns match the four parts of a CSN in the order _fill_csn_table splits them, so
    // a change to one needs the same change in the other.
    m_csn_table = new QTableWidget(0, 4);
    m_csn_table->setObjectName(QStringLiteral("csn_table"));
    m_csn_table->setHorizontalHeaderLabels({QStringLiteral("Zeitstempel"), QStringLiteral("Zähler"),
                                            QStringLiteral("Server-ID"), QStringLiteral("Mod-Nr.")});
    m_csn_table->horizontalHeader()->setSectionResizeMode(0, QHeaderView::Stretch);
    m_csn_table->setAlternatingRowColors(true);
    m_csn_table->verticalHeader()->setVisible(false);
    tabs->addTab(explained_page(
                     QStringLiteral("Der contextCSN (Context Change Sequence Number) zeigt den aktuellen "
                                    "Synchronisationsstand des Verzeichnisses. Bei Multi-Master-Replikation "
                                    "gibt es einen CSN pro Server."),
                     m_csn_table),
                 QStringLiteral("📊 contextCSN"));

    m_syncrepl_tree = new QTreeWidget();
    m_syncrepl_tree->setObjectName(QStringLiteral("syncrepl_tree"));
    m_syncrepl_tree->setHeaderLabels({QStringLiteral("Parameter"), QStringLiteral("Wert")});
    m_syncrepl_tree->setColumnWidth(0, 200);
    m_syncrepl_tree->setAlternatingRowColors(true);
    tabs->addTab(
        explained_page(QStringLiteral("Die Syncrepl-Konfiguration zeigt, von welchen Providern dieser Server "
                                      "Daten repliziert (falls als Consumer konfiguriert)."),
                       m_syncrepl_tree),
        QStringLiteral("⚙️ Syncrepl-Konfiguration"));

    // This server's and its providers' context CSNs side by side, and how far each lags.
    auto* compare = new QWidget();
    auto* compare_layout = new QVBoxLayout(compare);
    // The surrounding page already has margins; a second set would indent these tables compared
    // with the other tabs.
    compare_layout->setContentsMargins(0, 0, 0, 0);
    m_peer_table = new QTableWidget(0, 3, compare);
    m_peer_table->setObjectName(QStringLiteral("peer_table"));
    m_peer_table->setHorizontalHeaderLabels(
        {QStringLiteral("Server"), QStringLiteral("Suchbasis"), QStringLiteral("Stand")});
    // Server and base are never cut; the state takes the rest and wraps.
    m_peer_table->horizontalHeader()->setSectionResizeMode(2, QHeaderView::Stretch);
    m_peer_table->setWordWrap(true);
    m_peer_table->verticalHeader()->setVisible(false);
    // The state column follows the table's width, and a narrower column wraps its text to more
    // lines. Row heights, and with them the fixed height of the table, must then be measured
    // again.
    connect(m_peer_table->horizontalHeader(), &QHeaderView::sectionResized, this,
            &ReplicationStatusDialog::_fit_peer_table);
    compare_layout->addWidget(m_peer_table);
    // Starts with the server ID column alone. The number of servers is known after a load, so
    // _fill_peers sets the real columns and headers.
    m_compare_table = new QTableWidget(0, 1, compare);
    m_compare_table->setObjectName(QStringLiteral("compare_table"));
    m_compare_table->setAlternatingRowColors(true);
    m_compare_table->verticalHeader()->setVisible(false);
    compare_layout->addWidget(m_compare_table, 1);
    tabs->addTab(
        explained_page(QStringLiteral("Der contextCSN dieses Servers und der Provider aus seiner "
                                      "Syncrepl-Konfiguration, je Server-ID nebeneinander. Ein älterer "
                                      "Stand zeigt, wie weit ein Server zurückliegt."),
                       compare),
        QStringLiteral("🔗 Provider-Abgleich"));

    m_hints = new QTextEdit(tabs);
    m_hints->setObjectName(QStringLiteral("hints_view"));
    m_hints->setReadOnly(true);
    tabs->addTab(m_hints, QStringLiteral("💡 Hinweise"));
    layout->addWidget(tabs, 1);

    const DialogFooter footer = add_footer(this, layout);
    m_progress = footer.progress;
    m_status_label = footer.status;
    m_status_label->setStyleSheet(QStringLiteral("color: gray;"));

    // Last step, since load() writes to the footer widgets assigned just above.
    load();
}

// Can be called repeatedly, by the constructor and by the refresh button. The tables keep their
// previous content while the new load runs, because they are rewritten in _on_loaded.
void ReplicationStatusDialog::load() {
    if (!m_client) {
        m_status_label->setText(QStringLiteral("Fehler: Nicht verbunden"));
        m_status_label->setStyleSheet(QStringLiteral("color: #e74c3c;"));
        return;
    }
    // One worker serves all loads of this dialog. Creating it and connecting it belong together,
    // so that a refresh does not add a second set of connections and deliver each result twice.
    if (!m_worker) {
        m_worker = new ReplicationStatusThread(m_client, m_base_dn, this);
        m_worker->setObjectName(QStringLiteral("replication_worker"));
        show_progress(m_worker, m_progress, m_status_label);
        connect(m_worker, &ReplicationStatusThread::finished_loading, this,
                &ReplicationStatusDialog::_on_loaded);
        connect(m_worker, &ReplicationStatusThread::error, this, &ReplicationStatusDialog::_on_error);
    }
    m_progress->setValue(0);
    m_progress->show();
    // A first text for the time until the worker's own progress messages replace it through
    // show_progress.
    m_status_label->setText(QStringLiteral("Lade Replikationsstatus..."));
    m_worker->start();
}

// Takes a finished load in three steps: store a copy, bring it together with the process-wide
// memory of the providers, then rebuild each part of the view from that copy.
void ReplicationStatusDialog::_on_loaded(const replication::ReplicationStatus& loaded) {
    m_progress->hide();
    // The memory works on the dialog's own copy, not on the signal's argument. The update must
    // come before the tables are filled, because a provider that cannot be reached now is shown
    // with what it said last. The code below reads the stored copy for the same reason, and
    // status() returns it too.
    m_status = loaded;
    peer_memory().update(*m_status);
    const replication::ReplicationStatus& status = *m_status;
    const QString& type = status.replication_type;
    QString style = QStringLiteral("color: gray;");
    // The first match wins, so the order matters: a type text that contained both "Provider" and
    // "Consumer" would turn blue, not orange. A text that matches none of the three stays grey.
    if (type.contains(QLatin1String("Multi-Master")))
        style = QStringLiteral("color: #27ae60; font-weight: bold;");
    else if (type.contains(QLatin1String("Provider")))
        style = QStringLiteral("color: #3498db; font-weight: bold;");
    else if (type.contains(QLatin1String("Consumer")))
        style = QStringLiteral("color: #f39c12; font-weight: bold;");
    m_type_label->setText(type);
    m_type_label->setStyleSheet(style);
    m_server_id_label->setText(status.server_id.value_or(QStringLiteral("Nicht konfiguriert")));
    m_role_label->setText(replication::role_text(status));
    // One line per syncrepl setting. With a single setting the mode stands alone; with two or more
    // each line begins with its provider, since the modes could not be told apart otherwise. No
    // settings at all give a dash.
    QStringList modes;
    for (const QString& setting : status.syncrepl_configs) {
        const QList<replication::SyncreplParameter> parameters = replication::parse_syncrepl(setting);
        const QString mode = replication::sync_mode_text(parameters);
        modes << (status.syncrepl_configs.size() > 1
                      ? QStringLiteral("%1: %2").arg(
                            replication::parameter(parameters, QStringLiteral("provider")), mode)
                      : mode);
    }
    m_sync_mode_label->setText(modes.isEmpty() ? QStringLiteral("-") : modes.join(QLatin1Char('\n')));

    _fill_csn_table(status.context_csn);
    _fill_syncrepl_tree(status.syncrepl_configs);
    _fill_peers(status);
    // The hints are joined as lines and rendered as Markdown, so their text can carry formatting
    // and line breaks follow Markdown rules.
    m_hints->setMarkdown(replication::hints(status).join(QLatin1Char('\n')));

    // Counts by the same rule by which _fill_csn_table skips entries, so the number agrees with
    // the rows shown. A list of one empty and two filled strings gives 2.
    qsizetype csn_count = 0;
    for (const QString& csn : status.context_csn)
        if (!csn.isEmpty())
            ++csn_count;
    m_status_label->setText(QStringLiteral("Geladen: %1 CSN(s) gefunden").arg(csn_count));
    m_status_label->setStyleSheet(QStringLiteral("color: #27ae60;"));
}

// Leaves m_status and the tables as they were, so the last successful state can still be read next
// to the red error text.
void ReplicationStatusDialog::_on_error(const QString& message) {
    m_progress->hide();
    m_status_label->setText(QStringLiteral("Fehler: %1").arg(message));
    m_status_label->setStyleSheet(QStringLiteral("color: #e74c3c;"));
}

// Shows one row per CSN. A value of the form time#000000#001#000000 is cut at each "#" into time,
// counter 000000, server ID 001 and modification number 000000; only the time is converted to a
// readable form.
void ReplicationStatusDialog::_fill_csn_table(const QStringList& csns) {
    m_csn_table->setRowCount(0);
    for (const QString& csn : csns) {
        if (csn.isEmpty())
            continue;
        const QStringList parts = csn.split(QLatin1Char('#'));
        const int row = m_csn_table->rowCount();
        m_csn_table->insertRow(row);
        // value() returns an empty string for an index past the end, so a CSN with fewer than four
        // parts gives blank cells where operator[] would be out of range.
        m_csn_table->setItem(row, 0, read_only_item(replication::csn_timestamp_text(parts.value(0))));
        m_csn_table->setItem(row, 1, read_only_item(parts.value(1)));
        QTableWidgetItem* sid = read_only_item(parts.value(2));
        // The server ID is set off in colour and bold because it tells which server a row belongs
        // to.
        sid->setForeground(QColor(QStringLiteral("#3498db")));
        QFont bold = sid->font();
        bold.setBold(true);
        sid->setFont(bold);
        m_csn_table->setItem(row, 2, sid);
        m_csn_table->setItem(row, 3, read_only_item(parts.value(3)));
    }
}

// Builds one top-level node per setting with its parameters as children. Clearing first deletes
// the nodes of the previous load.
void ReplicationStatusDialog::_fill_syncrepl_tree(const QStringList& settings) {
    m_syncrepl_tree->clear();
    // An empty list gets two explanatory entries in place of a blank tab. The second points to
    // access rights, since the settings cannot be shown without access to cn=config.
    if (settings.isEmpty()) {
        auto* none = new QTreeWidgetItem(
            m_syncrepl_tree, {QStringLiteral("Keine Syncrepl-Konfiguration gefunden"), QString()});
        none->setForeground(0, QColor(Qt::gray));
        auto* hint =
            new QTreeWidgetItem(m_syncrepl_tree, {QStringLiteral("Hinweis"),
                                                  QStringLiteral("Zugriff auf cn=config erforderlich")});
        hint->setForeground(1, QColor(QStringLiteral("orange")));
        return;
    }
    for (qsizetype n = 0; n < settings.size(); ++n) {
        auto* node = new QTreeWidgetItem(m_syncrepl_tree, {QStringLiteral("Syncrepl #%1").arg(n + 1)});
        for (const replication::SyncreplParameter& parameter : replication::parse_syncrepl(settings[n])) {
            auto* child = new QTreeWidgetItem(node, {parameter.name, parameter.value});
            // Lowercase is used for the comparison alone, so "Provider" and "provider" are
            // highlighted alike while the tree shows the name as it was parsed.
            const QString name = parameter.name.toLower();
            if (name == QLatin1String("provider")) {
                child->setForeground(1, QColor(QStringLiteral("#3498db")));
                QFont bold = child->font(1);
                bold.setBold(true);
                child->setFont(1, bold);
            } else if (name == QLatin1String("type")) {
                child->setForeground(1, QColor(QStringLiteral("#27ae60")));
            } else if (name == QLatin1String("rid")) {
                child->setForeground(1, QColor(QStringLiteral("#9b59b6")));
            }
        }
        // The node was attached to the tree when it was constructed, so it can be expanded here;
        // its parameters are visible without a click.
        node->setExpanded(true);
    }
}

// Gives the table a fixed height that matches its rows. Called after a refill and whenever a
// column changes width.
void ReplicationStatusDialog::_fit_peer_table() {
    // As high as its rows (a wrapped state takes more lines); the comparison below gets the rest.
    m_peer_table->resizeRowsToContents();
    // Starts with the header and both frame edges, then adds the rows, whose heights were just
    // brought up to date. A header of 25, a frame of 1 and two rows of 30 give 25 + 2 + 60 = 87
    // pixels.
    int height = m_peer_table->horizontalHeader()->sizeHint().height() + 2 * m_peer_table->frameWidth();
    for (int row = 0; row < m_peer_table->rowCount(); ++row)
        height += m_peer_table->rowHeight(row);
    // Many providers would otherwise squeeze out the comparison below. Twelve rows of 30 with the
    // same header come to 387 and are cut to 220; the remaining rows are reached by scrolling.
    m_peer_table->setFixedHeight(std::min(height, MAX_PEER_TABLE_HEIGHT));
}

// Fills both tables of the comparison tab: the upper one with a state per server, the lower one
// with the CSNs side by side. It expects a status that has already been through peer_memory().
void ReplicationStatusDialog::_fill_peers(const replication::ReplicationStatus& status) {
    using Kind = replication::ServerState::Kind;
    // Taken once and used for the states as well as the ages in the headers, so both tables refer
    // to the same moment.
    const QDateTime now = QDateTime::currentDateTimeUtc();
    m_peer_table->setRowCount(0);
    for (const replication::ServerState& state : replication::server_states(status, m_base_dn, now)) {
        const int row = m_peer_table->rowCount();
        m_peer_table->insertRow(row);
        m_peer_table->setItem(row, 0, read_only_item(state.name));
        m_peer_table->setItem(row, 1, read_only_item(state.search_base));
        QTableWidgetItem* state_item = read_only_item(state.text);
        // Green means up to date, orange a lag or an unclear state, red no contact. With nothing
        // to compare, the item keeps the default text colour, as there is neither good nor bad
        // news.
        switch (state.kind) {
        case Kind::Current:
            state_item->setForeground(QColor(QStringLiteral("#27ae60")));
            break;
        case Kind::Behind:
        case Kind::Unknown:
            state_item->setForeground(QColor(QStringLiteral("#f39c12")));
            break;
        case Kind::Unreachable:
            state_item->setForeground(QColor(QStringLiteral("#e74c3c")));
            break;
        case Kind::NoComparison:
            break;
        }
        m_peer_table->setItem(row, 2, state_item);
    }
    // The first two columns get their final width before the rows are measured, because the rest
    // of the width decides how the state text wraps.
    m_peer_table->resizeColumnToContents(0);
    m_peer_table->resizeColumnToContents(1);
    // Needed in addition to the sectionResized connection: that signal comes when a width changes,
    // but a refill can change the number of rows while the widths stay the same.
    _fit_peer_table();

    // One row per server ID, one column per server; a provider that is not reachable now shows
    // what it said last, and since when that is known.
    const replication::CsnComparison comparison = replication::compare_csns(status);
    QStringList headers{QStringLiteral("Server-ID")};
    for (const replication::CsnComparison::Column& column : comparison.columns) {
        // A column refers to its provider by index into status.peers, and a negative index means
        // that no provider stands behind it. The pointer stays valid because status is not changed
        // here.
        const replication::PeerState* peer = column.peer >= 0 ? &status.peers[column.peer] : nullptr;
        if (!peer || peer->reachable)
            headers << column.name;
        else if (peer->read_at.isValid())
            headers << QStringLiteral("%1\n(nicht erreichbar, Stand vor %2)")
                           .arg(column.name, replication::duration_text(peer->read_at.msecsTo(now)));
        else
            headers << QStringLiteral("%1\n(nicht erreichbar)").arg(column.name);
    }
    // clear() removes the items and header texts but keeps the dimensions. The column count is
    // therefore set next, and the labels after it, because labels beyond the existing columns
    // would be ignored.
    m_compare_table->clear();
    m_compare_table->setColumnCount(int(headers.size()));
    m_compare_table->setHorizontalHeaderLabels(headers);
    m_compare_table->setRowCount(0);
    for (const replication::CsnComparison::Row& row_data : comparison.rows) {
        const int row = m_compare_table->rowCount();
        m_compare_table->insertRow(row);
        m_compare_table->setItem(row, 0, read_only_item(row_data.server_id));
        // Cells follow the order of comparison.columns. Column 0 holds the server ID, so cell 0
        // goes to column 1; with two servers the table has three columns.
        for (qsizetype cell = 0; cell < row_data.cells.size(); ++cell) {
            const std::optional<replication::CsnComparison::Cell>& csn = row_data.cells[cell];
            // The dash remains for a server that has no CSN for this server ID, which is different
            // from one whose CSN is old.
            QString text = QStringLiteral("—");
            if (csn) {
                text = replication::csn_timestamp_text(replication::split_csn(csn->csn).timestamp);
                // A cell with a lag gets a second line and, further down, the orange colour; a
                // cell without one shows the bare time.
                if (csn->behind_ms)
                    text += QStringLiteral("\n⚠️ %1 zurück")
                                .arg(replication::duration_text(*csn->behind_ms));
            }
            QTableWidgetItem* item = read_only_item(text);
            if (csn && csn->behind_ms)
                item->setForeground(QColor(QStringLiteral("#f39c12")));
            m_compare_table->setItem(row, int(cell + 1), item);
        }
    }
    // Run after the last row is in, since both calls measure the present contents. Rows need it
    // because a cell with a lag has two lines.
    m_compare_table->resizeColumnsToContents();
    m_compare_table->resizeRowsToContents();
}
