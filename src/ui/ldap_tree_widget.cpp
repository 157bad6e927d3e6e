#include "ui/ldap_tree_widget.h"

#include "stores/tree_columns_store.h"
#include "ui/prompts.h"

#include <QDragEnterEvent>
#include <QDragMoveEvent>
#include <QDropEvent>
#include <QHeaderView>
#include <QTimer>

#include <algorithm>

const QStringList LdapTreeWidget::USER_CLASSES = {QStringLiteral("person"), QStringLiteral("posixAccount"),
                                                  QStringLiteral("inetOrgPerson"),
                                                  QStringLiteral("organizationalPerson")};
const QStringList LdapTreeWidget::GROUP_CLASSES = {
    QStringLiteral("posixGroup"), QStringLiteral("groupOfNames"), QStringLiteral("groupOfUniqueNames")};
const QStringList LdapTreeWidget::CONTAINER_CLASSES = {
    QStringLiteral("domain"), QStringLiteral("dcObject"), QStringLiteral("container"),
    QStringLiteral("organization"), QStringLiteral("organizationalUnit")};

namespace {

QString dn_of(const QModelIndex& index) {
    return index.isValid() ? index.siblingAtColumn(0).data(LdapTreeWidget::DN_ROLE).toString() : QString();
}

bool has_any(const QStringList& classes, const QStringList& wanted) {
    for (const QString& name : classes)
        if (wanted.contains(name, Qt::CaseInsensitive))
            return true;
    return false;
}

} // namespace

LdapTreeWidget::LdapTreeWidget(QWidget* parent) : QTreeView(parent), m_model(new EntryTreeModel(this)) {
    setModel(m_model);
    m_save_widths = new QTimer(this);
    m_save_widths->setSingleShot(true);
    m_save_widths->setInterval(500);
    connect(m_save_widths, &QTimer::timeout, this, [] { get_columns_manager().save(); });
    connect(header(), &QHeaderView::sectionResized, this, &LdapTreeWidget::_on_section_resized);
    _setup_columns();
    setSelectionMode(QAbstractItemView::ExtendedSelection);
    // Every row is one line of text. Without this, scrolling to or selecting an item deep in a
    // large tree measures the text of every row above it.
    setUniformRowHeights(true);

    setDragEnabled(true);
    setAcceptDrops(true);
    setDropIndicatorShown(true);
    setDragDropMode(QAbstractItemView::InternalMove);
    setDefaultDropAction(Qt::MoveAction);
    setDragDropOverwriteMode(false);
}

LdapTreeWidget::~LdapTreeWidget() {
    if (m_save_widths->isActive())
        get_columns_manager().save();
}

// --- Columns ----------------------------------------------------------------------------------

void LdapTreeWidget::refresh_columns() {
    _setup_columns();
}

void LdapTreeWidget::_setup_columns() {
    m_applying_columns = true;
    const QList<TreeColumnConfig> columns = get_columns_manager().get_visible_columns();
    QStringList headers;
    m_column_attributes.clear();
    for (const TreeColumnConfig& column : columns) {
        headers.append(column.header);
        m_column_attributes.append(column.attribute);
    }
    if (headers.isEmpty()) {
        // Nothing configured as visible: the name column is always there.
        headers.append(QStringLiteral("Name"));
        m_column_attributes.append(QStringLiteral("_name"));
    }
    m_model->set_headers(headers);
    // Every column keeps its width and can be dragged; added columns scroll sideways instead of
    // squeezing the name column.
    header()->setStretchLastSection(false);
    header()->setSectionResizeMode(QHeaderView::Interactive);
    for (int i = 0; i < columns.size(); ++i)
        setColumnWidth(i, columns[i].width);
    // A name column the user has not resized yet starts wide enough for long names and gives way
    // in a narrow window, so that the columns after it stay in sight.
    m_fit_name_column = columns.isEmpty() || columns.first().width == DEFAULT_COLUMNS.first().width;
    if (m_fit_name_column)
        setColumnWidth(0, isVisible() ? _fitting_name_width() : MAX_NAME_WIDTH);
    m_applying_columns = false;
}

int LdapTreeWidget::_fitting_name_width() const {
    int others = 0;
    for (int i = 1; i < m_model->columnCount(); ++i)
        if (!isColumnHidden(i))
            others += columnWidth(i);
    return std::clamp(viewport()->width() - others, DEFAULT_COLUMNS.first().width, MAX_NAME_WIDTH);
}

void LdapTreeWidget::set_header_text(int column, const QString& text) {
    m_model->setHeaderData(column, Qt::Horizontal, text);
}

void LdapTreeWidget::resizeEvent(QResizeEvent* event) {
    QTreeView::resizeEvent(event);
    if (!m_fit_name_column)
        return;
    m_applying_columns = true;
    setColumnWidth(0, _fitting_name_width());
    m_applying_columns = false;
}

void LdapTreeWidget::_on_section_resized(int index, int old_size, int new_size) {
    Q_UNUSED(old_size)
    if (m_applying_columns || new_size <= 0 || index >= m_column_attributes.size())
        return;
    // A width dragged by hand stays.
    if (index == 0)
        m_fit_name_column = false;
    TreeColumnsManager& store = get_columns_manager();
    for (TreeColumnConfig& column : store.columns) {
        if (column.visible && column.attribute == m_column_attributes.at(index)) {
            if (column.width != new_size) {
                column.width = new_size;
                m_save_widths->start();
            }
            return;
        }
    }
}

// --- Selection --------------------------------------------------------------------------------

QStringList LdapTreeWidget::get_selected_dns() const {
    QStringList dns;
    for (const QModelIndex& index : selectionModel()->selectedRows())
        dns.append(m_model->dn(index));
    return dns;
}

// --- Drop rules -------------------------------------------------------------------------------

QStringList LdapTreeWidget::object_classes(const QModelIndex& index) {
    return index.siblingAtColumn(0).data(OBJECT_CLASSES_ROLE).toStringList();
}

LdapTreeWidget::DropAction LdapTreeWidget::drop_action(const QModelIndex& source, const QModelIndex& target) {
    if (!source.isValid() || !target.isValid() || source.siblingAtColumn(0) == target.siblingAtColumn(0))
        return DropAction::Refused;
    const QString source_dn = dn_of(source);
    const QString target_dn = dn_of(target);
    if (source_dn.isEmpty() || target_dn.isEmpty())
        return DropAction::Refused;
    // Nothing goes into itself or its own subtree (plain text comparison, as the DNs stand).
    if (target_dn.endsWith(source_dn))
        return DropAction::Refused;
    if (source.parent().isValid() && dn_of(source.parent()) == target_dn)
        return DropAction::Refused;
    const QStringList source_classes = object_classes(source);
    const QStringList target_classes = object_classes(target);
    if (has_any(source_classes, USER_CLASSES) && has_any(target_classes, GROUP_CLASSES))
        return DropAction::AddMember;
    if (has_any(target_classes, CONTAINER_CLASSES))
        return DropAction::Move;
    return DropAction::Refused;
}

void LdapTreeWidget::dragEnterEvent(QDragEnterEvent* event) {
    if (event->source() != this) {
        event->ignore();
        return;
    }
    QTreeView::dragEnterEvent(event);
}

void LdapTreeWidget::dragMoveEvent(QDragMoveEvent* event) {
    // The base class draws the drop indicator and scrolls; the rules decide.
    QTreeView::dragMoveEvent(event);
    const QModelIndex target = indexAt(event->position().toPoint());
    if (drop_action(currentIndex(), target) != DropAction::Refused)
        event->acceptProposedAction();
    else
        event->ignore();
}

void LdapTreeWidget::dropEvent(QDropEvent* event) {
    const QModelIndex source = currentIndex();
    const QModelIndex target = indexAt(event->position().toPoint());
    const DropAction action = drop_action(source, target);

    // The items never move by themselves: refusing the drop keeps Qt from removing the dragged
    // rows; the tree changes when the main window reloads it after carrying out the request.
    event->setDropAction(Qt::IgnoreAction);
    event->ignore();
    stopAutoScroll();
    setState(QAbstractItemView::NoState);
    viewport()->update();

    if (action == DropAction::Refused)
        return;
    const QString source_dn = dn_of(source);
    const QString target_dn = dn_of(target);
    const QString source_name = source.siblingAtColumn(0).data().toString();
    const QString target_name = target.siblingAtColumn(0).data().toString();
    if (action == DropAction::AddMember) {
        const QString text = QStringLiteral("Möchten Sie '%1' zur Gruppe '%2' hinzufügen?\n\n"
                                            "Benutzer: %3\nGruppe: %4")
                                 .arg(source_name, target_name, source_dn, target_dn);
        if (prompts().question(this, QStringLiteral("Zur Gruppe hinzufügen"), text,
                               QMessageBox::Yes | QMessageBox::No) == QMessageBox::Yes)
            emit member_add_requested(source_dn, target_dn);
    } else {
        const QString text = QStringLiteral("Möchten Sie '%1' nach '%2' verschieben?\n\nVon: %3\nNach: %4")
                                 .arg(source_name, target_name, source_dn, target_dn);
        // "Nein" by default: an accidental drag and Enter must not move an entry.
        if (prompts().question(this, QStringLiteral("Eintrag verschieben"), text,
                               QMessageBox::Yes | QMessageBox::No, QMessageBox::No) == QMessageBox::Yes)
            emit entry_move_requested(source_dn, target_dn);
    }
}
