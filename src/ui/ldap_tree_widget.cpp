#include "ui/ldap_tree_widget.h"

LdapTreeWidget::LdapTreeWidget(QWidget* parent) : QTreeWidget(parent) {
    setSelectionMode(QAbstractItemView::ExtendedSelection);
}

QStringList LdapTreeWidget::get_selected_dns() const {
    QStringList dns;
    for (const QTreeWidgetItem* item : selectedItems()) {
        const QString dn = item->data(0, Qt::UserRole).toString();
        if (!dn.isEmpty())
            dns.append(dn);
    }
    return dns;
}
