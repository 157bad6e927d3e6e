#pragma once

// The search dialog's results: a table model over the found records (DN and object classes,
// made once per row as the pages arrive) and the proxy that narrows the shown rows by the result
// filter. Both stay fast at 100,000 rows: no widget per cell, no text made twice.

#include "ldap/entry_record.h"

#include <QAbstractTableModel>
#include <QRegularExpression>
#include <QSortFilterProxyModel>
#include <QString>

#include <functional>
#include <optional>
#include <vector>

// Which texts of a record a filter looks at. Values are taken by their text (booleans as
// "TRUE"/"FALSE"); byte strings (photos, certificates) have no text and never match.
struct RecordTexts {
    enum Kind { DnAndValues, DnOnly, ValuesOnly, ValuesOf } kind = DnAndValues;
    QString attribute; // ValuesOf: the attribute, by its exact name
};

// Whether `matches` holds for one of the record's texts chosen by `texts`.
bool record_matches(const EntryRecord& record, const RecordTexts& texts,
                    const std::function<bool(const QString&)>& matches);

class SearchResultsModel : public QAbstractTableModel {
    Q_OBJECT

public:
    enum Column { DN_COLUMN, OBJECT_CLASSES_COLUMN, COLUMN_COUNT };

    explicit SearchResultsModel(QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;

    // The object classes joined by ", ", as the second column shows them.
    static QString object_classes_text(const EntryRecord& record);

    // Appends records with their object class texts (one per record, made off the GUI thread).
    void append(QList<EntryRecord>&& records, QStringList&& object_classes);
    void clear();
    const EntryRecord& record(int row) const { return m_records[size_t(row)]; }

private:
    std::vector<EntryRecord> m_records;
    std::vector<QString> m_object_classes;
};

// The result filter over a SearchResultsModel. Rows keep their order.
class ResultFilterProxy : public QSortFilterProxyModel {
    Q_OBJECT

public:
    explicit ResultFilterProxy(QObject* parent = nullptr);

    // An empty text shows every row; otherwise a case-insensitive substring test, or the pattern
    // (which must be valid) when given.
    void set_filter(const QString& text, const std::optional<QRegularExpression>& pattern,
                    RecordTexts::Kind fields);

protected:
    bool filterAcceptsRow(int source_row, const QModelIndex& source_parent) const override;

private:
    QString m_text;
    std::optional<QRegularExpression> m_pattern;
    RecordTexts m_fields;
};
