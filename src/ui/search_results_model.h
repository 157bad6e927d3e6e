#pragma once

// The search dialog's results: a table model over compact rows (the DN, the object classes as
// shown, the text values with their attribute names for the chosen columns, and the same values
// folded to lower case for the result filter) and the proxy that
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
    // The two fixed columns; the chosen attributes follow them.
    enum Column { DN_COLUMN, OBJECT_CLASSES_COLUMN, FIXED_COLUMNS };

    struct Row {
        QString dn;
        QString object_classes; // joined by ", "
        // Every text value as UTF-8 after its attribute name: name US value RS ...
        QByteArray values;
        // Every text value, lower-cased, one per line, as UTF-8.
        QByteArray folded_values;

        // The text values of one attribute (its name in any letter case), in server order.
        QStringList values_of(const QString& attribute) const;
        // The names of the attributes with text values, in server order.
        QStringList attribute_names() const;
    };

    // Makes rows; identical object class texts are shared between the rows it makes.
    class RowMaker {
    public:
        Row make(const RawEntry& entry);

    private:
        QHash<QByteArray, QString> m_class_texts; // by the raw values joined
        QByteArray m_classes;                     // the current entry's, joined
        QHash<const QString*, QByteArray> m_names; // attribute names (interned) as UTF-8
    };

    explicit SearchResultsModel(QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;

    void append(std::vector<Row>&& rows);
    void clear();
    const Row& row(int row) const { return m_rows[size_t(row)]; }

    // The attributes shown after the fixed columns.
    void set_columns(const QStringList& attributes);
    const QStringList& columns() const { return m_columns; }
    // The text of a cell: multiple values joined by `separator`.
    QString cell(int row, int column, const QString& separator = QStringLiteral(", ")) const;

private:
    std::vector<Row> m_rows;
    QStringList m_columns;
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
