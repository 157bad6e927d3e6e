#include "ldap/read_failure.h"

#include "ldap/client.h"

#include <ldap.h>

QString read_failure_text(const std::exception& error) {
    const auto* ldap_error = dynamic_cast<const LDAPError*>(&error);
    if (!ldap_error)
        return QString::fromUtf8(error.what());
    const QString detail = ldap_error->message();
    switch (ldap_error->code) {
    case LDAP_SERVER_DOWN:
    case LDAP_CONNECT_ERROR:
        return QStringLiteral("Verbindung zum Server unterbrochen (%1)").arg(detail);
    case LDAP_TIMEOUT:
        return QStringLiteral("Zeitüberschreitung: %1").arg(detail);
    case LDAP_NO_SUCH_OBJECT:
        return QStringLiteral("Eintrag nicht gefunden (%1)").arg(detail);
    case LDAP_INSUFFICIENT_ACCESS:
        return QStringLiteral("Keine Leserechte (%1)").arg(detail);
    default:
        return detail;
    }
}
