/*
 * Runs the dialog that moves columns between an active and an available list and writes the result
 * to a TreeColumnsManager. The two list widgets hold the working state: an item carries its
 * attribute in Qt::UserRole and its header inside the display text, from where it is read back.
 * _fill_lists() turns the store into items, the buttons and dragging change only the items, and
 * _apply() turns them back into columns. A confirmed reset is the exception and acts on the store
 * directly. The name column is locked and is put first again when saving.
 */
#include "ui/tree_columns.h"

#include "stores/tree_columns_store.h"
#include "ui/prompts.h"

#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QSet>
#include <QVBoxLayout>

namespace {
// Marks the locked name column. The code compares it exactly to refuse removal and to keep the
// column first.
const QString NAME_ATTRIBUTE = QStringLiteral("_name");
const QString LOCK_PREFIX = QStringLiteral("🔒 ");

// The attribute comes from the item data and not from the text, because the locked item does not
// show its attribute.
QString attribute_of(const QListWidgetItem* item) {
    return item->data(Qt::UserRole).toString();
}

// The header an item stands for: its text up to the first " (", without the lock symbol.
QString header_of(const QListWidgetItem* item) {
    // "Telefon (telephoneNumber)" gives "Telefon". The locked item has no bracket part and only
    // loses its prefix, so "🔒 Name" gives "Name".
    QString header = item->text();
    const qsizetype bracket = header.indexOf(QStringLiteral(" ("));
    if (bracket >= 0)
        header.truncate(bracket);
    if (header.startsWith(LOCK_PREFIX))
        header.remove(0, LOCK_PREFIX.size());
    return header;
}

// header_of() relies on this format; change both together. The two-argument arg() replaces both
// places in one pass, so a "%2" typed into a header stays as it is.
QString item_text(const QString& header, const QString& attribute) {
    return QStringLiteral("%1 (%2)").arg(header, attribute);
}
} // namespace

// The extern declaration in the header makes this list visible to other source files; a const at
// namespace scope would otherwise be private to this one.
const QList<CommonAttribute> COMMON_ATTRIBUTES = {
    {QStringLiteral("cn"), QStringLiteral("Common Name")},
    {QStringLiteral("uid"), QStringLiteral("Benutzer-ID")},
    {QStringLiteral("mail"), QStringLiteral("E-Mail")},
    {QStringLiteral("displayName"), QStringLiteral("Anzeigename")},
    {QStringLiteral("sn"), QStringLiteral("Nachname")},
    {QStringLiteral("givenName"), QStringLiteral("Vorname")},
    {QStringLiteral("telephoneNumber"), QStringLiteral("Telefon")},
    {QStringLiteral("mobile"), QStringLiteral("Mobil")},
    {QStringLiteral("title"), QStringLiteral("Titel")},
    {QStringLiteral("description"), QStringLiteral("Beschreibung")},
    {QStringLiteral("ou"), QStringLiteral("Abteilung")},
    {QStringLiteral("o"), QStringLiteral("Organisation")},
    {QStringLiteral("l"), QStringLiteral("Ort")},
    {QStringLiteral("st"), QStringLiteral("Bundesland")},
    {QStringLiteral("employeeNumber"), QStringLiteral("Mitarbeiternummer")},
    {QStringLiteral("employeeType"), QStringLiteral("Mitarbeitertyp")},
    {QStringLiteral("manager"), QStringLiteral("Vorgesetzter")},
    {QStringLiteral("memberOf"), QStringLiteral("Gruppenmitgliedschaft")},
    {QStringLiteral("objectClass"), QStringLiteral("Objektklasse")},
    {QStringLiteral("createTimestamp"), QStringLiteral("Erstellt")},
    {QStringLiteral("modifyTimestamp"), QStringLiteral("Geändert")},
    {QStringLiteral("uidNumber"), QStringLiteral("UID-Nummer")},
    {QStringLiteral("gidNumber"), QStringLiteral("GID-Nummer")},
    {QStringLiteral("homeDirectory"), QStringLiteral("Home-Verzeichnis")},
    {QStringLiteral("loginShell"), QStringLiteral("Login-Shell")},
};

// Hands over to the constructor below, so both ways of opening the dialog share one setup.
ColumnConfigDialog::ColumnConfigDialog(QWidget* parent) : ColumnConfigDialog(get_columns_manager(), parent) {}

ColumnConfigDialog::ColumnConfigDialog(TreeColumnsManager& manager, QWidget* parent)
    : QDialog(parent), m_manager(manager) {
    setWindowTitle(QStringLiteral("Spalten konfigurieren"));
    setModal(true);
    setMinimumSize(500, 400);
    // The widgets have to exist before _fill_lists() adds items and updates the buttons.
    _build_ui();
    _fill_lists();
}

void ColumnConfigDialog::_build_ui() {
    auto* layout = new QVBoxLayout(this);

    auto* note =
        new QLabel(QStringLiteral("Konfigurieren Sie die Spalten, die im LDAP-Baum angezeigt werden.\n"
                                  "Die erste Spalte (Name) ist immer sichtbar."),
                   this);
    note->setWordWrap(true);
    layout->addWidget(note);

    auto* lists = new QHBoxLayout();
    layout->addLayout(lists);

    auto* active_group = new QGroupBox(QStringLiteral("Aktive Spalten"), this);
    auto* active_layout = new QVBoxLayout(active_group);
    m_active_list = new QListWidget(active_group);
    m_active_list->setObjectName(QStringLiteral("active_list"));
    // Dragging only reorders within this list. It can also drop a column above the name, which
    // _apply() corrects when saving.
    m_active_list->setDragDropMode(QAbstractItemView::InternalMove);
    m_active_list->setDefaultDropAction(Qt::MoveAction);
    active_layout->addWidget(m_active_list);
    auto* active_buttons = new QHBoxLayout();
    m_up_button = new QPushButton(QStringLiteral("⬆️"), active_group);
    m_up_button->setObjectName(QStringLiteral("up_button"));
    m_up_button->setToolTip(QStringLiteral("Nach oben verschieben"));
    m_up_button->setFixedWidth(40);
    m_down_button = new QPushButton(QStringLiteral("⬇️"), active_group);
    m_down_button->setObjectName(QStringLiteral("down_button"));
    m_down_button->setToolTip(QStringLiteral("Nach unten verschieben"));
    m_down_button->setFixedWidth(40);
    m_remove_button = new QPushButton(QStringLiteral("➡️ Entfernen"), active_group);
    m_remove_button->setObjectName(QStringLiteral("remove_button"));
    active_buttons->addWidget(m_up_button);
    active_buttons->addWidget(m_down_button);
    active_buttons->addStretch();
    active_buttons->addWidget(m_remove_button);
    active_layout->addLayout(active_buttons);
    lists->addWidget(active_group);

    auto* available_group = new QGroupBox(QStringLiteral("Verfügbare Attribute"), this);
    auto* available_layout = new QVBoxLayout(available_group);
    m_available_list = new QListWidget(available_group);
    m_available_list->setObjectName(QStringLiteral("available_list"));
    available_layout->addWidget(m_available_list);
    m_add_button = new QPushButton(QStringLiteral("⬅️ Hinzufügen"), available_group);
    m_add_button->setObjectName(QStringLiteral("add_button"));
    available_layout->addWidget(m_add_button);
    lists->addWidget(available_group);

    auto* custom_group = new QGroupBox(QStringLiteral("Eigenes Attribut hinzufügen"), this);
    auto* custom_layout = new QHBoxLayout(custom_group);
    custom_layout->addWidget(new QLabel(QStringLiteral("Attribut:"), custom_group));
    m_custom_attribute = new QLineEdit(custom_group);
    m_custom_attribute->setObjectName(QStringLiteral("custom_attribute_input"));
    m_custom_attribute->setPlaceholderText(QStringLiteral("z.B. customAttribute"));
    custom_layout->addWidget(m_custom_attribute);
    custom_layout->addWidget(new QLabel(QStringLiteral("Bezeichnung:"), custom_group));
    m_custom_label = new QLineEdit(custom_group);
    m_custom_label->setObjectName(QStringLiteral("custom_label_input"));
    m_custom_label->setPlaceholderText(QStringLiteral("z.B. Eigenes Feld"));
    custom_layout->addWidget(m_custom_label);
    auto* custom_add = new QPushButton(QStringLiteral("Hinzufügen"), custom_group);
    custom_add->setObjectName(QStringLiteral("custom_add_button"));
    custom_layout->addWidget(custom_add);
    layout->addWidget(custom_group);

    auto* bottom = new QHBoxLayout();
    auto* reset = new QPushButton(QStringLiteral("🔄 Zurücksetzen"), this);
    reset->setObjectName(QStringLiteral("reset_button"));
    auto* ok = new QPushButton(QStringLiteral("OK"), this);
    ok->setObjectName(QStringLiteral("ok_button"));
    ok->setDefault(true);
    auto* cancel = new QPushButton(QStringLiteral("Abbrechen"), this);
    cancel->setObjectName(QStringLiteral("cancel_button"));
    bottom->addWidget(reset);
    bottom->addStretch();
    bottom->addWidget(ok);
    bottom->addWidget(cancel);
    layout->addLayout(bottom);

    // Connected last, when all the buttons that _update_buttons() touches exist. The slot takes no
    // arguments, so Qt drops the row that the signal sends and the slot asks the lists itself.
    connect(m_active_list, &QListWidget::currentRowChanged, this, &ColumnConfigDialog::_update_buttons);
    connect(m_active_list, &QListWidget::itemSelectionChanged, this, &ColumnConfigDialog::_update_buttons);
    connect(m_available_list, &QListWidget::currentRowChanged, this, &ColumnConfigDialog::_update_buttons);
    connect(m_available_list, &QListWidget::itemSelectionChanged, this, &ColumnConfigDialog::_update_buttons);
    // The click that starts a double click has already made the item current, which is the one
    // _add_column() takes.
    connect(m_available_list, &QListWidget::itemDoubleClicked, this, &ColumnConfigDialog::_add_column);
    connect(m_up_button, &QPushButton::clicked, this, &ColumnConfigDialog::_move_up);
    connect(m_down_button, &QPushButton::clicked, this, &ColumnConfigDialog::_move_down);
    connect(m_remove_button, &QPushButton::clicked, this, &ColumnConfigDialog::_remove_column);
    connect(m_add_button, &QPushButton::clicked, this, &ColumnConfigDialog::_add_column);
    connect(custom_add, &QPushButton::clicked, this, &ColumnConfigDialog::_add_custom_column);
    connect(reset, &QPushButton::clicked, this, &ColumnConfigDialog::_reset_to_defaults);
    // OK goes to _apply() and not to accept(), so the columns are saved before the dialog closes.
    // Cancel only closes and drops the edits made in the lists.
    connect(ok, &QPushButton::clicked, this, &ColumnConfigDialog::_apply);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
}

// Returns an item that belongs to no list yet; the caller has to add it to one, which then owns
// it.
QListWidgetItem* ColumnConfigDialog::_make_active_item(const QString& header, const QString& attribute) {
    auto* item = new QListWidgetItem();
    item->setData(Qt::UserRole, attribute);
    if (attribute == NAME_ATTRIBUTE) {
        item->setText(LOCK_PREFIX + header);
        item->setFlags(Qt::ItemIsEnabled); // neither selectable nor draggable
    } else {
        item->setText(item_text(header, attribute));
    }
    return item;
}

// Rebuilds both lists from the store and so discards edits not yet applied. Clearing deletes the
// old items; pointers to them must not be kept across this call.
void ColumnConfigDialog::_fill_lists() {
    m_active_list->clear();
    m_available_list->clear();
    QSet<QString> active;
    for (const TreeColumnConfig& column : m_manager.get_visible_columns()) {
        m_active_list->addItem(_make_active_item(column.header, column.attribute));
        active.insert(column.attribute);
    }
    // Offers only what is not shown yet: with "mail" among the visible columns, "E-Mail (mail)" is
    // left out here.
    for (const CommonAttribute& common : COMMON_ATTRIBUTES) {
        if (active.contains(common.attribute))
            continue;
        // Passing the list to the constructor appends the item and gives the list ownership.
        auto* item = new QListWidgetItem(item_text(common.header, common.attribute), m_available_list);
        item->setData(Qt::UserRole, common.attribute);
    }
    _update_buttons();
}

// Has to run after a change to the lists, since the buttons depend on the current row and on the
// row count.
void ColumnConfigDialog::_update_buttons() {
    const QListWidgetItem* active = m_active_list->currentItem();
    const int row = m_active_list->currentRow();
    m_remove_button->setEnabled(active && attribute_of(active) != NAME_ATTRIBUTE);
    m_add_button->setEnabled(m_available_list->currentItem() != nullptr);
    // With four rows, up is enabled for rows 2 and 3 and down for rows 1 and 2. Row 1 cannot go up
    // because row 0 is kept for the name. Without a current item the row is -1 and both are off.
    m_up_button->setEnabled(row > 1);
    m_down_button->setEnabled(row > 0 && row < m_active_list->count() - 1);
}

void ColumnConfigDialog::_add_column() {
    QListWidgetItem* current = m_available_list->currentItem();
    if (!current)
        return;
    // Header and attribute are copied first, because the next step deletes the item they come
    // from.
    const QString header = header_of(current);
    const QString attribute = attribute_of(current);
    // takeItem() gives up the list's ownership, so the item has to be deleted here.
    delete m_available_list->takeItem(m_available_list->row(current));
    m_active_list->addItem(_make_active_item(header, attribute));
    _update_buttons();
}

void ColumnConfigDialog::_remove_column() {
    QListWidgetItem* current = m_active_list->currentItem();
    // Repeats the condition of the button, because this method is public and can be called without
    // it.
    if (!current || attribute_of(current) == NAME_ATTRIBUTE)
        return;
    // The same item moves over with its text and data, so adding it again restores header and
    // attribute, also for a custom column. It lands at the end, not at its place in
    // COMMON_ATTRIBUTES.
    m_available_list->addItem(m_active_list->takeItem(m_active_list->row(current)));
    _update_buttons();
}

void ColumnConfigDialog::_move_current(int offset) {
    const int row = m_active_list->currentRow();
    const int target = row + offset;
    // Row 0 is the name column, which nothing passes.
    if (row < 1 || target < 1 || target >= m_active_list->count())
        return;
    // The item is taken out first, so target is its final position: moving row 1 down takes it
    // out, the old row 2 slips to 1, and the item goes in at 2.
    QListWidgetItem* item = m_active_list->takeItem(row);
    m_active_list->insertItem(target, item);
    // Taking the item out moved the current row elsewhere. Setting it again lets repeated clicks
    // move the same column on.
    m_active_list->setCurrentRow(target);
    _update_buttons();
}

void ColumnConfigDialog::_move_up() {
    _move_current(-1);
}

void ColumnConfigDialog::_move_down() {
    _move_current(1);
}

void ColumnConfigDialog::_add_custom_column() {
    const QString attribute = m_custom_attribute->text().trimmed();
    QString label = m_custom_label->text().trimmed();
    // The label is optional; without one the attribute doubles as the header, so "roomNumber"
    // alone shows as "roomNumber (roomNumber)".
    if (label.isEmpty())
        label = attribute;
    if (attribute.isEmpty()) {
        prompts().warning(this, QStringLiteral("Fehler"), QStringLiteral("Bitte geben Sie ein Attribut an."));
        return;
    }
    // Attribute names are case-insensitive in LDAP: "Mail" is the active "mail" column.
    for (int i = 0; i < m_active_list->count(); ++i) {
        if (attribute_of(m_active_list->item(i)).compare(attribute, Qt::CaseInsensitive) == 0) {
            prompts().warning(this, QStringLiteral("Fehler"),
                              QStringLiteral("Dieses Attribut ist bereits aktiv."));
            return;
        }
    }
    // Offered for adding as well: it must not be added a second time from there.
    for (int i = m_available_list->count() - 1; i >= 0; --i) {
        if (attribute_of(m_available_list->item(i)).compare(attribute, Qt::CaseInsensitive) == 0)
            delete m_available_list->takeItem(i);
    }
    // The attribute keeps the spelling the user typed; only the comparisons above ignore case.
    m_active_list->addItem(_make_active_item(label, attribute));
    m_custom_attribute->clear();
    m_custom_label->clear();
    _update_buttons();
}

void ColumnConfigDialog::_reset_to_defaults() {
    const auto answer = prompts().question(
        this, QStringLiteral("Zurücksetzen"),
        QStringLiteral("Möchten Sie die Spalten-Konfiguration auf die Standardwerte zurücksetzen?"),
        QMessageBox::Yes | QMessageBox::No);
    // Any answer but Yes, closing the box included, leaves store and lists as they are.
    if (answer != QMessageBox::Yes)
        return;
    // Acts on the store at once. The lists are then filled from it again, which drops their
    // pending edits.
    m_manager.reset_to_defaults();
    _fill_lists();
}

// Builds the complete new column list first and replaces the store's list at the end, because both
// loops still read the old one for widths and hidden columns.
void ColumnConfigDialog::_apply() {
    QList<TreeColumnConfig> columns;
    QSet<QString> attributes;
    for (int i = 0; i < m_active_list->count(); ++i) {
        const QListWidgetItem* item = m_active_list->item(i);
        const QString attribute = attribute_of(item);
        // Default for a column the store does not know. A known one keeps its width, even if it
        // was hidden until now: a stored width of 220 stays 220.
        int width = 150;
        for (const TreeColumnConfig& configured : std::as_const(m_manager.columns)) {
            if (configured.attribute == attribute) {
                width = configured.width;
                break;
            }
        }
        TreeColumnConfig column(attribute, QString(), width, true);
        column.header = header_of(item);
        // Dragging may have put a column above the name; the tree fills its first column with
        // the display name, so the name stays first.
        if (attribute == NAME_ATTRIBUTE)
            columns.prepend(column);
        else
            columns.append(column);
        // Remembered so that a hidden column which was just added again is not appended a second
        // time below.
        attributes.insert(attribute);
    }
    // Columns hidden before stay available for later; the visible ones removed here are gone.
    for (const TreeColumnConfig& configured : std::as_const(m_manager.columns)) {
        if (!configured.visible && !attributes.contains(configured.attribute))
            columns.append(configured);
    }
    m_manager.columns = columns;
    // Saved before the signal, so that receivers called directly by it find the new columns in the
    // store.
    m_manager.save();
    emit columns_changed();
    accept();
}
