#pragma once

#include <QFrame>
#include <QString>

#include <memory>

class QListWidget;
class QListWidgetItem;
class QMenu;
class QPushButton;
class QTabWidget;
class RecentFavoritesManager;

// The panel of recently visited entries and favourites above the directory tree.
class RecentFavoritesWidget : public QFrame {
    Q_OBJECT

public:
    // The recent tab shows this many of the records the store keeps.
    static constexpr int MAX_SHOWN_RECENT = 15;

    // Works on the process-wide store.
    explicit RecentFavoritesWidget(QWidget* parent = nullptr);
    // Works on the given store, which must outlive the panel (tests).
    explicit RecentFavoritesWidget(RecentFavoritesManager& manager, QWidget* parent = nullptr);

    // Both change the store, which throws JsonFileError when it cannot save; the panel shows
    // the store's state either way.
    void add_recent_entry(const QString& dn, const QString& display_name = {},
                          const QString& entry_type = QStringLiteral("entry"));
    // True when the DN became a favourite, false when it was one and has been removed.
    bool toggle_favorite(const QString& dn, const QString& name = {},
                         const QString& entry_type = QStringLiteral("entry"));
    bool is_favorite(const QString& dn) const;
    void refresh();

    // The context menus of the two lists, built for the item with this DN (open for tests).
    std::unique_ptr<QMenu> _create_recent_menu(const QString& dn);
    std::unique_ptr<QMenu> _create_favorite_menu(const QString& dn);
    void _clear_recent();

signals:
    void entry_selected(const QString& dn);

private:
    void _build_ui();
    void _refresh_recent();
    void _refresh_favorites();
    void _show_menu(QListWidget* list, const QPoint& pos, bool favorites);
    void _add_favorite_from_recent(const QString& dn);
    void _rename_favorite(const QString& dn);
    void _edit_favorite_note(const QString& dn);
    void _remove_favorite(const QString& dn);
    // Runs one change of the panel's own; a failed save is shown, the lists follow the store.
    template <typename Change> void _change(Change&& change);

    RecentFavoritesManager& m_manager;
    QTabWidget* m_tabs = nullptr;
    QListWidget* m_recent_list = nullptr;
    QListWidget* m_favorites_list = nullptr;
    QPushButton* m_clear_button = nullptr;
};
