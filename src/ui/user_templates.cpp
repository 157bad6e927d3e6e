/*
 * Manages user templates and creates a directory user from one of them. The editor turns its form
 * into a UserTemplate, the management dialog applies additions, edits and deletions to the shared
 * TemplateManager, and the create dialog merges typed fields with the chosen template and sends
 * the entry. Rows of the list and of the combo box are positions in the manager's list, so both
 * must be refilled after a change. Server requests run through BusyWait, where an empty result
 * means that the user cancelled. The entry is added first and its password set by a second
 * request.
 */
#include "ui/user_templates.h"

#include "ldap/client.h"
#include "ldap/dn.h"
#include "ldap/posix_ids.h"
#include "ui/busy_wait.h"
#include "ui/dn_picker.h"
#include "ui/next_free_ids.h"
#include "ui/prompts.h"
#include "utils/passwords.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFontDatabase>
#include <QFormLayout>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QLoggingCategory>
#include <QPushButton>
#include <QSpinBox>
#include <QSplitter>
#include <QTableWidget>
#include <QTextEdit>
#include <QVBoxLayout>

namespace {
Q_LOGGING_CATEGORY(lc_user_templates, "ui.user_templates")

const QString POSIX_ACCOUNT = QStringLiteral("posixAccount");

// Shared by the template list and the combo box. The text is for display alone; templates are
// found again by position or by name.
QString list_text(const UserTemplate& user_template) {
    return QStringLiteral("📋 %1").arg(user_template.name);
}
} // namespace

// --- TemplateEditorDialog ---

const QList<QPair<QString, QString>> TemplateEditorDialog::OBJECT_CLASSES = {
    {QStringLiteral("inetOrgPerson"), QStringLiteral("Standard-Person mit E-Mail, Telefon, etc.")},
    {QStringLiteral("posixAccount"), QStringLiteral("UNIX/Linux-Benutzer mit UID, GID, etc.")},
    {QStringLiteral("shadowAccount"), QStringLiteral("Passwort-Ablauf und Aging")},
    {QStringLiteral("person"), QStringLiteral("Basis-Personenobjekt")},
    {QStringLiteral("organizationalPerson"), QStringLiteral("Organisatorische Person")},
    {QStringLiteral("account"), QStringLiteral("Einfaches Benutzerkonto")},
};

// The given template is only read. Edits live in the widgets until save() builds m_result, so the
// caller keeps its template unchanged when the dialog is cancelled.
TemplateEditorDialog::TemplateEditorDialog(QWidget* parent, const std::optional<UserTemplate>& user_template)
    : QDialog(parent) {
    setWindowTitle(user_template ? QStringLiteral("Vorlage bearbeiten")
                                 : QStringLiteral("Neue Vorlage erstellen"));
    setMinimumSize(600, 500);
    auto* layout = new QVBoxLayout(this);

    auto* form = new QFormLayout();
    name_edit = new QLineEdit(this);
    name_edit->setObjectName(QStringLiteral("name_edit"));
    name_edit->setPlaceholderText(QStringLiteral("Name der Vorlage"));
    form->addRow(QStringLiteral("Name:"), name_edit);
    description_edit = new QLineEdit(this);
    description_edit->setObjectName(QStringLiteral("description_edit"));
    description_edit->setPlaceholderText(QStringLiteral("Kurze Beschreibung"));
    form->addRow(QStringLiteral("Beschreibung:"), description_edit);
    default_ou_edit = new QLineEdit(this);
    default_ou_edit->setObjectName(QStringLiteral("default_ou_edit"));
    default_ou_edit->setPlaceholderText(QStringLiteral("z.B. ou=people,dc=example,dc=com"));
    form->addRow(QStringLiteral("Standard-OU:"), default_ou_edit);
    layout->addLayout(form);

    auto* classes_group = new QGroupBox(QStringLiteral("ObjectClasses"), this);
    auto* classes_grid = new QGridLayout(classes_group);
    // Three boxes to a row: index 4, organizationalPerson, lands in row 4 / 3 = 1 and column 4 % 3
    // = 1.
    for (int i = 0; i < OBJECT_CLASSES.size(); ++i) {
        // The caption is the object class itself: it is compared with the template's classes when
        // the form is filled and read back by save(). It must therefore not be translated or
        // decorated; explanations belong in the tooltip.
        auto* check = new QCheckBox(OBJECT_CLASSES[i].first, classes_group);
        check->setObjectName(QStringLiteral("class_") + OBJECT_CLASSES[i].first);
        check->setToolTip(OBJECT_CLASSES[i].second);
        classes_grid->addWidget(check, i / 3, i % 3);
        class_checks.append(check);
    }
    layout->addWidget(classes_group);

    auto* attributes_group =
        new QGroupBox(QStringLiteral("Standard-Attribute (werden beim Erstellen ausgefüllt)"), this);
    auto* attributes_layout = new QVBoxLayout(attributes_group);
    attributes_table = new QTableWidget(0, 2, attributes_group);
    attributes_table->setObjectName(QStringLiteral("attributes_table"));
    attributes_table->setHorizontalHeaderLabels({QStringLiteral("Attribut"), QStringLiteral("Wert")});
    attributes_table->horizontalHeader()->setSectionResizeMode(0, QHeaderView::ResizeToContents);
    attributes_table->horizontalHeader()->setSectionResizeMode(1, QHeaderView::Stretch);
    attributes_layout->addWidget(attributes_table);
    auto* hint = new QLabel(
        QStringLiteral("💡 Platzhalter: {uid}, {cn}, {sn}, {givenName} werden beim Erstellen ersetzt"),
        attributes_group);
    hint->setStyleSheet(QStringLiteral("color: gray; font-size: 10px;"));
    attributes_layout->addWidget(hint);
    auto* row_buttons = new QHBoxLayout();
    auto* add_button = new QPushButton(QStringLiteral("➕ Attribut hinzufügen"), attributes_group);
    connect(add_button, &QPushButton::clicked, this, &TemplateEditorDialog::add_attribute);
    row_buttons->addWidget(add_button);
    auto* remove_button = new QPushButton(QStringLiteral("➖ Entfernen"), attributes_group);
    connect(remove_button, &QPushButton::clicked, this, &TemplateEditorDialog::remove_attribute);
    row_buttons->addWidget(remove_button);
    row_buttons->addStretch();
    attributes_layout->addLayout(row_buttons);
    layout->addWidget(attributes_group);

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Save | QDialogButtonBox::Cancel, this);
    // Leads to save() and not to accept(), so the dialog closes with a result only after the input
    // has passed the checks.
    connect(buttons, &QDialogButtonBox::accepted, this, &TemplateEditorDialog::save);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    layout->addWidget(buttons);

    // A new template starts with the classes a template without classes stands for.
    const UserTemplate shown = user_template.value_or(UserTemplate());
    name_edit->setText(shown.name);
    description_edit->setText(shown.description);
    default_ou_edit->setText(shown.default_ou);
    for (QCheckBox* check : std::as_const(class_checks))
        check->setChecked(shown.object_classes.contains(check->text()));
    // The pairs keep their order in the table, and save() reads the rows from top to bottom, so
    // the order survives an edit.
    for (const auto& [attribute, value] : shown.attributes) {
        const int row = attributes_table->rowCount();
        attributes_table->insertRow(row);
        attributes_table->setItem(row, 0, new QTableWidgetItem(attribute));
        attributes_table->setItem(row, 1, new QTableWidgetItem(value));
    }
}

// Both cells get an item at once: without one, item(row, 0) would be null and there would be
// nothing to open for editing. A row that is left blank does no harm, since save() passes over it.
void TemplateEditorDialog::add_attribute() {
    const int row = attributes_table->rowCount();
    attributes_table->insertRow(row);
    attributes_table->setItem(row, 0, new QTableWidgetItem());
    attributes_table->setItem(row, 1, new QTableWidgetItem());
    attributes_table->setCurrentCell(row, 0);
    attributes_table->editItem(attributes_table->item(row, 0));
}

void TemplateEditorDialog::remove_attribute() {
    // currentRow() is -1 while no cell is current; the click then does nothing.
    const int row = attributes_table->currentRow();
    if (row >= 0)
        attributes_table->removeRow(row);
}

// Checks the name first and then the classes. A refusal returns with the dialog open and the input
// kept, and m_result is written only after both checks have passed.
void TemplateEditorDialog::save() {
    const QString name = name_edit->text().trimmed();
    if (name.isEmpty()) {
        prompts().warning(this, QStringLiteral("Fehler"), QStringLiteral("Bitte geben Sie einen Namen ein."));
        return;
    }
    QStringList classes;
    for (const QCheckBox* check : std::as_const(class_checks))
        if (check->isChecked())
            classes << check->text();
    if (classes.isEmpty()) {
        prompts().warning(this, QStringLiteral("Fehler"),
                          QStringLiteral("Bitte wählen Sie mindestens eine ObjectClass."));
        return;
    }
    QList<QPair<QString, QString>> attributes;
    for (int row = 0; row < attributes_table->rowCount(); ++row) {
        // item() is null for a cell that never received an item; such a cell counts as empty. A
        // row without an attribute name is dropped together with its value.
        const QTableWidgetItem* name_item = attributes_table->item(row, 0);
        const QTableWidgetItem* value_item = attributes_table->item(row, 1);
        const QString attribute = name_item ? name_item->text().trimmed() : QString();
        if (attribute.isEmpty())
            continue;
        const QString value = value_item ? value_item->text().trimmed() : QString();
        // A repeated attribute keeps its first position and takes the last value: the rows mail=a,
        // title=b, mail=c become mail=c, title=b. The comparison is case-sensitive, so "mail" and
        // "Mail" stay two entries.
        auto existing = std::find_if(attributes.begin(), attributes.end(),
                                     [&](const auto& item) { return item.first == attribute; });
        if (existing != attributes.end())
            existing->second = value;
        else
            attributes.append({attribute, value});
    }
    // Starts from a fresh template, so every field set below comes from the form and nothing
    // remains of an earlier result.
    m_result = UserTemplate();
    m_result.name = name;
    m_result.description = description_edit->text().trimmed();
    m_result.object_classes = classes;
    m_result.attributes = attributes;
    m_result.default_ou = default_ou_edit->text().trimmed();
    accept();
}

// --- UserTemplatesDialog ---

UserTemplatesDialog::UserTemplatesDialog(QWidget* parent) : QDialog(parent) {
    setWindowTitle(QStringLiteral("Benutzer-Vorlagen verwalten"));
    setMinimumSize(700, 500);
    // The editor is called through a replaceable function, so the methods below depend on its
    // result alone and not on the dialog class. The default runs the editor modally; nullopt means
    // cancelled, and the callers then change nothing.
    edit_template = [](QWidget* editor_parent,
                       const std::optional<UserTemplate>& user_template) -> std::optional<UserTemplate> {
        TemplateEditorDialog editor(editor_parent, user_template);
        if (prompts().run_dialog(editor) != QDialog::Accepted)
            return std::nullopt;
        return editor.get_template();
    };

    auto* layout = new QVBoxLayout(this);
    auto* splitter = new QSplitter(Qt::Horizontal, this);

    auto* left = new QWidget(splitter);
    auto* left_layout = new QVBoxLayout(left);
    left_layout->setContentsMargins(0, 0, 0, 0);
    template_list = new QListWidget(left);
    template_list->setObjectName(QStringLiteral("template_list"));
    left_layout->addWidget(template_list);
    auto* list_buttons = new QHBoxLayout();
    new_button = new QPushButton(QStringLiteral("➕ Neu"), left);
    edit_button = new QPushButton(QStringLiteral("✏️ Bearbeiten"), left);
    delete_button = new QPushButton(QStringLiteral("🗑️ Löschen"), left);
    list_buttons->addWidget(new_button);
    list_buttons->addWidget(edit_button);
    list_buttons->addWidget(delete_button);
    left_layout->addLayout(list_buttons);
    connect(new_button, &QPushButton::clicked, this, &UserTemplatesDialog::new_template);
    connect(edit_button, &QPushButton::clicked, this, &UserTemplatesDialog::edit_selected);
    connect(delete_button, &QPushButton::clicked, this, &UserTemplatesDialog::delete_selected);

    auto* details = new QGroupBox(QStringLiteral("Vorlagen-Details"), splitter);
    auto* form = new QFormLayout(details);
    // Template texts are shown literally. With QLabel's automatic detection, a name such as
    // "<b>x</b>" would be rendered as markup. The dash stands for "no template selected" or an
    // empty field.
    auto plain_label = [details] {
        auto* label = new QLabel(QStringLiteral("-"), details);
        label->setTextFormat(Qt::PlainText);
        label->setWordWrap(true);
        return label;
    };
    name_label = plain_label();
    QFont bold = name_label->font();
    bold.setBold(true);
    name_label->setFont(bold);
    description_label = plain_label();
    default_ou_label = plain_label();
    classes_label = plain_label();
    attributes_text = new QTextEdit(details);
    attributes_text->setReadOnly(true);
    attributes_text->setMaximumHeight(150);
    form->addRow(QStringLiteral("Name:"), name_label);
    form->addRow(QStringLiteral("Beschreibung:"), description_label);
    form->addRow(QStringLiteral("Standard-OU:"), default_ou_label);
    form->addRow(QStringLiteral("ObjectClasses:"), classes_label);
    form->addRow(QStringLiteral("Attribute:"), attributes_text);

    // Both panes are already children of the splitter through their parent; adding them in this
    // order fixes the list on the left and the details on the right, which the sizes below rely
    // on.
    splitter->addWidget(left);
    splitter->addWidget(details);
    splitter->setSizes({250, 400});
    layout->addWidget(splitter);

    auto* bottom = new QHBoxLayout();
    bottom->addStretch();
    auto* close_button = new QPushButton(QStringLiteral("Schließen"), this);
    connect(close_button, &QPushButton::clicked, this, &QDialog::accept);
    bottom->addWidget(close_button);
    layout->addLayout(bottom);

    // Connected after the labels and the attribute field exist, because the slot writes to them.
    // The row carried by the signal is ignored; _show_details asks the list itself.
    connect(template_list, &QListWidget::currentRowChanged, this, &UserTemplatesDialog::_show_details);
    _refresh_list();
}

// Rebuilds the list in the manager's order, so that a row number is also the index of its
// template. clear() drops the selection as well. The final call updates the details and buttons
// even when there was no current row whose loss could be signalled.
void UserTemplatesDialog::_refresh_list() {
    const QList<UserTemplate>& templates = get_template_manager().templates;
    template_list->clear();
    for (const UserTemplate& user_template : templates) {
        // Constructing the item with the list as its parent appends it and makes the list its
        // owner.
        auto* item = new QListWidgetItem(list_text(user_template), template_list);
        item->setToolTip(user_template.description);
    }
    _show_details();
}

void UserTemplatesDialog::_show_details() {
    const int row = template_list->currentRow();
    const QList<UserTemplate>& templates = get_template_manager().templates;
    // Checked against the manager's list and not the widget's: the manager changes first and the
    // widget is refilled afterwards, so for a moment a row may have no template behind it.
    const bool selected = row >= 0 && row < templates.size();
    edit_button->setEnabled(selected);
    delete_button->setEnabled(selected);
    if (!selected) {
        for (QLabel* label : {name_label, description_label, default_ou_label, classes_label})
            label->setText(QStringLiteral("-"));
        attributes_text->clear();
        return;
    }
    const UserTemplate& shown = templates[row];
    name_label->setText(shown.name);
    description_label->setText(shown.description.isEmpty() ? QStringLiteral("-") : shown.description);
    // An empty default OU is legal: the create dialog then leaves its target field as it is.
    default_ou_label->setText(shown.default_ou.isEmpty() ? QStringLiteral("(Standard)") : shown.default_ou);
    classes_label->setText(shown.object_classes.join(QStringLiteral(", ")));
    QStringList lines;
    // One line for each attribute with the placeholders still unfilled, for example "mail:
    // {uid}@example.com".
    for (const auto& [attribute, value] : shown.attributes)
        lines << QStringLiteral("%1: %2").arg(attribute, value);
    attributes_text->setPlainText(lines.isEmpty() ? QStringLiteral("(keine)") : lines.join(u'\n'));
}

// Additions, edits and deletions in this dialog pass through here. After a JsonFileError the list
// in memory may already hold a change that the file lacks, so it is read again; otherwise the
// dialog would show something that is gone at the next start. The list is refilled after success
// and after such a failure. Exceptions of other types pass through to the caller.
void UserTemplatesDialog::_change(const std::function<void(TemplateManager&)>& change) {
    TemplateManager& manager = get_template_manager();
    try {
        change(manager);
    } catch (const JsonFileError& error) {
        qCWarning(lc_user_templates).noquote()
            << QStringLiteral("Vorlagen konnten nicht gespeichert werden: %1").arg(error.message());
        prompts().critical(
            this, QStringLiteral("Fehler"),
            QStringLiteral("Vorlagen konnten nicht gespeichert werden:\n%1").arg(error.message()));
        manager.load(); // show what the file holds
    }
    _refresh_list();
}

void UserTemplatesDialog::new_template() {
    // nullopt asks the editor for a new template; the same value coming back means that the user
    // cancelled.
    const std::optional<UserTemplate> created = edit_template(this, std::nullopt);
    if (created)
        _change([&](TemplateManager& manager) { manager.add_template(*created); });
}

void UserTemplatesDialog::edit_selected() {
    const int row = template_list->currentRow();
    if (row < 0 || row >= get_template_manager().templates.size())
        return;
    // The argument is a temporary optional holding a copy of the template, so the editor does not
    // work on the manager's list. The row is kept from before the editor opened, as the position
    // to update.
    const std::optional<UserTemplate> edited = edit_template(this, get_template_manager().templates[row]);
    if (edited)
        _change([&](TemplateManager& manager) { manager.update_template(row, *edited); });
}

// The name is copied for the question, while the deletion itself goes by position, so of two
// templates with the same name the selected one is removed. "No" is the default button: a quick
// Enter deletes nothing.
void UserTemplatesDialog::delete_selected() {
    const int row = template_list->currentRow();
    if (row < 0 || row >= get_template_manager().templates.size())
        return;
    const QString name = get_template_manager().templates[row].name;
    const auto answer =
        prompts().question(this, QStringLiteral("Vorlage löschen"),
                           QStringLiteral("Möchten Sie die Vorlage '%1' wirklich löschen?").arg(name),
                           QMessageBox::Yes | QMessageBox::No, QMessageBox::No);
    if (answer == QMessageBox::Yes)
        _change([row](TemplateManager& manager) { manager.delete_template(row); });
}

// --- CreateUserFromTemplateDialog ---

CreateUserFromTemplateDialog::CreateUserFromTemplateDialog(QWidget* parent,
                                                           std::shared_ptr<LDAPClient> client,
                                                           const QString& target_dn)
    : QDialog(parent), m_client(std::move(client)) {
    // client must not be null, since its base DN is read further down. target_dn is a first
    // proposal for the target field and may be replaced by the default OU of the first template.
    setWindowTitle(QStringLiteral("Benutzer aus Vorlage erstellen"));
    setMinimumSize(600, 600);
    // Replaceable like edit_template. It returns nothing, so open_manager reloads and refills
    // whatever happened in the dialog.
    manage_templates = [](QWidget* manager_parent) {
        UserTemplatesDialog manager(manager_parent);
        prompts().run_dialog(manager);
    };
    auto* layout = new QVBoxLayout(this);

    auto* template_row = new QHBoxLayout();
    template_row->addWidget(new QLabel(QStringLiteral("Vorlage:"), this));
    template_combo = new QComboBox(this);
    template_combo->setObjectName(QStringLiteral("template_combo"));
    template_row->addWidget(template_combo, 1);
    auto* manage_button = new QPushButton(QStringLiteral("⚙️ Verwalten..."), this);
    connect(manage_button, &QPushButton::clicked, this, &CreateUserFromTemplateDialog::open_manager);
    template_row->addWidget(manage_button);
    layout->addLayout(template_row);

    auto* required = new QGroupBox(QStringLiteral("Pflichtangaben"), this);
    auto* required_form = new QFormLayout(required);
    // The object name is given as a plain literal and converted as Latin-1, so it should stay
    // ASCII.
    auto line_edit = [this](QWidget* parent_widget, const char* name, const QString& placeholder) {
        auto* edit = new QLineEdit(parent_widget);
        edit->setObjectName(QString::fromLatin1(name));
        edit->setPlaceholderText(placeholder);
        return edit;
    };
    uid_edit = line_edit(required, "uid_edit", QStringLiteral("z.B. mmustermann"));
    cn_edit = line_edit(required, "cn_edit", QStringLiteral("z.B. Max Mustermann"));
    sn_edit = line_edit(required, "sn_edit", QStringLiteral("z.B. Mustermann"));
    given_name_edit = line_edit(required, "given_name_edit", QStringLiteral("z.B. Max"));
    required_form->addRow(QStringLiteral("Benutzername (uid):"), uid_edit);
    required_form->addRow(QStringLiteral("Vollständiger Name (cn):"), cn_edit);
    required_form->addRow(QStringLiteral("Nachname (sn):"), sn_edit);
    required_form->addRow(QStringLiteral("Vorname (givenName):"), given_name_edit);
    layout->addWidget(required);

    auto* posix = new QGroupBox(QStringLiteral("POSIX-Attribute"), this);
    auto* posix_form = new QFormLayout(posix);
    uid_number_spin = new QSpinBox(posix);
    uid_number_spin->setObjectName(QStringLiteral("uid_number_spin"));
    // The range must come before the value: a new QSpinBox ends at 99 and would clamp 10000 to
    // that. The same holds for the group number below. 10000 is what the field shows until another
    // number is entered.
    uid_number_spin->setRange(1000, 65534);
    uid_number_spin->setValue(10000);
    gid_number_spin = new QSpinBox(posix);
    gid_number_spin->setObjectName(QStringLiteral("gid_number_spin"));
    gid_number_spin->setRange(1, 65534);
    gid_number_spin->setValue(100);
    posix_form->addRow(QStringLiteral("UID-Nummer:"), uid_number_spin);
    posix_form->addRow(QStringLiteral("GID-Nummer:"), gid_number_spin);
    layout->addWidget(posix);

    auto* target = new QGroupBox(QStringLiteral("Ziel"), this);
    auto* target_form = new QFormLayout(target);
    target_edit = line_edit(target, "target_edit", QStringLiteral("z.B. ou=people,dc=example,dc=com"));
    target_edit->setText(target_dn);
    target_form->addRow(
        QStringLiteral("Ziel-OU:"),
        dn_field_row(*target_edit, m_client, QStringLiteral("Ziel-OU:"), QStringLiteral("choose_target")));
    layout->addWidget(target);

    auto* password = new QGroupBox(QStringLiteral("Passwort"), this);
    auto* password_form = new QFormLayout(password);
    password_edit = line_edit(password, "password_edit", {});
    password_edit->setEchoMode(QLineEdit::Password);
    confirm_edit = line_edit(password, "confirm_edit", {});
    confirm_edit->setEchoMode(QLineEdit::Password);
    password_form->addRow(QStringLiteral("Passwort:"), password_edit);
    password_form->addRow(QStringLiteral("Passwort bestätigen:"), confirm_edit);
    layout->addWidget(password);

    auto* preview = new QGroupBox(QStringLiteral("DN-Vorschau"), this);
    auto* preview_layout = new QVBoxLayout(preview);
    dn_preview = new QLabel(QStringLiteral("uid=...,ou=..."), preview);
    dn_preview->setObjectName(QStringLiteral("dn_preview"));
    // The preview repeats typed text, which must appear character by character and not be read as
    // markup.
    dn_preview->setTextFormat(Qt::PlainText);
    dn_preview->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    dn_preview->setStyleSheet(QStringLiteral("background-color: #f0f0f0; padding: 5px;"));
    dn_preview->setTextInteractionFlags(Qt::TextSelectableByMouse);
    preview_layout->addWidget(dn_preview);
    layout->addWidget(preview);

    auto* buttons = new QDialogButtonBox(this);
    create_button = buttons->addButton(QStringLiteral("Benutzer erstellen"), QDialogButtonBox::AcceptRole);
    create_button->setObjectName(QStringLiteral("create_button"));
    buttons->addButton(QDialogButtonBox::Cancel);
    // The button box's accepted signal is left unconnected, so the accept role closes nothing by
    // itself. create_user decides, and the dialog stays open after a refused or failed attempt.
    connect(create_button, &QPushButton::clicked, this, &CreateUserFromTemplateDialog::create_user);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    layout->addWidget(buttons);

    // These connections keep the preview in step with later input. _fill_templates does not depend
    // on the first one: it blocks the combo box's signals and calls the slot directly.
    connect(template_combo, &QComboBox::currentIndexChanged, this,
            &CreateUserFromTemplateDialog::_on_template_changed);
    connect(uid_edit, &QLineEdit::textChanged, this, &CreateUserFromTemplateDialog::_update_preview);
    connect(target_edit, &QLineEdit::textChanged, this, &CreateUserFromTemplateDialog::_update_preview);

    m_busy = new BusyWait(this);
    // One identity per user: start at the next free number (the check before adding still asks).
    m_ids = new NextFreeIds(this, m_client);
    // A client without a base DN has the search start at the target DN instead;
    // _confirm_uid_number has the same kind of fallback, with the text then in the target field.
    m_ids->fill(m_client->base_dn().isEmpty() ? target_dn : m_client->base_dn(),
                {{QStringLiteral("uidNumber"), uid_number_spin}});
    // Comes last because it writes to the target field and the preview, which must exist by then.
    _fill_templates();
}

void CreateUserFromTemplateDialog::_fill_templates(const QString& select_name) {
    const QList<UserTemplate>& templates = get_template_manager().templates;
    {
        // Clearing the box and adding the first item both change the current index. Unblocked,
        // each change would run _on_template_changed, possibly on a half-filled box, and could
        // overwrite the target field. The slot is called once by hand when the block has ended.
        const QSignalBlocker blocker(template_combo);
        template_combo->clear();
        for (const UserTemplate& user_template : templates)
            template_combo->addItem(list_text(user_template));
        // Index 0 is the fallback when no name is given or the name is gone, for example after the
        // template was renamed or deleted. With the names A, B, B and select_name B the result is
        // 2. An empty list gives -1, no selection.
        int index = 0;
        if (!select_name.isEmpty())
            for (int i = 0; i < templates.size(); ++i)
                if (templates[i].name == select_name)
                    index = i; // the last of that name
        template_combo->setCurrentIndex(templates.isEmpty() ? -1 : index);
    }
    _on_template_changed();
}

// Returns a copy and not a reference, so the result stays usable after the manager reloads its
// list; open_manager relies on that. An index outside the manager's list gives nullopt, like an
// empty box.
std::optional<UserTemplate> CreateUserFromTemplateDialog::_current_template() const {
    const int index = template_combo->currentIndex();
    const QList<UserTemplate>& templates = get_template_manager().templates;
    if (index < 0 || index >= templates.size())
        return std::nullopt;
    return templates[index];
}

// A template with a default OU overwrites the target field, including text the user typed; one
// without leaves the field alone.
void CreateUserFromTemplateDialog::_on_template_changed() {
    const std::optional<UserTemplate> current = _current_template();
    if (current && !current->default_ou.isEmpty())
        target_edit->setText(current->default_ou);
    // Needed besides the textChanged connection, since setText with the same text emits no signal
    // and a template without an OU sets no text.
    _update_preview();
}

// The uid is a single value inside the DN and is escaped; the target is a DN already, whose commas
// separate its parts, and goes in as typed. Both go into one arg() call: with chained calls, a uid
// containing "%2" would itself be replaced by the target.
void CreateUserFromTemplateDialog::_update_preview() {
    const QString uid = uid_edit->text().trimmed();
    const QString target = target_edit->text().trimmed();
    dn_preview->setText(QStringLiteral("uid=%1,%2")
                            .arg(uid.isEmpty() ? QStringLiteral("...") : escape_rdn_value(uid),
                                 target.isEmpty() ? QStringLiteral("...") : target));
}

// Built anew from the fields on each call, without the "..." of the preview. The result is a
// usable DN only when uid and target are filled, which create_user checks before it calls this.
QString CreateUserFromTemplateDialog::get_created_dn() const {
    return QStringLiteral("uid=%1,%2")
        .arg(escape_rdn_value(uid_edit->text().trimmed()), target_edit->text().trimmed());
}

// Positions may have shifted while the manager dialog was open, so the earlier choice is found
// again by name. Refilling also applies the selected template's default OU again, even when the
// choice is the same.
void CreateUserFromTemplateDialog::open_manager() {
    const std::optional<UserTemplate> before = _current_template();
    manage_templates(this);
    get_template_manager().load();
    _fill_templates(before ? before->name : QString());
}

// True means "go on". A cancelled lookup gives false and a free number true; a taken number is
// left to the user, with "No" as the default. A lookup that fails is logged and gives true, so an
// unanswered check does not block the creation.
bool CreateUserFromTemplateDialog::_confirm_uid_number(qint64 number) {
    QString holder;
    try {
        const QString base =
            m_client->base_dn().isEmpty() ? target_edit->text().trimmed() : m_client->base_dn();
        // The job captures the shared pointer, the base and the number by value, so it reads
        // neither widgets nor members of the dialog while it runs.
        const std::optional<QString> found =
            m_busy->call(QStringLiteral("Prüfe UID-Nummer..."), [client = m_client, base,
                                                                 number](const BackgroundTask::Job&) {
                return posix_ids::holder_of_id(*client, base, QStringLiteral("uidNumber"), number);
            });
        if (!found)
            return false; // cancelled: nothing is created
        holder = *found;
    } catch (const std::exception& error) {
        qCWarning(lc_user_templates).noquote()
            << QStringLiteral("UID-Nummer nicht prüfbar: %1").arg(QString::fromUtf8(error.what()));
        return true;
    }
    if (holder.isEmpty())
        return true;
    return prompts().question(
               this, QStringLiteral("UID-Nummer vergeben"),
               QStringLiteral("UID-Nummer %1 wird bereits von %2 verwendet. Trotzdem erstellen?")
                   .arg(number)
                   .arg(holder),
               QMessageBox::Yes | QMessageBox::No, QMessageBox::No) == QMessageBox::Yes;
}

// Local checks come first, then the number, the entry's attributes, the checks on the server and
// the add request. Each refusal, failure or cancellation up to that point returns with the dialog
// open and the input kept. Once the entry exists, the method runs on to accept(), even if the
// password could not be set.
void CreateUserFromTemplateDialog::create_user() {
    const QString uid = uid_edit->text().trimmed();
    const QString cn = cn_edit->text().trimmed();
    const QString sn = sn_edit->text().trimmed();
    const QString given_name = given_name_edit->text().trimmed();
    const QString target = target_edit->text().trimmed();
    auto refuse = [this](const QString& message) {
        prompts().warning(this, QStringLiteral("Fehler"), message);
    };
    if (uid.isEmpty())
        return refuse(QStringLiteral("Bitte geben Sie einen Benutzernamen (uid) ein."));
    if (cn.isEmpty())
        return refuse(QStringLiteral("Bitte geben Sie den vollständigen Namen (cn) ein."));
    if (sn.isEmpty())
        return refuse(QStringLiteral("Bitte geben Sie den Nachnamen (sn) ein."));
    if (target.isEmpty())
        return refuse(QStringLiteral("Bitte geben Sie die Ziel-OU ein."));
    // Unlike the other fields the password is not trimmed, since spaces may belong to it. An empty
    // password means that none is set, and the confirmation field is then not looked at.
    const QString password = password_edit->text();
    if (!password.isEmpty() && password != confirm_edit->text())
        return refuse(QStringLiteral("Die Passwörter stimmen nicht überein."));
    const std::optional<UserTemplate> user_template = _current_template();
    if (!user_template)
        return refuse(QStringLiteral("Bitte wählen Sie eine Vorlage."));
    // Stands before uid_number_spin is read for the entry, because m_ids was given that field to
    // fill. False ends the attempt without a further message from here.
    if (!m_ids->settle(*m_busy))
        return;

    // Fixed once for the whole attempt: the add request, the password change and the success
    // message all use this same DN.
    const QString dn = get_created_dn();
    AttributeMap attributes;
    LdapValues classes;
    for (const QString& object_class : user_template->object_classes)
        classes.append(LdapValue(object_class));
    attributes.insert(QStringLiteral("objectClass"), classes);
    attributes.insert(QStringLiteral("uid"), {LdapValue(uid)});
    attributes.insert(QStringLiteral("cn"), {LdapValue(cn)});
    attributes.insert(QStringLiteral("sn"), {LdapValue(sn)});
    if (!given_name.isEmpty())
        attributes.insert(QStringLiteral("givenName"), {LdapValue(given_name)});
    // The numbers from the form belong to posixAccount alone, so other templates are created
    // without them and without the question about the uidNumber. They go in before the template's
    // attributes so that the form's values win.
    const bool posix = user_template->object_classes.contains(POSIX_ACCOUNT);
    if (posix) {
        attributes.insert(QStringLiteral("uidNumber"),
                          {LdapValue(QString::number(uid_number_spin->value()))});
        attributes.insert(QStringLiteral("gidNumber"),
                          {LdapValue(QString::number(gid_number_spin->value()))});
    }
    for (const auto& [attribute, value] : user_template->attributes) {
        if (attributes.contains(attribute))
            continue;
        // An empty value (also "{givenName}" without a given name) is no value: the server would
        // refuse the whole entry for it.
        const QString filled = fill_placeholders(value, uid, cn, sn, given_name);
        if (!filled.isEmpty())
            attributes.insert(attribute, {LdapValue(filled)});
    }

    try {
        // A typed OU that does not exist is said in German before anything is sent or asked.
        const std::optional<bool> target_exists = m_busy->call(
            QStringLiteral("Prüfe Ziel-OU..."),
            [client = m_client, target](const BackgroundTask::Job&) { return client->entry_exists(target); });
        // An empty optional means that the user cancelled and needs no message; a contained false
        // means that the server does not have the OU and is explained below.
        if (!target_exists)
            return;
        if (!*target_exists)
            return refuse(QStringLiteral("Die Ziel-OU '%1' existiert nicht.\n\n"
                                         "Bitte wählen Sie eine vorhandene OU aus.")
                              .arg(target));
        // Asked after the OU check, so the user is not questioned about a number for an entry that
        // could not be created anyway.
        if (posix && !_confirm_uid_number(uid_number_spin->value()))
            return;
        // Three outcomes: empty for cancelled, false for an add the server refused, true for a
        // created entry. An exception takes the fourth way, to the handler below, which shows its
        // text.
        const std::optional<bool> added =
            m_busy->call(QStringLiteral("Erstelle Benutzer..."),
                         [client = m_client, dn, attributes](const BackgroundTask::Job&) {
                             return client->add_entry(dn, attributes).ok();
                         });
        // Cancelled: the server may still create it; the dialog stays open.
        if (!added)
            return;
        if (!*added) {
            prompts().critical(this, QStringLiteral("Fehler"),
                               QStringLiteral("Benutzer konnte nicht erstellt werden."));
            return;
        }
    } catch (const std::exception& error) {
        const QString text = QString::fromUtf8(error.what());
        qCWarning(lc_user_templates).noquote()
            << QStringLiteral("Fehler beim Erstellen des Benutzers: %1").arg(text);
        prompts().critical(this, QStringLiteral("Fehler"),
                           QStringLiteral("Fehler beim Erstellen des Benutzers:\n%1").arg(text));
        return;
    }
    // The entry must exist before it can be modified. _set_password reports its own failure and
    // returns normally, because the user has been created by then and the success message still
    // applies.
    if (!password.isEmpty())
        _set_password(dn, password);
    prompts().information(this, QStringLiteral("Erfolg"),
                          QStringLiteral("Benutzer '%1' wurde erfolgreich erstellt.\n\nDN: %2").arg(cn, dn));
    accept();
}

// Returns silently on success and on cancellation. A refusal by the server and an exception both
// leave their text in error and share the log line and the warning at the end. Exceptions derived
// from std::exception are caught here, so create_user can finish after a failed password change.
void CreateUserFromTemplateDialog::_set_password(const QString& dn, const QString& password) {
    QString error;
    try {
        // Hashing happens inside the try block, so its failure is reported like one from the
        // server, and the job receives the hash and not the typed password. Replace works whether
        // or not the template's attributes already gave the entry a userPassword.
        const Change change{ChangeOperation::Replace,
                            QStringLiteral("userPassword"),
                            {LdapValue(PasswordHasher::hash_password(password, QStringLiteral("{SSHA}")))}};
        const std::optional<LdapResult> result = m_busy->call(
            QStringLiteral("Setze Passwort..."), [client = m_client, dn, change](const BackgroundTask::Job&) {
                return client->modify_entry(ChangeSet{dn, {change}});
            });
        if (!result || result->ok())
            return;
        error = result->text();
    } catch (const std::exception& e) {
        error = QString::fromUtf8(e.what());
    }
    qCWarning(lc_user_templates).noquote()
        << QStringLiteral("Passwort für %1 nicht gesetzt: %2").arg(dn, error);
    prompts().warning(
        this, QStringLiteral("Warnung"),
        QStringLiteral("Benutzer erstellt, aber Passwort konnte nicht gesetzt werden:\n%1").arg(error));
}
