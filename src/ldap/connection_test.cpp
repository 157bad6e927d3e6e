/*
 * Tries out LDAP connection settings step by step: open the transport, do a simple bind, read the
 * naming contexts, then look up the configured base DN. The steps share one handle, and both
 * searches come after the bind so that they run with the rights of the account being tested. A
 * refused bind and a missing base DN are returned as outcomes of their own; other failures travel
 * as QuorviaError and become an Error result in the outermost function.
 */
#include "ldap/connection_test.h"

#include "ldap/result.h"
#include "ldap/transport.h"

#include <algorithm>

#include <ldap.h>

namespace {

using ldap_transport::ConnectFailure;

// Ends the attempt with an error text; caught once in run_connection_test.
// "{result name} - {diagnostic}" for an error the server sent.
QString server_text(LDAP* ld, int rc) {
    const QString name = ldap_result_name(rc);
    if (name.startsWith(QLatin1String("unknown")))
        return ldap_transport::library_error(ld, rc);
    const QString diagnostic = ldap_transport::diagnostic_of(ld);
    return diagnostic.isEmpty() ? name : QStringLiteral("%1 - %2").arg(name, diagnostic);
}

QString no_answer(int seconds) {
    return QStringLiteral("Keine Antwort des Servers innerhalb von %1 Sekunden").arg(seconds);
}

// Closes the handle (and with it the socket) on every way out.
class Handle {
public:
    // The pointer is still null when opening the connection throws, hence the check.
    ~Handle() {
        if (ld)
            ldap_unbind_ext_s(ld, nullptr, nullptr);
    }
    LDAP* ld = nullptr;
};

// The root DSE's namingContexts; empty when the server hides them or does not answer in time
// (the test itself does not depend on them).
QStringList read_naming_contexts(LDAP* ld, int timeout_seconds) {
    // The LDAP C API takes attribute names as non-const char*, so the name sits in a writable
    // array; the list must end with a null pointer.
    char naming[] = "namingContexts";
    char* attributes[] = {naming, nullptr};
    timeval search_tv{timeout_seconds, 0};
    LDAPMessage* answer = nullptr;
    QStringList contexts;
    // An empty DN with base scope addresses the root DSE. The attribute is requested by name
    // because servers do not return operational attributes by default.
    const int rc = ldap_search_ext_s(ld, "", LDAP_SCOPE_BASE, "(objectClass=*)", attributes, 0, nullptr,
                                     nullptr, &search_tv, 1, &answer);
    if (rc == LDAP_SUCCESS && answer) {
        if (LDAPMessage* entry = ldap_first_entry(ld, answer)) {
            if (berval** values = ldap_get_values_len(ld, entry, naming)) {
                // The value array ends with a null pointer, but the values themselves are counted
                // bytes, so bv_len sets the length.
                for (berval** value = values; *value; ++value)
                    if ((*value)->bv_len > 0)
                        contexts.append(QString::fromUtf8((*value)->bv_val, qsizetype((*value)->bv_len)));
                ldap_value_free_len(values);
            }
        }
    }
    // A result message can exist even when the search returned an error, so freeing it does not
    // depend on rc.
    if (answer)
        ldap_msgfree(answer);
    return contexts;
}

ConnectionTestResult run(const ConnectionParams& params, int timeout_seconds) {
    const ldap_transport::Target target = ldap_transport::parse_target(params.server);
    ldap_transport::TlsOptions tls;
    // Without use_tls the certificate settings are ignored: verification stays on and no CA file
    // is passed.
    tls.verify = params.use_tls ? params.verify_cert : true;
    tls.ca_file = params.use_tls && tls.verify ? params.ca_cert_path.value_or(QString()) : QString();
    // ldap:// upgrades with StartTLS before the bind, the same way the real connection does, so
    // that the test and the connection agree.
    tls.start_tls = params.use_tls && target.scheme == QLatin1String("ldap");

    Handle handle;
    try {
        handle.ld = ldap_transport::open_handle(target, tls, std::chrono::seconds(timeout_seconds));
    } catch (const ConnectFailure& failure) {
        // This check depends on the wording of the transport's message: texts starting with
        // "CA-Zertifikat" pass through without the handshake prefix, so both places must change
        // together.
        if (failure.kind != ConnectFailure::Tls ||
            failure.message().startsWith(QLatin1String("CA-Zertifikat")))
            throw QuorviaError{failure.message()};
        throw QuorviaError{(tls.start_tls ? QStringLiteral("StartTLS mit %1:%2 fehlgeschlagen: %3")
                                          : QStringLiteral("TLS-Handshake mit %1:%2 fehlgeschlagen: %3"))
                               .arg(target.host)
                               .arg(target.port)
                               .arg(failure.message())};
    }
    LDAP* ld = handle.ld;

    try {
        ldap_transport::simple_bind(ld, params.username, params.password,
                                    std::chrono::seconds(timeout_seconds));
    } catch (const ConnectFailure& failure) {
        if (failure.kind == ConnectFailure::Authentication) {
            const QString name = ldap_result_name(failure.result_code);
            return {ConnectionTestResult::Outcome::BindRefused,
                    name.startsWith(QLatin1String("unknown")) ? QString() : name,
                    {},
                    {}};
        }
        if (failure.message().startsWith(QLatin1String("Keine Antwort")))
            throw QuorviaError{failure.message()};
        throw QuorviaError{QStringLiteral("Bind fehlgeschlagen: %1").arg(failure.message())};
    }

    // Read before the base DN check so that a BaseNotFound result can still carry the contexts the
    // server offers.
    const QStringList contexts = read_naming_contexts(ld, timeout_seconds);
    if (params.base_dn.isEmpty())
        return {ConnectionTestResult::Outcome::Ok, {}, {}, contexts};

    const QByteArray base = params.base_dn.toUtf8();
    // Only the existence of the entry matters, so no attributes are requested.
    char no_attributes[] = LDAP_NO_ATTRS;
    char* attributes[] = {no_attributes, nullptr};
    timeval search_tv{timeout_seconds, 0};
    LDAPMessage* answer = nullptr;
    const int rc = ldap_search_ext_s(ld, base.constData(), LDAP_SCOPE_BASE, "(objectClass=*)", attributes, 0,
                                     nullptr, nullptr, &search_tv, 1, &answer);
    const int entries = answer ? ldap_count_entries(ld, answer) : 0;
    if (answer)
        ldap_msgfree(answer);
    // Success without an entry also counts as not found.
    if (rc == LDAP_NO_SUCH_OBJECT || (rc == LDAP_SUCCESS && entries == 0))
        return {ConnectionTestResult::Outcome::BaseNotFound, {}, {}, contexts};
    if (rc == LDAP_SUCCESS)
        return {ConnectionTestResult::Outcome::Ok, {}, {}, contexts};
    if (rc == LDAP_TIMEOUT)
        throw QuorviaError{no_answer(timeout_seconds)};
    // Positive codes are LDAP results, negative ones come from the client library: insufficient
    // access (50) goes to server_text, server down (-1) to library_error.
    throw QuorviaError{QStringLiteral("Basis-DN nicht lesbar: %1")
                           .arg(rc > 0 ? server_text(ld, rc) : ldap_transport::library_error(ld, rc))};
}
} // namespace

// A limit of 0 or less becomes 1 second. Each step gets the full limit anew, so the whole test can
// take longer than timeout_seconds.
ConnectionTestResult run_connection_test(const ConnectionParams& params, int timeout_seconds) {
    try {
        return run(params, std::max(1, timeout_seconds));
    } catch (const QuorviaError& failure) {
        return {ConnectionTestResult::Outcome::Error, {}, failure.message(), {}};
    }
}
