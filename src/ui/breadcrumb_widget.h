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
    // The base DN of the connection: steps above it are shown but not clickable, since those
    // entries need not exist on the server. Applies from the next set_dn().
    void set_base_dn(const QString& base_dn);

    // The DN's components, the entry's own RDN first, split at unescaped commas and trimmed,
    // empty components dropped.
    static QStringList split_components(const QString& dn);

signals:
    void breadcrumb_clicked(const QString& dn);

private:
    QHBoxLayout* m_layout = nullptr;
    QString m_current_dn;
    QString m_base_key; // the base DN in comparable form, empty when there is none
};
