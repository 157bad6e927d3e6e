#pragma once

#include <QFrame>

// The path of the current entry's DN, one clickable part per RDN.
class BreadcrumbWidget : public QFrame {
    Q_OBJECT

public:
    explicit BreadcrumbWidget(QWidget* parent = nullptr);

signals:
    void breadcrumb_clicked(const QString& dn);
};
