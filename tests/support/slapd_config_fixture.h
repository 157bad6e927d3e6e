#pragma once

// A throw-away slapd configured through cn=config (slapd -F), reachable only over its own
// ldapi:// socket, where root connecting with SASL EXTERNAL may manage the configuration: the
// server that "EXTERNAL-Authentifizierung verwenden (für Schema-Änderungen)" is for.

#include "support/server_process.h"

#include <QString>
#include <QTemporaryDir>

#include <memory>

class SlapdConfigFixture {
public:
    SlapdConfigFixture() = default;
    ~SlapdConfigFixture();
    SlapdConfigFixture(const SlapdConfigFixture&) = delete;
    SlapdConfigFixture& operator=(const SlapdConfigFixture&) = delete;

    static bool available();
    bool start();
    void stop();
    QString error() const { return m_error; }
    // ldapi://<socket path, URL-escaped>
    QString ldapi_uri() const;
    // ldapsearch -Y EXTERNAL on the socket: the LDIF of the base entry's attributes, or empty.
    QByteArray search(const QString& base, const QString& attribute);

private:
    bool fail(const QString& message);
    std::unique_ptr<QTemporaryDir> m_dir;
    ServerProcess m_process;
    QString m_error;
};
