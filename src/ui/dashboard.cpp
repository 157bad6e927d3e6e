#include "ui/dashboard.h"

DashboardWidget::DashboardWidget(QWidget* parent) : QWidget(parent) {}

void DashboardWidget::clear() {}

void DashboardWidget::refresh() {}
