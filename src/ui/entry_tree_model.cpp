/*
 * Holds directory entries as a flat vector of rows and presents them to Qt views as a tree. Each
 * entry's DN is split into its first RDN and its parent, so a row keeps only its own RDN and a
 * parent number, and full DNs are rebuilt by walking up. Entries may arrive before their parents:
 * they wait at the top until finish() moves them, so it must follow a batch of add() calls. The
 * model stores the row number in its indexes and wraps store changes in the signals that views
 * rely on.
 */
#include "ui/entry_tree_model.h"

#include "ldap/dn.h"
#include "ldap/entry_rules.h"

#include <QThreadPool>

#include <algorithm>

namespace {

// Attribute names are compared without case, so a column configured as "objectclass" is also
// served from the class table.
bool is_object_class(const QString& attribute) {
    return attribute.compare(QLatin1String("objectClass"), Qt::CaseInsensitive) == 0;
}

// The exact spelling is tried first, and the search ignoring case runs only when that misses. The
// result is null when the attribute is absent.
const LdapValues* find_values(const AttributeMap& attributes, const QString& name) {
    const LdapValues* values = attributes.find(name);
    return values ? values : attributes.find_ci(name);
}

QString value_text(const LdapValue& value) {
    return value.is_bytes() ? QStringLiteral("[Binärdaten]") : value.to_text();
}

QString first_text(const AttributeMap& attributes, const QString& name) {
    const LdapValues* values = find_values(attributes, name);
    return values && !values->isEmpty() ? value_text(values->first()) : QString();
}

// A configured column beyond the first: "_name" as a plain name, any other attribute with its
// first two values (the object classes come from the class table).
QString column_text(const QString& attribute, const QString& dn, const AttributeMap& attributes) {
    // The first non-empty text in this order wins: an entry with no displayName but with cn "Ann"
    // and uid "a1" gives "Ann". With none of the five, the value of the first RDN is used.
    if (attribute == QLatin1String("_name")) {
        for (const char* name : {"displayName", "cn", "uid", "ou", "o"})
            if (const QString text = first_text(attributes, QString::fromLatin1(name)); !text.isEmpty())
                return text;
        return first_rdn_value(dn);
    }
    const LdapValues* values = find_values(attributes, attribute);
    if (!values)
        return {};
    // Values after the second are dropped without a mark: mail values a, b and c give "a, b".
    QStringList parts;
    for (qsizetype i = 0; i < values->size() && i < 2; ++i)
        parts.append(value_text(values->at(i)));
    return parts.join(QStringLiteral(", "));
}

// Aliases and referral objects point elsewhere: they are shown with their target, not as what
// their other classes would make them.
QString tree_name(const QString& dn, const AttributeMap& attributes, const QStringList& classes) {
    const auto has = [&classes](const char* name) {
        return classes.contains(QLatin1String(name), Qt::CaseInsensitive);
    };
    // An entry with both classes counts as an alias, since this test comes first. Both texts go
    // into one arg() call, so a "%1" or "%2" inside a value is not replaced in turn. If the target
    // attribute is missing, nothing follows the arrow.
    if (has("alias"))
        return QStringLiteral("🔗 %1 → %2")
            .arg(first_rdn_value(dn), first_text(attributes, QStringLiteral("aliasedObjectName")));
    if (has("referral"))
        return QStringLiteral("↪️ %1 → %2")
            .arg(first_rdn_value(dn), first_text(attributes, QStringLiteral("ref")));
    return entry_rules::display_name(dn, attributes);
}

// The positions of the commas of a DN that end an RDN (not escaped by a backslash).
std::vector<qsizetype> rdn_ends(const QString& dn) {
    std::vector<qsizetype> ends;
    for (qsizetype i = 0; i < dn.size(); ++i) {
        // The character after a backslash is skipped whatever it is. In "cn=Doe\, J,ou=x" the
        // comma at 7 is passed over and only the one at 10 is returned.
        if (dn[i] == u'\\')
            ++i;
        else if (dn[i] == u',')
            ends.push_back(i);
    }
    return ends;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// EntryTreeStore

EntryTreeStore::EntryTreeStore(QStringList columns) : m_columns(std::move(columns)) {
    // List 0 must exist under the empty key in both containers, so that entries without classes
    // share it too.
    m_class_lists.emplace_back(); // 0: no classes
    m_class_list_index.insert(QStringList(), 0);
}

// The fixed names include those that tree_name and column_text read whatever the columns are.
// "_name" is left out because it is computed here and not an attribute. The columns "_name", "CN"
// and "mail" therefore add only "mail".
QStringList EntryTreeStore::attributes_for(const QStringList& columns) {
    QStringList attributes{QStringLiteral("objectClass"), QStringLiteral("uid"),
                           QStringLiteral("cn"),          QStringLiteral("ou"),
                           QStringLiteral("o"),           QStringLiteral("description"),
                           QStringLiteral("displayName"), QStringLiteral("aliasedObjectName"),
                           QStringLiteral("ref")};
    for (const QString& column : columns)
        if (column != QLatin1String("_name") && !attributes.contains(column, Qt::CaseInsensitive))
            attributes.append(column);
    return attributes;
}

// Each distinct list of classes is stored once and rows hold its number, which saves memory when
// many entries have the same classes. The key is the list in its order, so the same classes in
// another order get another number.
int EntryTreeStore::_class_list(const QStringList& classes) {
    const auto known = m_class_list_index.constFind(classes);
    if (known != m_class_list_index.cend())
        return *known;
    const int index = int(m_class_lists.size());
    m_class_lists.push_back(classes);
    m_class_list_index.insert(classes, index);
    return index;
}

// Sets what is displayed and leaves the row's RDN, parent, position and children alone, so it
// serves both new rows and repeated entries.
void EntryTreeStore::_fill(Row& row, const QString& dn, const AttributeMap& attributes) {
    const QStringList classes = entry_rules::object_classes(attributes);
    row.classes = _class_list(classes);
    row.name = tree_name(dn, attributes, classes);
    // Cells only for columns the classes do not give: the default columns need none.
    row.cells.clear();
    bool any = false;
    for (qsizetype column = 1; column < m_columns.size(); ++column)
        any = any || !is_object_class(m_columns[column]);
    if (!any)
        return;
    row.cells.reserve(m_columns.size() - 1);
    // Cell i belongs to column i + 1, because column 0 is the name. An object class column gets an
    // empty placeholder to keep that offset; text() answers it from the class table.
    for (qsizetype column = 1; column < m_columns.size(); ++column)
        row.cells.append(is_object_class(m_columns[column]) ? QString()
                                                            : column_text(m_columns[column], dn, attributes));
}

void EntryTreeStore::add(const EntryRecord& record) {
    _append(record.dn, record.attributes);
}

void EntryTreeStore::add(const RawEntry& entry) {
    AttributeMap attributes;
    for (const RawEntry::Attribute& attribute : entry.attributes) {
        LdapValues values;
        values.reserve(attribute.count);
        // The loop yields views into the raw entry, so binary values are copied out and text is
        // decoded from UTF-8 into strings of its own.
        for (const QByteArrayView value : entry.values_of(attribute)) {
            if (attribute.kind == ValueKind::Binary)
                values.append(LdapValue(value.toByteArray()));
            else
                values.append(LdapValue(QString::fromUtf8(value)));
        }
        attributes.append(attribute.name, std::move(values));
    }
    _append(entry.dn_text(), attributes);
}

void EntryTreeStore::_append(const QString& dn, const AttributeMap& attributes) {
    const DnSplit split = split_dn(dn);
    int parent = NO_ROW;
    if (split.has_parent) {
        // Entries arrive grouped below their parent: most have the previous one's parent.
        if (m_last_parent < 0 || split.parent_dn != m_last_parent_dn) {
            // A lookup that found nothing is repeated for the next entry even if the parent DN is
            // the same, because the parent may have been added in between.
            m_last_parent_dn = split.parent_dn;
            m_last_parent = find(split.parent_dn);
        }
        parent = m_last_parent;
    }
    // The entry may already be there in two forms: below its parent under its RDN, or at the top
    // under its whole DN if it came before its parent. Either way the old row is refilled, so a
    // duplicate adds no second row.
    int known = parent != NO_ROW ? m_index.value(Key{parent, split.first_rdn}, NO_ROW) : NO_ROW;
    if (known == NO_ROW)
        known = m_index.value(Key{NO_ROW, dn}, NO_ROW);
    if (known != NO_ROW) {
        _fill(m_rows[size_t(known)], dn, attributes);
        return;
    }
    const int id = int(m_rows.size());
    Row row;
    _fill(row, dn, attributes);
    // A row without a known parent keeps the whole DN as its RDN. The field must be set before
    // _attach, which uses it as part of the index key.
    row.rdn = parent != NO_ROW ? split.first_rdn : dn;
    m_rows.push_back(std::move(row));
    ++m_size;
    _attach(id, parent);
    if (parent == NO_ROW && split.has_parent)
        m_waiting.push_back(id);
}

// Appends the row to its siblings and registers it in the index. The position is the sibling count
// before the append, so the first child gets 0.
void EntryTreeStore::_attach(int row, int parent) {
    Row& entry = m_rows[size_t(row)];
    entry.parent = parent;
    std::vector<int>& siblings = parent == NO_ROW ? m_top : m_rows[size_t(parent)].children;
    entry.position = int(siblings.size());
    siblings.push_back(row);
    m_index.insert(Key{parent, entry.rdn}, row);
}

// Suppose "ou=a,dc=x" came as row 0 and "dc=x" as row 1. Row 0 then moves from the top to the
// children of row 1, and its key changes from the whole DN to parent 1 with "ou=a".
void EntryTreeStore::finish() {
    m_last_parent = NO_ROW;
    // Parents first, while every waiting row still stands at the top under its whole DN.
    std::vector<std::pair<int, int>> moves; // row, parent
    for (const int row : m_waiting) {
        const DnSplit split = split_dn(m_rows[size_t(row)].rdn);
        const int parent = find(split.parent_dn);
        if (parent != NO_ROW)
            moves.emplace_back(row, parent);
    }
    // Rows whose parent was not found stay at the top under their whole DN and are not tried again
    // by a later finish(). This is normal for a base such as "dc=x,dc=y" when "dc=y" is not
    // loaded.
    m_waiting.clear();
    if (moves.empty())
        return;
    std::vector<int> parents;
    for (const auto& [row, parent] : moves) {
        Row& entry = m_rows[size_t(row)];
        // The old key needs the whole DN, so it is removed before the RDN is shortened.
        m_index.remove(Key{NO_ROW, entry.rdn});
        entry.rdn = split_dn(entry.rdn).first_rdn;
        entry.parent = parent;
        m_index.insert(Key{parent, entry.rdn}, row);
        // Among the siblings in arrival order, which is the order of the row numbers.
        std::vector<int>& siblings = m_rows[size_t(parent)].children;
        siblings.insert(std::upper_bound(siblings.begin(), siblings.end(), row), row);
        parents.push_back(parent);
    }
    // The moved rows are recognised by the parent set above. Both the top list and the changed
    // child lists then need new positions, since index_of() hands these to Qt as row numbers.
    std::erase_if(m_top, [this](int row) { return m_rows[size_t(row)].parent != NO_ROW; });
    const auto number = [this](const std::vector<int>& rows) {
        for (size_t i = 0; i < rows.size(); ++i)
            m_rows[size_t(rows[i])].position = int(i);
    };
    number(m_top);
    for (const int parent : parents)
        number(m_rows[size_t(parent)].children);
}

// The walk ends at a top row, whose RDN field holds its complete DN, so the joined text is
// complete also for trees with a base of several RDNs.
QString EntryTreeStore::dn(int row) const {
    QString result = m_rows[size_t(row)].rdn;
    for (int up = m_rows[size_t(row)].parent; up != NO_ROW; up = m_rows[size_t(up)].parent) {
        result += QLatin1Char(',');
        result += m_rows[size_t(up)].rdn;
    }
    return result;
}

QString EntryTreeStore::text(int row, int column) const {
    const Row& entry = m_rows[size_t(row)];
    if (column == 0)
        return entry.name;
    if (column < 0 || column >= m_columns.size())
        return {};
    if (is_object_class(m_columns[column]))
        return m_class_lists[size_t(entry.classes)].join(u',');
    // Rows without cells, or with too few, give an empty string.
    return entry.cells.value(column - 1);
}

int EntryTreeStore::find(const QString& dn) const {
    if (dn.isEmpty())
        return NO_ROW;
    // The DN is some top row's DN followed (to the left) by the RDNs of the rows below it.
    const std::vector<qsizetype> ends = rdn_ends(dn);
    // Tries ever shorter endings of the DN as the top row. For "cn=a,ou=b,dc=x" the commas are at
    // 4 and 9: first the whole DN, then "ou=b,dc=x" with "cn=a" below it, then "dc=x" with "ou=b"
    // and "cn=a" below.
    for (size_t top = 0; top <= ends.size(); ++top) {
        const qsizetype start = top == 0 ? 0 : ends[top - 1] + 1;
        int row = m_index.value(Key{NO_ROW, dn.mid(start)}, NO_ROW);
        for (size_t below = top; row != NO_ROW && below > 0; --below) {
            const qsizetype from = below == 1 ? 0 : ends[below - 2] + 1;
            row = m_index.value(Key{row, dn.mid(from, ends[below - 1] - from)}, NO_ROW);
        }
        if (row != NO_ROW)
            return row;
    }
    return NO_ROW;
}

// The record should describe the same entry: its DN serves only for the display texts, and the row
// stays indexed under its old place.
void EntryTreeStore::update(int row, const EntryRecord& record) {
    _fill(m_rows[size_t(row)], record.dn, record.attributes);
}

void EntryTreeStore::remove_children(int row) {
    // The remembered parent could be among the rows removed here, and new entries would then be
    // attached to an emptied row.
    m_last_parent = NO_ROW;
    std::vector<int> stack = std::move(m_rows[size_t(row)].children);
    m_rows[size_t(row)].children.clear();
    while (!stack.empty()) {
        Row& gone = m_rows[size_t(stack.back())];
        stack.pop_back();
        stack.insert(stack.end(), gone.children.begin(), gone.children.end());
        // The index key is built from the row's parent and RDN, so it has to go before the row is
        // reset.
        m_index.remove(Key{gone.parent, gone.rdn});
        // The slot stays in the vector, only emptied. Erasing it would shift the numbers of later
        // rows, which parents, children, the index and the model's indexes refer to.
        gone = Row();
        gone.position = -1;
        --m_size;
    }
}

// The records may contain the row itself, which is refreshed in place, and descendants at several
// depths in any order, since finish() sorts out those that came before their parents.
void EntryTreeStore::add_below(int row, const QList<EntryRecord>& records) {
    const QString own_dn = dn(row);
    for (const EntryRecord& record : records) {
        if (record.dn == own_dn)
            update(row, record);
        else
            _append(record.dn, record.attributes);
    }
    finish();
}

// ---------------------------------------------------------------------------------------------
// EntryTreeModel

EntryTreeModel::EntryTreeModel(QObject* parent)
    : QAbstractItemModel(parent), m_store(std::make_shared<EntryTreeStore>(QStringList())) {}

EntryTreeModel::~EntryTreeModel() = default;

// A full reset is used because the number of columns follows the headers.
void EntryTreeModel::set_headers(const QStringList& headers) {
    beginResetModel();
    m_headers = headers;
    endResetModel();
}

void EntryTreeModel::set_store(std::shared_ptr<EntryTreeStore> store) {
    beginResetModel();
    // The old store is kept alive until the reset is over, and the new one must not be null, since
    // the methods use it without a check.
    std::shared_ptr<EntryTreeStore> old = std::exchange(m_store, std::move(store));
    endResetModel();
    // Freeing a million rows takes longer than a frame.
    constexpr qsizetype FREE_IN_BACKGROUND = 50'000;
    // A use count of 1 means that this is the last owner, so the release would free the rows on
    // this thread. Larger stores are moved into a pool task instead; one of exactly 50,000 rows is
    // still freed here.
    if (old.use_count() == 1 && old->size() > FREE_IN_BACKGROUND)
        QThreadPool::globalInstance()->start([old = std::move(old)]() mutable { old.reset(); });
}

void EntryTreeModel::clear() {
    set_store(std::make_shared<EntryTreeStore>(m_store->columns()));
}

QModelIndex EntryTreeModel::index_of(int row, int column) const {
    if (row < 0)
        return {};
    // Qt gets the position among the siblings as the row, while the internal id carries the
    // store's row number, from which the entry is found again.
    return createIndex(m_store->position(row), column, quintptr(row));
}

QModelIndex EntryTreeModel::find(const QString& dn) const {
    return index_of(m_store->find(dn));
}

QString EntryTreeModel::dn(const QModelIndex& index) const {
    return index.isValid() ? m_store->dn(row_of(index)) : QString();
}

void EntryTreeModel::set_name(const QModelIndex& index, const QString& name) {
    if (!index.isValid())
        return;
    m_store->set_name(row_of(index), name);
    emit dataChanged(index.siblingAtColumn(0), index.siblingAtColumn(0));
}

void EntryTreeModel::update(const QModelIndex& index, const EntryRecord& record) {
    if (!index.isValid())
        return;
    m_store->update(row_of(index), record);
    emit dataChanged(index.siblingAtColumn(0), index.siblingAtColumn(columnCount() - 1));
}

void EntryTreeModel::replace_children(const QModelIndex& index, const QList<EntryRecord>& records) {
    // Children hang below column 0 only, so an index from another column is brought there before
    // it is named as the parent in the signals.
    const QModelIndex parent = index.siblingAtColumn(0);
    const int row = row_of(parent);
    if (row < 0)
        return;
    // beginRemoveRows needs a non-empty range, hence the check. The old rows leave under their own
    // signals before new ones are added.
    if (const int count = int(m_store->children(row).size()); count > 0) {
        beginRemoveRows(parent, 0, count - 1);
        m_store->remove_children(row);
        endRemoveRows();
    }
    // New rows only: every row shown so far keeps its place.
    emit layoutAboutToBeChanged();
    // New rows can land at several levels at once, which one insert signal could not describe.
    // They get higher numbers than the existing rows and sort behind them, so persistent indexes
    // need no adjustment.
    m_store->add_below(row, records);
    emit layoutChanged();
}

const std::vector<int>& EntryTreeModel::_children_of(const QModelIndex& parent) const {
    return parent.isValid() ? m_store->children(row_of(parent)) : m_store->top_rows();
}

QModelIndex EntryTreeModel::index(int row, int column, const QModelIndex& parent) const {
    // Qt asks about cells of other columns too; giving them children would show the same subtree
    // more than once.
    if (parent.isValid() && parent.column() != 0)
        return {};
    const std::vector<int>& rows = _children_of(parent);
    if (row < 0 || size_t(row) >= rows.size() || column < 0 || column >= columnCount())
        return {};
    return createIndex(row, column, quintptr(rows[size_t(row)]));
}

QModelIndex EntryTreeModel::parent(const QModelIndex& child) const {
    if (!child.isValid())
        return {};
    // A top row has no parent row, and index_of() turns that into the invalid index Qt expects for
    // the root.
    return index_of(m_store->parent(row_of(child)));
}

int EntryTreeModel::rowCount(const QModelIndex& parent) const {
    if (parent.isValid() && parent.column() != 0)
        return 0;
    return int(_children_of(parent).size());
}

int EntryTreeModel::columnCount(const QModelIndex&) const {
    // At least one column is reported, so the names can be shown before headers are set.
    return int(std::max<qsizetype>(1, m_headers.size()));
}

bool EntryTreeModel::hasChildren(const QModelIndex& parent) const {
    return rowCount(parent) > 0;
}

QVariant EntryTreeModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid())
        return {};
    const int row = row_of(index);
    switch (role) {
    case Qt::DisplayRole:
        return m_store->text(row, index.column());
    case Qt::ToolTipRole:
        // The DN is put together from the parent chain on each request, as rows do not store it.
        return index.column() == 0 ? QVariant(m_store->dn(row)) : QVariant();
    case DN_ROLE:
        return m_store->dn(row);
    case OBJECT_CLASSES_ROLE:
        return m_store->object_classes(row);
    default:
        return {};
    }
}

QVariant EntryTreeModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation == Qt::Horizontal && role == Qt::DisplayRole)
        return m_headers.value(section);
    return {};
}

bool EntryTreeModel::setHeaderData(int section, Qt::Orientation orientation, const QVariant& value,
                                   int role) {
    // Only the title changes here: the attribute shown in the column comes from the store's own
    // column list.
    if (orientation != Qt::Horizontal || role != Qt::EditRole || section < 0 || section >= m_headers.size())
        return false;
    m_headers[section] = value.toString();
    emit headerDataChanged(orientation, section, section);
    return true;
}

Qt::ItemFlags EntryTreeModel::flags(const QModelIndex& index) const {
    // The invalid index stands for the empty area of the view, which accepts drops but cannot be
    // selected or dragged.
    if (!index.isValid())
        return Qt::ItemIsDropEnabled;
    return Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsDragEnabled | Qt::ItemIsDropEnabled;
}
