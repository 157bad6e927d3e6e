#include "ldap/transport.h"

#include "ldap/client.h" // ldap_result_name

#include <QByteArray>
#include <QStringList>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <unistd.h>

#include <ldap.h>
#include <openldap.h> // ldap_init_fd

namespace ldap_transport {

namespace {

using Clock = std::chrono::steady_clock;

// Debian's libldap (GnuTLS) reports a failed certificate check as a plain "Can't contact LDAP
// server"; the real reason is only printed through the library's debug hook, as lines starting
// with "TLS:". The hook and the debug level are process-wide, so captures are serialised and the
// level is raised only for the duration of one TLS set-up.
std::mutex g_trace_mutex;
std::atomic<bool> g_capturing{false};
thread_local QByteArray* t_trace_sink = nullptr;

void trace_print(const char* line) {
    if (t_trace_sink) {
        if (std::strncmp(line, "TLS:", 4) == 0)
            t_trace_sink->append(line);
        return;
    }
    // Trace lines of other threads while one thread captures are noise; anything else is debug
    // output someone asked for.
    if (!g_capturing)
        std::fputs(line, stderr);
}

void init_library() {
    static std::once_flag once;
    // SIGPIPE (libldap writes to its sockets with write()) is ignored for the whole process at
    // start-up.
    std::call_once(once, [] {
        int zero = 0;
        ldap_set_option(nullptr, LDAP_OPT_DEBUG_LEVEL, &zero);
        ber_set_option(nullptr, LBER_OPT_LOG_PRINT_FN, reinterpret_cast<const void*>(&trace_print));
    });
}

class TlsTraceCapture {
public:
    TlsTraceCapture() : m_lock(g_trace_mutex) {
        t_trace_sink = &m_lines;
        g_capturing = true;
        // The certificate reasons are logged at trace level (LDAP_DEBUG_TRACE).
        int level = 0x0001;
        ldap_set_option(nullptr, LDAP_OPT_DEBUG_LEVEL, &level);
    }
    ~TlsTraceCapture() {
        int zero = 0;
        ldap_set_option(nullptr, LDAP_OPT_DEBUG_LEVEL, &zero);
        g_capturing = false;
        t_trace_sink = nullptr;
    }
    TlsTraceCapture(const TlsTraceCapture&) = delete;
    TlsTraceCapture& operator=(const TlsTraceCapture&) = delete;

    // The captured reasons, without the lines that only say that something failed.
    QString text() const {
        QStringList lines;
        for (const QByteArray& raw : m_lines.split('\n')) {
            const QByteArray line = raw.trimmed();
            if (!line.isEmpty() && !line.contains("(unknown error code)"))
                lines.append(QString::fromUtf8(line));
        }
        lines.removeDuplicates();
        return lines.join(QStringLiteral("; "));
    }

private:
    std::lock_guard<std::mutex> m_lock;
    QByteArray m_lines;
};

QString no_answer(int seconds) {
    return QStringLiteral("Keine Antwort des Servers innerhalb von %1 Sekunden").arg(seconds);
}

bool is_transport_failure(int rc) {
    return rc == LDAP_SERVER_DOWN || rc == LDAP_TIMEOUT || rc == LDAP_CONNECT_ERROR ||
           rc == LDAP_DECODING_ERROR || rc == LDAP_ENCODING_ERROR;
}

// Shuts the socket down when the TLS set-up takes longer than the time-out. The socket's own
// time-outs do not end a handshake: libldap keeps waiting on a peer that never answers it. A
// shut-down socket makes the pending read fail at once.
class HandshakeWatchdog {
public:
    HandshakeWatchdog(int fd, int seconds) {
        if (fd < 0)
            return;
        m_thread = std::thread([this, fd, seconds] {
            std::unique_lock lock(m_mutex);
            if (!m_done_cv.wait_for(lock, std::chrono::seconds(seconds), [this] { return m_done; })) {
                m_fired = true;
                ::shutdown(fd, SHUT_RDWR);
            }
        });
    }
    ~HandshakeWatchdog() {
        if (!m_thread.joinable())
            return;
        {
            std::lock_guard lock(m_mutex);
            m_done = true;
        }
        m_done_cv.notify_one();
        m_thread.join();
    }
    HandshakeWatchdog(const HandshakeWatchdog&) = delete;
    HandshakeWatchdog& operator=(const HandshakeWatchdog&) = delete;

    bool fired() {
        std::lock_guard lock(m_mutex);
        return m_fired;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_done_cv;
    bool m_done = false;
    bool m_fired = false;
    std::thread m_thread;
};

// Unbinds a handle unless released; keeps the connect code free of clean-up branches.
class HandleGuard {
public:
    explicit HandleGuard(::ldap* ld) : m_ld(ld) {}
    ~HandleGuard() {
        if (m_ld)
            ldap_unbind_ext_s(m_ld, nullptr, nullptr);
    }
    HandleGuard(const HandleGuard&) = delete;
    HandleGuard& operator=(const HandleGuard&) = delete;
    ::ldap* release() {
        ::ldap* ld = m_ld;
        m_ld = nullptr;
        return ld;
    }

private:
    ::ldap* m_ld;
};

// Every read and write on the socket returns within the time-out, also in the middle of a
// message or of a TLS handshake: libldap's own time-out only covers waiting for the start of an
// answer, and a blocking read of the rest would otherwise wait as long as the server stalls.
void bound_socket(int fd, int timeout_seconds) {
    const timeval tv{timeout_seconds, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

void set_handle_options(::ldap* ld, int timeout_seconds) {
    const timeval tv{timeout_seconds, 0};
    int version = LDAP_VERSION3;
    int deref = LDAP_DEREF_ALWAYS;
    ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version);
    ldap_set_option(ld, LDAP_OPT_NETWORK_TIMEOUT, &tv);
    ldap_set_option(ld, LDAP_OPT_TIMEOUT, &tv);
    ldap_set_option(ld, LDAP_OPT_REFERRALS, LDAP_OPT_OFF);
    ldap_set_option(ld, LDAP_OPT_RESTART, LDAP_OPT_ON);
    ldap_set_option(ld, LDAP_OPT_DEREF, &deref);
    Sockbuf* sb = nullptr;
    if (ldap_get_option(ld, LDAP_OPT_SOCKBUF, &sb) == LDAP_OPT_SUCCESS && sb) {
        ber_len_t max = ber_len_t(MAX_INCOMING_MESSAGE);
        ber_sockbuf_ctrl(sb, LBER_SB_OPT_SET_MAX_INCOMING, &max);
    }
}

} // namespace

QString diagnostic_of(::ldap* ld) {
    if (!ld)
        return {};
    char* diag = nullptr;
    ldap_get_option(ld, LDAP_OPT_DIAGNOSTIC_MESSAGE, &diag);
    QString text = diag ? QString::fromUtf8(diag).trimmed() : QString();
    ldap_memfree(diag);
    return text;
}

QString library_error(::ldap* ld, int rc) {
    QString text = QString::fromUtf8(ldap_err2string(rc));
    const QString diag = diagnostic_of(ld);
    if (!diag.isEmpty() && diag != text)
        text += QStringLiteral(" (%1)").arg(diag);
    return text;
}

Target parse_target(const QString& uri) {
    QString text = uri.trimmed();
    if (!text.contains(QStringLiteral("://")))
        text.prepend(QStringLiteral("ldap://"));
    LDAPURLDesc* desc = nullptr;
    if (ldap_url_parse(text.toUtf8().constData(), &desc) != LDAP_URL_SUCCESS || !desc)
        throw ConnectFailure{ConnectFailure::Other, QStringLiteral("Ungültige Server-URI: '%1'").arg(uri)};
    Target target;
    target.scheme = QString::fromUtf8(desc->lud_scheme).toLower();
    target.host = desc->lud_host && *desc->lud_host ? QString::fromUtf8(desc->lud_host) : QString();
    target.port = desc->lud_port;
    ldap_free_urldesc(desc);
    if (target.scheme == QLatin1String("ldapi")) {
        target.url = text;
        return target;
    }
    if (target.scheme != QLatin1String("ldap") && target.scheme != QLatin1String("ldaps"))
        throw ConnectFailure{ConnectFailure::Other, QStringLiteral("Ungültige Server-URI: '%1'").arg(uri)};
    if (target.host.isEmpty())
        target.host = QStringLiteral("localhost");
    if (target.port <= 0)
        target.port = target.scheme == QLatin1String("ldaps") ? 636 : 389;
    const QString host =
        target.host.contains(QLatin1Char(':')) ? QStringLiteral("[%1]").arg(target.host) : target.host;
    target.url = QStringLiteral("%1://%2:%3").arg(target.scheme, host).arg(target.port);
    return target;
}

std::vector<Address> resolve(const QString& host, int port, int timeout_seconds, QString* error) {
    // getaddrinfo has no time-out of its own; it runs in a thread that may outlive this call.
    struct Lookup {
        std::mutex mutex;
        std::condition_variable done_cv;
        bool done = false;
        int status = 0;
        std::vector<Address> addresses;
    };
    auto lookup = std::make_shared<Lookup>();
    const QByteArray name = host.toUtf8();
    const QByteArray service = QByteArray::number(port);
    std::thread([lookup, name, service] {
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* list = nullptr;
        const int status = getaddrinfo(name.constData(), service.constData(), &hints, &list);
        std::vector<Address> addresses;
        for (addrinfo* ai = status == 0 ? list : nullptr; ai; ai = ai->ai_next) {
            Address address;
            std::memcpy(&address.storage, ai->ai_addr, ai->ai_addrlen);
            address.length = ai->ai_addrlen;
            addresses.push_back(address);
        }
        if (list)
            freeaddrinfo(list);
        std::lock_guard lock(lookup->mutex);
        lookup->status = status;
        lookup->addresses = std::move(addresses);
        lookup->done = true;
        lookup->done_cv.notify_all();
    }).detach();

    std::unique_lock lock(lookup->mutex);
    if (!lookup->done_cv.wait_for(lock, std::chrono::seconds(timeout_seconds), [&] { return lookup->done; })) {
        *error = QStringLiteral("Hostname '%1' konnte nicht innerhalb von %2 Sekunden aufgelöst werden")
                     .arg(host)
                     .arg(timeout_seconds);
        return {};
    }
    if (lookup->status != 0) {
        *error = QStringLiteral("Hostname '%1' konnte nicht aufgelöst werden: %2")
                     .arg(host, QString::fromLocal8Bit(gai_strerror(lookup->status)));
        return {};
    }
    if (lookup->addresses.empty())
        *error = QStringLiteral("Keine Adresse für '%1'").arg(host);
    return lookup->addresses;
}

int connect_any(const std::vector<Address>& addresses, const QString& host, int port,
                int timeout_seconds, QString* error) {
    const auto deadline = Clock::now() + std::chrono::seconds(timeout_seconds);
    QString last_error = QStringLiteral("Keine Adresse für '%1'").arg(host);
    for (size_t i = 0; i < addresses.size(); ++i) {
        const Address& address = addresses[i];
        const int fd = ::socket(address.storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0) {
            last_error = QString::fromLocal8Bit(std::strerror(errno));
            continue;
        }
        // This address may use its share of the time left; the last one all of it.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        const auto share = left / qint64(addresses.size() - i);
        int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&address.storage), address.length);
        if (rc < 0 && errno == EINPROGRESS) {
            const auto until = Clock::now() + share;
            pollfd pfd{fd, POLLOUT, 0};
            int polled;
            do {
                const auto wait =
                    std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
                polled = ::poll(&pfd, 1, int(std::max<qint64>(0, wait)));
            } while (polled < 0 && errno == EINTR);
            if (polled == 0) {
                ::close(fd);
                last_error = QStringLiteral("Keine Antwort von %1:%2 innerhalb von %3 Sekunden")
                                 .arg(host)
                                 .arg(port)
                                 .arg(timeout_seconds);
                continue;
            }
            int so_error = 0;
            socklen_t len = sizeof so_error;
            ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &len);
            rc = so_error == 0 ? 0 : -1;
            errno = so_error;
        }
        if (rc == 0) {
            ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
            int one = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            return fd;
        }
        last_error = errno == ECONNREFUSED
                         ? QStringLiteral("Verbindung zu %1:%2 abgelehnt").arg(host).arg(port)
                         : QStringLiteral("Verbindung zu %1:%2 fehlgeschlagen: %3")
                               .arg(host)
                               .arg(port)
                               .arg(QString::fromLocal8Bit(std::strerror(errno)));
        ::close(fd);
    }
    *error = last_error;
    return -1;
}

int tcp_connect(const QString& host, int port, int timeout_seconds, QString* error) {
    const auto started = Clock::now();
    const std::vector<Address> addresses = resolve(host, port, timeout_seconds, error);
    if (addresses.empty())
        return -1;
    const auto spent = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - started).count();
    return connect_any(addresses, host, port, std::max<int>(1, timeout_seconds - int(spent)), error);
}

::ldap* open_handle(const Target& target, const TlsOptions& tls, int timeout_seconds) {
    init_library();
    const int seconds = std::max(1, timeout_seconds);
    ::ldap* raw = nullptr;
    if (target.scheme == QLatin1String("ldapi")) {
        if (ldap_initialize(&raw, target.url.toUtf8().constData()) != LDAP_SUCCESS || !raw)
            throw ConnectFailure{ConnectFailure::Other,
                                 QStringLiteral("Ungültige Server-URI: '%1'").arg(target.url)};
    } else {
        QString error;
        const int fd = tcp_connect(target.host, target.port, seconds, &error);
        if (fd < 0)
            throw ConnectFailure{ConnectFailure::Unreachable, error};
        bound_socket(fd, seconds);
        if (ldap_init_fd(fd, LDAP_PROTO_TCP, target.url.toUtf8().constData(), &raw) != LDAP_SUCCESS || !raw) {
            ::close(fd);
            throw ConnectFailure{ConnectFailure::Other,
                                 QStringLiteral("LDAP-Verbindung konnte nicht angelegt werden")};
        }
        // Read ahead: a large search then costs one read() per buffer instead of a poll() and two
        // read() calls per entry.
        Sockbuf* sb = nullptr;
        if (ldap_get_option(raw, LDAP_OPT_SOCKBUF, &sb) == LDAP_OPT_SUCCESS && sb)
            ber_sockbuf_add_io(sb, &ber_sockbuf_io_readahead, LBER_SBIOD_LEVEL_PROVIDER, nullptr);
    }
    HandleGuard guard(raw);
    set_handle_options(raw, seconds);

    if (target.scheme == QLatin1String("ldapi")) {
        const int rc = ldap_connect(raw);
        if (rc != LDAP_SUCCESS)
            throw ConnectFailure{ConnectFailure::Unreachable,
                                 QStringLiteral("Verbindung zu %1 fehlgeschlagen: %2")
                                     .arg(target.url, library_error(raw, rc))};
        int fd = -1;
        if (ldap_get_option(raw, LDAP_OPT_DESC, &fd) == LDAP_OPT_SUCCESS && fd >= 0)
            bound_socket(fd, seconds);
    }

    const bool ssl = target.scheme == QLatin1String("ldaps");
    if (ssl || (tls.start_tls && target.scheme == QLatin1String("ldap"))) {
        // Per-handle TLS options take effect only with a new context (NEWCTX); the system-wide
        // ldap.conf would otherwise decide which CAs are trusted.
        int require = tls.verify ? LDAP_OPT_X_TLS_DEMAND : LDAP_OPT_X_TLS_NEVER;
        ldap_set_option(raw, LDAP_OPT_X_TLS_REQUIRE_CERT, &require);
        if (tls.verify && !tls.ca_file.isEmpty())
            ldap_set_option(raw, LDAP_OPT_X_TLS_CACERTFILE, tls.ca_file.toUtf8().constData());
        TlsTraceCapture capture;
        int is_server = 0;
        if (ldap_set_option(raw, LDAP_OPT_X_TLS_NEWCTX, &is_server) != LDAP_OPT_SUCCESS) {
            const QString reason = capture.text();
            QString error = tls.ca_file.isEmpty()
                                ? QStringLiteral("TLS konnte nicht eingerichtet werden")
                                : QStringLiteral("CA-Zertifikat '%1' konnte nicht gelesen werden").arg(tls.ca_file);
            if (!reason.isEmpty())
                error += QStringLiteral(": ") + reason;
            throw ConnectFailure{ConnectFailure::Tls, error};
        }
        int fd = -1;
        ldap_get_option(raw, LDAP_OPT_DESC, &fd);
        int rc;
        bool stalled;
        {
            HandshakeWatchdog watchdog(fd, seconds);
            rc = ssl ? ldap_install_tls(raw) : ldap_start_tls_s(raw, nullptr, nullptr);
            stalled = watchdog.fired();
        }
        if (rc != LDAP_SUCCESS) {
            if (stalled || rc == LDAP_TIMEOUT)
                throw ConnectFailure{ConnectFailure::Tls, no_answer(seconds)};
            if (!ssl && rc > 0)
                throw ConnectFailure{ConnectFailure::Tls, QStringLiteral("StartTLS abgelehnt: %1 (%2)")
                                                              .arg(ldap_result_name(rc), diagnostic_of(raw))};
            // The library's own text says little ("Connect error"); its trace names the reason.
            const QString reason = capture.text();
            throw ConnectFailure{ConnectFailure::Tls, reason.isEmpty() ? library_error(raw, rc) : reason};
        }
    }
    return guard.release();
}

void simple_bind(::ldap* ld, const QString& dn, const QString& password, int timeout_seconds) {
    const QByteArray dn_utf8 = dn.toUtf8();
    QByteArray pw = password.toUtf8();
    berval cred{ber_len_t(pw.size()), pw.data()};
    const int rc = ldap_sasl_bind_s(ld, dn_utf8.isEmpty() ? nullptr : dn_utf8.constData(), LDAP_SASL_SIMPLE,
                                    &cred, nullptr, nullptr, nullptr);
    if (rc == LDAP_SUCCESS)
        return;
    if (rc > 0)
        throw ConnectFailure{ConnectFailure::Authentication, library_error(ld, rc), rc, diagnostic_of(ld)};
    throw ConnectFailure{is_transport_failure(rc) ? ConnectFailure::Communication : ConnectFailure::Other,
                         rc == LDAP_TIMEOUT ? no_answer(std::max(1, timeout_seconds)) : library_error(ld, rc)};
}

} // namespace ldap_transport
