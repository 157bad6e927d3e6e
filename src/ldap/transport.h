#pragma once

// Opening an LDAP connection, shared by the directory client and the connection dialog's test:
// the server URI, the TCP connection (opened here rather than inside libldap, so that an
// unreachable server is told apart from a failed TLS handshake for certain), the handle's
// options, TLS with the capture of libldap's own TLS reasons, and the simple bind. Every step is
// bounded by the time-out: name resolution, each address of the host, the TLS handshake and
// every later read and write on the socket.

#include <QString>

#include <sys/socket.h>

#include <vector>

struct ldap; // libldap's LDAP handle

namespace ldap_transport {

// Why opening a connection failed, by the case of the client's connect loop it falls into.
struct ConnectFailure {
    enum Kind { Unreachable, Authentication, Communication, Tls, Other };
    ConnectFailure(Kind kind_, QString error_, int result_code_ = 0, QString diagnostic_ = {})
        : kind(kind_), error(std::move(error_)), result_code(result_code_), diagnostic(std::move(diagnostic_)) {}
    Kind kind;
    QString error;       // German reason
    int result_code = 0; // Authentication: the result code the server sent for the bind
    QString diagnostic;  // Authentication: the server's diagnostic text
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
    bool verify = true;  // the server certificate must be valid
    QString ca_file;     // trusted CAs instead of the system's store (empty: system store)
    bool start_tls = false; // ldap:// upgraded with StartTLS before the bind
};

// Opens the connection (ldaps:// and, with start_tls, ldap:// with TLS) and sets the handle's
// options; does not bind. Throws ConnectFailure; returns a handle the caller unbinds.
::ldap* open_handle(const Target& target, const TlsOptions& tls, int timeout_seconds);

// Simple bind (anonymous with an empty DN) within the time-out. Throws ConnectFailure:
// Authentication for any result the server sent, Communication when the exchange broke or timed out.
void simple_bind(::ldap* ld, const QString& dn, const QString& password, int timeout_seconds);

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
std::vector<Address> resolve(const QString& host, int port, int timeout_seconds, QString* error);

// Tries each address in turn, all within the time-out together: every address gets its share of
// what is left, so a dead first address does not use up the time of the others. Returns a
// connected socket, or -1 with a German reason in *error.
int connect_any(const std::vector<Address>& addresses, const QString& host, int port,
                int timeout_seconds, QString* error);

// resolve + connect_any within one time-out.
int tcp_connect(const QString& host, int port, int timeout_seconds, QString* error);

} // namespace ldap_transport
