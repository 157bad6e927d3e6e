#pragma once

// Opening an LDAP connection, shared by the directory client and the connection dialog's test:
// the server URI, the TCP connection (opened here rather than inside libldap, so that an
// unreachable server is told apart from a failed TLS handshake for certain), the handle's
// options, TLS with the capture of libldap's own TLS reasons, and the simple bind. Every step is
// bounded by the time-out: name resolution, each address of the host, the TLS handshake and
// every later read and write on the socket.

#include "utils/error.h"

#include <QString>

#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

struct ldap; // libldap's LDAP handle

namespace ldap_transport {

// Why opening a connection failed, by the case of the client's connect loop it falls into.
class ConnectFailure : public QuorviaError {
public:
    enum Kind { Unreachable, Authentication, Communication, Tls, Other };
    // `error` is the German reason, the message.
    ConnectFailure(Kind kind_, const QString& error, int result_code_ = 0, QString diagnostic_ = {})
        : QuorviaError(error), kind(kind_), result_code(result_code_), diagnostic(std::move(diagnostic_)) {}
    Kind kind;
    int result_code = 0; // Authentication: the result code the server sent for the bind
    QString diagnostic;  // Authentication: the server's diagnostic text
};

using Millis = std::chrono::milliseconds;

// "30" for whole seconds, "0,5" otherwise: the time-out as the messages name it.
QString seconds_text(Millis timeout);

// Ends every wait of one connection at once, from any thread: the connect and retry waits, a TLS
// handshake, a bind and every later request on the socket it watches. Interrupting is final.
class Interrupter {
public:
    Interrupter();
    ~Interrupter();
    Interrupter(const Interrupter&) = delete;
    Interrupter& operator=(const Interrupter&) = delete;

    void interrupt();
    bool interrupted() const;
    // Readable once interrupted; for poll().
    int wake_fd() const { return m_wake_fd; }
    // The socket in use, shut down by interrupt() so that a pending read or write fails at once.
    // Detach before the socket is closed: a closed descriptor may be reused by anyone.
    void attach(int fd);
    void detach();
    // Waits up to `duration`; false when interrupted.
    bool sleep_for(Millis duration);

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_interrupted = false;
    int m_fd = -1;
    int m_wake_fd = -1;
};

struct Target {
    QString scheme; // "ldap", "ldaps" or "ldapi"
    QString host;
    int port = 0;
    QString url; // normalised: scheme://host:port, or the ldapi URL as given
};

// Throws ConnectFailure (Other) for a URI that is not ldap://, ldaps:// or ldapi://. A bare host
// name means ldap://; the port defaults to 389 or 636.
Target parse_target(const QString& uri);

struct TlsOptions {
    bool verify = true;     // the server certificate must be valid
    QString ca_file;        // trusted CAs instead of the system's store (empty: system store)
    bool start_tls = false; // ldap:// upgraded with StartTLS before the bind
};

// Opens the connection (ldaps:// and, with start_tls, ldap:// with TLS) and sets the handle's
// options; does not bind. Throws ConnectFailure; returns a handle the caller unbinds. With an
// interrupter, its socket is attached to it (and stays attached: detach before unbinding).
::ldap* open_handle(const Target& target, const TlsOptions& tls, Millis timeout,
                    Interrupter* interrupter = nullptr);

// Simple bind (anonymous with an empty DN) within the time-out. Throws ConnectFailure:
// Authentication for any result the server sent, Communication when the exchange broke or timed out.
void simple_bind(::ldap* ld, const QString& dn, const QString& password, Millis timeout);

// The handle's socket, or -1.
int socket_of(::ldap* ld);
// Whether the server has closed the connection or sent something unasked (a notice of
// disconnection): checked before a request on an idle connection, without waiting.
bool peer_closed(::ldap* ld);

// The diagnostic message libldap keeps for the handle's last error (empty when none).
QString diagnostic_of(::ldap* ld);
// libldap's text for a result code, with the handle's diagnostic when it adds something.
QString library_error(::ldap* ld, int rc);

// The largest single message accepted from a server; a larger one fails the connection instead
// of filling memory.
inline constexpr long MAX_INCOMING_MESSAGE = 256L * 1024 * 1024;

// --- the TCP layer, exposed for tests ---

struct Address {
    sockaddr_storage storage{};
    socklen_t length = 0;
};

// Resolves within the time-out (a hanging resolver is left behind, not waited for). Returns the
// addresses in the resolver's order, or none with a German reason in *error.
std::vector<Address> resolve(const QString& host, int port, Millis timeout, QString* error,
                             Interrupter* interrupter = nullptr);

// Tries each address in turn, all within the time-out together: every address gets its share of
// what is left, so a dead first address does not use up the time of the others. Returns a
// connected socket, or -1 with a German reason in *error.
int connect_any(const std::vector<Address>& addresses, const QString& host, int port, Millis timeout,
                QString* error, Interrupter* interrupter = nullptr);

// resolve + connect_any within one time-out.
int tcp_connect(const QString& host, int port, Millis timeout, QString* error,
                Interrupter* interrupter = nullptr);

} // namespace ldap_transport
