#include "ui/detail_tabs.h"

#include <QVBoxLayout>

AccountStatusWidget::AccountStatusWidget(QWidget* parent) : QFrame(parent) {
    setObjectName(QStringLiteral("account_status"));
    hide();
}

DetailTabWidget::DetailTabWidget(QWidget* parent)
    : QWidget(parent), account_status(new AccountStatusWidget(this)) {
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(account_status);
    layout->addStretch(1);
}

void DetailTabWidget::clear() {
    account_status->hide();
}
