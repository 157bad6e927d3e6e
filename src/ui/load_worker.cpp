#include "ui/load_worker.h"

namespace {
Q_LOGGING_CATEGORY(lc_load_worker, "ui.load_worker")
}

LoadWorker::LoadWorker(std::shared_ptr<LDAPClient> client, const QString& base_dn, QObject* parent)
    : QObject(parent), m_client(std::move(client)), m_base_dn(base_dn), m_task(new BackgroundTask(this)) {}

void LoadWorker::cancel() {
    m_task->cancel();
    m_loading = false;
    // A cancelled worker is done with the connection; only a job still ending holds it.
    m_client.reset();
}

void LoadWorker::_log_failure(const QString& message) {
    qCCritical(lc_load_worker).noquote() << message;
}
