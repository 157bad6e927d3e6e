#pragma once

// The number fields of a new Unix identity (uidNumber, gidNumber) start at the next free number,
// which takes a search over the directory. The form opens at once: each box waits disabled with
// "wird ermittelt..." while the search runs in the background and takes the number when it comes.
// A search that fails leaves the first free default; creating waits for a search still running.

#include <QHash>
#include <QObject>
#include <QPointer>
#include <QString>

#include <memory>

class BackgroundTask;
class BusyWait;
class LDAPClient;
class QSpinBox;

class NextFreeIds : public QObject {
    Q_OBJECT

public:
    NextFreeIds(QObject* owner, std::shared_ptr<LDAPClient> client);

    // Looks up the next free number of each attribute below `base_dn` for its box; drops a lookup
    // still running for earlier boxes.
    void fill(const QString& base_dn, const QHash<QString, QSpinBox*>& boxes);
    // Before the numbers are used: a lookup still running is done now, while `busy` waits with
    // "Abbrechen". False when the user cancelled.
    bool settle(BusyWait& busy);

private:
    using Numbers = QHash<QString, qint64>;
    // Runs in the background; a number that cannot be read falls back to the first free one.
    static Numbers _look_up(LDAPClient& client, const QString& base_dn, const QStringList& attributes);
    void _apply(const Numbers& numbers);

    std::shared_ptr<LDAPClient> m_client;
    BackgroundTask* m_task;
    QString m_base_dn;
    QHash<QString, QPointer<QSpinBox>> m_pending;
};
