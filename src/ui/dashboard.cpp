/*
 * Shows counts, server state and account warnings for one directory connection and turns clicks on
 * them into search filters. set_connection stores the client and base DN and calls refresh, which
 * starts a DashboardLoadThread; its signals come back to _on_progress and then to _on_loaded or
 * _on_error, which fill the cards, the status line, the note and the warnings table. m_worker
 * holds the current or last load, and it must be dropped before the connection changes. Clicks on
 * cards and double clicks on warnings leave the widget as user_search_requested with an LDAP
 * filter.
 */
#include "ui/dashboard.h"

#include "ldap/client.h"
#include "ldap/dn.h"

#include <QColor>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLoggingCategory>
#include <QProgressBar>
#include <QPushButton>
#include <QResizeEvent>
#include <QScrollArea>
#include <QTableWidget>
#include <QTime>
#include <QVBoxLayout>

#include <algorithm>

namespace {
Q_LOGGING_CATEGORY(lc_dashboard, "ui.dashboard")

QString severity_color(const QString& severity) {
    if (severity == QLatin1String("high"))
        return QStringLiteral("#e74c3c");
    if (severity == QLatin1String("medium"))
        return QStringLiteral("#f39c12");
    if (severity == QLatin1String("low"))
        return QStringLiteral("#3498db");
    // Grey for a severity outside the three keys; severity_word shows such a key unchanged, so a
    // new level stays readable in the table before it gets a colour and a word here.
    return QStringLiteral("#95a5a6");
}

// The severity as the table shows it; the data keep the key.
QString severity_word(const QString& severity) {
    if (severity == QLatin1String("high"))
        return QStringLiteral("Hoch");
    if (severity == QLatin1String("medium"))
        return QStringLiteral("Mittel");
    if (severity == QLatin1String("low"))
        return QStringLiteral("Niedrig");
    return severity;
}

QString type_icon(const QString& type) {
    if (type == QLatin1String("locked"))
        return QStringLiteral("🔒");
    if (type == QLatin1String("password_expiring"))
        return QStringLiteral("⏰");
    if (type == QLatin1String("disabled"))
        return QStringLiteral("🚫");
    if (type == QLatin1String("account_expiring"))
        return QStringLiteral("📅");
    // A type without an icon of its own gets the general warning sign; the tooltip from type_text
    // then tells what it is.
    return QStringLiteral("⚠️");
}

// The tooltip of the type column.
QString type_text(const QString& type) {
    if (type == QLatin1String("locked"))
        return QStringLiteral("Konto gesperrt");
    if (type == QLatin1String("password_expiring"))
        return QStringLiteral("Passwort alt");
    if (type == QLatin1String("account_expired"))
        return QStringLiteral("Konto abgelaufen");
    if (type == QLatin1String("account_expiring"))
        return QStringLiteral("Konto läuft bald ab");
    // An unknown type shows its raw key as the tooltip instead of an empty one.
    return type;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// DashboardLoadThread

void DashboardLoadThread::start() {
    // Hands over the load itself, the handler for its result and the pattern for an error text,
    // whose %1 takes the reason. The load captures copies of the shared client pointer and the
    // base DN, so it does not depend on the widget keeping its own. The same stop token goes to
    // opening the connection and to the counting, so a cancel can reach either step.
    _start_load(
        [client = m_client, base_dn = m_base_dn](const LoadProgress& progress, std::stop_token stop) {
            // The counts read the whole directory: on a connection of their own, so that what the
            // user asks for meanwhile does not wait for its turn behind them.
            const std::shared_ptr<LDAPClient> own = client->open_companion(stop);
            return load_dashboard(*own, base_dn, progress, stop);
        },
        [this](const DashboardData& result) { emit finished_loading(result); },
        QStringLiteral("Fehler beim Laden der Dashboard-Daten: %1"));
}

// ---------------------------------------------------------------------------------------------
// StatCard

StatCard::StatCard(const QString& title, const QString& value, const QString& icon, const QString& color,
                   QWidget* parent)
    : QFrame(parent) {
    // The style sheet below selects by the class name StatCard, so border and hover colour apply
    // to the card and not to the labels inside it. The palette() colours follow the desktop theme,
    // while the accent colour is fixed per card.
    setFrameStyle(QFrame::StyledPanel | QFrame::Raised);
    setCursor(Qt::PointingHandCursor);
    setStyleSheet(QStringLiteral("StatCard { background-color: palette(base); border: 2px solid %1; "
                                 "border-radius: 8px; padding: 10px; }"
                                 "StatCard:hover { background-color: palette(alternate-base); }")
                      .arg(color));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(15, 15, 15, 15);
    auto* header = new QHBoxLayout();
    // Without an icon no label is made, so the title starts at the left edge.
    if (!icon.isEmpty()) {
        auto* icon_label = new QLabel(icon, this);
        icon_label->setStyleSheet(QStringLiteral("font-size: 24px; border: none;"));
        header->addWidget(icon_label);
    }
    auto* title_label = new QLabel(title, this);
    title_label->setObjectName(QStringLiteral("card_title"));
    title_label->setStyleSheet(QStringLiteral("font-size: 12px; color: palette(text); border: none;"));
    header->addWidget(title_label);
    header->addStretch();
    layout->addLayout(header);
    m_value_label = new QLabel(value, this);
    m_value_label->setObjectName(QStringLiteral("card_value"));
    m_value_label->setStyleSheet(
        QStringLiteral("font-size: 32px; font-weight: bold; color: %1; border: none;").arg(color));
    layout->addWidget(m_value_label);
}

void StatCard::set_value(const QString& text) {
    m_value_label->setText(text);
}

QString StatCard::value() const {
    return m_value_label->text();
}

// Reports the click on press, not on release, and for whichever mouse button was used. The signal
// goes out before the base class handles the event.
void StatCard::mousePressEvent(QMouseEvent* event) {
    emit clicked();
    QFrame::mousePressEvent(event);
}

// ---------------------------------------------------------------------------------------------
// StatusIndicator

StatusIndicator::StatusIndicator(QWidget* parent) : QFrame(parent) {
    // Starts in grey with the checking text; set_loading, set_online and set_offline then recolour
    // the dot and the text together, and a new state should set both as well.
    setFrameStyle(QFrame::StyledPanel);
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(15, 10, 15, 10);
    m_dot = new QLabel(QStringLiteral("●"), this);
    m_dot->setObjectName(QStringLiteral("status_dot"));
    m_dot->setStyleSheet(QStringLiteral("font-size: 20px; color: #95a5a6;"));
    m_status = new QLabel(QStringLiteral("Verbindung wird geprüft..."), this);
    m_status->setObjectName(QStringLiteral("status_text"));
    m_status->setStyleSheet(QStringLiteral("font-size: 14px;"));
    m_detail = new QLabel(this);
    m_detail->setObjectName(QStringLiteral("status_detail"));
    m_detail->setStyleSheet(QStringLiteral("font-size: 12px; color: palette(text);"));
    layout->addWidget(m_dot);
    layout->addWidget(m_status);
    layout->addStretch();
    layout->addWidget(m_detail);
}

void StatusIndicator::set_loading() {
    m_dot->setStyleSheet(QStringLiteral("font-size: 20px; color: #f39c12;"));
    m_status->setText(QStringLiteral("Verbindung wird geprüft..."));
    m_status->setStyleSheet(QStringLiteral("font-size: 14px; color: #f39c12;"));
    // Removes the latency or error of the previous check. set_online relies on this when it gets
    // no latency, since it then leaves the detail text as it is.
    m_detail->clear();
}

void StatusIndicator::set_online(std::optional<double> latency_ms) {
    m_dot->setStyleSheet(QStringLiteral("font-size: 20px; color: #27ae60;"));
    m_status->setText(QStringLiteral("Server Online"));
    m_status->setStyleSheet(QStringLiteral("font-size: 14px; color: #27ae60; font-weight: bold;"));
    // One decimal is shown: 12.34 becomes "Latenz: 12.3ms".
    if (latency_ms)
        m_detail->setText(QStringLiteral("Latenz: %1ms").arg(*latency_ms, 0, 'f', 1));
}

void StatusIndicator::set_offline(const QString& error) {
    m_dot->setStyleSheet(QStringLiteral("font-size: 20px; color: #e74c3c;"));
    m_status->setText(QStringLiteral("Server Offline"));
    m_status->setStyleSheet(QStringLiteral("font-size: 14px; color: #e74c3c; font-weight: bold;"));
    // The status line has room for a short reason, so at most the first 50 characters appear: an
    // error of 80 characters loses its last 30.
    if (error.isEmpty())
        m_detail->clear();
    else
        m_detail->setText(QStringLiteral("Fehler: %1").arg(error.left(50)));
}

// ---------------------------------------------------------------------------------------------
// WarningsList

WarningsList::WarningsList(QWidget* parent) : QGroupBox(QStringLiteral("⚠️ Warnungen"), parent) {
    auto* layout = new QVBoxLayout(this);
    m_table = new QTableWidget(0, 4, this);
    m_table->setObjectName(QStringLiteral("warnings_table"));
    m_table->setHorizontalHeaderLabels({QStringLiteral("Typ"), QStringLiteral("Schwere"),
                                        QStringLiteral("Benutzer"), QStringLiteral("Details")});
    QHeaderView* header = m_table->horizontalHeader();
    // Type, severity and user take the width of their contents; the details column gets whatever
    // is left.
    for (int column = 0; column < 3; ++column)
        header->setSectionResizeMode(column, QHeaderView::ResizeToContents);
    header->setSectionResizeMode(3, QHeaderView::Stretch);
    m_table->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_table->setAlternatingRowColors(true);
    m_table->verticalHeader()->setVisible(false);
    layout->addWidget(m_table);
    m_empty_label = new QLabel(QStringLiteral("✅ Keine Warnungen"), this);
    m_empty_label->setObjectName(QStringLiteral("no_warnings_label"));
    m_empty_label->setStyleSheet(QStringLiteral("color: #27ae60; font-size: 14px; padding: 20px;"));
    m_empty_label->setAlignment(Qt::AlignCenter);
    // Table and label take turns: set_warnings shows one and hides the other. Until its first call
    // the empty table is visible.
    m_empty_label->hide();
    layout->addWidget(m_empty_label);
    // Whichever column is double-clicked, the user is read from column 2 of that row, out of the
    // item data set_warnings put there.
    connect(m_table, &QTableWidget::cellDoubleClicked, this, [this](int row, int) {
        if (const QTableWidgetItem* item = m_table->item(row, 2))
            emit warning_clicked(item->data(Qt::UserRole).toString());
    });
}

void WarningsList::set_warnings(const QList<DashboardWarning>& warnings) {
    // Replaces the old list rather than adding to it; removing the rows also deletes their items,
    // which the table owns.
    m_table->setRowCount(0);
    if (warnings.isEmpty()) {
        m_table->hide();
        m_empty_label->show();
        return;
    }
    m_empty_label->hide();
    m_table->show();
    for (const DashboardWarning& warning : warnings) {
        // The row count before the insertion is the index of the new last row, so the warnings
        // keep the order of the list.
        const int row = m_table->rowCount();
        m_table->insertRow(row);
        auto* type = new QTableWidgetItem(type_icon(warning.type));
        type->setToolTip(type_text(warning.type));
        m_table->setItem(row, 0, type);
        auto* severity = new QTableWidgetItem(severity_word(warning.severity));
        severity->setForeground(QColor(severity_color(warning.severity)));
        m_table->setItem(row, 1, severity);
        auto* user = new QTableWidgetItem(warning.user);
        // The user name is kept as data beside the visible text, so the signal does not depend on
        // how the cell is displayed.
        user->setData(Qt::UserRole, warning.user);
        m_table->setItem(row, 2, user);
        m_table->setItem(row, 3, new QTableWidgetItem(warning.message));
    }
}

// ---------------------------------------------------------------------------------------------
// DashboardWidget

DashboardWidget::DashboardWidget(QWidget* parent) : QWidget(parent) {
    // Scrolls rather than widening the main window to the four cards' width.
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* scroll = new QScrollArea(this);
    // The content follows the width of the view; without this it would keep its own size and the
    // cards would not spread or wrap.
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    outer->addWidget(scroll);
    auto* content = new QWidget(scroll);
    scroll->setWidget(content);
    auto* layout = new QVBoxLayout(content);
    layout->setSpacing(15);

    auto* header = new QHBoxLayout();
    auto* title = new QLabel(QStringLiteral("📊 Dashboard"), this);
    title->setStyleSheet(QStringLiteral("font-size: 24px; font-weight: bold;"));
    header->addWidget(title);
    header->addStretch();
    m_refresh_button = new QPushButton(QStringLiteral("🔄 Aktualisieren"), this);
    m_refresh_button->setObjectName(QStringLiteral("refresh_button"));
    connect(m_refresh_button, &QPushButton::clicked, this, &DashboardWidget::refresh);
    header->addWidget(m_refresh_button);
    m_last_update = new QLabel(this);
    m_last_update->setObjectName(QStringLiteral("last_update_label"));
    m_last_update->setStyleSheet(QStringLiteral("font-size: 11px;"));
    header->addWidget(m_last_update);
    layout->addLayout(header);

    m_status = new StatusIndicator(this);
    m_status->setObjectName(QStringLiteral("status_indicator"));
    layout->addWidget(m_status);

    m_cards = new QGridLayout();
    m_cards->setSpacing(15);
    // Builds a card that shows "-" until a load delivers its figure. The click handler outlives
    // the constructor, so it captures the filter by value. The signal carries the filters for
    // groups and OUs too, not just those for users.
    const auto add_card = [&](const char* name, const QString& title_text, const QString& icon,
                              const QString& color, const QString& filter) {
        auto* card = new StatCard(title_text, QStringLiteral("-"), icon, color, this);
        card->setObjectName(QString::fromLatin1(name));
        connect(card, &StatCard::clicked, this, [this, filter] { emit user_search_requested(filter); });
        return card;
    };
    m_users_card = add_card("users_card", QStringLiteral("Benutzer"), QStringLiteral("👤"),
                            QStringLiteral("#3498db"), QStringLiteral("(objectClass=inetOrgPerson)"));
    m_groups_card = add_card("groups_card", QStringLiteral("Gruppen"), QStringLiteral("👥"),
                             QStringLiteral("#9b59b6"), QStringLiteral("(objectClass=groupOfNames)"));
    m_ous_card = add_card("ous_card", QStringLiteral("OUs"), QStringLiteral("📁"), QStringLiteral("#1abc9c"),
                          QStringLiteral("(objectClass=organizationalUnit)"));
    m_locked_card = add_card("locked_card", QStringLiteral("Gesperrt"), QStringLiteral("🔒"),
                             QStringLiteral("#e74c3c"), QStringLiteral("(pwdAccountLockedTime=*)"));
    // Puts the cards into the grid for the first time, so the four must exist by now and
    // m_card_columns must start with a value other than 4, or the call would return at once.
    _arrange_cards(4);
    layout->addLayout(m_cards);

    // Failed counts and counts cut by the server's size limit are explained here.
    m_figures_note = new QLabel(this);
    m_figures_note->setObjectName(QStringLiteral("figures_note"));
    m_figures_note->setWordWrap(true);
    m_figures_note->setStyleSheet(QStringLiteral("color: #e67e22;"));
    m_figures_note->hide();
    layout->addWidget(m_figures_note);

    m_progress = new QProgressBar(this);
    m_progress->setObjectName(QStringLiteral("progress_bar"));
    m_progress->setTextVisible(true);
    m_progress->hide();
    layout->addWidget(m_progress);

    m_warnings = new WarningsList(this);
    m_warnings->setObjectName(QStringLiteral("warnings_list"));
    // The user name comes from directory data and is escaped before it enters the filter; a bare
    // "*" or parenthesis in it would change what the search matches.
    connect(m_warnings, &WarningsList::warning_clicked, this, [this](const QString& user) {
        emit user_search_requested(QStringLiteral("(uid=%1)").arg(escape_filter_value(user)));
    });
    layout->addWidget(m_warnings);
    layout->addStretch();
}

void DashboardWidget::_arrange_cards(int columns) {
    // Resize events come in quick succession; the grid is rebuilt just when the number of columns
    // changes.
    if (m_card_columns == columns)
        return;
    m_card_columns = columns;
    StatCard* const cards[] = {m_users_card, m_groups_card, m_ous_card, m_locked_card};
    // Row and column follow from the index: the third card (i = 2) lands in row 0, column 2 with
    // four columns, and in row 1, column 0 with two. Each card leaves its old cell before it
    // enters the new one.
    for (int i = 0; i < 4; ++i) {
        m_cards->removeWidget(cards[i]);
        m_cards->addWidget(cards[i], i / columns, i % columns);
    }
    // Goes over four columns even when two are used: columns 2 and 3 must fall back to stretch 0,
    // or they would go on claiming width while empty.
    for (int column = 0; column < 4; ++column)
        m_cards->setColumnStretch(column, column < columns ? 1 : 0);
}

void DashboardWidget::resizeEvent(QResizeEvent* event) {
    // Four cards in a row where they fit, else two rows of two: no horizontal scrolling on a
    // small screen.
    int widest = 0;
    for (const StatCard* card : {m_users_card, m_groups_card, m_ous_card, m_locked_card})
        widest = std::max(widest, card->minimumSizeHint().width());
    // The widest card counts for all four, since the columns share the width equally. With a
    // widest card of 200 and a spacing of 15 this gives 800 + 45 + 40 = 885: from a width of 885
    // on there is one row, below it there are two.
    const int row_of_four = 4 * widest + 3 * m_cards->horizontalSpacing() + 40;
    _arrange_cards(event->size().width() >= row_of_four ? 4 : 2);
    QWidget::resizeEvent(event);
}

// Ends a running load or discards a finished one. As neither _on_loaded nor _on_error will follow
// for it, the progress bar and the refresh button are put back to idle here. Without a worker
// there is nothing to reset.
void DashboardWidget::_drop_worker() {
    if (!m_worker)
        return;
    // Nothing of the dropped load reaches the widgets any more, and the connection is let go.
    m_worker->cancel();
    delete m_worker;
    m_worker = nullptr;
    m_progress->hide();
    m_refresh_button->setEnabled(true);
}

// The old load goes first: if it were still running, refresh would return early and its figures
// would appear under the new connection. A null client or an empty base DN ends in the "Nicht
// verbunden" status.
void DashboardWidget::set_connection(std::shared_ptr<LDAPClient> client, const QString& base_dn) {
    _drop_worker();
    m_client = std::move(client);
    m_base_dn = base_dn;
    refresh();
}

// Forgets the connection as well, so a later refresh reports "Nicht verbunden" until
// set_connection is called again. The status goes back to the checking text of a new dashboard.
void DashboardWidget::clear() {
    _drop_worker();
    m_client.reset();
    m_base_dn.clear();
    m_status->set_loading();
    _clear_figures();
}

// Leaves the status line alone, so callers set the state that fits. The tooltips go too, because
// they may hold the reason of a failed count.
void DashboardWidget::_clear_figures() {
    for (StatCard* card : {m_users_card, m_groups_card, m_ous_card, m_locked_card}) {
        card->set_value(QStringLiteral("-"));
        card->setToolTip({});
    }
    m_figures_note->hide();
    m_warnings->set_warnings({});
    m_last_update->clear();
}

// Unlike clear, this keeps the client and base DN, so the refresh button can try the same
// connection again.
void DashboardWidget::show_offline(const QString& reason) {
    _drop_worker();
    _clear_figures();
    m_status->set_offline(reason);
}

void DashboardWidget::refresh() {
    if (!m_client || m_base_dn.isEmpty()) {
        qCWarning(lc_dashboard).noquote()
            << QStringLiteral("Dashboard refresh abgebrochen - nicht verbunden");
        m_status->set_offline(QStringLiteral("Nicht verbunden"));
        return;
    }
    // One load at a time: a call during a running load is ignored and does not queue another.
    if (is_loading())
        return;
    // A finished worker stays in m_worker after its result was handled and is deleted here, before
    // the next one takes its place.
    if (m_worker) {
        delete m_worker;
        m_worker = nullptr;
    }
    // The status switches to checking while the cards keep their previous figures until the new
    // result or an error arrives.
    m_status->set_loading();
    m_progress->setValue(0);
    m_progress->show();
    // Enabled again by _on_loaded, _on_error or _drop_worker; a new way for a load to end must do
    // the same.
    m_refresh_button->setEnabled(false);
    m_worker = new DashboardLoadThread(m_client, m_base_dn, this);
    m_worker->setObjectName(QStringLiteral("dashboard_worker"));
    // The connections are made before start, so no signal of the load can be missed.
    connect(m_worker, &DashboardLoadThread::progress, this, &DashboardWidget::_on_progress);
    connect(m_worker, &DashboardLoadThread::finished_loading, this, &DashboardWidget::_on_loaded);
    connect(m_worker, &DashboardLoadThread::error, this, &DashboardWidget::_on_error);
    m_worker->start();
}

void DashboardWidget::_on_progress(int value, const QString& message) {
    m_progress->setValue(value);
    // Shows the step beside the number: 40 with "Gruppen" reads "Gruppen (40%)". The progress bar
    // replaces just %p, %v and %m in its format, so the last percent sign stays as text.
    m_progress->setFormat(QStringLiteral("%1 (%2%)").arg(message).arg(value));
}

void DashboardWidget::_set_figure(StatCard* card, const Figure& figure) {
    // A failed count reads "Fehler" on its card; the reason stands in the note below the cards.
    card->set_value(figure.error ? QStringLiteral("Fehler") : figure.text());
    // A successful count empties the tooltip, so the reason of an earlier failure does not linger
    // on the card.
    card->setToolTip(figure.error ? figure.text() : QString());
}

void DashboardWidget::_on_loaded(const DashboardData& result) {
    m_progress->hide();
    m_refresh_button->setEnabled(true);
    // A load can finish normally and still report an unreachable server, so the offline state is
    // handled here as well as in _on_error. The old figures are removed, as they would look
    // current beside "Server Offline".
    if (!result.is_online()) {
        _clear_figures();
        m_status->set_offline(result.error);
        return;
    }
    m_status->set_online(result.latency_ms);
    _set_figure(m_users_card, result.user_count);
    _set_figure(m_groups_card, result.group_count);
    _set_figure(m_ous_card, result.ou_count);
    _set_figure(m_locked_card, result.locked_count);

    QStringList notes;
    // Pairs each name with a pointer into result, which stays valid for the length of this call.
    // If just the group count fails, the note has the single line "Gruppen: " followed by the
    // reason.
    const std::pair<QString, const Figure*> figures[] = {{QStringLiteral("Benutzer"), &result.user_count},
                                                         {QStringLiteral("Gruppen"), &result.group_count},
                                                         {QStringLiteral("OUs"), &result.ou_count}};
    for (const auto& [name, figure] : figures)
        if (figure->error)
            notes << QStringLiteral("%1: %2").arg(name, figure->text());
    if (result.size_limit_reached())
        notes << QStringLiteral(
            "Das Größenlimit des Servers wurde erreicht: Zahlen mit „≥“ sind Mindestwerte.");
    m_figures_note->setText(notes.join(QLatin1Char('\n')));
    // Set on each online result, so a note from an earlier load disappears once there is nothing
    // to explain.
    m_figures_note->setVisible(!notes.isEmpty());

    m_warnings->set_warnings(result.warnings);
    // The time is that of the local clock when the result arrives; the duration has one decimal,
    // so 1234.56 reads "1234.6ms".
    m_last_update->setText(QStringLiteral("Aktualisiert: %1 (%2ms)")
                               .arg(QTime::currentTime().toString(QStringLiteral("HH:mm:ss")))
                               .arg(result.load_time_ms, 0, 'f', 1));
}

// Brings the controls back to idle like _on_loaded does. The worker is not deleted here; the next
// refresh or _drop_worker takes care of it.
void DashboardWidget::_on_error(const QString& message) {
    m_progress->hide();
    m_refresh_button->setEnabled(true);
    _clear_figures();
    m_status->set_offline(message);
}
