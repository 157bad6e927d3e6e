/*
 * Sorts a failed read first by exception type and then, for an LDAPError, by result code, and
 * words each group in German.
 */
#include "ldap/read_failure.h"

#include "ldap/client.h"
#include "ldap/result.h"
#include "utils/error.h"

#include <ldap.h>

QString read_failure_text(const std::exception& error) {
    const auto* ldap_error = dynamic_cast<const LDAPError*>(&error);
    if (!ldap_error) {
        // Tested only for exceptions that are not an LDAPError, because these offer no result code
        // to go by.
        if (dynamic_cast<const LDAPConnectionError*>(&error))
            return QStringLiteral("Keine Verbindung zum Server: %1").arg(error_message(error));
        return error_message(error);
    }
    const QString detail = ldap_error->message();
    const int code = ldap_error->code;
    if (code == LDAP_INSUFFICIENT_ACCESS || code == LDAP_INAPPROPRIATE_AUTH ||
        code == LDAP_STRONG_AUTH_REQUIRED)
        return QStringLiteral("Keine Leserechte für diesen Bereich des Verzeichnisses (%1)").arg(detail);
    if (code == LDAP_NO_SUCH_OBJECT)
        return QStringLiteral("Die Suchbasis existiert nicht oder ist nicht lesbar (%1)").arg(detail);
    // LDAP_UNAVAILABLE is a result code sent by the server, yet it is worded like a lost
    // connection.
    if (is_transport_error(code) || code == LDAP_UNAVAILABLE)
        return QStringLiteral("Die Verbindung zum Server wurde unterbrochen (%1)").arg(detail);
    return detail;
}
