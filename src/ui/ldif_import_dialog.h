#pragma once

// "LDIF-Import": LDIF typed, pasted, loaded from a file or started from a template, read and
// checked before anything is sent (with a preview of its records), then applied by the LDIF
// import engine.

#include "ui/dialog_base.h"
#include "utils/background_task.h"

#include <QList>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>
#include <utility>

class BusyWait;
class LDAPClient;
class QCheckBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QTabWidget;
class QTreeWidget;

class LdifImportDialog : public ResizableDialog {
    Q_OBJECT

public:
    struct ParsedRecord {
        QString dn;
        QString changetype;
        // (attribute name lower-cased, value as text), in file order
        QList<std::pair<QString, QString>> attributes;
        QStringList values(const QString& name) const;
    };
    struct Finding {
        QString type; // "error" or "warning"
        QString dn;
        QString message;
    };

    LdifImportDialog(QWidget* parent, std::shared_ptr<LDAPClient> client);

    QList<ParsedRecord> parsed_records() const { return m_records; }
    QList<Finding> findings() const { return m_findings; }
    // The DNs the imports from this dialog added, changed, deleted or renamed (old and new), for
    // the tree to show; also after an import that failed part-way.
    QStringList changed_dns() const { return m_changed_dns; }
    // The last result window (for tests); it outlives the dialog.
    QPointer<QDialog> result_window;

    QPlainTextEdit* editor = nullptr;
    QCheckBox* external_check = nullptr;
    QLineEdit* ldapi_edit = nullptr;
    QCheckBox* continue_check = nullptr;
    QCheckBox* dry_run_check = nullptr;
    QTabWidget* tabs = nullptr;
    QTreeWidget* entries_list = nullptr;
    QTreeWidget* attributes_list = nullptr;
    QTreeWidget* validation_list = nullptr;
    QLabel* status_label = nullptr;
    QProgressBar* progress_bar = nullptr;

public slots:
    void validate_ldif();
    void import_ldif();
    void load_file();

private slots:
    void _on_text_changed();
    void _on_entry_selected();

private:
    void _build_ui();
    void _insert_template(const QString& name);
    // What is validated and imported: a large file loaded from its path, else the editor's text.
    struct Source {
        QString path;
        QString text;
        bool is_blank() const { return path.isEmpty() && text.trimmed().isEmpty(); }
        // The LDIF itself; raises when the file cannot be read or is not UTF-8.
        QByteArray data() const;
        bool operator==(const Source&) const = default;
    };
    struct Validation {
        QList<ParsedRecord> records;
        QList<Finding> findings;
        // A malformed line (then also a finding): the import cannot go on.
        QString parse_error;
    };
    Source _source() const;
    void _set_file(const QString& path);
    // Both run in the background.
    static Validation _parse(const QByteArray& data);
    static void _check(Validation& validation, LDAPClient& client, const BackgroundTask::Job& job,
                       BusyWait* busy);
    void _show_preview();
    void _show_result(bool success, const QString& summary, const QString& details);
    // Where EXTERNAL reaches the server, from the field; nothing (said so) when it is no ldapi
    // address or socket path.
    std::optional<QString> _ldapi_uri();

    std::shared_ptr<LDAPClient> m_client;
    // Validating and importing wait here, with "Abbrechen".
    BusyWait* m_busy = nullptr;
    // The large file loaded, whose beginning the editor shows; empty when the editor holds it all.
    QString m_file_path;
    QList<ParsedRecord> m_records;
    QList<Finding> m_findings;
    QString m_parse_error;
    QStringList m_changed_dns;
    // What the records and findings were made from.
    std::optional<Source> m_validated;
};
