#pragma once

// "LDAP-Export": the selected entries or a whole subtree written as LDIF (a backup that ldapadd
// reads back) or CSV, to a file or the clipboard, with a preview of the first entries.

#include "ldap/entry_export.h"
#include "ldap/entry_record.h"

#include <QDialog>
#include <QList>
#include <QString>

#include <memory>
#include <optional>
#include <variant>

class BusyWait;
class LDAPClient;
class QCheckBox;
class QComboBox;
class QLineEdit;
class QPlainTextEdit;
class QRadioButton;
class QTabWidget;

class ExportDialog : public QDialog {
    Q_OBJECT

public:
    // A selected entry: its DN (read when exporting) or a record already read.
    using SelectedEntry = std::variant<QString, EntryRecord>;

    ExportDialog(QWidget* parent, std::shared_ptr<LDAPClient> client, QList<SelectedEntry> selected_entries,
                 const std::optional<QString>& base_dn = std::nullopt);

    QRadioButton* selected_radio = nullptr;
    QRadioButton* subtree_radio = nullptr;
    QLineEdit* subtree_edit = nullptr;
    QCheckBox* recursive_check = nullptr;
    QTabWidget* format_tabs = nullptr;
    QCheckBox* operational_check = nullptr;
    QCheckBox* wrap_check = nullptr;
    QCheckBox* base64_check = nullptr;
    QCheckBox* changetype_check = nullptr;
    QCheckBox* sort_check = nullptr;
    QCheckBox* version_check = nullptr;
    QComboBox* preset_combo = nullptr;
    QLineEdit* attributes_edit = nullptr;
    QComboBox* csv_style_combo = nullptr;
    QComboBox* delimiter_combo = nullptr;
    QComboBox* quoting_combo = nullptr;
    QComboBox* line_end_combo = nullptr;
    QCheckBox* header_check = nullptr;
    QPlainTextEdit* preview_text = nullptr;

public slots:
    void update_preview();
    void export_to_file();
    void copy_to_clipboard();

private:
    void _build_ui();
    bool _is_ldif() const;
    LdifExportOptions _ldif_options() const;
    CsvExportOptions _csv_options() const;
    // What to read, taken from the options on the window's thread for a read in the background.
    struct Fetch {
        std::optional<QStringList> attributes;
        std::optional<QString> subtree_base; // set: the subtree below it, else the selected entries
        QList<SelectedEntry> selected;
        bool recursive = false;
    };
    Fetch _fetch_request() const;
    static QList<EntryRecord> _fetch(const Fetch& fetch, LDAPClient& client);
    // Read in the background while the dialog waits; nothing when the user cancelled.
    std::optional<QList<EntryRecord>> _fetch_entries();
    QByteArray _generate(const QList<EntryRecord>& entries) const;

    std::shared_ptr<LDAPClient> m_client;
    BusyWait* m_busy = nullptr;
    QList<SelectedEntry> m_selected;
};
