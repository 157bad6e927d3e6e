#pragma once

#include <QStringList>
#include <QTreeWidget>

// The directory tree. Items carry their DN as user-role data of column 0.
class LdapTreeWidget : public QTreeWidget {
    Q_OBJECT

public:
    explicit LdapTreeWidget(QWidget* parent = nullptr);

    // DNs of the selected items in selection order, items without DN left out.
    QStringList get_selected_dns() const;

signals:
    void entry_move_requested(const QString& source_dn, const QString& target_dn);
    void member_add_requested(const QString& user_dn, const QString& group_dn);
};
