/*
 * Turns the search forms into an LDAP filter, runs it on a background task and shows the rows in a
 * table that can be filtered, exported and handed to a bulk run. The worker posts pages of rows
 * and then a pause, an end or a failure; the handlers put the rows into m_model, which the table
 * sees through m_proxy. m_running is the search whose messages are still wanted, so a handler that
 * finds it null drops its message. m_searching is narrower: it is false while a search waits at
 * its limit with its worker alive. Dialog and waiting worker share the Continuation, guarded by
 * its mutex.
 */
#include "ui/search_dialog.h"

#include "ldap/client.h"
#include "ldap/entry_export.h"
#include "ldap/search_filter.h"
#include "stores/search_history.h"
#include "ui/bulk_operations_dialog.h"
#include "ui/csv_export.h"
#include "ui/prompts.h"
#include "ui/search_results_model.h"
#include "utils/background_task.h"
#include "utils/number_format.h"
#include "utils/safe_file.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QDate>
#include <QDateTime>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QLoggingCategory>
#include <QMenu>
#include <QMouseEvent>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollArea>
#include <QSplitter>
#include <QTabBar>
#include <QTabWidget>
#include <QTableView>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include <condition_variable>
#include <mutex>

namespace {
Q_LOGGING_CATEGORY(lc_search_dialog, "ui.search_dialog")

const QString CUSTOM_CLASS = QStringLiteral("__custom__");
// Suggestions for the filter assistant; its combo box is editable, so other attribute names can be
// typed.
const QStringList ASSISTANT_ATTRIBUTES = {QStringLiteral("cn"),          QStringLiteral("uid"),
                                          QStringLiteral("mail"),        QStringLiteral("givenName"),
                                          QStringLiteral("sn"),          QStringLiteral("description"),
                                          QStringLiteral("objectClass"), QStringLiteral("ou"),
                                          QStringLiteral("displayName"), QStringLiteral("memberOf")};
const QStringList SIMPLE_OBJECT_CLASSES = {
    QStringLiteral("person"),        QStringLiteral("organizationalPerson"),
    QStringLiteral("inetOrgPerson"), QStringLiteral("posixAccount"),
    QStringLiteral("groupOfNames"),  QStringLiteral("organizationalUnit")};
// Label and filter in one string. The click handler on the advanced tab cuts at the first ": ", so
// a label must not contain that sequence itself.
const QStringList FILTER_TEMPLATES = {QStringLiteral("Alle Einträge: (objectClass=*)"),
                                      QStringLiteral("Alle Personen: (objectClass=person)"),
                                      QStringLiteral("Alle Gruppen: (objectClass=groupOfNames)"),
                                      QStringLiteral("Alle OUs: (objectClass=organizationalUnit)"),
                                      QStringLiteral("Benutzer mit E-Mail: (&(objectClass=person)(mail=*))")};
// The order is a contract: scope_combo gets its entries in this order, and _recall uses a position
// in this list as the index in the combo box.
const QStringList SCOPES = {QStringLiteral("subtree"), QStringLiteral("onelevel"), QStringLiteral("base")};

// A list that asks for little height, so that the tabs leave the room to the results.
void keep_compact(QListWidget* list) {
    // With the vertical policy Ignored the list's own size hint no longer counts, and the minimum
    // height below is what still keeps it usable.
    list->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Ignored);
    list->setMinimumHeight(72);
}

QPushButton* make_button(const QString& text, const char* name) {
    auto* button = new QPushButton(text);
    button->setObjectName(QString::fromLatin1(name));
    // Return belongs to the fields (search, add a condition), never to a default button.
    button->setAutoDefault(false);
    return button;
}

// The stored record a list item stands for (items keep their record's position).
template <typename Record>
std::optional<Record> record_of(const QList<Record>& records, const QListWidgetItem* item) {
    // No item gives -1 and so no record. The caller passes a list it has just fetched from the
    // store, hence the position has to be checked against its present size: position 4 in a list
    // of 4 is already outside.
    const int index = item ? item->data(Qt::UserRole).toInt() : -1;
    if (index < 0 || index >= records.size())
        return std::nullopt;
    // The position is right as long as the list widgets are rebuilt after a change to the store,
    // which is why saving, deleting, clearing and recording end with _refresh_history_lists.
    return records[index];
}

// "%d.%m. %H:%M" of a stored time stamp; empty when it cannot be read.
QString history_time(const QString& timestamp) {
    // Year and seconds are dropped in the result. An unreadable stamp leaves the first column of a
    // history line blank instead of hiding the whole line.
    const QDateTime when = QDateTime::fromString(timestamp, Qt::ISODateWithMs);
    return when.isValid() ? when.toString(QStringLiteral("dd.MM. HH:mm")) : QString();
}
} // namespace

// What the running search was started with.
struct SearchDialog::RunningSearch {
    // "simple" or "advanced", after the tab that was open at the start; goes into the history as
    // the record's type.
    QString kind;
    QString filter;
    QString base_dn;
    QString scope;
    // 0 stands for no limit. Otherwise it is both the first allowance and the step by which
    // load_more raises it.
    int limit = 0;
    // Set when a valid search-time pattern is in use; the status then also tells how many entries
    // arrived before it was applied.
    bool pattern_active = false;
    bool results_begun = false; // the first page replaced the previous results
    bool recorded = false;      // in the history (when it first paused)
    // Put back by _stop_search, with a note, when the search is stopped before its first page and
    // the old results are still in the table.
    QString previous_status;
};

// The dialog's own connection for searches that may pause at their limit, opened by the first
// of them and kept for the next.
struct SearchDialog::OwnConnection {
    // Guards client. The worker holds it while opening the connection, so two workers cannot both
    // open one.
    std::mutex mutex;
    std::shared_ptr<LDAPClient> client;
};

// A search at its limit waits here, on its own thread, until "Weitere laden" raises the allowance
// or the search is stopped.
struct SearchDialog::Continuation {
    // Guards allowance, which the dialog raises and the worker reads while it waits.
    std::mutex mutex;
    // The _any variant is needed because its wait accepts a stop token, so a cancelled search
    // wakes up without a notification of its own.
    std::condition_variable_any more;
    // Counted before the search-time pattern and cumulative: with a limit of 500 it runs 500,
    // 1000, 1500. The worker goes on when it exceeds the value it last saw.
    qint64 allowance = 0; // entries the search may show
};

// The client may be null: the dialog still opens, but execute_search and export_ldif then do
// nothing. m_server is taken once from the client and selects which history and saved searches are
// used.
SearchDialog::SearchDialog(QWidget* parent, std::shared_ptr<LDAPClient> client,
                           const std::optional<QString>& current_base_dn)
    // Taller than most dialogs: the forms and a page of results share the height.
    : ResizableDialog(parent, 0.6, 0.85), m_client(std::move(client)),
      m_current_base_dn(current_base_dn.value_or(QString())),
      m_server(m_client ? m_client->server_text() : QString()), m_history(get_search_history_manager()),
      m_model(new SearchResultsModel(this)), m_proxy(new ResultFilterProxy(this)),
      m_filter_timer(new QTimer(this)), m_task(new BackgroundTask(this)),
      m_export_task(new BackgroundTask(this)), m_own_connection(std::make_shared<OwnConnection>()) {
    setObjectName(QStringLiteral("search_dialog"));
    setWindowTitle(QStringLiteral("LDAP-Suche"));
    // The model holds every row of the search and the proxy hides those the result filter rejects,
    // so clearing that filter needs no new search.
    m_proxy->setSourceModel(m_model);
    m_filter_timer->setSingleShot(true);
    m_filter_timer->setInterval(RESULT_FILTER_DELAY_MS);
    connect(m_filter_timer, &QTimer::timeout, this, &SearchDialog::_apply_result_filter);

    auto* layout = new QVBoxLayout(this);

    // Above the splitter's handle the search tabs, scrolling when the results take their room.
    auto* forms = new QWidget;
    auto* forms_layout = new QVBoxLayout(forms);
    forms_layout->setContentsMargins(0, 0, 0, 0);
    tabs = new QTabWidget;
    tabs->setObjectName(QStringLiteral("search_tabs"));
    tabs->addTab(_build_simple_tab(), QStringLiteral("🔍 Einfache Suche"));
    tabs->addTab(_build_advanced_tab(), QStringLiteral("⚙️ Erweiterte Suche"));
    // "&&": a single "&" would mark a mnemonic.
    tabs->addTab(_build_history_tab(), QStringLiteral("📚 Verlauf && gespeicherte Suchen"));
    forms_layout->addWidget(tabs, 1);

    // Both this row and the limit row are built here but placed later, in the pane below the
    // handle, so they stay visible when the forms scroll.
    auto* scope_row = new QHBoxLayout;
    scope_row->addWidget(new QLabel(QStringLiteral("Suchbereich:")));
    // Starts with the DN the caller passed; if the user empties the field, execute_search falls
    // back to that same DN.
    base_dn_edit = new QLineEdit(m_current_base_dn);
    base_dn_edit->setObjectName(QStringLiteral("base_dn_edit"));
    scope_row->addWidget(base_dn_edit, 1);
    scope_combo = new QComboBox;
    scope_combo->setObjectName(QStringLiteral("scope_combo"));
    // The texts are for the user; the attached SCOPES value is what the search and the stored
    // records get.
    scope_combo->addItem(QStringLiteral("Gesamter Unterbaum"), SCOPES[0]);
    scope_combo->addItem(QStringLiteral("Nur eine Ebene"), SCOPES[1]);
    scope_combo->addItem(QStringLiteral("Nur Basis-DN"), SCOPES[2]);
    scope_row->addWidget(scope_combo);
    auto* limit_row = new QHBoxLayout;
    limit_row->addWidget(new QLabel(QStringLiteral("Ergebnislimit:")));
    limit_combo = new QComboBox;
    limit_combo->setObjectName(QStringLiteral("limit_combo"));
    // The attached number is the limit itself and 0 means unlimited. Such a search has no
    // allowance to reach, so it does not pause.
    limit_combo->addItem(QStringLiteral("100 Einträge"), 100);
    limit_combo->addItem(QStringLiteral("500 Einträge"), 500);
    limit_combo->addItem(QStringLiteral("1.000 Einträge"), 1000);
    limit_combo->addItem(QStringLiteral("5.000 Einträge"), 5000);
    limit_combo->addItem(QStringLiteral("Unbegrenzt (paginiert)"), 0);
    // Index 1 preselects 500 entries; inserting an entry above it would change the default.
    limit_combo->setCurrentIndex(1);
    limit_combo->setToolTip(QStringLiteral("Begrenzt die Anzahl der Suchergebnisse"));
    limit_row->addWidget(limit_combo);
    limit_row->addStretch(1);

    auto* forms_area = new QScrollArea;
    forms_area->setObjectName(QStringLiteral("search_forms"));
    forms_area->setWidget(forms);
    // The forms follow the width of the area, which goes with the horizontal scroll bar being
    // switched off below; what does not fit scrolls vertically.
    forms_area->setWidgetResizable(true);
    forms_area->setFrameShape(QFrame::NoFrame);
    forms_area->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);

    auto* results_group = new QGroupBox(QStringLiteral("Suchergebnisse"));
    auto* results_layout = new QVBoxLayout(results_group);
    auto* filter_row = new QHBoxLayout;
    filter_row->addWidget(new QLabel(QStringLiteral("🔍 Ergebnisse filtern:")));
    result_filter_edit = new QLineEdit;
    result_filter_edit->setObjectName(QStringLiteral("result_filter_edit"));
    result_filter_edit->setPlaceholderText(
        QStringLiteral("Filter innerhalb der Ergebnisse (DN, Attribute)..."));
    result_filter_edit->setClearButtonEnabled(true);
    filter_row->addWidget(result_filter_edit, 1);
    result_regex_check = new QCheckBox(QStringLiteral("Regex"));
    result_regex_check->setObjectName(QStringLiteral("result_regex_check"));
    result_regex_check->setToolTip(QStringLiteral("Regulären Ausdruck für die Filterung verwenden"));
    filter_row->addWidget(result_regex_check);
    result_field_combo = new QComboBox;
    result_field_combo->setObjectName(QStringLiteral("result_field_combo"));
    // The attached number is cast back to RecordTexts::Kind in _apply_result_filter, so it has to
    // be a valid value of that enum.
    result_field_combo->addItem(QStringLiteral("Alle Felder"), int(RecordTexts::DnAndValues));
    result_field_combo->addItem(QStringLiteral("Nur DN"), int(RecordTexts::DnOnly));
    result_field_combo->addItem(QStringLiteral("Nur Attribute"), int(RecordTexts::ValuesOnly));
    filter_row->addWidget(result_field_combo);
    columns_button = new QToolButton;
    columns_button->setObjectName(QStringLiteral("columns_button"));
    columns_button->setText(QStringLiteral("Spalten..."));
    columns_button->setToolTip(QStringLiteral("Weitere Attribute als Spalten zeigen"));
    connect(columns_button, &QToolButton::clicked, this, &SearchDialog::_show_columns_menu);
    filter_row->addWidget(columns_button);
    results_layout->addLayout(filter_row);
    // Each change of the text restarts the single-shot timer, so the filter runs once typing
    // pauses. The check box and the field combo are single decisions and apply at once.
    connect(result_filter_edit, &QLineEdit::textChanged, m_filter_timer, qOverload<>(&QTimer::start));
    connect(result_regex_check, &QCheckBox::toggled, this, &SearchDialog::_apply_result_filter);
    connect(result_field_combo, &QComboBox::currentIndexChanged, this, &SearchDialog::_apply_result_filter);

    results_table = new QTableView;
    results_table->setObjectName(QStringLiteral("results_table"));
    results_table->setModel(m_proxy);
    results_table->setSelectionBehavior(QAbstractItemView::SelectRows);
    // Several results at once go to a bulk run.
    results_table->setSelectionMode(QAbstractItemView::ExtendedSelection);
    results_table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    results_table->setWordWrap(false);
    results_table->verticalHeader()->hide();
    // Fixed row heights of one line of text: the view never measures 100,000 rows.
    results_table->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    // showEvent takes this section size as the height of a row when it divides the dialog between
    // forms and results.
    results_table->verticalHeader()->setDefaultSectionSize(results_table->fontMetrics().height() + 6);
    // Addresses a column by its number, so the header needs the model's columns first; hence after
    // setModel.
    results_table->horizontalHeader()->setSectionResizeMode(SearchResultsModel::DN_COLUMN,
                                                            QHeaderView::Stretch);
    results_table->horizontalHeader()->resizeSection(SearchResultsModel::OBJECT_CLASSES_COLUMN, 400);
    // Without tracking, move events come only while a mouse button is held, and eventFilter could
    // not switch the cursor on mere hovering.
    results_table->setMouseTracking(true);
    results_table->viewport()->setAttribute(Qt::WA_Hover);
    results_table->setStyleSheet(
        QStringLiteral("QTableView::item:hover { background-color: #e6f2ff; color: black; }"
                       "QTableView::item:selected { background-color: #007ad9; color: white; }"));
    // Installed on the table and on its viewport, as a move event can be delivered to either;
    // eventFilter tells them apart because their coordinates differ.
    results_table->installEventFilter(this);
    results_table->viewport()->installEventFilter(this);
    // The selection model comes into being with setModel. Setting another model later would
    // replace it, and this connection would have to be made again.
    connect(results_table->selectionModel(), &QItemSelectionModel::selectionChanged, this,
            &SearchDialog::_update_select_button);
    // The export and bulk buttons depend on the number of shown rows, which can change without a
    // selection change. Arriving pages need no such connection: during a search these buttons are
    // off, and _set_searching refreshes them when it ends.
    connect(m_proxy, &QAbstractItemModel::rowsRemoved, this, &SearchDialog::_update_select_button);
    connect(m_proxy, &QAbstractItemModel::modelReset, this, &SearchDialog::_update_select_button);
    connect(m_proxy, &QAbstractItemModel::layoutChanged, this, &SearchDialog::_update_select_button);
    connect(results_table, &QTableView::doubleClicked, this, &SearchDialog::_on_result_double_clicked);
    results_layout->addWidget(results_table, 1);

    auto* status_row = new QHBoxLayout;
    status_label = new QLabel(QStringLiteral("Keine Suchergebnisse"));
    status_label->setObjectName(QStringLiteral("status_label"));
    status_label->setWordWrap(true);
    status_row->addWidget(status_label, 1);
    more_button = make_button(QStringLiteral("Weitere laden"), "more_button");
    more_button->setToolTip(QStringLiteral("Die nächsten Ergebnisse dieser Suche laden"));
    // Appears when a limited search pauses with its worker still waiting; execute_search and the
    // handlers that end a search hide it again.
    more_button->setVisible(false);
    connect(more_button, &QPushButton::clicked, this, &SearchDialog::load_more);
    status_row->addWidget(more_button);
    export_csv_button = make_button(QStringLiteral("📤 CSV"), "export_csv_button");
    export_csv_button->setToolTip(QStringLiteral("Die angezeigten Ergebnisse als CSV exportieren"));
    connect(export_csv_button, &QPushButton::clicked, this, &SearchDialog::export_csv);
    status_row->addWidget(export_csv_button);
    export_ldif_button = make_button(QStringLiteral("📤 LDIF"), "export_ldif_button");
    export_ldif_button->setToolTip(QStringLiteral("Die angezeigten Ergebnisse als LDIF exportieren"));
    connect(export_ldif_button, &QPushButton::clicked, this, &SearchDialog::export_ldif);
    status_row->addWidget(export_ldif_button);
    bulk_button = make_button(QStringLiteral("Massenbearbeitung..."), "bulk_button");
    bulk_button->setToolTip(QStringLiteral("Eine Bulk-Operation auf die markierten Ergebnisse anwenden "
                                           "(ist höchstens eines markiert: auf alle angezeigten)"));
    connect(bulk_button, &QPushButton::clicked, this, &SearchDialog::open_bulk_operations);
    status_row->addWidget(bulk_button);
    results_layout->addLayout(status_row);
    auto* hint =
        new QLabel(QStringLiteral("Tipp: Doppelklick auf einen Eintrag, um ihn direkt auszuwählen."));
    hint->setStyleSheet(QStringLiteral("color: #666; font-style: italic;"));
    results_layout->addWidget(hint);

    // Below the handle: where and how much to search (always in sight) and the results.
    auto* results_pane = new QWidget;
    auto* results_pane_layout = new QVBoxLayout(results_pane);
    results_pane_layout->setContentsMargins(0, 0, 0, 0);
    results_pane_layout->addLayout(scope_row);
    results_pane_layout->addLayout(limit_row);
    results_pane_layout->addWidget(results_group, 1);
    splitter = new QSplitter(Qt::Vertical);
    splitter->setObjectName(QStringLiteral("search_splitter"));
    // Neither pane can be dragged down to nothing, so the tabs and the results stay reachable.
    splitter->setChildrenCollapsible(false);
    splitter->addWidget(forms_area);
    splitter->addWidget(results_pane);
    // Height gained by enlarging the dialog goes to the results. The first division is not made
    // here but in showEvent, once real heights are known.
    splitter->setStretchFactor(0, 0);
    splitter->setStretchFactor(1, 1);
    layout->addWidget(splitter, 1);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    search_button = make_button(QStringLiteral("Suchen"), "search_button");
    select_button = make_button(QStringLiteral("Auswählen"), "select_button");
    cancel_button = make_button(QStringLiteral("Abbrechen"), "cancel_button");
    select_button->setEnabled(false);
    buttons->addWidget(search_button);
    buttons->addWidget(select_button);
    buttons->addWidget(cancel_button);
    layout->addLayout(buttons);
    connect(search_button, &QPushButton::clicked, this, &SearchDialog::execute_search);
    // Same condition as for a double click: a row has to be marked and no search may be running.
    // The marked row remains readable through get_selected_entry after accept().
    connect(select_button, &QPushButton::clicked, this, [this] {
        if (!m_searching && get_selected_entry())
            accept();
    });
    connect(cancel_button, &QPushButton::clicked, this, &SearchDialog::reject);
    // Reads the selection model and the export and bulk buttons, so it must come after all of them
    // exist.
    _update_select_button();

    _refresh_history_lists();
}

// Defined here, below the nested structs, so that the smart pointers to them are destroyed where
// those types are complete.
SearchDialog::~SearchDialog() = default;

// The name, mail, class and match fields feed get_search_filter. The regex row does not enter the
// LDAP filter; execute_search reads it and applies it to the entries as they arrive.
QWidget* SearchDialog::_build_simple_tab() {
    auto* tab = new QWidget;
    auto* form = new QFormLayout(tab);

    auto* name_row = new QHBoxLayout;
    name_edit = new QLineEdit;
    name_edit->setObjectName(QStringLiteral("name_edit"));
    name_edit->setPlaceholderText(QStringLiteral("Name oder Teil des Namens"));
    name_row->addWidget(name_edit, 1);
    name_attribute_combo = new QComboBox;
    name_attribute_combo->setObjectName(QStringLiteral("name_attribute_combo"));
    // The attached value is the attribute name that goes into the filter, the text merely its
    // label.
    name_attribute_combo->addItem(QStringLiteral("Common Name (cn)"), QStringLiteral("cn"));
    name_attribute_combo->addItem(QStringLiteral("Display Name"), QStringLiteral("displayName"));
    name_attribute_combo->addItem(QStringLiteral("UID"), QStringLiteral("uid"));
    name_attribute_combo->addItem(QStringLiteral("Vorname"), QStringLiteral("givenName"));
    name_attribute_combo->addItem(QStringLiteral("Nachname"), QStringLiteral("sn"));
    name_row->addWidget(name_attribute_combo);
    form->addRow(QStringLiteral("Name:"), name_row);

    email_edit = new QLineEdit;
    email_edit->setObjectName(QStringLiteral("email_edit"));
    email_edit->setPlaceholderText(QStringLiteral("E-Mail-Adresse oder Teil davon"));
    form->addRow(QStringLiteral("E-Mail:"), email_edit);

    auto* class_row = new QHBoxLayout;
    object_class_combo = new QComboBox;
    object_class_combo->setObjectName(QStringLiteral("object_class_combo"));
    object_class_combo->addItem(QStringLiteral("Beliebig"), QString());
    for (const QString& object_class : SIMPLE_OBJECT_CLASSES)
        object_class_combo->addItem(object_class, object_class);
    // CUSTOM_CLASS is a marker and no object class; get_search_filter replaces it with the text of
    // custom_class_edit.
    object_class_combo->addItem(QStringLiteral("Benutzerdefiniert..."), CUSTOM_CLASS);
    class_row->addWidget(object_class_combo);
    custom_class_edit = new QLineEdit;
    custom_class_edit->setObjectName(QStringLiteral("custom_class_edit"));
    custom_class_edit->setPlaceholderText(QStringLiteral("Benutzerdefinierte Objektklasse"));
    custom_class_edit->setVisible(false);
    class_row->addWidget(custom_class_edit, 1);
    form->addRow(QStringLiteral("Objektklasse:"), class_row);
    // Text left in the hidden field does no harm: it is read only while the marker is the chosen
    // entry.
    connect(object_class_combo, &QComboBox::currentIndexChanged, this, [this] {
        custom_class_edit->setVisible(object_class_combo->currentData().toString() == CUSTOM_CLASS);
    });

    auto* options = new QGroupBox(QStringLiteral("Suchoptionen"));
    auto* options_layout = new QVBoxLayout(options);
    exact_check = new QCheckBox(QStringLiteral("Exakte Übereinstimmung (sonst enthält)"));
    exact_check->setObjectName(QStringLiteral("exact_check"));
    case_check = new QCheckBox(QStringLiteral("Groß-/Kleinschreibung beachten"));
    case_check->setObjectName(QStringLiteral("case_check"));
    auto* match_row = new QHBoxLayout;
    match_row->addWidget(exact_check);
    match_row->addWidget(case_check);
    match_row->addStretch(1);
    options_layout->addLayout(match_row);
    auto* regex_row = new QHBoxLayout;
    regex_check = new QCheckBox(QStringLiteral("Regex-Suche in Ergebnissen"));
    regex_check->setObjectName(QStringLiteral("regex_check"));
    regex_check->setToolTip(QStringLiteral("Führt erst eine LDAP-Suche durch und filtert dann mit Regex"));
    regex_row->addWidget(regex_check);
    regex_edit = new QLineEdit;
    regex_edit->setObjectName(QStringLiteral("regex_edit"));
    regex_edit->setPlaceholderText(QStringLiteral("Regex-Muster (z.B. ^admin.*|test[0-9]+)"));
    // Matches the unchecked box at the start; the connections below react to toggling and do not
    // set the first state.
    regex_edit->setEnabled(false);
    regex_row->addWidget(regex_edit, 1);
    regex_target_combo = new QComboBox;
    regex_target_combo->setObjectName(QStringLiteral("regex_target_combo"));
    regex_target_combo->addItem(QStringLiteral("Alle Attribute"), int(RecordTexts::DnAndValues));
    regex_target_combo->addItem(QStringLiteral("DN"), int(RecordTexts::DnOnly));
    // These entries share one kind, so the attribute is told apart by the entry's text.
    // execute_search reads currentText() for it: a translated or decorated text here would name an
    // attribute that does not exist.
    for (const char* attribute : {"cn", "uid", "mail", "sn", "givenName", "description"})
        regex_target_combo->addItem(QString::fromLatin1(attribute), int(RecordTexts::ValuesOf));
    regex_target_combo->setEnabled(false);
    regex_row->addWidget(regex_target_combo);
    options_layout->addLayout(regex_row);
    connect(regex_check, &QCheckBox::toggled, regex_edit, &QWidget::setEnabled);
    connect(regex_check, &QCheckBox::toggled, regex_target_combo, &QWidget::setEnabled);
    form->addRow(options);

    // Return searches from any of these fields; no button is an auto-default one that could take
    // the key.
    for (QLineEdit* field : {name_edit, email_edit, custom_class_edit, regex_edit})
        connect(field, &QLineEdit::returnPressed, this, &SearchDialog::execute_search);
    return tab;
}

// Templates, conditions and logic buttons all work by rewriting the text of filter_edit, which
// remains freely editable and is the one thing get_search_filter reads from this tab.
QWidget* SearchDialog::_build_advanced_tab() {
    auto* tab = new QWidget;
    auto* layout = new QVBoxLayout(tab);
    auto* filter_row = new QHBoxLayout;
    filter_row->addWidget(new QLabel(QStringLiteral("LDAP-Filter:")));
    filter_edit = new QLineEdit;
    filter_edit->setObjectName(QStringLiteral("filter_edit"));
    filter_edit->setPlaceholderText(QStringLiteral("(objectClass=*)"));
    filter_row->addWidget(filter_edit, 1);
    layout->addLayout(filter_row);
    connect(filter_edit, &QLineEdit::returnPressed, this, &SearchDialog::execute_search);

    auto* splitter = new QSplitter(Qt::Vertical);
    auto* templates_group = new QGroupBox(QStringLiteral("Filtervorlagen"));
    auto* templates_layout = new QVBoxLayout(templates_group);
    templates_list = new QListWidget;
    templates_list->setObjectName(QStringLiteral("templates_list"));
    keep_compact(templates_list);
    templates_list->addItems(FILTER_TEMPLATES);
    templates_layout->addWidget(templates_list);
    // Replaces whatever stood in the filter field. In "Alle Personen: (objectClass=person)" the
    // separator is found at 13, so the text from 15 on is taken: "(objectClass=person)".
    connect(templates_list, &QListWidget::itemClicked, this, [this](QListWidgetItem* item) {
        const QString text = item->text();
        filter_edit->setText(text.mid(text.indexOf(QStringLiteral(": ")) + 2));
    });
    splitter->addWidget(templates_group);

    auto* assistant_group = new QGroupBox(QStringLiteral("Filter-Assistent"));
    auto* assistant_layout = new QFormLayout(assistant_group);
    auto* condition_row = new QHBoxLayout;
    assistant_attribute_combo = new QComboBox;
    assistant_attribute_combo->setObjectName(QStringLiteral("assistant_attribute_combo"));
    assistant_attribute_combo->setEditable(true);
    assistant_attribute_combo->addItems(ASSISTANT_ATTRIBUTES);
    condition_row->addWidget(assistant_attribute_combo);
    assistant_operator_combo = new QComboBox;
    assistant_operator_combo->setObjectName(QStringLiteral("assistant_operator_combo"));
    // add_condition casts the chosen index to search_filter::Operator, so the labels must come in
    // the order of that enum.
    assistant_operator_combo->addItems(search_filter::operator_labels());
    condition_row->addWidget(assistant_operator_combo);
    assistant_value_edit = new QLineEdit;
    assistant_value_edit->setObjectName(QStringLiteral("assistant_value_edit"));
    condition_row->addWidget(assistant_value_edit, 1);
    assistant_layout->addRow(QStringLiteral("Bedingung:"), condition_row);
    // Return in the value field adds the condition and does not search, unlike Return in the
    // filter field above.
    connect(assistant_value_edit, &QLineEdit::returnPressed, this, &SearchDialog::add_condition);

    auto* logic_row = new QHBoxLayout;
    auto* add_button = make_button(QStringLiteral("Bedingung hinzufügen"), "add_condition_button");
    connect(add_button, &QPushButton::clicked, this, &SearchDialog::add_condition);
    logic_row->addWidget(add_button);
    const struct {
        const char* text;
        const char* name;
        search_filter::Logic logic;
    } logic_buttons[] = {{"AND", "and_button", search_filter::Logic::And},
                         {"OR", "or_button", search_filter::Logic::Or},
                         {"NOT", "not_button", search_filter::Logic::Not}};
    for (const auto& logic : logic_buttons) {
        auto* button = make_button(QString::fromLatin1(logic.text), logic.name);
        // The operator is captured by value, as the array it comes from is gone when the button is
        // clicked. It travels as an int and _apply_logic casts it back.
        connect(button, &QPushButton::clicked, this,
                [this, which = logic.logic] { _apply_logic(int(which)); });
        logic_row->addWidget(button);
    }
    logic_row->addStretch(1);
    assistant_layout->addRow(QStringLiteral("Logik:"), logic_row);
    splitter->addWidget(assistant_group);
    layout->addWidget(splitter, 1);
    return tab;
}

// Returns the splitter itself as the tab page. The two lists stay empty here; the constructor
// fills them through _refresh_history_lists once the widgets are in place.
QWidget* SearchDialog::_build_history_tab() {
    auto* splitter = new QSplitter(Qt::Vertical);

    auto* favorites_group = new QGroupBox(QStringLiteral("⭐ Gespeicherte Suchen"));
    auto* favorites_layout = new QVBoxLayout(favorites_group);
    favorites_list = new QListWidget;
    favorites_list->setObjectName(QStringLiteral("favorites_list"));
    keep_compact(favorites_list);
    // Makes the list emit customContextMenuRequested, with a position in the coordinates of its
    // viewport.
    favorites_list->setContextMenuPolicy(Qt::CustomContextMenu);
    favorites_layout->addWidget(favorites_list);
    connect(favorites_list, &QListWidget::itemDoubleClicked, this, &SearchDialog::_on_favorite_activated);
    connect(favorites_list, &QWidget::customContextMenuRequested, this,
            &SearchDialog::_on_favorites_context_menu);
    auto* favorite_buttons = new QHBoxLayout;
    auto* save_button = make_button(QStringLiteral("💾 Aktuelle Suche speichern"), "save_search_button");
    auto* delete_button = make_button(QStringLiteral("🗑️ Löschen"), "delete_favorite_button");
    connect(save_button, &QPushButton::clicked, this, &SearchDialog::save_current_search);
    connect(delete_button, &QPushButton::clicked, this, &SearchDialog::delete_favorite);
    favorite_buttons->addWidget(save_button);
    favorite_buttons->addWidget(delete_button);
    favorite_buttons->addStretch(1);
    favorites_layout->addLayout(favorite_buttons);
    splitter->addWidget(favorites_group);

    auto* history_group = new QGroupBox(QStringLiteral("📜 Suchverlauf"));
    auto* history_layout = new QVBoxLayout(history_group);
    history_list = new QListWidget;
    history_list->setObjectName(QStringLiteral("history_list"));
    keep_compact(history_list);
    history_layout->addWidget(history_list);
    connect(history_list, &QListWidget::itemDoubleClicked, this, &SearchDialog::_on_history_activated);
    auto* clear_button = make_button(QStringLiteral("🗑️ Verlauf löschen"), "clear_history_button");
    connect(clear_button, &QPushButton::clicked, this, &SearchDialog::clear_history);
    auto* clear_row = new QHBoxLayout;
    clear_row->addWidget(clear_button);
    clear_row->addStretch(1);
    history_layout->addLayout(clear_row);
    splitter->addWidget(history_group);
    return splitter;
}

// --- filters ---

QString SearchDialog::get_search_filter() const {
    // Tab 0 is the simple form; the other two use the advanced filter field. Someone who opens the
    // history tab and presses "Suchen" therefore runs the filter from the advanced tab.
    if (tabs->currentIndex() != 0)
        return search_filter::field_filter(filter_edit->text());
    search_filter::SimpleForm form;
    form.name = name_edit->text();
    form.name_attribute = name_attribute_combo->currentData().toString();
    form.email = email_edit->text();
    const QString object_class = object_class_combo->currentData().toString();
    // For the marker the typed class is used, for the other entries the attached class name.
    form.object_class = object_class == CUSTOM_CLASS ? custom_class_edit->text() : object_class;
    form.exact = exact_check->isChecked();
    form.case_sensitive = case_check->isChecked();
    return search_filter::simple_filter(form);
}

void SearchDialog::add_condition() {
    // currentIndex() is -1 when nothing is chosen; max() turns that into the first operator
    // instead of an invalid enum value.
    const auto op = search_filter::Operator(std::max(0, assistant_operator_combo->currentIndex()));
    // The attribute name is trimmed but the value is passed as typed, since blanks can be part of
    // what is searched for.
    const QString condition = search_filter::condition(assistant_attribute_combo->currentText().trimmed(), op,
                                                       assistant_value_edit->text());
    // The text already in the field goes in together with the new condition, so repeated calls
    // build up one filter.
    filter_edit->setText(search_filter::add_condition(filter_edit->text(), condition));
}

void SearchDialog::_apply_logic(int logic) {
    filter_edit->setText(search_filter::apply_logic(filter_edit->text(), search_filter::Logic(logic)));
}

// --- history and saved filters ---

void SearchDialog::_refresh_history_lists() {
    // Both lists are rebuilt as a whole, so that the position stored in an item agrees with the
    // store's order again.
    favorites_list->clear();
    const QList<SavedSearch> favorites = m_history.get_favorites(m_server);
    for (qsizetype i = 0; i < favorites.size(); ++i) {
        const SavedSearch& saved = favorites[i];
        QString text = QStringLiteral("⭐ ") + saved.name;
        if (!saved.description.isEmpty())
            text += QStringLiteral(" - ") + saved.description;
        // Passing the list as parent inserts the item and makes the list its owner; clear() above
        // deletes the earlier ones.
        auto* item = new QListWidgetItem(text, favorites_list);
        item->setToolTip(QStringLiteral("Filter: %1\nBasis-DN: %2").arg(saved.filter, saved.base_dn));
        item->setData(Qt::UserRole, int(i));
    }
    history_list->clear();
    const QList<SearchHistoryRecord> history = m_history.get_history(m_server);
    for (qsizetype i = 0; i < history.size(); ++i) {
        const SearchHistoryRecord& record = history[i];
        auto* item = new QListWidgetItem(QStringLiteral("%1 | %2 (%3 Ergebnisse)")
                                             .arg(history_time(record.timestamp), record.filter)
                                             .arg(record.result_count),
                                         history_list);
        item->setToolTip(QStringLiteral("Typ: %1\nBasis-DN: %2").arg(record.type, record.base_dn));
        // record_of uses this position to find the record when the line is activated.
        item->setData(Qt::UserRole, int(i));
    }
}

// Every record comes back as a filter on the advanced tab: the simple form cannot be rebuilt
// from the filter it made, and the filter searches the same.
void SearchDialog::_recall(const QString& kind, const QString& filter, const QString& base_dn,
                           const QString& scope) {
    // Fills the fields and leaves starting the search to the user, who can still change filter,
    // base or scope.
    Q_UNUSED(kind)
    tabs->setCurrentIndex(1);
    filter_edit->setText(filter);
    // A record without a base DN leaves the field as it is.
    if (!base_dn.isEmpty())
        base_dn_edit->setText(base_dn);
    // A record without a scope counts as "subtree". "onelevel" gives index 1, which is the same
    // entry in scope_combo; an unknown scope gives -1 and the present choice stays.
    const int scope_index = SCOPES.indexOf(scope.isEmpty() ? SCOPES[0] : scope);
    if (scope_index >= 0)
        scope_combo->setCurrentIndex(scope_index);
}

void SearchDialog::_on_favorite_activated(QListWidgetItem* item) {
    // Asks the store again and does not rely on data held in the item, whose only link to the
    // record is its position.
    if (const std::optional<SavedSearch> saved = record_of(m_history.get_favorites(m_server), item))
        _recall(saved->type, saved->filter, saved->base_dn, saved->scope);
}

void SearchDialog::_on_history_activated(QListWidgetItem* item) {
    if (const std::optional<SearchHistoryRecord> record = record_of(m_history.get_history(m_server), item))
        _recall(record->type, record->filter, record->base_dn, record->scope);
}

void SearchDialog::_on_favorites_context_menu(const QPoint& position) {
    QListWidgetItem* item = favorites_list->itemAt(position);
    if (!item)
        return;
    // delete_favorite works on the current item, so the line under the mouse has to become current
    // before the menu can offer "Löschen" for it.
    favorites_list->setCurrentItem(item);
    QMenu menu(this);
    QAction* use = menu.addAction(QStringLiteral("Verwenden"));
    menu.addSeparator();
    QAction* remove = menu.addAction(QStringLiteral("Löschen"));
    // exec() blocks until the menu closes and returns null when it is dismissed, which matches
    // neither action. The position is mapped from the viewport because that is where it was
    // measured.
    const QAction* chosen = menu.exec(favorites_list->viewport()->mapToGlobal(position));
    if (chosen == use)
        _on_favorite_activated(item);
    else if (chosen == remove)
        delete_favorite();
}

// Saves the text of the advanced filter field, whatever tab is open, and so stores it with the
// type "advanced". The result limit and the regex options are not stored.
void SearchDialog::save_current_search() {
    const QString filter = filter_edit->text().trimmed();
    if (filter.isEmpty()) {
        prompts().warning(this, QStringLiteral("Fehler"),
                          QStringLiteral("Bitte geben Sie zuerst einen Suchfilter ein."));
        return;
    }
    const std::optional<QString> name =
        prompts().get_text(this, QStringLiteral("Suche speichern"), QStringLiteral("Name der Suche:"));
    // Cancelling the name, or leaving it blank, saves nothing.
    if (!name || name->trimmed().isEmpty())
        return;
    // Here cancelling does not stop the saving: the search is then stored with an empty
    // description.
    const std::optional<QString> description = prompts().get_text(this, QStringLiteral("Suche speichern"),
                                                                  QStringLiteral("Optionale Beschreibung:"));
    m_history.add_favorite(name->trimmed(), QStringLiteral("advanced"), filter, base_dn_edit->text(),
                           scope_combo->currentData().toString(), description.value_or(QString()).trimmed(),
                           m_server);
    _refresh_history_lists();
    prompts().information(this, QStringLiteral("Gespeichert"),
                          QStringLiteral("Die Suche '%1' wurde gespeichert.").arg(name->trimmed()));
}

void SearchDialog::delete_favorite() {
    const std::optional<SavedSearch> saved =
        record_of(m_history.get_favorites(m_server), favorites_list->currentItem());
    if (!saved)
        return;
    const QString name = saved->name;
    if (prompts().question(
            this, QStringLiteral("Gespeicherte Suche löschen"),
            QStringLiteral("Möchten Sie die gespeicherte Suche '%1' wirklich löschen?").arg(name)) !=
        QMessageBox::Yes)
        return;
    // Removal goes by name within this server and not by position, so the name is what identifies
    // a saved search.
    m_history.delete_favorite(name, m_server);
    _refresh_history_lists();
}

void SearchDialog::clear_history() {
    if (prompts().question(this, QStringLiteral("Verlauf löschen"),
                           QStringLiteral("Möchten Sie den gesamten Suchverlauf wirklich löschen?")) !=
        QMessageBox::Yes)
        return;
    m_history.clear_history(m_server);
    _refresh_history_lists();
}

// --- results ---

int SearchDialog::result_count() const {
    // Rows in the model: those that passed the search-time pattern, whether or not the result
    // filter hides them.
    return m_model->rowCount();
}

int SearchDialog::shown_count() const {
    // Rows left after the result filter; exports, bulk runs and the status text go by this number.
    return m_proxy->rowCount();
}

std::optional<EntryRecord> SearchDialog::get_selected_entry() const {
    // With several rows marked the first one reported is used. The "Auswählen" button asks for
    // exactly one, but a double click reaches this method as well.
    const QModelIndexList rows = results_table->selectionModel()->selectedRows();
    if (rows.isEmpty())
        return std::nullopt;
    // The view's indexes belong to the proxy. Using their row number directly in the model would
    // pick another entry as soon as rows are filtered out.
    const QModelIndex source = m_proxy->mapToSource(rows.first());
    if (!source.isValid())
        return std::nullopt;
    // What the search saw of the entry: its DN and text values (the caller reads it again when it
    // needs more).
    const SearchResultsModel::Row& row = m_model->row(source.row());
    EntryRecord record{row.dn, {}};
    for (const QString& name : row.attribute_names()) {
        LdapValues values;
        for (const QString& value : row.values_of(name))
            values.append(value);
        record.attributes.append(name, std::move(values));
    }
    return record;
}

void SearchDialog::_update_select_button() {
    // "Auswählen" needs exactly one marked row. The other three work on shown rows, so they need
    // at least one and wait for a running search or LDIF export to end.
    select_button->setEnabled(!m_searching && results_table->selectionModel()->selectedRows().size() == 1);
    const bool exportable = !m_searching && !m_export_task->is_running() && shown_count() > 0;
    export_csv_button->setEnabled(exportable);
    export_ldif_button->setEnabled(exportable);
    bulk_button->setEnabled(exportable);
}

QStringList SearchDialog::bulk_dns() const {
    const QModelIndexList rows = results_table->selectionModel()->selectedRows(SearchResultsModel::DN_COLUMN);
    // A single marked row is usually just the one last clicked, so it does not narrow the run.
    // With 40 rows shown, one marked row gives 40 DNs and three marked rows give three.
    if (rows.size() < 2)
        return _shown_dns();
    QStringList dns;
    // selectedRows() was asked for the DN column, so the text of each index is a DN.
    for (const QModelIndex& index : rows)
        dns << index.data().toString();
    return dns;
}

void SearchDialog::open_bulk_operations() {
    if (m_searching || shown_count() == 0)
        return;
    BulkOperationsDialog dialog(this, m_client, bulk_dns());
    prompts().run_dialog(dialog);
    // A dialog closed without a run has changed nothing, and the present results stay.
    if (!dialog.has_run())
        return;
    // The results show the directory as it is now: deleted entries gone, moved ones under their
    // new DN where they still match.
    m_directory_changed = true;
    // Starts from the forms as they stand now, which may have been edited since the shown results
    // were found.
    execute_search();
}

void SearchDialog::_on_result_double_clicked() {
    if (!m_searching && get_selected_entry())
        accept();
}

void SearchDialog::_apply_result_filter() {
    // The check box and the combo call this directly while a typed change may still be pending;
    // stopping the timer avoids filtering a second time.
    m_filter_timer->stop();
    const QString text = result_filter_edit->text().trimmed();
    std::optional<QRegularExpression> pattern;
    if (!text.isEmpty() && result_regex_check->isChecked()) {
        pattern = QRegularExpression(text, QRegularExpression::CaseInsensitiveOption);
        // With an invalid expression, which is common halfway through typing, the previous filter
        // stays in force and the status line tells why.
        if (!pattern->isValid()) {
            status_label->setText(QStringLiteral("⚠️ Ungültiger Regex: %1").arg(pattern->errorString()));
            return;
        }
        pattern->optimize();
    }
    // Without a pattern the proxy gets the plain text. An empty text with no pattern is the state
    // of an empty filter field.
    m_proxy->set_filter(text, pattern, RecordTexts::Kind(result_field_combo->currentData().toInt()));
    _update_select_button();
    // During a search the status line belongs to its progress text, which must not be overwritten
    // with a preliminary count.
    if (!m_searching)
        _show_status();
}

void SearchDialog::_show_status() {
    const int total = result_count();
    const int shown = shown_count();
    QString text;
    // Tells an empty search from a filter that hides everything: 0 of 40 rows gives "0 von 40
    // Ergebnissen (Filter aktiv)", 0 of 0 gives "Keine Ergebnisse gefunden". With 7 of 40 shown
    // and a filter text present it says "7 von 40 Ergebnissen".
    if (shown == 0)
        text = total > 0 ? QStringLiteral("0 von %1 Ergebnissen (Filter aktiv)").arg(german_number(total))
                         : QStringLiteral("Keine Ergebnisse gefunden");
    else if (!result_filter_edit->text().trimmed().isEmpty())
        text = QStringLiteral("%1 von %2 Ergebnissen").arg(german_number(shown), german_number(total));
    else
        text = QStringLiteral("%1 gefunden")
                   .arg(german_count(shown, QStringLiteral("Ergebnis"), QStringLiteral("Ergebnisse")));
    // The notes on limits, regex counts or a broken-off search are kept apart from the count, so
    // they survive when the count is written again after a filter change.
    status_label->setText(text + m_status_notes);
}

// --- columns and export ---

void SearchDialog::set_result_columns(const QStringList& attributes) {
    // The columns must change first: the loop below sizes the header sections of the new attribute
    // columns, which do not exist before.
    m_model->set_columns(attributes);
    QHeaderView* header = results_table->horizontalHeader();
    header->setSectionResizeMode(SearchResultsModel::DN_COLUMN, QHeaderView::Stretch);
    // The object classes give up half their width as soon as there are attribute columns beside
    // them.
    header->resizeSection(SearchResultsModel::OBJECT_CLASSES_COLUMN, attributes.isEmpty() ? 400 : 200);
    for (int column = SearchResultsModel::FIXED_COLUMNS; column < m_model->columnCount(); ++column)
        header->resizeSection(column, 150);
    _update_select_button();
}

QStringList SearchDialog::result_columns() const {
    return m_model->columns();
}

void SearchDialog::_show_columns_menu() {
    QMenu menu(this);
    // A snapshot for the ticks of this menu. The handlers ask result_columns() again, because the
    // columns may have changed by then.
    QStringList chosen = result_columns();
    // The usual ones to tick, then whatever else was added.
    QStringList offered = {QStringLiteral("cn"), QStringLiteral("mail"), QStringLiteral("uid")};
    // With "cn" and "ou" as present columns the menu offers cn, mail, uid, ou. Names are compared
    // without regard to case, as LDAP attribute names are.
    for (const QString& attribute : std::as_const(chosen))
        if (!offered.contains(attribute, Qt::CaseInsensitive))
            offered << attribute;
    for (const QString& attribute : std::as_const(offered)) {
        QAction* action = menu.addAction(attribute);
        action->setCheckable(true);
        // Set before the connection is made; otherwise the first tick would itself emit toggled
        // and add the column a second time.
        action->setChecked(chosen.contains(attribute, Qt::CaseInsensitive));
        connect(action, &QAction::toggled, this, [this, attribute](bool on) {
            QStringList columns = result_columns();
            if (on)
                columns << attribute;
            else
                columns.removeIf(
                    [&](const QString& c) { return c.compare(attribute, Qt::CaseInsensitive) == 0; });
            set_result_columns(columns);
        });
    }
    menu.addSeparator();
    QAction* other = menu.addAction(QStringLiteral("Weiteres Attribut..."));
    connect(other, &QAction::triggered, this, [this] {
        const std::optional<QString> name =
            prompts().get_text(this, QStringLiteral("Spalte hinzufügen"), QStringLiteral("Attributname:"));
        const QString attribute = name.value_or(QString()).trimmed();
        // A letter, then letters, digits or hyphens, then any number of options after semicolons:
        // "userCertificate;binary" passes, "2cn" and "cn;" do not.
        static const QRegularExpression NAME(QStringLiteral("^[A-Za-z][A-Za-z0-9-]*(;[A-Za-z0-9-]+)*$"));
        if (attribute.isEmpty())
            return;
        if (!NAME.match(attribute).hasMatch()) {
            prompts().warning(this, QStringLiteral("Spalte hinzufügen"),
                              QStringLiteral("'%1' ist kein gültiger Attributname.").arg(attribute));
            return;
        }
        // "CN" adds nothing when "cn" is already a column.
        if (!result_columns().contains(attribute, Qt::CaseInsensitive))
            set_result_columns(result_columns() << attribute);
    });
    menu.exec(columns_button->mapToGlobal(QPoint(0, columns_button->height())));
}

QStringList SearchDialog::_shown_dns() const {
    QStringList dns;
    dns.reserve(shown_count());
    // Goes through the proxy, so the DNs come in the order of the table and without the filtered
    // rows.
    for (int row = 0; row < shown_count(); ++row)
        dns << m_proxy->index(row, SearchResultsModel::DN_COLUMN).data().toString();
    return dns;
}

void SearchDialog::export_csv() {
    if (shown_count() == 0)
        return;
    const QString path = ask_export_path(this, QStringLiteral("Suchergebnisse exportieren"),
                                         dated_csv_name(QStringLiteral("Suchergebnisse")),
                                         QStringLiteral("CSV-Dateien (*.csv);;Alle Dateien (*)"));
    // An empty path means that no file was chosen, and nothing is written.
    if (path.isEmpty())
        return;
    const CsvWriter writer(CsvWriter::spreadsheet());
    QByteArray data = writer.start();
    QStringList header;
    // The header takes all columns of the model, so the attributes added through the columns menu
    // are exported too.
    for (int column = 0; column < m_model->columnCount(); ++column)
        header << m_model->headerData(column, Qt::Horizontal).toString();
    data += writer.row(header);
    for (int row = 0; row < shown_count(); ++row) {
        // cell() expects a row of the model, hence the mapping from the shown row.
        const int source = m_proxy->mapToSource(m_proxy->index(row, 0)).row();
        QStringList cells;
        // Several values of an attribute in one cell, as the export dialog writes them.
        for (int column = 0; column < m_model->columnCount(); ++column)
            cells << m_model->cell(source, column, QStringLiteral("|"));
        data += writer.row(cells);
    }
    // The whole document is ready in memory before the file is touched. A failed write arrives
    // here as an exception and ends in the error dialog, not in the success message.
    try {
        write_file_atomically(path, data, AtomicFile::Access::Shared);
        prompts().information(
            this, QStringLiteral("Export erfolgreich"),
            QStringLiteral("%1 Ergebnisse exportiert:\n%2").arg(german_number(shown_count()), path));
    } catch (const std::exception& error) {
        _report_export_error(QString::fromUtf8(error.what()));
    }
}

void SearchDialog::export_ldif() {
    // One LDIF export at a time: a further call while the task runs ends here. Unlike the CSV
    // export it needs the client, as it reads from the server.
    if (shown_count() == 0 || !m_client || m_export_task->is_running())
        return;
    const QString path = ask_export_path(this, QStringLiteral("Suchergebnisse exportieren"),
                                         QStringLiteral("Suchergebnisse_%1.ldif")
                                             .arg(QDate::currentDate().toString(QStringLiteral("yyyyMMdd"))),
                                         QStringLiteral("LDIF-Dateien (*.ldif);;Alle Dateien (*)"));
    if (path.isEmpty())
        return;
    // The table keeps no records: each shown entry is read again, as it is now.
    const QStringList dns = _shown_dns();
    status_label->setText(QStringLiteral("Exportiere %1 Einträge...").arg(german_number(dns.size())));
    _update_select_button();
    // The captured client pointer keeps the connection object alive for the worker. Widgets and
    // members of the dialog are touched solely inside the posted functions.
    m_export_task->start([this, client = m_client, dns, path](const BackgroundTask::Job& job) {
        QList<EntryRecord> entries;
        QStringList missing;
        try {
            LdifExportOptions options;
            options.sort_hierarchically = false; // in the order of the table
            for (const QString& dn : dns) {
                // A cancelled export leaves before the file is written and posts nothing, so
                // export_finished does not come in that case.
                if (job.stop_requested())
                    return;
                // An entry that cannot be found any more does not end the export; its DN is
                // collected and reported at the end.
                if (std::optional<EntryRecord> entry =
                        client->get_entry(dn, export_read_attributes(options), false))
                    entries.append(std::move(*entry));
                else
                    missing << dn;
            }
            // Held in a shared pointer during the write, since ldif_document gets just the raw
            // pointer.
            const std::shared_ptr<const Schema> schema = client->schema();
            write_file_atomically(path, ldif_document(entries, options, schema.get()),
                                  AtomicFile::Access::Shared);
            // The number of entries and the missing DNs are copied into the function: the worker's
            // own lists may be gone when it runs.
            job.post([this, path, written = entries.size(), missing] {
                status_label->setText(QString());
                _show_status();
                _update_select_button();
                QString text =
                    QStringLiteral("%1 Einträge exportiert:\n%2").arg(german_number(written), path);
                // The number counts all missing entries, but the text names at most ten: with 25
                // missing it says 25 and lists the first ten DNs.
                if (!missing.isEmpty())
                    text += QStringLiteral("\n\n%1 Einträge gibt es nicht mehr:\n%2")
                                .arg(german_number(missing.size()), missing.mid(0, 10).join(u'\n'));
                prompts().information(this, QStringLiteral("Export erfolgreich"), text);
                emit export_finished();
            });
        } catch (const std::exception& error) {
            // The text is copied out at once, because the exception object ends with this handler
            // while the posted function runs later.
            job.post([this, message = QString::fromUtf8(error.what())] {
                _show_status();
                _update_select_button();
                _report_export_error(message);
                emit export_finished();
            });
        }
    });
}

void SearchDialog::_report_export_error(const QString& error) {
    qCWarning(lc_search_dialog).noquote() << QStringLiteral("Fehler beim Exportieren: %1").arg(error);
    prompts().critical(this, QStringLiteral("Fehler"),
                       QStringLiteral("Fehler beim Exportieren:\n%1").arg(error));
}

// --- searching ---

void SearchDialog::execute_search() {
    // A search waiting at its limit does not block a new one, as m_searching is false then.
    if (!m_client || m_searching)
        return;
    const QString filter = get_search_filter();
    // Checked before anything is changed, so a typing error leaves the results, the status and a
    // waiting search as they were.
    if (const std::optional<QString> reason = search_filter::syntax_error(filter)) {
        _report_error(QStringLiteral("Ungültiger Suchfilter '%1': %2").arg(filter, *reason));
        return;
    }
    auto running = std::make_unique<RunningSearch>();
    running->kind = tabs->currentIndex() == 0 ? QStringLiteral("simple") : QStringLiteral("advanced");
    running->filter = filter;
    running->base_dn = base_dn_edit->text().trimmed();
    if (running->base_dn.isEmpty())
        running->base_dn = m_current_base_dn;
    running->scope = scope_combo->currentData().toString();
    running->limit = limit_combo->currentData().toInt();
    // Taken before "Suche läuft..." overwrites it below.
    running->previous_status = status_label->text();

    // The search-time pattern: an invalid one is reported and the results stay unfiltered.
    std::optional<QRegularExpression> pattern;
    RecordTexts pattern_texts;
    // A ticked box with a blank pattern counts as no pattern.
    if (regex_check->isChecked() && !regex_edit->text().trimmed().isEmpty()) {
        // The trimmed text merely decides whether there is a pattern; the pattern itself is used
        // as typed, as blanks can matter in it. The case option of the form governs it too.
        pattern = QRegularExpression(regex_edit->text(), case_check->isChecked()
                                                             ? QRegularExpression::NoPatternOption
                                                             : QRegularExpression::CaseInsensitiveOption);
        if (!pattern->isValid()) {
            prompts().warning(
                this, QStringLiteral("Regex-Fehler"),
                QStringLiteral("Ungültiger regulärer Ausdruck: %1").arg(pattern->errorString()));
            pattern.reset();
        } else {
            pattern->optimize();
            pattern_texts.kind = RecordTexts::Kind(regex_target_combo->currentData().toInt());
            // Matters for the entries that name a single attribute, whose text is the attribute
            // name; for the other two it is just the label.
            pattern_texts.attribute = regex_target_combo->currentText();
        }
    }
    running->pattern_active = pattern.has_value();
    // The worker gets this copy. The dialog can then change or drop m_running at any time without
    // the two threads sharing it.
    const RunningSearch request = *running;
    m_running = std::move(running);
    // A fresh object for each search: a worker of an earlier search keeps its own and cannot be
    // woken by a later "Weitere laden".
    m_continuation = std::make_shared<Continuation>();
    // Needs no lock, since the worker that shares it has not started yet.
    m_continuation->allowance = request.limit;
    more_button->setVisible(false);
    // Comes after m_running and m_continuation are set, so that the state is complete once the
    // buttons change.
    _set_searching(true);
    status_label->setText(QStringLiteral("Suche läuft..."));

    // Runs on the worker's thread. It owns copies or shared pointers of what it uses, and "this"
    // serves just for the functions it posts back.
    m_task->start([this, client = m_client, own = m_own_connection, request, pattern, pattern_texts,
                   continuation = m_continuation](const BackgroundTask::Job& job) {
        const bool limited = request.limit > 0;
        // The worker's own copy. It is compared for each entry without locking and renewed from
        // the Continuation after a wait.
        qint64 allowance = request.limit; // entries the search may let through now
        // Includes entries the pattern dropped: the limit is about what the server delivers, and
        // the status shows this number beside the rows left.
        qint64 received = 0;              // entries let through (before the pattern)
        SearchResultsModel::RowMaker row_maker;
        // Only the rows are kept, made as the entries arrive; each page of them goes to the table.
        auto rows = std::make_shared<std::vector<SearchResultsModel::Row>>();
        // Entries beyond the limit wait for "Weitere laden" (nullopt: one the pattern dropped).
        std::vector<std::optional<SearchResultsModel::Row>> held;
        const auto post_rows = [&] {
            if (rows->empty())
                return;
            // Captures the shared pointer, and the handler moves the rows out of it, so a page
            // changes threads without being copied.
            job.post([this, rows, received] { _on_page(std::move(*rows), received); });
            // The posted function still holds the old vector. The worker must go on with a new
            // one, or both threads would use the same rows.
            rows = std::make_shared<std::vector<SearchResultsModel::Row>>();
        };
        // Lets one entry through: it counts even without a row, which is how an entry dropped by
        // the pattern uses up part of the allowance.
        const auto take = [&](std::optional<SearchResultsModel::Row>&& row) {
            ++received;
            if (row)
                rows->push_back(std::move(*row));
        };
        // A search that may pause holds its paged search open: on a connection of its own, so
        // that it keeps nobody else's paged search waiting.
        std::shared_ptr<LDAPClient> connection = client;
        bool can_pause = false;
        if (limited) {
            try {
                // Held while the connection is opened. A later search finds it here and reuses it.
                std::lock_guard lock(own->mutex);
                if (!own->client)
                    own->client = client->open_companion(job.stop_token());
                connection = own->client;
                can_pause = true;
            } catch (const std::exception& error) {
                // Not fatal: the search goes on over the shared connection, but can_pause stays
                // false and it ends at its limit instead of waiting there.
                qCWarning(lc_search_dialog).noquote()
                    << QStringLiteral("Keine eigene Verbindung für die Suche: %1")
                           .arg(QString::fromUtf8(error.what()));
            }
        }
        bool cut = false; // stopped at the limit without a way to go on
        // One entry beyond the limit shows that there are more.
        const int page_size = limited ? std::min(PAGE_SIZE, request.limit + 1) : PAGE_SIZE;
        try {
            // The first function is called for an entry and the second after a page; returning
            // false from either ends the search.
            const LdapResult result = connection->search_paged_raw(
                [&](const RawEntry& entry) {
                    // Stays empty when the pattern does not match, so that the entry can still be
                    // counted.
                    std::optional<SearchResultsModel::Row> row;
                    if (!pattern || entry_matches(entry, pattern_texts, [&](const QString& text) {
                            return pattern->match(text).hasMatch();
                        }))
                        row = row_maker.make(entry);
                    // Limit 100 and pages of 101: the first page lets 100 through and holds one.
                    // After "Weitere laden" the allowance is 200, the held one makes 101, and the
                    // next page lets 99 through and holds two.
                    if (limited && received >= allowance) {
                        if (!can_pause) {
                            cut = true;
                            return false;
                        }
                        // The rest of the page is kept too. These entries have already been
                        // delivered and would be lost to the continued search otherwise.
                        held.push_back(std::move(row));
                        return true;
                    }
                    take(std::move(row));
                    return true;
                },
                [&] {
                    // Comes before the pause is reported, so that the rows up to the limit are
                    // posted ahead of it.
                    post_rows();
                    // Nothing beyond the limit has been seen, so there is no reason to wait:
                    // exactly 100 matches with a limit of 100 end as a finished search, without a
                    // warning.
                    if (held.empty())
                        return true;
                    job.post([this, received] { _on_search_paused(received, true); });
                    std::unique_lock lock(continuation->mutex);
                    // The condition covers stray wake-ups and an allowance raised before the wait
                    // began. The result is false when the search is stopped without a raise, and
                    // that ends it.
                    if (!continuation->more.wait(lock, job.stop_token(),
                                                 [&] { return continuation->allowance > allowance; }))
                        return false;
                    // Read while the lock is still held, as load_more writes it under the same
                    // mutex.
                    allowance = continuation->allowance;
                    // Released before the rows are handled, so a further load_more in the dialog
                    // does not wait for that work.
                    lock.unlock();
                    // The held entries go first, which keeps the order in which they arrived, and
                    // are posted at once instead of with the next page.
                    for (std::optional<SearchResultsModel::Row>& row : held)
                        take(std::move(row));
                    held.clear();
                    post_rows();
                    return true;
                },
                request.base_dn, request.filter, std::nullopt, request.scope, page_size, job.stop_token());
            // Sends what is left since the last page end; with nothing left it does nothing.
            post_rows();
            // The server's own limit is not an error here: the results stay and the status says
            // that they are incomplete.
            const bool server_limit = result.description == QLatin1String("sizeLimitExceeded");
            // Reported as a pause that cannot go on, which gives the limit note without offering
            // "Weitere laden".
            if (cut) {
                job.post([this, received] { _on_search_paused(received, false); });
                return;
            }
            job.post([this, server_limit, received] { _on_search_done(server_limit, received); });
        } catch (const std::exception& error) {
            post_rows(); // what arrived is kept
            // Posted after the remaining rows, so _on_search_failed can tell from results_begun
            // whether the table already shows this search.
            job.post([this, message = QString::fromUtf8(error.what())] { _on_search_failed(message); });
        }
    });
}

void SearchDialog::load_more() {
    // Accepts just a search that is waiting: it is known, not searching, and its worker is still
    // alive to be woken.
    if (!m_running || m_searching || !m_continuation || !m_task->is_running())
        return;
    more_button->setVisible(false);
    // Before the worker is woken, so that the pages it posts meet a dialog in the searching state.
    _set_searching(true);
    status_label->setText(QStringLiteral("Lade weitere Ergebnisse..."));
    {
        // Raising the value under the mutex keeps the wake-up from falling between the worker's
        // check of the condition and its going to sleep.
        std::lock_guard lock(m_continuation->mutex);
        // Grows by the limit the search was started with, even if another one has been chosen in
        // the combo box since.
        m_continuation->allowance += m_running->limit;
    }
    m_continuation->more.notify_all();
}

// A pause counts as finished here, so search_finished can come several times for one search. It is
// emitted inside this call, before the calling handler has written its status text and history
// record.
void SearchDialog::_set_searching(bool searching) {
    m_searching = searching;
    search_button->setEnabled(!searching);
    _update_select_button();
    if (!searching)
        emit search_finished();
}

void SearchDialog::_begin_new_results() {
    // Called by the first non-empty page, or by the pause or end handler if there was none. Until
    // then the previous results stay visible, so a search that fails at once loses nothing.
    m_running->results_begun = true;
    m_status_notes.clear();
    results_table->clearSelection();
    m_model->clear();
    // A new search shows all its results: the result filter starts empty.
    result_filter_edit->blockSignals(true);
    // With the signals blocked, clearing does not start the filter timer; the proxy is reset
    // directly below.
    result_filter_edit->clear();
    result_filter_edit->blockSignals(false);
    // A delay started by typing shortly before could still be running and would filter the new
    // results once more.
    m_filter_timer->stop();
    m_proxy->set_filter(QString(), std::nullopt, RecordTexts::DnAndValues);
}

void SearchDialog::_on_page(std::vector<SearchResultsModel::Row>&& rows, qint64 received) {
    // The search was stopped while this page was on its way.
    if (!m_running)
        return;
    // An empty page (a search that found nothing, or failed at once) replaces nothing yet.
    if (rows.empty())
        return;
    if (!m_running->results_begun)
        _begin_new_results();
    m_model->append(std::move(rows));
    // Counts entries before the pattern, so the number can be higher than the rows in the table.
    status_label->setText(QStringLiteral("Lade... %1 Einträge").arg(german_number(received)));
}

void SearchDialog::_record_search(const RunningSearch& search) {
    // The recorded number is that of the model's rows: after the search-time pattern, but
    // regardless of the result filter.
    m_history.add_to_history(search.kind, search.filter, search.base_dn, search.scope, result_count(),
                             m_server);
    _refresh_history_lists();
}

void SearchDialog::_on_search_paused(qint64 before_pattern, bool can_go_on) {
    if (!m_running)
        return;
    // The case where the pattern dropped everything up to the limit: no page came, and the old
    // rows have to go now.
    if (!m_running->results_begun)
        _begin_new_results();
    // Gives the buttons back although the worker may still be waiting, so the user can select,
    // export or start another search meanwhile.
    _set_searching(false);
    // Only a search on a connection of its own can go on; otherwise it has ended at the limit.
    more_button->setVisible(can_go_on);
    m_status_notes = QStringLiteral(" ⚠️ Limit von %1 erreicht - mehr Ergebnisse verfügbar")
                         .arg(german_number(m_running->limit));
    // A limit of 500 with 12 matching entries adds "(nach Regex: 12 von 500)".
    if (m_running->pattern_active)
        m_status_notes += QStringLiteral(" (nach Regex: %1 von %2)")
                              .arg(german_number(result_count()), german_number(before_pattern));
    _show_status();
    // Recorded at the first pause, as the user may never ask for more; further pauses of the same
    // search add no record.
    if (!m_running->recorded) {
        m_running->recorded = true;
        _record_search(*m_running);
    }
    // The search is over in this case. Resetting comes last, because the limit and the record
    // above are still read from m_running.
    if (!can_go_on)
        m_running.reset();
}

void SearchDialog::_on_search_done(bool server_limit_reached, qint64 before_pattern) {
    if (!m_running)
        return;
    // No page has come, so the search found nothing or the pattern dropped it all; the previous
    // results must not pass for its own.
    if (!m_running->results_begun)
        _begin_new_results();
    // Copied because m_running is reset before its values are used. The reset comes before
    // search_finished is emitted, so a slot sees no search in progress.
    const RunningSearch done = *m_running;
    m_running.reset();
    more_button->setVisible(false);
    _set_searching(false);
    m_status_notes.clear();
    // Independent of the chosen limit: it can also come with an unlimited search.
    if (server_limit_reached)
        m_status_notes +=
            QStringLiteral(" ⚠️ Größenlimit des Servers erreicht - Ergebnisse unvollständig");
    if (done.pattern_active)
        m_status_notes += QStringLiteral(" (nach Regex: %1 von %2)")
                              .arg(german_number(result_count()), german_number(before_pattern));
    _show_status();
    _record_search(done);
}

void SearchDialog::_on_search_failed(const QString& error) {
    if (!m_running)
        return;
    const RunningSearch failed = *m_running;
    m_running.reset();
    more_button->setVisible(false);
    _set_searching(false);
    // Whether a page arrived decides whose rows are in the table, and so what the status has to
    // say about them.
    if (failed.results_begun) {
        // What arrived stays, and the search stays in the history to be run again.
        m_status_notes = QStringLiteral(" ⚠️ Suche abgebrochen: %1").arg(error);
        _show_status();
        _record_search(failed);
    } else {
        // The table still shows the previous search: say so, so that nobody takes it for this one's.
        m_status_notes.clear();
        status_label->setText(result_count() > 0
                                  ? QStringLiteral("⚠️ Suche fehlgeschlagen - angezeigt werden die %1 "
                                                   "Ergebnisse der vorherigen Suche")
                                        .arg(german_number(result_count()))
                                  : QStringLiteral("⚠️ Suche fehlgeschlagen"));
    }
    // Comes last, so that the buttons, the status and the history are settled before the message
    // box opens.
    _report_error(error);
}

// Also used by execute_search for a filter that does not parse, in which case no search has been
// started.
void SearchDialog::_report_error(const QString& error) {
    qCCritical(lc_search_dialog).noquote() << QStringLiteral("Suchfehler: %1").arg(error);
    prompts().critical(this, QStringLiteral("Suchfehler"),
                       QStringLiteral("Fehler bei der Suche: %1").arg(error));
}

void SearchDialog::_stop_search() {
    if (!m_running)
        return;
    // Through the job's stop token this also wakes a worker that waits at its limit.
    m_task->cancel();
    const RunningSearch stopped = *m_running;
    // Read before _set_searching(false) changes it; it tells a running search from one waiting at
    // its limit.
    const bool was_searching = m_searching;
    m_running.reset();
    more_button->setVisible(false);
    // Messages the worker has already posted may still come; with m_running gone the handlers
    // ignore them.
    _set_searching(false);
    if (!was_searching)
        return; // it waited at its limit: what it found stays as it is
    qCInfo(lc_search_dialog).noquote() << QStringLiteral("Suche abgebrochen: %1").arg(stopped.filter);
    // Pages that arrived remain in the table, and the note marks them as incomplete.
    if (stopped.results_begun) {
        m_status_notes = QStringLiteral(" ⚠️ Suche abgebrochen");
        _show_status();
    } else {
        // The table still shows the earlier search, so its status text returns with the note
        // behind it.
        status_label->setText(stopped.previous_status + QStringLiteral(" ⚠️ Suche abgebrochen"));
    }
}

void SearchDialog::showEvent(QShowEvent* event) {
    ResizableDialog::showEvent(event);
    // Just for the first showing: later ones must not undo where the user has put the handle.
    if (m_sized)
        return;
    m_sized = true;
    // The results get the free height: room for a dozen rows where there is, at least ten; the
    // search forms what remains up to what they need (they scroll below that, down to their tabs
    // and a row).
    layout()->activate();
    const int total = splitter->height();
    const int row = results_table->verticalHeader()->defaultSectionSize();
    // What the results pane needs besides rows: its hint without the table's share, plus the
    // table's header and its frame at top and bottom.
    const int around_rows = splitter->widget(1)->sizeHint().height() - results_table->sizeHint().height() +
                            results_table->horizontalHeader()->sizeHint().height() +
                            2 * results_table->frameWidth();
    const int forms_wanted = splitter->widget(0)->sizeHint().height();
    // Never more than the forms want, which std::clamp below relies on: its lower bound must not
    // exceed the upper one.
    const int forms_least = std::min(forms_wanted, tabs->tabBar()->sizeHint().height() + 2 * row);
    // With a total of 800, 250 around the rows, rows of 20 and forms between 80 and 400 this gives
    // 800 - 250 - 240 = 310, which leaves exactly twelve rows. With a total of 1000 it would be
    // 510 and is cut to 400, the surplus going to the results.
    int forms = std::clamp(total - around_rows - 12 * row, forms_least, forms_wanted);
    if (total - forms - around_rows < 10 * row)
        forms = std::max(forms_least, total - around_rows - 10 * row);
    // max() keeps the second size from becoming negative in a very low dialog.
    splitter->setSizes({forms, std::max(0, total - forms)});
}

void SearchDialog::reject() {
    // While a search runs, "Abbrechen" and Esc stop the search; the dialog stays open. A search
    // waiting at its limit ends with the dialog.
    if (m_searching) {
        // _stop_search clears m_searching, so a second "Abbrechen" or Esc closes the dialog.
        _stop_search();
        return;
    }
    ResizableDialog::reject();
}

void SearchDialog::closeEvent(QCloseEvent* event) {
    // Has to come first: the close event of a QDialog calls reject(), which during a search would
    // merely stop it and leave the dialog open.
    _stop_search();
    ResizableDialog::closeEvent(event);
}

bool SearchDialog::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::MouseMove &&
        (watched == results_table || watched == results_table->viewport())) {
        const auto* move = static_cast<QMouseEvent*>(event);
        // indexAt() expects viewport coordinates. A position reported to the table itself includes
        // the header and the frame and would hit a lower row, so it is converted.
        const QPoint position =
            watched == results_table
                ? results_table->viewport()->mapFrom(results_table, move->position().toPoint())
                : move->position().toPoint();
        // The hand appears just over a row, where a double click would select the entry.
        results_table->viewport()->setCursor(
            results_table->indexAt(position).isValid() ? Qt::PointingHandCursor : Qt::ArrowCursor);
    }
    // The event is observed and not consumed, so selection and hover effects work as usual.
    return ResizableDialog::eventFilter(watched, event);
}
