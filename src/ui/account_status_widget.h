#pragma once

// The coloured account status strip of the entry detail view: lock state, password age and
// account expiry of the shown entry, with a button that asks for locking or unlocking.

#include "ldap/entry_record.h"

#include <QFrame>
#include <QString>

class QLabel;
class QPushButton;

class AccountStatusWidget final : public QFrame {
    Q_OBJECT

public:
    explicit AccountStatusWidget(QWidget* parent = nullptr);

    // Recomputes everything from the entry's attributes; an empty dn means no DN is known.
    void update_status(const AttributeMap& attributes, const QString& dn = QString());

    QString current_dn() const { return m_current_dn; }
    bool is_locked() const { return m_locked; }
    bool is_user_entry() const { return m_user_entry; }

signals:
    void lock_account_requested(const QString& dn, bool lock);

private:
    void _on_button_clicked();
    void _apply_colors(const char* background, const char* border, const char* text);

    QString m_current_dn;
    bool m_locked = false;
    bool m_user_entry = false;
    QLabel* m_icon_label = nullptr;
    QLabel* m_status_label = nullptr;
    QPushButton* m_lock_button = nullptr;
};
