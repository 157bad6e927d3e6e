/*
 * Lets the user type, load or insert LDIF text, checks it and sends it to the directory server.
 * Check and import both start from a Source: the editor's text or, for a large file, the file's
 * path. Validation parses that into records and findings, fills the preview and remembers which
 * Source they belong to; the import validates again when the present Source differs. Long work
 * runs in jobs of m_busy, which capture their inputs by value and report back through the job. DNs
 * touched by an import collect in m_changed_dns.
 */
#include "ui/ldif_import_dialog.h"

#include "ldap/client.h"
#include "ldap/ldif.h"
#include "ldap/ldif_import.h"
#include "stores/audit_log.h"
#include "ui/busy_wait.h"
#include "ui/failure.h"
#include "ui/prompts.h"
#include "utils/binary_detect.h"

#include <QCheckBox>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QFontDatabase>
#include <QFrame>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QLoggingCategory>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QSet>
#include <QSplitter>
#include <QTabWidget>
#include <QTextEdit>
#include <QTreeWidget>
#include <QUrl>
#include <QUtf8StringView>
#include <QVBoxLayout>

namespace {
Q_LOGGING_CATEGORY(lc_ldif_import_dialog, "ui.ldif_import_dialog")

const QString WARNING_TITLE = QStringLiteral("Warnung");
// Shared by load_file(), which checks the part that goes into the editor, and Source::data(),
// which checks the whole file before it is parsed for validation.
const QString NOT_UTF8 = QStringLiteral(
    "Die Datei ist nicht UTF-8-kodiert. Bitte speichern Sie sie als UTF-8 und laden Sie sie erneut.");

// A file up to this size goes into the editor whole; of a larger one the editor shows the
// beginning, and validation and import read the file itself.
constexpr qint64 EDITOR_FILE_BYTES = 1024 * 1024;
// The preview is cut after the last newline at or before this offset. A newline byte never occurs
// inside a multi-byte UTF-8 character, so the cut cannot make good text fail the encoding check.
// With no newline in that range lastIndexOf() gives -1, the cut falls at 0 and the editor stays
// empty.
constexpr qint64 EDITOR_PREVIEW_BYTES = 64 * 1024;
// The import and its validation hold the whole file in memory.
constexpr qint64 MAX_FILE_BYTES = 512LL * 1024 * 1024;

// Text for the preview and the checks only: binary values become a placeholder made from their
// size. The import reads the source again and does not use these strings.
QString value_text(const LdapValue& value) {
    if (value.is_bytes())
        return binary_placeholder(value.bytes().size());
    return value.to_text();
}

// Compares the name exactly as the reader delivered it; any other string gets the question mark,
// so that the column never lacks a symbol.
QString changetype_icon(const QString& changetype) {
    if (changetype == QLatin1String("add"))
        return QStringLiteral("➕");
    if (changetype == QLatin1String("modify"))
        return QStringLiteral("✏️");
    if (changetype == QLatin1String("delete"))
        return QStringLiteral("🗑️");
    if (changetype == QLatin1String("modrdn"))
        return QStringLiteral("📦");
    return QStringLiteral("?");
}

// The base DN's dc= components, for the password policy DNs.
QString dc_part(const QString& base_dn) {
    // Keeps the components that begin with "dc=" and drops the spaces around them: "ou=users,
    // dc=corp, dc=local" gives "dc=corp,dc=local". Without such a component a sample suffix is
    // used, so that the template's lines still form complete DNs.
    QStringList parts;
    for (const QString& part : base_dn.split(QLatin1Char(',')))
        if (part.trimmed().startsWith(QLatin1String("dc=")))
            parts.append(part.trimmed());
    return parts.isEmpty() ? QStringLiteral("dc=example,dc=com") : parts.join(QLatin1Char(','));
}
} // namespace

// The comparison is case-sensitive and _parse() stores attribute names in lower case, so `name`
// must be lower case too: "objectclass" finds the values, "objectClass" finds none. Values come
// back in file order; an absent attribute gives an empty list.
QStringList LdifImportDialog::ParsedRecord::values(const QString& name) const {
    QStringList result;
    for (const auto& [attribute, value] : attributes)
        if (attribute == name)
            result.append(value);
    return result;
}

// m_busy can be created after the widgets because _build_ui() only connects the slots that use it;
// they run on later clicks. The jobs copy the shared client pointer, which keeps the client alive
// for as long as they need it.
LdifImportDialog::LdifImportDialog(QWidget* parent, std::shared_ptr<LDAPClient> client)
    : ResizableDialog(parent, 0.7, 0.8), m_client(std::move(client)) {
    setObjectName(QStringLiteral("ldif_import_dialog"));
    setWindowTitle(QStringLiteral("LDIF-Import"));
    setModal(true);
    _build_ui();
    m_busy = new BusyWait(this);
}

// The signals of the editor, the entry list and the button row are connected at the very end, when
// the widgets their slots touch exist: _on_text_changed(), for one, writes to status_label, which
// is created long after the editor.
void LdifImportDialog::_build_ui() {
    auto* layout = new QVBoxLayout(this);
    tabs = new QTabWidget(this);
    tabs->setObjectName(QStringLiteral("tabs"));
    layout->addWidget(tabs, 1);

    // Editor tab
    auto* editor_tab = new QWidget(tabs);
    auto* editor_layout = new QVBoxLayout(editor_tab);
    editor_layout->addWidget(new QLabel(QStringLiteral("LDIF-Inhalt:"), editor_tab));
    editor = new QPlainTextEdit(editor_tab);
    editor->setObjectName(QStringLiteral("ldif_editor"));
    QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    mono.setPointSize(10);
    editor->setFont(mono);
    editor->setPlaceholderText(
        QStringLiteral("Fügen Sie hier Ihren LDIF-Inhalt ein oder laden Sie eine Datei..."));
    editor_layout->addWidget(editor, 1);

    auto* options = new QGroupBox(QStringLiteral("Import-Optionen"), editor_tab);
    auto* options_layout = new QVBoxLayout(options);
    external_check = new QCheckBox(
        QStringLiteral("EXTERNAL-Authentifizierung verwenden (für Schema-Änderungen)"), options);
    external_check->setObjectName(QStringLiteral("external_check"));
    continue_check = new QCheckBox(QStringLiteral("Bei Fehlern fortfahren"), options);
    continue_check->setObjectName(QStringLiteral("continue_check"));
    dry_run_check = new QCheckBox(QStringLiteral("Testlauf (keine Änderungen)"), options);
    dry_run_check->setObjectName(QStringLiteral("dry_run_check"));
    dry_run_check->setToolTip(QStringLiteral("Überprüft den Import ohne Änderungen am Server"));
    options_layout->addWidget(external_check);
    // Where the local server listens for EXTERNAL: a URI or the socket's path.
    auto* ldapi_row = new QHBoxLayout();
    ldapi_row->setContentsMargins(24, 0, 0, 0);
    auto* ldapi_label = new QLabel(QStringLiteral("ldapi-Socket:"), options);
    ldapi_row->addWidget(ldapi_label);
    ldapi_edit = new QLineEdit(options);
    ldapi_edit->setObjectName(QStringLiteral("ldapi_edit"));
    // Over an ldapi connection the dialog offers that connection's own address; with any other
    // server, or without a client, it offers the default socket.
    const QString server = m_client ? m_client->server_uri() : QString();
    ldapi_edit->setText(server.startsWith(QLatin1String("ldapi://"), Qt::CaseInsensitive)
                            ? server
                            : QStringLiteral("ldapi:///"));
    ldapi_edit->setToolTip(
        QStringLiteral("ldapi-Adresse (z.B. ldapi:/// für den Standard-Socket) oder der Pfad "
                       "des Sockets (z.B. /var/run/slapd/ldapi)"));
    ldapi_row->addWidget(ldapi_edit, 1);
    options_layout->addLayout(ldapi_row);
    // toggled is sent only when the state changes, so the connections below do not set the first
    // state. Both widgets are disabled by hand to match the unchecked box.
    ldapi_edit->setEnabled(false);
    ldapi_label->setEnabled(false);
    connect(external_check, &QCheckBox::toggled, ldapi_edit, &QWidget::setEnabled);
    connect(external_check, &QCheckBox::toggled, ldapi_label, &QWidget::setEnabled);
    options_layout->addWidget(continue_check);
    options_layout->addWidget(dry_run_check);
    editor_layout->addWidget(options);

    auto* templates = new QGroupBox(QStringLiteral("LDIF-Vorlagen"), editor_tab);
    auto* templates_layout = new QHBoxLayout(templates);
    // The first string of each pair is both the button's label and the key that _insert_template()
    // compares. Changing a label here without changing it there sends the button to that method's
    // last branch, the nsAccount schema.
    const QList<std::pair<QString, QString>> template_buttons = {
        {QStringLiteral("Password Policy"), QStringLiteral("template_ppolicy")},
        {QStringLiteral("nsAccount Schema"), QStringLiteral("template_nsaccount")},
        {QStringLiteral("Neue OU"), QStringLiteral("template_ou")},
        {QStringLiteral("Neuer Benutzer"), QStringLiteral("template_user")}};
    for (const auto& [text, name] : template_buttons) {
        auto* button = new QPushButton(text, templates);
        button->setObjectName(name);
        // The text is copied into the slot because the list it comes from ends with this function,
        // long before a click.
        connect(button, &QPushButton::clicked, this, [this, text] { _insert_template(text); });
        templates_layout->addWidget(button);
    }
    editor_layout->addWidget(templates);
    tabs->addTab(editor_tab, QStringLiteral("📝 LDIF-Editor"));

    // Preview tab
    auto* preview_tab = new QWidget(tabs);
    auto* preview_layout = new QVBoxLayout(preview_tab);
    auto* splitter = new QSplitter(Qt::Vertical, preview_tab);
    auto* entries_group = new QGroupBox(QStringLiteral("Zu importierende Einträge"), splitter);
    auto* entries_layout = new QVBoxLayout(entries_group);
    entries_list = new QTreeWidget(entries_group);
    entries_list->setObjectName(QStringLiteral("entries_list"));
    entries_list->setHeaderLabels(
        {QStringLiteral("DN"), QStringLiteral("Operation"), QStringLiteral("Status")});
    entries_list->setColumnWidth(0, 400);
    entries_list->setColumnWidth(1, 100);
    entries_list->setAlternatingRowColors(true);
    entries_list->setRootIsDecorated(false);
    entries_layout->addWidget(entries_list);
    auto* attributes_group = new QGroupBox(QStringLiteral("Attribute des ausgewählten Eintrags"), splitter);
    auto* attributes_layout = new QVBoxLayout(attributes_group);
    attributes_list = new QTreeWidget(attributes_group);
    attributes_list->setObjectName(QStringLiteral("attributes_list"));
    attributes_list->setHeaderLabels({QStringLiteral("Attribut"), QStringLiteral("Wert")});
    attributes_list->setColumnWidth(0, 200);
    attributes_list->header()->setStretchLastSection(true);
    attributes_list->setAlternatingRowColors(true);
    attributes_list->setRootIsDecorated(false);
    attributes_layout->addWidget(attributes_list);
    splitter->addWidget(entries_group);
    splitter->addWidget(attributes_group);
    splitter->setSizes({300, 200});
    preview_layout->addWidget(splitter, 1);
    auto* validation_group = new QGroupBox(QStringLiteral("Validierung"), preview_tab);
    auto* validation_layout = new QVBoxLayout(validation_group);
    validation_list = new QTreeWidget(validation_group);
    validation_list->setObjectName(QStringLiteral("validation_list"));
    validation_list->setHeaderLabels(
        {QStringLiteral("Typ"), QStringLiteral("DN"), QStringLiteral("Nachricht")});
    validation_list->setColumnWidth(0, 80);
    validation_list->setColumnWidth(1, 300);
    validation_list->setRootIsDecorated(false);
    validation_layout->addWidget(validation_list);
    preview_layout->addWidget(validation_group);
    // This must stay the second tab: validate_ldif() switches to it by index 1.
    tabs->addTab(preview_tab, QStringLiteral("👁️ Vorschau"));

    // Status row
    auto* status_row = new QHBoxLayout();
    status_label = new QLabel(this);
    status_label->setObjectName(QStringLiteral("status_label"));
    progress_bar = new QProgressBar(this);
    progress_bar->setObjectName(QStringLiteral("progress_bar"));
    progress_bar->setMaximumWidth(200);
    progress_bar->hide();
    status_row->addWidget(status_label, 1);
    status_row->addWidget(progress_bar);
    layout->addLayout(status_row);

    // Buttons
    auto* buttons = new QHBoxLayout();
    auto* load_button = new QPushButton(QStringLiteral("📂 Datei laden..."), this);
    load_button->setObjectName(QStringLiteral("load_button"));
    auto* validate_button = new QPushButton(QStringLiteral("✔️ Validieren"), this);
    validate_button->setObjectName(QStringLiteral("validate_button"));
    auto* import_button = new QPushButton(QStringLiteral("📥 Importieren"), this);
    import_button->setObjectName(QStringLiteral("import_button"));
    // As the default button it also reacts to Enter in a single-line field such as ldapi_edit.
    import_button->setDefault(true);
    auto* cancel_button = new QPushButton(QStringLiteral("Abbrechen"), this);
    cancel_button->setObjectName(QStringLiteral("cancel_button"));
    buttons->addWidget(load_button);
    buttons->addWidget(validate_button);
    buttons->addStretch(1);
    buttons->addWidget(import_button);
    buttons->addWidget(cancel_button);
    layout->addLayout(buttons);

    connect(load_button, &QPushButton::clicked, this, &LdifImportDialog::load_file);
    connect(validate_button, &QPushButton::clicked, this, &LdifImportDialog::validate_ldif);
    connect(import_button, &QPushButton::clicked, this, &LdifImportDialog::import_ldif);
    connect(cancel_button, &QPushButton::clicked, this, &QDialog::reject);
    connect(editor, &QPlainTextEdit::textChanged, this, &LdifImportDialog::_on_text_changed);
    connect(entries_list, &QTreeWidget::itemSelectionChanged, this, &LdifImportDialog::_on_entry_selected);
}

// Shows a rough count of entries while the user types, without parsing. When the editor only
// previews a large file the count would cover just the beginning, so the label set by load_file()
// is left alone.
void LdifImportDialog::_on_text_changed() {
    if (!m_file_path.isEmpty())
        return;
    const QString text = editor->toPlainText().trimmed().toLower();
    if (text.isEmpty()) {
        status_label->clear();
        return;
    }
    // The search for a newline followed by "dn:" misses an entry on the very first line, hence the
    // extra one. "dn: ou=a" and "dn: ou=b" separated by a blank line give one match plus one, so
    // 2. Base64 DNs, written with "dn::", match as well, and the text was lower-cased above so
    // that "DN:" counts too.
    const qsizetype count =
        text.count(QStringLiteral("\ndn:")) + (text.startsWith(QLatin1String("dn:")) ? 1 : 0);
    status_label->setStyleSheet(QString());
    status_label->setText(QStringLiteral("📄 ~%1 Einträge erkannt").arg(count));
}

// Replaces the whole editor content with sample LDIF for the given button label. The user and OU
// samples hang directly below the client's base DN, so their DNs fit the connected directory.
void LdifImportDialog::_insert_template(const QString& name) {
    const QString base = m_client->base_dn();
    QStringList lines;
    if (name == QLatin1String("Neue OU")) {
        lines = {"dn: ou=neue_ou," + base, "objectClass: organizationalUnit", "objectClass: top",
                 "ou: neue_ou", "description: Beschreibung der OU"};
    } else if (name == QLatin1String("Neuer Benutzer")) {
        lines = {"dn: uid=neuer_benutzer,ou=users," + base,
                 "objectClass: inetOrgPerson",
                 "objectClass: posixAccount",
                 "objectClass: top",
                 "cn: Neuer Benutzer",
                 "sn: Benutzer",
                 "givenName: Neuer",
                 "uid: neuer_benutzer",
                 "uidNumber: 10001",
                 "gidNumber: 10000",
                 "homeDirectory: /home/neuer_benutzer",
                 "loginShell: /bin/bash",
                 "mail: neuer.benutzer@example.com",
                 "userPassword: {SSHA}placeholder"};
    } else if (name == QLatin1String("Password Policy")) {
        const QString d = dc_part(base);
        // The empty strings become the blank lines that separate records in LDIF; without them the
        // following "dn:" line would fall into the record before. This text holds three records: a
        // modify that loads the module, the overlay entry and the default policy. The policy's
        // times are in seconds: 7776000 is 90 days, 432000 is 5 days and 900 is 15 minutes.
        lines = {"dn: cn=module{0},cn=config",
                 "changetype: modify",
                 "add: olcModuleLoad",
                 "olcModuleLoad: ppolicy",
                 "",
                 "dn: olcOverlay=ppolicy,olcDatabase={1}mdb,cn=config",
                 "objectClass: olcOverlayConfig",
                 "objectClass: olcPPolicyConfig",
                 "olcOverlay: ppolicy",
                 "olcPPolicyDefault: cn=default,ou=policies," + d,
                 "olcPPolicyHashCleartext: TRUE",
                 "olcPPolicyUseLockout: TRUE",
                 "olcPPolicyForwardUpdates: FALSE",
                 "",
                 QStringLiteral("# Standardrichtlinie anlegen - Sie müssen sicherstellen, dass der Container "
                                "ou=policies existiert"),
                 "dn: cn=default,ou=policies," + d,
                 "objectClass: pwdPolicy",
                 "objectClass: person",
                 "objectClass: top",
                 "cn: default",
                 "sn: default",
                 "pwdAttribute: userPassword",
                 "pwdMaxAge: 7776000",
                 "pwdExpireWarning: 432000",
                 "pwdInHistory: 5",
                 "pwdCheckQuality: 1",
                 "pwdMinLength: 8",
                 "pwdMaxFailure: 5",
                 "pwdLockout: TRUE",
                 "pwdLockoutDuration: 900",
                 "pwdGraceAuthNLimit: 0",
                 "pwdFailureCountInterval: 0",
                 "pwdMustChange: FALSE",
                 "pwdAllowUserChange: TRUE",
                 "pwdSafeModify: FALSE"};
    } else {
        // Reached by every name not compared above. One modify record carries two changes
        // separated by the "-" line. The attribute type comes first because the object class after
        // it names nsAccountLock in its MAY list, and a server refuses a class whose attributes it
        // does not know.
        lines = {
            "dn: cn=schema,cn=config",
            "changetype: modify",
            "add: olcAttributeTypes",
            "olcAttributeTypes: ( 2.16.840.1.113730.3.1.610 NAME 'nsAccountLock' DESC 'Netscape defined "
            "attribute type' SYNTAX 1.3.6.1.4.1.1466.115.121.1.15 SINGLE-VALUE X-ORIGIN 'Netscape Directory "
            "Server' )",
            "-",
            "add: olcObjectClasses",
            "olcObjectClasses: ( 2.16.840.1.113730.3.2.112 NAME 'nsAccount' DESC 'Netscape defined "
            "objectclass' SUP top AUXILIARY MAY nsAccountLock X-ORIGIN 'Netscape Directory Server' )"};
    }
    // This must come before the new text: while a file path is set, _on_text_changed() returns
    // early and the template's entries would not be counted. It also makes the editor writable
    // again after a large file.
    _set_file(QString());
    editor->setPlainText(lines.join(QLatin1Char('\n')));
}

// Loads a file in one of two ways: up to EDITOR_FILE_BYTES it becomes ordinary editor text, above
// that the dialog keeps the path and shows only a preview. On failure the editor and the previous
// source stay as they were.
void LdifImportDialog::load_file() {
    const QString path = prompts().get_open_file(this, QStringLiteral("LDIF-Datei öffnen"), QString(),
                                                 QStringLiteral("LDIF-Dateien (*.ldif);;Alle Dateien (*.*)"));
    if (path.isEmpty())
        return;
    // `error` holds the first reason found, and the later steps run only while it is empty. A file
    // that does not exist reports size 0, passes the size test and is caught by open().
    QFile file(path);
    QString error;
    QByteArray data;
    const qint64 size = QFileInfo(path).size();
    if (size > MAX_FILE_BYTES)
        error = QStringLiteral("Die Datei ist mit %1 zu groß für den LDIF-Import (höchstens %2).")
                    .arg(QLocale(QLocale::German).formattedDataSize(size),
                         QLocale(QLocale::German).formattedDataSize(MAX_FILE_BYTES));
    else if (!file.open(QIODevice::ReadOnly))
        error = file.errorString();
    else
        data = file.read(EDITOR_FILE_BYTES + 1);
    // One byte more than the limit was requested, so 1048577 bytes mean that the file is larger
    // and 1048576 or fewer that it was read whole. This is decided before the byte order mark is
    // removed, since three bytes less would make a cut file look complete.
    const bool whole = data.size() <= EDITOR_FILE_BYTES;
    // A byte order mark left in place would become part of the first line, which would then no
    // longer start with "dn:".
    if (error.isEmpty() && data.startsWith("\xEF\xBB\xBF"))
        data.remove(0, 3);
    // The beginning of a large file ends at its last complete line.
    if (!whole)
        data.truncate(data.lastIndexOf('\n', EDITOR_PREVIEW_BYTES) + 1);
    // A file in another encoding would be imported with replacement characters.
    if (error.isEmpty() && !QUtf8StringView(data.constData(), data.size()).isValidUtf8())
        error = NOT_UTF8;
    if (!error.isEmpty()) {
        qCWarning(lc_ldif_import_dialog).noquote()
            << QStringLiteral("LDIF-Datei %1 nicht geladen: %2").arg(path, error);
        prompts().critical(this, QStringLiteral("Fehler"),
                           QStringLiteral("Die Datei konnte nicht geladen werden: %1").arg(error));
        return;
    }
    // A file that was read whole gives up its path, so that from here on the user's edits are what
    // is validated and imported. Only a larger file stays tied to its path.
    _set_file(whole ? QString() : path);
    // Setting the text runs _on_text_changed(), so a whole file gets its entry count there. For a
    // large one that slot does nothing and the label is set below.
    editor->setPlainText(QString::fromUtf8(data));
    if (!whole) {
        status_label->setStyleSheet(QString());
        status_label->setText(
            QStringLiteral(
                "📄 %1 (%2): der Editor zeigt nur den Anfang; geprüft und importiert wird die ganze Datei.")
                .arg(QFileInfo(path).fileName(), QLocale(QLocale::German).formattedDataSize(size)));
    }
}

// A non-empty m_file_path is the one mark of large-file mode: _source() then hands out the path
// instead of the text, and _on_text_changed() stops counting. Pass an empty path to return to the
// editor's text.
void LdifImportDialog::_set_file(const QString& path) {
    m_file_path = path;
    // The editor shows only the beginning of a large file: editing it would change nothing.
    editor->setReadOnly(!path.isEmpty());
}

// Turns LDIF bytes into the flat name and value pairs that the preview shows and _check()
// examines. It runs inside the validation job and uses nothing of the dialog but its argument, so
// no widget may be touched here.
LdifImportDialog::Validation LdifImportDialog::_parse(const QByteArray& data) {
    Validation result;
    ldif::Reader reader(data);
    try {
        // The reader delivers one record at a time and an empty optional at the end. Records read
        // before a malformed line are already in the result, so the preview can still show them.
        while (std::optional<ldif::Record> record = reader.next()) {
            ParsedRecord parsed;
            parsed.dn = record->dn;
            parsed.changetype = record->changetype;
            // Names are lower-cased here so that values() can compare them directly. An attribute
            // with several values yields one pair for each value.
            for (const auto& [name, values] : record->attributes)
                for (const LdapValue& value : values)
                    parsed.attributes.append({name.toLower(), value_text(value)});
            // Each change first yields a row with its operation and attribute, then one row per
            // value. Adding the value ppolicy to olcModuleLoad gives the operation name with
            // "olcModuleLoad", then "olcmoduleload" with "ppolicy". A change without values leaves
            // only the first row.
            for (const Change& change : std::as_const(record->changes)) {
                parsed.attributes.append(
                    {change_operation_name(change.operation).toLower(), change.attribute});
                for (const LdapValue& value : change.values)
                    parsed.attributes.append({change.attribute.toLower(), value_text(value)});
            }
            // A rename has its details in separate fields of the record, so they are added as
            // pairs under their LDIF names. The new superior appears only when the record gives
            // one, as a rename in place has none.
            if (record->changetype == QLatin1String("modrdn") ||
                record->changetype == QLatin1String("moddn")) {
                parsed.attributes.append({QStringLiteral("newrdn"), record->new_rdn});
                parsed.attributes.append({QStringLiteral("deleteoldrdn"), record->delete_old_rdn
                                                                              ? QStringLiteral("1")
                                                                              : QStringLiteral("0")});
                if (record->new_superior)
                    parsed.attributes.append({QStringLiteral("newsuperior"), *record->new_superior});
            }
            result.records.append(std::move(parsed));
        }
    } catch (const ldif::ParseError& error) {
        // Nothing past a malformed line can be trusted; the import refuses the whole file.
        result.findings.append({QStringLiteral("error"), QString(), error.message()});
        // Kept apart from the findings as well, because import_ldif() lets the user override
        // ordinary errors but not this one.
        result.parse_error = error.message();
    }
    return result;
}

// Adds findings to records that _parse() has already collected. It runs in the same job, reports
// through `busy` and leaves early when a stop is requested, so the findings may then cover only
// part of the records.
void LdifImportDialog::_check(Validation& validation, LDAPClient& client, const BackgroundTask::Job& job,
                              BusyWait* busy) {
    QSet<QString> seen;
    // Counting starts at 1 and a report is made when the remainder by 100 is 1, so for records 1,
    // 101, 201 and so on: 250 records cause three reports.
    qsizetype checked = 0;
    for (const ParsedRecord& record : std::as_const(validation.records)) {
        if (job.stop_requested())
            return;
        // One server request per add record: a large file takes a while.
        if (++checked % 100 == 1)
            busy->report(
                job,
                QStringLiteral("Prüfe Eintrag %1 von %2...").arg(checked).arg(validation.records.size()));
        // DNs are compared as lower-cased text, so "OU=a" and "ou=a" count as the same entry.
        // Differences in spacing or escaping are not evened out. The second and later occurrences
        // get the finding.
        const QString lower = record.dn.toLower();
        if (seen.contains(lower))
            validation.findings.append(
                {QStringLiteral("error"), record.dn, QStringLiteral("Doppelter DN im LDIF")});
        seen.insert(lower);
        if (!record.dn.contains(QLatin1Char('='))) {
            validation.findings.append(
                {QStringLiteral("error"), record.dn, QStringLiteral("Ungültiges DN-Format")});
            // Without a usable DN the search below makes no sense, so the remaining checks are
            // skipped for this record.
            continue;
        }
        const bool add = record.changetype == QLatin1String("add");
        if (add) {
            // A base search for the DN itself, with "1.1" to request no attributes, asks the
            // server only whether the entry is there. A search that throws, for instance because
            // the connection failed, must not end the validation of the other records.
            try {
                if (!client
                         .search(record.dn, QStringLiteral("(objectClass=*)"),
                                 QStringList{QStringLiteral("1.1")}, QStringLiteral("base"))
                         .isEmpty())
                    // ldapmodify -a and the client both send an add, which the server refuses.
                    validation.findings.append(
                        {QStringLiteral("warning"), record.dn,
                         QStringLiteral("Eintrag existiert bereits - Hinzufügen wird fehlschlagen")});
            } catch (const std::exception&) {
                // Unknown whether it exists: no finding.
            }
        }
        // The name is written in lower case because that is how _parse() stores it.
        const QStringList classes = record.values(QStringLiteral("objectclass"));
        if (add && classes.isEmpty())
            validation.findings.append(
                {QStringLiteral("error"), record.dn, QStringLiteral("Keine objectClass angegeben")});
        // Class names are compared in lower case, as LDAP treats them without regard to case:
        // "inetOrgPerson" and "INETORGPERSON" lead to the same checks.
        QStringList lower_classes;
        for (const QString& name : classes)
            lower_classes.append(name.toLower());
        // The schema requires cn and sn for person, and inetOrgPerson inherits that, so one test
        // serves both classes. Each missing attribute gets its own finding.
        if (lower_classes.contains(QLatin1String("inetorgperson")) ||
            lower_classes.contains(QLatin1String("person"))) {
            if (record.values(QStringLiteral("cn")).isEmpty())
                validation.findings.append(
                    {QStringLiteral("error"), record.dn,
                     QStringLiteral("Pflichtattribut \"cn\" fehlt für person/inetOrgPerson")});
            if (record.values(QStringLiteral("sn")).isEmpty())
                validation.findings.append(
                    {QStringLiteral("error"), record.dn,
                     QStringLiteral("Pflichtattribut \"sn\" fehlt für person/inetOrgPerson")});
        }
        if (lower_classes.contains(QLatin1String("organizationalunit")) &&
            record.values(QStringLiteral("ou")).isEmpty())
            validation.findings.append({QStringLiteral("warning"), record.dn,
                                        QStringLiteral("Attribut \"ou\" empfohlen für organizationalUnit")});
    }
}

// Rebuilds both lists from m_records and m_findings, which must be set before. One row is added
// per record in the same order, and _on_entry_selected() relies on that.
void LdifImportDialog::_show_preview() {
    entries_list->clear();
    attributes_list->clear();
    validation_list->clear();
    for (const ParsedRecord& record : std::as_const(m_records)) {
        auto* item = new QTreeWidgetItem(entries_list);
        item->setText(0, record.dn);
        item->setText(1, changetype_icon(record.changetype) + QLatin1Char(' ') + record.changetype);
        bool error = false;
        bool warning = false;
        // Findings belong to a record by the exact text of its DN, so two records with the same DN
        // show the same state. An error outweighs a warning. A parse error carries an empty DN and
        // therefore appears in the validation list without marking an entry that has one.
        for (const Finding& finding : std::as_const(m_findings)) {
            if (finding.dn != record.dn)
                continue;
            error = error || finding.type == QLatin1String("error");
            warning = warning || finding.type == QLatin1String("warning");
        }
        if (error) {
            item->setText(2, QStringLiteral("❌ Fehler"));
            item->setBackground(2, QColor(255, 200, 200));
        } else if (warning) {
            item->setText(2, QStringLiteral("⚠️ Warnung"));
            item->setBackground(2, QColor(255, 255, 200));
        } else {
            item->setText(2, QStringLiteral("✅ OK"));
            item->setBackground(2, QColor(200, 255, 200));
        }
    }
    for (const Finding& finding : std::as_const(m_findings)) {
        auto* item = new QTreeWidgetItem(validation_list);
        const bool error = finding.type == QLatin1String("error");
        item->setText(0, error ? QStringLiteral("❌") : QStringLiteral("⚠️"));
        item->setForeground(0, error ? QColor(Qt::red) : QColor(255, 165, 0));
        item->setText(1, finding.dn);
        item->setText(2, finding.message);
    }
}

// The row number doubles as the index into m_records, which holds only while the list is not
// sorted or filtered.
void LdifImportDialog::_on_entry_selected() {
    attributes_list->clear();
    // With no current item, as after the list has been cleared, the index is -1 and the attribute
    // list simply stays empty.
    const int row = entries_list->indexOfTopLevelItem(entries_list->currentItem());
    if (row < 0 || row >= m_records.size())
        return;
    for (const auto& [name, value] : std::as_const(m_records[row].attributes)) {
        auto* item = new QTreeWidgetItem(attributes_list);
        item->setText(0, name);
        item->setText(1, value);
    }
}

// Delivers the bytes to validate. For a large file the whole file is read here and not in
// load_file(), so the encoding check there covered only the preview and is repeated for
// everything. Failures are thrown, since this runs in a job; validate_ldif() catches and reports
// them.
QByteArray LdifImportDialog::Source::data() const {
    if (path.isEmpty())
        return text.toUtf8();
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw std::runtime_error(file.errorString().toStdString());
    QByteArray bytes = file.readAll();
    if (bytes.startsWith("\xEF\xBB\xBF"))
        bytes.remove(0, 3);
    if (!QUtf8StringView(bytes.constData(), bytes.size()).isValidUtf8())
        throw std::runtime_error(NOT_UTF8.toStdString());
    return bytes;
}

// Exactly one of the two fields is filled. The text is a copy, so a job keeps working on what was
// there when it started.
LdifImportDialog::Source LdifImportDialog::_source() const {
    return m_file_path.isEmpty() ? Source{QString(), editor->toPlainText()} : Source{m_file_path, QString()};
}

// Parses and checks the present source, then replaces the stored records, findings and preview
// together. When reading fails or the user cancels, all of them stay as they were, m_validated
// included, and import_ldif() uses that to notice that no new validation took place.
void LdifImportDialog::validate_ldif() {
    const Source source = _source();
    if (source.is_blank()) {
        prompts().warning(this, WARNING_TITLE, QStringLiteral("Bitte geben Sie LDIF-Inhalt ein."));
        return;
    }
    std::optional<Validation> validation;
    try {
        // The pointer is copied into a local variable so that the job's lambda can capture it
        // without capturing the dialog.
        BusyWait* busy = m_busy;
        validation = m_busy->call(QStringLiteral("Prüfe LDIF..."),
                                  [client = m_client, source, busy](const BackgroundTask::Job& job) {
                                      Validation result = _parse(source.data());
                                      _check(result, *client, job, busy);
                                      return result;
                                  });
    } catch (const std::exception& error) {
        report_failure(this,
                       QStringLiteral("Die Datei konnte nicht geladen werden: %1").arg(error_message(error)));
        return;
    }
    // Cancelled: the last validation stays.
    if (!validation)
        return;
    m_records = std::move(validation->records);
    m_findings = std::move(validation->findings);
    m_parse_error = validation->parse_error;
    // Stored only after a completed run, together with the results it describes; setting it
    // earlier would let import_ldif() take old findings for those of a new text.
    m_validated = source;
    _show_preview();
    tabs->setCurrentIndex(1);
    int errors = 0;
    int warnings = 0;
    // The conditional yields one of the two counters itself, not a copy, so the increment lands in
    // the right one.
    for (const Finding& finding : std::as_const(m_findings))
        (finding.type == QLatin1String("error") ? errors : warnings)++;
    if (errors > 0) {
        status_label->setText(QStringLiteral("❌ %1 Fehler, %2 Warnungen").arg(errors).arg(warnings));
        status_label->setStyleSheet(QStringLiteral("color: red;"));
    } else if (warnings > 0) {
        status_label->setText(QStringLiteral("⚠️ %1 Warnungen").arg(warnings));
        status_label->setStyleSheet(QStringLiteral("color: orange;"));
    } else {
        status_label->setText(QStringLiteral("✅ %1 Einträge validiert").arg(m_records.size()));
        status_label->setStyleSheet(QStringLiteral("color: green;"));
    }
}

// The order of the steps matters: a current validation first, then the refusal of malformed data,
// the socket address, the question about errors, the dry run and only then the import. Each step
// before the import can end the method without a record having been sent.
void LdifImportDialog::import_ldif() {
    const Source source = _source();
    if (source.is_blank()) {
        prompts().warning(this, WARNING_TITLE,
                          QStringLiteral("Bitte geben Sie LDIF-Inhalt ein oder laden Sie eine Datei."));
        return;
    }
    // Findings of another text say nothing about this one.
    if (m_records.isEmpty() || m_validated != source) {
        validate_ldif();
        // Still different means that the validation was cancelled or failed; the user has been
        // told about a failure there, so nothing more is shown.
        if (m_validated != source)
            return;
    }
    // A malformed line stops the whole import: nothing to go on with.
    if (!m_parse_error.isEmpty()) {
        prompts().warning(
            this, QStringLiteral("LDIF-Fehler"),
            QStringLiteral("Die LDIF-Daten können nicht importiert werden, weil sie einen Fehler "
                           "enthalten:\n\n%1\n\nBitte korrigieren Sie diese Stelle; es wurde nichts "
                           "importiert.")
                .arg(m_parse_error));
        return;
    }
    // An empty result means that the typed address was unusable and the user has already been
    // warned.
    const std::optional<QString> ldapi_uri = _ldapi_uri();
    if (!ldapi_uri)
        return;
    // These errors come from the checks of content and can be overridden by the user, for example
    // when a duplicate DN is intended. Warnings are not asked about.
    int errors = 0;
    for (const Finding& finding : std::as_const(m_findings))
        errors += finding.type == QLatin1String("error") ? 1 : 0;
    if (errors > 0 &&
        prompts().question(this, QStringLiteral("Validierungsfehler"),
                           QStringLiteral("Es wurden %1 Fehler gefunden. Trotzdem fortfahren?").arg(errors),
                           QMessageBox::Yes | QMessageBox::No) != QMessageBox::Yes)
        return;
    const qsizetype count = m_records.size();
    // A dry run ends before an importer is created, so its numbers rest on the validation alone.
    if (dry_run_check->isChecked()) {
        prompts().information(
            this, QStringLiteral("Testlauf abgeschlossen"),
            QStringLiteral("Testlauf erfolgreich!\n\n%1 Einträge würden importiert werden.\n%2 "
                           "potenzielle Fehler erkannt.")
                .arg(count)
                .arg(errors));
        return;
    }

    // Carries the job's result back to the dialog. `stopped` is kept beside `success` so that the
    // summary can tell a cancelled import from a failed one, and the outcomes are needed in both
    // cases.
    struct Imported {
        bool success = false;
        QString messages;
        bool stopped = false;
        QList<LdifRecordOutcome> outcomes;
    };
    std::optional<Imported> imported;
    try {
        // A first range taken from the validated records; on_progress replaces it with the total
        // of the stage that is running.
        progress_bar->setRange(0, int(count));
        progress_bar->setValue(0);
        progress_bar->show();
        BusyWait* busy = m_busy;
        QProgressBar* bar = progress_bar;
        imported = m_busy->call(
            QStringLiteral("Importiere..."),
            [client = m_client, source, external = external_check->isChecked(), ldapi = *ldapi_uri,
             go_on = continue_check->isChecked(), busy, bar](const BackgroundTask::Job& job) {
                // The importer and everything its callback refers to live inside this job, so
                // on_progress may hold references to `job` and `shown`.
                LdifImporter importer(*client);
                importer.stop = job.stop_token();
                importer.ldapi_uri = ldapi;
                // The audit records of all records go to the file together.
                AuditBatch audit_batch(get_audit_logger());
                // The counter moves a few times a second, not once per record of a large file.
                QElapsedTimer shown;
                importer.on_progress = [&job, &shown, busy, bar](LdifImporter::Stage stage, int done,
                                                                 int total) {
                    // The timer is invalid before its first start, so the first call passes. After
                    // that calls within 100 ms are dropped, except the one with done equal to
                    // total, without which the bar could stop short of the end of a stage.
                    if (shown.isValid() && shown.elapsed() < 100 && done < total)
                        return;
                    shown.start();
                    const QString text = stage == LdifImporter::Stage::Reading
                                             ? QStringLiteral("Lese Einträge vor dem Import %1 von %2...")
                                             : QStringLiteral("Importiere Eintrag %1 von %2...");
                    // Widgets may only be changed in their own thread, so the update is posted.
                    // The values are captured by copy because the posted function can run after
                    // this callback has returned.
                    job.post([busy, bar, text, done, total] {
                        busy->set_progress(text.arg(done).arg(total));
                        bar->setRange(0, total);
                        bar->setValue(done);
                    });
                };
                // A loaded file goes from its path; the editor's text, which may hold passwords,
                // without a named file (see LdifImporter).
                const auto [success, messages] =
                    source.path.isEmpty() ? importer.import_ldif_data(source.text.toUtf8(), external, go_on)
                                          : importer.import_ldif(source.path, external, go_on);
                return Imported{success, messages, job.stop_requested(), importer.outcomes()};
            },
            BusyWait::Cancel::BetweenSteps);
    } catch (const std::exception& error) {
        report_failure(this, QStringLiteral("Fehler beim LDIF-Import: %1").arg(error_message(error)));
    }
    // Reached after an exception too, so that the bar never stays visible; `imported` is then
    // empty and the method ends below.
    progress_bar->hide();
    if (!imported)
        return;
    // Evaluated before success is looked at: an import that failed or was stopped halfway may
    // already have changed entries on the server.
    for (const LdifRecordOutcome& outcome : std::as_const(imported->outcomes)) {
        if (outcome.state == LdifRecordOutcome::State::Failed)
            continue;
        // A renamed entry contributes both names: moving cn=a to cn=b lists cn=a, where it
        // vanished, and cn=b, where it appeared.
        m_changed_dns.append(outcome.dn);
        if (outcome.new_dn != outcome.dn)
            m_changed_dns.append(outcome.new_dn);
    }
    if (imported->success) {
        _show_result(
            true,
            QStringLiteral("Der LDIF-Import wurde erfolgreich abgeschlossen.\n\n%1 Einträge verarbeitet.")
                .arg(count),
            imported->messages);
        // Only a full success closes the dialog. After a failure or a stop it stays open, with
        // text and options kept for another attempt.
        accept();
    } else if (imported->stopped) {
        _show_result(false, QStringLiteral("Der LDIF-Import wurde abgebrochen."), imported->messages);
    } else {
        _show_result(false, QStringLiteral("Der LDIF-Import ist fehlgeschlagen."), imported->messages);
    }
}

// Gives the address for EXTERNAL, or nothing when the input is neither a URI nor an absolute path.
// The caller takes nothing as the order to abandon the import.
std::optional<QString> LdifImportDialog::_ldapi_uri() {
    // Without EXTERNAL the field is not examined, and the default is returned because an empty
    // result would stop the import.
    if (!external_check->isChecked())
        return QStringLiteral("ldapi:///");
    const QString typed = ldapi_edit->text().trimmed();
    if (typed.startsWith(QLatin1String("ldapi://"), Qt::CaseInsensitive))
        return typed;
    // A socket path goes into the URI percent-encoded, slashes included.
    if (typed.startsWith(u'/'))
        return QStringLiteral("ldapi://") + QString::fromUtf8(QUrl::toPercentEncoding(typed));
    prompts().warning(
        this, WARNING_TITLE,
        QStringLiteral("Bitte geben Sie für EXTERNAL eine ldapi-Adresse (z.B. ldapi:///) oder den "
                       "Pfad des Sockets (z.B. /var/run/slapd/ldapi) an."));
    return std::nullopt;
}

// Opens the result window and returns at once, so that import_ldif() can go on to close the dialog
// while the window is still showing.
void LdifImportDialog::_show_result(bool success, const QString& summary, const QString& details) {
    // Parented to the window that opened this dialog, so that it stays after a successful import
    // has closed the dialog.
    auto* window = new QDialog(parentWidget() ? parentWidget() : this);
    window->setObjectName(QStringLiteral("ldif_import_result"));
    // The window has no owner that deletes it after use; with this attribute it is destroyed when
    // OK or the title bar closes it.
    window->setAttribute(Qt::WA_DeleteOnClose);
    window->setWindowTitle(success ? QStringLiteral("Import erfolgreich")
                                   : QStringLiteral("Import fehlgeschlagen"));
    // Has to be set before show(), as a change has no effect on a window that is already visible.
    window->setWindowModality(Qt::ApplicationModal);
    window->setMinimumSize(450, 250);
    window->setMaximumSize(600, 400);
    auto* layout = new QVBoxLayout(window);
    layout->setSpacing(12);
    auto* top = new QHBoxLayout();
    auto* icon = new QLabel(success ? QStringLiteral("✅") : QStringLiteral("❌"), window);
    icon->setStyleSheet(QStringLiteral("font-size: 32px;"));
    auto* summary_label = new QLabel(summary, window);
    summary_label->setObjectName(QStringLiteral("summary_label"));
    summary_label->setWordWrap(true);
    summary_label->setStyleSheet(QStringLiteral("font-size: 13px;"));
    top->addWidget(icon);
    top->addWidget(summary_label, 1);
    layout->addLayout(top);
    // Messages that consist only of white space get no details box.
    if (!details.trimmed().isEmpty()) {
        auto* frame = new QFrame(window);
        frame->setFrameShape(QFrame::StyledPanel);
        auto* frame_layout = new QVBoxLayout(frame);
        auto* label = new QLabel(QStringLiteral("Details:"), frame);
        label->setStyleSheet(QStringLiteral("font-weight: bold;"));
        auto* text = new QTextEdit(frame);
        text->setObjectName(QStringLiteral("details_text"));
        text->setReadOnly(true);
        text->setPlainText(details);
        // Long messages scroll inside the box, which leaves room for the summary and the button
        // within the window's maximum height of 400.
        text->setMaximumHeight(150);
        frame_layout->addWidget(label);
        frame_layout->addWidget(text);
        layout->addWidget(frame);
    }
    auto* row = new QHBoxLayout();
    auto* ok = new QPushButton(QStringLiteral("OK"), window);
    ok->setObjectName(QStringLiteral("ok_button"));
    ok->setDefault(true);
    ok->setMinimumWidth(80);
    connect(ok, &QPushButton::clicked, window, &QDialog::accept);
    row->addStretch(1);
    row->addWidget(ok);
    layout->addLayout(row);
    result_window = window;
    window->show();
}
