#pragma once

#include <QString>
#include <QWidget>

#include <memory>

class LDAPClient;

// Server overview with counts and account warnings.
class DashboardWidget : public QWidget {
    Q_OBJECT

public:
    explicit DashboardWidget(QWidget* parent = nullptr);

    // Takes the connection's client and base DN and starts loading.
    void set_connection(std::shared_ptr<LDAPClient> client, const QString& base_dn);
    void clear();
    void refresh();

signals:
    void user_search_requested(const QString& filter);
};
