#pragma once

#include <memory>

// "LDIF-Import": LDIF typed, pasted, loaded from a file or started from a template, read and
// checked before anything is sent (with a preview of its records), then applied by the LDIF
// import engine.

#include "ui/dialog_base.h"

#include <QList>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <optional>
#include <utility>

class LDAPClient;
class QCheckBox;
class QLabel;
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
    // The last result window (for tests); it outlives the dialog.
    QPointer<QDialog> result_window;

    QPlainTextEdit* editor = nullptr;
    QCheckBox* external_check = nullptr;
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
    void _parse(const QString& text);
    void _check();
    void _show_preview();
    void _show_result(bool success, const QString& summary, const QString& details);

    std::shared_ptr<LDAPClient> m_client;
    QList<ParsedRecord> m_records;
    QList<Finding> m_findings;
    // The editor text the records and findings were made from.
    std::optional<QString> m_validated_text;
};
