#include "ldap/transport.h"

#include "ldap/result.h"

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
#include <optional>
#include <thread>

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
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

QString no_answer(Millis timeout) {
    return QStringLiteral("Keine Antwort des Servers innerhalb von %1 Sekunden").arg(seconds_text(timeout));
}

timeval to_timeval(Millis duration) {
    return timeval{time_t(duration.count() / 1000), suseconds_t(duration.count() % 1000 * 1000)};
}

// Polls `fd` for `events` until `until`, ending early when the interrupter fires. Returns what
// poll() returned for `fd` (0 for the time-out or an interruption, which *interrupted tells).
int poll_until(int fd, short events, Clock::time_point until, Interrupter* interrupter, bool* interrupted) {
    pollfd fds[2] = {{fd, events, 0}, {interrupter ? interrupter->wake_fd() : -1, POLLIN, 0}};
    *interrupted = false;
    for (;;) {
        const auto wait = std::chrono::duration_cast<Millis>(until - Clock::now()).count();
        const int polled = ::poll(fds, interrupter ? 2 : 1, int(std::max<qint64>(0, wait)));
        if (polled < 0 && errno == EINTR)
            continue;
        if (interrupter && (fds[1].revents & POLLIN)) {
            *interrupted = true;
            return 0;
        }
        return polled;
    }
}

// Shuts the socket down when the TLS set-up takes longer than the time-out. The socket's own
// time-outs do not end a handshake: libldap keeps waiting on a peer that never answers it. A
// shut-down socket makes the pending read fail at once.
class HandshakeWatchdog {
public:
    HandshakeWatchdog(int fd, Millis timeout) {
        if (fd < 0)
            return;
        m_thread = std::thread([this, fd, timeout] {
            std::unique_lock lock(m_mutex);
            if (!m_done_cv.wait_for(lock, timeout, [this] { return m_done; })) {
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
void bound_socket(int fd, Millis timeout) {
    const timeval tv = to_timeval(timeout);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

void set_handle_options(::ldap* ld, Millis timeout) {
    const timeval tv = to_timeval(timeout);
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

QString seconds_text(Millis timeout) {
    if (timeout.count() % 1000 == 0)
        return QString::number(timeout.count() / 1000);
    return QString::number(double(timeout.count()) / 1000.0, 'f', 1).replace(QLatin1Char('.'), QLatin1Char(','));
}

// ---------------------------------------------------------------------------------------------
// Interrupter

Interrupter::Interrupter() : m_wake_fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

Interrupter::~Interrupter() {
    if (m_wake_fd >= 0)
        ::close(m_wake_fd);
}

void Interrupter::interrupt() {
    std::lock_guard lock(m_mutex);
    if (m_interrupted)
        return;
    m_interrupted = true;
    if (m_fd >= 0)
        ::shutdown(m_fd, SHUT_RDWR);
    if (m_wake_fd >= 0) {
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t written = ::write(m_wake_fd, &one, sizeof one);
    }
    m_cv.notify_all();
}

bool Interrupter::interrupted() const {
    std::lock_guard lock(m_mutex);
    return m_interrupted;
}

void Interrupter::attach(int fd) {
    std::lock_guard lock(m_mutex);
    m_fd = fd;
    if (m_interrupted && fd >= 0)
        ::shutdown(fd, SHUT_RDWR);
}

void Interrupter::detach() {
    std::lock_guard lock(m_mutex);
    m_fd = -1;
}

bool Interrupter::sleep_for(Millis duration) {
    std::unique_lock lock(m_mutex);
    return !m_cv.wait_for(lock, duration, [this] { return m_interrupted; });
}

// ---------------------------------------------------------------------------------------------
// TCP

namespace {

QString interrupted_text() {
    return QStringLiteral("Verbindungsaufbau abgebrochen");
}

// Shuts the socket through the interrupter while it is attached for the caller's scope.
class AttachedSocket {
public:
    AttachedSocket(Interrupter* interrupter, int fd) : m_interrupter(interrupter) {
        if (m_interrupter)
            m_interrupter->attach(fd);
    }
    ~AttachedSocket() {
        if (m_interrupter)
            m_interrupter->detach();
    }
    AttachedSocket(const AttachedSocket&) = delete;
    AttachedSocket& operator=(const AttachedSocket&) = delete;
    void keep() { m_interrupter = nullptr; }

private:
    Interrupter* m_interrupter;
};

} // namespace

std::vector<Address> resolve(const QString& host, int port, Millis timeout, QString* error,
                             Interrupter* interrupter) {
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

    // Waited for in short slices, so that an interruption ends the wait soon.
    const auto deadline = Clock::now() + timeout;
    std::unique_lock lock(lookup->mutex);
    while (!lookup->done) {
        if (interrupter && interrupter->interrupted()) {
            *error = interrupted_text();
            return {};
        }
        const auto now = Clock::now();
        if (now >= deadline) {
            *error = QStringLiteral("Hostname '%1' konnte nicht innerhalb von %2 Sekunden aufgelöst werden")
                         .arg(host, seconds_text(timeout));
            return {};
        }
        lookup->done_cv.wait_for(lock, std::min<Clock::duration>(deadline - now, Millis(50)));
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

int connect_any(const std::vector<Address>& addresses, const QString& host, int port, Millis timeout,
                QString* error, Interrupter* interrupter) {
    const auto deadline = Clock::now() + timeout;
    QString last_error = QStringLiteral("Keine Adresse für '%1'").arg(host);
    for (size_t i = 0; i < addresses.size(); ++i) {
        const Address& address = addresses[i];
        const int fd = ::socket(address.storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0) {
            last_error = QString::fromLocal8Bit(std::strerror(errno));
            continue;
        }
        // This address may use its share of the time left; the last one all of it.
        const auto left = std::chrono::duration_cast<Millis>(deadline - Clock::now());
        const auto share = left / qint64(addresses.size() - i);
        int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&address.storage), address.length);
        if (rc < 0 && errno == EINPROGRESS) {
            bool interrupted = false;
            const int polled = poll_until(fd, POLLOUT, Clock::now() + share, interrupter, &interrupted);
            if (interrupted) {
                ::close(fd);
                *error = interrupted_text();
                return -1;
            }
            if (polled == 0) {
                ::close(fd);
                last_error = QStringLiteral("Keine Antwort von %1:%2 innerhalb von %3 Sekunden")
                                 .arg(host)
                                 .arg(port)
                                 .arg(seconds_text(timeout));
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

int tcp_connect(const QString& host, int port, Millis timeout, QString* error, Interrupter* interrupter) {
    const auto started = Clock::now();
    const std::vector<Address> addresses = resolve(host, port, timeout, error, interrupter);
    if (addresses.empty())
        return -1;
    const auto spent = std::chrono::duration_cast<Millis>(Clock::now() - started);
    return connect_any(addresses, host, port, std::max(Millis(1), timeout - spent), error, interrupter);
}

int socket_of(::ldap* ld) {
    int fd = -1;
    if (!ld || ldap_get_option(ld, LDAP_OPT_DESC, &fd) != LDAP_OPT_SUCCESS)
        return -1;
    return fd;
}

bool peer_closed(::ldap* ld) {
    const int fd = socket_of(ld);
    if (fd < 0)
        return true;
    // An idle connection has nothing to read: anything readable is the end of the stream, an
    // error, or a notice of disconnection, and each means the server has let it go.
    pollfd pfd{fd, POLLIN | POLLRDHUP, 0};
    int polled;
    do {
        polled = ::poll(&pfd, 1, 0);
    } while (polled < 0 && errno == EINTR);
    return polled != 0;
}

// ---------------------------------------------------------------------------------------------
// The LDAP handle

::ldap* open_handle(const Target& target, const TlsOptions& tls, Millis timeout, Interrupter* interrupter) {
    init_library();
    timeout = std::max(Millis(1), timeout);
    ::ldap* raw = nullptr;
    int fd = -1;
    if (target.scheme == QLatin1String("ldapi")) {
        if (ldap_initialize(&raw, target.url.toUtf8().constData()) != LDAP_SUCCESS || !raw)
            throw ConnectFailure{ConnectFailure::Other,
                                 QStringLiteral("Ungültige Server-URI: '%1'").arg(target.url)};
    } else {
        QString error;
        fd = tcp_connect(target.host, target.port, timeout, &error, interrupter);
        if (fd < 0)
            throw ConnectFailure{interrupter && interrupter->interrupted() ? ConnectFailure::Other
                                                                           : ConnectFailure::Unreachable,
                                 error};
        bound_socket(fd, timeout);
        if (ldap_init_fd(fd, LDAP_PROTO_TCP, target.url.toUtf8().constData(), &raw) != LDAP_SUCCESS || !raw) {
            ::close(fd);
            throw ConnectFailure{ConnectFailure::Other,
                                 QStringLiteral("LDAP-Verbindung konnte nicht angelegt werden")};
        }
    }
    HandleGuard guard(raw);
    // Declared after the guard, so the socket is detached before the handle closes it.
    std::optional<AttachedSocket> attached;
    set_handle_options(raw, timeout);
    if (target.scheme == QLatin1String("ldapi")) {
        const int rc = ldap_connect(raw);
        if (rc != LDAP_SUCCESS)
            throw ConnectFailure{ConnectFailure::Unreachable,
                                 QStringLiteral("Verbindung zu %1 fehlgeschlagen: %2")
                                     .arg(target.url, library_error(raw, rc))};
        fd = socket_of(raw);
        if (fd >= 0)
            bound_socket(fd, timeout);
    } else {
        // Read ahead: a large search then costs one read() per buffer instead of a poll() and two
        // read() calls per entry.
        Sockbuf* sb = nullptr;
        if (ldap_get_option(raw, LDAP_OPT_SOCKBUF, &sb) == LDAP_OPT_SUCCESS && sb)
            ber_sockbuf_add_io(sb, &ber_sockbuf_io_readahead, LBER_SBIOD_LEVEL_PROVIDER, nullptr);
    }
    if (fd >= 0)
        attached.emplace(interrupter, fd);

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
        int rc;
        bool stalled;
        {
            HandshakeWatchdog watchdog(socket_of(raw), timeout);
            rc = ssl ? ldap_install_tls(raw) : ldap_start_tls_s(raw, nullptr, nullptr);
            stalled = watchdog.fired();
        }
        if (rc != LDAP_SUCCESS) {
            if (interrupter && interrupter->interrupted())
                throw ConnectFailure{ConnectFailure::Other, interrupted_text()};
            if (stalled || rc == LDAP_TIMEOUT)
                throw ConnectFailure{ConnectFailure::Tls, no_answer(timeout)};
            if (!ssl && rc > 0)
                throw ConnectFailure{ConnectFailure::Tls, QStringLiteral("StartTLS abgelehnt: %1 (%2)")
                                                              .arg(ldap_result_name(rc), diagnostic_of(raw))};
            // The library's own text says little ("Connect error"); its trace names the reason.
            const QString reason = capture.text();
            throw ConnectFailure{ConnectFailure::Tls, reason.isEmpty() ? library_error(raw, rc) : reason};
        }
    }
    if (attached)
        attached->keep();
    return guard.release();
}

void simple_bind(::ldap* ld, const QString& dn, const QString& password, Millis timeout) {
    const QByteArray dn_utf8 = dn.toUtf8();
    QByteArray pw = password.toUtf8();
    berval cred{ber_len_t(pw.size()), pw.data()};
    const int rc = ldap_sasl_bind_s(ld, dn_utf8.isEmpty() ? nullptr : dn_utf8.constData(), LDAP_SASL_SIMPLE,
                                    &cred, nullptr, nullptr, nullptr);
    if (rc == LDAP_SUCCESS)
        return;
    if (rc > 0)
        throw ConnectFailure{ConnectFailure::Authentication, library_error(ld, rc), rc, diagnostic_of(ld)};
    throw ConnectFailure{is_transport_error(rc) ? ConnectFailure::Communication : ConnectFailure::Other,
                         rc == LDAP_TIMEOUT ? no_answer(std::max(Millis(1), timeout)) : library_error(ld, rc)};
}

} // namespace ldap_transport
