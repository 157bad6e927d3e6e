#pragma once

// Two dialogs on whole entries: the side-by-side comparison of two entries and the copy of an
// entry under a new DN.

#include "ldap/entry_record.h"

#include <QDialog>
#include <QString>

#include <memory>
#include <optional>

class BusyWait;
class LDAPClient;
class QCheckBox;
class QLabel;
class QLineEdit;
class QTableWidget;
class QTreeWidget;

// A value as the compare and copy dialogs show it: text, "TRUE"/"FALSE", or for bytes that are
// not UTF-8 "<Binärdaten, 1.717 Bytes, SHA-256 {first 16 hex digits}>", so that two different
// photos of one size are told apart.
QString entry_value_text(const LdapValue& value);

class EntryCompareDialog : public QDialog {
    Q_OBJECT

public:
    enum class RowKind { Identical, Different, OnlyFirst, OnlySecond };
    static constexpr const char* IDENTICAL_COLOR = "#ffffff";
    static constexpr const char* DIFFERENT_COLOR = "#fcf3cf";
    static constexpr const char* ONLY_FIRST_COLOR = "#d6eaf8";
    static constexpr const char* ONLY_SECOND_COLOR = "#d5f5e3";
    static constexpr const char* row_color(RowKind kind) {
        switch (kind) {
        case RowKind::Identical:
            return IDENTICAL_COLOR;
        case RowKind::Different:
            return DIFFERENT_COLOR;
        case RowKind::OnlyFirst:
            return ONLY_FIRST_COLOR;
        case RowKind::OnlySecond:
            return ONLY_SECOND_COLOR;
        }
        return IDENTICAL_COLOR;
    }
    // The row above the operational attributes, which follow the user attributes uncounted.
    static inline const QString OPERATIONAL_HEADING =
        QStringLiteral("Operative Attribute (vom Server verwaltet, nicht mitgezählt)");

    EntryCompareDialog(QWidget* parent, std::shared_ptr<LDAPClient> client, const QString& first_dn = {});

    // "🔄 Vergleichen"
    void compare();
    QTableWidget* table() const { return m_table; }
    QLabel* status_label() const { return m_status; }
    QLineEdit* first_field() const { return m_first; }
    QLineEdit* second_field() const { return m_second; }

private:
    std::shared_ptr<LDAPClient> m_client;
    BusyWait* m_busy = nullptr;
    QLineEdit* m_first = nullptr;
    QLineEdit* m_second = nullptr;
    QTableWidget* m_table = nullptr;
    QLabel* m_status = nullptr;
};

class CopyEntryDialog : public QDialog {
    Q_OBJECT

public:
    CopyEntryDialog(QWidget* parent, std::shared_ptr<LDAPClient> client, const QString& source_dn);

    std::optional<QString> get_created_dn() const { return m_created_dn; }
    // "📋 Kopieren": true when the copy was created (the dialog is then accepted).
    bool copy();
    // "Auswählen...": the target container from the DN picker.
    void choose_container();

    QLineEdit* rdn_field() const { return m_rdn; }
    QLineEdit* container_field() const { return m_container; }
    QCheckBox* members_box() const { return m_members; }
    QLabel* preview_label() const { return m_preview; }
    QTreeWidget* attribute_tree() const { return m_tree; }

private:
    // What the dialog learns about the source in the background.
    struct Source {
        std::optional<EntryRecord> entry;
        QString free_rdn;         // a first RDN that names no entry beside the source yet
        QString required_members; // the member attribute the source's object classes require
        QString failure;
    };
    // The attributes to copy load in the background; the target fields are filled at once and the
    // RDN is replaced by a free one when it comes.
    void _load_source();
    void _show_source(const Source& source);
    void _update_preview();

    std::shared_ptr<LDAPClient> m_client;
    BusyWait* m_busy = nullptr;
    QString m_source_dn;
    std::optional<QString> m_created_dn;
    // The user set or cleared "Gruppen-Mitglieder kopieren": a group's need for members no longer decides.
    bool m_members_chosen = false;
    QLineEdit* m_rdn = nullptr;
    QLineEdit* m_container = nullptr;
    QLabel* m_preview = nullptr;
    QCheckBox* m_members = nullptr;
    QTreeWidget* m_tree = nullptr;
};
