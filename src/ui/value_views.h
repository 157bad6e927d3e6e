#pragma once

// Widgets for attribute values that are too many or too long for one label each: a list view
// over a model for long value lists (20,000 group members show at once), a shortened form of a
// long value with its length, and a scrolling viewer for the whole value on request. The detail
// view uses them; the entry editor reuses them.

#include "ldap/entry_record.h"
#include "ui/dialog_base.h"

#include <QAbstractListModel>
#include <QFrame>
#include <QList>
#include <QListView>
#include <QString>

#include <functional>

class QLabel;

namespace value_views {

// More values than this are shown in one ValueListView instead of one widget each.
inline constexpr qsizetype LIST_THRESHOLD = 20;
// A text value longer than this many characters or lines is shown shortened.
inline constexpr qsizetype SHORTENED_CHARS = 500;
inline constexpr qsizetype SHORTENED_LINES = 10;
// One row of a value list shows at most this many characters of the value's first line.
inline constexpr qsizetype LIST_ROW_CHARS = 200;
// The viewer shows a value in rows of at most this many characters.
inline constexpr qsizetype VIEWER_ROW_CHARS = 1000;

// Whether a text is too long for a label of its own.
bool needs_shortening(const QString& text);
// The start of a text: at most SHORTENED_CHARS characters and SHORTENED_LINES lines, with "…"
// when something was cut.
QString shortened(const QString& text);
// "1.048.576 Zeichen" (German digit grouping).
QString length_text(qsizetype characters);

} // namespace value_views

// The values of one attribute as rows: the display text of each value (its first line, cut to
// LIST_ROW_CHARS characters) is made only when a row is painted.
class ValueListModel final : public QAbstractListModel {
    Q_OBJECT

public:
    // Text of a value as the row shows it in full (before cutting); the detail view passes its
    // own formatting (booleans as "Ja"/"Nein", binary data as binary_placeholder()).
    using Formatter = std::function<QString(const LdapValue&)>;

    explicit ValueListModel(QObject* parent = nullptr);

    void set_values(const LdapValues& values, Formatter formatter);
    const LdapValues& values() const { return m_values; }
    const LdapValue& value(int row) const { return m_values.at(row); }
    // The whole text of a row's value (formatted, not cut).
    QString full_text(int row) const;
    // The text the row shows.
    QString row_text(int row) const;

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;

private:
    LdapValues m_values;
    Formatter m_formatter;
};

// A list of many values in one widget. Double click or Enter on a row asks for the whole value
// (value_activated); the detail view opens the viewer for it.
class ValueListView final : public QListView {
    Q_OBJECT

public:
    // Rows shown without scrolling; a longer list scrolls inside the view.
    static constexpr int VISIBLE_ROWS = 12;

    ValueListView(const QString& attribute, const LdapValues& values, ValueListModel::Formatter formatter,
                  QWidget* parent = nullptr);

    QString attribute() const { return m_attribute; }
    ValueListModel* value_model() const { return m_model; }
    qsizetype value_count() const { return m_model->rowCount(); }

    QSize sizeHint() const override;

signals:
    void value_activated(int row);

private:
    QString m_attribute;
    ValueListModel* m_model = nullptr;
};

// A long text value shortened, with its length and a button that shows the whole value.
class ShortenedValueWidget final : public QFrame {
    Q_OBJECT

public:
    ShortenedValueWidget(const QString& attribute, const QString& text, QWidget* parent = nullptr);

    QString shown_text() const;
    qsizetype full_length() const { return m_text.size(); }
    const QString& full_text() const { return m_text; }

    // Opens the viewer with the whole value (modal).
    void show_whole_value();

private:
    QString m_attribute;
    QString m_text;
    QLabel* m_preview = nullptr;
};

// Rows of a long text for the viewer: each line of the text, lines longer than VIEWER_ROW_CHARS
// split into several rows. Only offsets are kept; a row's text is cut out when it is painted.
class TextRowsModel final : public QAbstractListModel {
    Q_OBJECT

public:
    explicit TextRowsModel(const QString& text, QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;

private:
    QString m_text;
    QList<std::pair<qsizetype, qsizetype>> m_rows; // start, length
};

// The whole value in a scrolling view that only lays out the rows on screen, so that values of
// many megabytes open at once; "Kopieren" puts the whole value on the clipboard.
class ValueViewerDialog final : public ResizableDialog {
    Q_OBJECT

public:
    ValueViewerDialog(const QString& attribute, const QString& text, QWidget* parent = nullptr);

    const QString& text() const { return m_text; }
    QListView* rows_view() const { return m_view; }
    void copy_to_clipboard();

private:
    QString m_text;
    QListView* m_view = nullptr;
};
