/*
 * Shows attribute values that can be very long or very many without laying out all their text at
 * once. The helpers in value_views decide whether and where a text is cut; the list model cuts
 * each value to a single row, and the widget shows a shortened preview with the full length beside
 * it. Both the widget and the viewer dialog keep the uncut text, because the display strings are
 * cut and have control characters replaced. The widget's button opens the viewer, whose row model
 * splits the text once and then builds display strings row by row on request.
 */
#include "ui/value_views.h"

#include "ui/prompts.h"
#include "utils/display_text.h"
#include "utils/number_format.h"

#include <QApplication>
#include <QClipboard>
#include <QDialogButtonBox>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace value_views {

namespace {
// Position just after the n-th line break, or -1 when the text has fewer.
qsizetype after_line_breaks(const QString& text, qsizetype count, qsizetype limit) {
    // A break at or beyond limit does not count, so a caller that has already settled on a cut
    // does not scan past it.
    qsizetype found = 0;
    const qsizetype end = std::min(text.size(), limit);
    for (qsizetype i = 0; i < end; ++i) {
        if (text.at(i) == u'\n' && ++found == count)
            return i;
    }
    return -1;
}
} // namespace

bool needs_shortening(const QString& text) {
    // The length is tested first, so the scan for breaks only runs on texts of at most
    // SHORTENED_CHARS. A closing break counts too: with a line limit of 3, "a\nb\nc\n" needs
    // shortening although nothing follows the third break.
    return text.size() > SHORTENED_CHARS || after_line_breaks(text, SHORTENED_LINES, text.size()) >= 0;
}

QString shortened(const QString& text) {
    if (!needs_shortening(text))
        return text;
    qsizetype cut = std::min(text.size(), SHORTENED_CHARS);
    // Whichever limit is reached first wins, as breaks are only sought before the character cut.
    // The cut falls on the break itself, which is dropped: with a line limit of 3, "a\nb\nc\nd" is
    // cut at 5 and becomes "a\nb\nc …".
    const qsizetype line_end = after_line_breaks(text, SHORTENED_LINES, cut);
    if (line_end >= 0)
        cut = line_end;
    // Never split a surrogate pair.
    if (cut > 0 && text.at(cut - 1).isHighSurrogate())
        --cut;
    return text.left(cut) + QStringLiteral(" …");
}

QString length_text(qsizetype characters) {
    // Callers pass QString sizes, which count UTF-16 units, so an emoji outside the basic plane
    // adds 2.
    return QStringLiteral("%1 Zeichen").arg(german_number(characters));
}

} // namespace value_views

using namespace value_views;

// --- ValueListModel ---------------------------------------------------------------------------

ValueListModel::ValueListModel(QObject* parent) : QAbstractListModel(parent) {}

void ValueListModel::set_values(const LdapValues& values, Formatter formatter) {
    // Values and formatter change together inside the reset, so attached views drop their old
    // indexes and do not pair new values with the old formatter.
    beginResetModel();
    m_values = values;
    m_formatter = std::move(formatter);
    endResetModel();
}

QString ValueListModel::full_text(int row) const {
    // The row must be in range; data() checks that before it calls here or row_text().
    const LdapValue& value = m_values.at(row);
    return m_formatter ? m_formatter(value) : value.to_text();
}

QString ValueListModel::row_text(int row) const {
    const QString text = full_text(row);
    qsizetype cut = text.indexOf(u'\n');
    // A break further right than LIST_ROW_CHARS is ignored, since the row ends before it anyway.
    // With a limit of 10, a break at 12 gives a cut at 10 and one at 4 gives a cut at 4.
    if (cut < 0 || cut > LIST_ROW_CHARS)
        cut = std::min(text.size(), LIST_ROW_CHARS);
    // Only a text without breaks and within the limit gets here, including an empty one. "abc\n"
    // has its cut at 3 but size 4, so it is shown as "abc …".
    if (cut == text.size())
        return visible_control_characters(text);
    if (cut > 0 && text.at(cut - 1).isHighSurrogate())
        --cut;
    return visible_control_characters(text.left(cut)) + QStringLiteral(" …");
}

int ValueListModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : int(m_values.size());
}

QVariant ValueListModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= m_values.size())
        return {};
    if (role == Qt::DisplayRole)
        return row_text(index.row());
    if (role == Qt::ToolTipRole) {
        const QString text = full_text(index.row());
        // The same condition under which row_text() cuts: the hint appears just on rows that hide
        // something. Change both together.
        return text.size() > LIST_ROW_CHARS || text.contains(u'\n')
                   ? QStringLiteral("%1 – Doppelklick zeigt den ganzen Wert").arg(length_text(text.size()))
                   : QVariant();
    }
    return {};
}

// --- ValueListView ----------------------------------------------------------------------------

ValueListView::ValueListView(const QString& attribute, const LdapValues& values,
                             ValueListModel::Formatter formatter, QWidget* parent)
    : QListView(parent), m_attribute(attribute), m_model(new ValueListModel(this)) {
    setObjectName(QStringLiteral("attribute_value_list"));
    // Every row one line high: the view then never measures rows it does not paint.
    setUniformItemSizes(true);
    setWordWrap(false);
    setTextElideMode(Qt::ElideRight);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setSelectionMode(QAbstractItemView::ExtendedSelection);
    setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    m_model->set_values(values, std::move(formatter));
    setModel(m_model);
    connect(this, &QAbstractItemView::activated, this,
            [this](const QModelIndex& index) { emit value_activated(index.row()); });
}

QSize ValueListView::sizeHint() const {
    // The height follows the number of values up to VISIBLE_ROWS; beyond that the list scrolls.
    // For 3 values, rows 18 high and a frame width of 1, it is 3 * 18 + 2 + 2 = 58.
    const int rows = int(std::min<qsizetype>(value_count(), VISIBLE_ROWS));
    // sizeHintForRow(0) is -1 for an empty list, so the font height serves as the lower bound.
    const int row_height = std::max(sizeHintForRow(0), fontMetrics().height());
    const int frame = 2 * frameWidth();
    return {QListView::sizeHint().width(), rows * row_height + frame + 2};
}

// --- ShortenedValueWidget ---------------------------------------------------------------------

ShortenedValueWidget::ShortenedValueWidget(const QString& attribute, const QString& text, QWidget* parent)
    : QFrame(parent), m_attribute(attribute), m_text(text) {
    setObjectName(QStringLiteral("attribute_value_shortened"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(2);
    m_preview = new QLabel(this);
    m_preview->setObjectName(QStringLiteral("attribute_value"));
    // Values are data: with the default automatic format, a value that looks like HTML would be
    // rendered as markup.
    m_preview->setTextFormat(Qt::PlainText);
    // Shortening comes first, so the limits apply to the original characters and not to their
    // visible replacements.
    m_preview->setText(visible_control_characters(shortened(text), true));
    m_preview->setWordWrap(true);
    m_preview->setTextInteractionFlags(Qt::TextSelectableByMouse);
    // A long run without spaces cannot wrap: it is clipped at the page's width instead of
    // widening the page (the viewer shows all of it).
    m_preview->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    m_preview->setMinimumWidth(0);
    column->addWidget(m_preview);

    auto* row = new QHBoxLayout;
    auto* length = new QLabel(QStringLiteral("(%1)").arg(length_text(text.size())), this);
    length->setObjectName(QStringLiteral("attribute_value_length"));
    length->setTextFormat(Qt::PlainText);
    length->setStyleSheet(QStringLiteral("color: gray;"));
    auto* button = new QPushButton(QStringLiteral("Ganzen Wert anzeigen..."), this);
    button->setObjectName(QStringLiteral("attribute_value_show_all"));
    connect(button, &QPushButton::clicked, this, &ShortenedValueWidget::show_whole_value);
    row->addWidget(length);
    row->addWidget(button);
    row->addStretch(1);
    column->addLayout(row);
}

QString ShortenedValueWidget::shown_text() const {
    return m_preview->text();
}

void ShortenedValueWidget::show_whole_value() {
    // The viewer gets the stored full text, not the preview. It lives on the stack, so run_dialog
    // must be finished with it on return.
    ValueViewerDialog viewer(m_attribute, m_text, this);
    prompts().run_dialog(viewer);
}

// --- TextRowsModel ----------------------------------------------------------------------------

TextRowsModel::TextRowsModel(const QString& text, QObject* parent)
    : QAbstractListModel(parent), m_text(text) {
    qsizetype start = 0;
    // Using <= gives an empty text one empty row and keeps the empty line after a closing break:
    // "ab\n" yields the rows {0, 2} and {3, 0}.
    while (start <= m_text.size()) {
        qsizetype end = m_text.indexOf(u'\n', start);
        if (end < 0)
            end = m_text.size();
        // A long line becomes several rows; a surrogate pair stays in one row.
        qsizetype row_start = start;
        // The body runs at least once, so an empty line still gets its row. With VIEWER_ROW_CHARS
        // at 4, a line of 10 characters becomes {0, 4}, {4, 4} and {8, 2}.
        do {
            qsizetype length = std::min(end - row_start, VIEWER_ROW_CHARS);
            // VIEWER_ROW_CHARS must be at least 2: with 1, a surrogate pair would shrink the
            // length to 0 and the loop would not advance.
            if (row_start + length < end && length > 0 && m_text.at(row_start + length - 1).isHighSurrogate())
                --length;
            // Rows hold positions into m_text instead of copies, so m_text must stay unchanged for
            // as long as they are used.
            m_rows.append({row_start, length});
            row_start += length;
        } while (row_start < end);
        start = end + 1;
    }
}

int TextRowsModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : int(m_rows.size());
}

QVariant TextRowsModel::data(const QModelIndex& index, int role) const {
    if (role != Qt::DisplayRole || !index.isValid() || index.row() >= m_rows.size())
        return {};
    const auto [start, length] = m_rows.at(index.row());
    return visible_control_characters(m_text.mid(start, length));
}

// --- ValueViewerDialog ------------------------------------------------------------------------

ValueViewerDialog::ValueViewerDialog(const QString& attribute, const QString& text, QWidget* parent)
    : ResizableDialog(parent, 0.7, 0.7), m_text(text) {
    setObjectName(QStringLiteral("value_viewer"));
    setWindowTitle(QStringLiteral("Wert von %1").arg(attribute));
    auto* layout = new QVBoxLayout(this);
    auto* header = new QLabel(QStringLiteral("%1: %2").arg(attribute, length_text(text.size())), this);
    header->setObjectName(QStringLiteral("value_viewer_length"));
    header->setTextFormat(Qt::PlainText);
    layout->addWidget(header);

    m_view = new QListView(this);
    m_view->setObjectName(QStringLiteral("value_viewer_rows"));
    m_view->setUniformItemSizes(true);
    m_view->setWordWrap(false);
    m_view->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_view->setSelectionMode(QAbstractItemView::ExtendedSelection);
    m_view->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    // setModel() does not take ownership, so the view is made the model's parent and deletes it.
    m_view->setModel(new TextRowsModel(text, m_view));
    layout->addWidget(m_view, 1);

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close, this);
    // An action button leaves the dialog open after copying; Close has the reject role and ends it
    // through rejected.
    auto* copy = buttons->addButton(QStringLiteral("Kopieren"), QDialogButtonBox::ActionRole);
    copy->setObjectName(QStringLiteral("value_viewer_copy"));
    connect(copy, &QPushButton::clicked, this, &ValueViewerDialog::copy_to_clipboard);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    layout->addWidget(buttons);
}

void ValueViewerDialog::copy_to_clipboard() {
    // Copies the original text, with its real line breaks and control characters and without the
    // row splits of the view, whatever rows are selected.
    QApplication::clipboard()->setText(m_text);
}
