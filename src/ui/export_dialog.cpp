/*
 * Builds a modal dialog that exports directory entries as LDIF or CSV to a preview, a file or the
 * clipboard. Each of these actions snapshots the widgets into plain values, reads the entries
 * through BusyWait with those values, and then turns the result into one document. The exception
 * is an LDIF file of a whole subtree, which goes from the server to the file without an entry list
 * in between. An empty optional from a BusyWait call ends an action silently, while an empty entry
 * list produces a message. Nothing is cached between actions, so the preview and the later export
 * each read the server anew.
 */
#include "ui/export_dialog.h"

#include "ldap/client.h"
#include "ui/busy_wait.h"
#include "ui/csv_export.h"
#include "ui/failure.h"
#include "ui/prompts.h"
#include "utils/safe_file.h"

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QDateTime>
#include <QElapsedTimer>
#include <QFontDatabase>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QLoggingCategory>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSet>
#include <QTabWidget>
#include <QVBoxLayout>

namespace {
Q_LOGGING_CATEGORY(lc_export_dialog, "ui.export_dialog")

const QString NO_ENTRIES = QStringLiteral("Keine Einträge zum Exportieren gefunden.");
// The preview renders at most this many entries, though all of them are fetched, since the total
// is needed for the line about the remaining ones.
constexpr int PREVIEW_ENTRIES = 5;

// One choice in the CSV column list. The text is UTF-8 and is shown, the key becomes the item
// data, and the attributes are a comma-separated list for the column field. A null attribute list
// means that the choice leaves the field as the user typed it.
struct Preset {
    const char* text;
    const char* key;
    const char* attributes;
};
// The combo box is filled in this order and its index is used directly as an index into this
// array. The entry without attributes has to stay first, because the change handler skips only
// index 0.
const Preset CSV_PRESETS[] = {
    {"Benutzerdefiniert", "custom", nullptr},
    {"Benutzer (Standard)", "user_basic", "dn,uid,cn,sn,givenName,mail"},
    {"Benutzer (Erweitert)", "user_extended",
     "dn,uid,cn,sn,givenName,displayName,mail,telephoneNumber,title,department,manager"},
    {"Gruppen", "groups", "dn,cn,description,member,memberUid"},
    {"Alle Attribute", "all", "*"},
};

} // namespace

// The selection is moved into m_selected before the body runs, as _build_ui shows its size in a
// radio button label. _build_ui must come before the other steps that use its widgets: the size
// hint is computed from the finished layout, and the base DN goes into a field created there.
// Without a base DN that field stays empty, which the export treats as no entries.
ExportDialog::ExportDialog(QWidget* parent, std::shared_ptr<LDAPClient> client,
                           QList<SelectedEntry> selected_entries, const std::optional<QString>& base_dn)
    : QDialog(parent), m_client(std::move(client)), m_selected(std::move(selected_entries)) {
    setObjectName(QStringLiteral("export_dialog"));
    setWindowTitle(QStringLiteral("LDAP-Export"));
    setModal(true);
    _build_ui();
    m_busy = new BusyWait(this);
    // Never smaller than the options need: squeezed, the backup options overlap.
    setMinimumSize(minimumSizeHint().expandedTo(QSize(600, 500)));
    subtree_edit->setText(base_dn.value_or(QString()));
}

// Creates the widgets and their connections; the option methods later read the state straight from
// these widgets. The initial states set here are therefore the export defaults.
void ExportDialog::_build_ui() {
    auto* layout = new QVBoxLayout(this);

    auto* source = new QGroupBox(QStringLiteral("Zu exportierende Einträge"), this);
    auto* source_layout = new QVBoxLayout(source);
    // Both radio buttons have the same parent widget, which makes Qt treat them as exclusive
    // although they sit in different layouts. The subtree button needs no check of its own: it is
    // off exactly while this one is on.
    selected_radio =
        new QRadioButton(QStringLiteral("Ausgewählte Einträge (%1)").arg(m_selected.size()), source);
    selected_radio->setObjectName(QStringLiteral("selected_radio"));
    selected_radio->setChecked(true);
    auto* subtree_row = new QHBoxLayout();
    subtree_radio = new QRadioButton(QStringLiteral("Gesamter Teilbaum:"), source);
    subtree_radio->setObjectName(QStringLiteral("subtree_radio"));
    subtree_edit = new QLineEdit(source);
    subtree_edit->setObjectName(QStringLiteral("subtree_edit"));
    // Matches the unchecked subtree button. The connection below reacts only to later toggles, so
    // the starting state has to be set by hand.
    subtree_edit->setEnabled(false);
    subtree_row->addWidget(subtree_radio);
    subtree_row->addWidget(subtree_edit, 1);
    // Matters only for selected entries given as DNs. The subtree source searches the whole
    // subtree whether or not this is checked.
    recursive_check = new QCheckBox(QStringLiteral("Untereinträge rekursiv einschließen (Backup)"), source);
    recursive_check->setObjectName(QStringLiteral("recursive_check"));
    recursive_check->setToolTip(QStringLiteral("Exportiert alle Untereinträge für ein vollständiges Backup"));
    recursive_check->setChecked(true);
    source_layout->addWidget(selected_radio);
    source_layout->addLayout(subtree_row);
    source_layout->addWidget(recursive_check);
    layout->addWidget(source);
    connect(subtree_radio, &QRadioButton::toggled, subtree_edit, &QLineEdit::setEnabled);

    format_tabs = new QTabWidget(this);
    format_tabs->setObjectName(QStringLiteral("format_tabs"));
    auto* ldif_tab = new QWidget(format_tabs);
    auto* ldif_form = new QFormLayout(ldif_tab);
    auto make_check = [](const QString& text, const char* name, bool checked, QWidget* parent,
                         const QString& tip = {}) {
        auto* box = new QCheckBox(text, parent);
        box->setObjectName(QString::fromLatin1(name));
        box->setChecked(checked);
        if (!tip.isEmpty())
            box->setToolTip(tip);
        return box;
    };
    operational_check =
        make_check(QStringLiteral("Operative Attribute einschließen"), "operational_check", false, ldif_tab,
                   QStringLiteral("z.B. createTimestamp, modifyTimestamp, entryUUID"));
    wrap_check = make_check(QStringLiteral("Zeilen umbrechen (76 Zeichen)"), "wrap_check", true, ldif_tab);
    base64_check = make_check(QStringLiteral("Binärdaten Base64-kodieren"), "base64_check", true, ldif_tab);
    changetype_check =
        make_check(QStringLiteral("changetype: add für Import einfügen"), "changetype_check", false, ldif_tab,
                   QStringLiteral("Für den Import mit ldapmodify erforderlich"));
    ldif_form->addRow(operational_check);
    ldif_form->addRow(wrap_check);
    ldif_form->addRow(base64_check);
    ldif_form->addRow(changetype_check);
    auto* backup = new QGroupBox(QStringLiteral("Backup-Optionen"), ldif_tab);
    auto* backup_layout = new QVBoxLayout(backup);
    sort_check = make_check(
        QStringLiteral("Einträge hierarchisch sortieren (für korrekten Import)"), "sort_check", true, backup,
        QStringLiteral("Stellt sicher, dass übergeordnete Einträge vor untergeordneten kommen"));
    version_check = make_check(QStringLiteral("LDIF-Version hinzufügen"), "version_check", true, backup);
    backup_layout->addWidget(sort_check);
    backup_layout->addWidget(version_check);
    ldif_form->addRow(backup);
    // LDIF has to be added as the first tab, because _is_ldif recognises the format by tab index
    // 0.
    format_tabs->addTab(ldif_tab, QStringLiteral("📄 LDIF"));

    auto* csv_tab = new QWidget(format_tabs);
    auto* csv_layout = new QVBoxLayout(csv_tab);
    auto* columns = new QGroupBox(QStringLiteral("Zu exportierende Attribute"), csv_tab);
    auto* columns_layout = new QVBoxLayout(columns);
    auto* preset_row = new QHBoxLayout();
    preset_row->addWidget(new QLabel(QStringLiteral("Vorauswahl:"), columns));
    preset_combo = new QComboBox(columns);
    preset_combo->setObjectName(QStringLiteral("preset_combo"));
    for (const Preset& preset : CSV_PRESETS)
        preset_combo->addItem(QString::fromUtf8(preset.text), QString::fromLatin1(preset.key));
    preset_row->addWidget(preset_combo, 1);
    columns_layout->addLayout(preset_row);
    attributes_edit = new QLineEdit(QStringLiteral("dn,cn,uid,mail,displayName"), columns);
    attributes_edit->setObjectName(QStringLiteral("attributes_edit"));
    attributes_edit->setPlaceholderText(QStringLiteral("Attribute kommagetrennt: dn,cn,uid,mail,..."));
    columns_layout->addWidget(attributes_edit);
    csv_layout->addWidget(columns);
    // Connected only after the combo box is filled and attributes_edit exists. Adding the first
    // item already changes the current index from -1 to 0, which would otherwise run this handler
    // too early. Index 0 is left out because its attribute list is null and would clear the field;
    // index 3, for example, writes "dn,cn,description,member,memberUid".
    connect(preset_combo, &QComboBox::currentIndexChanged, this, [this](int index) {
        if (index > 0 && index < int(std::size(CSV_PRESETS)))
            attributes_edit->setText(QString::fromLatin1(CSV_PRESETS[index].attributes));
    });
    auto* csv_form = new QFormLayout();
    // The spreadsheet form, as every other CSV export offers it; the settings below make the other.
    csv_style_combo = make_csv_style_combo(QStringLiteral("CSV mit den Einstellungen unten"), csv_tab);
    delimiter_combo = new QComboBox(csv_tab);
    delimiter_combo->setObjectName(QStringLiteral("delimiter_combo"));
    // The item data holds the real separator, not the label, and must not be empty, since
    // _csv_options takes its first character. The tab entry thus carries an actual tab character.
    delimiter_combo->addItem(QStringLiteral("Semikolon (;)"), QStringLiteral(";"));
    delimiter_combo->addItem(QStringLiteral("Komma (,)"), QStringLiteral(","));
    delimiter_combo->addItem(QStringLiteral("Tab"), QStringLiteral("\t"));
    quoting_combo = new QComboBox(csv_tab);
    quoting_combo->setObjectName(QStringLiteral("quoting_combo"));
    quoting_combo->addItem(QStringLiteral("Bei Bedarf"), int(CsvWriter::Quoting::Minimal));
    quoting_combo->addItem(QStringLiteral("Alle Felder"), int(CsvWriter::Quoting::All));
    quoting_combo->addItem(QStringLiteral("Keine"), int(CsvWriter::Quoting::None));
    line_end_combo = new QComboBox(csv_tab);
    line_end_combo->setObjectName(QStringLiteral("line_end_combo"));
    line_end_combo->addItem(QStringLiteral("CR LF (Windows)"), QStringLiteral("\r\n"));
    line_end_combo->addItem(QStringLiteral("LF (Linux/macOS)"), QStringLiteral("\n"));
    header_check = make_check(QStringLiteral("Kopfzeile mit Attributnamen"), "header_check", true, csv_tab);
    csv_form->addRow(QStringLiteral("Form:"), csv_style_combo);
    csv_form->addRow(QStringLiteral("Trennzeichen:"), delimiter_combo);
    // The spreadsheet form brings its own delimiter and line end, so those two fields are locked
    // while it is chosen. Quoting and the header line stay editable because _csv_options applies
    // them in both forms.
    const auto follow_style = [this] {
        const bool spreadsheet = csv_style(csv_style_combo) == CsvStyle::Spreadsheet;
        delimiter_combo->setEnabled(!spreadsheet);
        line_end_combo->setEnabled(!spreadsheet);
    };
    connect(csv_style_combo, &QComboBox::currentIndexChanged, this, follow_style);
    // Run once by hand, since the signal fires only when the choice changes and the fields would
    // otherwise not match the initial style.
    follow_style();
    csv_form->addRow(QStringLiteral("Anführungszeichen:"), quoting_combo);
    csv_form->addRow(QStringLiteral("Zeilenende:"), line_end_combo);
    csv_form->addRow(header_check);
    csv_layout->addLayout(csv_form);
    csv_layout->addStretch(1);
    format_tabs->addTab(csv_tab, QStringLiteral("📊 CSV"));
    layout->addWidget(format_tabs);

    auto* preview = new QGroupBox(QStringLiteral("Vorschau"), this);
    auto* preview_layout = new QVBoxLayout(preview);
    preview_text = new QPlainTextEdit(preview);
    preview_text->setObjectName(QStringLiteral("preview_text"));
    preview_text->setReadOnly(true);
    QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    mono.setPointSize(9);
    preview_text->setFont(mono);
    preview_text->setMaximumHeight(150);
    auto* preview_button = new QPushButton(QStringLiteral("Vorschau aktualisieren"), preview);
    preview_button->setObjectName(QStringLiteral("preview_button"));
    preview_layout->addWidget(preview_text);
    preview_layout->addWidget(preview_button);
    layout->addWidget(preview);
    connect(preview_button, &QPushButton::clicked, this, &ExportDialog::update_preview);

    auto* buttons = new QHBoxLayout();
    auto* export_button = new QPushButton(QStringLiteral("💾 Exportieren..."), this);
    export_button->setObjectName(QStringLiteral("export_button"));
    auto* clipboard_button = new QPushButton(QStringLiteral("📋 In Zwischenablage"), this);
    clipboard_button->setObjectName(QStringLiteral("clipboard_button"));
    auto* close_button = new QPushButton(QStringLiteral("Schließen"), this);
    close_button->setObjectName(QStringLiteral("close_button"));
    buttons->addWidget(export_button);
    buttons->addWidget(clipboard_button);
    buttons->addStretch(1);
    buttons->addWidget(close_button);
    layout->addLayout(buttons);
    // None of the three action slots closes the dialog, so the user can preview, copy and export
    // one after the other with changed options.
    connect(export_button, &QPushButton::clicked, this, &ExportDialog::export_to_file);
    connect(clipboard_button, &QPushButton::clicked, this, &ExportDialog::copy_to_clipboard);
    connect(close_button, &QPushButton::clicked, this, &QDialog::reject);
}

bool ExportDialog::_is_ldif() const {
    return format_tabs->currentIndex() == 0;
}

// Reads the LDIF tab and the source choice. The result is used twice in an ordinary export:
// _fetch_request derives from it which attributes to read, and _generate uses it to write the
// document.
LdifExportOptions ExportDialog::_ldif_options() const {
    LdifExportOptions options;
    options.include_operational = operational_check->isChecked();
    options.write.fold = wrap_check->isChecked();
    options.write.base64 = base64_check->isChecked();
    options.write.changetype_add = changetype_check->isChecked();
    options.sort_hierarchically = sort_check->isChecked();
    options.add_version = version_check->isChecked();
    // Only a subtree export has a single base to name; for selected entries the comment field
    // keeps its default.
    if (subtree_radio->isChecked())
        options.base_dn_comment = subtree_edit->text();
    return options;
}

CsvExportOptions ExportDialog::_csv_options() const {
    CsvExportOptions options;
    options.columns = attributes_edit->text();
    options.header = header_check->isChecked();
    // The spreadsheet preset replaces the whole csv member, so anything set in it beforehand would
    // be lost. That is why the quoting is assigned after this choice, for both forms.
    if (csv_style(csv_style_combo) == CsvStyle::Spreadsheet) {
        options.csv = CsvWriter::spreadsheet();
    } else {
        options.csv.delimiter = delimiter_combo->currentData().toString().at(0);
        options.csv.line_end = line_end_combo->currentData().toString().toLatin1();
    }
    options.csv.quoting = CsvWriter::Quoting(quoting_combo->currentData().toInt());
    return options;
}

// Copies everything the read depends on out of the widgets, so that the job needs neither the
// dialog nor its widgets. A subtree base that is present but empty differs from an absent one: the
// first yields no entries, the second selects the list of chosen entries. For CSV no attribute
// list is passed; the column choice takes effect only when the document is written.
ExportDialog::Fetch ExportDialog::_fetch_request() const {
    // LDIF without operational attributes reads only user attributes; never the derived memberOf.
    return Fetch{_is_ldif() ? export_read_attributes(_ldif_options()) : std::optional<QStringList>(),
                 subtree_radio->isChecked() ? std::optional<QString>(subtree_edit->text().trimmed())
                                            : std::nullopt,
                 m_selected, recursive_check->isChecked()};
}

// Works from the request and the client alone, without dialog state, which lets it run inside the
// BusyWait job. A given subtree base takes precedence, and the selected entries are then ignored.
// Each search result goes through check_complete before the list is returned.
QList<EntryRecord> ExportDialog::_fetch(const Fetch& fetch, LDAPClient& client) {
    if (fetch.subtree_base) {
        // An empty base is answered here with an empty list and never sent as a search base.
        if (fetch.subtree_base->isEmpty())
            return {};
        LdapResult outcome;
        QList<EntryRecord> entries =
            client.search(*fetch.subtree_base, QStringLiteral("(objectClass=*)"), fetch.attributes,
                          QStringLiteral("subtree"), &outcome, EntryView::Stored);
        check_complete(outcome);
        return entries;
    }
    QList<EntryRecord> entries;
    QSet<QString> seen;
    // Keeps the first record of each DN, compared in lower case, and preserves the order of
    // arrival. With ou=People and uid=anna,ou=People both selected recursively, the first search
    // already delivers anna and the second copy is dropped. The DN is recorded before the move,
    // because the entry must not be read afterwards.
    auto add = [&](EntryRecord&& entry) {
        if (!seen.contains(entry.dn.toLower())) {
            seen.insert(entry.dn.toLower());
            entries.append(std::move(entry));
        }
    };
    for (const SelectedEntry& selected : std::as_const(fetch.selected)) {
        // A selected entry that already carries its record is used as it is, without a server
        // read. Neither the recursive option nor the requested attribute list affects it. It is
        // copied because the request is const.
        if (const auto* record = std::get_if<EntryRecord>(&selected)) {
            add(EntryRecord(*record));
            continue;
        }
        const QString& dn = std::get<QString>(selected);
        if (fetch.recursive) {
            // The backup of a selected entry holds everything below it as well.
            LdapResult outcome;
            for (EntryRecord& entry : client.search(dn, QStringLiteral("(objectClass=*)"), fetch.attributes,
                                                    QStringLiteral("subtree"), &outcome, EntryView::Stored))
                add(std::move(entry));
            check_complete(outcome);
        } else if (std::optional<EntryRecord> entry = client.get_entry(dn, fetch.attributes, false)) {
            add(std::move(*entry));
        }
    }
    return entries;
}

// The request is built when the lambda is created, before the job starts, so later widget changes
// do not reach it. The client is captured as a shared pointer and stays alive as long as the job
// holds it. Callers must tell an empty optional, on which they just return, from an empty list,
// which they report to the user.
std::optional<QList<EntryRecord>> ExportDialog::_fetch_entries() {
    return m_busy->call(QStringLiteral("Lese Einträge..."),
                        [client = m_client, fetch = _fetch_request()](const BackgroundTask::Job&) {
                            return _fetch(fetch, *client);
                        });
}

// Renders the entries in the format of the current tab, reading the options from the widgets at
// the time of the call. It adds no byte order mark itself, so all three actions can share it.
QByteArray ExportDialog::_generate(const QList<EntryRecord>& entries) const {
    if (_is_ldif()) {
        // The shared pointer is held in a local variable because ldif_document receives only the
        // raw pointer, which has to stay valid during the call.
        const std::shared_ptr<const Schema> schema = m_client->schema();
        return ldif_document(entries, _ldif_options(), schema.get());
    }
    return csv_document(entries, _csv_options());
}

void ExportDialog::update_preview() {
    try {
        const std::optional<QList<EntryRecord>> fetched = _fetch_entries();
        if (!fetched)
            return;
        const QList<EntryRecord>& entries = *fetched;
        if (entries.isEmpty()) {
            preview_text->setPlainText(NO_ENTRIES);
            return;
        }
        // With 12 fetched entries, mid() passes on the first 5 and the line below reports 7 more;
        // with 5 or fewer, all are shown and no line is added. Options such as the hierarchical
        // sorting see only these few entries, so the start of the real export can look different.
        QString text = QString::fromUtf8(_generate(entries.mid(0, PREVIEW_ENTRIES)));
        if (entries.size() > PREVIEW_ENTRIES)
            text += QStringLiteral("\n\n... (%1 weitere Einträge)").arg(entries.size() - PREVIEW_ENTRIES);
        preview_text->setPlainText(text);
    } catch (const std::exception& error) {
        // Preview errors appear in the preview field itself rather than in a message box,
        // replacing the previous text.
        qCCritical(lc_export_dialog).noquote()
            << QStringLiteral("Vorschau-Fehler: %1").arg(error_message(error));
        preview_text->setPlainText(QStringLiteral("Fehler bei der Vorschau: %1").arg(error_message(error)));
    }
}

// Has two paths. LDIF of a subtree checks the base, asks for a file and then streams into it;
// everything else is fetched and rendered in memory first and asks for the file last. Both ask for
// the file name only once there seems to be something to export, and both end in the same success
// message.
void ExportDialog::export_to_file() {
    const QString stamp = QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd_HHmmss"));
    const bool ldif = _is_ldif();
    const QString name =
        QStringLiteral("ldap_export_%1.%2").arg(stamp, ldif ? QStringLiteral("ldif") : QStringLiteral("csv"));
    const QString filter = ldif ? QStringLiteral("LDIF-Dateien (*.ldif);;Alle Dateien (*)")
                                : QStringLiteral("CSV-Dateien (*.csv);;Alle Dateien (*)");
    try {
        qsizetype count = 0;
        QString path;
        if (ldif && subtree_radio->isChecked()) {
            // A whole subtree is streamed to the file, never held in memory.
            const QString base = subtree_edit->text().trimmed();
            // An empty base counts as not existing without asking the server. Otherwise three
            // results are possible: no value ends the export silently, false shows the warning,
            // and true goes on to the file dialog.
            const std::optional<bool> exists =
                base.isEmpty() ? std::optional<bool>(false)
                               : m_busy->call(QStringLiteral("Lese Einträge..."),
                                              [client = m_client, base](const BackgroundTask::Job&) {
                                                  return client->entry_exists(base);
                                              });
            if (!exists)
                return;
            if (!*exists) {
                prompts().warning(this, QStringLiteral("Fehler"), NO_ENTRIES);
                return;
            }
            path = prompts().get_save_file(this, QStringLiteral("Export speichern"), name, filter);
            if (path.isEmpty())
                return;
            // The pointer is copied so that the job captures the BusyWait object instead of the
            // dialog. The options and the path are captured by value as well, before the job
            // starts.
            BusyWait* busy = m_busy;
            const std::optional<qsizetype> written = m_busy->call(
                QStringLiteral("Exportiere..."), [client = m_client, base, options = _ldif_options(), path,
                                                  busy](const BackgroundTask::Job& job) {
                    // The counter moves a few times a second; a cancel stops the export unwritten.
                    QElapsedTimer shown;
                    shown.start();
                    return export_subtree_ldif(*client, base, options, path, [&](qsizetype done) {
                        // Limits the progress texts to about ten a second, however fast entries
                        // arrive. If the callback runs at 40, 90 and 130 ms, only the last call
                        // reports, and the next report comes at 230 ms at the earliest. The cancel
                        // check below is outside this limit and happens on every call.
                        if (shown.elapsed() >= 100) {
                            shown.restart();
                            busy->report(job, QStringLiteral("%1 Einträge exportiert...").arg(done));
                        }
                        return !job.stop_requested();
                    });
                });
            if (!written)
                return;
            count = *written;
            // The base was checked before the file dialog, which can stay open for long, so the
            // export may still find nothing. Zero entries are then reported as a warning instead
            // of a success.
            if (count == 0) {
                prompts().warning(this, QStringLiteral("Fehler"), NO_ENTRIES);
                return;
            }
        } else {
            const std::optional<QList<EntryRecord>> fetched = _fetch_entries();
            if (!fetched)
                return;
            const QList<EntryRecord>& entries = *fetched;
            if (entries.isEmpty()) {
                prompts().warning(this, QStringLiteral("Fehler"), NO_ENTRIES);
                return;
            }
            // The byte order mark belongs to the file only, not to the preview or the clipboard.
            const QByteArray data =
                (ldif ? QByteArray() : CsvWriter(_csv_options().csv).start()) + _generate(entries);
            // The document is complete at this point, so an error while reading or rendering shows
            // up before the user is asked for a file. Cancelling the file dialog discards the
            // data.
            path = prompts().get_save_file(this, QStringLiteral("Export speichern"), name, filter);
            if (path.isEmpty())
                return;
            write_file_atomically(path, data, AtomicFile::Access::Shared);
            count = entries.size();
        }
        // The path is inserted by the last arg() call, so a percent sequence in a file name, such
        // as %1, is not mistaken for a placeholder.
        prompts().information(this, QStringLiteral("Export erfolgreich"),
                              QStringLiteral("%1 Einträge wurden exportiert nach:\n%2").arg(count).arg(path));
    } catch (const std::exception& error) {
        qCCritical(lc_export_dialog).noquote()
            << QStringLiteral("Export-Fehler: %1").arg(error_message(error));
        prompts().critical(this, QStringLiteral("Export-Fehler"),
                           QStringLiteral("Fehler beim Export: %1").arg(error_message(error)));
    }
}

// Reads the entries again instead of taking the preview text, which holds only the first few. The
// whole document goes to the clipboard as text, decoded from the UTF-8 bytes that _generate
// returns.
void ExportDialog::copy_to_clipboard() {
    try {
        const std::optional<QList<EntryRecord>> fetched = _fetch_entries();
        if (!fetched)
            return;
        const QList<EntryRecord>& entries = *fetched;
        if (entries.isEmpty()) {
            prompts().warning(this, QStringLiteral("Fehler"), NO_ENTRIES);
            return;
        }
        const QByteArray data = _generate(entries);
        QApplication::clipboard()->setText(QString::fromUtf8(data));
        prompts().information(
            this, QStringLiteral("Kopiert"),
            QStringLiteral("%1 Einträge wurden in die Zwischenablage kopiert.").arg(entries.size()));
    } catch (const std::exception& error) {
        qCCritical(lc_export_dialog).noquote()
            << QStringLiteral("Fehler beim Kopieren: %1").arg(error_message(error));
        prompts().critical(this, QStringLiteral("Fehler"),
                           QStringLiteral("Fehler: %1").arg(error_message(error)));
    }
}
