/*
 * Reads object classes and attribute types through an LDAP client and shows them in two tabs, each
 * with a filterable list and a detail pane. load_schema fetches the definitions, keeps them in
 * m_object_classes and m_attribute_types and fills both trees; the filters then only hide rows.
 * Rows carry the plain definition name under NAME_ROLE, which serves as the key for client lookups
 * and for jumps between the tabs. A jump sets the search text first and the selection second, and
 * the selection signal fills the detail pane.
 */
#include "ui/schema_browser_dialog.h"

#include "ldap/client.h"

#include <QApplication>
#include <QComboBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QLoggingCategory>
#include <QPushButton>
#include <QSplitter>
#include <QTabWidget>
#include <QTableWidget>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <algorithm>

namespace {
Q_LOGGING_CATEGORY(lc_schema_browser_dialog, "ui.schema_browser")

constexpr int NAME_ROLE = Qt::UserRole;

// Takes the list by value, so the caller's list keeps its own order. Case is ignored, and names
// that differ only in case stay in the order they came in.
template <typename Definition> QList<Definition> sorted_by_name(QList<Definition> list) {
    std::stable_sort(list.begin(), list.end(), [](const Definition& a, const Definition& b) {
        return a.name().toLower() < b.name().toLower();
    });
    return list;
}

// Tests for a contained word in either case. Whatever is neither structural nor auxiliary,
// abstract classes included, gets the last icon.
QString kind_icon(const QString& kind) {
    if (kind.contains(QLatin1String("STRUCTURAL"), Qt::CaseInsensitive))
        return QStringLiteral("📦 ");
    if (kind.contains(QLatin1String("AUXILIARY"), Qt::CaseInsensitive))
        return QStringLiteral("🔧 ");
    return QStringLiteral("🔷 ");
}

// A missing value and an empty one both become "-", so a detail row is never blank.
QString or_dash(const std::optional<QString>& value) {
    return value && !value->isEmpty() ? *value : QStringLiteral("-");
}

QString yes_no(bool value) {
    return value ? QStringLiteral("Ja") : QStringLiteral("Nein");
}

// The label is created without a parent; the form it is added to places it in a widget, which then
// owns it. The name is read as Latin-1.
QLabel* detail_label(const char* name, bool wrap = false, bool selectable = false) {
    auto* label = new QLabel;
    label->setObjectName(QString::fromLatin1(name));
    label->setWordWrap(wrap);
    if (selectable)
        label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    return label;
}

} // namespace

SchemaBrowserDialog::SchemaBrowserDialog(LDAPClient& client, QWidget* parent)
    : ResizableDialog(parent, 0.8, 0.8), m_client(client) {
    setWindowTitle(QStringLiteral("Schema-Browser"));
    auto* layout = new QVBoxLayout(this);
    tabs = new QTabWidget;
    tabs->setObjectName(QStringLiteral("schema_tabs"));
    // The order of the two addTab calls matters: the double-click handlers switch tabs by index, 0
    // for object classes and 1 for attribute types.
    tabs->addTab(_build_object_class_tab(), QStringLiteral("📦 Objektklassen"));
    tabs->addTab(_build_attribute_tab(), QStringLiteral("📋 Attributtypen"));
    layout->addWidget(tabs);
    // Must exist before load_schema() runs at the end of the constructor, since every outcome
    // there is written to this label.
    status_label = new QLabel;
    status_label->setObjectName(QStringLiteral("status_label"));
    status_label->setWordWrap(true);
    layout->addWidget(status_label);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    auto* close_button = new QPushButton(QStringLiteral("Schließen"));
    connect(close_button, &QPushButton::clicked, this, &QDialog::accept);
    buttons->addWidget(close_button);
    layout->addLayout(buttons);
    load_schema();
}

// Builds the page without a parent; addTab in the constructor takes ownership. The trees and
// tables stay empty until load_schema fills them and a row is selected.
QWidget* SchemaBrowserDialog::_build_object_class_tab() {
    auto* page = new QWidget;
    auto* layout = new QVBoxLayout(page);
    auto* filter_row = new QHBoxLayout;
    filter_row->addWidget(new QLabel(QStringLiteral("Suche:")));
    oc_search_edit = new QLineEdit;
    oc_search_edit->setObjectName(QStringLiteral("oc_search_edit"));
    oc_search_edit->setPlaceholderText(QStringLiteral("Objektklasse filtern..."));
    filter_row->addWidget(oc_search_edit);
    filter_row->addWidget(new QLabel(QStringLiteral("Typ:")));
    oc_type_combo = new QComboBox;
    oc_type_combo->setObjectName(QStringLiteral("oc_type_combo"));
    // The first item must stay the "no restriction" one, because the filter tests for index 0. The
    // other texts are compared with the kind column, so they have to match the schema keywords.
    oc_type_combo->addItems({QStringLiteral("Alle"), QStringLiteral("STRUCTURAL"),
                             QStringLiteral("AUXILIARY"), QStringLiteral("ABSTRACT")});
    filter_row->addWidget(oc_type_combo);
    layout->addLayout(filter_row);

    auto* splitter = new QSplitter(Qt::Horizontal);
    oc_tree = new QTreeWidget;
    oc_tree->setObjectName(QStringLiteral("oc_tree"));
    oc_tree->setHeaderLabels({QStringLiteral("Name"), QStringLiteral("Typ"), QStringLiteral("Beschreibung")});
    // The tree is used as a flat table with columns, so the space for expand arrows is not needed.
    oc_tree->setRootIsDecorated(false);
    oc_tree->setAlternatingRowColors(true);
    oc_tree->setColumnWidth(0, 200);
    oc_tree->setColumnWidth(1, 100);
    splitter->addWidget(oc_tree);

    auto* details = new QWidget;
    auto* details_layout = new QVBoxLayout(details);
    auto* group = new QGroupBox(QStringLiteral("Objektklassen-Details"));
    auto* form = new QFormLayout(group);
    oc_name_label = detail_label("oc_name_label");
    // Takes the label's own font and changes only the weight, so family and size still follow the
    // application.
    QFont bold = oc_name_label->font();
    bold.setBold(true);
    oc_name_label->setFont(bold);
    oc_oid_label = detail_label("oc_oid_label", false, true);
    oc_kind_label = detail_label("oc_kind_label");
    oc_superior_label = detail_label("oc_superior_label", true);
    oc_description_label = detail_label("oc_description_label", true);
    form->addRow(QStringLiteral("Name:"), oc_name_label);
    form->addRow(QStringLiteral("OID:"), oc_oid_label);
    form->addRow(QStringLiteral("Typ:"), oc_kind_label);
    form->addRow(QStringLiteral("Übergeordnet:"), oc_superior_label);
    form->addRow(QStringLiteral("Beschreibung:"), oc_description_label);
    details_layout->addWidget(group);
    oc_attribute_tabs = new QTabWidget;
    must_table = _make_attribute_table("must_table");
    may_table = _make_attribute_table("may_table");
    // This third table takes the info's all_must_attributes, inherited ones included, while the
    // first takes must_attributes alone.
    all_must_table = _make_attribute_table("all_must_table");
    oc_attribute_tabs->addTab(must_table, QStringLiteral("🔴 Pflichtattribute (MUST)"));
    oc_attribute_tabs->addTab(may_table, QStringLiteral("🟢 Optionale Attribute (MAY)"));
    oc_attribute_tabs->addTab(all_must_table, QStringLiteral("📋 Alle Pflichtattribute (inkl. vererbt)"));
    details_layout->addWidget(oc_attribute_tabs, 1);
    splitter->addWidget(details);
    splitter->setSizes({400, 600});
    layout->addWidget(splitter, 1);

    // Connected last: filling the combo box above already changed its index from -1 to 0, and no
    // filter run is wanted while the page is being built.
    connect(oc_search_edit, &QLineEdit::textChanged, this, &SchemaBrowserDialog::_filter_object_classes);
    connect(oc_type_combo, &QComboBox::currentIndexChanged, this,
            &SchemaBrowserDialog::_filter_object_classes);
    connect(oc_tree, &QTreeWidget::itemSelectionChanged, this,
            &SchemaBrowserDialog::_on_object_class_selected);
    return page;
}

// Shared by the three attribute tables of the object class tab. They all report double clicks to
// one slot, which has to find out by itself which table was meant.
QTableWidget* SchemaBrowserDialog::_make_attribute_table(const char* name) {
    auto* table = new QTableWidget(0, 3);
    table->setObjectName(QString::fromLatin1(name));
    table->setHorizontalHeaderLabels(
        {QStringLiteral("Attribut"), QStringLiteral("Syntax"), QStringLiteral("Einwertig")});
    // The name column takes the spare width, while the other two are as wide as their contents.
    table->horizontalHeader()->setSectionResizeMode(0, QHeaderView::Stretch);
    table->horizontalHeader()->setSectionResizeMode(1, QHeaderView::ResizeToContents);
    table->horizontalHeader()->setSectionResizeMode(2, QHeaderView::ResizeToContents);
    table->verticalHeader()->setVisible(false);
    table->setAlternatingRowColors(true);
    // A double click would otherwise open a cell editor; here it is used to jump to the attribute.
    table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table->setSelectionBehavior(QAbstractItemView::SelectRows);
    connect(table, &QTableWidget::cellDoubleClicked, this,
            &SchemaBrowserDialog::_on_attribute_table_double_clicked);
    return table;
}

QWidget* SchemaBrowserDialog::_build_attribute_tab() {
    auto* page = new QWidget;
    auto* layout = new QVBoxLayout(page);
    auto* filter_row = new QHBoxLayout;
    filter_row->addWidget(new QLabel(QStringLiteral("Suche:")));
    attr_search_edit = new QLineEdit;
    attr_search_edit->setObjectName(QStringLiteral("attr_search_edit"));
    attr_search_edit->setPlaceholderText(QStringLiteral("Attribut filtern..."));
    filter_row->addWidget(attr_search_edit);
    filter_row->addWidget(new QLabel(QStringLiteral("Nur einwertige:")));
    attr_single_combo = new QComboBox;
    attr_single_combo->setObjectName(QStringLiteral("attr_single_combo"));
    // _filter_attribute_types works with these positions, not with the texts: 0 is all, 1
    // single-valued, 2 multi-valued. A new order here needs a change there.
    attr_single_combo->addItems(
        {QStringLiteral("Alle"), QStringLiteral("Einwertig"), QStringLiteral("Mehrwertig")});
    filter_row->addWidget(attr_single_combo);
    layout->addLayout(filter_row);

    auto* splitter = new QSplitter(Qt::Horizontal);
    attr_tree = new QTreeWidget;
    attr_tree->setObjectName(QStringLiteral("attr_tree"));
    attr_tree->setHeaderLabels(
        {QStringLiteral("Name"), QStringLiteral("Syntax"), QStringLiteral("Einwertig")});
    attr_tree->setRootIsDecorated(false);
    attr_tree->setAlternatingRowColors(true);
    attr_tree->setColumnWidth(0, 200);
    attr_tree->setColumnWidth(1, 200);
    splitter->addWidget(attr_tree);

    auto* details = new QWidget;
    auto* details_layout = new QVBoxLayout(details);
    auto* group = new QGroupBox(QStringLiteral("Attribut-Details"));
    auto* form = new QFormLayout(group);
    attr_name_label = detail_label("attr_name_label");
    QFont bold = attr_name_label->font();
    bold.setBold(true);
    attr_name_label->setFont(bold);
    attr_oid_label = detail_label("attr_oid_label", false, true);
    // Syntax descriptions can be long, so this label wraps; it can also be selected for copying,
    // like the OID labels.
    attr_syntax_label = detail_label("attr_syntax_label", true, true);
    attr_syntax_oid_label = detail_label("attr_syntax_oid_label", false, true);
    attr_single_label = detail_label("attr_single_label");
    attr_no_user_mod_label = detail_label("attr_no_user_mod_label");
    attr_equality_label = detail_label("attr_equality_label");
    attr_ordering_label = detail_label("attr_ordering_label");
    attr_substring_label = detail_label("attr_substring_label");
    attr_superior_label = detail_label("attr_superior_label");
    attr_description_label = detail_label("attr_description_label", true);
    form->addRow(QStringLiteral("Name:"), attr_name_label);
    form->addRow(QStringLiteral("OID:"), attr_oid_label);
    form->addRow(QStringLiteral("Syntax:"), attr_syntax_label);
    form->addRow(QStringLiteral("Syntax-OID:"), attr_syntax_oid_label);
    form->addRow(QStringLiteral("Einwertig:"), attr_single_label);
    form->addRow(QStringLiteral("Nicht modifizierbar:"), attr_no_user_mod_label);
    form->addRow(QStringLiteral("Gleichheit:"), attr_equality_label);
    form->addRow(QStringLiteral("Sortierung:"), attr_ordering_label);
    form->addRow(QStringLiteral("Substring:"), attr_substring_label);
    form->addRow(QStringLiteral("Übergeordnet:"), attr_superior_label);
    form->addRow(QStringLiteral("Beschreibung:"), attr_description_label);
    details_layout->addWidget(group);
    auto* usage_group = new QGroupBox(QStringLiteral("Verwendet in Objektklassen"));
    auto* usage_layout = new QVBoxLayout(usage_group);
    // Filled anew for each selected attribute by _on_attribute_selected, from the object classes
    // already held in memory.
    usage_tree = new QTreeWidget;
    usage_tree->setObjectName(QStringLiteral("usage_tree"));
    usage_tree->setHeaderLabels(
        {QStringLiteral("Objektklasse"), QStringLiteral("Art"), QStringLiteral("Typ")});
    usage_tree->setRootIsDecorated(false);
    usage_tree->setAlternatingRowColors(true);
    usage_layout->addWidget(usage_tree);
    details_layout->addWidget(usage_group, 1);
    splitter->addWidget(details);
    splitter->setSizes({400, 600});
    layout->addWidget(splitter, 1);

    // Typing filters at once. Both this signal and the combo box's lead to the same function,
    // which reads both fields itself and ignores the signal's argument.
    connect(attr_search_edit, &QLineEdit::textChanged, this, &SchemaBrowserDialog::_filter_attribute_types);
    connect(attr_single_combo, &QComboBox::currentIndexChanged, this,
            &SchemaBrowserDialog::_filter_attribute_types);
    connect(attr_tree, &QTreeWidget::itemSelectionChanged, this,
            &SchemaBrowserDialog::_on_attribute_selected);
    connect(usage_tree, &QTreeWidget::itemDoubleClicked, this,
            &SchemaBrowserDialog::_on_usage_double_clicked);
    return page;
}

// Does all its work in the calling thread and reports success, a missing schema or an exception in
// the status label, so it does not throw for errors derived from std::exception.
void SchemaBrowserDialog::load_schema() {
    status_label->setText(QStringLiteral("⏳ Lade Schema..."));
    // The calls below block the event loop, so pending events are handled first to let a visible
    // dialog paint the waiting text.
    QApplication::processEvents();
    try {
        // Without a schema the lists stay empty; say why instead of reporting an empty success.
        if (!m_client.schema()) {
            // Trees and stored definitions are emptied together, so that the usage list cannot
            // draw on classes the tree no longer shows.
            oc_tree->clear();
            attr_tree->clear();
            m_object_classes.clear();
            m_attribute_types.clear();
            status_label->setText(QStringLiteral(
                "⚠️ Der Server hat kein Schema bereitgestellt (z. B. bei anonymer Verbindung oder "
                "fehlenden Leserechten auf den Schema-Eintrag)."));
            return;
        }
        // Each list is shown as soon as it is fetched: if fetching the attribute types throws, the
        // object class tab is filled already.
        m_object_classes = m_client.get_object_classes();
        _fill_object_classes();
        m_attribute_types = m_client.get_attribute_types();
        _fill_attribute_types();
        status_label->setText(QStringLiteral("✅ %1 Objektklassen, %2 Attributtypen geladen")
                                  .arg(m_object_classes.size())
                                  .arg(m_attribute_types.size()));
    } catch (const std::exception& error) {
        const QString text = QString::fromUtf8(error.what());
        qCCritical(lc_schema_browser_dialog).noquote()
            << QStringLiteral("Fehler beim Laden des Schemas: %1").arg(text);
        status_label->setText(QStringLiteral("❌ Fehler beim Laden: %1").arg(text));
    }
}

// Rebuilds the tree from m_object_classes. The stored list is not sorted itself, only the copy
// that is walked here.
void SchemaBrowserDialog::_fill_object_classes() {
    oc_tree->clear();
    QList<QTreeWidgetItem*> items;
    for (const ObjectClassDefinition& definition : sorted_by_name(m_object_classes)) {
        const QString name = definition.name();
        // A definition without a kind counts as STRUCTURAL, which is the default in LDAP schema
        // definitions.
        const QString kind = definition.kind.value_or(QStringLiteral("STRUCTURAL"));
        auto* item =
            new QTreeWidgetItem({kind_icon(kind) + name, kind, definition.description.value_or(QString())});
        // Column 0 shows an icon before the name, so the plain name is kept separately for
        // searching, lookups and jumps.
        item->setData(0, NAME_ROLE, name);
        items.append(item);
    }
    // Added in one call rather than one by one, which spares the view an update per row in a large
    // schema.
    oc_tree->addTopLevelItems(items);
    // New rows start visible, so a filter that is already set must be applied to them again.
    _filter_object_classes();
}

void SchemaBrowserDialog::_fill_attribute_types() {
    attr_tree->clear();
    // Held for the whole loop, so the schema and the syntax definitions found in it stay alive. If
    // it is null, the syntax column shows "?" in each row.
    const std::shared_ptr<const Schema> schema = m_client.schema();
    QList<QTreeWidgetItem*> items;
    for (const AttributeTypeDefinition& definition : sorted_by_name(m_attribute_types)) {
        // The list shows "?" where the detail pane says "Unknown": no syntax description known.
        QString syntax = QStringLiteral("?");
        if (schema) {
            const AttributeTypeInfo info = schema->attribute_type_info(definition);
            // Three things can be missing: the syntax of the type, its definition in the schema,
            // and a description there. Each of them leaves the "?" standing.
            if (info.syntax)
                if (const SyntaxDefinition* found = schema->find_syntax(*info.syntax);
                    found && found->description)
                    syntax = *found->description;
        }
        // The check mark is more than decoration: _filter_attribute_types reads it back from this
        // column to tell single-valued types from the others.
        auto* item = new QTreeWidgetItem(
            {definition.name(), syntax, definition.single_value ? QStringLiteral("✓") : QString()});
        item->setData(0, NAME_ROLE, definition.name());
        items.append(item);
    }
    attr_tree->addTopLevelItems(items);
    _filter_attribute_types();
}

// Shows the rows that meet both conditions. Rows are hidden and not removed, so clearing the
// filter needs no new data and _select_by_name can still walk all of them.
void SchemaBrowserDialog::_filter_object_classes() {
    const QString text = oc_search_edit->text().toLower();
    const QString type = oc_type_combo->currentText();
    for (int i = 0; i < oc_tree->topLevelItemCount(); ++i) {
        QTreeWidgetItem* item = oc_tree->topLevelItem(i);
        // Searches the stored name, not the shown text with its icon. Case is ignored and a part
        // is enough: "person" also finds "inetOrgPerson".
        const bool name_ok = text.isEmpty() || item->data(0, NAME_ROLE).toString().toLower().contains(text);
        // Index 0 switches the type condition off, so the word "Alle" is never compared with a
        // kind.
        const bool type_ok =
            oc_type_combo->currentIndex() == 0 || item->text(1).toUpper().contains(type.toUpper());
        item->setHidden(!(name_ok && type_ok));
    }
}

void SchemaBrowserDialog::_filter_attribute_types() {
    const QString text = attr_search_edit->text().toLower();
    const int single = attr_single_combo->currentIndex();
    for (int i = 0; i < attr_tree->topLevelItemCount(); ++i) {
        QTreeWidgetItem* item = attr_tree->topLevelItem(i);
        const bool name_ok = text.isEmpty() || item->data(0, NAME_ROLE).toString().toLower().contains(text);
        // Must be the same character that _fill_attribute_types writes into this column.
        const bool is_single = item->text(2) == QStringLiteral("✓");
        // With index 2, a row without the mark passes and a marked one is hidden; with index 1 it
        // is the other way round.
        const bool single_ok = single == 0 || (single == 1 && is_single) || (single == 2 && !is_single);
        item->setHidden(!(name_ok && single_ok));
    }
}

// Also called when a selection is cleared; the empty list is then ignored and the details stay.
void SchemaBrowserDialog::_on_object_class_selected() {
    const QList<QTreeWidgetItem*> selected = oc_tree->selectedItems();
    if (selected.isEmpty())
        return;
    // The details come from the client by name and not from the tree row, since they include what
    // the row does not hold, such as the inherited required attributes.
    const std::optional<ObjectClassInfo> info =
        m_client.get_object_class_info(selected.first()->data(0, NAME_ROLE).toString());
    if (!info)
        return;
    oc_name_label->setText(info->name);
    oc_oid_label->setText(info->oid);
    oc_kind_label->setText(info->kind);
    oc_superior_label->setText(info->superior.isEmpty() ? QStringLiteral("-")
                                                        : info->superior.join(QStringLiteral(", ")));
    oc_description_label->setText(or_dash(info->description));
    _fill_attribute_table(must_table, info->must_attributes);
    _fill_attribute_table(may_table, info->may_attributes);
    _fill_attribute_table(all_must_table, info->all_must_attributes);
}

// Takes the names by value because it sorts them; the lists in the caller's info object keep their
// order.
void SchemaBrowserDialog::_fill_attribute_table(QTableWidget* table, QStringList names) {
    table->setRowCount(0);
    std::stable_sort(names.begin(), names.end(),
                     [](const QString& a, const QString& b) { return a.toLower() < b.toLower(); });
    // The rows must exist before setItem() is called, as a table does not grow for an item beyond
    // its last row. The earlier setRowCount(0) removed the old items.
    table->setRowCount(int(names.size()));
    for (int row = 0; row < names.size(); ++row) {
        const QString& name = names.at(row);
        auto* name_item = new QTableWidgetItem(name);
        // The double-click handler reads the name from here, and only from column 0.
        name_item->setData(NAME_ROLE, name);
        table->setItem(row, 0, name_item);
        // One lookup per row. An attribute name the client does not know is still listed, with "?"
        // as its syntax and no mark.
        const std::optional<AttributeTypeInfo> info = m_client.get_attribute_type_info(name);
        table->setItem(row, 1, new QTableWidgetItem(info ? info->syntax_name : QStringLiteral("?")));
        table->setItem(row, 2,
                       new QTableWidgetItem(info && info->single_value ? QStringLiteral("✓") : QString()));
    }
}

// Fills the labels from the client and then searches the loaded object classes for those that use
// the attribute. An empty selection or an unknown name returns before anything is changed.
void SchemaBrowserDialog::_on_attribute_selected() {
    const QList<QTreeWidgetItem*> selected = attr_tree->selectedItems();
    if (selected.isEmpty())
        return;
    const QString name = selected.first()->data(0, NAME_ROLE).toString();
    const std::optional<AttributeTypeInfo> info = m_client.get_attribute_type_info(name);
    if (!info)
        return;
    attr_name_label->setText(info->name);
    attr_oid_label->setText(info->oid);
    attr_syntax_label->setText(info->syntax_name.isEmpty() ? QStringLiteral("?") : info->syntax_name);
    // Without a syntax this row stays blank, while the syntax row above it shows the name or "?".
    attr_syntax_oid_label->setText(info->syntax.value_or(QString()));
    attr_single_label->setText(yes_no(info->single_value));
    attr_no_user_mod_label->setText(yes_no(info->no_user_modification));
    attr_equality_label->setText(or_dash(info->equality));
    attr_ordering_label->setText(or_dash(info->ordering));
    attr_substring_label->setText(or_dash(info->substring));
    attr_superior_label->setText(or_dash(info->superior));
    attr_description_label->setText(or_dash(info->description));

    usage_tree->clear();
    const QString lower = name.toLower();
    const QColor highlight = usage_tree->palette().color(QPalette::Highlight);
    // Looks at each class's own lists only, so a class that merely inherits the attribute does not
    // appear. as_const keeps the loop from detaching the shared list.
    for (const ObjectClassDefinition& definition : std::as_const(m_object_classes)) {
        const auto names_contain = [&lower](const QStringList& names) {
            // Attribute names are compared without case: "CN" in a class matches "cn" here.
            return std::any_of(names.begin(), names.end(),
                               [&lower](const QString& n) { return n.toLower() == lower; });
        };
        const QString kind = definition.kind.value_or(QStringLiteral("STRUCTURAL"));
        QTreeWidgetItem* item = nullptr;
        // MUST is tested first, so a class that has the attribute in both lists gets one row,
        // marked as required and set off in the highlight colour.
        if (names_contain(definition.must_contain)) {
            item = new QTreeWidgetItem({definition.name(), QStringLiteral("MUST"), kind});
            item->setForeground(1, highlight);
        } else if (names_contain(definition.may_contain)) {
            item = new QTreeWidgetItem({definition.name(), QStringLiteral("MAY"), kind});
        }
        // Still null when neither list names the attribute; such a class gets no row. The tree
        // takes ownership of the items added to it.
        if (item) {
            item->setData(0, NAME_ROLE, definition.name());
            usage_tree->addTopLevelItem(item);
        }
    }
}

void SchemaBrowserDialog::_on_attribute_table_double_clicked(int row, int column) {
    // The three tables share this slot, so the sender tells which one was clicked. A direct call
    // has no sender and does nothing.
    auto* table = qobject_cast<QTableWidget*>(sender());
    // Only the name column jumps; a double click on the syntax or the single-value mark is
    // ignored.
    if (!table || column != 0)
        return;
    const QTableWidgetItem* item = table->item(row, 0);
    if (!item)
        return;
    const QString name = item->data(NAME_ROLE).toString();
    tabs->setCurrentIndex(1);
    // Changing the text runs the filter at once, so the list is already narrowed when the row is
    // selected and scrolled to.
    attr_search_edit->setText(name);
    _select_by_name(attr_tree, name);
}

// The way back from an attribute to a class. The name was stored from the same definitions that
// fill oc_tree, so the exact comparison in _select_by_name fits.
void SchemaBrowserDialog::_on_usage_double_clicked(QTreeWidgetItem* item) {
    if (!item)
        return;
    const QString name = item->data(0, NAME_ROLE).toString();
    tabs->setCurrentIndex(0);
    oc_search_edit->setText(name);
    _select_by_name(oc_tree, name);
}

// Takes the first row whose stored name is equal, case included, and leaves the selection alone if
// there is none. Making the row current also selects it, which triggers the handler that fills the
// details.
void SchemaBrowserDialog::_select_by_name(QTreeWidget* tree, const QString& name) {
    for (int i = 0; i < tree->topLevelItemCount(); ++i) {
        QTreeWidgetItem* item = tree->topLevelItem(i);
        if (item->data(0, NAME_ROLE).toString() == name) {
            tree->setCurrentItem(item);
            tree->scrollToItem(item);
            return;
        }
    }
}
