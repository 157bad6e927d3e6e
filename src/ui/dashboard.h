#pragma once

#include <QWidget>

// Server overview with counts and account warnings.
class DashboardWidget : public QWidget {
    Q_OBJECT

public:
    explicit DashboardWidget(QWidget* parent = nullptr);

    void clear();
    void refresh();

signals:
    void user_search_requested(const QString& filter);
};
