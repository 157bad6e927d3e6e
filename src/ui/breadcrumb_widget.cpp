#include "ui/breadcrumb_widget.h"

#include <QHBoxLayout>
#include <QLabel>

BreadcrumbWidget::BreadcrumbWidget(QWidget* parent) : QFrame(parent) {
    setObjectName(QStringLiteral("breadcrumb_widget"));
    setFrameStyle(QFrame::StyledPanel | QFrame::Sunken);
    setMaximumHeight(32);
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(8, 2, 8, 2);
    layout->setSpacing(0);
    auto* root = new QLabel(QStringLiteral("🌐"), this);
    root->setToolTip(QStringLiteral("Root"));
    layout->addWidget(root);
    layout->addStretch(1);
}
