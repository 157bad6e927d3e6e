/*
 * Turns raw directory entries into rows, serves them to a table view and decides which rows the
 * result filter lets through. RowMaker::make packs the text values twice: with their names, for
 * the chosen columns, and lower-cased, for filtering. The model takes finished rows in batches and
 * unpacks a cell's values when it is asked for. The proxy reads the rows directly instead of going
 * through data(). Writer and reader of the packed form, make() and for_each_value(), must agree on
 * the two marks. entry_matches() stands apart: it tests a raw entry and needs no row.
 */
#include "ui/search_results_model.h"

#include <QUtf8StringView>

#include <cstring>

namespace {

// Between an attribute's name and its value, and after the value (ASCII unit and record separators).
constexpr char VALUE_MARK = '\x1f';
constexpr char END_MARK = '\x1e';

// A value has a text unless it is a byte string: an attribute of binary syntax, or bytes that
// are not UTF-8 (the same rule that makes a record's values).
bool has_text(QByteArrayView value, ValueKind kind) {
    return kind != ValueKind::Binary && QUtf8StringView(value).isValidUtf8();
}

} // namespace

bool entry_matches(const RawEntry& entry, const RecordTexts& texts,
                   const std::function<bool(const QString&)>& matches) {
    // Both value-only kinds skip the DN, so a hit there cannot let an entry through when just its
    // values were asked for.
    if (texts.kind != RecordTexts::ValuesOnly && texts.kind != RecordTexts::ValuesOf &&
        matches(entry.dn_text()))
        return true;
    if (texts.kind == RecordTexts::DnOnly)
        return false;
    for (const RawEntry::Attribute& attribute : entry.attributes) {
        if (texts.kind == RecordTexts::ValuesOf && *attribute.name != texts.attribute)
            continue;
        for (const QByteArrayView value : entry.values_of(attribute))
            if (has_text(value, attribute.kind) && matches(QString::fromUtf8(value)))
                return true;
    }
    return false;
}

// --- SearchResultsModel ---

SearchResultsModel::Row SearchResultsModel::RowMaker::make(const RawEntry& entry) {
    Row row;
    row.dn = entry.dn_text();
    // Identical object class lists share one text.
    m_classes.resize(0);
    for (const RawEntry::Attribute& attribute : entry.attributes) {
        // Attribute names ignore letter case in LDAP, so any spelling of objectClass is taken
        // here.
        if (attribute.name->compare(QLatin1String("objectClass"), Qt::CaseInsensitive) != 0)
            continue;
        for (const QByteArrayView value : entry.values_of(attribute)) {
            if (!m_classes.isEmpty())
                m_classes += ", ";
            m_classes += value;
        }
        break;
    }
    // The key is the joined list as received, so the same classes in another order get a text of
    // their own. An entry without classes uses the empty key.
    auto shared = m_class_texts.constFind(m_classes);
    if (shared == m_class_texts.constEnd())
        shared = m_class_texts.insert(m_classes, QString::fromUtf8(m_classes));
    row.object_classes = *shared;

    // Every text value lower-cased into one UTF-8 text, a line each. ASCII is folded on the way
    // into room reserved for all values; a value with other characters takes the general way.
    qsizetype room = 0;
    qsizetype names = 0;
    for (const RawEntry::Attribute& attribute : entry.attributes)
        if (attribute.kind != ValueKind::Binary)
            for (const QByteArrayView value : entry.values_of(attribute)) {
                // Upper bound for both buffers: the extra byte is END_MARK in `values` and the
                // line break in `folded_values`. For cn with "Ann" and "Bob", room is 8 and names
                // is 6; `values` fills all 14 bytes, "ann\nbob" takes 7 of its 8.
                room += value.size() + 1;
                names += attribute.name->size() + 1;
            }
    row.values.reserve(room + names);
    for (const RawEntry::Attribute& attribute : entry.attributes) {
        if (attribute.kind == ValueKind::Binary)
            continue;
        // Looked up by the address of the name, not its text, so an address must keep standing for
        // the same name as long as this maker is used.
        auto name = m_names.constFind(attribute.name);
        if (name == m_names.constEnd())
            name = m_names.insert(attribute.name, attribute.name->toUtf8());
        for (const QByteArrayView value : entry.values_of(attribute)) {
            if (!has_text(value, attribute.kind))
                continue;
            row.values += *name;
            row.values += VALUE_MARK;
            row.values += value;
            row.values += END_MARK;
        }
    }
    QByteArray& folded = row.folded_values;
    folded.resize(room);
    char* out = folded.data();
    qsizetype used = 0;
    const auto append = [&](QByteArrayView value, ValueKind kind) {
        // The line break is counted but not yet written: after "ann" (used = 3) the next value
        // starts at 4, and byte 3 is set once the value is accepted.
        const qsizetype start = used > 0 ? used + 1 : 0;
        qsizetype end = start;
        for (const char byte : value) {
            const auto code = static_cast<unsigned char>(byte);
            if (code >= 0x80) {
                // Leaving before `used` moves drops the value: ASCII bytes already copied are
                // overwritten by the next value or cut off at the end.
                if (!has_text(value, kind))
                    return;
                // Lower-casing can lengthen UTF-8: "Ⱥ" has 2 bytes, "ⱥ" has 3. The buffer then
                // grows by the difference, so the room counted for later values stays whole, and
                // `out` is fetched again because resizing may move the data.
                const QByteArray general = QString::fromUtf8(value).toLower().toUtf8();
                // This value had room for value.size() bytes.
                if (const qsizetype more = general.size() - value.size(); more > 0) {
                    folded.resize(folded.size() + more);
                    out = folded.data();
                }
                // Writes the whole value from its start, replacing the ASCII part folded so far.
                std::memcpy(out + start, general.constData(), size_t(general.size()));
                end = start + general.size();
                break;
            }
            out[end++] = char(code >= 'A' && code <= 'Z' ? code + 32 : code);
        }
        if (start > 0)
            out[used] = '\n';
        used = end;
    };
    for (const RawEntry::Attribute& attribute : entry.attributes)
        if (attribute.kind != ValueKind::Binary)
            for (const QByteArrayView value : entry.values_of(attribute))
                append(value, attribute.kind);
    // Cuts the unused rest, such as the last value's separator byte and the room of skipped
    // values, which the filter would otherwise search.
    folded.resize(used);
    return row;
}

namespace {

// Calls `visit(name, value)` for each value kept in a row's `values`, in order.
template <typename Visit>
void for_each_value(const QByteArray& values, Visit&& visit) {
    for (qsizetype start = 0; start < values.size();) {
        const qsizetype mark = values.indexOf(VALUE_MARK, start);
        const qsizetype end = values.indexOf(END_MARK, mark);
        if (mark < 0 || end < 0)
            return;
        // The views point into `values` and hold no copy. In "cn", mark, "Ann", mark, the marks
        // are at 2 and 6, so the value has 6 - 2 - 1 = 3 bytes and the next name starts at 7.
        visit(QByteArrayView(values.constData() + start, mark - start),
              QByteArrayView(values.constData() + mark + 1, end - mark - 1));
        start = end + 1;
    }
}

} // namespace

QStringList SearchResultsModel::Row::values_of(const QString& attribute) const {
    QStringList found;
    const QByteArray wanted = attribute.toUtf8();
    for_each_value(values, [&](QByteArrayView name, QByteArrayView value) {
        if (name.compare(wanted, Qt::CaseInsensitive) == 0)
            found << QString::fromUtf8(value);
    });
    return found;
}

QStringList SearchResultsModel::Row::attribute_names() const {
    QStringList names;
    for_each_value(values, [&](QByteArrayView name, QByteArrayView) {
        // Comparing with the last name is enough, as make() writes the values of one attribute
        // next to each other.
        if (names.isEmpty() || names.last() != QString::fromUtf8(name))
            names << QString::fromUtf8(name);
    });
    return names;
}

SearchResultsModel::SearchResultsModel(QObject* parent) : QAbstractTableModel(parent) {}

int SearchResultsModel::rowCount(const QModelIndex& parent) const {
    // A table's cells have no children, so a valid parent has no rows.
    return parent.isValid() ? 0 : int(m_rows.size());
}

int SearchResultsModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : FIXED_COLUMNS + int(m_columns.size());
}

QString SearchResultsModel::cell(int row, int column, const QString& separator) const {
    const Row& shown = m_rows[size_t(row)];
    if (column == DN_COLUMN)
        return shown.dn;
    if (column == OBJECT_CLASSES_COLUMN)
        return shown.object_classes;
    // Column 2 is the first chosen attribute. The packed values are searched on each call, so
    // nothing has to be rebuilt when the columns change.
    return shown.values_of(m_columns.value(column - FIXED_COLUMNS)).join(separator);
}

QVariant SearchResultsModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || size_t(index.row()) >= m_rows.size() || index.column() >= columnCount())
        return {};
    if (role != Qt::DisplayRole && role != Qt::ToolTipRole)
        return {};
    return cell(index.row(), index.column());
}

QVariant SearchResultsModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole)
        return QAbstractTableModel::headerData(section, orientation, role);
    if (section == DN_COLUMN)
        return QStringLiteral("DN");
    if (section == OBJECT_CLASSES_COLUMN)
        return QStringLiteral("Objektklassen");
    return m_columns.value(section - FIXED_COLUMNS);
}

void SearchResultsModel::set_columns(const QStringList& attributes) {
    beginResetModel();
    m_columns = attributes;
    endResetModel();
}

void SearchResultsModel::append(std::vector<Row>&& rows) {
    // An empty batch must stop here, since the last row announced below would come before the
    // first. With 500 rows held, 500 more are announced as 500 to 999.
    if (rows.empty())
        return;
    const int first = int(m_rows.size());
    beginInsertRows({}, first, first + int(rows.size()) - 1);
    m_rows.insert(m_rows.end(), std::make_move_iterator(rows.begin()), std::make_move_iterator(rows.end()));
    endInsertRows();
}

void SearchResultsModel::clear() {
    beginResetModel();
    // Swapping with an empty vector releases the memory; clear() on the vector would keep its
    // capacity.
    std::vector<Row>().swap(m_rows);
    endResetModel();
}

// --- ResultFilterProxy ---

ResultFilterProxy::ResultFilterProxy(QObject* parent) : QSortFilterProxyModel(parent) {}

void ResultFilterProxy::set_filter(const QString& text, const std::optional<QRegularExpression>& pattern,
                                   RecordTexts::Kind fields) {
    m_text = text;
    m_folded_text = text.toLower();
    m_folded_utf8 = m_folded_text.toUtf8();
    m_pattern = pattern;
    // With this option ^ and $ match at each line, so "^ann$" finds a whole value among several.
    if (m_pattern) // the values are matched one per line
        m_pattern->setPatternOptions(m_pattern->patternOptions() | QRegularExpression::MultilineOption);
    m_fields = fields;
    invalidateFilter();
}

bool ResultFilterProxy::filterAcceptsRow(int source_row, const QModelIndex& source_parent) const {
    Q_UNUSED(source_parent)
    if (m_text.isEmpty())
        return true;
    // The cast is unchecked: the source model has to be a SearchResultsModel.
    const SearchResultsModel::Row& row =
        static_cast<const SearchResultsModel*>(sourceModel())->row(source_row);
    if (m_fields != RecordTexts::ValuesOnly) {
        const bool dn_matches =
            m_pattern ? m_pattern->match(row.dn).hasMatch() : row.dn.toLower().contains(m_folded_text);
        if (dn_matches)
            return true;
    }
    if (m_fields == RecordTexts::DnOnly)
        return false;
    // The text searched is already lower-case, so a pattern with capitals depends on its
    // ignore-case option to match.
    if (m_pattern)
        return m_pattern->match(QString::fromUtf8(row.folded_values)).hasMatch();
    // Compares UTF-8 bytes with UTF-8 bytes, which spares decoding each row's values.
    return row.folded_values.contains(m_folded_utf8);
}
