/*
 * Turns an entry record into a header and a set of category tabs, or into a single notice page
 * when there is no entry to show. show_entry groups the attributes with category_for and hands
 * each non-empty group to _create_category_tab, which makes one row per attribute;
 * _create_value_widget and _create_single_value then choose the widget that suits the values. The
 * notices go through _show_notice, which, like show_entry, first empties the tabs. The static
 * tables are tied together by the German category names, so a name has to be spelled alike in all
 * of them. m_current_entry holds a copy of the entry shown and is reset when loading starts,
 * several entries are selected or the view is cleared.
 */
#include "ui/detail_tabs.h"

#include "ldap/dn.h"
#include "ui/binary_viewer.h"
#include "ui/prompts.h"
#include "ui/value_views.h"
#include "utils/binary_detect.h"
#include "utils/display_text.h"
#include "utils/number_format.h"

#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QFontMetrics>
#include <QFrame>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QScrollArea>
#include <QStringDecoder>
#include <QTabWidget>
#include <QVBoxLayout>

#include <algorithm>

namespace {

// The comparison in wants_preview is strict: a binary value of exactly 100 bytes still goes
// through format_value, one of 101 bytes gets a preview.
constexpr qsizetype PREVIEW_MIN_BYTES = 100;

// Turns CATEGORY_MAPPING round, from category -> attributes to lower-case attribute -> category,
// so that category_for needs one hash lookup. It is built on the first call and kept, so that call
// must not come before the static CATEGORY_MAPPING is constructed, or the table would stay empty
// for good.
const QHash<QString, QString>& lower_case_categories() {
    static const QHash<QString, QString> categories = [] {
        QHash<QString, QString> result;
        for (const auto& [category, attributes] : DetailTabWidget::CATEGORY_MAPPING)
            for (const QString& attribute : attributes)
                result.insert(attribute.toLower(), category);
        // An attribute listed under two categories would end up in the later one, because insert
        // replaces an existing key.
        return result;
    }();
    return categories;
}

constexpr QChar BREAK_OPPORTUNITY = QChar(0x200B); // zero-width space
// Longest run without a break opportunity that a value label shows unchanged.
constexpr qsizetype LONGEST_RUN = 32;

// The text with invisible break opportunities after DN separators and inside long runs, so that a
// long DN or value wraps instead of widening the view (a word-wrapped label breaks only at
// blanks). Null when the text needs none.
QString with_break_opportunities(const QString& text) {
    // Short text is left alone even when it holds separators: "ou=People,dc=example,dc=org" has 27
    // characters and comes back as null.
    if (text.size() <= LONGEST_RUN)
        return {};
    QString result;
    // Room for one extra character in eight, to spare reallocations; the string still grows if
    // more breaks are needed.
    result.reserve(text.size() + text.size() / 8);
    qsizetype run = 0;
    bool changed = false;
    for (const QChar c : text) {
        result.append(c);
        // A blank is already a place to wrap, so the count starts afresh after it.
        if (c.isSpace()) {
            run = 0;
            continue;
        }
        ++run;
        // The break goes in after the character just appended, so a separator stays at the end of
        // its line. Without separators, 40 letters in a row get one break after the 32nd, and the
        // remaining 8 stay below the limit.
        if (run >= LONGEST_RUN || c == u',' || c == u';' || c == u'/' || c == u'=') {
            result.append(BREAK_OPPORTUNITY);
            changed = true;
            run = 0;
        }
    }
    // Long text made of short words needs no break and gives null too, so callers test isNull and
    // fall back on their own string.
    return changed ? result : QString();
}

// A selectable plain-text label that wraps anywhere; what it copies never holds the invisible
// break opportunities.
class WrappingLabel final : public QLabel {
public:
    explicit WrappingLabel(QWidget* parent) : QLabel(parent) {
        setTextFormat(Qt::PlainText);
        setWordWrap(true);
        setTextInteractionFlags(Qt::TextSelectableByMouse);
    }
    // Keeps the text as given beside the one on screen, so that "Alles kopieren" can use m_text
    // without having to strip anything.
    void set_value_text(const QString& text) {
        m_text = text;
        const QString shown = with_break_opportunities(text);
        setText(shown.isNull() ? text : shown);
    }
    QString value_text() const { return m_text; }

protected:
    // Catches the copy shortcut before QLabel handles it, since QLabel would put the selection on
    // the clipboard together with the break opportunities. Other keys keep their usual effect.
    void keyPressEvent(QKeyEvent* event) override {
        if (event->matches(QKeySequence::Copy)) {
            _copy();
            return;
        }
        QLabel::keyPressEvent(event);
    }
    // Replaces QLabel's own context menu, whose copy entry would bypass _copy. exec waits for the
    // choice and returns null when the menu is dismissed; null matches neither action, so the
    // clipboard then stays as it was.
    void contextMenuEvent(QContextMenuEvent* event) override {
        QMenu menu(this);
        QAction* copy = menu.addAction(QStringLiteral("Kopieren"));
        QAction* copy_all = menu.addAction(QStringLiteral("Alles kopieren"));
        copy->setEnabled(hasSelectedText());
        QAction* chosen = menu.exec(event->globalPos());
        if (chosen == copy)
            _copy();
        else if (chosen == copy_all)
            QApplication::clipboard()->setText(m_text);
    }

private:
    // Copies the selection without the zero-width spaces that set_value_text put in. With nothing
    // selected the clipboard keeps its content.
    void _copy() {
        QString selected = selectedText();
        selected.remove(BREAK_OPPORTUNITY);
        if (!selected.isEmpty())
            QApplication::clipboard()->setText(selected);
    }
    QString m_text;
};

// Directory values are shown as they are: a label must never read them as rich text.
QLabel* value_label(const QString& text, QWidget* parent) {
    auto* label = new WrappingLabel(parent);
    label->set_value_text(text);
    return label;
}

// Decides between a preview and plain text, both for single values and for a row activated in the
// long list, so the two agree. Only values held as bytes qualify: for image and certificate
// attributes at any size, for others by size alone.
bool wants_preview(const QString& attribute, const LdapValue& value) {
    return value.is_bytes() && (is_image_attribute(attribute) || is_certificate_attribute(attribute) ||
                                value.bytes().size() > PREVIEW_MIN_BYTES);
}

} // namespace

// The order of the tabs from left to right, and also the full set of them: show_entry looks up
// just these names, so a category added to CATEGORY_MAPPING but not here would never be shown.
const QStringList DetailTabWidget::TAB_ORDER = {
    QStringLiteral("Basisdaten"),     QStringLiteral("Kontakt"), QStringLiteral("Organisation"),
    QStringLiteral("Mitgliedschaft"), QStringLiteral("Konto"),   QStringLiteral("POSIX"),
    QStringLiteral("Samba"),          QStringLiteral("System"),  QStringLiteral("Sonstige")};

// Looked up by category when the tab title is put together. A category without an icon would get a
// title that starts with a blank.
const QHash<QString, QString> DetailTabWidget::TAB_ICONS = {
    {QStringLiteral("Basisdaten"), QStringLiteral("👤")},
    {QStringLiteral("Kontakt"), QStringLiteral("📧")},
    {QStringLiteral("Organisation"), QStringLiteral("🏢")},
    {QStringLiteral("Mitgliedschaft"), QStringLiteral("👥")},
    {QStringLiteral("Konto"), QStringLiteral("🔐")},
    {QStringLiteral("POSIX"), QStringLiteral("🐧")},
    {QStringLiteral("Samba"), QStringLiteral("💻")},
    {QStringLiteral("System"), QStringLiteral("⚙️")},
    {QStringLiteral("Sonstige"), QStringLiteral("📋")}};

// The order of categories here has no effect on the tabs: "Organisation" comes before "Kontakt" in
// this list but after it in TAB_ORDER. Attribute names may be spelled in any case, as they are
// compared in lower case. "Sonstige" has no entry because category_for uses it as the fallback.
const QList<QPair<QString, QStringList>> DetailTabWidget::CATEGORY_MAPPING = {
    {QStringLiteral("Basisdaten"),
     {QStringLiteral("cn"), QStringLiteral("sn"), QStringLiteral("givenName"), QStringLiteral("displayName"),
      QStringLiteral("uid"), QStringLiteral("name"), QStringLiteral("title"), QStringLiteral("description"),
      QStringLiteral("employeeNumber"), QStringLiteral("employeeType")}},
    {QStringLiteral("Organisation"),
     {QStringLiteral("o"), QStringLiteral("ou"), QStringLiteral("departmentNumber"),
      QStringLiteral("manager"), QStringLiteral("l"), QStringLiteral("st"), QStringLiteral("c"),
      QStringLiteral("street"), QStringLiteral("postalCode"), QStringLiteral("postalAddress")}},
    {QStringLiteral("Kontakt"),
     {QStringLiteral("mail"), QStringLiteral("mailAlternateAddress"), QStringLiteral("mailForwardingAddress"),
      QStringLiteral("telephoneNumber"), QStringLiteral("mobile"), QStringLiteral("homePhone"),
      QStringLiteral("facsimileTelephoneNumber")}},
    {QStringLiteral("Mitgliedschaft"),
     {QStringLiteral("memberOf"), QStringLiteral("member"), QStringLiteral("uniqueMember"),
      QStringLiteral("memberUid"), QStringLiteral("owner")}},
    {QStringLiteral("Konto"),
     {QStringLiteral("userPassword"), QStringLiteral("unicodePwd"), QStringLiteral("shadowLastChange"),
      QStringLiteral("shadowMax"), QStringLiteral("shadowWarning"), QStringLiteral("shadowExpire"),
      QStringLiteral("pwdAccountLockedTime"), QStringLiteral("nsAccountLock"),
      QStringLiteral("pwdChangedTime"), QStringLiteral("pwdMaxAge"), QStringLiteral("loginShell"),
      QStringLiteral("homeDirectory")}},
    {QStringLiteral("POSIX"),
     {QStringLiteral("uidNumber"), QStringLiteral("gidNumber"), QStringLiteral("gecos")}},
    {QStringLiteral("Samba"),
     {QStringLiteral("sambaSID"), QStringLiteral("sambaNTPassword"), QStringLiteral("sambaLMPassword"),
      QStringLiteral("sambaPwdLastSet"), QStringLiteral("sambaPwdMustChange"),
      QStringLiteral("sambaPwdCanChange"), QStringLiteral("sambaAcctFlags"),
      QStringLiteral("sambaDomainName")}},
    {QStringLiteral("System"),
     {QStringLiteral("objectClass"), QStringLiteral("structuralObjectClass"), QStringLiteral("entryUUID"),
      QStringLiteral("createTimestamp"), QStringLiteral("modifyTimestamp"), QStringLiteral("creatorsName"),
      QStringLiteral("modifiersName"), QStringLiteral("entryCSN"), QStringLiteral("subschemaSubentry"),
      QStringLiteral("hasSubordinates")}}};

// Labels only, with no influence on the grouping: preferredLanguage has a label here but no
// category, so it appears as "Sprache" under "Sonstige". The keys are case-sensitive, unlike the
// category lookup.
const QHash<QString, QString> DetailTabWidget::READABLE_NAMES = {
    {QStringLiteral("cn"), QStringLiteral("Name (CN)")},
    {QStringLiteral("sn"), QStringLiteral("Nachname")},
    {QStringLiteral("givenName"), QStringLiteral("Vorname")},
    {QStringLiteral("displayName"), QStringLiteral("Anzeigename")},
    {QStringLiteral("uid"), QStringLiteral("Benutzer-ID")},
    {QStringLiteral("title"), QStringLiteral("Titel/Position")},
    {QStringLiteral("description"), QStringLiteral("Beschreibung")},
    {QStringLiteral("employeeNumber"), QStringLiteral("Personalnummer")},
    {QStringLiteral("employeeType"), QStringLiteral("Anstellungsart")},
    {QStringLiteral("o"), QStringLiteral("Organisation")},
    {QStringLiteral("ou"), QStringLiteral("Abteilung (OU)")},
    {QStringLiteral("departmentNumber"), QStringLiteral("Abteilungsnummer")},
    {QStringLiteral("manager"), QStringLiteral("Vorgesetzter")},
    {QStringLiteral("l"), QStringLiteral("Stadt")},
    {QStringLiteral("st"), QStringLiteral("Bundesland")},
    {QStringLiteral("c"), QStringLiteral("Land")},
    {QStringLiteral("street"), QStringLiteral("Straße")},
    {QStringLiteral("postalCode"), QStringLiteral("PLZ")},
    {QStringLiteral("postalAddress"), QStringLiteral("Postanschrift")},
    {QStringLiteral("mail"), QStringLiteral("E-Mail")},
    {QStringLiteral("entryUUID"), QStringLiteral("UUID")},
    {QStringLiteral("mailAlternateAddress"), QStringLiteral("Alternative E-Mail")},
    {QStringLiteral("telephoneNumber"), QStringLiteral("Telefon")},
    {QStringLiteral("mobile"), QStringLiteral("Mobiltelefon")},
    {QStringLiteral("homePhone"), QStringLiteral("Privattelefon")},
    {QStringLiteral("facsimileTelephoneNumber"), QStringLiteral("Fax")},
    {QStringLiteral("memberOf"), QStringLiteral("Mitglied von")},
    {QStringLiteral("member"), QStringLiteral("Mitglieder")},
    {QStringLiteral("uniqueMember"), QStringLiteral("Mitglieder (unique)")},
    {QStringLiteral("memberUid"), QStringLiteral("Mitglieder (UID)")},
    {QStringLiteral("owner"), QStringLiteral("Besitzer")},
    {QStringLiteral("userPassword"), QStringLiteral("Passwort")},
    {QStringLiteral("loginShell"), QStringLiteral("Shell")},
    {QStringLiteral("homeDirectory"), QStringLiteral("Home-Verzeichnis")},
    {QStringLiteral("uidNumber"), QStringLiteral("UID-Nummer")},
    {QStringLiteral("gidNumber"), QStringLiteral("GID-Nummer")},
    {QStringLiteral("objectClass"), QStringLiteral("Objektklassen")},
    {QStringLiteral("createTimestamp"), QStringLiteral("Erstellt am")},
    {QStringLiteral("modifyTimestamp"), QStringLiteral("Geändert am")},
    {QStringLiteral("creatorsName"), QStringLiteral("Erstellt von")},
    {QStringLiteral("modifiersName"), QStringLiteral("Geändert von")},
    {QStringLiteral("preferredLanguage"), QStringLiteral("Sprache")}};

DetailTabWidget::DetailTabWidget(QWidget* parent) : QWidget(parent) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);

    auto* header = new QFrame(this);
    // The style sheet below selects by this name. QLabel is a QFrame as well, so a plain QFrame
    // rule would also draw the border around the labels inside the header.
    header->setObjectName(QStringLiteral("detail_header"));
    // Colours from the palette, so that the header reads in the light and the dark theme.
    header->setStyleSheet(QStringLiteral("QFrame#detail_header { background-color: palette(alternate-base); "
                                         "border: 1px solid palette(mid); border-radius: 4px; }"));
    auto* header_layout = new QVBoxLayout(header);
    header_layout->setContentsMargins(12, 8, 12, 8);
    header_layout->setSpacing(4);

    m_name_label = new QLabel(header);
    m_name_label->setObjectName(QStringLiteral("detail_name"));
    m_name_label->setTextFormat(Qt::PlainText);
    QFont name_font = m_name_label->font();
    name_font.setPointSize(14);
    name_font.setBold(true);
    m_name_label->setFont(name_font);
    m_name_label->setWordWrap(true);
    header_layout->addWidget(m_name_label);

    auto* dn_row = new QHBoxLayout;
    auto* dn_caption = new QLabel(QStringLiteral("DN:"), header);
    dn_caption->setStyleSheet(QStringLiteral("font-weight: bold;"));
    dn_caption->setFixedWidth(30);
    dn_row->addWidget(dn_caption);
    m_dn_edit = new QLineEdit(header);
    m_dn_edit->setObjectName(QStringLiteral("detail_dn"));
    m_dn_edit->setReadOnly(true);
    m_dn_edit->setPlaceholderText(QStringLiteral("Distinguished Name"));
    m_dn_edit->setStyleSheet(QStringLiteral("font-family: monospace; font-size: 11px;"));
    dn_row->addWidget(m_dn_edit, 1);
    auto* copy_button = new QPushButton(QStringLiteral("📋"), header);
    copy_button->setObjectName(QStringLiteral("detail_copy_dn"));
    copy_button->setFixedSize(28, 28);
    copy_button->setToolTip(QStringLiteral("DN in Zwischenablage kopieren"));
    connect(copy_button, &QPushButton::clicked, this, &DetailTabWidget::_copy_dn);
    dn_row->addWidget(copy_button);
    header_layout->addLayout(dn_row);
    layout->addWidget(header);

    account_status = new AccountStatusWidget(this);
    layout->addWidget(account_status);

    m_tabs = new QTabWidget(this);
    m_tabs->setObjectName(QStringLiteral("detail_category_tabs"));
    // In a narrow window every category stays reachable, whatever the style prefers.
    m_tabs->setUsesScrollButtons(true);
    layout->addWidget(m_tabs, 1);

    // Has to come last, because _show_notice uses the name label, the DN field, the status panel
    // and the tabs built above.
    show_placeholder();
}

// "MEMBEROF" and "memberOf" both give "Mitgliedschaft". The whole name has to match, so
// "cn;lang-de" is not found under "cn" and gives "Sonstige".
QString DetailTabWidget::category_for(const QString& attribute) {
    return lower_case_categories().value(attribute.toLower(), QStringLiteral("Sonstige"));
}

// The attribute name is its own default: "mail" gives "E-Mail", while "MAIL" or an attribute
// missing from the table is shown as spelled.
QString DetailTabWidget::readable_name(const QString& attribute) {
    return READABLE_NAMES.value(attribute, attribute);
}

// Takes the first value of displayName, cn, ou or o, in that order, and falls back on the DN's
// first RDN. A person with both displayName and cn is therefore headed by displayName. Units and
// organisations get an icon in front, so the result is meant for display and not as a key.
QString DetailTabWidget::display_name(const EntryRecord& entry) {
    const AttributeMap& attrs = entry.attributes;
    auto first = [&attrs](const char* name) -> std::optional<QString> {
        const LdapValues* values = attrs.find(QString::fromLatin1(name));
        // An attribute that is present without values counts as missing, so the next name is
        // tried.
        if (!values || values->isEmpty())
            return std::nullopt;
        return values->first().to_text();
    };
    if (auto name = first("displayName"))
        return *name;
    if (auto name = first("cn"))
        return *name;
    if (auto name = first("ou"))
        return QStringLiteral("📁 ") + *name;
    if (auto name = first("o"))
        return QStringLiteral("🏢 ") + *name;
    return first_rdn_value(entry.dn);
}

QString DetailTabWidget::format_value(const LdapValue& value) {
    if (value.is_bool())
        return value.boolean() ? QStringLiteral("Ja") : QStringLiteral("Nein");
    if (value.is_bytes()) {
        // Stateless makes a sequence cut off at the end an error instead of something kept for a
        // following call. The bytes C3 BC give "ü", whereas a lone C3 leads to the binary
        // placeholder.
        QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
        // The conversion to QString is what runs the decoder. With auto in place of QString,
        // hasError would be asked before anything had been decoded.
        const QString text = decoder.decode(value.bytes());
        if (decoder.hasError())
            return binary_placeholder(value.bytes().size());
        return text;
    }
    return value.to_text();
}

// Replaces whatever the tabs held, a notice page included, and keeps a copy of the entry for
// current_entry().
void DetailTabWidget::show_entry(const EntryRecord& entry) {
    m_current_entry = entry;
    // removeTab only detaches a page and does not delete it, hence the explicit delete. The next
    // page moves up to index 0, so the loop always takes the first.
    while (m_tabs->count() > 0) {
        QWidget* page = m_tabs->widget(0);
        m_tabs->removeTab(0);
        delete page;
    }
    // Control characters (an escaped CR, say) show as their escape, never as a line break.
    const QString name = visible_control_characters(display_name(entry));
    // The name label is a plain QLabel without text selection, so the break opportunities added
    // here cannot reach the clipboard.
    const QString wrapped_name = with_break_opportunities(name);
    m_name_label->setText(wrapped_name.isNull() ? name : wrapped_name);
    m_dn_edit->setText(entry.dn.isEmpty() ? QStringLiteral("Unbekannt")
                                          : visible_control_characters(entry.dn));
    m_dn_edit->setCursorPosition(0); // a long DN shows its entry's own RDN first
    // An unknown DN is not passed on, so the lock button cannot ask to lock "Unbekannt".
    account_status->update_status(entry.attributes, entry.dn);

    const QHash<QString, QList<AttributeMap::Item>> categories = entry.attributes.grouped(category_for);
    for (const QString& category : TAB_ORDER) {
        const QList<AttributeMap::Item> items = categories.value(category);
        // A category without attributes gets no tab; an entry without any attributes leaves the
        // tab area empty.
        if (items.isEmpty())
            continue;
        m_tabs->addTab(_create_category_tab(items), TAB_ICONS.value(category) + u' ' + category);
    }
    if (m_tabs->count() > 0)
        m_tabs->setCurrentIndex(0);
}

// Does not touch m_current_entry; clear() resets it before calling this.
void DetailTabWidget::show_placeholder() {
    _show_notice(QStringLiteral("Kein Eintrag ausgewählt"), QString(),
                 QStringLiteral("Wählen Sie einen Eintrag aus dem Baum aus,\num dessen Details anzuzeigen."),
                 QStringLiteral("detail_placeholder"));
}

void DetailTabWidget::show_loading(const QString& dn) {
    // Reset at once, so that current_entry() does not return the previous entry while the header
    // already names the new one.
    m_current_entry.reset();
    _show_notice(QStringLiteral("Lade Eintrag..."), dn, QStringLiteral("Die Attribute werden gelesen..."),
                 QStringLiteral("detail_loading"));
}

void DetailTabWidget::show_selection_count(qsizetype count) {
    m_current_entry.reset();
    _show_notice(QStringLiteral("%1 Einträge ausgewählt").arg(german_number(count)), QString(),
                 QStringLiteral("Mit „Bulk-Operationen...“ im Menü „Bearbeiten“ oder im Kontextmenü\n"
                                "bearbeiten Sie alle ausgewählten Einträge auf einmal."),
                 QStringLiteral("detail_selection"));
}

// Common to placeholder, loading and selection notices: header texts plus one page with a centred
// note. object_name tells the three notes apart. Callers take care of m_current_entry themselves.
void DetailTabWidget::_show_notice(const QString& title, const QString& dn, const QString& text,
                                   const QString& object_name) {
    while (m_tabs->count() > 0) {
        QWidget* page = m_tabs->widget(0);
        m_tabs->removeTab(0);
        delete page;
    }
    m_name_label->setText(title);
    m_dn_edit->setText(dn);
    // The status panel describes a single account, and a notice has none.
    account_status->hide();

    auto* page = new QWidget;
    auto* layout = new QVBoxLayout(page);
    auto* label = new QLabel(text, page);
    label->setObjectName(object_name);
    label->setAlignment(Qt::AlignCenter);
    label->setStyleSheet(QStringLiteral("color: gray; font-style: italic;"));
    layout->addStretch();
    layout->addWidget(label);
    layout->addStretch();
    // The page was made without a parent; addTab hands it to the tab widget, and the next
    // show_entry or notice deletes it.
    m_tabs->addTab(page, QStringLiteral("Übersicht"));
}

void DetailTabWidget::clear() {
    m_current_entry.reset();
    show_placeholder();
}

// Builds the scrollable page for one category, with one row per attribute in the order given. The
// returned widget has no parent yet; the caller's addTab takes it over.
QWidget* DetailTabWidget::_create_category_tab(const QList<AttributeMap::Item>& attributes) {
    auto* scroll = new QScrollArea;
    scroll->setFrameShape(QFrame::NoFrame);
    // Lets the content follow the width of the view, which is what makes the value labels wrap
    // instead of running out to the right.
    scroll->setWidgetResizable(true);
    auto* content = new QWidget(scroll);
    auto* column = new QVBoxLayout(content);
    column->setSpacing(8);
    // The label column fits the tab's longest label (within bounds, so values keep their room).
    QFont bold_font = content->font();
    // Measured in bold because the row labels are bold; the normal font would give too small a
    // width.
    bold_font.setBold(true);
    const QFontMetrics metrics(bold_font);
    int label_width = 80;
    for (const AttributeMap::Item& item : attributes)
        label_width = std::max(label_width, metrics.horizontalAdvance(readable_name(item.first) + u':') + 8);
    // The 8 pixels are spare room beside the text. A widest text of 100 pixels gives a column of
    // 108, one of 40 stays at the minimum of 80, and one of 300 is held at 260.
    label_width = std::min(label_width, 260);
    for (const AttributeMap::Item& item : attributes) {
        auto* row = new QWidget(content);
        row->setObjectName(QStringLiteral("attribute_row"));
        auto* row_layout = new QHBoxLayout(row);
        row_layout->setContentsMargins(4, 2, 4, 2);
        auto* label = new QLabel(row);
        label->setObjectName(QStringLiteral("attribute_label"));
        label->setTextFormat(Qt::PlainText);
        label->setText(readable_name(item.first) + u':');
        // A font, not a style sheet: style sheets on every row make large entries slow to show.
        QFont bold = label->font();
        bold.setBold(true);
        label->setFont(bold);
        // Each row has a layout of its own, so only a common fixed width lines the values up below
        // each other.
        label->setFixedWidth(label_width);
        label->setToolTip(QStringLiteral("LDAP-Attribut: %1").arg(item.first));
        row_layout->addWidget(label, 0, Qt::AlignTop);
        row_layout->addWidget(_create_value_widget(item.first, item.second, row), 1);
        column->addWidget(row);
    }
    // Takes up the spare height, so that a few rows stay together at the top.
    column->addStretch();
    // Called after the layout and rows are in place, since QScrollArea needs the layout to be set
    // before it is given the widget.
    scroll->setWidget(content);
    return scroll;
}

// Chooses by the number of values: a grey note for none, a direct widget for one, a framed column
// for a few and a list view for many. The password test sits before all branches that read a
// value.
QWidget* DetailTabWidget::_create_value_widget(const QString& attribute, const LdapValues& values,
                                               QWidget* parent) {
    if (values.isEmpty()) {
        auto* label = value_label(QStringLiteral("(nicht gesetzt)"), parent);
        label->setObjectName(QStringLiteral("attribute_value"));
        label->setStyleSheet(QStringLiteral("color: gray; font-style: italic;"));
        return label;
    }
    // Must stay ahead of the branches below: they would format, preview or list the values
    // themselves. One fixed text stands for any number of values and gives away neither content
    // nor length.
    if (is_password_attribute(attribute)) {
        auto* label = value_label(QStringLiteral("●●●●●●●● (gesetzt)"), parent);
        label->setObjectName(QStringLiteral("attribute_value"));
        label->setStyleSheet(QStringLiteral("color: green;"));
        return label;
    }
    if (values.size() == 1)
        return _create_single_value(attribute, values.first(), QString(), parent);
    // Exactly LIST_THRESHOLD values still get the framed column; the list view starts with one
    // more.
    if (values.size() > value_views::LIST_THRESHOLD) {
        // One list view for all values: rows are only laid out when painted.
        auto* list = new ValueListView(attribute, values, &DetailTabWidget::format_value, parent);
        // The list is sender and context alike, and the lambda captures it instead of this, so the
        // connection ends with the list. The values are read from the list's own model and not
        // from m_current_entry.
        connect(list, &ValueListView::value_activated, list, [list](int row) {
            const LdapValue& value = list->value_model()->value(row);
            if (wants_preview(list->attribute(), value)) {
                // The dialogs are local objects and are destroyed as soon as run_dialog returns.
                BinaryDetailDialog dialog(list->attribute(), value.bytes(),
                                          preview_binary_type(list->attribute(), value.bytes()), list);
                prompts().run_dialog(dialog);
                return;
            }
            ValueViewerDialog viewer(list->attribute(), list->value_model()->full_text(row), list);
            prompts().run_dialog(viewer);
        });
        return list;
    }

    auto* box = new QFrame(parent);
    box->setObjectName(QStringLiteral("attribute_values"));
    box->setFrameShape(QFrame::StyledPanel);
    auto* column = new QVBoxLayout(box);
    column->setContentsMargins(4, 4, 4, 4);
    column->setSpacing(2);
    for (const LdapValue& value : values)
        column->addWidget(_create_single_value(attribute, value, QStringLiteral("• "), box));
    return box;
}

// Tries the preview first, then the shortened view, then a plain label. Binary values that
// wants_preview turns down pass through format_value, as UTF-8 text or as a placeholder. The
// prefix, a bullet for several values and empty for one, is used only by the plain label.
QWidget* DetailTabWidget::_create_single_value(const QString& attribute, const LdapValue& value,
                                               const QString& prefix, QWidget* parent) {
    if (wants_preview(attribute, value))
        return new BinaryPreviewWidget(attribute, value.bytes(), parent);
    const QString text = format_value(value);
    // A long value would take seconds to lay out word-wrapped: its start, its length and the
    // whole value on request.
    if (value_views::needs_shortening(text))
        return new ShortenedValueWidget(attribute, text, parent);
    // Line feeds of a multi-line value stay; every other control character shows as its escape.
    auto* label = value_label(prefix + visible_control_characters(text, true), parent);
    label->setObjectName(QStringLiteral("attribute_value"));
    return label;
}

// Reads the field and not m_current_entry, so the DN can be copied while the entry is still
// loading. Control characters are copied in the form the field shows.
void DetailTabWidget::_copy_dn() {
    QApplication::clipboard()->setText(m_dn_edit->text());
}
