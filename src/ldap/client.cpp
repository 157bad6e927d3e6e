/*
 * Opens, binds, watches and closes one connection to an LDAP server and turns libldap replies into
 * results, values and exceptions. The constructor runs _connect_loop, which repeats _connect_once
 * until a bind and the reading of root DSE and schema succeed; _reconnect goes the same way later.
 * m_mutex covers the handle while it is in use, and m_info_mutex covers state text, server
 * information and the companion list, so those stay readable during a long request. disconnect()
 * works without waiting for m_mutex: it sets m_closed and shuts the socket through the
 * interrupter. Result codes are remembered per thread and per client.
 */
#include "ldap/client.h"

#include "ldap/client_internal.h"
#include "ldap/transport.h"
#include "utils/error.h"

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
Q_LOGGING_CATEGORY(lc_client, "ldap.client")
}

using namespace ldap_client_detail;

// ---------------------------------------------------------------------------------------------
// Errors and results

namespace {
const QString NOT_CONNECTED = QStringLiteral("Nicht verbunden");

QString compose_error(const QString& name, const QString& diagnostic) {
    return diagnostic.isEmpty() ? name : QStringLiteral("%1 - %2").arg(name, diagnostic);
}
} // namespace

// The base class is initialised first, so the message is composed before the two strings are moved
// into the members.
LDAPError::LDAPError(int code_, QString result_name_, QString diagnostic_)
    : QuorviaError(compose_error(result_name_, diagnostic_)), code(code_),
      result_name(std::move(result_name_)), diagnostic(std::move(diagnostic_)) {}

namespace {
// Numbers clients from 1 upwards. A serial is not reused as an address could be, so a new client
// cannot pick up the remembered result of a destroyed one.
std::atomic<quint64> client_serials{0};

// Each thread keeps the last result of the few clients it used last, the newest first.
struct RememberedResult {
    quint64 client = 0;
    LdapResult result;
};
constexpr std::size_t REMEMBERED_CLIENTS = 8;
thread_local std::vector<RememberedResult> remembered_results;

// Finds or creates this thread's slot for a client and moves it to the front. The reference is
// good until the next call on the same thread, which may shift or drop entries.
LdapResult& last_result_slot(quint64 client) {
    auto found =
        std::find_if(remembered_results.begin(), remembered_results.end(),
                     [client](const RememberedResult& remembered) { return remembered.client == client; });
    if (found == remembered_results.end()) {
        // Drops the client unused for longest. If it is asked for again, it starts over with a
        // success result.
        if (remembered_results.size() == REMEMBERED_CLIENTS)
            remembered_results.pop_back();
        found = remembered_results.insert(remembered_results.begin(), RememberedResult{client, {}});
        found->result.description = ldap_result_name(0);
    } else if (found != remembered_results.begin()) {
        // Moves the found entry to the front and keeps the order of the others: A, B, C with C
        // found becomes C, A, B.
        std::rotate(remembered_results.begin(), found, found + 1);
        found = remembered_results.begin();
    }
    return found->result;
}
} // namespace

// ---------------------------------------------------------------------------------------------
// Bytes on the wire

namespace {

// ORs all bytes together, eight at a time, and tests the high bits once at the end. One byte from
// 0x80 up anywhere leaves its bit set.
bool is_ascii(const char* data, size_t size) {
    std::uint64_t bits = 0;
    size_t i = 0;
    for (; i + 8 <= size; i += 8) {
        std::uint64_t word;
        // Copied because data + i need not be aligned for a 64-bit read.
        std::memcpy(&word, data + i, 8);
        bits |= word;
    }
    for (; i < size; ++i)
        bits |= std::uint8_t(data[i]);
    // The bytes of the tail loop land in the lowest byte, which the mask covers as well.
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
    // The lead byte fixes the length. 0x80 to 0xC1 are continuation bytes or overlong forms and
    // values above 0xF4 lie beyond Unicode, so neither can start a sequence.
    const qsizetype length = lead < 0x80                    ? 1
                             : lead >= 0xC2 && lead <= 0xDF ? 2
                             : lead >= 0xE0 && lead <= 0xEF ? 3
                             : lead >= 0xF0 && lead <= 0xF4 ? 4
                                                            : 0;
    if (length == 0 || i + length > size)
        return 0;
    // The lead byte alone is not enough: the continuation bytes are checked here, including
    // surrogates and overlong forms.
    return QUtf8StringView(data + i, length).isValidUtf8() ? length : 0;
}

} // namespace

// Chooses the form of a value by its content: ASCII by the quick path, then valid UTF-8 as text,
// anything else as raw bytes. Binary data that happens to be valid UTF-8 therefore arrives as
// text.
LdapValue ldap_client_detail::text_or_bytes(const char* data, size_t size) {
    const qsizetype n = qsizetype(size);
    if (is_ascii(data, size))
        return LdapValue(QString::fromLatin1(data, n));
    if (QUtf8StringView(data, n).isValidUtf8())
        return LdapValue(utf8_text(data, n));
    return LdapValue(QByteArray(data, n));
}

// Gives text for every DN, even one that is not valid UTF-8: valid sequences are decoded and each
// other byte becomes a hex escape as DN syntax allows. The bytes of "cn=J", 0xF6, "rg" become
// "cn=J\f6rg".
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
            // Moves on by a single byte, so decoding picks up again at the next valid sequence.
            ++i;
        }
    }
    return dn;
}

LDAPControl* ldap_client_detail::manage_dsa_it_control() {
    // Never changed after it is made; libldap only reads the controls it is given.
    static LDAPControl control{const_cast<char*>(LDAP_CONTROL_MANAGEDSAIT), {0, nullptr}, 0};
    return &control;
}

QByteArray ldap_client_detail::dn_for_request(const QString& dn) {
    // libldap takes DNs as NUL-terminated strings, so a NUL inside would cut the DN short and
    // address a different entry. Unpaired surrogates have no UTF-8 form and would be replaced on
    // conversion.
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
    // Comes first so that a client closed on purpose reports "Nicht verbunden" and not a lost
    // server.
    _require_open();
    if (!m_ld || !m_bound)
        _fail(LDAP_SERVER_DOWN, QStringLiteral("Keine Verbindung zum Server"));
}

LDAPClient::Millis LDAPClient::_timeout() const {
    // The timing value takes precedence over the connection parameter. A parameter of 0 or less
    // counts as 1 second, and the result is at least 1 millisecond.
    return std::max(Millis(1),
                    m_timing.timeout.value_or(std::chrono::seconds(std::max(1, m_params.timeout))));
}

// Common way out for failed requests: remembers the result for last_result(), marks the connection
// lost when the code is a transport error, then throws. It does not return.
void LDAPClient::_fail(int code, const QString& diagnostic) {
    const QString text = diagnostic.isEmpty() ? QString::fromUtf8(ldap_err2string(code)) : diagnostic;
    _set_last_result(code, text);
    if (is_transport_error(code))
        _mark_lost(text);
    throw LDAPError(code, ldap_result_name(code), text);
}

void LDAPClient::_mark_lost(const QString& reason) {
    // The exchange lets only the first caller report the loss, and a closed client keeps its
    // Closed state.
    if (m_bound.exchange(false) && !m_closed)
        _set_state(ConnectionState::Lost, reason);
}

// Waits for the next message of a request, limited by both the reply timeout and the deadline of
// the whole request. Returns the message type and hands ownership of the message to the guard;
// every failure throws.
int LDAPClient::_next_message(int msgid, int all, MessageGuard& message,
                              std::chrono::steady_clock::time_point deadline) {
    using Clock = std::chrono::steady_clock;
    const Millis timeout = _timeout();
    const auto now = Clock::now();
    // Remembers which limit is nearer, because it decides the error raised below. With a timeout
    // of 10 seconds and 4 seconds left, the wait is 4 seconds and ends as a search deadline.
    const bool deadline_first = deadline - now < timeout;
    // A deadline already passed gives a wait of 0: messages that have arrived are still fetched,
    // but nothing is waited for.
    const Millis wait =
        deadline_first ? std::max(Millis(0), std::chrono::duration_cast<Millis>(deadline - now)) : timeout;
    // Splits milliseconds into seconds and microseconds: 2500 becomes 2 s and 500000 µs.
    timeval tv{time_t(wait.count() / 1000), suseconds_t(wait.count() % 1000 * 1000)};
    LDAPMessage* raw = nullptr;
    const int type = ldap_result(m_ld, msgid, all, &tv, &raw);
    message.reset(raw);
    if (type == 0) {
        // Tells the server and libldap to drop the request, so late replies are not kept for a
        // message ID nobody waits for.
        ldap_abandon_ext(m_ld, msgid, nullptr, nullptr);
        if (deadline_first) {
            const QString text =
                QStringLiteral(
                    "Die Anfrage wurde nach %1 Sekunden beendet: der Server hat sie in dieser Zeit "
                    "nicht abgeschlossen")
                    .arg(ldap_transport::seconds_text(timeout * SEARCH_DEADLINE_TIMEOUTS));
            // Does not go through _fail, so the connection is not marked lost: the server does
            // answer, it just did not finish in time.
            _set_last_result(ldap_code::SEARCH_DEADLINE, text);
            throw LDAPError(ldap_code::SEARCH_DEADLINE, ldap_result_name(ldap_code::SEARCH_DEADLINE), text);
        }
        _fail(LDAP_TIMEOUT, QStringLiteral("Keine Antwort vom Server innerhalb von %1 Sekunden")
                                .arg(ldap_transport::seconds_text(timeout)));
    }
    if (type < 0) {
        if (m_closed) {
            // disconnect() shut the socket: the request ends as every later one does.
            _mark_lost();
            _set_last_result(LDAP_SERVER_DOWN, NOT_CONNECTED);
            throw LDAPConnectionError(NOT_CONNECTED);
        }
        int error = LDAP_SERVER_DOWN;
        ldap_get_option(m_ld, LDAP_OPT_RESULT_CODE, &error);
        // ldap_result reported a failure, so a success code left in the handle must not become the
        // error.
        if (error == LDAP_SUCCESS)
            error = LDAP_SERVER_DOWN;
        // A reply that did not arrive in time reads as a lost connection, not as no reply.
        _fail(error, ldap_transport::diagnostic_of(m_ld));
    }
    return type;
}

// Reads the final result of a request and remembers it. A refusal by the server is returned, not
// thrown; only an unreadable reply throws. The last argument 0 leaves the message with the caller,
// and controls returned through response_controls are the caller's to free.
LdapResult LDAPClient::_parse_result(LDAPMessage* message, LDAPControl*** response_controls) {
    int result = LDAP_SUCCESS;
    char* matched = nullptr;
    char* diagnostic = nullptr;
    const int rc =
        ldap_parse_result(m_ld, message, &result, &matched, &diagnostic, nullptr, response_controls, 0);
    if (rc != LDAP_SUCCESS)
        _fail(rc, QStringLiteral("Antwort des Servers nicht lesbar"));
    // Diagnostic and matched DN are converted to QString here, before their libldap buffers are
    // freed below. Both may be null.
    LdapResult outcome =
        _set_last_result(result, QString::fromUtf8(diagnostic),
                         decode_dn(matched ? matched : "", matched ? std::strlen(matched) : 0));
    ldap_memfree(matched);
    ldap_memfree(diagnostic);
    return outcome;
}

namespace {

using ldap_transport::ConnectFailure;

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

LDAPClient::LDAPClient(const ConnectionParams& params, const ClientTiming& timing, std::stop_token stop)
    : m_params(params), m_timing(timing), m_tls([&params] {
          // Certificate settings are taken over only with use_tls, and a CA file only when
          // certificates are verified; otherwise the defaults of TlsSettings stay.
          TlsSettings tls;
          if (params.use_tls) {
              tls.verify_cert = params.verify_cert;
              if (params.verify_cert && params.ca_cert_path)
                  tls.ca_cert_path = *params.ca_cert_path;
          }
          return tls;
      }()),
      m_interrupter(std::make_unique<ldap_transport::Interrupter>()), m_serial(++client_serials) {
    // Bound to the constructor's lifetime: the token can abort connecting but has no effect on the
    // finished client. If stop was already requested, the callback runs right here and
    // _connect_loop gives up before its first attempt.
    std::stop_callback on_stop(stop, [this] { m_interrupter->interrupt(); });
    QMutexLocker lock(&m_mutex);
    _connect_loop(std::max(1, m_timing.attempts));
}

LDAPClient::~LDAPClient() {
    QMutexLocker lock(&m_mutex);
    _drop_handle();
}

void LDAPClient::_drop_handle() {
    // The socket leaves the interrupter before the unbind closes it.
    m_interrupter->detach();
    if (m_ld)
        ldap_unbind_ext_s(m_ld, nullptr, nullptr);
    // Cleared together with m_bound, so a second call does nothing more and _ensure_connected sees
    // that a new connection is needed.
    m_ld = nullptr;
    m_bound = false;
}

void LDAPClient::_set_state(ConnectionState state, const QString& reason) {
    // Taken for a moment only, so state and reason change together and can be read while a request
    // holds m_mutex.
    std::lock_guard lock(m_info_mutex);
    m_state = state;
    m_state_reason = reason;
}

QString LDAPClient::state_reason() const {
    std::lock_guard lock(m_info_mutex);
    return m_state_reason;
}

// Looks at the idle socket without sending anything. It marks the connection lost but does not
// reconnect; that is left to the next _ensure_connected.
void LDAPClient::check_connection() {
    // A running request will find out for itself.
    if (!m_mutex.try_lock())
        return;
    if (m_ld && m_bound && !m_closed && ldap_transport::peer_closed(m_ld))
        _mark_lost(QStringLiteral("Der Server hat die Verbindung geschlossen"));
    m_mutex.unlock();
}

// Makes up to the given number of attempts and either returns connected or throws. Called with
// m_mutex held. Unreachable servers and broken communication are tried again after a pause, the
// other failures end the loop at once.
void LDAPClient::_connect_loop(int attempts) {
    qCInfo(lc_client).noquote() << QStringLiteral("Verbinde mit LDAP-Server %1...").arg(m_params.server);
    const auto interrupted =
        [this] {
            qCInfo(lc_client).noquote()
                << QStringLiteral("Verbindungsaufbau zu %1 abgebrochen").arg(m_params.server);
            // disconnect() and a stop request both use the interrupter; m_closed tells them apart
            // for the message.
            return LDAPConnectionError(m_closed ? NOT_CONNECTED
                                                : QStringLiteral("Verbindungsaufbau abgebrochen"));
        };
    for (int attempt = 1; attempt <= attempts; ++attempt) {
        if (m_interrupter->interrupted())
            throw interrupted();
        try {
            ServerInfo info;
            // Fills a local object that is published under the lock only after success, so readers
            // do not see half-filled server information.
            _connect_once(info);
            {
                std::lock_guard lock(m_info_mutex);
                m_server = std::move(info);
            }
            qCInfo(lc_client).noquote()
                << QStringLiteral("Verbunden mit LDAP-Server %1").arg(m_params.server);
            _set_state(ConnectionState::Connected);
            return;
        } catch (const ConnectFailure& failure) {
            // An interrupted socket shows up as some connection failure, so this is asked before
            // the kind is judged. Otherwise a cancelled attempt would be reported as a network
            // error.
            if (m_interrupter->interrupted())
                throw interrupted();
            // With 3 attempts, the first and second failure lead to the pause below and the third
            // throws the message for the user.
            const bool retry = attempt < attempts;
            switch (failure.kind) {
            case ConnectFailure::Unreachable:
                qCWarning(lc_client).noquote() << QStringLiteral("Verbindungs-Timeout (Versuch %1/%2): %3")
                                                      .arg(attempt)
                                                      .arg(attempts)
                                                      .arg(failure.message());
                if (!retry)
                    throw LDAPTimeoutError(timeout_message(m_params.server, m_params.timeout));
                break;
            case ConnectFailure::Communication:
                qCWarning(lc_client).noquote() << QStringLiteral("Kommunikationsfehler (Versuch %1/%2): %3")
                                                      .arg(attempt)
                                                      .arg(attempts)
                                                      .arg(failure.message());
                if (!retry)
                    throw LDAPConnectionError(communication_message(m_params.server, failure.message()));
                break;
            case ConnectFailure::Authentication:
                qCCritical(lc_client).noquote()
                    << QStringLiteral("Authentifizierungsfehler: %1").arg(failure.message());
                // Not repeated, since a new attempt would send the same credentials again.
                throw LDAPAuthenticationError(authentication_message());
            case ConnectFailure::Tls:
                qCCritical(lc_client).noquote() << QStringLiteral("SSL-Fehler: %1").arg(failure.message());
                throw LDAPConnectionError(tls_message(failure.message()));
            case ConnectFailure::Other:
                qCCritical(lc_client).noquote()
                    << QStringLiteral("Unerwarteter Verbindungsfehler: %1").arg(failure.message());
                throw LDAPConnectionError(other_message(m_params.server, failure.message()));
            }
            // Waits on the interrupter: a stop request or disconnect() ends the pause at once.
            if (!m_interrupter->sleep_for(m_timing.retry_delay))
                throw interrupted();
        }
    }
}

LDAPClient::CertificateCheck LDAPClient::certificate_check() const {
    // Without own TLS settings an ldaps:// server is checked against the system's trust store.
    CertificateCheck check;
    check.verify = m_params.use_tls ? m_tls.verify_cert : true;
    // Without verification a CA file has no use, so none is passed on.
    check.ca_file = check.verify ? m_tls.ca_cert_path : QString();
    return check;
}

// One attempt: open the handle, bind, read the server information. On failure no handle is left
// behind and a ConnectFailure tells _connect_loop what to do next.
void LDAPClient::_connect_once(ServerInfo& info) {
    // Frees a handle left from an earlier connection; m_ld is overwritten below and would
    // otherwise leak it.
    _drop_handle();
    const ldap_transport::Target target = ldap_transport::parse_target(m_params.server);
    info.uri = target.url;
    info.host = target.host;
    info.port = target.port;
    info.ssl = target.scheme == QLatin1String("ldaps");
    // The two kinds of TLS exclude each other: ldaps is encrypted from the start, while StartTLS
    // upgrades a plain ldap connection and needs use_tls.
    info.start_tls = target.scheme == QLatin1String("ldap") && m_params.use_tls;

    ldap_transport::TlsOptions tls;
    const CertificateCheck check = certificate_check();
    tls.verify = check.verify;
    tls.ca_file = check.ca_file;
    tls.start_tls = info.start_tls;
    ::ldap* raw = ldap_transport::open_handle(target, tls, _timeout(), m_interrupter.get());
    // From here the socket is attached to the interrupter: the handle is ours to drop.
    m_ld = raw;
    try {
        ldap_transport::simple_bind(raw, m_params.username, m_params.password, _timeout());
    } catch (const ConnectFailure& failure) {
        _drop_handle();
        if (failure.kind == ConnectFailure::Authentication) {
            // Also stores the server's answer as last result, so callers can read the code behind
            // a refused bind.
            throw ConnectFailure{ConnectFailure::Authentication,
                                 _set_last_result(failure.result_code, failure.diagnostic).text()};
        }
        throw;
    }
    // Must precede _read_server_info: _require_handle refuses requests on a handle that is not
    // bound.
    m_bound = true;
    _set_last_result(LDAP_SUCCESS);
    try {
        _read_server_info(info);
    } catch (const LDAPError& error) {
        _drop_handle();
        // Translated because _connect_loop handles ConnectFailure only. A transport error counts
        // as Communication and may be retried, a refusal by the server is final.
        throw ConnectFailure{is_transport_error(error.code) ? ConnectFailure::Communication
                                                            : ConnectFailure::Other,
                             error.message()};
    }
}

// Reads the root DSE, then the schema entry it names. Missing entries are no error: the client
// then works with an empty root DSE or without a schema.
void LDAPClient::_read_server_info(ServerInfo& info) {
    // Root DSE and schema are read without a schema (all their values are text).
    {
        std::lock_guard lock(m_info_mutex);
        // On a reconnect the old schema would still be in place and would influence how these
        // values are read.
        m_server.schema.reset();
    }
    SearchRequest root_request = _make_request(QStringLiteral(""), QStringLiteral("(objectClass=*)"),
                                               std::nullopt, QStringLiteral("base"));
    // _make_request fills an empty base with the client's base DN; the root DSE has the empty DN.
    root_request.base_dn.clear();
    root_request.base_utf8.clear();
    const QList<EntryRecord> root_entries = _search_once(root_request);
    if (!root_entries.isEmpty())
        info.root_dse = root_entries.first();

    QString subschema_dn = info.root_dse.attributes.first_text(QStringLiteral("subschemaSubentry"));
    // Used when the server does not name its schema entry or hides the attribute.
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
        // Unreadable definitions are left out with a warning; the connection still comes about
        // with the rest.
        if (!errors.isEmpty())
            qCWarning(lc_client).noquote() << QStringLiteral("%1 Schema-Definitionen nicht lesbar, z. B. %2")
                                                  .arg(errors.size())
                                                  .arg(errors.first());
        // A schema without classes and attribute types is treated as none, so schema() returns
        // null and not an empty object.
        if (!schema->object_classes().isEmpty() || !schema->attribute_types().isEmpty())
            info.schema = std::move(schema);
    }
    // Covers up the results of the internal searches: after connecting, last_result() reports
    // success.
    _set_last_result(LDAP_SUCCESS);
}

LdapResult LDAPClient::_set_last_result(int code, const QString& diagnostic, const QString& matched) {
    LdapResult result{code, ldap_result_name(code), diagnostic, matched};
    last_result_slot(m_serial) = result;
    return result;
}

namespace {
// The bare throw passes on the exception being handled with its full type, so this may be called
// only from inside a catch block.
template <typename Error> [[noreturn]] void log_reconnect_failure(const Error& error) {
    qCCritical(lc_client).noquote() << QStringLiteral("Reconnect fehlgeschlagen: %1").arg(error.message());
    throw;
}
} // namespace

bool LDAPClient::reconnect() {
    QMutexLocker lock(&m_mutex);
    _reconnect(std::max(1, m_timing.attempts));
    return true;
}

// Replaces the connection while m_mutex is held by the caller. State goes to Reconnecting, then to
// Connected in _connect_loop, or to Lost or Closed with the reason before the exception is passed
// on.
void LDAPClient::_reconnect(int attempts) {
    _require_open();
    _set_state(ConnectionState::Reconnecting);
    try {
        if (m_ld) {
            // Same order as in _drop_handle: the interrupter must let go of the socket before the
            // unbind closes it, since the descriptor number may be reused.
            m_interrupter->detach();
            const int rc = ldap_unbind_ext_s(m_ld, nullptr, nullptr);
            if (rc != LDAP_SUCCESS)
                qCDebug(lc_client).noquote() << QStringLiteral("Unbind fehlgeschlagen (ignoriert): %1")
                                                    .arg(QString::fromUtf8(ldap_err2string(rc)));
            m_ld = nullptr;
            m_bound = false;
        }
        _connect_loop(attempts);
    } catch (const LDAPConnectionError& error) {
        // disconnect() may have come in while connecting; its Closed state must not turn into
        // Lost.
        _set_state(m_closed ? ConnectionState::Closed : ConnectionState::Lost, error.message());
        log_reconnect_failure(error);
    } catch (const LDAPAuthenticationError& error) {
        _set_state(ConnectionState::Lost, error.message());
        log_reconnect_failure(error);
    }
}

void LDAPClient::_ensure_connected() {
    QMutexLocker lock(&m_mutex);
    _require_open();
    // A server that restarted has closed the connection: that shows on the socket before anything
    // is sent, so the request goes out on a new connection instead of failing.
    if (!m_ld || !m_bound || ldap_transport::peer_closed(m_ld)) {
        qCInfo(lc_client).noquote() << QStringLiteral("Verbindung verloren, versuche Reconnect...");
        // A single attempt, so a request to a dead server fails without going through the retry
        // pauses.
        _reconnect(1);
    }
}

void LDAPClient::_require_open() const {
    if (m_closed)
        throw LDAPConnectionError(NOT_CONNECTED);
}

bool LDAPClient::is_connected() const {
    return !m_closed && m_bound;
}

bool LDAPClient::is_authenticated() const {
    return is_connected();
}

void LDAPClient::disconnect() {
    // Never waits for the operation lock: a request in another thread fails at once on the shut
    // socket, and whoever holds the lock (or the destructor) frees the handle.
    if (m_closed.exchange(true))
        return;
    // Read before the handle is dropped, which clears the flag; it decides on the log line at the
    // end.
    const bool was_bound = m_bound;
    // Ends a running connect, a retry pause or a wait for a reply in another thread.
    m_interrupter->interrupt();
    {
        // Taken so that a thread between its check and its wait cannot miss the news.
        std::lock_guard turn(m_paged_turn_mutex);
    }
    m_paged_turn_changed.notify_all();
    std::vector<std::weak_ptr<LDAPClient>> companions;
    {
        std::lock_guard lock(m_info_mutex);
        // The list is taken out under the lock and worked through after it, so companions are not
        // closed while m_info_mutex is held.
        companions.swap(m_companions);
    }
    for (const std::weak_ptr<LDAPClient>& weak : companions)
        if (const std::shared_ptr<LDAPClient> companion = weak.lock())
            companion->disconnect();
    // If another thread is inside a request, the handle stays for now. That thread finds m_closed
    // set, and the handle is freed at the latest by the destructor.
    if (m_mutex.try_lock()) {
        _drop_handle();
        m_mutex.unlock();
    }
    m_bound = false;
    _set_state(ConnectionState::Closed);
    if (was_bound)
        qCInfo(lc_client).noquote() << QStringLiteral("Verbindung zum LDAP-Server getrennt");
}

// Opens a second connection with the same parameters that is closed along with this one. The
// caller owns it; here only a weak reference is kept.
std::shared_ptr<LDAPClient> LDAPClient::open_companion(std::stop_token stop) {
    _require_open();
    ClientTiming timing = m_timing;
    // No retries, so the caller learns of a failure after one attempt.
    timing.attempts = 1;
    auto companion = std::make_shared<LDAPClient>(m_params, timing, stop);
    {
        std::lock_guard lock(m_info_mutex);
        // Connecting takes time, and this client may have been closed meanwhile. disconnect() sets
        // m_closed before it takes the list under this same mutex, so a companion is either in
        // that list or sees the flag here. None is left open unnoticed.
        if (!m_closed) {
            // Clears out companions that are already destroyed, so the list does not grow with
            // each one opened.
            std::erase_if(m_companions, [](const std::weak_ptr<LDAPClient>& weak) { return weak.expired(); });
            m_companions.push_back(companion);
            return companion;
        }
    }
    companion->disconnect();
    throw LDAPConnectionError(NOT_CONNECTED);
}

// The last result seen by the calling thread, not by the client as a whole. A thread that has made
// no request through this client gets success.
LdapResult LDAPClient::last_result() const {
    return last_result_slot(m_serial);
}

ServerInfo LDAPClient::server_info() const {
    std::lock_guard lock(m_info_mutex);
    // Returns a copy, because a reconnect may replace m_server as soon as the lock is released.
    return m_server;
}

QString LDAPClient::server_text() const {
    std::lock_guard lock(m_info_mutex);
    return m_server.uri;
}

EntryRecord LDAPClient::root_dse() const {
    std::lock_guard lock(m_info_mutex);
    return m_server.root_dse;
}

std::shared_ptr<const Schema> LDAPClient::schema() const {
    std::lock_guard lock(m_info_mutex);
    // The shared pointer keeps this schema alive for the caller even if a reconnect brings in a
    // new one.
    return m_server.schema;
}

// ---------------------------------------------------------------------------------------------
// Schema queries

QList<ObjectClassDefinition> LDAPClient::get_object_classes() const {
    try {
        // Held in a local for the whole query, so a reconnect in another thread cannot free the
        // schema halfway.
        const std::shared_ptr<const Schema> current = schema();
        return current ? current->object_classes() : QList<ObjectClassDefinition>();
    } catch (const std::exception& error) {
        qCCritical(lc_client).noquote()
            << QStringLiteral("Fehler beim Abrufen der Objektklassen: %1").arg(error_message(error));
        // Errors are logged and look to the caller like a server without schema: both give an
        // empty list.
        return {};
    }
}

QList<AttributeTypeDefinition> LDAPClient::get_attribute_types() const {
    try {
        const std::shared_ptr<const Schema> current = schema();
        return current ? current->attribute_types() : QList<AttributeTypeDefinition>();
    } catch (const std::exception& error) {
        qCCritical(lc_client).noquote()
            << QStringLiteral("Fehler beim Abrufen der Attributtypen: %1").arg(error_message(error));
        return {};
    }
}

// No value means that there is no schema, that the class is not in it, or that the lookup failed;
// only the last case is logged.
std::optional<ObjectClassInfo> LDAPClient::get_object_class_info(const QString& object_class_name) const {
    try {
        const std::shared_ptr<const Schema> current = schema();
        if (!current)
            return std::nullopt;
        // A plain pointer, used only while current holds the schema.
        const ObjectClassDefinition* definition = current->find_object_class(object_class_name);
        if (!definition)
            return std::nullopt;
        return current->object_class_info(*definition);
    } catch (const std::exception& error) {
        qCCritical(lc_client).noquote()
            << QStringLiteral("Fehler beim Abrufen der Objektklassen-Info für '%1': %2")
                   .arg(object_class_name, error_message(error));
        return std::nullopt;
    }
}

std::optional<AttributeTypeInfo> LDAPClient::get_attribute_type_info(const QString& attribute_name) const {
    try {
        const std::shared_ptr<const Schema> current = schema();
        if (!current)
            return std::nullopt;
        // Null for a name the schema does not list, which is an ordinary answer and not an error.
        const AttributeTypeDefinition* definition = current->find_attribute_type(attribute_name);
        if (!definition)
            return std::nullopt;
        return current->attribute_type_info(*definition);
    } catch (const std::exception& error) {
        qCCritical(lc_client).noquote()
            << QStringLiteral("Fehler beim Abrufen der Attribut-Info für '%1': %2")
                   .arg(attribute_name, error_message(error));
        return std::nullopt;
    }
}
