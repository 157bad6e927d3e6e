/*
 * Turns the numeric result code of a directory request into words, and into the decision whether
 * the connection has failed. Codes from the server, from libldap and from the program itself share
 * one int, so a single switch names them, and german_reason falls back on those names for codes
 * without German wording. LdapResult::text joins two fields that are already filled in and looks
 * nothing up. None of the functions keeps state, so they can be called in any order.
 */
#include "ldap/result.h"

#include <ldap.h>

// Server codes appear as numbers, libldap's own as its macros. As all labels sit in one switch, a
// newly added code that collides with an existing one does not compile.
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
    // compareFalse and compareTrue are the two regular answers to a compare request, not failures.
    // LdapResult::ok() tests for 0 alone and is false for both, so code that compares values has
    // to look at the code itself.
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
    // 118 to 121 belong to the Cancel operation, 122 to the assertion control and 123 to proxied
    // authorization, which are extensions to the core protocol.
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
    // The program's own codes start at -1000, far from libldap's small negative numbers, so the
    // two ranges stay apart.
    case ldap_code::UNCONFIRMED:
        return QStringLiteral("unconfirmed");
    case ldap_code::SEARCH_DEADLINE:
        return QStringLiteral("searchDeadline");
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
    // A code without a label keeps its number in the text: 9 becomes "unknown (9)" and can still
    // be looked up.
    default:
        return QStringLiteral("unknown (%1)").arg(code);
    }
}

// Answers such as busy (51) or timeLimitExceeded (3) do not count, because they arrived over a
// working connection; LDAP_TIMEOUT is the client's own wait running out. LDAP_FILTER_ERROR stays
// out too, since a malformed filter says nothing about the connection.
bool is_transport_error(int code) {
    return code == LDAP_SERVER_DOWN || code == LDAP_TIMEOUT || code == LDAP_CONNECT_ERROR ||
           code == LDAP_DECODING_ERROR || code == LDAP_ENCODING_ERROR;
}

QString LdapResult::text() const {
    // Both texts go into one arg() call, which replaces the markers in a single pass. With two
    // chained calls, a "%2" inside the first text would be taken for a marker.
    return message.isEmpty() ? description : QStringLiteral("%1 - %2").arg(description, message);
}

// The wording depends on the code alone; the diagnostic is appended unchanged apart from trimming,
// so it stays in whatever language the server uses.
QString german_reason(int code, const QString& diagnostic) {
    QString reason;
    switch (code) {
    case LDAP_NO_SUCH_ATTRIBUTE:
        reason = QStringLiteral("Attribut oder Wert nicht vorhanden");
        break;
    case LDAP_UNDEFINED_TYPE:
        reason = QStringLiteral("Unbekannter Attributtyp");
        break;
    case LDAP_CONSTRAINT_VIOLATION:
        reason = QStringLiteral("Einschränkung verletzt");
        break;
    case LDAP_TYPE_OR_VALUE_EXISTS:
        reason = QStringLiteral("Attribut oder Wert existiert bereits");
        break;
    case LDAP_INVALID_SYNTAX:
        reason = QStringLiteral("Ungültige Syntax eines Werts");
        break;
    case LDAP_NO_SUCH_OBJECT:
        reason = QStringLiteral("Eintrag oder übergeordneter Eintrag existiert nicht");
        break;
    case LDAP_INVALID_DN_SYNTAX:
        reason = QStringLiteral("Ungültiger DN");
        break;
    case LDAP_INVALID_CREDENTIALS:
        reason = QStringLiteral("Anmeldung fehlgeschlagen (falsche Anmeldedaten)");
        break;
    case LDAP_INSUFFICIENT_ACCESS:
        reason = QStringLiteral("Keine ausreichenden Zugriffsrechte");
        break;
    case LDAP_UNWILLING_TO_PERFORM:
        reason = QStringLiteral("Der Server verweigert die Ausführung");
        break;
    case LDAP_NAMING_VIOLATION:
        reason = QStringLiteral("Verstoß gegen die Namensregeln");
        break;
    case LDAP_OBJECT_CLASS_VIOLATION:
        reason = QStringLiteral("Verstoß gegen die Objektklassen (Pflichtattribut fehlt oder Attribut nicht erlaubt)");
        break;
    case LDAP_NOT_ALLOWED_ON_NONLEAF:
        reason = QStringLiteral("Eintrag hat Untereinträge");
        break;
    case LDAP_ALREADY_EXISTS:
        reason = QStringLiteral("Eintrag existiert bereits");
        break;
    case LDAP_SERVER_DOWN:
        reason = QStringLiteral("Server nicht erreichbar");
        break;
    case LDAP_TIMEOUT:
        reason = QStringLiteral("Zeitüberschreitung");
        break;
    // Codes without a German sentence show their result name, for example "busy" for 51 or
    // "unconfirmed" for the program's -1000, so the reason is not left empty.
    default:
        reason = ldap_result_name(code);
        break;
    }
    // Trimming comes before the test for empty, so a diagnostic of nothing but blanks or a line
    // break adds no empty brackets. For code 68 with the text "x" the result is "Eintrag existiert
    // bereits (x)".
    const QString detail = diagnostic.trimmed();
    return detail.isEmpty() ? reason : QStringLiteral("%1 (%2)").arg(reason, detail);
}
