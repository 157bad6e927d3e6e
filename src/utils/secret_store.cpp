/*
 * Makes QtKeychain's asynchronous jobs look like plain blocking calls. read(), store() and
 * remove() each build a job and hand it to _run_job(), which waits in a nested event loop and
 * returns a JobOutcome that they map to their own result. Since events keep running meanwhile,
 * calls can nest, and m_waiting refers to the innermost wait.
 */
#include "utils/secret_store.h"

#include <QEventLoop>
#include <QTimer>

#include <qt6keychain/keychain.h>

// `finished` stays false when the wait ended by time-out or cancellation, which is how _run_job()
// tells these from a job's own error.
struct KeychainSecretStore::JobOutcome {
    bool finished = false;
    QKeychain::Error error = QKeychain::NoError;
    QString error_text;
    QString secret;
};

namespace {
SecretStore* g_override = nullptr;
}

// Does nothing when no call is waiting. With nested calls it ends only the innermost one.
void KeychainSecretStore::cancel_wait() {
    if (!m_waiting)
        return;
    m_cancelled = true;
    m_waiting->quit();
}

// Runs a started job in a local event loop until it finishes, the time-out passes or the wait is
// cancelled. A job left behind keeps running and deletes itself; its late result no longer
// reaches us because the connection dies with the loop.
KeychainSecretStore::JobOutcome KeychainSecretStore::_run_job(QKeychain::Job* job) {
    // A copy, because set_timeout_ms() may be called during the wait and the message must name the
    // limit that applied.
    const int timeout_ms = m_timeout_ms;
    JobOutcome outcome;
    QEventLoop loop;
    QObject::connect(job, &QKeychain::Job::finished, &loop, [&](QKeychain::Job* done) {
        outcome.finished = true;
        outcome.error = done->error();
        outcome.error_text = done->errorString();
        if (auto* read_job = qobject_cast<QKeychain::ReadPasswordJob*>(done))
            outcome.secret = read_job->textData();
        loop.quit();
    });
    QTimer::singleShot(timeout_ms, &loop, &QEventLoop::quit);
    job->setAutoDelete(true);
    job->start();
    QEventLoop* const outer = m_waiting;
    m_waiting = &loop;
    m_cancelled = false;
    // A job that finished inside start() has already called quit(), which has no effect on a loop
    // not yet running; exec() would then wait for the whole time-out.
    if (!outcome.finished)
        loop.exec();
    // Restores the enclosing call's loop before this one is destroyed, so cancel_wait() never
    // meets a dangling pointer.
    m_waiting = outer;
    if (!outcome.finished) {
        outcome.error = QKeychain::OtherError;
        outcome.error_text =
            m_cancelled ? CANCELLED
                        : QStringLiteral("Zeitüberschreitung beim Zugriff auf den Schlüsselbund (%1 ms)")
                              .arg(timeout_ms);
    }
    m_cancelled = false;
    return outcome;
}

SecretStore::ReadResult KeychainSecretStore::read(const QString& service, const QString& key) {
    // Not deleted here: _run_job() switches on auto-delete, and after a time-out the job outlives
    // this call.
    auto* job = new QKeychain::ReadPasswordJob(service);
    job->setKey(key);
    const JobOutcome outcome = _run_job(job);
    if (outcome.error == QKeychain::NoError)
        return {Status::Ok, outcome.secret, {}};
    if (outcome.error == QKeychain::EntryNotFound)
        return {Status::NotFound, {}, {}};
    return {Status::Error, {}, outcome.error_text};
}

bool KeychainSecretStore::store(const QString& service, const QString& key, const QString& secret,
                                QString* error) {
    auto* job = new QKeychain::WritePasswordJob(service);
    job->setKey(key);
    job->setTextData(secret);
    const JobOutcome outcome = _run_job(job);
    if (outcome.error == QKeychain::NoError)
        return true;
    if (error)
        *error = outcome.error_text;
    return false;
}

bool KeychainSecretStore::remove(const QString& service, const QString& key, QString* error) {
    auto* job = new QKeychain::DeletePasswordJob(service);
    job->setKey(key);
    const JobOutcome outcome = _run_job(job);
    if (outcome.error == QKeychain::NoError || outcome.error == QKeychain::EntryNotFound)
        return true;
    if (error)
        *error = outcome.error_text;
    return false;
}

SecretStore& secret_store() {
    static KeychainSecretStore keychain;
    // The override is not owned, so whoever installed it must keep it alive until it is replaced.
    return g_override ? *g_override : keychain;
}

void set_secret_store(SecretStore* store) {
    g_override = store;
}
