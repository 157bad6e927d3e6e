#include "ldap/read_failure.h"

#include "ldap/client.h"
#include "utils/error.h"

#include <ldap.h>

QString read_failure_text(const std::exception& error) {
    const auto* ldap_error = dynamic_cast<const LDAPError*>(&error);
    if (!ldap_error) {
        if (dynamic_cast<const LDAPConnectionError*>(&error))
            return QStringLiteral("Keine Verbindung zum Server: %1").arg(error_message(error));
        return error_message(error);
    }
    const QString detail = ldap_error->message();
    switch (ldap_error->code) {
    case LDAP_INSUFFICIENT_ACCESS:
    case LDAP_INAPPROPRIATE_AUTH:
    case LDAP_STRONG_AUTH_REQUIRED:
        return QStringLiteral("Keine Leserechte für diesen Bereich des Verzeichnisses (%1)").arg(detail);
    case LDAP_NO_SUCH_OBJECT:
        return QStringLiteral("Die Suchbasis existiert nicht oder ist nicht lesbar (%1)").arg(detail);
    case LDAP_SERVER_DOWN:
    case LDAP_CONNECT_ERROR:
    case LDAP_TIMEOUT:
    case LDAP_UNAVAILABLE:
        return QStringLiteral("Die Verbindung zum Server wurde unterbrochen (%1)").arg(detail);
    default:
        return detail;
    }
}
