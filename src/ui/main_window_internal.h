#pragma once

// What the main window's source files share (main_window*.cpp): its log category and small
// helpers. Not for other users of the window.

#include "ui/ldap_tree_widget.h"

#include <QLoggingCategory>
#include <QString>
#include <QTreeWidgetItem>

#include <exception>

namespace main_window_detail {

Q_DECLARE_LOGGING_CATEGORY(lc)

inline const QString NO_CONNECTION = QStringLiteral("Keine aktive Verbindung zum LDAP-Server.");

inline QString error_text(const std::exception& error) {
    return QString::fromUtf8(error.what());
}

// An item's DN: its DN data, else its column-0 text.
inline QString item_dn(const QTreeWidgetItem* item) {
    const QString dn = item->data(0, LdapTreeWidget::DN_ROLE).toString();
    return dn.isEmpty() ? item->text(0) : dn;
}

} // namespace main_window_detail
