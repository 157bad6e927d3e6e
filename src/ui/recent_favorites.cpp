#include "ui/recent_favorites.h"

RecentFavoritesWidget::RecentFavoritesWidget(QWidget* parent) : QWidget(parent) {}
