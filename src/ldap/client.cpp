#include "ldap/client.h"

#include "ldap/client_internal.h"
#include "ldap/transport.h"

#include <QLoggingCategory>
#include <QMutexLocker>
#include <QStringDecoder>
#include <QUtf8StringView>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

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

namespace {
std::atomic<quint64> client_serials{0};

// Each thread keeps the last result of the few clients it used last, the newest first.
struct RememberedResult {
    quint64 client = 0;
    LdapResult result;
};
constexpr std::size_t REMEMBERED_CLIENTS = 8;
thread_local std::vector<RememberedResult> remembered_results;

LdapResult& last_result_slot(quint64 client) {
    auto found =
        std::find_if(remembered_results.begin(), remembered_results.end(),
                     [client](const RememberedResult& remembered) { return remembered.client == client; });
    if (found == remembered_results.end()) {
        if (remembered_results.size() == REMEMBERED_CLIENTS)
            remembered_results.pop_back();
        found = remembered_results.insert(remembered_results.begin(), RememberedResult{client, {}});
        found->result.description = ldap_result_name(0);
    } else if (found != remembered_results.begin()) {
        std::rotate(remembered_results.begin(), found, found + 1);
        found = remembered_results.begin();
    }
    return found->result;
}
} // namespace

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

// ---------------------------------------------------------------------------------------------
// Bytes on the wire

namespace {

bool is_ascii(const char* data, size_t size) {
    std::uint64_t bits = 0;
    size_t i = 0;
    for (; i + 8 <= size; i += 8) {
        std::uint64_t word;
        std::memcpy(&word, data + i, 8);
        bits |= word;
    }
    for (; i < size; ++i)
        bits |= std::uint8_t(data[i]);
    return (bits & 0x8080808080808080ULL) == 0;
}

// Valid UTF-8 as text. QString::fromUtf8 drops a leading byte order mark, which would change the
// value on its way back; such a value is decoded keeping it.
QString utf8_text(const char* data, qsizetype size) {
    if (size >= 3 && std::memcmp(data, "\xEF\xBB\xBF", 3) == 0) {
        QStringDecoder decoder(QStringConverter::Utf8, QStringConverter::Flag::ConvertInitialBom);
        return decoder.decode(QByteArrayView(data, size));
    }
    return QString::fromUtf8(data, size);
}

// Length of the UTF-8 sequence starting at data[i], or 0 when no valid one starts there.
qsizetype utf8_sequence_length(const char* data, qsizetype size, qsizetype i) {
    const auto lead = std::uint8_t(data[i]);
    const qsizetype length = lead < 0x80                    ? 1
                             : lead >= 0xC2 && lead <= 0xDF ? 2
                             : lead >= 0xE0 && lead <= 0xEF ? 3
                             : lead >= 0xF0 && lead <= 0xF4 ? 4
                                                            : 0;
    if (length == 0 || i + length > size)
        return 0;
    return QUtf8StringView(data + i, length).isValidUtf8() ? length : 0;
}

} // namespace

LdapValue ldap_client_detail::text_or_bytes(const char* data, size_t size) {
    const qsizetype n = qsizetype(size);
    if (is_ascii(data, size))
        return LdapValue(QString::fromLatin1(data, n));
    if (QUtf8StringView(data, n).isValidUtf8())
        return LdapValue(utf8_text(data, n));
    return LdapValue(QByteArray(data, n));
}

QString ldap_client_detail::decode_dn(const char* data, size_t size) {
    const qsizetype n = qsizetype(size);
    if (is_ascii(data, size))
        return QString::fromLatin1(data, n);
    if (QUtf8StringView(data, n).isValidUtf8())
        return utf8_text(data, n);
    QString dn;
    for (qsizetype i = 0; i < n;) {
        if (const qsizetype length = utf8_sequence_length(data, n, i)) {
            dn += QString::fromUtf8(data + i, length);
            i += length;
        } else {
            dn += QStringLiteral("\\%1").arg(std::uint8_t(data[i]), 2, 16, QLatin1Char('0'));
            ++i;
        }
    }
    return dn;
}

QByteArray ldap_client_detail::dn_for_request(const QString& dn) {
    if (dn.contains(QChar(0)) || !dn.isValidUtf16()) {
        QString shown = dn;
        shown.replace(QChar(0), QStringLiteral("\\00"));
        throw LDAPError(LDAP_INVALID_DN_SYNTAX, ldap_result_name(LDAP_INVALID_DN_SYNTAX),
                        QStringLiteral("Ungültiger DN '%1': enthält ein NUL-Zeichen oder ungültiges Unicode "
                                       "und wird nicht gesendet")
                            .arg(shown));
    }
    return dn.toUtf8();
}

// ---------------------------------------------------------------------------------------------
// Requests and their answers

void LDAPClient::_require_handle() {
    _require_open();
    if (!m_ld || !m_bound)
        _fail(LDAP_SERVER_DOWN, QStringLiteral("Keine Verbindung zum Server"));
}

void LDAPClient::_fail(int code, const QString& diagnostic) {
    const QString text = diagnostic.isEmpty() ? QString::fromUtf8(ldap_err2string(code)) : diagnostic;
    _set_last_result(code, text);
    // The handle is not used for requests again; reconnect() or the destructor frees it.
    if (is_transport_error(code))
        m_bound = false;
    throw LDAPError(code, ldap_result_name(code), text);
}

int LDAPClient::_next_message(int msgid, int all, MessageGuard& message) {
    const int seconds = std::max(1, timeout);
    timeval tv{seconds, 0};
    LDAPMessage* raw = nullptr;
    const int type = ldap_result(m_ld, msgid, all, &tv, &raw);
    message.reset(raw);
    if (type == 0) {
        ldap_abandon_ext(m_ld, msgid, nullptr, nullptr);
        _fail(LDAP_TIMEOUT,
              QStringLiteral("Keine Antwort vom Server innerhalb von %1 Sekunden").arg(seconds));
    }
    if (type < 0) {
        int error = LDAP_SERVER_DOWN;
        ldap_get_option(m_ld, LDAP_OPT_RESULT_CODE, &error);
        if (error == LDAP_SUCCESS)
            error = LDAP_SERVER_DOWN;
        // A reply that did not arrive in time reads as a lost connection, not as no reply.
        _fail(error, ldap_transport::diagnostic_of(m_ld));
    }
    return type;
}

LdapResult LDAPClient::_parse_result(LDAPMessage* message, LDAPControl*** response_controls) {
    int result = LDAP_SUCCESS;
    char* matched = nullptr;
    char* diagnostic = nullptr;
    const int rc =
        ldap_parse_result(m_ld, message, &result, &matched, &diagnostic, nullptr, response_controls, 0);
    if (rc != LDAP_SUCCESS)
        _fail(rc, QStringLiteral("Antwort des Servers nicht lesbar"));
    LdapResult outcome =
        _set_last_result(result, QString::fromUtf8(diagnostic),
                         decode_dn(matched ? matched : "", matched ? std::strlen(matched) : 0));
    ldap_memfree(matched);
    ldap_memfree(diagnostic);
    return outcome;
}

LdapResult LDAPClient::_wait_result(int msgid, int expected_type) {
    MessageGuard message;
    const int type = _next_message(msgid, LDAP_MSG_ALL, message);
    if (type != expected_type) {
        m_bound = false; // the answers no longer match the requests
        _fail(LDAP_PROTOCOL_ERROR,
              QStringLiteral("Unerwartete Antwort des Servers (Nachrichtentyp 0x%1 statt 0x%2)")
                  .arg(type, 0, 16)
                  .arg(expected_type, 0, 16));
    }
    return _parse_result(message.get());
}

namespace {

using ldap_transport::ConnectFailure;

const QString NOT_CONNECTED = QStringLiteral("Nicht verbunden");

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
      base_dn(params.base_dn), timeout(params.timeout), use_tls(params.use_tls), m_serial(++client_serials) {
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
        } catch (const ConnectFailure& failure) {
            const bool retry = attempt < MAX_RETRIES;
            switch (failure.kind) {
            case ConnectFailure::Unreachable:
                qCWarning(lc).noquote() << QStringLiteral("Verbindungs-Timeout (Versuch %1/%2): %3")
                                               .arg(attempt)
                                               .arg(MAX_RETRIES)
                                               .arg(failure.error);
                if (!retry)
                    throw LDAPTimeoutError(timeout_message(server_uri, timeout));
                break;
            case ConnectFailure::Communication:
                qCWarning(lc).noquote() << QStringLiteral("Kommunikationsfehler (Versuch %1/%2): %3")
                                               .arg(attempt)
                                               .arg(MAX_RETRIES)
                                               .arg(failure.error);
                if (!retry)
                    throw LDAPConnectionError(communication_message(server_uri, failure.error));
                break;
            case ConnectFailure::Authentication:
                qCCritical(lc).noquote() << QStringLiteral("Authentifizierungsfehler: %1").arg(failure.error);
                throw LDAPAuthenticationError(authentication_message());
            case ConnectFailure::Tls:
                qCCritical(lc).noquote() << QStringLiteral("SSL-Fehler: %1").arg(failure.error);
                throw LDAPConnectionError(tls_message(failure.error));
            case ConnectFailure::Other:
                qCCritical(lc).noquote()
                    << QStringLiteral("Unerwarteter Verbindungsfehler: %1").arg(failure.error);
                throw LDAPConnectionError(other_message(server_uri, failure.error));
            }
            std::this_thread::sleep_for(std::chrono::seconds(RETRY_DELAY));
        }
    }
}

LDAPClient::CertificateCheck LDAPClient::certificate_check() const {
    // Without own TLS settings an ldaps:// server is checked against the system's trust store.
    CertificateCheck check;
    check.verify = use_tls ? m_tls.verify_cert : true;
    check.ca_file = check.verify ? m_tls.ca_cert_path : QString();
    return check;
}

void LDAPClient::_connect_once(ServerInfo& info) {
    _drop_handle();
    const ldap_transport::Target target = ldap_transport::parse_target(server_uri);
    info.uri = target.url;
    info.host = target.host;
    info.port = target.port;
    info.ssl = target.scheme == QLatin1String("ldaps");
    info.start_tls = target.scheme == QLatin1String("ldap") && use_tls;

    ldap_transport::TlsOptions tls;
    const CertificateCheck check = certificate_check();
    tls.verify = check.verify;
    tls.ca_file = check.ca_file;
    tls.start_tls = info.start_tls;
    ::ldap* raw = ldap_transport::open_handle(target, tls, std::max(1, timeout));
    try {
        ldap_transport::simple_bind(raw, username, password, std::max(1, timeout));
    } catch (const ConnectFailure& failure) {
        ldap_unbind_ext_s(raw, nullptr, nullptr);
        if (failure.kind == ConnectFailure::Authentication) {
            throw ConnectFailure{ConnectFailure::Authentication,
                                 _set_last_result(failure.result_code, failure.diagnostic).text()};
        }
        throw;
    }
    m_ld = raw;
    m_bound = true;
    _set_last_result(LDAP_SUCCESS);
    try {
        _read_server_info(info);
    } catch (const LDAPError& error) {
        _drop_handle();
        throw ConnectFailure{is_transport_error(error.code) ? ConnectFailure::Communication
                                                            : ConnectFailure::Other,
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

LdapResult LDAPClient::_set_last_result(int code, const QString& diagnostic, const QString& matched) {
    LdapResult result{code, ldap_result_name(code), diagnostic, matched};
    last_result_slot(m_serial) = result;
    return result;
}

bool LDAPClient::reconnect() {
    QMutexLocker lock(&m_mutex);
    _require_open();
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
    _require_open();
    if (!is_connected()) {
        qCInfo(lc).noquote() << QStringLiteral("Verbindung verloren, versuche Reconnect...");
        reconnect();
    }
}

void LDAPClient::_require_open() const {
    if (m_closed)
        throw LDAPConnectionError(NOT_CONNECTED);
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
    // Final: a worker still holding the client must not bind again with the stored password.
    m_closed = true;
    const bool was_bound = m_ld && m_bound;
    _drop_handle();
    if (was_bound)
        qCInfo(lc).noquote() << QStringLiteral("Verbindung zum LDAP-Server getrennt");
}

LdapResult LDAPClient::last_result() const {
    return last_result_slot(m_serial);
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
