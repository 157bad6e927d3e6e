/*
 * Compares two directory entries attribute by attribute in a coloured table, and copies one entry
 * to a new DN, with helpers for showing values and proposing a free name. Requests go to the
 * server in background jobs that work on copies of the client pointer and the DNs, while widgets
 * are read before a job and filled after it. The comparison reads both entries in one wait and
 * then builds the table from scratch. The copy dialog loads its source once on opening, to propose
 * a name and preset the member option. Pressing copy reads the source again, adapts that fresh set
 * of attributes and sends it as a new entry. Failures raised by a job end in the catch blocks and
 * are shown as messages.
 */
#include "ui/entry_compare_dialog.h"

#include "ldap/client.h"
#include "ldap/dn.h"
#include "ldap/entry_export.h"
#include "ldap/posix_ids.h"
#include "ldap/schema.h"
#include "ui/busy_wait.h"
#include "ui/dn_picker.h"
#include "ui/prompts.h"
#include "utils/background_task.h"
#include "utils/binary_detect.h"
#include "utils/error.h"

#include <QCheckBox>
#include <QCryptographicHash>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStringDecoder>
#include <QTableWidget>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <algorithm>
#include <set>

// Gives a value as readable text where possible. Raw bytes are tried as UTF-8 first, and only if
// that fails does a placeholder with size and digest stand in for them.
QString entry_value_text(const LdapValue& value) {
    if (!value.is_bytes())
        return value.to_text();
    // Stateless makes a multi-byte character cut off at the end count as an error. Otherwise the
    // decoder would hold it back for a next call, and damaged or binary data could pass as text.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString text = decoder.decode(value.bytes());
    // The error flag is set by the decoding itself, which happens when the result is turned into
    // the QString above, so the check has to follow that line.
    if (!decoder.hasError())
        return text;
    // Sixteen hex digits are the first 8 bytes of the hash. They let a reader tell two binary
    // values of equal size apart without showing their content.
    const QByteArray digest =
        QCryptographicHash::hash(value.bytes(), QCryptographicHash::Sha256).toHex().left(16);
    return binary_placeholder(value.bytes().size(), QStringLiteral("SHA-256 ") + QString::fromLatin1(digest));
}

namespace {

// One fixed text for whatever is stored, so it gives away neither content nor length. Two
// different passwords therefore look the same in the table, while the row is still marked as
// different because the comparison works on the bytes.
const QString PASSWORD_MASK = QStringLiteral("●●●●●●●● (gesetzt)");

// The values in a fixed order, compared by their bytes, so that order on the server does not count.
LdapValues sorted_values(LdapValues values) {
    // The list is taken by value, so the entry it came from keeps its own order. With both sides
    // sorted, {b, a} and {a, b} become equal lists, while a duplicate still counts because nothing
    // is merged.
    std::sort(values.begin(), values.end(),
              [](const LdapValue& a, const LdapValue& b) { return a.to_bytes() < b.to_bytes(); });
    return values;
}

// Password values are never shown, only that they are set.
QString shown_value(const QString& attribute, const LdapValue& value) {
    return is_password_attribute(attribute) ? PASSWORD_MASK : entry_value_text(value);
}

// One line per value within a single cell. An empty list gives an empty cell, which is how an
// attribute missing on one side appears.
QString side_text(const QString& attribute, const LdapValues& values) {
    QStringList texts;
    for (const LdapValue& value : values)
        texts.append(shown_value(attribute, value));
    return texts.join(QLatin1Char('\n'));
}

// Turns the values into something that can be tested for equality. The match is exact, without the
// matching rules of the attribute, so "Smith" and "smith" are different.
QList<QByteArray> value_bytes(const LdapValues& values) {
    QList<QByteArray> result;
    for (const LdapValue& value : values)
        result.append(value.to_bytes());
    return result;
}

// The copy's first RDN, proposed so that it names no entry in `container` yet: a user id gets a
// number ("jdoe2", "jdoe3"...), any other name " (Kopie)", " (Kopie 2)"... After this many tries the
// last one is proposed and the server says that it exists.
constexpr int MAX_RDN_TRIES = 50;

// Asks the server once per candidate, so it is called from a background job and not from the
// window. The result is a proposal only: another client may take the name before the copy is sent.
QString free_copy_rdn(LDAPClient& client, const QString& rdn, const QString& container) {
    const qsizetype equals = rdn.indexOf(QLatin1Char('='));
    // Without an attribute name before the "=" there is nothing to number, and the text goes back
    // unchanged.
    if (equals <= 0)
        return rdn;
    const QString attribute = rdn.left(equals);
    // A multi-valued RDN keeps its other parts; only the first value changes.
    qsizetype end = rdn.size();
    // Looks for the "+" that ends the first value. A backslash also skips the character after it,
    // so in "cn=a\+b+ou=x" the search passes the escaped "+" and stops at the second one, leaving
    // "+ou=x" as the rest.
    for (qsizetype i = equals + 1; i < rdn.size(); ++i) {
        if (rdn.at(i) == QLatin1Char('\\'))
            ++i;
        else if (rdn.at(i) == QLatin1Char('+')) {
            end = i;
            break;
        }
    }
    // The suffix is worked out on the plain value and escaped again when the candidate is built.
    // Working on the escaped form could take the digits of an escape for part of the number.
    const QString value = unescape_rdn_value(rdn.mid(equals + 1, end - equals - 1));
    const QString rest = rdn.mid(end);
    const bool numbered = attribute.compare(QLatin1String("uid"), Qt::CaseInsensitive) == 0;
    // "jdoe2" continues as "jdoe3".
    qsizetype digits = 0;
    // Counts the digits at the end, for user ids only. "jdoe2" has one, which gives the stem
    // "jdoe" and the start number 3; "jdoe" has none and starts with 2. For other attributes the
    // count stays 0, so the stem is the whole value and the number starts at 2.
    while (numbered && digits < value.size() && value.at(value.size() - 1 - digits).isDigit())
        ++digits;
    const QString stem = value.left(value.size() - digits);
    int number = digits > 0 ? value.right(digits).toInt() + 1 : 2;
    QString candidate;
    for (int attempt = 0; attempt < MAX_RDN_TRIES; ++attempt, ++number) {
        // For names that are not numbered the first try carries no number. The second try has
        // number 3, so 3 - 1 gives " (Kopie 2)", and the third gives " (Kopie 3)".
        const QString new_value = numbered       ? stem + QString::number(number)
                                  : attempt == 0 ? value + QStringLiteral(" (Kopie)")
                                                 : value + QStringLiteral(" (Kopie %1)").arg(number - 1);
        candidate = attribute + QLatin1Char('=') + escape_rdn_value(new_value) + rest;
        // With an empty container the RDN alone is the full DN, and appending a comma would make
        // it invalid. The loop ends at the first name the server does not know.
        if (!client.entry_exists(container.isEmpty() ? candidate : candidate + QLatin1Char(',') + container))
            break;
    }
    return candidate;
}

// The member attribute that the entry's object classes require (a groupOfNames cannot be empty),
// or an empty text.
QString required_member_attribute(const Schema* schema, const AttributeMap& attributes) {
    // Collects the object classes as text, since both ways of finding the required attribute below
    // start from them.
    QStringList classes;
    for (const LdapValue& value : attributes.value_ci(QStringLiteral("objectClass")))
        classes.append(value.to_text());
    for (const QString& member : {QStringLiteral("member"), QStringLiteral("uniqueMember")}) {
        // With a schema the server's own rules decide, which also covers classes other than the
        // two named below. Only without one does the choice rest on the standard group classes,
        // compared without regard to case.
        if (schema) {
            for (const AllowedAttribute& allowed : schema->allowed_attributes(classes))
                if (allowed.required && allowed.name.compare(member, Qt::CaseInsensitive) == 0)
                    return member;
        } else if (classes.contains(member == QLatin1String("member") ? QStringLiteral("groupOfNames")
                                                                      : QStringLiteral("groupOfUniqueNames"),
                                    Qt::CaseInsensitive)) {
            return member;
        }
    }
    return {};
}

// Plain text is set explicitly because a QLabel otherwise guesses the format, and a DN containing
// something like markup would be rendered instead of shown.
QLabel* monospace_label(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    label->setStyleSheet(QStringLiteral("font-family: monospace;"));
    return label;
}

} // namespace

// Fills in the first DN only. Nothing is read until the button is pressed, since the second DN has
// to come from the user.
EntryCompareDialog::EntryCompareDialog(QWidget* parent, std::shared_ptr<LDAPClient> client,
                                       const QString& first_dn)
    : QDialog(parent), m_client(std::move(client)) {
    setObjectName(QStringLiteral("entry_compare_dialog"));
    setWindowTitle(QStringLiteral("Einträge vergleichen"));
    setMinimumSize(900, 600);
    auto* layout = new QVBoxLayout(this);

    auto* pick = new QGroupBox(QStringLiteral("Einträge auswählen"), this);
    auto* pick_form = new QFormLayout(pick);
    m_first = new QLineEdit(first_dn, pick);
    m_first->setObjectName(QStringLiteral("first_dn"));
    m_first->setPlaceholderText(QStringLiteral("DN des ersten Eintrags"));
    pick_form->addRow(QStringLiteral("Eintrag 1:"), m_first);
    m_second = new QLineEdit(pick);
    m_second->setObjectName(QStringLiteral("second_dn"));
    m_second->setPlaceholderText(QStringLiteral("DN des zweiten Eintrags"));
    pick_form->addRow(QStringLiteral("Eintrag 2:"), m_second);
    auto* compare_button = new QPushButton(QStringLiteral("🔄 Vergleichen"), pick);
    compare_button->setObjectName(QStringLiteral("compare_button"));
    connect(compare_button, &QPushButton::clicked, this, &EntryCompareDialog::compare);
    pick_form->addRow(compare_button);
    layout->addWidget(pick);

    auto* result = new QGroupBox(QStringLiteral("Vergleich"), this);
    auto* result_layout = new QVBoxLayout(result);
    auto* legend = new QHBoxLayout;
    for (const char* text :
         {"⬜ Identisch", "🟨 Unterschiedlich", "🟦 Nur in Eintrag 1", "🟩 Nur in Eintrag 2"})
        legend->addWidget(new QLabel(QString::fromUtf8(text), result));
    legend->addStretch();
    result_layout->addLayout(legend);
    m_table = new QTableWidget(0, 3, result);
    m_table->setObjectName(QStringLiteral("compare_table"));
    m_table->setHorizontalHeaderLabels(
        {QStringLiteral("Attribut"), QStringLiteral("Eintrag 1"), QStringLiteral("Eintrag 2")});
    // The name column takes the width its content needs, and the two value columns share what is
    // left, so both entries get the same space.
    m_table->horizontalHeader()->setSectionResizeMode(0, QHeaderView::ResizeToContents);
    m_table->horizontalHeader()->setSectionResizeMode(1, QHeaderView::Stretch);
    m_table->horizontalHeader()->setSectionResizeMode(2, QHeaderView::Stretch);
    m_table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    result_layout->addWidget(m_table);
    layout->addWidget(result, 1);

    auto* bottom = new QHBoxLayout;
    m_status = new QLabel(this);
    m_status->setObjectName(QStringLiteral("compare_status"));
    bottom->addWidget(m_status, 1);
    auto* close_button = new QPushButton(QStringLiteral("Schließen"), this);
    connect(close_button, &QPushButton::clicked, this, &QDialog::accept);
    bottom->addWidget(close_button);
    layout->addLayout(bottom);
    m_busy = new BusyWait(this);
}

// Checks the input, reads both entries, sorts their attribute names into two groups and rebuilds
// the table. The early returns all come before the table is touched, so after a cancel or a
// missing entry the previous result stays visible.
void EntryCompareDialog::compare() {
    const QString dn1 = m_first->text().trimmed();
    const QString dn2 = m_second->text().trimmed();
    if (dn1.isEmpty() || dn2.isEmpty()) {
        prompts().warning(this, QStringLiteral("Fehler"), QStringLiteral("Bitte geben Sie beide DNs ein."));
        return;
    }
    try {
        // Both entries are fetched in one job, so the user waits and can cancel once. The DNs are
        // captured as copies because the job must not read the line edits from another thread.
        const auto read = m_busy->call(QStringLiteral("Lese Einträge..."),
                                       [client = m_client, dn1, dn2](const BackgroundTask::Job&) {
                                           return std::pair{client->get_entry(dn1), client->get_entry(dn2)};
                                       });
        if (!read)
            return;
        const auto& [first, second] = *read;
        if (!first) {
            prompts().warning(this, QStringLiteral("Fehler"),
                              QStringLiteral("Eintrag nicht gefunden: %1").arg(dn1));
            return;
        }
        if (!second) {
            prompts().warning(this, QStringLiteral("Fehler"),
                              QStringLiteral("Eintrag nicht gefunden: %1").arg(dn2));
            return;
        }
        // User attributes are what the two entries are compared by; the server's own bookkeeping
        // (time stamps, UUIDs, CSNs) always differs and follows apart, uncounted.
        const std::shared_ptr<const Schema> schema = m_client->schema();
        // Sets, because the names come from both entries: an attribute held by both gets a single
        // row, and the rows come out sorted by name.
        std::set<QString> user_names;
        std::set<QString> operational_names;
        for (const EntryRecord* entry : {&*first, &*second})
            for (const AttributeMap::Item& item : entry->attributes)
                (is_operational_attribute(item.first, schema.get()) ? operational_names : user_names)
                    .insert(item.first);
        // The heading of the operational part spans all columns. Spans and rows of the previous
        // run are dropped before the new rows go in.
        m_table->clearSpans();
        m_table->setRowCount(0);
        // Indexed by the RowKind value, so the enum's values have to lie between 0 and 3. A
        // further kind needs a larger array.
        int counts[4] = {0, 0, 0, 0};
        // Adds one row and returns its kind instead of counting it, so that the caller decides:
        // user attributes are counted, operational ones are not.
        const auto add_row = [&](const QString& name) {
            const LdapValues* values1 = first->attributes.find(name);
            const LdapValues* values2 = second->attributes.find(name);
            const LdapValues sorted1 = values1 ? sorted_values(*values1) : LdapValues{};
            const LdapValues sorted2 = values2 ? sorted_values(*values2) : LdapValues{};
            // A missing side is tested before the values. The name comes from at least one of the
            // entries, so both cannot be missing. Values {a} against {a, b} stay Different, and an
            // attribute that is absent is told apart from one with other values.
            RowKind kind = RowKind::Different;
            if (!values1)
                kind = RowKind::OnlySecond;
            else if (!values2)
                kind = RowKind::OnlyFirst;
            else if (value_bytes(sorted1) == value_bytes(sorted2))
                kind = RowKind::Identical;
            const int row = m_table->rowCount();
            m_table->insertRow(row);
            const QStringList cells = {name, side_text(name, sorted1), side_text(name, sorted2)};
            for (int column = 0; column < 3; ++column) {
                auto* cell = new QTableWidgetItem(cells.at(column));
                cell->setBackground(QColor(QString::fromLatin1(row_color(kind))));
                // Dark themes draw light text; the row colours are light.
                cell->setForeground(QColor(Qt::black));
                // Keeps the kind on the cell itself, so it can be read back without interpreting
                // the background colour.
                cell->setData(Qt::UserRole, int(kind));
                m_table->setItem(row, column, cell);
            }
            return kind;
        };
        for (const QString& name : user_names)
            ++counts[int(add_row(name))];
        // The heading row appears only if there is something to put below it. The rows that follow
        // go through the same add_row, with its return value ignored.
        if (!operational_names.empty()) {
            const int row = m_table->rowCount();
            m_table->insertRow(row);
            auto* heading = new QTableWidgetItem(OPERATIONAL_HEADING);
            QFont bold = heading->font();
            bold.setBold(true);
            heading->setFont(bold);
            m_table->setItem(row, 0, heading);
            m_table->setSpan(row, 0, 1, 3);
            for (const QString& name : operational_names)
                add_row(name);
        }
        m_table->resizeRowsToContents();
        QString summary =
            QStringLiteral("Vergleich: %1 identisch, %2 unterschiedlich, %3 nur in 1, %4 nur in 2")
                .arg(counts[int(RowKind::Identical)])
                .arg(counts[int(RowKind::Different)])
                .arg(counts[int(RowKind::OnlyFirst)])
                .arg(counts[int(RowKind::OnlySecond)]);
        if (!operational_names.empty())
            summary += QStringLiteral(" (ohne %1 operative Attribute)").arg(operational_names.size());
        m_status->setText(summary);
    } catch (const std::exception& error) {
        prompts().critical(
            this, QStringLiteral("Fehler"),
            QStringLiteral("Fehler beim Vergleichen:\n%1").arg(QString::fromUtf8(error.what())));
    }
}

// Builds the form and starts loading the source at the very end. By then the fields, the tree and
// the signal connections that the loading relies on exist.
CopyEntryDialog::CopyEntryDialog(QWidget* parent, std::shared_ptr<LDAPClient> client,
                                 const QString& source_dn)
    : QDialog(parent), m_client(std::move(client)), m_source_dn(source_dn) {
    setObjectName(QStringLiteral("copy_entry_dialog"));
    setWindowTitle(QStringLiteral("Eintrag kopieren"));
    setMinimumSize(600, 400);
    auto* layout = new QVBoxLayout(this);

    auto* source = new QGroupBox(QStringLiteral("Quelle"), this);
    auto* source_form = new QFormLayout(source);
    source_form->addRow(QStringLiteral("Quell-DN:"),
                        monospace_label(source_dn.isEmpty() ? QStringLiteral("-") : source_dn, source));
    layout->addWidget(source);

    auto* target = new QGroupBox(QStringLiteral("Ziel"), this);
    auto* target_form = new QFormLayout(target);
    m_rdn = new QLineEdit(target);
    m_rdn->setObjectName(QStringLiteral("new_rdn"));
    m_rdn->setPlaceholderText(QStringLiteral("z.B. uid=neuerbenutzer oder cn=neuegruppe"));
    target_form->addRow(QStringLiteral("Neuer RDN:"), m_rdn);
    m_container = new QLineEdit(target);
    m_container->setObjectName(QStringLiteral("target_container"));
    m_container->setPlaceholderText(QStringLiteral("z.B. ou=users,dc=example,dc=com"));
    auto* container_row = new QHBoxLayout;
    container_row->addWidget(m_container, 1);
    auto* choose = new QPushButton(QStringLiteral("Auswählen..."), target);
    choose->setObjectName(QStringLiteral("choose_container"));
    connect(choose, &QPushButton::clicked, this, &CopyEntryDialog::choose_container);
    container_row->addWidget(choose);
    target_form->addRow(QStringLiteral("Ziel-Container:"), container_row);
    m_preview = monospace_label(QStringLiteral("-"), target);
    m_preview->setObjectName(QStringLiteral("new_dn_preview"));
    // Setting a style sheet replaces the one from monospace_label, so the font has to be named
    // again next to the colour.
    m_preview->setStyleSheet(QStringLiteral("font-family: monospace; color: #27ae60;"));
    target_form->addRow(QStringLiteral("Neuer DN:"), m_preview);
    layout->addWidget(target);

    auto* options = new QGroupBox(QStringLiteral("Optionen"), this);
    auto* options_layout = new QVBoxLayout(options);
    m_members = new QCheckBox(QStringLiteral("Gruppen-Mitglieder kopieren (nur bei Gruppen)"), options);
    m_members->setObjectName(QStringLiteral("copy_members"));
    options_layout->addWidget(m_members);
    layout->addWidget(options);

    auto* attributes = new QGroupBox(QStringLiteral("Zu kopierende Attribute"), this);
    auto* attributes_layout = new QVBoxLayout(attributes);
    m_tree = new QTreeWidget(attributes);
    m_tree->setObjectName(QStringLiteral("attribute_tree"));
    m_tree->setHeaderLabels({QStringLiteral("Attribut"), QStringLiteral("Wert")});
    m_tree->setColumnWidth(0, 200);
    attributes_layout->addWidget(m_tree);
    layout->addWidget(attributes, 1);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    auto* copy_button = new QPushButton(QStringLiteral("📋 Kopieren"), this);
    copy_button->setObjectName(QStringLiteral("copy_button"));
    connect(copy_button, &QPushButton::clicked, this, [this] { copy(); });
    buttons->addWidget(copy_button);
    auto* cancel_button = new QPushButton(QStringLiteral("Abbrechen"), this);
    connect(cancel_button, &QPushButton::clicked, this, &QDialog::reject);
    buttons->addWidget(cancel_button);
    layout->addLayout(buttons);

    // Listens to clicked and not to toggled, because setChecked from code does not emit clicked.
    // The preset made in _show_source therefore does not count as a choice by the user.
    connect(m_members, &QCheckBox::clicked, this, [this] { m_members_chosen = true; });
    connect(m_rdn, &QLineEdit::textChanged, this, &CopyEntryDialog::_update_preview);
    connect(m_container, &QLineEdit::textChanged, this, &CopyEntryDialog::_update_preview);
    m_busy = new BusyWait(this);
    _load_source();
}

// Fills the name fields from the DN at once and fetches the entry in the background, without a
// waiting window. The user can already type meanwhile, which _show_source has to respect.
void CopyEntryDialog::_load_source() {
    if (m_source_dn.isEmpty())
        return;
    // Split where the DN rule splits: an escaped comma belongs to the RDN value.
    const DnSplit split = split_dn(m_source_dn);
    m_rdn->setText(split.first_rdn);
    m_container->setText(split.parent_dn);
    _update_preview();
    // A placeholder row until the answer is there. _show_source clears the tree first in every
    // case, so it also disappears after a failure.
    new QTreeWidgetItem(m_tree, {QStringLiteral("Lade Eintrag...")});
    auto* task = new BackgroundTask(this, BackgroundTask::Stopping::LetRunOut);
    // Does the server work, including the search for a free name, outside the window's thread.
    // `this` is captured only to be handed on to the posted function, which is the one place here
    // that touches widgets.
    task->start([this, client = m_client, dn = m_source_dn, split](const BackgroundTask::Job& job) {
        Source source;
        try {
            // "*" asks for the user attributes only. Operational ones such as entryUUID are
            // maintained by the server and do not belong in a new entry.
            source.entry = client->get_entry(dn, QStringList{QStringLiteral("*")}, false);
            if (source.entry) {
                source.free_rdn = free_copy_rdn(*client, split.first_rdn, split.parent_dn);
                source.required_members =
                    required_member_attribute(client->schema().get(), source.entry->attributes);
            }
        } catch (const std::exception& error) {
            // The failure travels as text inside the result, so success and failure reach the
            // window by the same posted call.
            source.failure = error_message(error);
        }
        job.post([this, source = std::move(source)] { _show_source(source); });
    });
}

void CopyEntryDialog::_show_source(const Source& source) {
    m_tree->clear();
    if (!source.failure.isEmpty()) {
        prompts().warning(this, QStringLiteral("Fehler"),
                          QStringLiteral("Fehler beim Laden des Eintrags:\n%1").arg(source.failure));
        return;
    }
    // An entry that is gone leaves the tree empty without a message here. The copy itself reads
    // again and reports it then.
    if (!source.entry)
        return;
    // The source's own RDN always fails; a name typed meanwhile stays.
    if (!source.free_rdn.isEmpty() && m_rdn->text() == split_dn(m_source_dn).first_rdn)
        m_rdn->setText(source.free_rdn);
    // The box is ticked in advance only if the user has not clicked it while the entry was
    // loading. The tooltip naming the required attribute is set either way.
    if (!source.required_members.isEmpty()) {
        if (!m_members_chosen)
            m_members->setChecked(true);
        m_members->setToolTip(QStringLiteral("Diese Gruppe braucht mindestens ein Mitglied (%1).")
                                  .arg(source.required_members));
    }
    QStringList names = source.entry->attributes.keys();
    std::sort(names.begin(), names.end());
    for (const QString& name : names) {
        // Each attribute becomes a parent row with its values as children, shown in the second
        // column. They go through shown_value, so passwords appear masked here too.
        auto* item = new QTreeWidgetItem(m_tree, {name});
        for (const LdapValue& value : source.entry->attributes.value(name))
            new QTreeWidgetItem(item, {QString(), shown_value(name, value)});
    }
    m_tree->expandAll();
}

// The picker opens with the container typed so far, and leaving it without accepting keeps the
// field as it was. A new text updates the preview through the textChanged connection.
void CopyEntryDialog::choose_container() {
    DnPickerDialog picker(this, m_client, QStringLiteral("Ziel-Container wählen"),
                          QStringLiteral("Ziel-Container:"), m_container->text().trimmed());
    if (prompts().run_dialog(picker) == QDialog::Accepted)
        m_container->setText(picker.selected_dn());
}

// Shows "-" until both parts are filled. The parts are trimmed and joined just as in copy, so the
// preview matches the DN that will be sent.
void CopyEntryDialog::_update_preview() {
    const QString rdn = m_rdn->text().trimmed();
    const QString container = m_container->text().trimmed();
    m_preview->setText(rdn.isEmpty() || container.isEmpty() ? QStringLiteral("-")
                                                            : rdn + QLatin1Char(',') + container);
}

// Returns true only once the server has confirmed the new entry, and closes the dialog just then.
// Each other way out leaves it open with the input intact, so the user can correct it and try
// again.
bool CopyEntryDialog::copy() {
    const QString rdn = m_rdn->text().trimmed();
    const QString container = m_container->text().trimmed();
    if (rdn.isEmpty() || container.isEmpty()) {
        prompts().warning(this, QStringLiteral("Fehler"),
                          QStringLiteral("Bitte geben Sie RDN und Ziel-Container ein."));
        return false;
    }
    const QString new_dn = rdn + QLatin1Char(',') + container;
    if (new_dn == m_source_dn) {
        prompts().warning(this, QStringLiteral("Fehler"),
                          QStringLiteral("Der neue DN ist identisch mit dem Quell-DN."));
        return false;
    }
    try {
        // Holds everything the checks below need from the server, gathered in a single wait.
        // Nothing is written until they have all passed.
        struct Read {
            std::optional<EntryRecord> source;
            bool container_exists = false;
            QString required_members;
            // The next free numbers of a Unix identity, for a copy that must not share its number.
            QList<std::pair<QString, qint64>> ids;
        };
        const std::optional<Read> read =
            m_busy->call(QStringLiteral("Lese Quell-Eintrag..."), [client = m_client, dn = m_source_dn,
                                                                   container](const BackgroundTask::Job&) {
                Read done;
                done.source = client->get_entry(dn, QStringList{QStringLiteral("*")}, false);
                done.container_exists = client->entry_exists(container);
                // If the source or the container is missing the copy cannot go ahead, so the
                // search for free numbers is spared.
                if (!done.source || !done.container_exists)
                    return done;
                const AttributeMap& attributes = done.source->attributes;
                done.required_members = required_member_attribute(client->schema().get(), attributes);
                const QStringList classes = attributes.texts(QStringLiteral("objectClass"));
                const auto has_class = [&classes](const char* name) {
                    return classes.contains(QLatin1String(name), Qt::CaseInsensitive);
                };
                // The pairs tie each number to the class it identifies. An account gets a new
                // uidNumber but keeps its gidNumber, which names its primary group; only a group
                // gets a new gidNumber. An entry without the attribute is not given one.
                for (const auto& [object_class, attribute] :
                     {std::pair{"posixAccount", "uidNumber"}, std::pair{"posixGroup", "gidNumber"}})
                    if (has_class(object_class) && attributes.contains(QLatin1String(attribute)))
                        done.ids.append(
                            {QLatin1String(attribute),
                             posix_ids::next_free_id(*client, client->base_dn(), QLatin1String(attribute))});
                return done;
            });
        if (!read)
            return false;
        const std::optional<EntryRecord>& source = read->source;
        if (!source) {
            prompts().warning(this, QStringLiteral("Fehler"),
                              QStringLiteral("Quell-Eintrag nicht gefunden."));
            return false;
        }
        // Said before anything is sent, rather than as the server's "noSuchObject".
        if (!read->container_exists) {
            prompts().warning(this, QStringLiteral("Fehler"),
                              QStringLiteral("Der Ziel-Container '%1' existiert nicht.").arg(container));
            return false;
        }
        // A group that must have members takes them along unless the user said otherwise, which
        // cannot work: said before anything is sent.
        const bool copy_members =
            m_members->isChecked() || (!m_members_chosen && !read->required_members.isEmpty());
        // Reached only if the user clicked the box and left it unticked. An untouched box makes
        // copy_members true whenever members are required, even when the source has not finished
        // loading in the dialog.
        if (!copy_members && !read->required_members.isEmpty()) {
            prompts().warning(this, QStringLiteral("Fehler"),
                              QStringLiteral("Diese Gruppe braucht mindestens ein Mitglied (%1).\n\n"
                                             "Bitte setzen Sie „Gruppen-Mitglieder kopieren“.")
                                  .arg(read->required_members));
            return false;
        }
        AttributeMap attributes = source->attributes;
        const qsizetype equals = rdn.indexOf(QLatin1Char('='));
        if (equals > 0) {
            const QString name = rdn.left(equals);
            // The entry holds the value itself, not its DN form ("Smith, John", not "Smith\, John").
            const QString value = first_rdn_value(rdn);
            if (attributes.contains(name)) {
                // The old value has to be read before the insert replaces it, because the home
                // directory check compares against it.
                const QString old_value = attributes.first_text(name);
                // The new name replaces all values of the attribute, not just one. A source with
                // cn "Jane Doe" and "J. Doe" copied as "Jane Doe (Kopie)" ends up with that single
                // cn.
                attributes.insert(name, {LdapValue(value)});
                // A home directory named after the old user id follows the new one.
                const QString home = attributes.first_text(QStringLiteral("homeDirectory"));
                // For uid "jdoe" copied as "jdoe2", "/home/jdoe" ends with "/jdoe": 10 - 4
                // characters leave "/home/", and the result is "/home/jdoe2". The slash in the
                // test keeps "/home/xjdoe" unchanged, and the check for an empty old value keeps
                // any path ending in "/" from matching.
                if (name == QLatin1String("uid") && !old_value.isEmpty() &&
                    home.endsWith(QLatin1Char('/') + old_value))
                    attributes.insert(QStringLiteral("homeDirectory"),
                                      {LdapValue(home.left(home.size() - old_value.size()) + value)});
            }
        }
        if (!copy_members) {
            attributes.remove(QStringLiteral("member"));
            attributes.remove(QStringLiteral("uniqueMember"));
        }
        QString numbers;
        // Puts the new numbers in place of the copied ones and notes them for the success message,
        // since the user did not choose them. For entries without such numbers the note stays
        // empty.
        for (const auto& [attribute, number] : read->ids) {
            attributes.insert(attribute, {LdapValue(QString::number(number))});
            numbers += QStringLiteral("\n%1: %2").arg(attribute).arg(number);
        }
        // A second wait of its own, after all checks. The job gets its own copies of the DN and
        // the adapted attributes.
        const std::optional<LdapResult> result =
            m_busy->call(QStringLiteral("Erstelle Eintrag..."),
                         [client = m_client, new_dn, attributes](const BackgroundTask::Job&) {
                             return client->add_entry(new_dn, attributes);
                         });
        // Cancelled: the server may still create it; the dialog stays open.
        if (!result)
            return false;
        if (!result->ok()) {
            prompts().critical(
                this, QStringLiteral("Fehler"),
                QStringLiteral("Eintrag konnte nicht erstellt werden.\n\n%1").arg(result->text()));
            return false;
        }
        // Set only after success and before accept, so whoever reads it once the dialog has closed
        // finds the DN of an entry that was really created.
        m_created_dn = new_dn;
        prompts().information(this, QStringLiteral("Erfolg"),
                              QStringLiteral("Eintrag erfolgreich kopiert:\n%1").arg(new_dn) +
                                  (numbers.isEmpty() ? QString() : QStringLiteral("\n") + numbers));
        accept();
        return true;
    } catch (const std::exception& error) {
        // Catches what either of the two jobs raises. A refusal by the server that comes back as a
        // result is handled above instead.
        prompts().critical(this, QStringLiteral("Fehler"),
                           QStringLiteral("Fehler beim Kopieren:\n%1").arg(QString::fromUtf8(error.what())));
        return false;
    }
}
