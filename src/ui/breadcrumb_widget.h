#pragma once

#include <QFrame>
#include <QString>
#include <QStringList>

class QHBoxLayout;

// The path of the current entry's DN, one clickable step per RDN from the top of the DN down.
class BreadcrumbWidget : public QFrame {
    Q_OBJECT

public:
    explicit BreadcrumbWidget(QWidget* parent = nullptr);

    // Shows the DN; an empty DN leaves only the root symbol.
    void set_dn(const QString& dn);
    QString current_dn() const { return m_current_dn; }

    // The DN's components, the entry's own RDN first, split at unescaped commas and trimmed,
    // empty components dropped.
    static QStringList split_components(const QString& dn);

signals:
    void breadcrumb_clicked(const QString& dn);

private:
    QHBoxLayout* m_layout = nullptr;
    QString m_current_dn;
};
