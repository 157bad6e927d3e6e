#include "ui/edit_entry_dialog.h"

#include "ldap/client.h"
#include "ldap/dn.h"
#include "ui/busy_wait.h"
#include "ui/password_dialog.h"
#include "ui/prompts.h"
#include "ui/value_views.h"

#include <QComboBox>
#include <QFile>
#include <QFormLayout>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QLoggingCategory>
#include <QPushButton>
#include <QScrollArea>
#include <QStringDecoder>
#include <QTabWidget>
#include <QVBoxLayout>

#include <algorithm>

namespace {

Q_LOGGING_CATEGORY(lc, "ui.edit_entry_dialog")

bool contains_ci(const QStringList& list, const QString& name) {
    return list.contains(name, Qt::CaseInsensitive);
}

// Values as the log shows them: ['a', 'b'], passwords as "***".
QString log_values(const QString& attribute, const LdapValues& values) {
    if (contains_ci(EditEntryDialog::PASSWORD_ATTRIBUTES, attribute))
        return QStringLiteral("***");
    QStringList parts;
    for (const LdapValue& value : values)
        parts.append(QLatin1Char('\'') + EditEntryDialog::format_value(value) + QLatin1Char('\''));
    return QLatin1Char('[') + parts.join(QStringLiteral(", ")) + QLatin1Char(']');
}

// What a member line shows: the first RDN's value of a DN, else the whole value.
QString member_display(const QString& value) {
    if (value.contains(QLatin1Char('=')) && value.contains(QLatin1Char(',')))
        return first_rdn_value(value);
    return value;
}

QPushButton* small_button(const QString& text, const QString& tooltip, QWidget* parent) {
    auto* button = new QPushButton(text, parent);
    button->setFixedSize(24, 24);
    button->setToolTip(tooltip);
    return button;
}

} // namespace

const QList<QPair<QString, QString>> EditEntryDialog::TAB_CONFIG = {
    {QStringLiteral("Basisdaten"), QStringLiteral("👤")},
    {QStringLiteral("Kontakt"), QStringLiteral("📧")},
    {QStringLiteral("Organisation"), QStringLiteral("🏢")},
    {QStringLiteral("Mitglieder"), QStringLiteral("👥")},
    {QStringLiteral("Mitgliedschaft"), QStringLiteral("👥")},
    {QStringLiteral("Konto"), QStringLiteral("🔐")},
    {QStringLiteral("POSIX"), QStringLiteral("🐧")},
    {QStringLiteral("Samba"), QStringLiteral("💻")},
    {QStringLiteral("System"), QStringLiteral("⚙️")},
    {QStringLiteral("Sonstige"), QStringLiteral("📋")},
};

const QList<QPair<QString, QStringList>> EditEntryDialog::CATEGORY_MAPPING = {
    {QStringLiteral("Basisdaten"),
     {"cn", "sn", "givenName", "displayName", "uid", "name", "title", "description", "employeeNumber",
      "employeeType"}},
    {QStringLiteral("Organisation"),
     {"o", "ou", "departmentNumber", "manager", "l", "st", "c", "street", "postalCode", "postalAddress"}},
    {QStringLiteral("Kontakt"),
     {"mail", "mailAlternateAddress", "mailForwardingAddress", "telephoneNumber", "mobile", "homePhone",
      "facsimileTelephoneNumber"}},
    {QStringLiteral("Mitgliedschaft"), {"memberOf"}},
    {QStringLiteral("Mitglieder"), {"member", "uniqueMember", "memberUid", "owner"}},
    {QStringLiteral("Konto"),
     {"userPassword", "loginShell", "homeDirectory", "shadowLastChange", "shadowMax", "shadowWarning",
      "shadowExpire", "pwdAccountLockedTime", "nsAccountLock"}},
    {QStringLiteral("POSIX"), {"uidNumber", "gidNumber", "gecos"}},
    {QStringLiteral("Samba"),
     {"sambaSID", "sambaNTPassword", "sambaLMPassword", "sambaPwdLastSet", "sambaPwdMustChange"}},
    {QStringLiteral("System"),
     {"objectClass", "structuralObjectClass", "entryUUID", "createTimestamp", "modifyTimestamp",
      "creatorsName", "modifiersName", "entryCSN"}},
};

const QHash<QString, QString> EditEntryDialog::READABLE_NAMES = {
    {"cn", "Name (CN)"},
    {"sn", "Nachname"},
    {"givenName", "Vorname"},
    {"displayName", "Anzeigename"},
    {"uid", "Benutzer-ID"},
    {"title", "Position"},
    {"description", "Beschreibung"},
    {"employeeNumber", "Personalnummer"},
    {"o", "Organisation"},
    {"ou", "Abteilung (OU)"},
    {"departmentNumber", "Abt.-Nr."},
    {"manager", "Vorgesetzter"},
    {"l", "Stadt"},
    {"st", "Bundesland"},
    {"c", "Land"},
    {"street", "Straße"},
    {"postalCode", "PLZ"},
    {"postalAddress", "Postanschrift"},
    {"mail", "E-Mail"},
    {"mailAlternateAddress", "Alt. E-Mail"},
    {"telephoneNumber", "Telefon"},
    {"mobile", "Mobiltelefon"},
    {"homePhone", "Privat"},
    {"memberOf", "Mitglied von"},
    {"member", "Mitglieder"},
    {"memberUid", "Mitglieder (UID)"},
    {"userPassword", "Passwort"},
    {"loginShell", "Shell"},
    {"homeDirectory", "Home-Verz."},
    {"uidNumber", "UID-Nummer"},
    {"gidNumber", "GID-Nummer"},
    {"objectClass", "Objektklassen"},
    {"createTimestamp", "Erstellt am"},
    {"modifyTimestamp", "Geändert am"},
};

const QStringList EditEntryDialog::READONLY_ATTRIBUTES = {
    "objectClass",
    "entryUUID",
    "createTimestamp",
    "modifyTimestamp",
    "creatorsName",
    "modifiersName",
    "entryCSN",
    "structuralObjectClass",
    "subschemaSubentry",
    "hasSubordinates",
    // Kept by the server from the groups' member lists: a removal here always fails.
    "memberOf",
};

const QStringList EditEntryDialog::PASSWORD_ATTRIBUTES = {"userPassword", "unicodePwd", "sambaNTPassword",
                                                          "sambaLMPassword", "pwdHistory"};

const QStringList EditEntryDialog::MEMBERSHIP_ATTRIBUTES = {"member", "uniqueMember", "memberOf",
                                                            "memberUid"};

const QStringList EditEntryDialog::ADDABLE_ATTRIBUTES = {
    "",        "description", "mail",           "telephoneNumber",
    "mobile",  "title",       "employeeNumber", "departmentNumber",
    "manager", "l",           "postalCode",     "street",
    "o",       "ou"};

QString EditEntryDialog::category_for(const QString& attribute) {
    for (const auto& [category, attributes] : CATEGORY_MAPPING)
        if (contains_ci(attributes, attribute))
            return category;
    return QStringLiteral("Sonstige");
}

QString EditEntryDialog::readable_name(const QString& attribute) {
    return READABLE_NAMES.value(attribute, attribute);
}

QString EditEntryDialog::format_value(const LdapValue& value) {
    if (value.is_bytes()) {
        QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
        const QString text = decoder.decode(value.bytes());
        if (decoder.hasError())
            return QStringLiteral("<Binärdaten, %1 Bytes>").arg(value.bytes().size());
        return text;
    }
    return value.to_text();
}

bool EditEntryDialog::is_read_only(const QString& attribute) {
    return contains_ci(READONLY_ATTRIBUTES, attribute);
}

EditEntryDialog::EditEntryDialog(QWidget* parent, std::shared_ptr<LDAPClient> client,
                                 const EntryRecord& entry)
    : ResizableDialog(parent, 0.7, 0.8), m_client(std::move(client)), m_entry(entry) {
    setObjectName(QStringLiteral("edit_entry_dialog"));
    setWindowTitle(QStringLiteral("Eintrag bearbeiten"));
    setMinimumSize(800, 600);
    _build_ui();
    m_busy = new BusyWait(this);
}

void EditEntryDialog::_build_ui() {
    auto* layout = new QVBoxLayout(this);
    auto* dn_frame = new QFrame(this);
    dn_frame->setFrameShape(QFrame::StyledPanel);
    auto* dn_row = new QHBoxLayout(dn_frame);
    dn_row->setContentsMargins(10, 5, 10, 5);
    auto* dn_label = new QLabel(QStringLiteral("DN:"), dn_frame);
    dn_label->setStyleSheet(QStringLiteral("font-weight: bold;"));
    dn_row->addWidget(dn_label);
    auto* dn_edit = new QLineEdit(m_entry.dn, dn_frame);
    dn_edit->setObjectName(QStringLiteral("dn_field"));
    dn_edit->setReadOnly(true);
    dn_edit->setStyleSheet(QStringLiteral("background-color: #f5f5f5; color: #333333;"));
    dn_row->addWidget(dn_edit, 1);
    layout->addWidget(dn_frame);

    m_tabs = new QTabWidget(this);
    m_tabs->setObjectName(QStringLiteral("tabs"));
    const QHash<QString, QList<AttributeMap::Item>> categories = m_entry.attributes.grouped(category_for);
    for (const auto& [category, icon] : TAB_CONFIG) {
        const QList<AttributeMap::Item> items = categories.value(category);
        if (items.isEmpty())
            continue;
        m_tabs->addTab(_create_tab(items), icon + QLatin1Char(' ') + category);
    }
    m_tabs->addTab(_create_add_tab(), QStringLiteral("➕ Hinzufügen"));
    layout->addWidget(m_tabs, 1);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    auto* save_button = new QPushButton(QStringLiteral("💾 Speichern"), this);
    save_button->setObjectName(QStringLiteral("save_button"));
    save_button->setDefault(true);
    connect(save_button, &QPushButton::clicked, this, [this] { save(); });
    buttons->addWidget(save_button);
    auto* cancel_button = new QPushButton(QStringLiteral("Abbrechen"), this);
    cancel_button->setObjectName(QStringLiteral("cancel_button"));
    connect(cancel_button, &QPushButton::clicked, this, &QDialog::reject);
    buttons->addWidget(cancel_button);
    layout->addLayout(buttons);
}

QWidget* EditEntryDialog::_create_tab(const QList<AttributeMap::Item>& items) {
    auto* scroll = new QScrollArea;
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    auto* page = new QWidget;
    auto* form = new QFormLayout(page);
    form->setSpacing(8);
    form->setContentsMargins(15, 15, 15, 15);
    for (const AttributeMap::Item& item : items)
        _add_row(form, item.first, item.second);
    form->addRow(new QLabel(QString(), page));
    scroll->setWidget(page);
    return scroll;
}

void EditEntryDialog::_add_row(QFormLayout* form, const QString& attribute, const LdapValues& values) {
    auto* label = new QLabel(readable_name(attribute) + QLatin1Char(':'));
    label->setToolTip(QStringLiteral("LDAP-Attribut: %1").arg(attribute));
    if (is_read_only(attribute))
        label->setStyleSheet(QStringLiteral("color: gray;"));
    QWidget* widget = nullptr;
    if (contains_ci(PASSWORD_ATTRIBUTES, attribute)) {
        widget = _password_row(attribute, values);
    } else if (contains_ci(MEMBERSHIP_ATTRIBUTES, attribute)) {
        widget = _membership_row(attribute, values);
    } else if (attribute.compare(QLatin1String("objectClass"), Qt::CaseInsensitive) == 0) {
        widget = new QWidget;
        auto* column = new QVBoxLayout(widget);
        column->setContentsMargins(0, 0, 0, 0);
        QStringList classes;
        for (const LdapValue& value : values)
            classes.append(value.to_text());
        std::sort(classes.begin(), classes.end(),
                  [](const QString& a, const QString& b) { return a.compare(b, Qt::CaseInsensitive) < 0; });
        for (const QString& name : classes) {
            auto* line = new QLabel(QStringLiteral("• %1").arg(name), widget);
            line->setStyleSheet(QStringLiteral("color: gray;"));
            column->addWidget(line);
        }
    } else {
        widget = _values_row(attribute, values);
    }
    widget->setObjectName(QStringLiteral("row_%1").arg(attribute));
    form->addRow(label, widget);
}

QWidget* EditEntryDialog::_password_row(const QString& attribute, const LdapValues& values) {
    auto* widget = new QWidget;
    auto* row = new QHBoxLayout(widget);
    row->setContentsMargins(0, 0, 0, 0);
    const bool set = !values.isEmpty() && !values.first().to_bytes().isEmpty();
    auto* status =
        new QLabel(set ? QStringLiteral("●●●●●●●● (gesetzt)") : QStringLiteral("(nicht gesetzt)"), widget);
    status->setStyleSheet(set ? QStringLiteral("color: green;") : QStringLiteral("color: red;"));
    row->addWidget(status);
    // The password dialog makes userPassword hashes; other password attributes (NT hashes,
    // the server's password history) have formats of their own and are not changed here.
    if (attribute.compare(QLatin1String("userPassword"), Qt::CaseInsensitive) == 0) {
        auto* button = new QPushButton(QStringLiteral("Ändern..."), widget);
        button->setObjectName(QStringLiteral("change_password_%1").arg(attribute));
        button->setFixedWidth(100);
        connect(button, &QPushButton::clicked, this, [this, attribute] { change_password(attribute); });
        row->addWidget(button);
    }
    row->addStretch();
    return widget;
}

QWidget* EditEntryDialog::_membership_row(const QString& attribute, const LdapValues& values) {
    auto* widget = new QWidget;
    auto* column = new QVBoxLayout(widget);
    column->setContentsMargins(0, 0, 0, 0);
    const bool editable = !is_read_only(attribute);
    if (values.size() > value_views::LIST_THRESHOLD) {
        // Large groups: one list row per member, painted on demand, and one remove button for the
        // chosen row.
        auto* list = new ValueListView(
            attribute, values,
            [](const LdapValue& value) {
                return QStringLiteral("• %1").arg(member_display(value.to_text()));
            },
            widget);
        list->setObjectName(QStringLiteral("members_%1").arg(attribute));
        column->addWidget(list);
        if (editable) {
            auto* remove = new QPushButton(QStringLiteral("✕ Entfernen"), widget);
            remove->setObjectName(QStringLiteral("remove_member_%1").arg(attribute));
            remove->setToolTip(QStringLiteral("Entfernen"));
            connect(remove, &QPushButton::clicked, this, [this, attribute, list] {
                const QModelIndex current = list->currentIndex();
                if (current.isValid())
                    remove_member(attribute, list->value_model()->value(current.row()));
            });
            column->addWidget(remove);
        }
    } else {
        for (int i = 0; i < values.size(); ++i) {
            const LdapValue value = values.at(i);
            auto* line = new QHBoxLayout;
            auto* label = new QLabel(QStringLiteral("• %1").arg(member_display(value.to_text())), widget);
            label->setToolTip(value.to_text());
            line->addWidget(label, 1);
            if (editable) {
                QPushButton* remove = small_button(QStringLiteral("✕"), QStringLiteral("Entfernen"), widget);
                remove->setObjectName(QStringLiteral("remove_%1_%2").arg(attribute).arg(i));
                connect(remove, &QPushButton::clicked, this,
                        [this, attribute, value] { remove_member(attribute, value); });
                line->addWidget(remove);
            }
            column->addLayout(line);
        }
    }
    if (editable) {
        auto* add = new QPushButton(QStringLiteral("+ Mitglied hinzufügen"), widget);
        add->setObjectName(QStringLiteral("add_member_%1").arg(attribute));
        connect(add, &QPushButton::clicked, this, [this, attribute] { pick_members(attribute); });
        column->addWidget(add);
    }
    return widget;
}

QWidget* EditEntryDialog::_values_row(const QString& attribute, const LdapValues& stored) {
    const LdapValues values = stored.isEmpty() ? LdapValues{LdapValue(QString())} : stored;
    const bool read_only = is_read_only(attribute);
    const bool several = values.size() > 1;
    bool binary = false;
    auto* widget = new QWidget;
    auto* column = new QVBoxLayout(widget);
    column->setContentsMargins(0, 0, 0, 0);
    for (int i = 0; i < values.size(); ++i) {
        const LdapValue value = values.at(i);
        auto* line = new QHBoxLayout;
        auto* field = new QLineEdit(format_value(value), widget);
        field->setObjectName(QStringLiteral("field_%1_%2").arg(attribute).arg(i));
        line->addWidget(field, 1);
        // Bytes are never edited as text: typing would store the text in place of the data.
        const bool fixed = read_only || value.is_bytes();
        binary = binary || value.is_bytes();
        if (fixed) {
            field->setReadOnly(true);
            field->setStyleSheet(QStringLiteral("background-color: #f0f0f0; color: gray;"));
        } else {
            connect(field, &QLineEdit::textEdited, this, [this, attribute, i](const QString& text) {
                _set_pending_value(attribute, i, LdapValue(text));
            });
        }
        if (!read_only && value.is_bytes()) {
            auto* replace = new QPushButton(QStringLiteral("Aus Datei ersetzen..."), widget);
            replace->setObjectName(QStringLiteral("replace_%1_%2").arg(attribute).arg(i));
            connect(replace, &QPushButton::clicked, this,
                    [this, attribute, i] { replace_binary_value(attribute, i); });
            line->addWidget(replace);
        }
        if (!read_only && (several || value.is_bytes())) {
            QPushButton* remove = small_button(QStringLiteral("✕"), QStringLiteral("Entfernen"), widget);
            remove->setObjectName(QStringLiteral("remove_%1_%2").arg(attribute).arg(i));
            connect(remove, &QPushButton::clicked, this,
                    [this, attribute, value] { remove_value(attribute, value); });
            line->addWidget(remove);
        }
        column->addLayout(line);
    }
    if (!read_only && (several || binary)) {
        auto* add = new QPushButton(QStringLiteral("+ Wert hinzufügen"), widget);
        add->setObjectName(QStringLiteral("add_value_%1").arg(attribute));
        connect(add, &QPushButton::clicked, this, [this, attribute] { add_value(attribute); });
        column->addWidget(add);
    }
    return widget;
}

QWidget* EditEntryDialog::_create_add_tab() {
    auto* page = new QWidget;
    auto* layout = new QVBoxLayout(page);
    layout->setContentsMargins(20, 20, 20, 20);
    auto* note = new QLabel(QStringLiteral("Hier können Sie neue Attribute zum Eintrag hinzufügen.\n"
                                           "Beachten Sie, dass nur Attribute hinzugefügt werden können,\n"
                                           "die vom Schema erlaubt sind."),
                            page);
    note->setStyleSheet(QStringLiteral("color: gray; font-style: italic;"));
    layout->addWidget(note);
    auto* form = new QFormLayout;
    form->setSpacing(10);
    m_new_attribute = new QComboBox(page);
    m_new_attribute->setObjectName(QStringLiteral("new_attribute"));
    m_new_attribute->setEditable(true);
    m_new_attribute->addItems(ADDABLE_ATTRIBUTES);
    form->addRow(QStringLiteral("Attribut:"), m_new_attribute);
    m_new_value = new QLineEdit(page);
    m_new_value->setObjectName(QStringLiteral("new_value"));
    m_new_value->setPlaceholderText(QStringLiteral("Wert eingeben..."));
    form->addRow(QStringLiteral("Wert:"), m_new_value);
    auto* add = new QPushButton(QStringLiteral("Attribut hinzufügen"), page);
    add->setObjectName(QStringLiteral("add_attribute_button"));
    connect(add, &QPushButton::clicked, this, &EditEntryDialog::add_attribute_from_tab);
    form->addRow(QString(), add);
    layout->addLayout(form);
    layout->addStretch();
    return page;
}

LdapValues EditEntryDialog::_original(const QString& attribute) const {
    const LdapValues values = m_entry.attributes.value(attribute);
    return values.isEmpty() ? LdapValues{LdapValue(QString())} : values;
}

void EditEntryDialog::_set_pending_value(const QString& attribute, int index, const LdapValue& value) {
    auto found =
        std::find_if(m_replacements.begin(), m_replacements.end(),
                     [&attribute](const Pending& pending) { return pending.attribute == attribute; });
    if (found == m_replacements.end()) {
        // The list starts from the stored values, so the other values (bytes too) stay as they are.
        m_replacements.append(Pending{attribute, _original(attribute)});
        found = std::prev(m_replacements.end());
    }
    if (index >= 0 && index < found->values.size())
        found->values[index] = value;
}

void EditEntryDialog::_append_addition(const QString& attribute, const LdapValue& value) {
    auto found = std::find_if(m_additions.begin(), m_additions.end(), [&attribute](const Pending& pending) {
        return pending.attribute == attribute;
    });
    if (found == m_additions.end())
        m_additions.append(Pending{attribute, {value}});
    else
        found->values.append(value);
}

bool EditEntryDialog::_append_removal(const QString& attribute, const LdapValue& value) {
    for (const Removal& removal : std::as_const(m_removals))
        if (removal.attribute == attribute && removal.value == value)
            return false;
    m_removals.append(Removal{attribute, value});
    return true;
}

void EditEntryDialog::change_password(const QString& attribute) {
    PasswordDialog dialog(this, m_entry.dn, PasswordDialog::Use::SavedWithEntry);
    if (prompts().run_dialog(dialog) != QDialog::Accepted)
        return;
    const std::optional<QString> hashed = dialog.get_password();
    if (!hashed || hashed->isEmpty())
        return;
    auto found =
        std::find_if(m_replacements.begin(), m_replacements.end(),
                     [&attribute](const Pending& pending) { return pending.attribute == attribute; });
    if (found == m_replacements.end())
        m_replacements.append(Pending{attribute, {LdapValue(*hashed)}});
    else
        found->values = {LdapValue(*hashed)};
    prompts().information(this, QStringLiteral("OK"),
                          QStringLiteral("Passwort wird beim Speichern geändert."));
}

void EditEntryDialog::pick_members(const QString& attribute) {
    MemberPickerDialog picker(this, m_client, QStringLiteral("Mitglied hinzufügen"),
                              QStringLiteral(" angezeigt"));
    if (prompts().run_dialog(picker) != QDialog::Accepted)
        return;
    add_picked_members(attribute, picker.selected_users());
}

void EditEntryDialog::add_picked_members(const QString& attribute,
                                         const QList<MemberPickerDialog::User>& users) {
    if (users.isEmpty()) {
        prompts().warning(this, QStringLiteral("Hinweis"),
                          QStringLiteral("Bitte wählen Sie mindestens einen Benutzer aus."));
        return;
    }
    int added = 0;
    for (const QString& member : MemberPickerDialog::member_values(this, users, attribute)) {
        const LdapValue value(member);
        bool queued = false;
        for (const Pending& addition : std::as_const(m_additions))
            if (addition.attribute == attribute && addition.values.contains(value))
                queued = true;
        if (queued)
            continue;
        _append_addition(attribute, value);
        ++added;
    }
    if (added > 0)
        prompts().information(
            this, QStringLiteral("OK"),
            QStringLiteral("%1 Mitglied(er) werden beim Speichern hinzugefügt.").arg(added));
}

void EditEntryDialog::remove_member(const QString& attribute, const LdapValue& value) {
    if (prompts().question(
            this, QStringLiteral("Mitglied entfernen"),
            QStringLiteral("Möchten Sie dieses Mitglied wirklich entfernen?\n\n%1").arg(format_value(value)),
            QMessageBox::Yes | QMessageBox::No) != QMessageBox::Yes)
        return;
    _append_removal(attribute, value);
    prompts().information(this, QStringLiteral("OK"),
                          QStringLiteral("Mitglied wird beim Speichern entfernt."));
}

void EditEntryDialog::remove_value(const QString& attribute, const LdapValue& value) {
    if (prompts().question(
            this, QStringLiteral("Wert entfernen"),
            QStringLiteral("Möchten Sie diesen Wert wirklich entfernen?\n\n%1").arg(format_value(value)),
            QMessageBox::Yes | QMessageBox::No) != QMessageBox::Yes)
        return;
    if (value.is_bytes()) {
        // Binary attributes (photos, certificates) have no equality rule, so the server cannot
        // delete one value by naming it: the remaining values replace the attribute instead.
        auto found =
            std::find_if(m_replacements.begin(), m_replacements.end(),
                         [&attribute](const Pending& pending) { return pending.attribute == attribute; });
        if (found == m_replacements.end()) {
            m_replacements.append(Pending{attribute, _original(attribute)});
            found = std::prev(m_replacements.end());
        }
        found->values.removeOne(value);
        return;
    }
    _append_removal(attribute, value);
}

namespace {
// The bytes of a file the user chose, or none after a warning.
std::optional<QByteArray> read_value_file(QWidget* parent, const QString& title) {
    const QString path =
        prompts().get_open_file(parent, title, QString(), QStringLiteral("Alle Dateien (*)"));
    if (path.isEmpty())
        return std::nullopt;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        prompts().warning(
            parent, QStringLiteral("Fehler"),
            QStringLiteral("Die Datei kann nicht gelesen werden:\n%1\n\n%2").arg(path, file.errorString()));
        return std::nullopt;
    }
    return file.readAll();
}
} // namespace

void EditEntryDialog::add_value(const QString& attribute) {
    bool binary = false;
    for (const LdapValue& value : m_entry.attributes.value(attribute))
        binary = binary || value.is_bytes();
    if (binary) {
        const std::optional<QByteArray> data = read_value_file(this, QStringLiteral("Wert hinzufügen"));
        if (!data)
            return;
        _append_addition(attribute, LdapValue(*data));
    } else {
        const std::optional<QString> text =
            prompts().get_text(this, QStringLiteral("Wert hinzufügen"),
                               QStringLiteral("Neuen Wert für '%1' eingeben:").arg(attribute));
        if (!text || text->isEmpty())
            return;
        _append_addition(attribute, LdapValue(*text));
    }
    prompts().information(this, QStringLiteral("OK"),
                          QStringLiteral("Wert wird beim Speichern hinzugefügt."));
}

void EditEntryDialog::replace_binary_value(const QString& attribute, int index) {
    const std::optional<QByteArray> data = read_value_file(this, QStringLiteral("Wert ersetzen"));
    if (!data)
        return;
    // Found by its bytes, not its place: a removed sibling may have shifted the pending list.
    const LdapValues original = _original(attribute);
    auto found =
        std::find_if(m_replacements.begin(), m_replacements.end(),
                     [&attribute](const Pending& pending) { return pending.attribute == attribute; });
    if (found == m_replacements.end() || index < 0 || index >= original.size()) {
        _set_pending_value(attribute, index, LdapValue(*data));
    } else {
        const qsizetype position = found->values.indexOf(original.at(index));
        if (position >= 0)
            found->values[position] = LdapValue(*data);
        else
            found->values.append(LdapValue(*data));
    }
    prompts().information(this, QStringLiteral("OK"), QStringLiteral("Wert wird beim Speichern ersetzt."));
}

void EditEntryDialog::add_attribute_from_tab() {
    const QString attribute = m_new_attribute->currentText().trimmed();
    const QString value = m_new_value->text().trimmed();
    if (attribute.isEmpty()) {
        prompts().warning(this, QStringLiteral("Fehler"), QStringLiteral("Bitte Attributnamen eingeben."));
        return;
    }
    if (value.isEmpty()) {
        prompts().warning(this, QStringLiteral("Fehler"), QStringLiteral("Bitte Wert eingeben."));
        return;
    }
    _append_addition(attribute, LdapValue(value));
    prompts().information(
        this, QStringLiteral("OK"),
        QStringLiteral("Attribut '%1' mit Wert '%2' wird beim Speichern hinzugefügt.").arg(attribute, value));
    m_new_attribute->setCurrentIndex(0);
    m_new_attribute->setEditText(QString());
    m_new_value->clear();
}

bool EditEntryDialog::save() {
    const bool anything = !m_replacements.isEmpty() || !m_additions.isEmpty() || !m_removals.isEmpty();
    // One modification per change, in the order of the pending edits; each accepted change leaves
    // them afterwards, so that a retry after a failure sends only what the server has not taken.
    struct Step {
        Change change;
        QString log_line;
        QString failure;
    };
    QList<Step> steps;
    for (const Pending& pending : std::as_const(m_replacements))
        steps.append({Change{ChangeOperation::Replace, pending.attribute, pending.values},
                      QStringLiteral("Modifiziere %1: %2"),
                      QStringLiteral("Fehler beim Ändern von %1").arg(pending.attribute)});
    for (const Pending& pending : std::as_const(m_additions))
        steps.append({Change{ChangeOperation::Add, pending.attribute, pending.values},
                      QStringLiteral("Füge hinzu %1: %2"),
                      QStringLiteral("Fehler beim Hinzufügen von %1").arg(pending.attribute)});
    for (const Removal& removal : std::as_const(m_removals))
        steps.append({Change{ChangeOperation::Delete, removal.attribute, {removal.value}},
                      QStringLiteral("Lösche %1: %2"),
                      QStringLiteral("Fehler beim Löschen von %1").arg(removal.attribute)});
    struct Sent {
        qsizetype accepted = 0;
        LdapResult result;
        QString error;
    };
    const std::optional<Sent> sent =
        m_busy->call(QStringLiteral("Speichere Änderungen..."), [client = m_client, dn = m_entry.dn,
                                                                 steps](const BackgroundTask::Job& job) {
            Sent done;
            try {
                for (const Step& step : steps) {
                    if (job.stop_requested())
                        break;
                    qCInfo(lc).noquote() << step.log_line.arg(
                        step.change.attribute, log_values(step.change.attribute, step.change.values));
                    done.result = client->modify_entry(ChangeSet{dn, {step.change}});
                    if (!done.result.ok())
                        break;
                    ++done.accepted;
                }
            } catch (const std::exception& error) {
                done.error = QString::fromUtf8(error.what());
            }
            return done;
        });
    // Cancelled: the edits stay pending; the server may still carry out the one under way.
    if (!sent)
        return false;
    for (qsizetype i = 0; i < sent->accepted; ++i) {
        if (!m_replacements.isEmpty())
            m_replacements.removeFirst();
        else if (!m_additions.isEmpty())
            m_additions.removeFirst();
        else
            m_removals.removeFirst();
    }
    if (sent->accepted < steps.size()) {
        const QString failure = sent->error.isEmpty() ? steps.at(sent->accepted).failure : sent->error;
        qCCritical(lc).noquote() << QStringLiteral("Fehler beim Speichern: %1").arg(failure);
        prompts().critical(this, QStringLiteral("Fehler"),
                           QStringLiteral("Fehler beim Speichern:\n%1\n\nLDAP-Fehler: %2 (%3)")
                               .arg(failure, sent->result.text())
                               .arg(sent->result.code));
        return false;
    }
    if (anything)
        prompts().information(this, QStringLiteral("Erfolg"),
                              QStringLiteral("Änderungen wurden gespeichert."));
    else
        prompts().information(this, QStringLiteral("Hinweis"),
                              QStringLiteral("Keine Änderungen vorgenommen."));
    accept();
    return true;
}
