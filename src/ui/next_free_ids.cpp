/*
 * Puts the next free ids from the directory into number boxes without holding up the form. fill
 * parks the boxes in m_pending and starts a background lookup; settle runs the same lookup under a
 * busy display when boxes are still waiting. Both end in _apply, which takes each box out of
 * m_pending, so an empty m_pending means that no number is outstanding.
 */
#include "ui/next_free_ids.h"

#include "ldap/client.h"
#include "ldap/posix_ids.h"
#include "ui/busy_wait.h"
#include "utils/background_task.h"
#include "utils/error.h"

#include <QLoggingCategory>
#include <QSpinBox>

#include <algorithm>
#include <limits>

namespace {
Q_LOGGING_CATEGORY(lc_next_free_ids, "ui.next_free_ids")

const QString WAITING = QStringLiteral("wird ermittelt...");
} // namespace

NextFreeIds::NextFreeIds(QObject* owner, std::shared_ptr<LDAPClient> client)
    : QObject(owner), m_client(std::move(client)),
      m_task(new BackgroundTask(this, BackgroundTask::Stopping::LetRunOut)) {}

void NextFreeIds::fill(const QString& base_dn, const QHash<QString, QSpinBox*>& boxes) {
    // Cancelled before the boxes change: results are keyed by attribute name, so an old uidNumber
    // would otherwise fit a new box.
    m_task->cancel();
    m_pending.clear();
    m_base_dn = base_dn;
    if (boxes.isEmpty())
        return;
    for (auto it = boxes.begin(); it != boxes.end(); ++it) {
        QSpinBox* box = it.value();
        // The minimum shows the waiting text; the real number replaces it.
        box->setSpecialValueText(WAITING);
        box->setValue(box->minimum());
        box->setEnabled(false);
        m_pending.insert(it.key(), box);
    }
    m_task->start(
        [this, client = m_client, base_dn, attributes = boxes.keys()](const BackgroundTask::Job& job) {
            const Numbers numbers = _look_up(*client, base_dn, attributes);
            job.post([this, numbers] { _apply(numbers); });
        });
}

bool NextFreeIds::settle(BusyWait& busy) {
    if (m_pending.isEmpty())
        return true;
    m_task->cancel();
    const std::optional<Numbers> numbers =
        busy.call(QStringLiteral("Ermittle nächste freie Nummer..."),
                  [client = m_client, base_dn = m_base_dn, attributes = m_pending.keys()](
                      const BackgroundTask::Job&) { return _look_up(*client, base_dn, attributes); });
    // After a cancel the boxes stay disabled and pending, so the next call to settle looks the
    // numbers up again.
    if (!numbers)
        return false;
    _apply(*numbers);
    return true;
}

NextFreeIds::Numbers NextFreeIds::_look_up(LDAPClient& client, const QString& base_dn,
                                           const QStringList& attributes) {
    Numbers numbers;
    for (const QString& attribute : attributes) {
        // Caught per attribute, so one failed search does not cost the others their number.
        try {
            numbers.insert(attribute, posix_ids::next_free_id(client, base_dn, attribute));
        } catch (const std::exception& error) {
            qCWarning(lc_next_free_ids).noquote() << QStringLiteral("Nächste freie %1 nicht ermittelt: %2")
                                                         .arg(attribute, error_message(error));
            numbers.insert(attribute, posix_ids::FIRST_FREE_ID);
        }
    }
    return numbers;
}

void NextFreeIds::_apply(const Numbers& numbers) {
    for (auto it = numbers.begin(); it != numbers.end(); ++it) {
        // Null both for an attribute no longer pending and for a box destroyed in the meantime;
        // either is skipped.
        const QPointer<QSpinBox> box = m_pending.take(it.key());
        if (!box)
            continue;
        box->setSpecialValueText(QString());
        // Compared as qint64 before the cast, so a large id cannot overflow int. With a maximum of
        // 65535, an id of 70000 becomes 65535.
        box->setValue(int(std::min<qint64>(it.value(), box->maximum())));
        box->setEnabled(true);
    }
}
