#pragma once

// The dashboard tab: whether the server answers and how fast, four counters and the account
// warnings, loaded in the background for the connected directory.

#include "ldap/server_stats.h"
#include "ui/load_worker.h"

#include <QFrame>
#include <QGroupBox>
#include <QString>
#include <QWidget>

#include <memory>

class LDAPClient;
class QGridLayout;
class QLabel;
class QProgressBar;
class QPushButton;
class QTableWidget;

// The dashboard's load (see load_dashboard).
class DashboardLoadThread : public LoadWorker {
    Q_OBJECT

public:
    using LoadWorker::LoadWorker;
    void start();

signals:
    void finished_loading(const DashboardData& result);
};

// A counter panel that reports presses.
class StatCard : public QFrame {
    Q_OBJECT

public:
    explicit StatCard(const QString& title, const QString& value = QStringLiteral("-"),
                      const QString& icon = {}, const QString& color = QStringLiteral("#3498db"),
                      QWidget* parent = nullptr);
    void set_value(const QString& text);
    QString value() const;

signals:
    void clicked();

protected:
    void mousePressEvent(QMouseEvent* event) override;

private:
    QLabel* m_value_label;
};

class StatusIndicator : public QFrame {
    Q_OBJECT

public:
    explicit StatusIndicator(QWidget* parent = nullptr);
    void set_loading();
    void set_online(std::optional<double> latency_ms = std::nullopt);
    void set_offline(const QString& error = {});

private:
    QLabel* m_dot;
    QLabel* m_status;
    QLabel* m_detail;
};

class WarningsList : public QGroupBox {
    Q_OBJECT

public:
    explicit WarningsList(QWidget* parent = nullptr);
    void set_warnings(const QList<DashboardWarning>& warnings);

signals:
    void warning_clicked(const QString& user);

private:
    QTableWidget* m_table;
    QLabel* m_empty_label;
};

class DashboardWidget : public QWidget {
    Q_OBJECT

public:
    explicit DashboardWidget(QWidget* parent = nullptr);

    // Takes the connection's client and base DN and starts loading; a load still running for an
    // earlier connection is dropped.
    void set_connection(std::shared_ptr<LDAPClient> client, const QString& base_dn);
    void clear();
    void refresh();
    // The connection was found lost: "Server Offline" with the reason, no old figures, and the
    // load in hand dropped.
    void show_offline(const QString& reason);
    bool is_loading() const { return m_worker && m_worker->is_loading(); }

signals:
    void user_search_requested(const QString& filter);

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void _arrange_cards(int columns);
    void _on_progress(int value, const QString& message);
    void _on_loaded(const DashboardData& result);
    void _on_error(const QString& message);
    void _drop_worker();
    void _set_figure(StatCard* card, const Figure& figure);
    void _clear_figures();

    std::shared_ptr<LDAPClient> m_client;
    QString m_base_dn;
    DashboardLoadThread* m_worker = nullptr;

    StatusIndicator* m_status;
    StatCard* m_users_card;
    StatCard* m_groups_card;
    StatCard* m_ous_card;
    StatCard* m_locked_card;
    QGridLayout* m_cards;
    int m_card_columns = 0;
    QLabel* m_figures_note;
    QProgressBar* m_progress;
    QPushButton* m_refresh_button;
    QLabel* m_last_update;
    WarningsList* m_warnings;
};
