#pragma once

#include <QWidget>

// The panel of recently visited entries and favourites.
class RecentFavoritesWidget : public QWidget {
    Q_OBJECT

public:
    explicit RecentFavoritesWidget(QWidget* parent = nullptr);

signals:
    void entry_selected(const QString& dn);
};
