#include "ldap/client.h"

#include "ldap/client_internal.h"
#include "ldap/transport.h"

#include <QLoggingCategory>
#include <QMutexLocker>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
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

#include <openldap.h>

namespace {
Q_LOGGING_CATEGORY(lc, "ldap.client")
}

using namespace ldap_client_detail;

// ---------------------------------------------------------------------------------------------
// Errors and results

LDAPConnectionError::LDAPConnectionError(const QString& msg) : std::runtime_error(msg.toStdString()) {}
QString LDAPConnectionError::message() const {
    return QString::fromUtf8(what());
}

LDAPAuthenticationError::LDAPAuthenticationError(const QString& msg)
    : std::runtime_error(msg.toStdString()) {}
QString LDAPAuthenticationError::message() const {
    return QString::fromUtf8(what());
}

namespace {
QString compose_error(const QString& name, const QString& diagnostic) {
    return diagnostic.isEmpty() ? name : QStringLiteral("%1 - %2").arg(name, diagnostic);
}
} // namespace

LDAPError::LDAPError(int code_, QString result_name_, QString diagnostic_)
    : std::runtime_error(compose_error(result_name_, diagnostic_).toStdString()), code(code_),
      result_name(std::move(result_name_)), diagnostic(std::move(diagnostic_)) {}

QString LDAPError::message() const {
    return QString::fromUtf8(what());
}

QString LdapResult::text() const {
    return compose_error(description, message);
}

QString ldap_result_name(int code) {
    switch (code) {
    case 0:
        return QStringLiteral("success");
    case 1:
        return QStringLiteral("operationsError");
    case 2:
        return QStringLiteral("protocolError");
    case 3:
        return QStringLiteral("timeLimitExceeded");
    case 4:
        return QStringLiteral("sizeLimitExceeded");
    case 5:
        return QStringLiteral("compareFalse");
    case 6:
        return QStringLiteral("compareTrue");
    case 7:
        return QStringLiteral("authMethodNotSupported");
    case 8:
        return QStringLiteral("strongerAuthRequired");
    case 10:
        return QStringLiteral("referral");
    case 11:
        return QStringLiteral("adminLimitExceeded");
    case 12:
        return QStringLiteral("unavailableCriticalExtension");
    case 13:
        return QStringLiteral("confidentialityRequired");
    case 14:
        return QStringLiteral("saslBindInProgress");
    case 16:
        return QStringLiteral("noSuchAttribute");
    case 17:
        return QStringLiteral("undefinedAttributeType");
    case 18:
        return QStringLiteral("inappropriateMatching");
    case 19:
        return QStringLiteral("constraintViolation");
    case 20:
        return QStringLiteral("attributeOrValueExists");
    case 21:
        return QStringLiteral("invalidAttributeSyntax");
    case 32:
        return QStringLiteral("noSuchObject");
    case 33:
        return QStringLiteral("aliasProblem");
    case 34:
        return QStringLiteral("invalidDNSyntax");
    case 36:
        return QStringLiteral("aliasDereferencingProblem");
    case 48:
        return QStringLiteral("inappropriateAuthentication");
    case 49:
        return QStringLiteral("invalidCredentials");
    case 50:
        return QStringLiteral("insufficientAccessRights");
    case 51:
        return QStringLiteral("busy");
    case 52:
        return QStringLiteral("unavailable");
    case 53:
        return QStringLiteral("unwillingToPerform");
    case 54:
        return QStringLiteral("loopDetected");
    case 64:
        return QStringLiteral("namingViolation");
    case 65:
        return QStringLiteral("objectClassViolation");
    case 66:
        return QStringLiteral("notAllowedOnNonLeaf");
    case 67:
        return QStringLiteral("notAllowedOnRDN");
    case 68:
        return QStringLiteral("entryAlreadyExists");
    case 69:
        return QStringLiteral("objectClassModsProhibited");
    case 71:
        return QStringLiteral("affectsMultipleDSAs");
    case 80:
        return QStringLiteral("other");
    case 118:
        return QStringLiteral("canceled");
    case 119:
        return QStringLiteral("noSuchOperation");
    case 120:
        return QStringLiteral("tooLate");
    case 121:
        return QStringLiteral("cannotCancel");
    case 122:
        return QStringLiteral("assertionFailed");
    case 123:
        return QStringLiteral("authorizationDenied");
    case 4096:
        return QStringLiteral("syncRefreshRequired");
    // errors found by libldap itself
    case LDAP_SERVER_DOWN:
        return QStringLiteral("serverDown");
    case LDAP_LOCAL_ERROR:
        return QStringLiteral("localError");
    case LDAP_ENCODING_ERROR:
        return QStringLiteral("encodingError");
    case LDAP_DECODING_ERROR:
        return QStringLiteral("decodingError");
    case LDAP_TIMEOUT:
        return QStringLiteral("timeout");
    case LDAP_AUTH_UNKNOWN:
        return QStringLiteral("authUnknown");
    case LDAP_FILTER_ERROR:
        return QStringLiteral("filterError");
    case LDAP_USER_CANCELLED:
        return QStringLiteral("userCanceled");
    case LDAP_PARAM_ERROR:
        return QStringLiteral("paramError");
    case LDAP_NO_MEMORY:
        return QStringLiteral("noMemory");
    case LDAP_CONNECT_ERROR:
        return QStringLiteral("connectError");
    case LDAP_NOT_SUPPORTED:
        return QStringLiteral("notSupported");
    case LDAP_CONTROL_NOT_FOUND:
        return QStringLiteral("controlNotFound");
    case LDAP_NO_RESULTS_RETURNED:
        return QStringLiteral("noResultsReturned");
    case LDAP_MORE_RESULTS_TO_RETURN:
        return QStringLiteral("moreResultsToReturn");
    case LDAP_CLIENT_LOOP:
        return QStringLiteral("clientLoop");
    case LDAP_REFERRAL_LIMIT_EXCEEDED:
        return QStringLiteral("referralLimitExceeded");
    default:
        return QStringLiteral("unknown (%1)").arg(code);
    }
}

QString ldap_client_detail::handle_diagnostic(::ldap* ld) {
    if (!ld)
        return {};
    char* diag = nullptr;
    ldap_get_option(ld, LDAP_OPT_DIAGNOSTIC_MESSAGE, &diag);
    QString text = diag ? QString::fromUtf8(diag) : QString();
    ldap_memfree(diag);
    return text;
}

// ---------------------------------------------------------------------------------------------
// libldap set-up and the capture of its TLS diagnostics

namespace {

// Debian's libldap (GnuTLS) reports a failed certificate check as a plain "Can't contact LDAP
// server"; the real reason is only printed through the library's debug hook, as lines starting
// with "TLS:". The hook and the debug level are process-wide, so captures are serialised and the
// level is raised only for the duration of one TLS handshake.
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
    std::call_once(once, [] {
        // libldap writes to its sockets with write(): a server that closed the connection would
        // otherwise end the whole program with SIGPIPE. Leave a handler someone installed alone.
        struct sigaction current {};
        if (::sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) {
            struct sigaction ignore {};
            ignore.sa_handler = SIG_IGN;
            ::sigemptyset(&ignore.sa_mask);
            ::sigaction(SIGPIPE, &ignore, nullptr);
        }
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

// One failed connect attempt, by the case of the connect loop it falls into.
struct AttemptFailure {
    enum Kind { Unreachable, Authentication, Communication, Tls, Other };
    Kind kind;
    QString error;
};

QString library_error(::ldap* ld, int rc) {
    QString text = QString::fromUtf8(ldap_err2string(rc));
    const QString diag = handle_diagnostic(ld);
    if (!diag.isEmpty() && diag != text)
        text += QStringLiteral(" (%1)").arg(diag);
    return text;
}

struct Target {
    QString scheme; // "ldap", "ldaps" or "ldapi"
    QString host;
    int port = 0;
    QString url; // normalised: scheme://host:port, or the ldapi URL as given
};

Target parse_target(const QString& uri) {
    QString text = uri.trimmed();
    if (!text.contains(QStringLiteral("://")))
        text = QStringLiteral("ldap://") + text;
    LDAPURLDesc* desc = nullptr;
    if (ldap_url_parse(text.toUtf8().constData(), &desc) != LDAP_URL_SUCCESS || !desc)
        throw AttemptFailure{AttemptFailure::Other, QStringLiteral("Ungültige Server-URI: '%1'").arg(uri)};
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
        throw AttemptFailure{AttemptFailure::Other, QStringLiteral("Ungültige Server-URI: '%1'").arg(uri)};
    if (target.host.isEmpty())
        target.host = QStringLiteral("localhost");
    if (target.port <= 0)
        target.port = target.scheme == QLatin1String("ldaps") ? 636 : 389;
    const QString host =
        target.host.contains(QLatin1Char(':')) ? QStringLiteral("[%1]").arg(target.host) : target.host;
    target.url = QStringLiteral("%1://%2:%3").arg(target.scheme, host).arg(target.port);
    return target;
}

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

QString timeout_message(const QString& server, int timeout) {
    return QStringLiteral("Verbindung zum Server %1 konnte nicht hergestellt werden.\n"
                          "Timeout nach %2 Sekunden.\n\n"
                          "Bitte überprüfen Sie:\n"
                          "• Ist der Server erreichbar?\n"
                          "• Ist die Server-Adresse korrekt?\n"
                          "• Blockiert eine Firewall die Verbindung?")
        .arg(server)
        .arg(timeout);
}

QString authentication_message() {
    return QStringLiteral("Authentifizierung fehlgeschlagen.\n\n"
                          "Bitte überprüfen Sie:\n"
                          "• Ist der Bind-DN korrekt?\n"
                          "• Ist das Passwort korrekt?\n"
                          "• Hat der Benutzer die erforderlichen Rechte?");
}

QString communication_message(const QString& server, const QString& error) {
    return QStringLiteral("Kommunikation mit dem Server %1 fehlgeschlagen.\n\n"
                          "Fehler: %2\n\n"
                          "Die Verbindung wurde unterbrochen. Bitte versuchen Sie es erneut.")
        .arg(server, error);
}

QString tls_message(const QString& error) {
    return QStringLiteral("SSL/TLS-Fehler bei der Verbindung.\n\n"
                          "Fehler: %1\n\n"
                          "Bitte überprüfen Sie:\n"
                          "• Ist das Server-Zertifikat gültig?\n"
                          "• Ist das CA-Zertifikat korrekt konfiguriert?\n"
                          "• Stimmt der Hostname mit dem Zertifikat überein?")
        .arg(error);
}

QString other_message(const QString& server, const QString& error) {
    return QStringLiteral("Verbindung zum Server %1 fehlgeschlagen.\n\nFehler: %2").arg(server, error);
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Connection

LDAPClient::LDAPClient(const ConnectionParams& params)
    : server_uri(params.server), username(params.username), password(params.password),
      base_dn(params.base_dn), timeout(params.timeout), use_tls(params.use_tls) {
    init_library();
    if (use_tls) {
        m_tls.verify_cert = params.verify_cert;
        if (params.verify_cert && params.ca_cert_path)
            m_tls.ca_cert_path = *params.ca_cert_path;
    }
    QMutexLocker lock(&m_mutex);
    _connect_loop();
}

LDAPClient::~LDAPClient() {
    QMutexLocker lock(&m_mutex);
    _drop_handle();
}

void LDAPClient::_drop_handle() {
    if (m_ld)
        ldap_unbind_ext_s(m_ld, nullptr, nullptr);
    m_ld = nullptr;
    m_bound = false;
}

void LDAPClient::_connect_loop() {
    qCInfo(lc).noquote() << QStringLiteral("Verbinde mit LDAP-Server %1...").arg(server_uri);
    for (int attempt = 1; attempt <= MAX_RETRIES; ++attempt) {
        try {
            ServerInfo info;
            _connect_once(info);
            m_server = std::move(info);
            qCInfo(lc).noquote() << QStringLiteral("Verbunden mit LDAP-Server %1").arg(server_uri);
            return;
        } catch (const AttemptFailure& failure) {
            const bool retry = attempt < MAX_RETRIES;
            switch (failure.kind) {
            case AttemptFailure::Unreachable:
                qCWarning(lc).noquote() << QStringLiteral("Verbindungs-Timeout (Versuch %1/%2): %3")
                                               .arg(attempt)
                                               .arg(MAX_RETRIES)
                                               .arg(failure.error);
                if (!retry)
                    throw LDAPTimeoutError(timeout_message(server_uri, timeout));
                break;
            case AttemptFailure::Communication:
                qCWarning(lc).noquote() << QStringLiteral("Kommunikationsfehler (Versuch %1/%2): %3")
                                               .arg(attempt)
                                               .arg(MAX_RETRIES)
                                               .arg(failure.error);
                if (!retry)
                    throw LDAPConnectionError(communication_message(server_uri, failure.error));
                break;
            case AttemptFailure::Authentication:
                qCCritical(lc).noquote() << QStringLiteral("Authentifizierungsfehler: %1").arg(failure.error);
                throw LDAPAuthenticationError(authentication_message());
            case AttemptFailure::Tls:
                qCCritical(lc).noquote() << QStringLiteral("SSL-Fehler: %1").arg(failure.error);
                throw LDAPConnectionError(tls_message(failure.error));
            case AttemptFailure::Other:
                qCCritical(lc).noquote()
                    << QStringLiteral("Unerwarteter Verbindungsfehler: %1").arg(failure.error);
                throw LDAPConnectionError(other_message(server_uri, failure.error));
            }
            std::this_thread::sleep_for(std::chrono::seconds(RETRY_DELAY));
        }
    }
}

void LDAPClient::_connect_once(ServerInfo& info) {
    _drop_handle();
    const Target target = parse_target(server_uri);
    const int seconds = std::max(1, timeout);
    info.uri = target.url;
    info.host = target.host;
    info.port = target.port;
    info.ssl = target.scheme == QLatin1String("ldaps");
    info.start_tls = target.scheme == QLatin1String("ldap") && use_tls;

    ::ldap* raw = nullptr;
    const timeval tv{seconds, 0};
    if (target.scheme == QLatin1String("ldapi")) {
        if (ldap_initialize(&raw, target.url.toUtf8().constData()) != LDAP_SUCCESS || !raw)
            throw AttemptFailure{AttemptFailure::Other,
                                 QStringLiteral("Ungültige Server-URI: '%1'").arg(server_uri)};
        ldap_set_option(raw, LDAP_OPT_NETWORK_TIMEOUT, &tv);
    } else {
        // The TCP connection is opened here rather than inside libldap so that an unreachable
        // server is told apart from a failed TLS handshake for certain.
        QString error;
        const int fd = tcp_connect(target.host, target.port, seconds, &error);
        if (fd < 0)
            throw AttemptFailure{AttemptFailure::Unreachable, error};
        if (ldap_init_fd(fd, LDAP_PROTO_TCP, target.url.toUtf8().constData(), &raw) != LDAP_SUCCESS || !raw) {
            ::close(fd);
            throw AttemptFailure{AttemptFailure::Other,
                                 QStringLiteral("LDAP-Verbindung konnte nicht angelegt werden")};
        }
        // Read ahead: a large search then costs one read() per buffer instead of a poll() and two
        // read() calls per entry.
        Sockbuf* sb = nullptr;
        if (ldap_get_option(raw, LDAP_OPT_SOCKBUF, &sb) == LDAP_OPT_SUCCESS && sb)
            ber_sockbuf_add_io(sb, &ber_sockbuf_io_readahead, LBER_SBIOD_LEVEL_PROVIDER, nullptr);
    }
    HandleGuard guard(raw);
    int version = LDAP_VERSION3;
    int deref = LDAP_DEREF_ALWAYS;
    ldap_set_option(raw, LDAP_OPT_PROTOCOL_VERSION, &version);
    ldap_set_option(raw, LDAP_OPT_NETWORK_TIMEOUT, &tv);
    ldap_set_option(raw, LDAP_OPT_TIMEOUT, &tv);
    ldap_set_option(raw, LDAP_OPT_REFERRALS, LDAP_OPT_OFF);
    ldap_set_option(raw, LDAP_OPT_RESTART, LDAP_OPT_ON);
    ldap_set_option(raw, LDAP_OPT_DEREF, &deref);

    if (target.scheme == QLatin1String("ldapi")) {
        const int rc = ldap_connect(raw);
        if (rc != LDAP_SUCCESS)
            throw AttemptFailure{AttemptFailure::Unreachable, library_error(raw, rc)};
    }

    if (info.ssl || info.start_tls) {
        // Per-handle TLS options take effect only with a new context (NEWCTX). Without own TLS
        // settings an ldaps:// server is checked against the system's trust store.
        const bool verify = use_tls ? m_tls.verify_cert : true;
        int require = verify ? LDAP_OPT_X_TLS_DEMAND : LDAP_OPT_X_TLS_NEVER;
        ldap_set_option(raw, LDAP_OPT_X_TLS_REQUIRE_CERT, &require);
        if (verify && !m_tls.ca_cert_path.isEmpty())
            ldap_set_option(raw, LDAP_OPT_X_TLS_CACERTFILE, m_tls.ca_cert_path.toUtf8().constData());
        int is_server = 0;
        TlsTraceCapture capture;
        int rc = ldap_set_option(raw, LDAP_OPT_X_TLS_NEWCTX, &is_server);
        if (rc != LDAP_OPT_SUCCESS) {
            const QString reason = capture.text();
            throw AttemptFailure{
                AttemptFailure::Tls,
                reason.isEmpty() ? QStringLiteral("TLS-Kontext konnte nicht erstellt werden (CA-Datei '%1')")
                                       .arg(m_tls.ca_cert_path)
                                 : reason};
        }
        rc = info.ssl ? ldap_install_tls(raw) : ldap_start_tls_s(raw, nullptr, nullptr);
        if (rc != LDAP_SUCCESS) {
            if (info.start_tls && rc > 0)
                throw AttemptFailure{AttemptFailure::Tls,
                                     QStringLiteral("StartTLS abgelehnt: %1 (%2)")
                                         .arg(ldap_result_name(rc), handle_diagnostic(raw))};
            // The library's own text says little ("Connect error"); its trace names the reason.
            const QString reason = capture.text();
            throw AttemptFailure{AttemptFailure::Tls, reason.isEmpty() ? library_error(raw, rc) : reason};
        }
    }

    const QByteArray dn = username.toUtf8();
    QByteArray pw = password.toUtf8();
    berval cred{ber_len_t(pw.size()), pw.data()};
    const int rc = ldap_sasl_bind_s(raw, dn.isEmpty() ? nullptr : dn.constData(), LDAP_SASL_SIMPLE, &cred,
                                    nullptr, nullptr, nullptr);
    if (rc != LDAP_SUCCESS) {
        if (rc > 0) {
            _set_last_result(rc, handle_diagnostic(raw));
            throw AttemptFailure{AttemptFailure::Authentication, m_last_result.text()};
        }
        throw AttemptFailure{is_transport_error(rc) ? AttemptFailure::Communication : AttemptFailure::Other,
                             library_error(raw, rc)};
    }
    m_ld = guard.release();
    m_bound = true;
    _set_last_result(LDAP_SUCCESS);
    try {
        _read_server_info(info);
    } catch (const LDAPError& error) {
        _drop_handle();
        throw AttemptFailure{is_transport_error(error.code) ? AttemptFailure::Communication
                                                            : AttemptFailure::Other,
                             error.message()};
    }
}

void LDAPClient::_read_server_info(ServerInfo& info) {
    // Root DSE and schema are read without a schema (all their values are text).
    m_server.schema.reset();
    const SearchRequest root = _make_request(QStringLiteral(""), QStringLiteral("(objectClass=*)"),
                                             std::nullopt, QStringLiteral("base"));
    // _make_request fills an empty base with the client's base DN; the root DSE has the empty DN.
    SearchRequest root_request = root;
    root_request.base_dn.clear();
    root_request.base_utf8.clear();
    const QList<EntryRecord> root_entries = _search_once(root_request);
    if (!root_entries.isEmpty())
        info.root_dse = root_entries.first();

    QString subschema_dn = info.root_dse.attributes.first_text(QStringLiteral("subschemaSubentry"));
    if (subschema_dn.isEmpty())
        subschema_dn = QStringLiteral("cn=Subschema");
    const SearchRequest schema_request =
        _make_request(subschema_dn, QStringLiteral("(objectClass=subschema)"),
                      QStringList{QStringLiteral("objectClasses"), QStringLiteral("attributeTypes"),
                                  QStringLiteral("ldapSyntaxes"), QStringLiteral("matchingRules")},
                      QStringLiteral("base"));
    const QList<EntryRecord> schema_entries = _search_once(schema_request);
    if (!schema_entries.isEmpty()) {
        QStringList errors;
        std::shared_ptr<const Schema> schema = Schema::parse(schema_entries.first(), &errors);
        if (!errors.isEmpty())
            qCWarning(lc).noquote() << QStringLiteral("%1 Schema-Definitionen nicht lesbar, z. B. %2")
                                           .arg(errors.size())
                                           .arg(errors.first());
        if (!schema->object_classes().isEmpty() || !schema->attribute_types().isEmpty())
            info.schema = std::move(schema);
    }
    _set_last_result(LDAP_SUCCESS);
}

void LDAPClient::_set_last_result(int code, const QString& diagnostic, const QString& matched) {
    m_last_result.code = code;
    m_last_result.description = ldap_result_name(code);
    m_last_result.message = diagnostic;
    m_last_result.matched_dn = matched;
}

void LDAPClient::_note_transport_failure(int rc) {
    Q_UNUSED(rc);
    // The handle is not used for requests again; reconnect() or the destructor frees it.
    m_bound = false;
}

bool LDAPClient::reconnect() {
    QMutexLocker lock(&m_mutex);
    if (m_ld) {
        const int rc = ldap_unbind_ext_s(m_ld, nullptr, nullptr);
        if (rc != LDAP_SUCCESS)
            qCDebug(lc).noquote() << QStringLiteral("Unbind fehlgeschlagen (ignoriert): %1")
                                         .arg(QString::fromUtf8(ldap_err2string(rc)));
        m_ld = nullptr;
        m_bound = false;
    }
    try {
        _connect_loop();
        return true;
    } catch (const LDAPConnectionError& error) {
        qCCritical(lc).noquote() << QStringLiteral("Reconnect fehlgeschlagen: %1").arg(error.message());
        throw;
    } catch (const LDAPAuthenticationError& error) {
        qCCritical(lc).noquote() << QStringLiteral("Reconnect fehlgeschlagen: %1").arg(error.message());
        throw;
    }
}

void LDAPClient::_ensure_connected() {
    QMutexLocker lock(&m_mutex);
    if (!is_connected()) {
        qCInfo(lc).noquote() << QStringLiteral("Verbindung verloren, versuche Reconnect...");
        reconnect();
    }
}

bool LDAPClient::is_connected() const {
    QMutexLocker lock(&m_mutex);
    return m_ld && m_bound;
}

bool LDAPClient::is_authenticated() const {
    return is_connected();
}

void LDAPClient::disconnect() {
    QMutexLocker lock(&m_mutex);
    if (m_ld && m_bound) {
        ldap_unbind_ext_s(m_ld, nullptr, nullptr);
        m_ld = nullptr;
        m_bound = false;
        qCInfo(lc).noquote() << QStringLiteral("Verbindung zum LDAP-Server getrennt");
    }
}

LdapResult LDAPClient::last_result() const {
    QMutexLocker lock(&m_mutex);
    return m_last_result;
}

ServerInfo LDAPClient::server_info() const {
    QMutexLocker lock(&m_mutex);
    return m_server;
}

QString LDAPClient::server_text() const {
    QMutexLocker lock(&m_mutex);
    return m_server.uri;
}

EntryRecord LDAPClient::root_dse() const {
    QMutexLocker lock(&m_mutex);
    return m_server.root_dse;
}

std::shared_ptr<const Schema> LDAPClient::schema() const {
    QMutexLocker lock(&m_mutex);
    return m_server.schema;
}

// ---------------------------------------------------------------------------------------------
// Schema queries

QList<ObjectClassDefinition> LDAPClient::get_object_classes() const {
    try {
        const std::shared_ptr<const Schema> current = schema();
        return current ? current->object_classes() : QList<ObjectClassDefinition>();
    } catch (const std::exception& error) {
        qCCritical(lc).noquote() << QStringLiteral("Fehler beim Abrufen der Objektklassen: %1")
                                        .arg(QString::fromUtf8(error.what()));
        return {};
    }
}

QList<AttributeTypeDefinition> LDAPClient::get_attribute_types() const {
    try {
        const std::shared_ptr<const Schema> current = schema();
        return current ? current->attribute_types() : QList<AttributeTypeDefinition>();
    } catch (const std::exception& error) {
        qCCritical(lc).noquote() << QStringLiteral("Fehler beim Abrufen der Attributtypen: %1")
                                        .arg(QString::fromUtf8(error.what()));
        return {};
    }
}

std::optional<ObjectClassInfo> LDAPClient::get_object_class_info(const QString& object_class_name) const {
    try {
        const std::shared_ptr<const Schema> current = schema();
        if (!current)
            return std::nullopt;
        const ObjectClassDefinition* definition = current->find_object_class(object_class_name);
        if (!definition)
            return std::nullopt;
        return current->object_class_info(*definition);
    } catch (const std::exception& error) {
        qCCritical(lc).noquote() << QStringLiteral("Fehler beim Abrufen der Objektklassen-Info für '%1': %2")
                                        .arg(object_class_name, QString::fromUtf8(error.what()));
        return std::nullopt;
    }
}

std::optional<AttributeTypeInfo> LDAPClient::get_attribute_type_info(const QString& attribute_name) const {
    try {
        const std::shared_ptr<const Schema> current = schema();
        if (!current)
            return std::nullopt;
        const AttributeTypeDefinition* definition = current->find_attribute_type(attribute_name);
        if (!definition)
            return std::nullopt;
        return current->attribute_type_info(*definition);
    } catch (const std::exception& error) {
        qCCritical(lc).noquote() << QStringLiteral("Fehler beim Abrufen der Attribut-Info für '%1': %2")
                                        .arg(attribute_name, QString::fromUtf8(error.what()));
        return std::nullopt;
    }
}
