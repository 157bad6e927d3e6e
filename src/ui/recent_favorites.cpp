/*
 * Shows recently visited entries and favourites in two list tabs, and turns clicks and
 * context-menu choices into a signal or a store change. The store behind m_manager holds the
 * records; the lists are rebuilt from it, and their items carry the DN under Qt::UserRole as the
 * key that menus and prompts pass on. Changes started in the panel run through _change, which
 * reports a failed save and then rebuilds both lists. Changes started by callers through
 * add_recent_entry or toggle_favorite rebuild the list concerned and pass the exception on.
 */
#include "ui/recent_favorites.h"

#include "ldap/dn.h"
#include "stores/recent_favorites_store.h"
#include "ui/prompts.h"

#include <QApplication>
#include <QClipboard>
#include <QDateTime>
#include <QListWidget>
#include <QLoggingCategory>
#include <QMenu>
#include <QPushButton>
#include <QTabWidget>
#include <QVBoxLayout>

namespace {
Q_LOGGING_CATEGORY(lc_recent_favorites, "ui.recent_favorites")

QString visit_time(const QString& timestamp) {
    const QDateTime when = QDateTime::fromString(timestamp, Qt::ISODateWithMs);
    return when.isValid() ? when.toString(QStringLiteral("dd.MM.yyyy HH:mm")) : timestamp;
}

void copy_to_clipboard(const QString& text) {
    QApplication::clipboard()->setText(text);
}
} // namespace

RecentFavoritesWidget::RecentFavoritesWidget(QWidget* parent)
    : RecentFavoritesWidget(get_recent_favorites_manager(), parent) {}

RecentFavoritesWidget::RecentFavoritesWidget(RecentFavoritesManager& manager, QWidget* parent)
    : QFrame(parent), m_manager(manager) {
    // The lists must exist before refresh() writes into them: until _build_ui has run, the widget
    // pointers are null.
    _build_ui();
    refresh();
}

void RecentFavoritesWidget::_build_ui() {
    setFrameShape(QFrame::StyledPanel);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(4, 4, 4, 4);
    layout->setSpacing(4);

    m_tabs = new QTabWidget(this);
    m_tabs->setObjectName(QStringLiteral("recent_favorites_tabs"));
    m_tabs->setTabPosition(QTabWidget::North);
    layout->addWidget(m_tabs);

    auto* recent_page = new QWidget(m_tabs);
    auto* recent_layout = new QVBoxLayout(recent_page);
    recent_layout->setContentsMargins(0, 0, 0, 0);
    m_recent_list = new QListWidget(recent_page);
    m_recent_list->setObjectName(QStringLiteral("recent_list"));
    recent_layout->addWidget(m_recent_list);
    m_clear_button = new QPushButton(QStringLiteral("🗑️ Verlauf löschen"), recent_page);
    m_clear_button->setObjectName(QStringLiteral("clear_recent_button"));
    recent_layout->addWidget(m_clear_button);
    m_tabs->addTab(recent_page, QStringLiteral("⏱️ Zuletzt"));

    m_favorites_list = new QListWidget(m_tabs);
    m_favorites_list->setObjectName(QStringLiteral("favorites_list"));
    m_tabs->addTab(m_favorites_list, QStringLiteral("⭐ Favoriten"));

    // Both lists treat a double click alike, but their context menus differ and are connected one
    // by one below.
    for (QListWidget* list : {m_recent_list, m_favorites_list}) {
        // Without this policy the lists would not emit customContextMenuRequested.
        list->setContextMenuPolicy(Qt::CustomContextMenu);
        // The DN is copied out of the item before the signal goes out, and the item is not touched
        // afterwards, so a slot may cause a refresh that deletes it.
        connect(list, &QListWidget::itemDoubleClicked, this,
                [this](QListWidgetItem* item) { emit entry_selected(item->data(Qt::UserRole).toString()); });
    }
    connect(m_recent_list, &QListWidget::customContextMenuRequested, this,
            [this](const QPoint& pos) { _show_menu(m_recent_list, pos, false); });
    connect(m_favorites_list, &QListWidget::customContextMenuRequested, this,
            [this](const QPoint& pos) { _show_menu(m_favorites_list, pos, true); });
    connect(m_clear_button, &QPushButton::clicked, this, &RecentFavoritesWidget::_clear_recent);
}

void RecentFavoritesWidget::refresh() {
    _refresh_recent();
    _refresh_favorites();
}

// Rebuilds the tab from the store, in the order get_recent returns. clear() deletes the old items,
// so no item pointer may be kept across a refresh.
void RecentFavoritesWidget::_refresh_recent() {
    m_recent_list->clear();
    for (const RecentEntry& entry : m_manager.get_recent(MAX_SHOWN_RECENT)) {
        // Passing the list as parent both appends the item and hands over its ownership.
        auto* item =
            new QListWidgetItem(entry_type_icon(entry.entry_type) + u' ' + entry.display_name, m_recent_list);
        item->setData(Qt::UserRole, entry.dn);
        // Both texts go into one arg() call, which replaces in a single pass: a "%2" inside a DN
        // stays as it is and does not take the time's place.
        item->setToolTip(QStringLiteral("%1\n\nBesucht: %2").arg(entry.dn, visit_time(entry.timestamp)));
    }
}

void RecentFavoritesWidget::_refresh_favorites() {
    m_favorites_list->clear();
    for (const Favorite& favorite : m_manager.get_favorites()) {
        auto* item = new QListWidgetItem(entry_type_icon(favorite.entry_type) + u' ' + favorite.name,
                                         m_favorites_list);
        item->setData(Qt::UserRole, favorite.dn);
        QString tooltip = favorite.dn;
        // A missing note and an empty one look the same here: the tooltip is then the DN alone.
        if (favorite.notes && !favorite.notes->isEmpty())
            tooltip += QStringLiteral("\n\nNotiz: ") + *favorite.notes;
        item->setToolTip(tooltip);
    }
}

// Leaves error reporting to the caller, unlike _change. The list is rebuilt on both paths, since
// the store's records may have changed even though saving them failed.
void RecentFavoritesWidget::add_recent_entry(const QString& dn, const QString& display_name,
                                             const QString& entry_type) {
    try {
        m_manager.add_recent(dn, display_name, entry_type);
    } catch (...) {
        _refresh_recent();
        throw;
    }
    _refresh_recent();
}

bool RecentFavoritesWidget::toggle_favorite(const QString& dn, const QString& name,
                                            const QString& entry_type) {
    bool added = false;
    try {
        // The store is asked, not the visible list, so the decision does not depend on when the
        // panel was last refreshed.
        if (m_manager.is_favorite(dn)) {
            m_manager.remove_favorite(dn);
        } else {
            // The store's answer is passed on as the result; on the removal path the result stays
            // false.
            added = m_manager.add_favorite(dn, name, entry_type);
        }
    } catch (...) {
        _refresh_favorites();
        throw;
    }
    _refresh_favorites();
    return added;
}

bool RecentFavoritesWidget::is_favorite(const QString& dn) const {
    return m_manager.is_favorite(dn);
}

// The template is defined here and not in the header, so it can be used in this source file only.
template <typename Change> void RecentFavoritesWidget::_change(Change&& change) {
    try {
        // Only JsonFileError is handled. Any other exception leaves the function and skips the
        // refresh below.
        change();
    } catch (const JsonFileError& e) {
        qCCritical(lc_recent_favorites).noquote()
            << QStringLiteral("Fehler beim Speichern: %1").arg(e.message());
        prompts().critical(this, QStringLiteral("Fehler"),
                           QStringLiteral("Fehler beim Speichern: %1").arg(e.message()));
    }
    // Runs after a success and after a reported failure. Both lists are rebuilt because one change
    // can touch both views, such as a favourite added from the recent tab.
    refresh();
}

void RecentFavoritesWidget::_show_menu(QListWidget* list, const QPoint& pos, bool favorites) {
    // The position is in viewport coordinates, which itemAt expects. A click on the empty area
    // below the items finds nothing and opens no menu.
    QListWidgetItem* item = list->itemAt(pos);
    if (!item)
        return;
    // Copied before the menu opens, because an action chosen there may refresh the lists and
    // delete the item.
    const QString dn = item->data(Qt::UserRole).toString();
    const std::unique_ptr<QMenu> menu = favorites ? _create_favorite_menu(dn) : _create_recent_menu(dn);
    // exec() blocks until the menu closes, so the unique_ptr keeps the menu alive while the chosen
    // action runs. The mapping starts from the viewport, not the list, whose frame would shift the
    // menu.
    menu->exec(list->viewport()->mapToGlobal(pos));
}

std::unique_ptr<QMenu> RecentFavoritesWidget::_create_recent_menu(const QString& dn) {
    auto menu = std::make_unique<QMenu>(this);
    // Checked when the menu is built: an entry that is a favourite already gets no second offer to
    // add it.
    if (!m_manager.is_favorite(dn)) {
        // The action fires after this function has returned, so the lambda holds its own copy of
        // the DN, not the reference.
        connect(menu->addAction(QStringLiteral("⭐ Zu Favoriten hinzufügen")), &QAction::triggered, this,
                [this, dn] { _add_favorite_from_recent(dn); });
    }
    connect(menu->addAction(QStringLiteral("📍 Zu diesem Eintrag navigieren")), &QAction::triggered, this,
            [this, dn] { emit entry_selected(dn); });
    menu->addSeparator();
    connect(menu->addAction(QStringLiteral("📋 DN kopieren")), &QAction::triggered, this,
            [dn] { copy_to_clipboard(dn); });
    return menu;
}

// The rename, note and remove actions lead to handlers that go through _change, so a failed save
// is reported there and not to the code that opened the menu.
std::unique_ptr<QMenu> RecentFavoritesWidget::_create_favorite_menu(const QString& dn) {
    auto menu = std::make_unique<QMenu>(this);
    connect(menu->addAction(QStringLiteral("📍 Zu diesem Eintrag navigieren")), &QAction::triggered, this,
            [this, dn] { emit entry_selected(dn); });
    menu->addSeparator();
    connect(menu->addAction(QStringLiteral("✏️ Umbenennen...")), &QAction::triggered, this,
            [this, dn] { _rename_favorite(dn); });
    connect(menu->addAction(QStringLiteral("📝 Notiz bearbeiten...")), &QAction::triggered, this,
            [this, dn] { _edit_favorite_note(dn); });
    menu->addSeparator();
    connect(menu->addAction(QStringLiteral("📋 DN kopieren")), &QAction::triggered, this,
            [dn] { copy_to_clipboard(dn); });
    menu->addSeparator();
    connect(menu->addAction(QStringLiteral("🗑️ Aus Favoriten entfernen")), &QAction::triggered, this,
            [this, dn] { _remove_favorite(dn); });
    return menu;
}

// Suggests the first RDN's value as the name. Cancelling, or a name of nothing but spaces, adds
// nothing; otherwise the name is stored trimmed.
void RecentFavoritesWidget::_add_favorite_from_recent(const QString& dn) {
    const std::optional<QString> name =
        prompts().get_text(this, QStringLiteral("Favorit hinzufügen"),
                           QStringLiteral("Name für den Favoriten:"), QLineEdit::Normal, first_rdn_value(dn));
    if (!name || name->trimmed().isEmpty())
        return;
    // The recent record's type is not taken over: a favourite made here is a plain entry.
    _change([&] { m_manager.add_favorite(dn, name->trimmed(), QStringLiteral("entry")); });
}

namespace {
// Returns a copy, so the caller can use it while a prompt is open, whatever happens to the store's
// list meanwhile. The DN must match exactly, including case.
std::optional<Favorite> find_favorite(const RecentFavoritesManager& manager, const QString& dn) {
    for (const Favorite& favorite : manager.get_favorites()) {
        if (favorite.dn == dn)
            return favorite;
    }
    return std::nullopt;
}
} // namespace

void RecentFavoritesWidget::_rename_favorite(const QString& dn) {
    const std::optional<Favorite> favorite = find_favorite(m_manager, dn);
    // The favourite may have gone since the menu was built; then no prompt appears.
    if (!favorite)
        return;
    const std::optional<QString> name =
        prompts().get_text(this, QStringLiteral("Favorit umbenennen"), QStringLiteral("Neuer Name:"),
                           QLineEdit::Normal, favorite->name);
    if (!name || name->trimmed().isEmpty())
        return;
    _change([&] { m_manager.update_favorite(dn, name->trimmed()); });
}

void RecentFavoritesWidget::_edit_favorite_note(const QString& dn) {
    const std::optional<Favorite> favorite = find_favorite(m_manager, dn);
    if (!favorite)
        return;
    // A favourite without a note starts with an empty field.
    const std::optional<QString> note =
        prompts().get_text(this, QStringLiteral("Notiz bearbeiten"), QStringLiteral("Notiz:"),
                           QLineEdit::Normal, favorite->notes.value_or(QString()));
    if (!note) // an empty answer is a note too: it clears the old one
        return;
    // The name argument is nullopt, so the note is the only new value handed over. Unlike a name,
    // it is not trimmed.
    _change([&] { m_manager.update_favorite(dn, std::nullopt, *note); });
}

void RecentFavoritesWidget::_remove_favorite(const QString& dn) {
    _change([&] { m_manager.remove_favorite(dn); });
}

// Asks first, with No as the default button, so a hasty Enter keeps the history. Favourites are
// not part of this call.
void RecentFavoritesWidget::_clear_recent() {
    const auto answer = prompts().question(
        this, QStringLiteral("Verlauf löschen"),
        QStringLiteral("Möchten Sie den Verlauf der zuletzt besuchten Einträge wirklich löschen?"),
        QMessageBox::Yes | QMessageBox::No, QMessageBox::No);
    if (answer != QMessageBox::Yes)
        return;
    _change([&] { m_manager.clear_recent(); });
}
