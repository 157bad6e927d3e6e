/*
 * Declares two pairs of a worker and a dialog that work alike. The dialog owns the view and the
 * last result, while its worker derives from LoadWorker and adds a typed finished_loading signal
 * to the inherited progress and error signals. Constructing a dialog already starts the first
 * load; load() repeats it, and is_loading() together with stats() or status() tells what has
 * arrived so far.
 */
#pragma once

// The server's own views: figures about the directory and the root DSE (server statistics), and
// how the server takes part in replication (replication status). Both only read, in the
// background; closing the dialog or reloading drops a load that still runs.

#include "ldap/replication.h"
#include "ldap/server_stats.h"
#include "ui/load_worker.h"

#include <QDialog>
#include <QString>

#include <memory>

// Pointers and a shared_ptr are the only uses below, so declarations are enough and the widget
// headers stay out of files that include this one.
class LDAPClient;
class QLabel;
class QProgressBar;
class QPushButton;
class QTableWidget;
class QTextEdit;
class QTreeWidget;

class ServerStatsThread : public LoadWorker {
    Q_OBJECT

public:
    using LoadWorker::LoadWorker;
    // Starts a load; one still running is dropped.
    void start();

signals:
    // Carries a complete result; a failed load is reported through the inherited error signal.
    void finished_loading(const ServerStats& stats);
};

class ServerStatsDialog : public QDialog {
    Q_OBJECT

public:
    // The client is shared with the running job and may be null, in which case no load is started.
    ServerStatsDialog(QWidget* parent, std::shared_ptr<LDAPClient> client, const QString& base_dn);

    // Empty until the first load succeeds; a later failure leaves the previous result in place.
    const std::optional<ServerStats>& stats() const { return m_stats; }
    bool is_loading() const { return m_worker && m_worker->is_loading(); }

public slots:
    void load();

private:
    void _on_loaded(const ServerStats& stats);
    void _on_error(const QString& message);

    static constexpr int OBJECT_CLASS_ROWS_SHOWN = 8;

    std::shared_ptr<LDAPClient> m_client;
    QString m_base_dn;
    // Null until load() first runs with a client, which is_loading() allows for.
    ServerStatsThread* m_worker = nullptr;
    std::optional<ServerStats> m_stats;

    // These pointers have no initial value; the constructor sets them before it calls load().
    QLabel* m_total_label;
    QLabel* m_users_label;
    QLabel* m_groups_label;
    QLabel* m_ous_label;
    QLabel* m_limit_note;
    QTableWidget* m_object_class_table;
    QLabel* m_vendor_label;
    QLabel* m_version_label;
    QLabel* m_controls_label;
    QLabel* m_sasl_label;
    QProgressBar* m_progress;
    QLabel* m_status_label;
};

class ReplicationStatusThread : public LoadWorker {
    Q_OBJECT

public:
    using LoadWorker::LoadWorker;
    void start();

signals:
    void finished_loading(const replication::ReplicationStatus& status);
};

class ReplicationStatusDialog : public QDialog {
    Q_OBJECT

public:
    ReplicationStatusDialog(QWidget* parent, std::shared_ptr<LDAPClient> client, const QString& base_dn);

    const std::optional<replication::ReplicationStatus>& status() const { return m_status; }
    bool is_loading() const { return m_worker && m_worker->is_loading(); }

public slots:
    void load();

private:
    void _on_loaded(const replication::ReplicationStatus& loaded);
    void _on_error(const QString& message);
    void _fill_csn_table(const QStringList& csns);
    void _fill_syncrepl_tree(const QStringList& settings);
    void _fill_peers(const replication::ReplicationStatus& status);
    void _fit_peer_table();

    // Upper bound in pixels; a longer provider list scrolls so that the comparison keeps its room.
    static constexpr int MAX_PEER_TABLE_HEIGHT = 220;

    std::shared_ptr<LDAPClient> m_client;
    QString m_base_dn;
    ReplicationStatusThread* m_worker = nullptr;
    // Holds the result after the provider memory has been applied to it, not the bare result of
    // the load.
    std::optional<replication::ReplicationStatus> m_status;

    QLabel* m_type_label;
    QLabel* m_server_id_label;
    QLabel* m_role_label;
    QLabel* m_sync_mode_label;
    QTableWidget* m_csn_table;
    QTreeWidget* m_syncrepl_tree;
    QTableWidget* m_compare_table;
    QTableWidget* m_peer_table;
    QTextEdit* m_hints;
    QProgressBar* m_progress;
    QLabel* m_status_label;
};
