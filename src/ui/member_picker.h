#pragma once

// The user picker of the entry editors: loads the directory's users once, filters them while the
// user types and hands back the selected ones. The editor and the new-entry dialog share it; each
// decides what value (DN or uid) a picked user becomes.

#include <QDialog>
#include <QList>
#include <QString>

#include <memory>

class LDAPClient;
class QLabel;
class QLineEdit;
class QListWidget;

class MemberPickerDialog : public QDialog {
    Q_OBJECT

public:
    struct User {
        QString dn;
        QString display;
        QString uid;
        // Lower-cased for filtering.
        QString cn_lower = {};
        QString uid_lower = {};
        QString mail_lower = {};
    };

    // How the status line counts filtered users: "{shown} von {total} Benutzern" plus this suffix.
    // The users load in the background; the status line says "Lade Benutzer..." until they come.
    MemberPickerDialog(QWidget* parent, std::shared_ptr<LDAPClient> client, const QString& title,
                       const QString& filtered_suffix = {});

    static inline const QString USER_FILTER =
        QStringLiteral("(|(objectClass=inetOrgPerson)(objectClass=posixAccount)(objectClass=person))");

    const QList<User>& users() const { return m_users; }
    // The selected users in the order the list reports its selection.
    QList<User> selected_users() const;
    QListWidget* list() const { return m_list; }
    QLineEdit* search_field() const { return m_search; }
    QLabel* status_label() const { return m_status; }

    void apply_filter(const QString& text);

    // The values the users become in `attribute`: their DNs, or for memberUid their uid. Users
    // without uid cannot be memberUid values; they are left out and named in a warning.
    static QStringList member_values(QWidget* parent, const QList<User>& users, const QString& attribute);

private:
    void _load_users(std::shared_ptr<LDAPClient> client);

    QString m_filtered_suffix;
    QList<User> m_users;
    bool m_loaded = false;
    QLineEdit* m_search = nullptr;
    QListWidget* m_list = nullptr;
    QLabel* m_status = nullptr;
};
