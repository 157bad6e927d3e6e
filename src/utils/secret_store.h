#pragma once

// The system credential store behind a small interface. Every call is bounded by a time-out,
// because a locked keyring may otherwise wait forever for a prompt that nobody answers.

#include <QString>
#include <QtGlobal>

class QEventLoop;
namespace QKeychain {
class Job;
}

class SecretStore {
public:
    enum class Status { Ok, NotFound, Error };
    struct ReadResult {
        Status status = Status::Error;
        QString secret;
        QString error;
    };

    virtual ~SecretStore() = default;
    virtual ReadResult read(const QString& service, const QString& key) = 0;
    // On failure returns false and puts the reason into *error when given.
    virtual bool store(const QString& service, const QString& key, const QString& secret,
                       QString* error = nullptr) = 0;
    // A missing secret counts as removed.
    virtual bool remove(const QString& service, const QString& key, QString* error = nullptr) = 0;

    // A call waits in a nested event loop, so the window stays responsive meanwhile. These let a
    // caller that offers "Abbrechen" wait longer (the desktop's keyring may be asking the user to
    // unlock it) and end the waiting call early; it then fails with CANCELLED.
    virtual int timeout_ms() const { return 0; }
    virtual void set_timeout_ms(int timeout_ms) { Q_UNUSED(timeout_ms) }
    virtual void cancel_wait() {}

    static inline const QString CANCELLED = QStringLiteral("Warten auf den Schlüsselbund abgebrochen");
};

// QtKeychain (libsecret on Linux).
class KeychainSecretStore final : public SecretStore {
public:
    static constexpr int DEFAULT_TIMEOUT_MS = 5000;
    explicit KeychainSecretStore(int timeout_ms = DEFAULT_TIMEOUT_MS) : m_timeout_ms(timeout_ms) {}

    ReadResult read(const QString& service, const QString& key) override;
    bool store(const QString& service, const QString& key, const QString& secret,
               QString* error = nullptr) override;
    bool remove(const QString& service, const QString& key, QString* error = nullptr) override;
    int timeout_ms() const override { return m_timeout_ms; }
    void set_timeout_ms(int timeout_ms) override { m_timeout_ms = timeout_ms; }
    void cancel_wait() override;

private:
    struct JobOutcome;
    JobOutcome _run_job(QKeychain::Job* job);

    int m_timeout_ms;
    // The loop of the call now waiting, and whether it was cancelled.
    QEventLoop* m_waiting = nullptr;
    bool m_cancelled = false;
};

// The store used by the program; the keychain unless a test installed another one.
SecretStore& secret_store();
// Installs a different store (tests); nullptr goes back to the keychain.
void set_secret_store(SecretStore* store);

// The service name under which Quorvia keeps its secrets.
inline const QString SECRET_SERVICE = QStringLiteral("quorvia");
