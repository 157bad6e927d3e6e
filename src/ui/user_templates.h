#pragma once

// User templates with widgets: the editor of one template, the management window and the dialog
// that creates a user from a template.

#include "stores/user_templates.h"

#include <QDialog>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

class BusyWait;
class NextFreeIds;
class LDAPClient;
class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QPushButton;
class QSpinBox;
class QTableWidget;
class QTextEdit;

class TemplateEditorDialog : public QDialog {
    Q_OBJECT

public:
    // Class and tooltip of the check boxes, in their order.
    static const QList<QPair<QString, QString>> OBJECT_CLASSES;

    TemplateEditorDialog(QWidget* parent, const std::optional<UserTemplate>& user_template);

    // The template built from the fields (after an accepted end).
    UserTemplate get_template() const { return m_result; }

    QLineEdit* name_edit = nullptr;
    QLineEdit* description_edit = nullptr;
    QLineEdit* default_ou_edit = nullptr;
    QList<QCheckBox*> class_checks;
    QTableWidget* attributes_table = nullptr;

public slots:
    void add_attribute();
    void remove_attribute();
    // Checks the fields and ends accepted, or shows what is missing.
    void save();

private:
    UserTemplate m_result;
};

class UserTemplatesDialog : public QDialog {
    Q_OBJECT

public:
    explicit UserTemplatesDialog(QWidget* parent = nullptr);

    // Runs the editor on a template (nothing for a new one); no value when cancelled. Replaceable
    // so that the window can be driven without a modal editor.
    std::function<std::optional<UserTemplate>(QWidget* parent, const std::optional<UserTemplate>&)>
        edit_template;

    QListWidget* template_list = nullptr;
    QPushButton* new_button = nullptr;
    QPushButton* edit_button = nullptr;
    QPushButton* delete_button = nullptr;
    QLabel* name_label = nullptr;
    QLabel* description_label = nullptr;
    QLabel* default_ou_label = nullptr;
    QLabel* classes_label = nullptr;
    QTextEdit* attributes_text = nullptr;

public slots:
    void new_template();
    void edit_selected();
    void delete_selected();

private:
    void _refresh_list();
    void _show_details();
    // Runs one change of the store; a failed save is shown and the list re-read from the file.
    void _change(const std::function<void(TemplateManager&)>& change);
};

class CreateUserFromTemplateDialog : public QDialog {
    Q_OBJECT

public:
    CreateUserFromTemplateDialog(QWidget* parent, std::shared_ptr<LDAPClient> client,
                                 const QString& target_dn);

    // The DN built from the current fields.
    QString get_created_dn() const;

    // Opens the management window; replaceable so that tests need no modal window.
    std::function<void(QWidget* parent)> manage_templates;

    QComboBox* template_combo = nullptr;
    QLineEdit* uid_edit = nullptr;
    QLineEdit* cn_edit = nullptr;
    QLineEdit* sn_edit = nullptr;
    QLineEdit* given_name_edit = nullptr;
    QSpinBox* uid_number_spin = nullptr;
    QSpinBox* gid_number_spin = nullptr;
    QLineEdit* target_edit = nullptr;
    QLineEdit* password_edit = nullptr;
    QLineEdit* confirm_edit = nullptr;
    QLabel* dn_preview = nullptr;
    QPushButton* create_button = nullptr;

public slots:
    void create_user();
    void open_manager();

private:
    void _fill_templates(const QString& select_name = {});
    void _on_template_changed();
    void _update_preview();
    std::optional<UserTemplate> _current_template() const;
    // Asks before using a uidNumber that an entry already holds; true to go on.
    bool _confirm_uid_number(qint64 number);
    void _set_password(const QString& dn, const QString& password);

    std::shared_ptr<LDAPClient> m_client;
    // Creating waits here, with "Abbrechen".
    BusyWait* m_busy = nullptr;
    NextFreeIds* m_ids = nullptr;
};
