#pragma once

// The main window's parts that tests drive, found by object name (header-only, for widget tests).

#include "ui/breadcrumb_widget.h"
#include "ui/dashboard.h"
#include "ui/detail_tabs.h"
#include "ui/directory_view.h"
#include "ui/entry_actions.h"
#include "ui/ldap_tree_widget.h"
#include "ui/main_window.h"
#include "ui/recent_favorites.h"

#include "support/ui_helpers.h"

#include <QTest>

inline DirectoryView* view_of(const MainWindow& window) {
    return child<DirectoryView>(window, "directory_view");
}
inline EntryActions* actions_of(const MainWindow& window) {
    return child<EntryActions>(window, "entry_actions");
}
inline LdapTreeWidget* tree_of(const MainWindow& window) {
    return child<LdapTreeWidget>(window, "ldap_tree");
}
inline DetailTabWidget* details_of(const MainWindow& window) {
    return child<DetailTabWidget>(window, "detail_tabs");
}

// Waits until the detail view has read what it is loading; false when it is still loading after
// a time only a frozen read takes.
inline bool details_loaded(const MainWindow& window) {
    return QTest::qWaitFor([&window] { return !view_of(window)->is_loading_details(); }, 10000);
}

// Chooses the entry as a click in the tree does and waits for its details; false when it is not
// in the tree or its details did not arrive.
inline bool choose(const MainWindow& window, const QString& dn) {
    QTreeWidgetItem* item = tree_of(window)->find_item(dn);
    if (!item)
        return false;
    tree_of(window)->setCurrentItem(item);
    emit tree_of(window)->itemClicked(item, 0);
    if (!details_loaded(window))
        return false;
    const std::optional<EntryRecord> shown = view_of(window)->shown_entry();
    return shown && shown->dn == dn;
}

// The entry the details show once their read has ended; an empty record when they show none.
inline EntryRecord shown_entry(const MainWindow& window) {
    details_loaded(window);
    return view_of(window)->shown_entry().value_or(EntryRecord{});
}
