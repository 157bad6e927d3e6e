#include "ui/search_results_model.h"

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

SearchResultsModel::SearchResultsModel(QObject* parent) : QAbstractTableModel(parent) {}

int SearchResultsModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : int(m_records.size());
}

int SearchResultsModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : COLUMN_COUNT;
}

QVariant SearchResultsModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || size_t(index.row()) >= m_records.size())
        return {};
    if (role != Qt::DisplayRole && role != Qt::ToolTipRole)
        return {};
    if (index.column() == DN_COLUMN)
        return m_records[size_t(index.row())].dn;
    return m_object_classes[size_t(index.row())];
}

QVariant SearchResultsModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole)
        return QAbstractTableModel::headerData(section, orientation, role);
    return section == DN_COLUMN ? QStringLiteral("DN") : QStringLiteral("Objektklassen");
}

QString SearchResultsModel::object_classes_text(const EntryRecord& record) {
    return record.attributes.texts(QStringLiteral("objectClass")).join(QStringLiteral(", "));
}

void SearchResultsModel::append(QList<EntryRecord>&& records, QStringList&& object_classes) {
    if (records.isEmpty())
        return;
    const int first = int(m_records.size());
    beginInsertRows({}, first, first + int(records.size()) - 1);
    m_records.reserve(m_records.size() + size_t(records.size()));
    m_object_classes.reserve(m_records.capacity());
    for (qsizetype i = 0; i < records.size(); ++i) {
        m_records.push_back(std::move(records[i]));
        m_object_classes.push_back(i < object_classes.size() ? std::move(object_classes[i]) : QString());
    }
    endInsertRows();
}

void SearchResultsModel::clear() {
    beginResetModel();
    m_records.clear();
    m_records.shrink_to_fit();
    m_object_classes.clear();
    m_object_classes.shrink_to_fit();
    endResetModel();
}

// --- ResultFilterProxy ---

ResultFilterProxy::ResultFilterProxy(QObject* parent) : QSortFilterProxyModel(parent) {}

void ResultFilterProxy::set_filter(const QString& text, const std::optional<QRegularExpression>& pattern,
                                   RecordTexts::Kind fields) {
    m_text = text;
    m_pattern = pattern;
    m_fields.kind = fields;
    invalidateFilter();
}

bool ResultFilterProxy::filterAcceptsRow(int source_row, const QModelIndex& source_parent) const {
    Q_UNUSED(source_parent)
    if (m_text.isEmpty())
        return true;
    const auto* model = static_cast<const SearchResultsModel*>(sourceModel());
    const EntryRecord& record = model->record(source_row);
    if (m_pattern)
        return record_matches(record, m_fields,
                              [this](const QString& text) { return m_pattern->match(text).hasMatch(); });
    return record_matches(record, m_fields,
                          [this](const QString& text) { return text.contains(m_text, Qt::CaseInsensitive); });
}
