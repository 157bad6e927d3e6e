#include "ldap/connection_test.h"

#include "ldap/client.h" // ldap_result_name
#include "ldap/transport.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <ldap.h>
#include <openldap.h> // ldap_init_fd

namespace {

// Ends the attempt with an error text; caught once in run_connection_test.
struct Failure {
    QString error;
};

QString library_text(LDAP* ld, int rc) {
    QString text = QString::fromUtf8(ldap_err2string(rc));
    char* diag = nullptr;
    if (ld && ldap_get_option(ld, LDAP_OPT_DIAGNOSTIC_MESSAGE, &diag) == LDAP_OPT_SUCCESS && diag) {
        const QString extra = QString::fromUtf8(diag).trimmed();
        if (!extra.isEmpty() && extra != text)
            text += QStringLiteral(" (%1)").arg(extra);
    }
    ldap_memfree(diag);
    return text;
}

// The RFC 4511 name of a result code the server sent; empty for a code without one.
QString result_name(int code) {
    const QString name = ldap_result_name(code);
    return name.startsWith(QLatin1String("unknown")) ? QString() : name;
}

// "{result name} - {diagnostic}" for an error the server sent.
QString server_text(LDAP* ld, int rc) {
    QString name = result_name(rc);
    if (name.isEmpty())
        return library_text(ld, rc);
    char* diag = nullptr;
    if (ldap_get_option(ld, LDAP_OPT_DIAGNOSTIC_MESSAGE, &diag) == LDAP_OPT_SUCCESS && diag && *diag)
        name += QStringLiteral(" - %1").arg(QString::fromUtf8(diag).trimmed());
    ldap_memfree(diag);
    return name;
}

struct Target {
    QString scheme; // "ldap", "ldaps" or "ldapi"
    QString host;
    int port = 0;
    QString url; // scheme://host:port, or the ldapi URL as given
};

Target parse_target(const QString& uri) {
    QString text = uri.trimmed();
    if (!text.contains(QStringLiteral("://")))
        text.prepend(QStringLiteral("ldap://"));
    LDAPURLDesc* desc = nullptr;
    if (ldap_url_parse(text.toUtf8().constData(), &desc) != LDAP_URL_SUCCESS || !desc)
        throw Failure{QStringLiteral("Ungültige Server-URI: '%1'").arg(uri)};
    Target target;
    target.scheme = QString::fromUtf8(desc->lud_scheme).toLower();
    target.host = desc->lud_host ? QString::fromUtf8(desc->lud_host) : QString();
    target.port = desc->lud_port;
    ldap_free_urldesc(desc);
    if (target.scheme == QLatin1String("ldapi")) {
        target.url = text;
        return target;
    }
    if (target.scheme != QLatin1String("ldap") && target.scheme != QLatin1String("ldaps"))
        throw Failure{QStringLiteral("Ungültige Server-URI: '%1'").arg(uri)};
    if (target.host.isEmpty())
        target.host = QStringLiteral("localhost");
    if (target.port <= 0)
        target.port = target.scheme == QLatin1String("ldaps") ? 636 : 389;
    const QString host =
        target.host.contains(QLatin1Char(':')) ? QStringLiteral("[%1]").arg(target.host) : target.host;
    target.url = QStringLiteral("%1://%2:%3").arg(target.scheme, host).arg(target.port);
    return target;
}

QString no_answer(int seconds) {
    return QStringLiteral("Keine Antwort des Servers innerhalb von %1 Sekunden").arg(seconds);
}

// Shuts the socket down when a step takes longer than the time-out. libldap's own time-outs do
// not cover the TLS handshake on a socket handed to it: with a peer that never answers, the
// handshake would wait for ever. A shut-down socket makes the pending read fail at once.
class Watchdog {
public:
    Watchdog(int fd, int seconds) {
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
    ~Watchdog() {
        if (!m_thread.joinable())
            return;
        {
            std::lock_guard lock(m_mutex);
            m_done = true;
        }
        m_done_cv.notify_one();
        m_thread.join();
    }
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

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

// Closes the handle (and with it the socket) on every way out.
class Handle {
public:
    ~Handle() {
        if (ld)
            ldap_unbind_ext_s(ld, nullptr, nullptr);
    }
    LDAP* ld = nullptr;
};

ConnectionTestResult run(const ConnectionParams& params, int timeout_seconds) {
    const Target target = parse_target(params.server);
    const bool tls =
        params.server.startsWith(QStringLiteral("ldaps://"), Qt::CaseInsensitive) || params.use_tls;
    const bool verify = params.use_tls ? params.verify_cert : true;
    const QString ca_file = params.use_tls && verify ? params.ca_cert_path.value_or(QString()) : QString();

    Handle handle;
    int socket_fd = -1;
    if (target.scheme == QLatin1String("ldapi")) {
        if (ldap_initialize(&handle.ld, target.url.toUtf8().constData()) != LDAP_SUCCESS || !handle.ld)
            throw Failure{QStringLiteral("Ungültige Server-URI: '%1'").arg(params.server)};
    } else {
        QString connect_error;
        socket_fd = tcp_connect(target.host, target.port, timeout_seconds, &connect_error);
        if (socket_fd < 0)
            throw Failure{connect_error};
        if (ldap_init_fd(socket_fd, LDAP_PROTO_TCP, target.url.toUtf8().constData(), &handle.ld) !=
                LDAP_SUCCESS ||
            !handle.ld) {
            ::close(socket_fd);
            throw Failure{QStringLiteral("LDAP-Verbindung konnte nicht angelegt werden")};
        }
    }
    LDAP* ld = handle.ld;
    const timeval tv{timeout_seconds, 0};
    int version = LDAP_VERSION3;
    int deref = LDAP_DEREF_ALWAYS;
    ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version);
    ldap_set_option(ld, LDAP_OPT_NETWORK_TIMEOUT, &tv);
    ldap_set_option(ld, LDAP_OPT_TIMEOUT, &tv);
    ldap_set_option(ld, LDAP_OPT_REFERRALS, LDAP_OPT_OFF);
    ldap_set_option(ld, LDAP_OPT_RESTART, LDAP_OPT_ON);
    ldap_set_option(ld, LDAP_OPT_DEREF, &deref);

    if (target.scheme == QLatin1String("ldapi")) {
        const int rc = ldap_connect(ld);
        if (rc != LDAP_SUCCESS)
            throw Failure{
                QStringLiteral("Verbindung zu %1 fehlgeschlagen: %2").arg(target.url, library_text(ld, rc))};
        ldap_get_option(ld, LDAP_OPT_DESC, &socket_fd);
    } else if (tls) {
        // Per-handle TLS options take effect only with a new context; the system-wide ldap.conf
        // would otherwise decide which CAs are trusted.
        int require = verify ? LDAP_OPT_X_TLS_DEMAND : LDAP_OPT_X_TLS_NEVER;
        ldap_set_option(ld, LDAP_OPT_X_TLS_REQUIRE_CERT, &require);
        if (!ca_file.isEmpty())
            ldap_set_option(ld, LDAP_OPT_X_TLS_CACERTFILE, ca_file.toUtf8().constData());
        int is_server = 0;
        if (ldap_set_option(ld, LDAP_OPT_X_TLS_NEWCTX, &is_server) != LDAP_OPT_SUCCESS)
            throw Failure{
                ca_file.isEmpty()
                    ? QStringLiteral("TLS konnte nicht eingerichtet werden")
                    : QStringLiteral("CA-Zertifikat '%1' konnte nicht gelesen werden").arg(ca_file)};
        // ldaps:// speaks TLS from the first byte; ldap:// upgrades with StartTLS before the bind,
        // the same way the real connection does, so that the test and the connection agree.
        const bool start_tls = target.scheme == QLatin1String("ldap");
        Watchdog watchdog(socket_fd, timeout_seconds);
        const int rc = start_tls ? ldap_start_tls_s(ld, nullptr, nullptr) : ldap_install_tls(ld);
        if (rc != LDAP_SUCCESS)
            throw Failure{(start_tls ? QStringLiteral("StartTLS mit %1:%2 fehlgeschlagen: %3")
                                     : QStringLiteral("TLS-Handshake mit %1:%2 fehlgeschlagen: %3"))
                              .arg(target.host)
                              .arg(target.port)
                              .arg(watchdog.fired() || rc == LDAP_TIMEOUT ? no_answer(timeout_seconds)
                                                                          : library_text(ld, rc))};
    }
    // libldap's own time-out ends a request normally; the watchdog only catches what slips past it.
    const int backstop = timeout_seconds + 1;

    QByteArray dn = params.username.toUtf8();
    QByteArray password = params.password.toUtf8();
    berval credentials{ber_len_t(password.size()), password.data()};
    int rc;
    bool stalled;
    {
        Watchdog watchdog(socket_fd, backstop);
        rc = ldap_sasl_bind_s(ld, dn.isEmpty() ? nullptr : dn.constData(), LDAP_SASL_SIMPLE, &credentials,
                              nullptr, nullptr, nullptr);
        stalled = watchdog.fired();
    }
    if (rc > 0)
        return {ConnectionTestResult::Outcome::BindRefused, result_name(rc), {}};
    if (rc == LDAP_TIMEOUT || stalled)
        throw Failure{no_answer(timeout_seconds)};
    if (rc != LDAP_SUCCESS)
        throw Failure{QStringLiteral("Bind fehlgeschlagen: %1").arg(library_text(ld, rc))};

    if (params.base_dn.isEmpty())
        return {ConnectionTestResult::Outcome::Ok, {}, {}};

    const QByteArray base = params.base_dn.toUtf8();
    char no_attributes[] = LDAP_NO_ATTRS;
    char* attributes[] = {no_attributes, nullptr};
    timeval search_tv = tv;
    LDAPMessage* answer = nullptr;
    {
        Watchdog watchdog(socket_fd, backstop);
        rc = ldap_search_ext_s(ld, base.constData(), LDAP_SCOPE_BASE, "(objectClass=*)", attributes, 0,
                               nullptr, nullptr, &search_tv, 1, &answer);
        stalled = watchdog.fired();
    }
    const int entries = answer ? ldap_count_entries(ld, answer) : 0;
    if (answer)
        ldap_msgfree(answer);
    if (rc == LDAP_NO_SUCH_OBJECT || (rc == LDAP_SUCCESS && entries == 0))
        return {ConnectionTestResult::Outcome::BaseNotFound, {}, {}};
    if (rc == LDAP_SUCCESS)
        return {ConnectionTestResult::Outcome::Ok, {}, {}};
    if (rc == LDAP_TIMEOUT || stalled)
        throw Failure{no_answer(timeout_seconds)};
    throw Failure{
        QStringLiteral("Basis-DN nicht lesbar: %1").arg(rc > 0 ? server_text(ld, rc) : library_text(ld, rc))};
}
} // namespace

ConnectionTestResult run_connection_test(const ConnectionParams& params, int timeout_seconds) {
    try {
        return run(params, std::max(1, timeout_seconds));
    } catch (const Failure& failure) {
        return {ConnectionTestResult::Outcome::Error, {}, failure.error};
    }
}
