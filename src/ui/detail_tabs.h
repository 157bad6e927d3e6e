#pragma once

#include <QFrame>
#include <QWidget>

// The account state of the shown entry, with the button that asks for (un)locking.
class AccountStatusWidget : public QFrame {
    Q_OBJECT

public:
    explicit AccountStatusWidget(QWidget* parent = nullptr);

signals:
    void lock_account_requested(const QString& dn, bool lock);
};

// The detail view of one entry.
class DetailTabWidget : public QWidget {
    Q_OBJECT

public:
    explicit DetailTabWidget(QWidget* parent = nullptr);

    // Forgets the shown entry.
    void clear();

    AccountStatusWidget* account_status;
};
