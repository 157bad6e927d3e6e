/*
 * Shows one directory entry as tabs of attribute rows and collects the user's edits without
 * sending them. The rows are built once from the entry as it was read; their buttons and fields
 * only write to four pending lists: class changes, replacements, additions and removals. m_classes
 * runs ahead of the server, holding the object classes as they will be after saving, and decides
 * together with the schema which attributes may be added. save() turns the lists into
 * modifications in a fixed order and takes the accepted ones off the front. Without a readable
 * schema most checks fall away and the server decides.
 */
#include "ui/edit_entry_dialog.h"

#include "ldap/account_rules.h"
#include "ldap/client.h"
#include "ldap/dn.h"
#include "ui/busy_wait.h"
#include "ui/dn_picker.h"
#include "ui/password_dialog.h"
#include "ui/prompts.h"
#include "ui/value_views.h"
#include "utils/binary_detect.h"

#include <QComboBox>
#include <QDateTimeEdit>
#include <QFile>
#include <QFormLayout>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QLoggingCategory>
#include <QPushButton>
#include <QRegularExpression>
#include <QRegularExpressionValidator>
#include <QScrollArea>
#include <QStandardItemModel>
#include <QStringDecoder>
#include <QTabWidget>
#include <QTreeView>
#include <QVBoxLayout>

#include <algorithm>

namespace {

Q_LOGGING_CATEGORY(lc_edit_entry_dialog, "ui.edit_entry_dialog")

bool contains_ci(const QStringList& list, const QString& name) {
    // LDAP attribute and class names do not depend on case, so "userpassword" has to match
    // "userPassword".
    return list.contains(name, Qt::CaseInsensitive);
}

// Values as the log shows them: ['a', 'b'], passwords as "***".
QString log_values(const QString& attribute, const LdapValues& values) {
    // The whole list is replaced, so neither a hash nor the number of values reaches the log.
    if (contains_ci(EditEntryDialog::PASSWORD_ATTRIBUTES, attribute))
        return QStringLiteral("***");
    QStringList parts;
    // format_value() puts a placeholder in place of bytes that are not text, so a photo does not
    // end up in the log as raw data.
    for (const LdapValue& value : values)
        parts.append(QLatin1Char('\'') + EditEntryDialog::format_value(value) + QLatin1Char('\''));
    return QLatin1Char('[') + parts.join(QStringLiteral(", ")) + QLatin1Char(']');
}

// The log line of one change: "Modifiziere {attribute}: {values}", "Füge hinzu ..." or "Lösche ...".
QString log_line(const Change& change) {
    const QString values = log_values(change.attribute, change.values);
    switch (change.operation) {
    case ChangeOperation::Add:
        return QStringLiteral("Füge hinzu %1: %2").arg(change.attribute, values);
    case ChangeOperation::Delete:
        return QStringLiteral("Lösche %1: %2").arg(change.attribute, values);
    default:
        return QStringLiteral("Modifiziere %1: %2").arg(change.attribute, values);
    }
}

// What a member line shows: the first RDN's value of a DN, else the whole value.
QString member_display(const QString& value) {
    // Tells a DN from a plain name by its characters alone: "uid=anna,ou=people,dc=x" is shown as
    // "anna", while a memberUid value "anna" has neither "=" nor "," and is shown as it is.
    if (value.contains(QLatin1Char('=')) && value.contains(QLatin1Char(',')))
        return first_rdn_value(value);
    return value;
}

bool same_name(const QString& a, const QString& b) {
    return a.compare(b, Qt::CaseInsensitive) == 0;
}

// Result codes of the server's schema checks, explained in the save failure.
constexpr int OBJECT_CLASS_VIOLATION = 65;
constexpr int NOT_ALLOWED_ON_RDN = 67;
constexpr int OBJECT_CLASS_MODS_PROHIBITED = 69;

// Codes without an explanation give an empty text, and save() then leaves the paragraph out of its
// message.
QString refusal_hint(int code) {
    switch (code) {
    case OBJECT_CLASS_VIOLATION:
        return QStringLiteral("Der Server lehnt ab: Objektklassen und Attribute passen so nicht zum Schema "
                              "(ein Pflichtattribut fehlt oder ein Attribut ist nicht erlaubt).");
    case NOT_ALLOWED_ON_RDN:
        return QStringLiteral("Der Server lehnt ab: Der Wert gehört zum Namen (RDN) des Eintrags.");
    case OBJECT_CLASS_MODS_PROHIBITED:
        return QStringLiteral("Der Server lehnt ab: Die strukturelle Objektklasse eines Eintrags kann nicht "
                              "entfernt oder gegen eine andere ausgetauscht werden.");
    default:
        return {};
    }
}

// Holds just the digits. The users of this format work in UTC and append the "Z" themselves: 1 May
// 2024, 12:30 becomes "20240501123000Z".
const QString TIME_FORMAT = QStringLiteral("yyyyMMddHHmmss");

// Why a typed text is not a value of the syntax, or nothing when it is.
std::optional<QString> typed_value_error(const QString& attribute, InputKind kind, const QString& text) {
    static const QRegularExpression integer(QStringLiteral("^-?[0-9]+$"));
    // RFC 4517: at least the hour, optional minutes, seconds and fraction, then Z or an offset.
    static const QRegularExpression time(
        QStringLiteral("^[0-9]{10}([0-9]{2}([0-9]{2})?)?([.,][0-9]+)?(Z|[+-][0-9]{2}([0-9]{2})?)$"));
    // Checks the kinds whose form can be judged locally; for the others the server has the last
    // word.
    switch (kind) {
    // Binary yields an error whatever the text is. add_attribute_from_tab relies on that when it
    // dereferences the result to get the message for a missing file.
    case InputKind::Binary:
        return QStringLiteral("Das Attribut '%1' nimmt Binärdaten auf: Bitte wählen Sie die Datei mit "
                              "\"Aus Datei...\". Getippter Text wird nicht gespeichert.")
            .arg(attribute);
    case InputKind::Integer:
        if (!integer.match(text).hasMatch())
            return QStringLiteral("Der Wert für '%1' muss eine ganze Zahl sein.").arg(attribute);
        break;
    case InputKind::GeneralizedTime:
        // The pattern checks the shape and the parser has to accept the value as well. "20240501Z"
        // fails the pattern, since ten digits up to the hour are needed; "2024050112Z" and
        // "20240501123000+0200" pass it.
        if (!time.match(text).hasMatch() || !account_rules::parse_generalized_time(text))
            return QStringLiteral("Der Wert für '%1' ist keine gültige Zeitangabe (JJJJMMTThhmmssZ).")
                .arg(attribute);
        break;
    default:
        break;
    }
    return std::nullopt;
}

// The bytes of a file the user chose, or none after a warning.
std::optional<QByteArray> read_value_file(QWidget* parent, const QString& title) {
    const QString path =
        prompts().get_open_file(parent, title, QString(), QStringLiteral("Alle Dateien (*)"));
    // An empty path means the user cancelled, which needs no warning.
    if (path.isEmpty())
        return std::nullopt;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        prompts().warning(
            parent, QStringLiteral("Fehler"),
            QStringLiteral("Die Datei kann nicht gelesen werden:\n%1\n\n%2").arg(path, file.errorString()));
        return std::nullopt;
    }
    // An empty file gives an empty byte array, which is still a value and not the "none" of a
    // cancelled choice.
    return file.readAll();
}

QPushButton* small_button(const QString& text, const QString& tooltip, QWidget* parent) {
    auto* button = new QPushButton(text, parent);
    button->setFixedSize(24, 24);
    button->setToolTip(tooltip);
    return button;
}

} // namespace

// The order here is the order of the tabs, and _build_ui visits just these names. A category used
// in CATEGORY_MAPPING but absent here would leave its attributes without a tab; "Sonstige" must
// stay because category_for falls back to it.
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

// Decides the tab, not the kind of row: "owner" stands among the members here but gets ordinary
// value fields, because MEMBERSHIP_ATTRIBUTES does not list it. The first category that contains a
// name wins.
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

// Labels for the user. The changes sent to the server use the attribute's own name, and an
// attribute without an entry here is shown under that name.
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

// Holds even when no schema is available; _read_only adds what the schema marks as maintained by
// the server. objectClass is listed because it has no free text fields: its own row changes it
// through class additions and removals.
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

// Membership in this list has two effects: the row tells only whether a value is set, and the log
// masks the values.
const QStringList EditEntryDialog::PASSWORD_ATTRIBUTES = {"userPassword", "unicodePwd", "sambaNTPassword",
                                                          "sambaLMPassword", "pwdHistory"};

// These get one line or list row per member. memberOf is also read-only, so its row has no
// buttons.
const QStringList EditEntryDialog::MEMBERSHIP_ATTRIBUTES = {"member", "uniqueMember", "memberOf",
                                                            "memberUid"};

// Offered when the schema cannot be read. Both places that walk this list skip the empty name.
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
        // Stateless makes a multi-byte character cut off at the end count as an error instead of
        // being kept for a next call. hasError() is meaningful only after the decoded data has
        // been turned into the QString above it. Bytes such as FF D8 are not UTF-8 and give the
        // placeholder with their size.
        QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
        const QString text = decoder.decode(value.bytes());
        if (decoder.hasError())
            return binary_placeholder(value.bytes().size());
        return text;
    }
    return value.to_text();
}

bool EditEntryDialog::is_read_only(const QString& attribute) {
    // Looks at the fixed list alone; inside the dialog _read_only also asks the schema.
    return contains_ci(READONLY_ATTRIBUTES, attribute);
}

// m_classes starts as the classes of the stored entry and is then changed by add_object_class and
// remove_object_class, while m_entry keeps the values as they were read. m_schema is null without
// a client, and the methods below test it before use.
EditEntryDialog::EditEntryDialog(QWidget* parent, std::shared_ptr<LDAPClient> client,
                                 const EntryRecord& entry)
    : ResizableDialog(parent, 0.7, 0.8), m_client(std::move(client)), m_entry(entry),
      m_schema(m_client ? m_client->schema() : nullptr), m_classes(object_class_names(entry.attributes)) {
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
    // The attributes are sorted into categories once; the loop then picks them up in tab order and
    // leaves out categories in which the entry has nothing.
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
    // Made without a parent: setWidget() hands the page to the scroll area, and addTab() in
    // _build_ui hands the scroll area to the tab widget.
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
    if (_read_only(attribute))
        label->setStyleSheet(QStringLiteral("color: gray;"));
    QWidget* widget = nullptr;
    // The password test comes first, so that such a value cannot fall through to a field that
    // shows it. The other two special rows are for attributes changed by picking entries or
    // classes instead of typing.
    if (contains_ci(PASSWORD_ATTRIBUTES, attribute)) {
        widget = _password_row(attribute, values);
    } else if (contains_ci(MEMBERSHIP_ATTRIBUTES, attribute)) {
        widget = _membership_row(attribute, values);
    } else if (same_name(attribute, QStringLiteral("objectClass"))) {
        widget = _object_class_row(values);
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
    // Looks at the first value and treats an empty one as not set. The value itself is not put
    // into any widget.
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
    // The buttons to remove and to add depend on this, so memberOf is shown but cannot be changed.
    const bool editable = !is_read_only(attribute);
    if (values.size() > value_views::LIST_THRESHOLD) {
        // Large groups: one list row per member, painted on demand, and one remove button for the
        // chosen row.
        auto* list = new ValueListView(
            attribute, values,
            [](const LdapValue& value) {
                // Short names keep the list readable; remove_member receives the whole stored
                // value and shows it in its question.
                return QStringLiteral("• %1").arg(member_display(value.to_text()));
            },
            widget);
        list->setObjectName(QStringLiteral("members_%1").arg(attribute));
        column->addWidget(list);
        if (editable) {
            auto* remove = new QPushButton(QStringLiteral("✕ Entfernen"), widget);
            remove->setObjectName(QStringLiteral("remove_member_%1").arg(attribute));
            remove->setToolTip(QStringLiteral("Entfernen"));
            // The chosen row is read at the moment of the click. Without a current row the button
            // does nothing.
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
                // The lambda keeps a copy of the value, not its index, because a removal names the
                // value to the server. The line stays visible after the removal is queued, since
                // rows are not rebuilt.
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
    // An attribute without values still gets one empty field, at index 0. _original() makes the
    // same substitution, so that the index fits when the field is edited.
    const LdapValues values = stored.isEmpty() ? LdapValues{LdapValue(QString())} : stored;
    const bool read_only = _read_only(attribute);
    const bool several = values.size() > 1;
    // Two signs of binary data: the syntax, which covers the whole attribute, and the single value
    // that arrived as bytes. One such value is enough to set `binary` for the decision about the
    // add button below.
    const bool binary_syntax = input_kind(attribute) == InputKind::Binary;
    bool binary = binary_syntax;
    auto* widget = new QWidget;
    auto* column = new QVBoxLayout(widget);
    column->setContentsMargins(0, 0, 0, 0);
    for (int i = 0; i < values.size(); ++i) {
        const LdapValue value = values.at(i);
        const bool bytes = binary_syntax || value.is_bytes();
        binary = binary || bytes;
        auto* line = new QHBoxLayout;
        // Bytes are never edited as text: typing would store the text in place of the data.
        line->addWidget(_value_field(attribute, i, value, read_only || bytes), 1);
        if (!read_only && bytes) {
            auto* replace = new QPushButton(QStringLiteral("Aus Datei ersetzen..."), widget);
            replace->setObjectName(QStringLiteral("replace_%1_%2").arg(attribute).arg(i));
            connect(replace, &QPushButton::clicked, this,
                    [this, attribute, i] { replace_binary_value(attribute, i); });
            line->addWidget(replace);
        }
        // A single text value has no remove button. Bytes get one even when they stand alone,
        // since their field is fixed and offers no other way to take them out.
        if (!read_only && (several || value.is_bytes())) {
            QPushButton* remove = small_button(QStringLiteral("✕"), QStringLiteral("Entfernen"), widget);
            remove->setObjectName(QStringLiteral("remove_%1_%2").arg(attribute).arg(i));
            connect(remove, &QPushButton::clicked, this,
                    [this, attribute, value] { remove_value(attribute, value); });
            line->addWidget(remove);
        }
        column->addLayout(line);
    }
    // The schema says whether another value is allowed; without it, lists and binary data get one.
    const bool known = m_schema && m_schema->find_attribute_type(attribute.section(QLatin1Char(';'), 0, 0));
    // A known attribute follows the schema: several values allowed gives the button, single-valued
    // does not, whatever is stored. For an unknown one, two stored values or binary data count as
    // a sign that more are possible. Options are cut off for the lookup, so
    // "userCertificate;binary" is found as "userCertificate".
    const bool more = known ? !_single_valued(attribute) : several || binary;
    if (!read_only && more) {
        auto* add = new QPushButton(QStringLiteral("+ Wert hinzufügen"), widget);
        add->setObjectName(QStringLiteral("add_value_%1").arg(attribute));
        connect(add, &QPushButton::clicked, this, [this, attribute] { add_value(attribute); });
        // Compact under the fields: most attributes may take more values, and a row of full-width
        // buttons would outweigh the values themselves.
        column->addWidget(add, 0, Qt::AlignLeft);
    }
    return widget;
}

QWidget* EditEntryDialog::_value_field(const QString& attribute, int index, const LdapValue& value,
                                       bool fixed) {
    const QString name = QStringLiteral("field_%1_%2").arg(attribute).arg(index);
    // A fixed value is treated as text whatever its syntax, which skips the editors below and ends
    // in the read-only line.
    const InputKind kind = fixed ? InputKind::Text : input_kind(attribute);
    // `index` is the place of the value in the stored list. Each change of the field writes the
    // new text to that place in the pending copy, so typing ten letters still leaves one
    // replacement.
    const auto set = [this, attribute, index](const QString& text) {
        _set_pending_value(attribute, index, LdapValue(text));
    };
    if (kind == InputKind::Boolean) {
        auto* box = new QComboBox;
        box->setObjectName(name);
        box->addItems({QStringLiteral("TRUE"), QStringLiteral("FALSE")});
        box->setCurrentText(value.to_text().toUpper());
        // Connected after the stored value is shown; otherwise filling the box would already be
        // recorded as an edit and Cancel would ask about discarding it.
        connect(box, &QComboBox::currentTextChanged, this, set);
        return box;
    }
    if (kind == InputKind::GeneralizedTime) {
        // A time the parser does not accept falls through to the text field, so that the stored
        // value stays visible and can be corrected.
        if (const std::optional<QDateTime> time = account_rules::parse_generalized_time(value.to_text())) {
            auto* edit = new QDateTimeEdit;
            edit->setObjectName(name);
            // The digits as the server keeps them, in UTC: no daylight-saving shift on the way.
            edit->setTimeSpec(Qt::UTC);
            edit->setDateTime(QDateTime(time->date(), time->time(), Qt::UTC));
            edit->setDisplayFormat(QStringLiteral("dd.MM.yyyy HH:mm:ss 'UTC'"));
            edit->setCalendarPopup(true);
            // Connected last, so that showing the stored time is not taken for an edit. The editor
            // works in UTC, which is why the plain digits and a "Z" are enough.
            connect(edit, &QDateTimeEdit::dateTimeChanged, this, [set](const QDateTime& changed) {
                set(changed.toString(TIME_FORMAT) + QLatin1Char('Z'));
            });
            return edit;
        }
    }
    auto* field = new QLineEdit(format_value(value));
    field->setObjectName(name);
    if (fixed) {
        field->setReadOnly(true);
        field->setStyleSheet(QStringLiteral("background-color: #f0f0f0; color: gray;"));
        return field;
    }
    // textEdited reports typing but not setText(), so filling the field from code does not create
    // a pending change.
    connect(field, &QLineEdit::textEdited, this, set);
    // Blocks letters and other signs while typing; an empty field and a lone minus are accepted on
    // the way to a number.
    if (kind == InputKind::Integer)
        field->setValidator(
            new QRegularExpressionValidator(QRegularExpression(QStringLiteral("^-?[0-9]*$")), field));
    if (kind != InputKind::DistinguishedName)
        return field;
    auto* box = new QWidget;
    auto* row = new QHBoxLayout(box);
    row->setContentsMargins(0, 0, 0, 0);
    row->addWidget(field, 1);
    auto* pick = new QPushButton(QStringLiteral("Auswählen..."), box);
    pick->setObjectName(QStringLiteral("pick_%1_%2").arg(attribute).arg(index));
    pick->setToolTip(QStringLiteral("Eintrag im Verzeichnis auswählen"));
    // pick_dn_into fills the field with setText(), which textEdited does not report. Without the
    // explicit set() the chosen DN would be visible but not saved.
    connect(pick, &QPushButton::clicked, this, [this, attribute, field, set] {
        if (pick_dn_into(*field, m_client, readable_name(attribute) + QLatin1Char(':')))
            set(field->text());
    });
    row->addWidget(pick);
    return box;
}

QWidget* EditEntryDialog::_object_class_row(const LdapValues& values) {
    auto* widget = new QWidget;
    auto* column = new QVBoxLayout(widget);
    column->setContentsMargins(0, 0, 0, 0);
    // A sorted copy for display. The buttons pass the class name on, so the order on the screen
    // need not match the entry.
    QStringList classes;
    for (const LdapValue& value : values)
        classes.append(value.to_text());
    std::sort(classes.begin(), classes.end(),
              [](const QString& a, const QString& b) { return a.compare(b, Qt::CaseInsensitive) < 0; });
    for (const QString& name : classes) {
        auto* line = new QHBoxLayout;
        auto* label = new QLabel(QStringLiteral("• %1").arg(name), widget);
        label->setStyleSheet(QStringLiteral("color: gray;"));
        line->addWidget(label, 1);
        // Without a schema the editor cannot tell what goes with a class; "top" is in every entry.
        if (m_schema && !same_name(name, QStringLiteral("top"))) {
            QPushButton* remove =
                small_button(QStringLiteral("✕"), QStringLiteral("Objektklasse entfernen"), widget);
            remove->setObjectName(QStringLiteral("remove_class_%1").arg(name));
            connect(remove, &QPushButton::clicked, this, [this, name] { remove_object_class(name); });
            line->addWidget(remove);
        }
        column->addLayout(line);
    }
    if (m_schema) {
        auto* add = new QPushButton(QStringLiteral("+ Objektklasse hinzufügen"), widget);
        add->setObjectName(QStringLiteral("add_object_class"));
        connect(add, &QPushButton::clicked, this, &EditEntryDialog::add_object_class);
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
    // Without a schema _refusal lets each name through, and this note prepares the user for
    // refusals by the server when saving.
    if (!m_schema) {
        auto* no_schema = new QLabel(
            QStringLiteral("Das Schema des Servers ist nicht lesbar (etwa bei anonymer Anmeldung): Angeboten "
                           "werden übliche Attribute, und Namen und Werte prüft erst der Server."),
            page);
        no_schema->setObjectName(QStringLiteral("schema_note"));
        no_schema->setWordWrap(true);
        no_schema->setStyleSheet(QStringLiteral("color: #b9770e; font-style: italic;"));
        layout->addWidget(no_schema);
    }
    auto* form = new QFormLayout;
    form->setSpacing(10);
    m_new_attribute = new QComboBox(page);
    m_new_attribute->setObjectName(QStringLiteral("new_attribute"));
    m_new_attribute->setEditable(true);
    // Typed names are allowed but must not become items of the list, which
    // _fill_offered_attributes alone fills.
    m_new_attribute->setInsertPolicy(QComboBox::NoInsert);
    // The list shows each attribute with its description and syntax.
    auto* view = new QTreeView(m_new_attribute);
    view->setRootIsDecorated(false);
    view->setMinimumWidth(700);
    m_new_attribute->setView(view);
    form->addRow(QStringLiteral("Attribut:"), m_new_attribute);
    m_attribute_info = new QLabel(page);
    m_attribute_info->setObjectName(QStringLiteral("attribute_info"));
    m_attribute_info->setTextFormat(Qt::PlainText);
    m_attribute_info->setWordWrap(true);
    m_attribute_info->setStyleSheet(QStringLiteral("color: gray;"));
    form->addRow(QString(), m_attribute_info);

    // One editor for each kind of input shares this row, and _on_new_attribute_changed shows the
    // one that fits the attribute. add_attribute_from_tab picks its source by the same kind.
    auto* value_row = new QHBoxLayout;
    m_new_value = new QLineEdit(page);
    m_new_value->setObjectName(QStringLiteral("new_value"));
    m_new_value->setPlaceholderText(QStringLiteral("Wert eingeben..."));
    value_row->addWidget(m_new_value, 1);
    m_new_value_dn = new QPushButton(QStringLiteral("Auswählen..."), page);
    m_new_value_dn->setObjectName(QStringLiteral("new_value_pick"));
    // Here the DN needs no further recording: add_attribute_from_tab reads the text of the field
    // when its button is pressed.
    connect(m_new_value_dn, &QPushButton::clicked, this, [this] {
        pick_dn_into(*m_new_value, m_client, m_new_attribute->currentText().trimmed() + QLatin1Char(':'));
    });
    value_row->addWidget(m_new_value_dn);
    m_new_boolean = new QComboBox(page);
    m_new_boolean->setObjectName(QStringLiteral("new_value_boolean"));
    m_new_boolean->addItems({QStringLiteral("TRUE"), QStringLiteral("FALSE")});
    value_row->addWidget(m_new_boolean, 1);
    m_new_time = new QDateTimeEdit(page);
    m_new_time->setObjectName(QStringLiteral("new_value_time"));
    m_new_time->setTimeSpec(Qt::UTC);
    m_new_time->setDateTime(QDateTime::currentDateTimeUtc());
    m_new_time->setDisplayFormat(QStringLiteral("dd.MM.yyyy HH:mm:ss 'UTC'"));
    m_new_time->setCalendarPopup(true);
    value_row->addWidget(m_new_time, 1);
    m_new_file = new QPushButton(QStringLiteral("Aus Datei..."), page);
    m_new_file->setObjectName(QStringLiteral("new_value_file"));
    connect(m_new_file, &QPushButton::clicked, this, &EditEntryDialog::choose_new_value_file);
    value_row->addWidget(m_new_file, 1);
    form->addRow(QStringLiteral("Wert:"), value_row);
    auto* add = new QPushButton(QStringLiteral("Attribut hinzufügen"), page);
    add->setObjectName(QStringLiteral("add_attribute_button"));
    connect(add, &QPushButton::clicked, this, &EditEntryDialog::add_attribute_from_tab);
    form->addRow(QString(), add);
    layout->addLayout(form);
    layout->addStretch();
    // Needs the tree view installed above. The list is filled before the signal is connected; the
    // direct call at the end then brings the row of editors into its first state, with only the
    // text field showing.
    _fill_offered_attributes();
    connect(m_new_attribute, &QComboBox::currentTextChanged, this,
            &EditEntryDialog::_on_new_attribute_changed);
    _on_new_attribute_changed(QString());
    return page;
}

void EditEntryDialog::_fill_offered_attributes() {
    // Replacing the model changes the edit text, so what the user has typed is kept here and put
    // back at the end.
    const QString typed = m_new_attribute->currentText();
    auto* model = new QStandardItemModel(0, 3, m_new_attribute);
    model->setHorizontalHeaderLabels(
        {QStringLiteral("Attribut"), QStringLiteral("Beschreibung"), QStringLiteral("Syntax")});
    // An empty first row, so that index 0 means "no attribute"; add_attribute_from_tab returns to
    // it after each addition.
    model->appendRow({new QStandardItem, new QStandardItem, new QStandardItem});
    if (!m_schema) {
        for (const QString& name : ADDABLE_ATTRIBUTES)
            if (!name.isEmpty())
                model->appendRow({new QStandardItem(name), new QStandardItem, new QStandardItem});
    } else {
        // These names come from the same schema call as the offered ones, so comparing them letter
        // by letter is enough.
        QSet<QString> required;
        for (const AllowedAttribute& allowed : m_schema->allowed_attributes(m_classes))
            if (allowed.required)
                required.insert(allowed.name);
        for (const QString& name : offered_attributes()) {
            // Not null: offered_attributes leaves out names that _refusal rejects, and an unknown
            // attribute is one of those. Loosening that filter would need a check here.
            const AttributeTypeDefinition* type = m_schema->find_attribute_type(name);
            const AttributeTypeInfo info = m_schema->attribute_type_info(*type);
            auto* item = new QStandardItem(name);
            if (required.contains(name)) {
                QFont bold = item->font();
                bold.setBold(true);
                item->setFont(bold);
                item->setToolTip(QStringLiteral("Pflichtattribut"));
            }
            model->appendRow({item, new QStandardItem(info.description.value_or(QString())),
                              new QStandardItem(info.syntax_name)});
        }
    }
    // The swap would otherwise report a changed text and run _on_new_attribute_changed, which
    // drops a file already chosen.
    const QSignalBlocker blocker(m_new_attribute);
    // The combo box deletes the list it made before, since it is that list's parent.
    m_new_attribute->setModel(model);
    // The cast holds because _create_add_tab installs a QTreeView before the first fill.
    static_cast<QTreeView*>(m_new_attribute->view())->resizeColumnToContents(0);
    m_new_attribute->setEditText(typed);
}

QStringList EditEntryDialog::offered_attributes() const {
    QStringList names;
    if (!m_schema) {
        for (const QString& name : ADDABLE_ATTRIBUTES)
            if (!name.isEmpty())
                names.append(name);
        return names;
    }
    // Uses m_classes, so attributes of a class added in this dialog appear before anything is
    // saved, and those of a removed class disappear.
    for (const AllowedAttribute& allowed : m_schema->allowed_attributes(m_classes))
        if (!_refusal(allowed.name))
            names.append(allowed.name);
    return names;
}

InputKind EditEntryDialog::input_kind(const QString& attribute) const {
    if (m_schema)
        return m_schema->input_kind(attribute);
    // Without a schema only binary and text are told apart, so the editors for numbers, times,
    // truth values and DNs are not offered then.
    return fallback_value_kind(attribute) == ValueKind::Binary ? InputKind::Binary : InputKind::Text;
}

bool EditEntryDialog::_read_only(const QString& attribute) const {
    return is_read_only(attribute) || (m_schema && m_schema->is_server_maintained(attribute));
}

bool EditEntryDialog::_single_valued(const QString& attribute) const {
    // False also means "not known" when there is no schema; add_value then asks for another value
    // and leaves the decision to the server.
    return m_schema && m_schema->is_single_valued(attribute);
}

bool EditEntryDialog::_has_value(const QString& attribute) const {
    // Covers the stored entry and what is queued: plain additions and the required attributes that
    // come with an added class. A stored value queued for removal still counts, which fits save():
    // additions are sent before removals, so the old value would still be there when the new one
    // arrives.
    if (!m_entry.attributes.value_ci(attribute).isEmpty())
        return true;
    for (const Pending& pending : m_additions)
        if (same_name(pending.attribute, attribute))
            return true;
    for (const ClassChange& change : m_class_changes)
        for (const Change& part : change.changes)
            if (change.added && same_name(part.attribute, attribute))
                return true;
    return false;
}

std::optional<QString> EditEntryDialog::_refusal(const QString& attribute) const {
    if (!m_schema)
        return std::nullopt;
    // The tests go from the general to the particular, and the first that applies supplies the
    // message: unknown, objectClass, maintained by the server, not allowed by the classes, already
    // filled. No result means the attribute may be added.
    const AttributeTypeDefinition* type =
        m_schema->find_attribute_type(attribute.section(QLatin1Char(';'), 0, 0));
    if (!type)
        return QStringLiteral("Das Attribut '%1' ist im Schema des Servers nicht bekannt.").arg(attribute);
    if (same_name(type->name(), QStringLiteral("objectClass")))
        return QStringLiteral("Objektklassen ändern Sie im Feld \"Objektklassen\" mit \"+ Objektklasse "
                              "hinzufügen\".");
    if (m_schema->is_server_maintained(attribute))
        return QStringLiteral("Das Attribut '%1' wird vom Server verwaltet und kann nicht geändert werden.")
            .arg(attribute);
    // extensibleObject allows every attribute; operational ones are outside the classes' rules.
    if (!m_classes.contains(QStringLiteral("extensibleObject"), Qt::CaseInsensitive) &&
        !m_schema->is_operational(attribute)) {
        // Compared by the schema's own name and not by the typed one, so an alias passes as well:
        // "commonName" is found as "cn" when the classes allow "cn".
        bool allowed = false;
        for (const AllowedAttribute& candidate : m_schema->allowed_attributes(m_classes))
            allowed = allowed || same_name(candidate.name, type->name());
        if (!allowed)
            return QStringLiteral("Das Attribut '%1' ist für die Objektklassen dieses Eintrags (%2) nicht "
                                  "erlaubt.")
                .arg(attribute, m_classes.join(QStringLiteral(", ")));
    }
    // Comes last because it depends on the state of the dialog: the same attribute is accepted
    // before a value is queued and refused afterwards.
    if (type->single_value && _has_value(attribute))
        return QStringLiteral("Das Attribut '%1' ist einwertig und hat bereits einen Wert.").arg(attribute);
    return std::nullopt;
}

void EditEntryDialog::_on_new_attribute_changed(const QString& text) {
    const QString attribute = text.trimmed();
    // An empty name counts as text, so the row has a visible field before an attribute is chosen.
    const InputKind kind = attribute.isEmpty() ? InputKind::Text : input_kind(attribute);
    m_new_value->setVisible(kind == InputKind::Text || kind == InputKind::Integer ||
                            kind == InputKind::DistinguishedName);
    m_new_value->setPlaceholderText(kind == InputKind::Integer ? QStringLiteral("Ganze Zahl eingeben...")
                                                               : QStringLiteral("Wert eingeben..."));
    m_new_value_dn->setVisible(kind == InputKind::DistinguishedName);
    m_new_boolean->setVisible(kind == InputKind::Boolean);
    m_new_time->setVisible(kind == InputKind::GeneralizedTime);
    m_new_file->setVisible(kind == InputKind::Binary);
    m_new_file->setText(QStringLiteral("Aus Datei..."));
    // The chosen bytes belonged to the previous attribute name. If they were kept, a photo picked
    // for one attribute could be added under another.
    m_new_file_data.reset();

    QString info;
    // Null in three cases: no schema, no name yet, or a name the schema does not have. Only the
    // last one gets a message, since the other two say nothing about the name.
    const AttributeTypeDefinition* type =
        m_schema && !attribute.isEmpty()
            ? m_schema->find_attribute_type(attribute.section(QLatin1Char(';'), 0, 0))
            : nullptr;
    if (type) {
        const AttributeTypeInfo details = m_schema->attribute_type_info(*type);
        QStringList parts;
        if (details.description)
            parts.append(*details.description);
        parts.append(QStringLiteral("Syntax: %1").arg(details.syntax_name));
        parts.append(details.single_value ? QStringLiteral("einwertig") : QStringLiteral("mehrwertig"));
        info = parts.join(QStringLiteral(" · "));
    } else if (m_schema && !attribute.isEmpty()) {
        info = QStringLiteral("Im Schema des Servers nicht bekannt.");
    }
    m_attribute_info->setText(info);
}

void EditEntryDialog::choose_new_value_file() {
    const std::optional<QByteArray> data = read_value_file(this, QStringLiteral("Wert aus Datei"));
    // Cancelling keeps a file chosen earlier, along with its size on the button.
    if (!data)
        return;
    m_new_file_data = *data;
    m_new_file->setText(QStringLiteral("Aus Datei... (%1 Bytes gewählt)").arg(data->size()));
}

LdapValues EditEntryDialog::_original(const QString& attribute) const {
    const LdapValues values = m_entry.attributes.value(attribute);
    // The result has at least one value. The single empty one stands for the empty field that
    // _values_row shows, so index 0 is valid there too.
    return values.isEmpty() ? LdapValues{LdapValue(QString())} : values;
}

void EditEntryDialog::_set_pending_value(const QString& attribute, int index, const LdapValue& value) {
    auto found =
        std::find_if(m_replacements.begin(), m_replacements.end(),
                     [&attribute](const Pending& pending) { return pending.attribute == attribute; });
    // One entry per attribute, holding the complete list of values, because save() sends it as a
    // Replace. With stored values [a, b], changing field 1 to "c" gives [a, c]; a list of "c"
    // alone would delete "a" on the server.
    if (found == m_replacements.end()) {
        // The list starts from the stored values, so the other values (bytes too) stay as they are.
        m_replacements.append(Pending{attribute, _original(attribute)});
        found = std::prev(m_replacements.end());
    }
    // Guards against a list that has become shorter than the rows on the screen, as happens when a
    // binary value is removed.
    if (index >= 0 && index < found->values.size())
        found->values[index] = value;
}

void EditEntryDialog::_append_addition(const QString& attribute, const LdapValue& value) {
    auto found = std::find_if(m_additions.begin(), m_additions.end(), [&attribute](const Pending& pending) {
        return pending.attribute == attribute;
    });
    // Values for the same attribute collect in one entry, so that save() sends them together in
    // one Add.
    if (found == m_additions.end())
        m_additions.append(Pending{attribute, {value}});
    else
        found->values.append(value);
}

bool EditEntryDialog::_append_removal(const QString& attribute, const LdapValue& value) {
    // Each removal becomes a modification of its own. Queued twice, the second would ask the
    // server to delete a value that is already gone, and saving would stop there.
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
    // Cancelled, missing and empty passwords all leave the pending edits as they are.
    if (!hashed || hashed->isEmpty())
        return;
    auto found =
        std::find_if(m_replacements.begin(), m_replacements.end(),
                     [&attribute](const Pending& pending) { return pending.attribute == attribute; });
    // The list holds the new password alone, so the Replace drops any other value of the
    // attribute. Changing it again before saving overwrites the queued one. A Replace also works
    // when the entry has no password yet, which the way through the add tab needs.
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
    // Kept apart from the dialog so that the queueing works on a plain list of users.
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
        // A member picked in two rounds must go into the Add once, because a server refuses the
        // same value twice. `added` counts new ones only, and with none there is no message.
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
    // Members are removed by value, one Delete each, so the rest of a large group does not have to
    // be sent.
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
        // Starts from the stored values unless an edit is already queued, so that earlier
        // replacements in the same attribute survive.
        if (found == m_replacements.end()) {
            m_replacements.append(Pending{attribute, _original(attribute)});
            found = std::prev(m_replacements.end());
        }
        // Takes out one equal value and keeps the order of the others. If it was the last one, the
        // list is empty, and an LDAP Replace without values deletes the attribute.
        found->values.removeOne(value);
        return;
    }
    _append_removal(attribute, value);
}

void EditEntryDialog::add_value(const QString& attribute) {
    // Asked before the input dialog opens, so that the user does not enter a value which could not
    // be added.
    if (_single_valued(attribute) && _has_value(attribute)) {
        prompts().warning(
            this, QStringLiteral("Fehler"),
            QStringLiteral("Das Attribut '%1' ist einwertig und hat bereits einen Wert.").arg(attribute));
        return;
    }
    const std::optional<LdapValue> value =
        _ask_value(attribute, QStringLiteral("Wert hinzufügen"),
                   QStringLiteral("Neuen Wert für '%1' eingeben:").arg(attribute));
    // Nothing to report here: the user cancelled, or _ask_value has already shown what was wrong
    // with the text.
    if (!value)
        return;
    _append_addition(attribute, *value);
    prompts().information(this, QStringLiteral("OK"),
                          QStringLiteral("Wert wird beim Speichern hinzugefügt."));
}

std::optional<LdapValue> EditEntryDialog::_ask_value(const QString& attribute, const QString& title,
                                                     const QString& label) {
    const InputKind kind = input_kind(attribute);
    // Three kinds have their own dialog and return from the switch; numbers, times and text go on
    // to the text prompt and the check of what was typed.
    switch (kind) {
    case InputKind::Binary: {
        const std::optional<QByteArray> data = read_value_file(this, title);
        return data ? std::optional<LdapValue>(LdapValue(*data)) : std::nullopt;
    }
    case InputKind::Boolean: {
        const std::optional<QString> choice =
            prompts().get_item(this, title, label, {QStringLiteral("TRUE"), QStringLiteral("FALSE")});
        return choice ? std::optional<LdapValue>(LdapValue(*choice)) : std::nullopt;
    }
    case InputKind::DistinguishedName: {
        DnPickerDialog picker(this, m_client, title, label);
        // The picker accepts only an entry that exists, so the DN needs no further check here.
        if (prompts().run_dialog(picker) != QDialog::Accepted)
            return std::nullopt;
        return LdapValue(picker.selected_dn());
    }
    default:
        break;
    }
    const QString hint =
        kind == InputKind::GeneralizedTime ? QStringLiteral("\n(Format: JJJJMMTThhmmssZ)") : QString();
    const std::optional<QString> text = prompts().get_text(this, title, label + hint);
    // An empty text is treated like Cancel and not like an empty value.
    if (!text || text->isEmpty())
        return std::nullopt;
    // Reports the error itself and returns nothing, which lets the callers handle bad input and
    // Cancel in the same way.
    if (const std::optional<QString> error = typed_value_error(attribute, kind, *text)) {
        prompts().warning(this, QStringLiteral("Fehler"), *error);
        return std::nullopt;
    }
    return LdapValue(*text);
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
    // No list is pending yet, so the stored order still holds and the index can be used directly.
    if (found == m_replacements.end() || index < 0 || index >= original.size()) {
        _set_pending_value(attribute, index, LdapValue(*data));
    } else {
        // With stored values [A, B, C] and A already removed, the pending list is [B, C]. The
        // button of B still carries index 1; looking up the stored value at 1 finds B at position
        // 0, where index 1 itself would hit C.
        const qsizetype position = found->values.indexOf(original.at(index));
        if (position >= 0)
            found->values[position] = LdapValue(*data);
        else
            found->values.append(LdapValue(*data));
    }
    prompts().information(this, QStringLiteral("OK"), QStringLiteral("Wert wird beim Speichern ersetzt."));
}

void EditEntryDialog::add_attribute_from_tab() {
    QString attribute = m_new_attribute->currentText().trimmed();
    if (attribute.isEmpty()) {
        prompts().warning(this, QStringLiteral("Fehler"), QStringLiteral("Bitte Attributnamen eingeben."));
        return;
    }
    // Has to come before the spelling step below: with a schema, a name that passes is known, so
    // the lookup there can be dereferenced.
    if (const std::optional<QString> refusal = _refusal(attribute)) {
        prompts().warning(this, QStringLiteral("Fehler"), *refusal);
        return;
    }
    // One spelling per attribute, so that values typed under an alias or in other letters collect.
    if (m_schema) {
        // Options are kept while the base name is replaced: "CN;lang-de" splits into "CN" and
        // "lang-de" and becomes "cn;lang-de".
        const QString options = attribute.section(QLatin1Char(';'), 1);
        attribute = m_schema->find_attribute_type(attribute.section(QLatin1Char(';'), 0, 0))->name() +
                    (options.isEmpty() ? QString() : QLatin1Char(';') + options);
    }
    // A password is set hashed, through the password dialog, never as typed text.
    if (same_name(attribute, QStringLiteral("userPassword"))) {
        // Queued as a replacement and not as an addition, so the value fields of the tab are
        // ignored for a password.
        change_password(attribute);
        return;
    }
    // Determined again from the final name; each branch reads the editor that
    // _on_new_attribute_changed shows for this kind.
    const InputKind kind = input_kind(attribute);
    LdapValue value;
    if (kind == InputKind::Binary) {
        if (!m_new_file_data) {
            // The message can be dereferenced because typed_value_error returns one for each
            // binary attribute.
            prompts().warning(this, QStringLiteral("Fehler"), *typed_value_error(attribute, kind, {}));
            return;
        }
        value = LdapValue(*m_new_file_data);
    } else if (kind == InputKind::Boolean) {
        value = LdapValue(m_new_boolean->currentText());
    } else if (kind == InputKind::GeneralizedTime) {
        // The editor was set to UTC when it was made, so the "Z" matches its digits.
        value = LdapValue(m_new_time->dateTime().toString(TIME_FORMAT) + QLatin1Char('Z'));
    } else {
        const QString text = m_new_value->text().trimmed();
        if (text.isEmpty()) {
            prompts().warning(this, QStringLiteral("Fehler"), QStringLiteral("Bitte Wert eingeben."));
            return;
        }
        if (const std::optional<QString> error = typed_value_error(attribute, kind, text)) {
            prompts().warning(this, QStringLiteral("Fehler"), *error);
            return;
        }
        value = LdapValue(text);
    }
    _append_addition(attribute, value);
    prompts().information(this, QStringLiteral("OK"),
                          QStringLiteral("Attribut '%1' mit Wert '%2' wird beim Speichern hinzugefügt.")
                              .arg(attribute, format_value(value)));
    m_new_value->clear();
    // A single-valued attribute now has its value and leaves the list.
    _fill_offered_attributes();
    // Back to the empty first row. This happens outside the signal blocker of the refill, so
    // _on_new_attribute_changed runs and also forgets the file that was just used.
    m_new_attribute->setCurrentIndex(0);
    m_new_attribute->setEditText(QString());
}

void EditEntryDialog::add_object_class() {
    if (!m_schema)
        return;
    QStringList choices;
    // Auxiliary classes are the ones that can be added to an existing entry; its structural class
    // is fixed, as refusal_hint explains for the server's answer. Obsolete ones and those already
    // present are left out.
    for (const ObjectClassDefinition& definition : m_schema->object_classes())
        if (definition.kind == QLatin1String("AUXILIARY") && !definition.obsolete &&
            !m_classes.contains(definition.name(), Qt::CaseInsensitive))
            choices.append(definition.name());
    std::sort(choices.begin(), choices.end(),
              [](const QString& a, const QString& b) { return a.compare(b, Qt::CaseInsensitive) < 0; });
    const std::optional<QString> answer = prompts().get_item(
        this, QStringLiteral("Objektklasse hinzufügen"), QStringLiteral("Objektklasse:"), choices, 0, true);
    if (!answer || answer->trimmed().isEmpty())
        return;
    // The answer is looked up again instead of being taken for one of the choices, which is why an
    // unknown class and one already present are handled below.
    const ObjectClassDefinition* definition = m_schema->find_object_class(answer->trimmed());
    if (!definition) {
        prompts().warning(this, QStringLiteral("Fehler"),
                          QStringLiteral("Die Objektklasse '%1' ist im Schema des Servers nicht bekannt.")
                              .arg(answer->trimmed()));
        return;
    }
    // The schema's spelling, whatever the user typed; it is used for the change, for m_classes and
    // in the messages.
    const QString name = definition->name();
    if (m_classes.contains(name, Qt::CaseInsensitive)) {
        prompts().warning(this, QStringLiteral("Fehler"),
                          QStringLiteral("Der Eintrag hat die Objektklasse '%1' bereits.").arg(name));
        return;
    }
    ClassChange change{
        name, true, {Change{ChangeOperation::Add, QStringLiteral("objectClass"), {LdapValue(name)}}}};
    // The class's MUST attributes the entry lacks go in the same modification.
    for (const AllowedAttribute& allowed : m_schema->allowed_attributes({name})) {
        // Values that exist or are queued already satisfy the requirement. objectClass itself is
        // required too, but the first change in the list supplies it.
        if (!allowed.required || same_name(allowed.name, QStringLiteral("objectClass")) ||
            _has_value(allowed.name))
            continue;
        const std::optional<LdapValue> value =
            _ask_value(allowed.name, QStringLiteral("Objektklasse hinzufügen"),
                       QStringLiteral("Pflichtattribut '%1' der Objektklasse '%2':").arg(allowed.name, name));
        // Giving up on one required value abandons the whole addition. `change` is still local at
        // this point, so nothing has to be undone.
        if (!value)
            return;
        change.changes.append(Change{ChangeOperation::Add, allowed.name, {*value}});
    }
    // Class and required values form one entry, which save() sends as one modification. Sent
    // separately, the class would arrive first and be refused for its missing attributes.
    m_class_changes.append(change);
    // Updated now and not after saving, so that _refusal and the refilled list accept the
    // attributes of the new class at once.
    m_classes.append(name);
    _fill_offered_attributes();
    prompts().information(this, QStringLiteral("OK"),
                          QStringLiteral("Objektklasse '%1' wird beim Speichern hinzugefügt.").arg(name));
}

void EditEntryDialog::remove_object_class(const QString& object_class) {
    if (!m_schema)
        return;
    // The classes as they would be afterwards. What they still allow decides which attributes can
    // stay.
    QStringList remaining = m_classes;
    remaining.removeIf([&object_class](const QString& name) { return same_name(name, object_class); });
    QSet<QString> still_allowed;
    for (const AllowedAttribute& allowed : m_schema->allowed_attributes(remaining))
        still_allowed.insert(allowed.name.toLower());
    // Attributes that only this class allowed go with it.
    QStringList going;
    // extensibleObject allows every attribute, so while it remains nothing has to go. Otherwise,
    // removing "posixAccount" from an entry that is also a "person" takes "uidNumber" along but
    // leaves "cn", which "person" allows too. Queued values count as well, so the question to the
    // user names them.
    if (!remaining.contains(QStringLiteral("extensibleObject"), Qt::CaseInsensitive))
        for (const AllowedAttribute& allowed : m_schema->allowed_attributes({object_class}))
            if (!still_allowed.contains(allowed.name.toLower()) && _has_value(allowed.name) &&
                !same_name(allowed.name, QStringLiteral("objectClass")))
                going.append(allowed.name);
    const QString effect = going.isEmpty() ? QStringLiteral("Mit ihr wird kein Attribut entfernt.")
                                           : QStringLiteral("Mit ihr werden diese Attribute entfernt: %1")
                                                 .arg(going.join(QStringLiteral(", ")));
    // No is the preselected answer, since confirming may take several attributes with it.
    if (prompts().question(this, QStringLiteral("Objektklasse entfernen"),
                           QStringLiteral("Möchten Sie die Objektklasse '%1' wirklich entfernen?\n\n%2")
                               .arg(object_class, effect),
                           QMessageBox::Yes | QMessageBox::No, QMessageBox::No) != QMessageBox::Yes)
        return;
    const auto goes = [&going](const QString& attribute) {
        return going.contains(attribute, Qt::CaseInsensitive);
    };
    // Edits to the attributes that go must not survive: they would be sent after the class has
    // been removed, when the server no longer allows the attribute.
    m_replacements.removeIf([&goes](const Pending& pending) { return goes(pending.attribute); });
    m_additions.removeIf([&goes](const Pending& pending) { return goes(pending.attribute); });
    m_removals.removeIf([&goes](const Removal& removal) { return goes(removal.attribute); });
    const auto added_here =
        std::find_if(m_class_changes.begin(), m_class_changes.end(), [&](const ClassChange& change) {
            // Looks for an addition that has not been sent; a queued removal of the same class
            // does not match.
            return change.added && same_name(change.object_class, object_class);
        });
    if (added_here != m_class_changes.end()) {
        // Added in this dialog: forgetting the addition is the whole removal.
        m_class_changes.erase(added_here);
    } else {
        ClassChange change{object_class, false, {}};
        // `going` may name attributes that exist only as queued additions, dropped above. The
        // server does not have those, and deleting them would make the whole modification fail.
        for (const QString& attribute : std::as_const(going))
            if (m_entry.attributes.contains_ci(attribute))
                change.changes.append(Change{ChangeOperation::Delete, attribute, {}});
        // Goes into the same modification as the deletions before it. The server judges the result
        // as a whole, so there is no moment at which the entry has attributes its classes do not
        // allow.
        change.changes.append(
            Change{ChangeOperation::Delete, QStringLiteral("objectClass"), {LdapValue(object_class)}});
        m_class_changes.append(change);
    }
    // Set in both cases, so that the offered attributes and _refusal follow the new set of
    // classes.
    m_classes = remaining;
    _fill_offered_attributes();
    prompts().information(
        this, QStringLiteral("OK"),
        QStringLiteral("Objektklasse '%1' wird beim Speichern entfernt.").arg(object_class));
}

bool EditEntryDialog::has_pending_edits() const {
    // Counts entries and does not compare values: a field changed and then typed back to its old
    // text still counts as an edit.
    return !m_class_changes.isEmpty() || !m_replacements.isEmpty() || !m_additions.isEmpty() ||
           !m_removals.isEmpty();
}

void EditEntryDialog::reject() {
    // Qt calls this for the Cancel button, for Escape and for closing the window, so one question
    // covers all three. A successful save() leaves through accept() and does not ask.
    if (has_pending_edits() &&
        prompts().question(this, QStringLiteral("Änderungen verwerfen?"),
                           QStringLiteral("Die Änderungen an '%1' sind noch nicht gespeichert.\n\n"
                                          "Möchten Sie sie verwerfen?")
                               .arg(m_entry.dn),
                           QMessageBox::Yes | QMessageBox::No, QMessageBox::No) != QMessageBox::Yes)
        return;
    QDialog::reject();
}

bool EditEntryDialog::save() {
    // Read before sending, because the lists are emptied as changes are accepted and could no
    // longer tell whether there was anything to save.
    const bool anything = has_pending_edits();
    // One modification per change, in the order of the pending edits; each accepted change leaves
    // them afterwards, so that a retry after a failure sends only what the server has not taken.
    // Object classes come first: attributes added afterwards may need a class added here.
    struct Step {
        // What goes into one modification: several changes for an object class, one for the other
        // kinds of edit. `failure` is the message if just this step is refused.
        QList<Change> changes;
        QString failure;
    };
    QList<Step> steps;
    // The order of these four loops, and the order within each list, has to match the loop further
    // down that takes accepted edits off the lists.
    for (const ClassChange& change : std::as_const(m_class_changes))
        steps.append(
            {change.changes, (change.added ? QStringLiteral("Fehler beim Hinzufügen der Objektklasse %1")
                                           : QStringLiteral("Fehler beim Entfernen der Objektklasse %1"))
                                 .arg(change.object_class)});
    for (const Pending& pending : std::as_const(m_replacements))
        steps.append({{Change{ChangeOperation::Replace, pending.attribute, pending.values}},
                      QStringLiteral("Fehler beim Ändern von %1").arg(pending.attribute)});
    for (const Pending& pending : std::as_const(m_additions))
        steps.append({{Change{ChangeOperation::Add, pending.attribute, pending.values}},
                      QStringLiteral("Fehler beim Hinzufügen von %1").arg(pending.attribute)});
    for (const Removal& removal : std::as_const(m_removals))
        steps.append({{Change{ChangeOperation::Delete, removal.attribute, {removal.value}}},
                      QStringLiteral("Fehler beim Löschen von %1").arg(removal.attribute)});
    struct Sent {
        // `accepted` counts the steps that went through and is therefore also the index of the one
        // that did not. `result` is the last answer of the server; `error` is filled when an
        // exception ended the run.
        qsizetype accepted = 0;
        LdapResult result;
        QString error;
    };
    const std::optional<Sent> sent =
        m_busy->call(QStringLiteral("Speichere Änderungen..."),
                     [client = m_client, dn = m_entry.dn, steps](const BackgroundTask::Job& job) {
                         Sent done;
                         try {
                             for (const Step& step : steps) {
                                 // A stop takes effect between two steps; a modification already
                                 // begun is not interrupted.
                                 if (job.stop_requested())
                                     break;
                                 for (const Change& change : step.changes)
                                     qCInfo(lc_edit_entry_dialog).noquote() << log_line(change);
                                 done.result = client->modify_entry(ChangeSet{dn, step.changes});
                                 // Stops at the first refusal, since later steps may depend on
                                 // this one, such as an attribute that needs the class added
                                 // before it.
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
    // Takes the accepted edits off in the order in which the steps were built. With one class
    // change, two replacements and one addition, two accepted steps remove the class change and
    // the first replacement; the second replacement and the addition remain for the next attempt.
    for (qsizetype i = 0; i < sent->accepted; ++i) {
        if (!m_class_changes.isEmpty())
            m_class_changes.removeFirst();
        else if (!m_replacements.isEmpty())
            m_replacements.removeFirst();
        else if (!m_additions.isEmpty())
            m_additions.removeFirst();
        else
            m_removals.removeFirst();
    }
    if (sent->accepted < steps.size()) {
        // After an exception its own text says more than the step's message. The index is valid
        // because fewer steps were accepted than there are.
        const QString failure = sent->error.isEmpty() ? steps.at(sent->accepted).failure : sent->error;
        qCCritical(lc_edit_entry_dialog).noquote()
            << QStringLiteral("Fehler beim Speichern: %1").arg(failure);
        // The hint explains an answer of the server. After an exception the stored result does not
        // describe what went wrong, so its code is not interpreted.
        const QString hint = sent->error.isEmpty() ? refusal_hint(sent->result.code) : QString();
        prompts().critical(
            this, QStringLiteral("Fehler"),
            QStringLiteral("Fehler beim Speichern:\n%1\n\n%2LDAP-Fehler: %3 (%4)")
                .arg(failure, hint.isEmpty() ? QString() : hint + QStringLiteral("\n\n"), sent->result.text())
                .arg(sent->result.code));
        // The dialog stays open with the edits that are left, and pressing save again sends those.
        return false;
    }
    // Without edits the list of steps is empty, zero accepted steps count as complete, and the
    // dialog closes with the other message.
    if (anything)
        prompts().information(this, QStringLiteral("Erfolg"),
                              QStringLiteral("Änderungen wurden gespeichert."));
    else
        prompts().information(this, QStringLiteral("Hinweis"),
                              QStringLiteral("Keine Änderungen vorgenommen."));
    accept();
    return true;
}
