#pragma once

// "LDAP-Suche": searches the directory with a simple form or an LDAP filter (written by hand or
// with the filter assistant and templates), narrows the results as the user types, recalls
// earlier searches and saved filters, and hands the chosen entry to the main window.
//
// The search runs in the background with its own reference to the client: pages are appended to
// the table as they arrive, "Abbrechen" or Esc stops it, and "Suchen", "Auswählen" and Return do
// nothing until it has ended. A search that reaches the limit pauses on a connection of its own
// (a server keeps one paged search per connection) and "Weitere laden" fetches its next part.
//
// The results take the free height (a splitter below the search forms); their columns can be
// chosen, and the shown results export as CSV (spreadsheet form) or LDIF.

#include "ldap/entry_record.h"
#include "ui/dialog_base.h"
#include "ui/search_results_model.h"

#include <QString>

#include <memory>
#include <optional>
#include <vector>

class BackgroundTask;
class LDAPClient;
class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QListWidgetItem;
class QPushButton;
class QSplitter;
class QTabWidget;
class QToolButton;
class QTableView;
class QTimer;
class SearchHistoryManager;

class SearchDialog : public ResizableDialog {
    Q_OBJECT

public:
    // Delay of the result filter after the last keystroke.
    static constexpr int RESULT_FILTER_DELAY_MS = 300;
    static constexpr int PAGE_SIZE = 500;

    SearchDialog(QWidget* parent, std::shared_ptr<LDAPClient> client,
                 const std::optional<QString>& current_base_dn = std::nullopt);
    ~SearchDialog() override;

    // The filter the current tab describes.
    QString get_search_filter() const;
    // Starts the search (in the background); nothing while one runs or without a client.
    void execute_search();
    // The record of the selected row as the search saw it (its text values), or nothing.
    std::optional<EntryRecord> get_selected_entry() const;
    // Fetching pages; false while a search waits at its limit for "Weitere laden".
    bool is_searching() const { return m_searching; }
    // Fetches the next part of a search that stopped at its limit.
    void load_more();
    // The attributes shown after "DN" and "Objektklassen".
    void set_result_columns(const QStringList& attributes);
    QStringList result_columns() const;
    // The shown results as a file: CSV in the spreadsheet form, or LDIF read again from the
    // directory in the background (export_finished tells the end).
    void export_csv();
    void export_ldif();

    // The entries a bulk run from here takes: the marked results when several are marked, else
    // all shown ones.
    QStringList bulk_dns() const;
    // Opens the bulk operations on bulk_dns(); the results are searched again after a run.
    void open_bulk_operations();
    // Whether a bulk run from this dialog changed the directory.
    bool directory_changed() const { return m_directory_changed; }

    // Search results (after the search-time pattern) and the rows the result filter shows.
    int result_count() const;
    int shown_count() const;

    QTabWidget* tabs = nullptr;
    QLineEdit* base_dn_edit = nullptr;
    QComboBox* scope_combo = nullptr;
    QComboBox* limit_combo = nullptr;
    QLineEdit* result_filter_edit = nullptr;
    QCheckBox* result_regex_check = nullptr;
    QComboBox* result_field_combo = nullptr;
    QSplitter* splitter = nullptr;
    QTableView* results_table = nullptr;
    QToolButton* columns_button = nullptr;
    QPushButton* more_button = nullptr;
    QPushButton* export_csv_button = nullptr;
    QPushButton* export_ldif_button = nullptr;
    QPushButton* bulk_button = nullptr;
    QLabel* status_label = nullptr;
    QPushButton* search_button = nullptr;
    QPushButton* select_button = nullptr;
    QPushButton* cancel_button = nullptr;

    // Simple search
    QLineEdit* name_edit = nullptr;
    QComboBox* name_attribute_combo = nullptr;
    QLineEdit* email_edit = nullptr;
    QComboBox* object_class_combo = nullptr;
    QLineEdit* custom_class_edit = nullptr;
    QCheckBox* exact_check = nullptr;
    QCheckBox* case_check = nullptr;
    QCheckBox* regex_check = nullptr;
    QLineEdit* regex_edit = nullptr;
    QComboBox* regex_target_combo = nullptr;

    // Advanced search
    QLineEdit* filter_edit = nullptr;
    QListWidget* templates_list = nullptr;
    QComboBox* assistant_attribute_combo = nullptr;
    QComboBox* assistant_operator_combo = nullptr;
    QLineEdit* assistant_value_edit = nullptr;

    // History and saved searches
    QListWidget* favorites_list = nullptr;
    QListWidget* history_list = nullptr;

signals:
    // A search has ended, paused at its limit, failed or stopped.
    void search_finished();
    void export_finished();

public slots:
    void reject() override;
    void add_condition();
    void save_current_search();
    void delete_favorite();
    void clear_history();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    struct RunningSearch;
    struct Continuation;
    struct OwnConnection;

    QWidget* _build_simple_tab();
    QWidget* _build_advanced_tab();
    QWidget* _build_history_tab();
    void _apply_logic(int logic);
    void _refresh_history_lists();
    void _recall(const QString& kind, const QString& filter, const QString& base_dn, const QString& scope);
    void _on_favorite_activated(QListWidgetItem* item);
    void _on_history_activated(QListWidgetItem* item);
    void _on_favorites_context_menu(const QPoint& position);
    void _on_result_double_clicked();
    void _update_select_button();
    void _apply_result_filter();
    void _show_status();

    // The search in the background and what it reports.
    void _set_searching(bool searching);
    void _on_page(std::vector<SearchResultsModel::Row>&& rows, qint64 received);
    void _on_search_paused(qint64 before_pattern, bool can_go_on);
    void _on_search_done(bool server_limit_reached, qint64 before_pattern);
    void _on_search_failed(const QString& error);
    void _record_search(const RunningSearch& search);
    void _show_columns_menu();
    QStringList _shown_dns() const;
    void _stop_search();
    void _begin_new_results();
    void _report_error(const QString& error);
    void _report_export_error(const QString& error);

    std::shared_ptr<LDAPClient> m_client;
    QString m_current_base_dn;
    // The server the history and saved searches shown belong to.
    QString m_server;
    SearchHistoryManager& m_history;
    SearchResultsModel* m_model;
    ResultFilterProxy* m_proxy;
    QTimer* m_filter_timer;
    BackgroundTask* m_task;
    BackgroundTask* m_export_task;
    bool m_searching = false;
    bool m_sized = false;
    std::unique_ptr<RunningSearch> m_running;
    // How far a search at its limit may go; shared with its job.
    std::shared_ptr<Continuation> m_continuation;
    std::shared_ptr<OwnConnection> m_own_connection;
    // Appended to the status line: the limit or pattern notes of the last search.
    QString m_status_notes;
    bool m_directory_changed = false;
};
