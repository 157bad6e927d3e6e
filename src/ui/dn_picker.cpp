/*
 * Fills a tree of directory entries level by level, runs a substring search beside it, and lets
 * both write into one DN field whose text is the result. Opening a node, by click or by
 * setExpanded(), starts a background read; the worker touches no widget and posts its result back,
 * where the items are made. The remembered start DN keeps opening matching children, so the levels
 * down to it are read one after the other. OK and a double click share one check, which accepts
 * the dialog once the directory has confirmed the entry. The two free functions put the picker
 * behind a line edit.
 */
#include "ui/dn_picker.h"

#include "ldap/client.h"
#include "ldap/dn.h"
#include "ldap/entry_rules.h"
#include "ui/busy_wait.h"
#include "ui/prompts.h"
#include "utils/background_task.h"
#include "utils/error.h"

#include <QDialogButtonBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTreeWidget>
#include <QVBoxLayout>

namespace {

constexpr int DN_ROLE = Qt::UserRole;
constexpr int LOADED_ROLE = Qt::UserRole + 1;

// The entries below `base` (one level or the whole subtree) matching `filter`, DNs only, at most
// `limit` of them; `cut` tells whether there were more.
QStringList read_dns(LDAPClient& client, const QString& base, const QString& filter, const QString& scope,
                     int limit, bool* cut, const BackgroundTask::Job& job) {
    QStringList dns;
    *cut = false;
    // "1.1" is LDAP's way of asking for no attributes, so the answers carry little more than the
    // DNs. Exceptions are not caught here; the calling jobs turn them into a text.
    client.search_paged(
        [&](LDAPClient::SearchPage&& page) {
            for (const EntryRecord& entry : std::as_const(page.entries)) {
                // Tested before the append, so `cut` needs one entry beyond the limit: with a
                // limit of 200, exactly 200 matches leave it false and the 201st sets it.
                if (dns.size() >= limit) {
                    *cut = true;
                    return false;
                }
                dns.append(entry.dn);
            }
            return true;
        },
        base, filter, QStringList{QStringLiteral("1.1")}, scope, 500, job.stop_token(), EntryView::Stored);
    return dns;
}

} // namespace

DnPickerDialog::DnPickerDialog(QWidget* parent, std::shared_ptr<LDAPClient> client, const QString& title,
                               const QString& label, const QString& initial_dn)
    : QDialog(parent), m_client(std::move(client)), m_reveal(comparable_dn(initial_dn)) {
    setObjectName(QStringLiteral("dn_picker"));
    setWindowTitle(title);
    setMinimumSize(560, 480);
    auto* layout = new QVBoxLayout(this);

    auto* search_row = new QHBoxLayout;
    search_row->addWidget(new QLabel(QStringLiteral("Suchen:"), this));
    m_search = new QLineEdit(this);
    m_search->setObjectName(QStringLiteral("dn_search"));
    m_search->setPlaceholderText(QStringLiteral("Name, UID oder OU eingeben und Enter drücken..."));
    search_row->addWidget(m_search, 1);
    auto* search_button = new QPushButton(QStringLiteral("🔍 Suchen"), this);
    search_button->setObjectName(QStringLiteral("dn_search_button"));
    search_row->addWidget(search_button);
    layout->addLayout(search_row);

    m_tree = new QTreeWidget(this);
    m_tree->setObjectName(QStringLiteral("dn_tree"));
    m_tree->setHeaderHidden(true);
    layout->addWidget(m_tree, 3);
    m_hits = new QListWidget(this);
    m_hits->setObjectName(QStringLiteral("dn_hits"));
    m_hits->hide();
    layout->addWidget(m_hits, 2);
    m_status = new QLabel(this);
    m_status->setObjectName(QStringLiteral("dn_status"));
    // Server and exception messages land here; as plain text, a "<" in them is not taken for
    // markup.
    m_status->setTextFormat(Qt::PlainText);
    m_status->setStyleSheet(QStringLiteral("color: gray; font-style: italic;"));
    layout->addWidget(m_status);

    auto* form = new QFormLayout;
    m_dn = new QLineEdit(initial_dn, this);
    m_dn->setObjectName(QStringLiteral("dn_field"));
    m_dn->setPlaceholderText(QStringLiteral("DN auswählen oder eingeben"));
    form->addRow(label, m_dn);
    layout->addLayout(form);

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    buttons->setObjectName(QStringLiteral("dn_buttons"));
    buttons->button(QDialogButtonBox::Cancel)->setText(QStringLiteral("Abbrechen"));
    layout->addWidget(buttons);
    m_busy = new BusyWait(this);

    // Enter in the search field searches; it must not close the dialog.
    for (QPushButton* button : buttons->findChildren<QPushButton*>())
        button->setAutoDefault(false);
    connect(buttons, &QDialogButtonBox::accepted, this, [this] { confirm(); });
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    connect(m_search, &QLineEdit::returnPressed, this, &DnPickerDialog::search);
    connect(search_button, &QPushButton::clicked, this, &DnPickerDialog::search);
    connect(m_tree, &QTreeWidget::itemExpanded, this, &DnPickerDialog::_load_children);
    // The "Lade..." and "weitere Einträge" rows carry no DN_ROLE, so the empty check keeps them
    // from wiping the DN field.
    connect(m_tree, &QTreeWidget::currentItemChanged, this, [this](QTreeWidgetItem* item) {
        if (item && !item->data(0, DN_ROLE).toString().isEmpty())
            m_dn->setText(item->data(0, DN_ROLE).toString());
    });
    connect(m_tree, &QTreeWidget::itemDoubleClicked, this, [this](QTreeWidgetItem* item) {
        if (!item->data(0, DN_ROLE).toString().isEmpty())
            confirm();
    });
    // Clearing the list for a new search reports an empty current text, which must not erase a DN
    // already chosen.
    connect(m_hits, &QListWidget::currentTextChanged, this, [this](const QString& dn) {
        if (!dn.isEmpty())
            m_dn->setText(dn);
    });
    connect(m_hits, &QListWidget::itemDoubleClicked, this, [this] { confirm(); });

    // A configured base DN is the single root; otherwise each naming context of the server becomes
    // one. Without a client the tree stays empty and the DN can only be typed.
    QStringList roots;
    if (m_client && !m_client->base_dn().isEmpty())
        roots.append(m_client->base_dn());
    else if (m_client)
        roots = entry_rules::naming_contexts(m_client->root_dse());
    // setExpanded() triggers the first read through itemExpanded, so this loop has to come after
    // the connections above. One lone root opens at once; of several, those that the start DN ends
    // with.
    for (const QString& root : std::as_const(roots)) {
        QTreeWidgetItem* item = _add_node(nullptr, root, root);
        if (roots.size() == 1 || m_reveal.endsWith(comparable_dn(root)))
            item->setExpanded(true);
    }
}

QString DnPickerDialog::selected_dn() const {
    return m_dn->text().trimmed();
}

QTreeWidgetItem* DnPickerDialog::_add_node(QTreeWidgetItem* parent, const QString& dn, const QString& text) {
    auto* item = parent ? new QTreeWidgetItem(parent, {text}) : new QTreeWidgetItem(m_tree, {text});
    item->setData(0, DN_ROLE, dn);
    item->setToolTip(0, dn);
    // Nobody knows yet whether the entry has children. Without the forced indicator a node with no
    // child items would offer nothing to open, and its level would not be read.
    item->setChildIndicatorPolicy(QTreeWidgetItem::ShowIndicator);
    return item;
}

void DnPickerDialog::_load_children(QTreeWidgetItem* item) {
    if (item->data(0, LOADED_ROLE).toBool() || !m_client)
        return;
    // Set before the read starts, so that closing and reopening the node meanwhile does not start
    // a second read and a second set of children.
    item->setData(0, LOADED_ROLE, true);
    auto* placeholder = new QTreeWidgetItem(item, {QStringLiteral("Lade...")});
    placeholder->setDisabled(true);
    const QString dn = item->data(0, DN_ROLE).toString();
    // Items are never removed, so the pointer stays good for as long as a post can arrive.
    auto* task = new BackgroundTask(this, BackgroundTask::Stopping::LetRunOut);
    // The job works on copies of the DN and the client pointer, and passes a failure on as text,
    // because an exception cannot cross over to the posted function.
    task->start([this, item, dn, client = m_client](const BackgroundTask::Job& job) {
        QStringList dns;
        bool cut = false;
        QString failure;
        try {
            dns = read_dns(*client, dn, QStringLiteral("(objectClass=*)"), QStringLiteral("onelevel"),
                           MAX_SHOWN, &cut, job);
        } catch (const std::exception& error) {
            failure = error_message(error);
        }
        job.post([this, item, dns, cut, failure] { _show_children(item, dns, cut, failure); });
    });
}

void DnPickerDialog::_show_children(QTreeWidgetItem* item, const QStringList& dns, bool cut,
                                    const QString& failure) {
    // The placeholder was the first child added to the item and nothing else adds children before
    // this call, so index 0 is the right one.
    delete item->takeChild(0); // "Lade..."
    if (!failure.isEmpty()) {
        m_status->setText(QStringLiteral("Fehler beim Lesen: %1").arg(failure));
        // Allows another attempt: closing and reopening the node reads the level again.
        item->setData(0, LOADED_ROLE, false);
        return;
    }
    QStringList sorted = dns;
    std::sort(sorted.begin(), sorted.end(),
              [](const QString& a, const QString& b) { return a.compare(b, Qt::CaseInsensitive) < 0; });
    for (const QString& dn : std::as_const(sorted)) {
        QTreeWidgetItem* child = _add_node(item, dn, first_rdn(dn));
        // With a start DN of "uid=a,ou=people,dc=x" the child "ou=people,dc=x" matches as an
        // ending and opens, which reads the next level; there "uid=a,ou=people,dc=x" is equal and
        // gets selected. The comma in front makes the ending begin at a comma and not in the
        // middle of a name.
        const QString comparable = comparable_dn(dn);
        if (m_reveal == comparable) {
            // Shown, without replacing what the user may have typed meanwhile.
            const QSignalBlocker blocker(m_tree);
            m_tree->setCurrentItem(child);
            m_tree->scrollToItem(child);
        } else if (m_reveal.endsWith(QLatin1Char(',') + comparable)) {
            child->setExpanded(true);
        }
    }
    if (cut) {
        auto* more = new QTreeWidgetItem(
            item, {QStringLiteral("… weitere Einträge: bitte die Suche verwenden oder den DN eingeben")});
        more->setDisabled(true);
    }
    // The read proved the node a leaf, so the indicator forced by _add_node goes away.
    if (dns.isEmpty())
        item->setChildIndicatorPolicy(QTreeWidgetItem::DontShowIndicatorWhenChildless);
}

void DnPickerDialog::search() {
    const QString text = m_search->text().trimmed();
    // An empty search is the way back to the plain tree: it hides the hits and the status.
    if (text.isEmpty() || !m_client) {
        m_hits->hide();
        m_status->clear();
        return;
    }
    // Escaped so that characters such as "*" or "(" in the typed text are matched literally. "mei"
    // gives (|(cn=*mei*)(uid=*mei*)...(mail=*mei*)); passing both values to one arg() call keeps a
    // "%1" inside the text from being replaced.
    const QString value = escape_filter_value(text);
    QString filter = QStringLiteral("(|");
    for (const char* attribute : {"cn", "uid", "ou", "o", "dc", "displayName", "mail"})
        filter += QStringLiteral("(%1=*%2*)").arg(QLatin1String(attribute), value);
    filter += QLatin1Char(')');
    m_hits->clear();
    m_hits->show();
    m_status->setText(QStringLiteral("Suche läuft..."));
    auto* task = new BackgroundTask(this, BackgroundTask::Stopping::LetRunOut);
    // The search runs below the first root of the tree, so hits come from that part of the
    // directory.
    const QString base =
        m_tree->topLevelItemCount() > 0 ? m_tree->topLevelItem(0)->data(0, DN_ROLE).toString() : QString();
    task->start([this, base, filter, client = m_client](const BackgroundTask::Job& job) {
        QStringList dns;
        bool cut = false;
        QString failure;
        try {
            dns = read_dns(*client, base, filter, QStringLiteral("subtree"), MAX_HITS, &cut, job);
        } catch (const std::exception& error) {
            failure = error_message(error);
        }
        job.post([this, dns, cut, failure] {
            if (!failure.isEmpty()) {
                m_status->setText(QStringLiteral("Fehler bei der Suche: %1").arg(failure));
                return;
            }
            m_hits->addItems(dns);
            m_status->setText(
                cut ? QStringLiteral("Mehr als %1 Treffer - bitte genauer suchen.").arg(MAX_HITS)
                    : QStringLiteral("%1 Treffer").arg(dns.size()));
        });
    });
}

bool DnPickerDialog::confirm() {
    const QString dn = selected_dn();
    if (dn.isEmpty()) {
        prompts().warning(this, QStringLiteral("Fehler"),
                          QStringLiteral("Bitte wählen Sie einen Eintrag aus oder geben Sie einen DN ein."));
        return false;
    }
    // Two levels of answer: no value means the check brought no result and the dialog stays open
    // without a message; a value tells whether the entry exists.
    std::optional<bool> found;
    try {
        found = m_busy->call(
            QStringLiteral("Prüfe Eintrag..."),
            [client = m_client, dn](const BackgroundTask::Job&) { return client->entry_exists(dn); });
    } catch (const std::exception& error) {
        prompts().warning(
            this, QStringLiteral("Fehler"),
            QStringLiteral("Der Eintrag '%1' kann nicht geprüft werden:\n%2").arg(dn, error_message(error)));
        return false;
    }
    if (!found)
        return false;
    if (!*found) {
        prompts().warning(this, QStringLiteral("Fehler"),
                          QStringLiteral("Der Eintrag '%1' existiert nicht.\n\n"
                                         "Bitte wählen Sie einen vorhandenen Eintrag aus.")
                              .arg(dn));
        return false;
    }
    accept();
    return true;
}

bool pick_dn_into(QLineEdit& field, std::shared_ptr<LDAPClient> client, const QString& label) {
    DnPickerDialog picker(field.window(), std::move(client), QStringLiteral("DN auswählen"), label,
                          field.text().trimmed());
    if (prompts().run_dialog(picker) != QDialog::Accepted)
        return false;
    // setText() does not emit textEdited, so a caller that tracks edits through that signal has to
    // record the new text itself when this returns true.
    field.setText(picker.selected_dn());
    return true;
}

QHBoxLayout* dn_field_row(QLineEdit& field, std::shared_ptr<LDAPClient> client, const QString& label,
                          const QString& button_name) {
    auto* row = new QHBoxLayout;
    row->addWidget(&field, 1);
    auto* choose = new QPushButton(QStringLiteral("Auswählen..."), field.parentWidget());
    choose->setObjectName(button_name);
    // `field` is the context object, so the connection ends with it and the captured reference
    // cannot outlive the field. The client is copied for each click, which leaves the captured
    // pointer for the next one.
    QObject::connect(choose, &QPushButton::clicked, &field,
                     [&field, client = std::move(client), label] { pick_dn_into(field, client, label); });
    row->addWidget(choose);
    return row;
}
