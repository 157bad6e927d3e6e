#pragma once

// The search dialog's results: a table model over compact rows (the DN, the object classes as
// shown, and the text values folded to lower case for the result filter) and the proxy that
// narrows the shown rows by the result filter. Each row is made once, off the GUI thread, straight
// from the entry as it arrives (no record is made), so 100,000 rows fill fast, fit in little
// memory and filter without a visible stall.

#include "ldap/entry_record.h"

#include <QAbstractTableModel>
#include <QByteArray>
#include <QHash>
#include <QRegularExpression>
#include <QSortFilterProxyModel>
#include <QString>

#include <functional>
#include <optional>
#include <vector>

// Which texts of an entry a filter looks at. Values are taken by their text (booleans as
// "TRUE"/"FALSE"); byte strings (photos, certificates) have no text and never match.
struct RecordTexts {
    enum Kind { DnAndValues, DnOnly, ValuesOnly, ValuesOf } kind = DnAndValues;
    QString attribute; // ValuesOf: the attribute, by its exact name
};

// Whether `matches` holds for one of the entry's texts chosen by `texts`.
bool entry_matches(const RawEntry& entry, const RecordTexts& texts,
                   const std::function<bool(const QString&)>& matches);

class SearchResultsModel : public QAbstractTableModel {
    Q_OBJECT

public:
    enum Column { DN_COLUMN, OBJECT_CLASSES_COLUMN, COLUMN_COUNT };

    struct Row {
        QString dn;
        QString object_classes; // joined by ", "
        // Every text value, lower-cased, one per line, as UTF-8.
        QByteArray folded_values;
    };

    // Makes rows; identical object class texts are shared between the rows it makes.
    class RowMaker {
    public:
        Row make(const RawEntry& entry);

    private:
        QHash<QByteArray, QString> m_class_texts; // by the raw values joined
        QByteArray m_classes;                     // the current entry's, joined
    };

    explicit SearchResultsModel(QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;

    void append(std::vector<Row>&& rows);
    void clear();
    const Row& row(int row) const { return m_rows[size_t(row)]; }

private:
    std::vector<Row> m_rows;
};

// The result filter over a SearchResultsModel. Rows keep their order.
class ResultFilterProxy : public QSortFilterProxyModel {
    Q_OBJECT

public:
    explicit ResultFilterProxy(QObject* parent = nullptr);

    // An empty text shows every row; otherwise a case-insensitive substring test (both sides
    // lower-cased), or the pattern (valid, ignoring case) when given. `fields` is DnAndValues,
    // DnOnly or ValuesOnly.
    void set_filter(const QString& text, const std::optional<QRegularExpression>& pattern,
                    RecordTexts::Kind fields);

protected:
    bool filterAcceptsRow(int source_row, const QModelIndex& source_parent) const override;

private:
    QString m_text;
    QString m_folded_text;
    QByteArray m_folded_utf8;
    std::optional<QRegularExpression> m_pattern;
    RecordTexts::Kind m_fields = RecordTexts::DnAndValues;
};
