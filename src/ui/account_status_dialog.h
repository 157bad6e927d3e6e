#pragma once

// "Kontostatus-Übersicht": every user account below the base DN with its lock, expiry and
// password-age state, counted per state, filtered, locked or unlocked in bulk and exported as CSV.
// The accounts are read in the background with the paged search.

#include "ldap/account_overview.h"

#include <QAbstractTableModel>
#include <QDialog>
#include <QList>
#include <QSortFilterProxyModel>

#include <memory>
#include <optional>

class BackgroundTask;
class BusyWait;
class LDAPClient;
class QComboBox;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QTableView;
class QTimer;

// All accounts in load order; the table's columns.
class AccountTableModel : public QAbstractTableModel {
    Q_OBJECT

public:
    static constexpr int DN_ROLE = Qt::UserRole;
    using QAbstractTableModel::QAbstractTableModel;

    void set_accounts(QList<AccountRecord> accounts);
    const QList<AccountRecord>& accounts() const { return m_accounts; }

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

private:
    QList<AccountRecord> m_accounts;
};

// The status and text filter over the model.
class AccountFilterModel : public QSortFilterProxyModel {
    Q_OBJECT

public:
    using QSortFilterProxyModel::QSortFilterProxyModel;
    void set_filter(const QString& status, const QString& text);

protected:
    bool filterAcceptsRow(int source_row, const QModelIndex& source_parent) const override;

private:
    QString m_status;
    QString m_text;
};

class AccountStatusDialog : public QDialog {
    Q_OBJECT

public:
    AccountStatusDialog(QWidget* parent, std::shared_ptr<LDAPClient> client, const QString& base_dn);
    ~AccountStatusDialog() override;

    std::optional<QString> get_selected_dn() const { return m_selected_dn; }
    bool is_loading() const;
    const QList<AccountRecord>& all_accounts() const { return m_model->accounts(); }
    // The accounts passing the filter, in load order.
    QList<AccountRecord> filtered_accounts() const;

    void load_accounts();
    void lock_selected();
    void unlock_selected();
    void export_csv();

    QLabel* total_value = nullptr;
    QLabel* active_value = nullptr;
    QLabel* locked_value = nullptr;
    QLabel* expired_value = nullptr;
    QLabel* expiring_value = nullptr;
    QLabel* limit_label = nullptr;
    QComboBox* status_combo = nullptr;
    QComboBox* csv_style_combo = nullptr;
    QLineEdit* search_edit = nullptr;
    QPushButton* refresh_button = nullptr;
    QProgressBar* progress_bar = nullptr;
    QTableView* table = nullptr;

    void done(int result) override;

private:
    QLabel* _stat_box(const QString& title, const QString& colour, QLayout* layout);
    void _apply_filter();
    void _update_statistics();
    void _on_loaded(QList<AccountRecord> accounts, bool size_limit_reached);
    void _on_load_failed(const QString& error);
    void _on_double_clicked(const QModelIndex& index);
    void _change_locks(bool lock);
    QStringList _selected_dns() const;

    std::shared_ptr<LDAPClient> m_client;
    BusyWait* m_busy = nullptr;
    QString m_base_dn;
    AccountTableModel* m_model;
    AccountFilterModel* m_filter;
    BackgroundTask* m_task;
    QTimer* m_first_load = nullptr;
    bool m_size_limit_reached = false;
    std::optional<QString> m_selected_dn;
};
