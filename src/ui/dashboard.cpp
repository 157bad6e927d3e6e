#include "ui/dashboard.h"

DashboardWidget::DashboardWidget(QWidget* parent) : QWidget(parent) {}

void DashboardWidget::set_connection(std::shared_ptr<LDAPClient> client, const QString& base_dn) {
    Q_UNUSED(client)
    Q_UNUSED(base_dn)
}

void DashboardWidget::clear() {}

void DashboardWidget::refresh() {}
