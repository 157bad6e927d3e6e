#pragma once

// "Änderungsprotokoll": the audit log's records in a filterable table with a detail pane, CSV
// export of the shown records and emptying the log. Also the change history of one entry.

#include "stores/audit_log.h"

#include <functional>
#include <memory>

#include <QAbstractTableModel>
#include <QDialog>
#include <QList>
#include <QString>

class BusyWait;
class LDAPClient;
class QCheckBox;
class QPlainTextEdit;
class ReversalPlan;
class QComboBox;
class QDateEdit;
class QLabel;
class QLineEdit;
class QPushButton;
class QTableView;
class QTextEdit;

// The shown records, newest first; one row each.
class AuditLogModel : public QAbstractTableModel {
    Q_OBJECT

public:
    static inline const QStringList HEADERS = {QStringLiteral("Zeitstempel"), QStringLiteral("Operation"),
                                               QStringLiteral("DN"), QStringLiteral("Benutzer"),
                                               QStringLiteral("Status")};

    using QAbstractTableModel::QAbstractTableModel;

    void set_entries(QList<AuditEntry> entries);
    const QList<AuditEntry>& entries() const { return m_entries; }

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;

    // "25.01.2026 14:30:05", or the stored text when it cannot be read.
    static QString display_time(const AuditEntry& entry);
    // "➕ Angelegt", "✏️ Geändert", "🏷️ Umbenannt" ...
    static QString display_operation(const AuditEntry& entry);

private:
    QList<AuditEntry> m_entries;
};

class AuditLogDialog : public QDialog {
    Q_OBJECT

public:
    static constexpr int QUERY_LIMIT = 1000;

    // With a DN it shows that entry's change history: records of exactly that entry (in any
    // spelling, under the names it had before renames and moves), or of its whole subtree while
    // subtree_check is ticked.
    // With a client, recorded changes can be undone on its server.
    explicit AuditLogDialog(QWidget* parent = nullptr, const QString& dn_filter = {},
                            std::shared_ptr<LDAPClient> client = nullptr);

    QLineEdit* dn_filter_edit = nullptr;
    QComboBox* operation_combo = nullptr;
    QDateEdit* from_date = nullptr;
    QDateEdit* to_date = nullptr;
    QCheckBox* subtree_check = nullptr; // only in an entry's history
    QCheckBox* success_only_check = nullptr;
    QPushButton* filter_button = nullptr;
    QTableView* table = nullptr;
    QTextEdit* details_text = nullptr;
    QLabel* stats_label = nullptr;
    QComboBox* csv_style_combo = nullptr;
    QPushButton* export_button = nullptr;
    QPushButton* clear_button = nullptr;
    QPushButton* undo_button = nullptr;

    AuditLogModel* model() const { return m_model; }

signals:
    void navigate_to_dn(const QString& dn);

public slots:
    void load_entries();
    void export_csv();
    void clear_log();
    // "Rückgängig machen..." for the selected records, or for every record of the current
    // record's run (a bulk operation, an import), however many the table shows.
    void undo_selected();
    void undo_run();

private:
    void _show_details();
    void _on_double_clicked(const QModelIndex& index);
    void _show_context_menu(const QPoint& position);
    QList<AuditEntry> _selected_entries() const;
    // Checks the records' entries, shows what would be sent and sends it once confirmed.
    void _undo(const std::function<QList<AuditEntry>()>& records);

    const bool m_entry_history;
    AuditLogModel* m_model;
    std::shared_ptr<LDAPClient> m_client;
    BusyWait* m_busy = nullptr;
};

// "Änderungen rückgängig machen": what undoing the chosen records sends, as LDIF in the order it is
// sent, and what is not undone as asked (cannot be, or the entry was changed since). With
// conflicts the default answer is "Nein"; ticking "Konflikte überschreiben" sends those too.
class ReversalDialog : public QDialog {
    Q_OBJECT

public:
    // The most lines of LDIF shown: a run of thousands of changes opens at once all the same.
    static constexpr int PREVIEW_LINES = 2000;

    // `preview` and `overwrite_preview`: the plan's LDIF as sent without and with conflicts
    // overwritten, at most PREVIEW_LINES lines each (made in the background with the plan).
    ReversalDialog(QWidget* parent, const ReversalPlan& plan, QString preview, QString overwrite_preview);

    QLabel* summary_label = nullptr;
    QPlainTextEdit* ldif_preview = nullptr;
    QPlainTextEdit* problems_text = nullptr;
    QCheckBox* overwrite_check = nullptr;
    QPushButton* yes_button = nullptr;
    QPushButton* no_button = nullptr;

    bool overwrite() const;

private:
    void _update();

    const ReversalPlan& m_plan;
    const QString m_preview;
    const QString m_overwrite_preview;
};
