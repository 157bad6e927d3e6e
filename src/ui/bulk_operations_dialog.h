#pragma once

// "Bulk-Operationen": one operation (delete, change one attribute, move) applied to a set of
// entries (selected in the tree, found by a search, or read below an entry with a filter), entry
// by entry in the background, with progress, a per-entry log, a summary and a way to stop between
// entries. After a run the list shows what became of each entry, and the next run takes what is
// left in it.

#include <QDialog>
#include <QHash>
#include <QObject>
#include <QString>
#include <QStringList>

#include <atomic>
#include <memory>
#include <optional>

class BackgroundTask;
class BusyWait;
class LDAPClient;
class QCheckBox;
class QComboBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QListWidgetItem;
class QProgressBar;
class QPushButton;
class QTabWidget;
class QTextEdit;

// Runs one operation over a list of DNs in a thread of its own. It holds its own reference to the
// client, so the client outlives the run even when the connection is dropped meanwhile; reports
// reach the worker's thread only while the worker exists.
class BulkOperationWorker : public QObject {
    Q_OBJECT

public:
    struct Parameters {
        QString attribute; // modify
        QString action;    // modify: "add", "replace" or "delete"
        QString value;     // modify; may be empty for "delete"
        QString target_dn; // move
    };

    // operation: "delete", "modify" or "move".
    BulkOperationWorker(std::shared_ptr<LDAPClient> client, QStringList dns, QString operation,
                        Parameters parameters, QObject* parent = nullptr);
    ~BulkOperationWorker() override;

    void start();
    // The run ends after the entry in hand.
    void stop();
    bool is_running() const;

    // What one entry's operation gave. Raises nothing.
    struct Outcome {
        bool success = false;
        QString message;
        // The connection broke: the run stops here. `unconfirmed`: the change went out and its
        // answer was lost, so whether the entry was changed is not known.
        bool connection_lost = false;
        bool unconfirmed = false;
    };
    static Outcome apply(LDAPClient& client, const QString& operation, const Parameters& parameters,
                         const QString& dn);
    // "Verarbeitet: ..." with at most ten failure lines; "Nicht verarbeitet: {n}" when n > 0.
    static QString summary(int ok, const QStringList& failure_lines, int not_processed);

signals:
    void progress(int percent, const QString& text);
    void entry_processed(const QString& dn, bool success, const QString& message);
    // Before finished when the run stopped at a lost connection: the entry in hand, why, and the
    // entries still to do (the one in hand among them unless its change is unconfirmed).
    void connection_lost(const QString& dn, const QString& reason, const QStringList& remaining);
    // Once per run, also after a stop; success = no entry failed.
    void finished(bool success, const QString& summary);

private:
    std::shared_ptr<LDAPClient> m_client;
    QStringList m_dns;
    QString m_operation;
    Parameters m_parameters;
    std::shared_ptr<std::atomic_bool> m_stop;
    BackgroundTask* m_task;
};

class BulkOperationsDialog : public QDialog {
    Q_OBJECT

public:
    static inline const QStringList ATTRIBUTES = {QStringLiteral("description"),
                                                  QStringLiteral("mail"),
                                                  QStringLiteral("telephoneNumber"),
                                                  QStringLiteral("title"),
                                                  QStringLiteral("departmentNumber"),
                                                  QStringLiteral("employeeType"),
                                                  QStringLiteral("roomNumber"),
                                                  QStringLiteral("l"),
                                                  QStringLiteral("st"),
                                                  QStringLiteral("postalCode")};

    // `below_dn` fills in the entry below which load_entries() reads.
    BulkOperationsDialog(QWidget* parent, std::shared_ptr<LDAPClient> client, QStringList selected_dns,
                         const QString& below_dn = {});
    ~BulkOperationsDialog() override;

    bool is_running() const { return m_worker != nullptr; }
    // Whether a run has started since the dialog opened (the tree may have changed).
    bool has_run() const { return m_has_run; }
    // The entries the next run takes: deleted ones are gone, moved ones under their new DN.
    QStringList entry_dns() const { return m_dns; }

    QGroupBox* selected_group = nullptr;
    QListWidget* selected_list = nullptr;
    QLineEdit* below_edit = nullptr;
    QComboBox* scope_combo = nullptr;
    QLineEdit* filter_edit = nullptr;
    QPushButton* load_button = nullptr;
    QTabWidget* tabs = nullptr;
    QCheckBox* confirm_check = nullptr;
    QComboBox* attribute_combo = nullptr;
    QComboBox* action_combo = nullptr;
    QLineEdit* value_edit = nullptr;
    QLineEdit* target_edit = nullptr;
    QProgressBar* progress_bar = nullptr;
    QLabel* status_label = nullptr;
    QTextEdit* log_text = nullptr;
    QPushButton* execute_button = nullptr;
    QPushButton* cancel_button = nullptr;
    QPushButton* close_button = nullptr;

public slots:
    // Replaces the list by the entries below the entry given (one level or the whole subtree,
    // matching the filter), read in the background.
    void load_entries();
    void execute();
    // Stops a run (after the entry in hand) or, with nothing running, closes the dialog rejected.
    void cancel_operation();
    // While a run goes on, every way of closing (Schließen, Esc, the window's close button) stops
    // it after the entry in hand and closes once it has ended.
    void done(int result) override;

private:
    void _build_ui();
    void _set_dns(const QStringList& dns);
    void _update_count();
    // The DNs the list shows now, in its order.
    QStringList _listed_dns() const;
    // Asks once, with the count, before a run that changes every entry; true when confirmed.
    bool _confirm(const QString& title, const QString& action, const QString& details);
    // `continuation`: going on after a lost connection keeps the log of what was done before.
    void _start(const QString& operation, const BulkOperationWorker::Parameters& parameters,
                const QStringList& dns, bool continuation = false);
    void _on_progress(int percent, const QString& text);
    void _on_entry_processed(const QString& dn, bool success, const QString& message);
    void _on_finished(bool success, const QString& summary);
    // Asks whether to go on with the entries left after a lost connection; true when it goes on.
    bool _offer_to_continue(const QString& summary);
    void _set_running(bool running);
    void _request_stop();

    std::shared_ptr<LDAPClient> m_client;
    BusyWait* m_busy = nullptr;
    QStringList m_dns;
    // The list's item of each entry (by the DN the entry has now; the item holds it as well).
    QHash<QString, QListWidgetItem*> m_items;
    // The entries the list shows (deleted ones are hidden until the next load).
    qsizetype m_listed = 0;
    BulkOperationWorker* m_worker = nullptr;
    // The current run's operation, kept to go on with it after a lost connection.
    QString m_operation;
    BulkOperationWorker::Parameters m_parameters;
    struct LostConnection {
        QString dn;
        QString reason;
        QStringList remaining;
    };
    std::optional<LostConnection> m_lost;
    int m_processed = 0;
    int m_run_size = 0;
    bool m_stop_requested = false;
    bool m_has_run = false;
    // The result to close with once the running worker has ended; -1 = stay open.
    int m_close_result = -1;
};
