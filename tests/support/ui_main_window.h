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

#include <functional>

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

// Makes the entry current and clicks it as the mouse does; false when the tree does not hold it.
inline bool click(LdapTreeWidget* tree, const QString& dn) {
    const QModelIndex item = tree->find_item(dn);
    if (!item.isValid())
        return false;
    tree->setCurrentIndex(item);
    emit tree->clicked(item);
    return true;
}

// Every entry of the tree in display order as "<indent><column 0>", two blanks per level.
inline QStringList tree_outline(const LdapTreeWidget* tree) {
    QStringList lines;
    const QAbstractItemModel* model = tree->model();
    std::function<void(const QModelIndex&, int)> walk = [&](const QModelIndex& parent, int depth) {
        for (int row = 0; row < model->rowCount(parent); ++row) {
            const QModelIndex item = model->index(row, 0, parent);
            lines.append(QString(depth * 2, QLatin1Char(' ')) + item.data().toString());
            walk(item, depth + 1);
        }
    };
    walk(QModelIndex(), 0);
    return lines;
}

// The DNs of the expanded entries in display order (also those below a collapsed entry).
inline QStringList expanded_dns(const LdapTreeWidget* tree) {
    QStringList dns;
    const QAbstractItemModel* model = tree->model();
    std::function<void(const QModelIndex&)> walk = [&](const QModelIndex& parent) {
        for (int row = 0; row < model->rowCount(parent); ++row) {
            const QModelIndex item = model->index(row, 0, parent);
            if (tree->isExpanded(item))
                dns.append(item.data(LdapTreeWidget::DN_ROLE).toString());
            walk(item);
        }
    };
    walk(QModelIndex());
    return dns;
}

inline QString current_dn(const LdapTreeWidget* tree) {
    return tree->currentIndex().siblingAtColumn(0).data(LdapTreeWidget::DN_ROLE).toString();
}

inline QString tree_header(const LdapTreeWidget* tree, int column) {
    return tree->model()->headerData(column, Qt::Horizontal).toString();
}

// The text of an entry's row in a column.
inline QString cell(const QModelIndex& item, int column) {
    return item.siblingAtColumn(column).data().toString();
}

// The DN of a top-level entry of the tree.
inline QString top_dn(const LdapTreeWidget* tree, int row = 0) {
    return tree->model()->index(row, 0).data(LdapTreeWidget::DN_ROLE).toString();
}

// Waits until the detail view has read what it is loading; false when it is still loading after
// a time only a frozen read takes.
inline bool details_loaded(const MainWindow& window) {
    return QTest::qWaitFor([&window] { return !view_of(window)->is_loading_details(); }, 10000);
}

// Chooses the entry as a click in the tree does and waits for its details; false when it is not
// in the tree or its details did not arrive.
inline bool choose(const MainWindow& window, const QString& dn) {
    if (!click(tree_of(window), dn))
        return false;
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
