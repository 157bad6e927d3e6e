/*
 * Shows a dialog in which several directory users can be picked at once. The constructor builds
 * the widgets and starts a single background search; its result is posted back and kept in
 * m_users. From then on each change of the search text rebuilds the list from that copy, without
 * asking the server again. The list rows carry indexes into m_users, so a selection can be turned
 * back into users as long as m_users keeps its order. member_values stands apart from the dialog's
 * state and turns picked users into attribute values.
 */
#include "ui/member_picker.h"

#include "ldap/client.h"
#include "ui/prompts.h"
#include "utils/background_task.h"
#include "utils/error.h"
#include "utils/number_format.h"

#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QLoggingCategory>
#include <QVBoxLayout>

namespace {
Q_LOGGING_CATEGORY(lc_member_picker, "ui.member_picker")
}

MemberPickerDialog::MemberPickerDialog(QWidget* parent, std::shared_ptr<LDAPClient> client,
                                       const QString& title, const QString& filtered_suffix)
    : QDialog(parent), m_filtered_suffix(filtered_suffix) {
    setObjectName(QStringLiteral("member_picker"));
    setWindowTitle(title);
    setMinimumSize(500, 400);
    auto* layout = new QVBoxLayout(this);
    auto* row = new QHBoxLayout;
    row->addWidget(new QLabel(QStringLiteral("Suchen:"), this));
    m_search = new QLineEdit(this);
    m_search->setObjectName(QStringLiteral("member_search"));
    m_search->setPlaceholderText(QStringLiteral("Name oder UID eingeben zum Filtern..."));
    row->addWidget(m_search);
    layout->addLayout(row);
    m_list = new QListWidget(this);
    m_list->setObjectName(QStringLiteral("member_list"));
    m_list->setSelectionMode(QAbstractItemView::ExtendedSelection);
    layout->addWidget(m_list);
    m_status = new QLabel(QStringLiteral("Lade Benutzer..."), this);
    m_status->setObjectName(QStringLiteral("member_status"));
    m_status->setStyleSheet(QStringLiteral("color: gray; font-style: italic;"));
    layout->addWidget(m_status);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    layout->addWidget(buttons);
    connect(m_search, &QLineEdit::textChanged, this, &MemberPickerDialog::apply_filter);
    // Started last, because the posted result touches m_search, m_list and m_status, which must
    // exist by then.
    _load_users(std::move(client));
}

void MemberPickerDialog::_load_users(std::shared_ptr<LDAPClient> client) {
    auto* task = new BackgroundTask(this, BackgroundTask::Stopping::LetRunOut);
    // The lambda holds its own shared pointer to the client, so the client outlives the search. It
    // works on local variables and touches members only inside job.post, since Qt allows widgets
    // to be used only from the GUI thread.
    task->start([this, client = std::move(client)](const BackgroundTask::Job& job) {
        QList<User> users;
        QString failure;
        try {
            const QList<EntryRecord> entries =
                client->search(client->base_dn(), USER_FILTER,
                               QStringList{QStringLiteral("cn"), QStringLiteral("uid"),
                                           QStringLiteral("mail"), QStringLiteral("displayName")});
            users.reserve(entries.size());
            for (const EntryRecord& entry : entries) {
                const QString cn = entry.attributes.first_text(QStringLiteral("cn"));
                const QString uid = entry.attributes.first_text(QStringLiteral("uid"));
                const QString mail = entry.attributes.first_text(QStringLiteral("mail"));
                // With cn "Test User" and uid "tuser" this gives "Test User (tuser)", followed by
                // the mail in angle brackets when there is one. Without cn the uid is the display
                // text and is not appended a second time; without both, the DN stands in.
                QString display = !cn.isEmpty() ? cn : !uid.isEmpty() ? uid : entry.dn;
                if (!uid.isEmpty() && uid != display)
                    display += QStringLiteral(" (%1)").arg(uid);
                if (!mail.isEmpty())
                    display += QStringLiteral(" <%1>").arg(mail);
                users.append(User{entry.dn, display, uid, cn.toLower(), uid.toLower(), mail.toLower()});
            }
        } catch (const std::exception& error) {
            failure = error_message(error);
        }
        job.post([this, users = std::move(users), failure] {
            // An empty failure text means success, so a search that finds nobody still counts as
            // loaded. After a failure m_loaded stays false, and typing therefore cannot overwrite
            // the red error text.
            if (!failure.isEmpty()) {
                qCCritical(lc_member_picker).noquote()
                    << QStringLiteral("Fehler beim Laden der Benutzer: %1").arg(failure);
                m_status->setText(QStringLiteral("Fehler: %1").arg(failure));
                m_status->setStyleSheet(QStringLiteral("color: red;"));
                return;
            }
            m_users = users;
            m_loaded = true;
            apply_filter(m_search->text());
        });
    });
}

void MemberPickerDialog::apply_filter(const QString& text) {
    if (!m_loaded)
        return; // the list fills when the users have come, filtered by what was typed meanwhile
    const QString needle = text.toLower();
    // Clearing also drops the selection: a user picked under the previous filter has to be picked
    // again.
    m_list->clear();
    int shown = 0;
    for (qsizetype i = 0; i < m_users.size(); ++i) {
        const User& user = m_users.at(i);
        // A user stays when the text occurs anywhere in cn, uid, mail or DN, regardless of case.
        // Because the DN counts too, typing "ou=people" narrows the list to that branch.
        if (!needle.isEmpty() && !user.cn_lower.contains(needle) && !user.uid_lower.contains(needle) &&
            !user.mail_lower.contains(needle) && !user.dn.toLower().contains(needle))
            continue;
        auto* item = new QListWidgetItem(user.display, m_list);
        // The index into m_users, not the row: if only users 2 and 5 match, rows 0 and 1 carry 2
        // and 5.
        item->setData(Qt::UserRole, int(i));
        item->setToolTip(user.dn);
        ++shown;
    }
    if (needle.isEmpty())
        m_status->setText(QStringLiteral("%1 Benutzer gefunden").arg(german_number(m_users.size())));
    else
        m_status->setText(QStringLiteral("%1 von %2 Benutzern%3")
                              .arg(german_number(shown), german_number(m_users.size()), m_filtered_suffix));
}

QList<MemberPickerDialog::User> MemberPickerDialog::selected_users() const {
    QList<User> result;
    for (const QListWidgetItem* item : m_list->selectedItems())
        result.append(m_users.at(item->data(Qt::UserRole).toInt()));
    return result;
}

QStringList MemberPickerDialog::member_values(QWidget* parent, const QList<User>& users,
                                              const QString& attribute) {
    // LDAP attribute names ignore case, so "memberuid" is treated the same way.
    const bool by_uid = attribute.compare(QLatin1String("memberUid"), Qt::CaseInsensitive) == 0;
    QStringList values;
    QStringList without_uid;
    for (const User& user : users) {
        if (by_uid && user.uid.isEmpty())
            without_uid.append(user.dn);
        else
            values.append(by_uid ? user.uid : user.dn);
    }
    // One warning after the loop names all skipped users together. The remaining values are
    // returned in any case, and the list may be empty.
    if (!without_uid.isEmpty())
        prompts().warning(
            parent, QStringLiteral("Hinweis"),
            QStringLiteral("Diese Benutzer haben keine uid und können nicht als %1 eingetragen werden:\n\n%2")
                .arg(attribute, without_uid.join(QLatin1Char('\n'))));
    return values;
}
