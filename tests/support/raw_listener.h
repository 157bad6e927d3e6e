#pragma once

// A TCP listener on 127.0.0.1 that records the bytes clients send and answers as told: for
// checking what a client puts on the wire (no credentials in the clear) and for servers that
// misbehave (close at once, never answer, refuse StartTLS).

#include <QByteArray>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

// A listening socket on 127.0.0.1 at a free port (written to *port), with the wake pipe that ends
// a listener thread's poll; SIGPIPE is ignored for the test process, as in main().
int open_loopback_listener(int* port, int wake[2]);

class RawListener {
public:
    enum class Mode {
        CloseAtOnce, // accept and close the connection without reading
        Silent,      // accept, read, never answer
        Respond,     // after each read, send what the responder returns (empty: nothing yet)
    };
    // Gets everything received on the connection so far; returns the bytes to send now.
    using Responder = std::function<QByteArray(const QByteArray& received)>;

    // `greeting` is sent on each connection as soon as it is accepted (Silent and Respond).
    explicit RawListener(Mode mode, Responder responder = {}, QByteArray greeting = {});
    ~RawListener();
    RawListener(const RawListener&) = delete;
    RawListener& operator=(const RawListener&) = delete;

    int port() const { return m_port; }
    // All bytes received on all connections, in arrival order.
    QByteArray received() const;
    int connections() const { return m_connections; }

    // An LDAP extended response to the message id of the first request in `received`, with the
    // given result code and diagnostic (what a server without TLS answers to StartTLS).
    static QByteArray extended_response(const QByteArray& received, int result_code,
                                        const QByteArray& diagnostic);

private:
    void run();

    Mode m_mode;
    Responder m_responder;
    QByteArray m_greeting;
    int m_listen_fd = -1;
    int m_port = 0;
    int m_wake[2] = {-1, -1};
    std::atomic<int> m_connections{0};
    mutable std::mutex m_mutex;
    QByteArray m_received;
    std::thread m_thread;
};
