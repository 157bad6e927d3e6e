#pragma once

// The outcome of a directory request and the names of the result codes the program acts on.

#include <QString>

// LDAP result codes (RFC 4511) and the client library's own (negative) that the program decides
// on. Anything else is shown by its name.
namespace ldap_code {
inline constexpr int SUCCESS = 0;
inline constexpr int TIME_LIMIT_EXCEEDED = 3;
inline constexpr int SIZE_LIMIT_EXCEEDED = 4;
inline constexpr int ADMIN_LIMIT_EXCEEDED = 11;
inline constexpr int NO_SUCH_ATTRIBUTE = 16;
inline constexpr int ATTRIBUTE_OR_VALUE_EXISTS = 20;
inline constexpr int NO_SUCH_OBJECT = 32;
inline constexpr int INVALID_DN_SYNTAX = 34;
inline constexpr int INVALID_CREDENTIALS = 49;
inline constexpr int INSUFFICIENT_ACCESS = 50;
inline constexpr int UNWILLING_TO_PERFORM = 53;
inline constexpr int NOT_ALLOWED_ON_NON_LEAF = 66;
inline constexpr int ENTRY_ALREADY_EXISTS = 68;
inline constexpr int OTHER = 80;
// found by the client library
inline constexpr int SERVER_DOWN = -1;
inline constexpr int TIMEOUT = -5;
inline constexpr int FILTER_ERROR = -7;
inline constexpr int USER_CANCELLED = -8;
// The program's own: a write went out and its answer was lost, and reading the entry back could
// not tell whether the server applied it.
inline constexpr int UNCONFIRMED = -1000;
// The program's own: a search ran past its deadline.
inline constexpr int SEARCH_DEADLINE = -1001;
} // namespace ldap_code

// The LDAP result name of a result code (RFC 4511 names; client-side codes get names of their own).
QString ldap_result_name(int code);

// Why the server refused a request, in German for the user ("Eintrag existiert bereits"), with
// the server's own diagnostic text after it when there is one; codes without German words of their
// own are named by their result name.
QString german_reason(int code, const QString& diagnostic = {});

// Failures that mean the connection can no longer be trusted: sending or receiving failed, the
// server went away, or no answer came within the time-out.
bool is_transport_error(int code);

// The outcome of one request: description = LDAP result name ("success", "noSuchObject",
// "sizeLimitExceeded"...), message = the server's diagnostic text (or the program's, in German).
struct LdapResult {
    int code = 0;
    QString description;
    QString message;
    QString matched_dn;

    bool ok() const { return code == ldap_code::SUCCESS; }
    // The answer was lost and the change may or may not have been applied.
    bool unconfirmed() const { return code == ldap_code::UNCONFIRMED; }
    // "{description}" or "{description} - {message}".
    QString text() const;
};
