/*
 * Lets the user give an entry a new first RDN and works out the resulting DN. The constructor
 * splits the old RDN into attribute, unescaped value and remaining parts, and later edits are
 * compared with these saved pieces. An edit of the attribute may refill the value field, and edits
 * of either field end in _update_preview. The dialog itself changes nothing in the directory; its
 * getters give the chosen name and whether the old value stays.
 */
#include "ui/rename_dialog.h"

#include "ldap/dn.h"
#include "ui/prompts.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>

namespace {

// The first RDN split into attribute, unescaped first value and what follows that value in a
// multi-valued RDN ("+uid=x"). An RDN without "=" counts as cn.
struct RdnParts {
    QString attribute;
    QString value;
    QString rest;
};

// For "cn=a\+b+uid=x" the raw text after the first "=" is "a\+b+uid=x". The scan steps over the
// escaped plus and stops at index 4, which gives the value "a+b" and the rest "+uid=x".
RdnParts rdn_parts(const QString& rdn) {
    const qsizetype equals = rdn.indexOf(QLatin1Char('='));
    if (equals < 0)
        return {QStringLiteral("cn"), rdn, {}};
    const QString raw = rdn.mid(equals + 1);
    qsizetype end = raw.size();
    for (qsizetype i = 0; i < raw.size(); ++i) {
        if (raw.at(i) == QLatin1Char('\\')) {
            // Skips the character after a backslash, so an escaped plus does not end the value. A
            // backslash at the very end just finishes the loop.
            ++i;
        } else if (raw.at(i) == QLatin1Char('+')) {
            end = i;
            break;
        }
    }
    // Only the value is unescaped. The rest keeps its escapes, because new_rdn appends it without
    // escaping it again.
    return {rdn.left(equals), unescape_rdn_value(raw.left(end)), raw.mid(end)};
}

bool same_name(const QString& a, const QString& b) {
    return a.compare(b, Qt::CaseInsensitive) == 0;
}

// Attributes of the entry that can name it: text values, not the object classes or a password.
QStringList naming_candidates(const AttributeMap& attributes) {
    QStringList names;
    // Only the first value decides whether an attribute counts as text, and it is also the one
    // offered when that attribute is chosen.
    for (const auto& [name, values] : attributes) {
        if (same_name(name, QStringLiteral("objectClass")) || is_password_attribute(name) ||
            values.isEmpty() || !values.first().is_text())
            continue;
        names.append(name);
    }
    std::sort(names.begin(), names.end(),
              [](const QString& a, const QString& b) { return a.compare(b, Qt::CaseInsensitive) < 0; });
    return names;
}

} // namespace

RenameDialog::RenameDialog(QWidget* parent, const EntryRecord& entry) : QDialog(parent), m_entry(entry) {
    setObjectName(QStringLiteral("rename_dialog"));
    setWindowTitle(QStringLiteral("Eintrag umbenennen"));
    setMinimumWidth(480);
    const DnSplit split = split_dn(entry.dn);
    const RdnParts parts = rdn_parts(split.first_rdn);
    m_old_attribute = parts.attribute;
    m_old_value = parts.value;
    m_rest = parts.rest;

    auto* layout = new QVBoxLayout(this);
    auto* form = new QFormLayout;
    auto* old_rdn = new QLabel(split.first_rdn, this);
    // The RDN is directory data: as plain text, characters such as "<" are shown and not read as
    // markup.
    old_rdn->setTextFormat(Qt::PlainText);
    old_rdn->setTextInteractionFlags(Qt::TextSelectableByMouse);
    form->addRow(QStringLiteral("Bisheriger RDN:"), old_rdn);

    m_attribute = new QComboBox(this);
    m_attribute->setObjectName(QStringLiteral("rdn_attribute"));
    m_attribute->setEditable(true);
    // Added first, so the combo box starts on the old attribute. The loop below leaves it out to
    // avoid a duplicate.
    m_attribute->addItem(m_old_attribute);
    for (const QString& name : naming_candidates(entry.attributes))
        if (!same_name(name, m_old_attribute))
            m_attribute->addItem(name);
    form->addRow(QStringLiteral("Namensattribut:"), m_attribute);

    m_value = new QLineEdit(m_old_value, this);
    m_value->setObjectName(QStringLiteral("rdn_value"));
    m_value_label = new QLabel(this);
    m_value_label->setObjectName(QStringLiteral("rdn_value_label"));
    form->addRow(m_value_label, m_value);

    m_keep = new QCheckBox(
        QStringLiteral("Bisherigen Wert %1=%2 im Eintrag behalten").arg(m_old_attribute, m_old_value), this);
    m_keep->setObjectName(QStringLiteral("keep_old_value"));
    form->addRow(QString(), m_keep);

    m_preview = new QLabel(this);
    m_preview->setObjectName(QStringLiteral("new_dn_preview"));
    m_preview->setTextFormat(Qt::PlainText);
    m_preview->setWordWrap(true);
    m_preview->setStyleSheet(QStringLiteral("font-family: monospace;"));
    form->addRow(QStringLiteral("Neuer DN:"), m_preview);
    layout->addLayout(form);

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    // OK goes through confirm(), not straight to accept(), so incomplete input keeps the dialog
    // open.
    connect(buttons, &QDialogButtonBox::accepted, this, [this] { confirm(); });
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    layout->addWidget(buttons);

    connect(m_attribute, &QComboBox::currentTextChanged, this, &RenameDialog::_on_attribute_changed);
    connect(m_value, &QLineEdit::textChanged, this, &RenameDialog::_update_preview);
    // clicked is emitted for the user's own clicks, not for setChecked(), so the automatic setting
    // in _on_attribute_changed does not count as a choice.
    connect(m_keep, &QCheckBox::clicked, this, [this] { m_keep_chosen = true; });
    // The combo box was filled before its signal was connected, so label, check box and preview
    // get their first state from this call.
    _on_attribute_changed();
    m_value->setFocus();
    m_value->selectAll();
}

// Runs on each keystroke too, as the combo box is editable. While the typed name matches no list
// item, the value field keeps its text.
void RenameDialog::_on_attribute_changed() {
    const QString attribute = m_attribute->currentText().trimmed();
    m_value_label->setText(QStringLiteral("Neuer Wert für %1:").arg(attribute));
    const bool same_attribute = same_name(attribute, m_old_attribute);
    // A new naming attribute starts from the value the entry already has for it.
    if (m_attribute->findText(attribute, Qt::MatchFixedString) >= 0) {
        // The old attribute goes back to the value from the RDN, which need not be the first one
        // the entry lists for it.
        const LdapValues values = m_entry.attributes.value_ci(attribute);
        const QString value = same_attribute     ? m_old_value
                              : values.isEmpty() ? QString()
                                                 : values.first().to_text();
        m_value->setText(value);
    }
    // Keeping the old value is what a change of the naming attribute usually wants (a posixAccount
    // needs its uid); a new value of the same attribute replaces the old one.
    if (!m_keep_chosen)
        m_keep->setChecked(!same_attribute);
    // Needed even after setText(): that signals only when the text differs, and a new attribute
    // name alone changes the DN.
    _update_preview();
}

void RenameDialog::_update_preview() {
    const QString rdn = new_rdn();
    m_preview->setText(rdn.isEmpty() ? QStringLiteral("-") : new_dn());
}

QString RenameDialog::new_rdn() const {
    const QString attribute = m_attribute->currentText().trimmed();
    const QString value = m_value->text();
    if (attribute.isEmpty() || value.isEmpty())
        return {};
    // The value goes in escaped, so that "a+uid=admin" or "Smith, John" stay one value.
    return attribute + QLatin1Char('=') + escape_rdn_value(value) + m_rest;
}

// Needs a non-empty new_rdn() to give a usable DN, which is why _update_preview tests for that
// first. An entry without a parent is named by its RDN alone.
QString RenameDialog::new_dn() const {
    const DnSplit split = split_dn(m_entry.dn);
    const QString rdn = new_rdn();
    return split.has_parent ? rdn + QLatin1Char(',') + split.parent_dn : rdn;
}

bool RenameDialog::keep_old_value() const {
    return m_keep->isChecked();
}

// Attribute names compare without case, values with it: "CN" for "cn" is no change, "smith" for
// "Smith" is one.
bool RenameDialog::changes_name() const {
    return !same_name(m_attribute->currentText().trimmed(), m_old_attribute) ||
           m_value->text() != m_old_value;
}

bool RenameDialog::confirm() {
    // The same two conditions under which new_rdn() returns an empty string, so an accepted dialog
    // has a name to give.
    if (m_attribute->currentText().trimmed().isEmpty() || m_value->text().isEmpty()) {
        prompts().warning(this, QStringLiteral("Fehler"),
                          QStringLiteral("Bitte geben Sie ein Namensattribut und einen Wert ein."));
        return false;
    }
    accept();
    return true;
}
