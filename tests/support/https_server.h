#pragma once

// A throw-away HTTPS server on loopback for the update tests (support/update/https_server.py),
// with a certificate of its own test CA, which trust_ca() adds to this process's default TLS
// configuration.
//
//     HttpsServer server;
//     QVERIFY2(server.start(), qPrintable(server.error()));
//     server.set_routes({{"/api", QJsonObject{{"json", QJsonObject{{"x", 1}}}}}});
//     server.url("/api")  // https://127.0.0.1:<port>/api

#include "support/server_process.h"

#include <QJsonObject>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <memory>

class HttpsServer {
public:
    HttpsServer();
    ~HttpsServer();
    HttpsServer(const HttpsServer&) = delete;
    HttpsServer& operator=(const HttpsServer&) = delete;

    // Whether the Python interpreter and openssl are installed.
    static bool available();

    bool start();
    void stop();
    QString error() const { return m_error; }

    // The base address, "https://127.0.0.1:<port>".
    QString base_url() const;
    QString url(const QString& path) const { return base_url() + path; }
    // Replaces the route table (see https_server.py for the keys of a route).
    void set_routes(const QJsonObject& routes);
    // Request lines (path and query) received since the last set_routes/clear_requests.
    QStringList requests() const;
    void clear_requests();
    QString ca_cert_path() const;
    // Lets this process's Qt network code trust the server's CA.
    void trust_ca() const;
    QString dir() const { return m_dir ? m_dir->path() : QString(); }

private:
    bool fail(const QString& message);

    std::unique_ptr<QTemporaryDir> m_dir;
    ServerProcess m_process;
    int m_port = 0;
    QString m_error;
};

// Require a running server (fails under CI=true, skips loudly elsewhere).
#define QUORVIA_REQUIRE_HTTPS_SERVER(server)                                                                 \
    do {                                                                                                     \
        const bool quorvia_started = HttpsServer::available() && (server).start();                           \
        QUORVIA_REQUIRE_COMPONENT(quorvia_started, qPrintable("HTTPS test server: " + (server).error()));    \
    } while (false)
