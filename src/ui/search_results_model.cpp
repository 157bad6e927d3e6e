#include "ui/search_results_model.h"

#include <cstring>

bool record_matches(const EntryRecord& record, const RecordTexts& texts,
                    const std::function<bool(const QString&)>& matches) {
    if (texts.kind != RecordTexts::ValuesOnly && texts.kind != RecordTexts::ValuesOf && matches(record.dn))
        return true;
    if (texts.kind == RecordTexts::DnOnly)
        return false;
    const auto any_value = [&matches](const LdapValues& values) {
        for (const LdapValue& value : values) {
            if (value.is_text() ? matches(value.text()) : value.is_bool() && matches(value.to_text()))
                return true;
        }
        return false;
    };
    if (texts.kind == RecordTexts::ValuesOf) {
        const LdapValues* values = record.attributes.find(texts.attribute);
        return values && any_value(*values);
    }
    for (const auto& [name, values] : record.attributes)
        if (any_value(values))
            return true;
    return false;
}

// --- SearchResultsModel ---

SearchResultsModel::Row SearchResultsModel::RowMaker::make(const EntryRecord& record) {
    Row row;
    row.dn = record.dn;
    const QString classes = record.attributes.texts(QStringLiteral("objectClass")).join(QStringLiteral(", "));
    auto shared = m_class_texts.constFind(classes);
    if (shared == m_class_texts.constEnd())
        shared = m_class_texts.insert(classes, classes);
    row.object_classes = *shared;
    // Every text value lower-cased into one UTF-8 text, a line each. ASCII is folded on the way
    // into room reserved for all values; a value with other characters takes the general way.
    qsizetype room = 0;
    for (const auto& [name, list] : record.attributes)
        for (const LdapValue& value : list)
            room += value.is_text() ? value.text().size() + 1 : 6; // "false" and its line end
    QByteArray& folded = row.folded_values;
    folded.resize(room);
    char* out = folded.data();
    qsizetype used = 0;
    const auto append = [&](QStringView text) {
        if (used > 0)
            out[used++] = '\n';
        const qsizetype start = used;
        for (const QChar c : text) {
            const char16_t code = c.unicode();
            if (code >= 0x80) {
                const QByteArray general = text.toString().toLower().toUtf8();
                // This value had room for text.size() bytes.
                if (const qsizetype more = general.size() - text.size(); more > 0) {
                    folded.resize(folded.size() + more);
                    out = folded.data();
                }
                std::memcpy(out + start, general.constData(), size_t(general.size()));
                used = start + general.size();
                return;
            }
            out[used++] = char(code >= u'A' && code <= u'Z' ? code + 32 : code);
        }
    };
    for (const auto& [name, list] : record.attributes)
        for (const LdapValue& value : list) {
            if (value.is_text())
                append(value.text());
            else if (value.is_bool())
                append(value.to_text());
        }
    folded.resize(used);
    return row;
}

SearchResultsModel::SearchResultsModel(QObject* parent) : QAbstractTableModel(parent) {}

int SearchResultsModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : int(m_rows.size());
}

int SearchResultsModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : COLUMN_COUNT;
}

QVariant SearchResultsModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || size_t(index.row()) >= m_rows.size())
        return {};
    if (role != Qt::DisplayRole && role != Qt::ToolTipRole)
        return {};
    const Row& row = m_rows[size_t(index.row())];
    return index.column() == DN_COLUMN ? row.dn : row.object_classes;
}

QVariant SearchResultsModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole)
        return QAbstractTableModel::headerData(section, orientation, role);
    return section == DN_COLUMN ? QStringLiteral("DN") : QStringLiteral("Objektklassen");
}

void SearchResultsModel::append(std::vector<Row>&& rows) {
    if (rows.empty())
        return;
    const int first = int(m_rows.size());
    beginInsertRows({}, first, first + int(rows.size()) - 1);
    m_rows.insert(m_rows.end(), std::make_move_iterator(rows.begin()), std::make_move_iterator(rows.end()));
    endInsertRows();
}

void SearchResultsModel::clear() {
    beginResetModel();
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
    if (m_pattern) // the values are matched one per line
        m_pattern->setPatternOptions(m_pattern->patternOptions() | QRegularExpression::MultilineOption);
    m_fields = fields;
    invalidateFilter();
}

bool ResultFilterProxy::filterAcceptsRow(int source_row, const QModelIndex& source_parent) const {
    Q_UNUSED(source_parent)
    if (m_text.isEmpty())
        return true;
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
    if (m_pattern)
        return m_pattern->match(QString::fromUtf8(row.folded_values)).hasMatch();
    return row.folded_values.contains(m_folded_utf8);
}
