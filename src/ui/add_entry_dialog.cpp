/*
 * Builds a form for a new directory entry from a template and adds the entry through the LDAP
 * client. apply_template() rebuilds the tabs and records one Field per attribute in m_fields;
 * validation and the collection of attributes work through that list. The parent DN starts as the
 * one handed in and moves to its container when a background read shows a user or a group there.
 * create() checks the input, settles the number fields and a pending parent proposal, then fixes
 * DN and attributes and sends them. Success closes the dialog; a failed or cancelled attempt
 * leaves it open with the input kept.
 */
#include "ui/add_entry_dialog.h"

#include "ldap/client.h"
#include "ldap/dn.h"
#include "ldap/entry_rules.h"
#include "ui/busy_wait.h"
#include "ui/dn_picker.h"
#include "ui/next_free_ids.h"
#include "ui/password_dialog.h"
#include "ui/prompts.h"
#include "utils/error.h"
#include "utils/passwords.h"

#include <QComboBox>
#include <QFormLayout>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QLoggingCategory>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QSpinBox>
#include <QTabWidget>
#include <QVBoxLayout>

#include <limits>

namespace {

Q_LOGGING_CATEGORY(lc_add_entry_dialog, "ui.add_entry_dialog")

const QString RDN_PLACEHOLDER = QStringLiteral("Dieser Wert wird für den DN verwendet");

// Renders the attributes for the debug log, for instance {cn: [Max], userPassword: [***]}. A
// password attribute shows one *** however many values it has, so neither the values nor their
// number reach the log.
QString attributes_for_log(const AttributeMap& attributes) {
    QStringList parts;
    for (const auto& [name, values] : attributes) {
        QStringList texts;
        if (is_password_attribute(name))
            texts.append(QStringLiteral("***"));
        else
            for (const LdapValue& value : values)
                texts.append(value.to_text());
        // Both texts go into one arg() call: chained calls would also replace a "%2" that happens
        // to stand in the attribute name.
        parts.append(QStringLiteral("%1: [%2]").arg(name, texts.join(QStringLiteral(", "))));
    }
    return QLatin1Char('{') + parts.join(QStringLiteral(", ")) + QLatin1Char('}');
}

// The object classes of the selected entry, which decide whether the new entry goes into its
// container instead; none when they cannot be read (the entry itself then stays the parent).
QStringList parent_classes(LDAPClient& client, const QString& dn) {
    // A failed read must not stop the dialog: an exception is logged and ends in the same empty
    // list as a missing entry, and leaf_note() makes no proposal from an empty list.
    try {
        if (const std::optional<EntryRecord> entry =
                client.get_entry(dn, QStringList{QStringLiteral("objectClass")}, false))
            return object_class_names(entry->attributes);
    } catch (const std::exception& error) {
        qCWarning(lc_add_entry_dialog).noquote()
            << QStringLiteral("Objektklassen von '%1' nicht lesbar: %2").arg(dn, error_message(error));
    }
    return {};
}

} // namespace

// Each row holds the display name, the object classes to write, the attribute that names the
// entry, and the tabs with their required and optional attributes. The display name is also the
// key apply_template() searches by, so it has to be unique. The naming attribute must appear in
// one of the tabs as a plain line field; otherwise _rdn_text() stays empty and create() refuses
// every time. The first row is the one the dialog opens with.
const QList<AddEntryDialog::Template> AddEntryDialog::OBJECT_CLASS_TEMPLATES = {
    {QStringLiteral("inetOrgPerson (Benutzer)"),
     {"top", "inetOrgPerson", "organizationalPerson", "person"},
     QStringLiteral("uid"),
     {{"Basisdaten", {"cn", "sn"}, {"uid", "givenName", "displayName", "title", "description"}},
      {"Kontakt", {}, {"mail", "telephoneNumber", "mobile", "facsimileTelephoneNumber"}},
      {"Organisation", {}, {"o", "ou", "departmentNumber", "employeeNumber", "manager"}},
      {"Adresse", {}, {"l", "postalCode", "street", "st", "c"}},
      {"Konto", {}, {"userPassword", "preferredLanguage"}}}},
    {QStringLiteral("inetOrgPerson + POSIX (Linux-User)"),
     {"top", "inetOrgPerson", "organizationalPerson", "person", "posixAccount", "shadowAccount"},
     QStringLiteral("uid"),
     {{"Basisdaten", {"cn", "sn", "uid"}, {"givenName", "displayName", "title", "description"}},
      {"POSIX", {"uidNumber", "gidNumber", "homeDirectory"}, {"loginShell", "gecos"}},
      {"Kontakt", {}, {"mail", "telephoneNumber", "mobile"}},
      {"Konto", {}, {"userPassword"}}}},
    {QStringLiteral("groupOfNames (Gruppe)"),
     {"top", "groupOfNames"},
     QStringLiteral("cn"),
     {{"Basisdaten", {"cn", "member"}, {"description", "owner"}}}},
    {QStringLiteral("posixGroup (Linux-Gruppe)"),
     {"top", "posixGroup"},
     QStringLiteral("cn"),
     {{"Basisdaten", {"cn", "gidNumber"}, {"description"}}, {"Mitglieder", {}, {"memberUid"}}}},
    {QStringLiteral("organizationalUnit (OU)"),
     {"top", "organizationalUnit"},
     QStringLiteral("ou"),
     {{"Basisdaten", {"ou"}, {"description"}}}},
    {QStringLiteral("organization"),
     {"top", "organization"},
     QStringLiteral("o"),
     {{"Basisdaten", {"o"}, {"description", "l", "postalCode", "street"}}}},
    {QStringLiteral("simpleSecurityObject (Service-Account)"),
     {"top", "simpleSecurityObject", "inetOrgPerson", "organizationalPerson", "person"},
     QStringLiteral("cn"),
     {{"Basisdaten", {"cn", "sn"}, {"description"}}, {"Konto", {"userPassword"}, {}}}},
};

// Keyed by the tab names used in the templates. A tab name without an icon here gets the clipboard
// that apply_template() passes as the default.
const QHash<QString, QString> AddEntryDialog::TAB_ICONS = {
    {"Basisdaten", "👤"}, {"Kontakt", "📧"}, {"Organisation", "🏢"}, {"Adresse", "📍"},
    {"Konto", "🔐"},      {"POSIX", "🐧"},   {"Mitglieder", "👥"},
};

// Labels for the form and for the validation messages. An attribute missing here is shown under
// its LDAP name, so a new template works without an entry in this table.
const QHash<QString, QString> AddEntryDialog::READABLE_NAMES = {
    {"cn", "Name (CN)"},
    {"sn", "Nachname"},
    {"givenName", "Vorname"},
    {"displayName", "Anzeigename"},
    {"uid", "Benutzer-ID"},
    {"title", "Position/Titel"},
    {"description", "Beschreibung"},
    {"employeeNumber", "Personalnummer"},
    {"o", "Organisation"},
    {"ou", "Abteilung (OU)"},
    {"departmentNumber", "Abteilungsnummer"},
    {"manager", "Vorgesetzter (DN)"},
    {"l", "Stadt"},
    {"st", "Bundesland"},
    {"c", "Land"},
    {"postalCode", "Postleitzahl"},
    {"mail", "E-Mail"},
    {"telephoneNumber", "Telefon"},
    {"mobile", "Mobiltelefon"},
    {"facsimileTelephoneNumber", "Fax"},
    {"userPassword", "Passwort"},
    {"loginShell", "Shell"},
    {"homeDirectory", "Home-Verzeichnis"},
    {"uidNumber", "UID-Nummer"},
    {"gidNumber", "GID-Nummer"},
    {"gecos", "GECOS (Vollname)"},
    {"member", "Mitglieder (DN)"},
    {"memberUid", "Mitglieder (UID)"},
    {"owner", "Besitzer (DN)"},
    {"preferredLanguage", "Sprache"},
    {"street", "Straße"},
};

// Hints for plain line fields only; the password, description, shell, number and member fields are
// built in other branches and do not look here. The naming attribute has its hint replaced by
// RDN_PLACEHOLDER. Attributes without an entry, such as preferredLanguage, show an empty field.
const QHash<QString, QString> AddEntryDialog::PLACEHOLDERS = {
    {"cn", "z.B. Max Mustermann"},
    {"sn", "z.B. Mustermann"},
    {"givenName", "z.B. Max"},
    {"displayName", "z.B. Mustermann, Max"},
    {"uid", "z.B. mmustermann"},
    {"title", "z.B. Softwareentwickler"},
    {"employeeNumber", "z.B. 12345"},
    {"o", "z.B. Firma GmbH"},
    {"ou", "z.B. IT-Abteilung"},
    {"departmentNumber", "z.B. IT001"},
    {"manager", "DN des Vorgesetzten"},
    {"mail", "z.B. max.mustermann@firma.de"},
    {"l", "z.B. Berlin"},
    {"st", "z.B. Berlin"},
    {"c", "DE"},
    {"street", "z.B. Musterstraße 1"},
    {"postalCode", "z.B. 12345"},
    {"telephoneNumber", "z.B. +49 30 12345"},
    {"mobile", "z.B. +49 170 1234567"},
    {"homeDirectory", "/home/username"},
    {"gecos", "Vollständiger Name"},
    {"owner", "DN des Besitzers"},
};

// The first shell is preselected, so a POSIX user gets loginShell /bin/bash unless the user picks
// another, types one or clears the box.
const QStringList AddEntryDialog::SHELLS = {"/bin/bash", "/bin/sh", "/bin/zsh", "/bin/false",
                                            "/usr/sbin/nologin"};

QString AddEntryDialog::readable_name(const QString& attribute) {
    return READABLE_NAMES.value(attribute, attribute);
}

// The order of the calls matters. _build_ui() creates the tabs and the template box that
// apply_template() works on, and m_ids has to exist before apply_template() calls fill() on it.
// The parent proposal comes last, because its result is written into the parent field, the note
// and the preview.
AddEntryDialog::AddEntryDialog(QWidget* parent, std::shared_ptr<LDAPClient> client, const QString& parent_dn)
    : ResizableDialog(parent, 0.65, 0.75), m_client(std::move(client)), m_parent_dn(parent_dn) {
    setObjectName(QStringLiteral("add_entry_dialog"));
    setWindowTitle(QStringLiteral("Neuen Eintrag erstellen"));
    setMinimumSize(650, 550);
    _build_ui();
    m_busy = new BusyWait(this);
    m_ids = new NextFreeIds(this, m_client);
    apply_template(OBJECT_CLASS_TEMPLATES.first().name);
    // The form starts at its first field, not at the entry type.
    if (!m_fields.isEmpty())
        m_fields.first().widget->setFocus();
    _propose_parent();
}

// Decides whether the selected entry is a user or a group, which should not become a parent, and
// returns the note that explains the move. For "uid=max,ou=people,dc=example" with inetOrgPerson
// the note names the first RDN and "ein Benutzer"; for an organizationalUnit there is no note and
// the entry stays the parent.
std::optional<QString> AddEntryDialog::leaf_note(const QString& dn, const QStringList& object_classes) {
    // Written in lower case because the names are lowered before the lookup; LDAP compares object
    // class names without regard to case, and a mixed-case entry here would never match.
    static const QStringList persons = {"inetorgperson", "organizationalperson", "person", "posixaccount",
                                        "account"};
    static const QStringList groups = {"groupofnames", "groupofuniquenames", "posixgroup"};
    const DnSplit split = split_dn(dn);
    // Without a parent part there is no container the new entry could move to, so the selection is
    // kept whatever its classes are.
    if (!split.has_parent)
        return std::nullopt;
    QString kind;
    // A person class wins over a group class in either order. With posixGroup before person, "eine
    // Gruppe" is overwritten by "ein Benutzer"; with person first, the group branch is barred
    // because kind is already filled.
    for (const QString& name : object_classes) {
        if (persons.contains(name.toLower()))
            kind = QStringLiteral("ein Benutzer");
        else if (kind.isEmpty() && groups.contains(name.toLower()))
            kind = QStringLiteral("eine Gruppe");
    }
    if (kind.isEmpty())
        return std::nullopt;
    return QStringLiteral("Ausgewählt war '%1', %2. Der neue Eintrag wird deshalb in dessen Container "
                          "erstellt; mit \"Ändern...\" wählen Sie einen anderen.")
        .arg(split.first_rdn, kind);
}

// Starts the read of the parent's object classes without holding up the dialog. m_proposal_pending
// stays true until the answer is applied, the user picks a parent, or create() fetches the classes
// itself. An empty parent DN has no entry to read, so nothing is started.
void AddEntryDialog::_propose_parent() {
    if (m_parent_dn.isEmpty())
        return;
    m_proposal_pending = true;
    auto* task = new BackgroundTask(this, BackgroundTask::Stopping::LetRunOut);
    // The job gets its own copy of the client pointer and of the DN, so the read touches no member
    // of the dialog. The result is posted instead of applied in the job, since _apply_proposal()
    // changes widgets.
    task->start([this, client = m_client, dn = m_parent_dn](const BackgroundTask::Job& job) {
        const QStringList classes = parent_classes(*client, dn);
        job.post([this, classes] { _apply_proposal(classes); });
    });
}

// Takes effect once: the first caller clears the flag, and a later one, be it the posted result or
// create(), returns at once. This keeps a late answer from moving the parent a second time, from
// the container to the container's own parent.
void AddEntryDialog::_apply_proposal(const QStringList& object_classes) {
    if (!m_proposal_pending)
        return;
    m_proposal_pending = false;
    const std::optional<QString> note = leaf_note(m_parent_dn, object_classes);
    if (!note)
        return;
    // The note is worked out before this line because leaf_note() needs the originally selected
    // DN, which _set_parent() overwrites.
    _set_parent(split_dn(m_parent_dn).parent_dn);
    m_parent_note->setText(*note);
    m_parent_note->show();
}

// Cancelling the picker changes nothing, so a proposal still under way may arrive and be applied
// afterwards. Accepting ends the proposal and hides its note, which would no longer describe the
// parent shown.
void AddEntryDialog::choose_parent() {
    DnPickerDialog picker(this, m_client, QStringLiteral("Erstellen in"),
                          QStringLiteral("Übergeordneter DN:"), m_parent_dn);
    if (prompts().run_dialog(picker) != QDialog::Accepted)
        return;
    // The user's choice stands, also against a proposal that arrives later.
    m_proposal_pending = false;
    m_parent_note->hide();
    _set_parent(picker.selected_dn());
}

// The one place where the parent changes after construction; it keeps m_parent_dn, the read-only
// field and the DN preview in step. Setting the member alone would create the entry somewhere
// other than the dialog shows.
void AddEntryDialog::_set_parent(const QString& dn) {
    m_parent_dn = dn;
    m_parent_field->setText(dn);
    _update_preview();
}

void AddEntryDialog::_build_ui() {
    auto* layout = new QVBoxLayout(this);
    auto* header = new QFrame(this);
    header->setFrameShape(QFrame::StyledPanel);
    auto* grid = new QGridLayout(header);
    grid->setContentsMargins(15, 10, 15, 10);
    auto* type_label = new QLabel(QStringLiteral("Eintragstyp:"), header);
    type_label->setStyleSheet(QStringLiteral("font-weight: bold;"));
    grid->addWidget(type_label, 0, 0);
    m_template_box = new QComboBox(header);
    m_template_box->setObjectName(QStringLiteral("template_box"));
    for (const Template& entry_template : OBJECT_CLASS_TEMPLATES)
        m_template_box->addItem(entry_template.name);
    grid->addWidget(m_template_box, 0, 1);
    grid->addWidget(new QLabel(QStringLiteral("Erstellen in:"), header), 1, 0);
    auto* parent_row = new QHBoxLayout;
    // Changed through the picker only, which makes sure the parent exists.
    m_parent_field = new QLineEdit(m_parent_dn, header);
    m_parent_field->setObjectName(QStringLiteral("parent_field"));
    m_parent_field->setReadOnly(true);
    m_parent_field->setStyleSheet(QStringLiteral("background-color: #f5f5f5; color: #333333;"));
    parent_row->addWidget(m_parent_field, 1);
    auto* choose = new QPushButton(QStringLiteral("Ändern..."), header);
    choose->setObjectName(QStringLiteral("choose_parent"));
    connect(choose, &QPushButton::clicked, this, &AddEntryDialog::choose_parent);
    parent_row->addWidget(choose);
    grid->addLayout(parent_row, 1, 1);
    m_parent_note = new QLabel(header);
    m_parent_note->setObjectName(QStringLiteral("parent_note"));
    // The note quotes part of a DN. With QLabel's automatic format detection, a value with angle
    // brackets could be taken for markup and displayed wrongly.
    m_parent_note->setTextFormat(Qt::PlainText);
    m_parent_note->setWordWrap(true);
    m_parent_note->setStyleSheet(QStringLiteral("color: #b9770e; font-style: italic;"));
    m_parent_note->hide();
    grid->addWidget(m_parent_note, 2, 1);
    grid->addWidget(new QLabel(QStringLiteral("Neuer DN:"), header), 3, 0);
    m_preview = new QLabel(header);
    m_preview->setObjectName(QStringLiteral("dn_preview"));
    // Plain text is needed here: the preview for an empty value contains "<Wert eingeben>", which
    // must appear literally and not be read as a tag.
    m_preview->setTextFormat(Qt::PlainText);
    m_preview->setStyleSheet(QStringLiteral("font-weight: bold; color: #0066cc;"));
    grid->addWidget(m_preview, 3, 1);
    grid->setColumnStretch(1, 1);
    layout->addWidget(header);

    m_tabs = new QTabWidget(this);
    m_tabs->setObjectName(QStringLiteral("tabs"));
    layout->addWidget(m_tabs, 1);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    auto* create_button = new QPushButton(QStringLiteral("✓ Erstellen"), this);
    create_button->setObjectName(QStringLiteral("create_button"));
    create_button->setDefault(true);
    connect(create_button, &QPushButton::clicked, this, [this] { create(); });
    buttons->addWidget(create_button);
    auto* cancel_button = new QPushButton(QStringLiteral("Abbrechen"), this);
    cancel_button->setObjectName(QStringLiteral("cancel_button"));
    connect(cancel_button, &QPushButton::clicked, this, &QDialog::reject);
    buttons->addWidget(cancel_button);
    layout->addLayout(buttons);

    // Connected only after the box is filled. The first addItem() makes that item current and
    // emits currentTextChanged, which would run apply_template() while m_tabs and m_ids are not
    // yet created.
    connect(m_template_box, &QComboBox::currentTextChanged, this, &AddEntryDialog::apply_template);
}

// Switches the form to the named template and builds all fields anew; input typed under the former
// template is dropped. It is reached from the template box and also directly by name, as in the
// constructor. An unknown name leaves the current form untouched.
void AddEntryDialog::apply_template(const QString& name) {
    const auto found =
        std::find_if(OBJECT_CLASS_TEMPLATES.begin(), OBJECT_CLASS_TEMPLATES.end(),
                     [&name](const Template& entry_template) { return entry_template.name == name; });
    if (found == OBJECT_CLASS_TEMPLATES.end())
        return;
    // Set before any field is built, because _make_field() compares each attribute with
    // m_template.rdn_attribute to mark the naming field and connect it to the preview.
    m_template = *found;
    // After a direct call the box may still show another template. Its signals are blocked while
    // it is brought in line, or the change would call this method again and build the form twice.
    if (m_template_box->currentText() != name) {
        const QSignalBlocker blocker(m_template_box);
        m_template_box->setCurrentText(name);
    }
    // The lists and pointers refer to widgets on the pages deleted below, so they are emptied
    // first. The password pointers stay null when the new template has no userPassword, and
    // generate_password() and create() test for that.
    m_fields.clear();
    m_members.clear();
    m_password = nullptr;
    m_password_confirm = nullptr;
    m_show_password = nullptr;
    m_meter = nullptr;
    m_strength_label = nullptr;
    // removeTab() only takes the page out of the tab widget and does not delete it, hence the
    // explicit delete. The remaining tabs move up, so index 0 is right on every pass.
    while (m_tabs->count() > 0) {
        QWidget* page = m_tabs->widget(0);
        m_tabs->removeTab(0);
        delete page;
    }
    for (const TemplateTab& tab : std::as_const(m_template.tabs)) {
        auto* scroll = new QScrollArea;
        scroll->setWidgetResizable(true);
        scroll->setFrameShape(QFrame::NoFrame);
        auto* page = new QWidget;
        auto* form = new QFormLayout(page);
        form->setSpacing(12);
        form->setContentsMargins(20, 20, 20, 20);
        // Appends the Field first and lets _make_field() fill in its kind and widget through the
        // reference. That reference holds only until the next append to m_fields, so _make_field()
        // must not add fields itself. A required attribute reads "Nachname *", an optional one
        // "Nachname:".
        const auto add = [&](const QString& attribute, bool required) {
            m_fields.append(Field{attribute, required});
            Field& field = m_fields.last();
            auto* label = new QLabel(required ? readable_name(attribute) + QStringLiteral(" *")
                                              : readable_name(attribute) + QLatin1Char(':'),
                                     page);
            if (required)
                label->setStyleSheet(QStringLiteral("font-weight: bold;"));
            label->setToolTip(QStringLiteral("LDAP-Attribut: %1").arg(attribute));
            form->addRow(label, _make_field(field, page));
        };
        for (const QString& attribute : tab.required)
            add(attribute, true);
        for (const QString& attribute : tab.optional)
            add(attribute, false);
        form->addRow(new QLabel(QString(), page));
        scroll->setWidget(page);
        m_tabs->addTab(scroll, TAB_ICONS.value(tab.name, QStringLiteral("📋")) + QLatin1Char(' ') + tab.name);
    }
    // Collected after all tabs are built. The cast relies on _make_field() creating a QSpinBox for
    // the kind Number. Templates without uidNumber or gidNumber pass an empty hash.
    QHash<QString, QSpinBox*> id_boxes;
    for (const Field& field : std::as_const(m_fields))
        if (field.kind == Field::Number)
            id_boxes.insert(field.attribute, static_cast<QSpinBox*>(field.widget));
    m_ids->fill(m_client->base_dn(), id_boxes);
    // Both proposals are set up after the loop over the tabs, since source and target can sit on
    // different tabs: uid is under Basisdaten, homeDirectory under POSIX. Typing "max" as uid
    // gives "/home/max", and clearing it empties the proposal again. Templates without these
    // targets are skipped inside _follow().
    _follow(QStringLiteral("homeDirectory"), {QStringLiteral("uid")}, [this] {
        const QString uid = _line_text(QStringLiteral("uid"));
        return uid.isEmpty() ? QString() : QStringLiteral("/home/") + uid;
    });
    _follow(QStringLiteral("gecos"),
            {QStringLiteral("cn"), QStringLiteral("givenName"), QStringLiteral("sn")}, [this] {
                // The common name has priority; given name and surname are joined only while it is
                // empty. With cn empty, "Max" and "Mustermann" give "Max Mustermann" as input for
                // gecos_text().
                QString name = _line_text(QStringLiteral("cn"));
                if (name.isEmpty())
                    name = _line_text(QStringLiteral("givenName")) + QLatin1Char(' ') +
                           _line_text(QStringLiteral("sn"));
                return entry_rules::gecos_text(name);
            });
    _update_preview();
}

// Null both for an attribute the template lacks and for one shown in another kind of widget, so
// callers can ask for any attribute without knowing the template.
QLineEdit* AddEntryDialog::_line(const QString& attribute) const {
    const Field* field = _field(attribute);
    return field && field->kind == Field::Line ? static_cast<QLineEdit*>(field->widget) : nullptr;
}

QString AddEntryDialog::_line_text(const QString& attribute) const {
    const QLineEdit* line = _line(attribute);
    return line ? line->text().trimmed() : QString();
}

// Keeps a target field filled from its sources until the user edits the target. Missing sources
// are passed over, and a missing target makes the call do nothing. The target is the context
// object of the connections, so they end with it when the template changes.
void AddEntryDialog::_follow(const QString& target, const QStringList& sources,
                             const std::function<QString()>& proposal) {
    QLineEdit* field = _line(target);
    if (!field)
        return;
    // Typed by the user: the field keeps what was typed.
    auto following = std::make_shared<bool>(true);
    connect(field, &QLineEdit::textEdited, field, [following] { *following = false; });
    for (const QString& source : sources)
        if (QLineEdit* line = _line(source))
            connect(line, &QLineEdit::textChanged, field, [field, following, proposal] {
                if (*following)
                    field->setText(proposal());
            });
}

// Chooses the input widget by attribute name and records it in the Field. The returned widget goes
// into the form row and may be a wrapper, while field.widget is the one field_value() casts
// according to field.kind. A new kind therefore needs a matching branch in both methods.
QWidget* AddEntryDialog::_make_field(Field& field, QWidget* parent) {
    const QString& attribute = field.attribute;
    const QString object_name = QStringLiteral("field_%1").arg(attribute);
    if (attribute == QLatin1String("userPassword")) {
        field.kind = Field::Password;
        return _make_password_field(field, parent);
    }
    if (attribute == QLatin1String("uidNumber") || attribute == QLatin1String("gidNumber")) {
        field.kind = Field::Number;
        auto* box = new QSpinBox(parent);
        // Unix identities go beyond 65535; the next free number must fit.
        box->setRange(0, std::numeric_limits<int>::max());
        box->setObjectName(object_name);
        field.widget = box;
        return box;
    }
    if (attribute == QLatin1String("description")) {
        field.kind = Field::Text;
        auto* box = new QPlainTextEdit(parent);
        box->setMaximumHeight(60);
        // A field this small reads as one line: Tab goes on to the next field.
        box->setTabChangesFocus(true);
        box->setPlaceholderText(QStringLiteral("Beschreibung eingeben..."));
        box->setObjectName(object_name);
        field.widget = box;
        return box;
    }
    if (attribute == QLatin1String("member") || attribute == QLatin1String("memberUid")) {
        field.kind = Field::Members;
        auto* box = new QWidget(parent);
        box->setObjectName(object_name);
        auto* column = new QVBoxLayout(box);
        column->setContentsMargins(0, 0, 0, 0);
        auto* label = new QLabel(QStringLiteral("Noch keine Mitglieder ausgewählt"), box);
        label->setObjectName(QStringLiteral("members_label_%1").arg(attribute));
        label->setTextFormat(Qt::PlainText);
        label->setStyleSheet(QStringLiteral("color: gray; font-style: italic;"));
        column->addWidget(label);
        auto* button = new QPushButton(QStringLiteral("👥 Mitglieder auswählen..."), box);
        button->setObjectName(QStringLiteral("pick_members_%1").arg(attribute));
        // The attribute is captured by value: the reference above points into m_fields, whose
        // elements move or vanish when fields are added or the template changes.
        connect(button, &QPushButton::clicked, this, [this, attribute] { pick_members(attribute); });
        column->addWidget(button);
        field.widget = box;
        field.members_label = label;
        m_members.remove(attribute);
        return box;
    }
    if (attribute == QLatin1String("loginShell")) {
        field.kind = Field::Shell;
        auto* box = new QComboBox(parent);
        box->setEditable(true);
        box->addItems(SHELLS);
        box->setCurrentIndex(0);
        box->setObjectName(object_name);
        field.widget = box;
        return box;
    }
    field.kind = Field::Line;
    auto* line = new QLineEdit(parent);
    line->setObjectName(object_name);
    line->setPlaceholderText(PLACEHOLDERS.value(attribute));
    if (attribute == m_template.rdn_attribute) {
        line->setStyleSheet(QStringLiteral("border: 2px solid #0066cc;"));
        line->setPlaceholderText(RDN_PLACEHOLDER);
        connect(line, &QLineEdit::textChanged, this, &AddEntryDialog::_update_preview);
    }
    // The line edit itself is stored, also for manager and owner, where the form receives the
    // surrounding row. Storing the row would break the QLineEdit casts for the kind Line.
    field.widget = line;
    if (attribute != QLatin1String("manager") && attribute != QLatin1String("owner"))
        return line;
    // DN-valued: chosen from the directory, or typed.
    auto* row = new QWidget(parent);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(line, 1);
    auto* pick = new QPushButton(QStringLiteral("Auswählen..."), row);
    pick->setObjectName(QStringLiteral("pick_%1").arg(attribute));
    connect(pick, &QPushButton::clicked, this, [this, attribute, line] {
        pick_dn_into(*line, m_client, readable_name(attribute) + QLatin1Char(':'));
    });
    layout->addWidget(pick);
    return row;
}

// Builds the password input, its confirmation, the strength display and the generator button as
// one form row. Only the first line edit is recorded in the Field; the confirmation is reached
// through m_password_confirm and serves the comparison in create(), so it is never sent.
QWidget* AddEntryDialog::_make_password_field(Field& field, QWidget* parent) {
    auto* box = new QWidget(parent);
    auto* column = new QVBoxLayout(box);
    column->setContentsMargins(0, 0, 0, 0);
    auto* row = new QHBoxLayout;
    m_password = new QLineEdit(box);
    m_password->setObjectName(QStringLiteral("field_userPassword"));
    m_password->setEchoMode(QLineEdit::Password);
    m_password->setPlaceholderText(QStringLiteral("Passwort eingeben..."));
    row->addWidget(m_password);
    m_show_password = new QPushButton(QStringLiteral("👁"), box);
    m_show_password->setObjectName(QStringLiteral("show_password"));
    m_show_password->setCheckable(true);
    m_show_password->setFixedWidth(32);
    m_show_password->setToolTip(QStringLiteral("Passwort anzeigen/verbergen"));
    // One switch controls both inputs, so they are shown or hidden together. generate_password()
    // reveals its result through this same handler.
    connect(m_show_password, &QPushButton::toggled, this, [this](bool shown) {
        for (QLineEdit* field : {m_password, m_password_confirm})
            if (field)
                field->setEchoMode(shown ? QLineEdit::Normal : QLineEdit::Password);
    });
    row->addWidget(m_show_password);
    column->addLayout(row);
    // Asked twice: a typing error would lock the new user out.
    m_password_confirm = new QLineEdit(box);
    m_password_confirm->setObjectName(QStringLiteral("field_userPassword_confirm"));
    m_password_confirm->setEchoMode(QLineEdit::Password);
    m_password_confirm->setPlaceholderText(QStringLiteral("Passwort bestätigen..."));
    m_password_confirm->setToolTip(QStringLiteral("Passwort bestätigen"));
    column->addWidget(m_password_confirm);
    auto* strength_row = new QHBoxLayout;
    m_meter = new PasswordStrengthMeter(box);
    m_meter->setFixedWidth(100);
    strength_row->addWidget(m_meter);
    m_strength_label = new QLabel(QStringLiteral("Kein Passwort"), box);
    m_strength_label->setObjectName(QStringLiteral("strength_label"));
    m_strength_label->setStyleSheet(QStringLiteral("color: #7f8c8d; font-size: 10px;"));
    strength_row->addWidget(m_strength_label);
    strength_row->addStretch();
    auto* generate = new QPushButton(QStringLiteral("🎲 Generieren"), box);
    generate->setObjectName(QStringLiteral("generate_password"));
    generate->setToolTip(QStringLiteral("Sicheres Passwort generieren"));
    connect(generate, &QPushButton::clicked, this, &AddEntryDialog::generate_password);
    strength_row->addWidget(generate);
    column->addLayout(strength_row);
    // Connected once the meter and its label exist, since _update_strength() writes to both
    // without a null test.
    connect(m_password, &QLineEdit::textChanged, this, &AddEntryDialog::_update_strength);
    field.widget = m_password;
    return box;
}

// Runs on each change of the password text. The lower bounds are inclusive: 60 to 79 reads "Stark"
// and 80 "Sehr stark". An empty input is tested first, so it says "Kein Passwort" and not "Sehr
// schwach".
void AddEntryDialog::_update_strength(const QString& password) {
    const int score = PasswordGenerator::calculate_strength(password).first;
    m_meter->set_strength(score);
    QString text;
    if (password.isEmpty())
        text = QStringLiteral("Kein Passwort");
    else if (score >= 80)
        text = QStringLiteral("Sehr stark");
    else if (score >= 60)
        text = QStringLiteral("Stark");
    else if (score >= 40)
        text = QStringLiteral("Mittel");
    else if (score >= 20)
        text = QStringLiteral("Schwach");
    else
        text = QStringLiteral("Sehr schwach");
    m_strength_label->setText(text);
}

// Fills both inputs with the same password so that the comparison in create() passes, and shows it
// so the user can note it down: what is sent later is a hash, from which it cannot be read back.
// The strength display follows through textChanged. Without a password field in the template
// nothing happens.
void AddEntryDialog::generate_password() {
    if (!m_password)
        return;
    const QString password = PasswordGenerator::generate(16, true, true, true, true);
    m_password->setText(password);
    m_password_confirm->setText(password);
    m_show_password->setChecked(true);
}

void AddEntryDialog::pick_members(const QString& attribute) {
    MemberPickerDialog picker(this, m_client, QStringLiteral("Mitglieder auswählen"));
    if (prompts().run_dialog(picker) != QDialog::Accepted)
        return;
    // Accepting the picker with nobody selected keeps the members chosen before instead of
    // clearing them.
    const QList<MemberPickerDialog::User> users = picker.selected_users();
    if (!users.isEmpty())
        set_members(attribute, users);
}

// Replaces the members of the attribute; earlier choices are not merged in. The values to be sent
// come from member_values() and are kept in m_members, while the label is only a display and is
// never read back.
void AddEntryDialog::set_members(const QString& attribute, const QList<MemberPickerDialog::User>& users) {
    const Field* field = _field(attribute);
    if (!field || field->kind != Field::Members)
        return;
    const QStringList values = MemberPickerDialog::member_values(this, users, attribute);
    m_members[attribute] = values;
    const bool by_uid = attribute == QLatin1String("memberUid");
    QStringList lines;
    // For memberUid, users without a uid are left out of the list. Of two users with the uids
    // "max" and "", the label shows just "• max"; for member both appear under their display
    // names.
    for (const MemberPickerDialog::User& user : users)
        if (!by_uid || !user.uid.isEmpty())
            lines.append(QStringLiteral("• %1").arg(by_uid ? user.uid : user.display));
    if (lines.isEmpty()) {
        field->members_label->setText(QStringLiteral("Noch keine Mitglieder ausgewählt"));
        field->members_label->setStyleSheet(QStringLiteral("color: gray; font-style: italic;"));
    } else {
        field->members_label->setText(lines.join(QLatin1Char('\n')));
        field->members_label->setStyleSheet(QString());
    }
}

// The pointer leads into m_fields and is valid until apply_template() clears the list, so it
// should not be kept across a template change. Attribute names are compared with regard to case.
const AddEntryDialog::Field* AddEntryDialog::_field(const QString& attribute) const {
    for (const Field& field : m_fields)
        if (field.attribute == attribute)
            return &field;
    return nullptr;
}

QWidget* AddEntryDialog::field_widget(const QString& attribute) const {
    const Field* field = _field(attribute);
    return field ? field->widget : nullptr;
}

// Returns the values of a field in the form in which they are sent, or an empty list when there is
// nothing to send or the attribute is not in the form. Texts are trimmed, so a field holding only
// blanks counts as empty.
LdapValues AddEntryDialog::field_value(const QString& attribute) const {
    const Field* field = _field(attribute);
    if (!field)
        return {};
    QString text;
    switch (field->kind) {
    case Field::Members: {
        // The widget of a member field is just a label and a button, so the values come from
        // m_members; before any choice the list is empty.
        LdapValues values;
        for (const QString& member : m_members.value(attribute))
            values.append(LdapValue(member));
        return values;
    }
    case Field::Line:
        text = static_cast<QLineEdit*>(field->widget)->text().trimmed();
        break;
    case Field::Number:
        // A spin box has a number at all times, so this never comes back empty and the check for
        // required fields in create() cannot stop at it.
        return {LdapValue(QString::number(static_cast<QSpinBox*>(field->widget)->value()))};
    case Field::Shell:
        text = static_cast<QComboBox*>(field->widget)->currentText().trimmed();
        break;
    case Field::Text:
        text = static_cast<QPlainTextEdit*>(field->widget)->toPlainText().trimmed();
        break;
    case Field::Password:
        text = static_cast<QLineEdit*>(field->widget)->text().trimmed();
        // An empty password is not hashed, because the hash would be a non-empty text and the
        // entry would get a password nobody entered. {SSHA} is salted, so two calls for the same
        // input give different texts; compare the inputs, not the results.
        if (!text.isEmpty())
            text = PasswordHasher::hash_password(text, QStringLiteral("{SSHA}"));
        break;
    }
    if (text.isEmpty())
        return {};
    return {LdapValue(text)};
}

// Empty when the template's naming attribute has no plain line field. The text is unescaped:
// new_dn() escapes it for the DN, while new_attributes() needs it as typed.
QString AddEntryDialog::_rdn_text() const {
    const Field* field = _field(m_template.rdn_attribute);
    if (!field || field->kind != Field::Line)
        return {};
    return static_cast<QLineEdit*>(field->widget)->text().trimmed();
}

namespace {
QString join_dn(const QString& rdn, const QString& parent_dn) {
    // An empty parent adds no comma, as a DN ending in one would be malformed.
    return parent_dn.isEmpty() ? rdn : rdn + QLatin1Char(',') + parent_dn;
}
} // namespace

// While the value is empty a marker takes its place, for instance "uid=<Wert
// eingeben>,ou=people,dc=example". It is for display only; create() takes its DN from new_dn(),
// after checking that a value is there.
QString AddEntryDialog::dn_preview() const {
    const QString value = _rdn_text();
    if (value.isEmpty())
        return join_dn(m_template.rdn_attribute + QStringLiteral("=<Wert eingeben>"), m_parent_dn);
    return new_dn();
}

QString AddEntryDialog::new_dn() const {
    // The value goes into the DN escaped, so that "a+uid=admin" or "Smith, John" stay one value.
    return join_dn(m_template.rdn_attribute + QLatin1Char('=') + escape_rdn_value(_rdn_text()), m_parent_dn);
}

void AddEntryDialog::_update_preview() {
    m_preview->setText(dn_preview());
}

// Collects what is sent with the add request: the object classes, the naming value and every other
// field that has a value. Empty fields are left out, because LDAP does not accept an attribute
// without values in an add. A filled password is hashed anew on each call.
AttributeMap AddEntryDialog::new_attributes() const {
    AttributeMap attributes;
    LdapValues classes;
    for (const QString& name : m_template.object_classes)
        classes.append(LdapValue(name));
    attributes.insert(QStringLiteral("objectClass"), classes);
    // The naming attribute has to be in the entry with the same value as in the DN. It goes in
    // unescaped: for "Smith, John" the attribute holds exactly that text, while the comma is
    // escaped in the DN alone. The loop below skips the field so that it is not inserted twice.
    const QString rdn_value = _rdn_text();
    if (!rdn_value.isEmpty())
        attributes.insert(m_template.rdn_attribute, {LdapValue(rdn_value)});
    for (const Field& field : m_fields) {
        if (field.attribute == m_template.rdn_attribute)
            continue;
        LdapValues values = field_value(field.attribute);
        if (!values.isEmpty())
            attributes.insert(field.attribute, std::move(values));
    }
    return attributes;
}

// Returns true only after the server has accepted the entry. The checks that need just the form
// come first, so an incomplete form is reported before anything is waited for or sent.
bool AddEntryDialog::create() {
    // Tested apart from the required fields, since a template may list its naming attribute as
    // optional: inetOrgPerson does so with uid, yet without it there would be no DN.
    if (_rdn_text().isEmpty()) {
        prompts().warning(
            this, QStringLiteral("Validierungsfehler"),
            QStringLiteral("Bitte geben Sie einen Wert für '%1' ein.\nDieser Wert wird für den DN verwendet.")
                .arg(readable_name(m_template.rdn_attribute)));
        return false;
    }
    for (const Field& field : std::as_const(m_fields)) {
        if (!field.required || field.attribute == m_template.rdn_attribute)
            continue;
        // The password is only checked for presence here; hashing waits for the add.
        const bool empty = field.kind == Field::Password
                               ? static_cast<QLineEdit*>(field.widget)->text().trimmed().isEmpty()
                               : field_value(field.attribute).isEmpty();
        if (empty) {
            prompts().warning(this, QStringLiteral("Validierungsfehler"),
                              QStringLiteral("Das Pflichtfeld '%1' darf nicht leer sein.")
                                  .arg(readable_name(field.attribute)));
            return false;
        }
    }
    // Both sides are trimmed because field_value() also trims before hashing. Two empty inputs are
    // equal, so an optional password may stay blank. m_password is null for templates without a
    // password field, and the confirmation exists whenever it does.
    if (m_password && m_password->text().trimmed() != m_password_confirm->text().trimmed()) {
        prompts().warning(this, QStringLiteral("Validierungsfehler"),
                          QStringLiteral("Die Passwörter stimmen nicht überein."));
        m_password_confirm->setFocus();
        return false;
    }
    // A false result ends the attempt before the number fields are read into the attributes; the
    // dialog stays open.
    if (!m_ids->settle(*m_busy))
        return false;
    if (m_proposal_pending) {
        // The parent's object classes have not come yet: read them now, and when the parent
        // changes, let the user see where the entry goes before creating it.
        const std::optional<QStringList> classes =
            m_busy->call(QStringLiteral("Lese Eintrag..."),
                         [client = m_client, dn = m_parent_dn](const BackgroundTask::Job&) {
                             return parent_classes(*client, dn);
                         });
        if (!classes)
            return false;
        const QString before = m_parent_dn;
        _apply_proposal(*classes);
        // The next click gets past this point, because _apply_proposal() has cleared the flag and
        // the new parent counts as seen.
        if (m_parent_dn != before)
            return false;
    }
    // Taken only now, since the parent may have changed and the numbers may have been settled
    // above. The job works on these copies and reads no widgets, and the log shows the same data
    // that is sent.
    const QString dn = new_dn();
    const AttributeMap attributes = new_attributes();
    qCInfo(lc_add_entry_dialog).noquote() << QStringLiteral("Erstelle neuen Eintrag: %1").arg(dn);
    qCDebug(lc_add_entry_dialog).noquote()
        << QStringLiteral("Attribute: %1").arg(attributes_for_log(attributes));
    // A failure can arrive in two ways: as a result whose ok() is false, with the server's
    // description and message, or as an exception. Both are reported and leave the dialog open, so
    // the user can correct the input and try again.
    try {
        const std::optional<LdapResult> result =
            m_busy->call(QStringLiteral("Erstelle Eintrag..."),
                         [client = m_client, dn, attributes](const BackgroundTask::Job&) {
                             return client->add_entry(dn, attributes);
                         });
        // Cancelled: the server may still create it; the dialog stays open.
        if (!result)
            return false;
        if (!result->ok()) {
            prompts().critical(this, QStringLiteral("Fehler"),
                               QStringLiteral("Fehler beim Erstellen des Eintrags:\n\n%1\n%2")
                                   .arg(result->description.isEmpty() ? QStringLiteral("Unbekannter Fehler")
                                                                      : result->description,
                                        result->message));
            return false;
        }
    } catch (const std::exception& error) {
        const QString text = QString::fromUtf8(error.what());
        qCCritical(lc_add_entry_dialog).noquote()
            << QStringLiteral("Fehler beim Erstellen des Eintrags: %1").arg(text);
        prompts().critical(this, QStringLiteral("Fehler"),
                           QStringLiteral("Fehler beim Erstellen des Eintrags:\n\n%1").arg(text));
        return false;
    }
    // Set only on success and before accept(), so that the DN is in place by the time the dialog
    // reports that it was accepted.
    m_created_dn = dn;
    prompts().information(this, QStringLiteral("Erfolg"),
                          QStringLiteral("Eintrag erfolgreich erstellt!\n\n%1").arg(dn));
    accept();
    return true;
}
