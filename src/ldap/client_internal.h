#pragma once

// Pieces shared by the client's source files (client.cpp, client_read.cpp, client_write.cpp).

#include "ldap/client.h"

#include <QByteArray>
#include <QList>

#include <ldap.h>

#include <vector>

struct LDAPClient::SearchRequest {
    QString base_dn;
    QString filter;
    QString scope_name;
    int scope = LDAP_SCOPE_SUBTREE;
    QByteArray base_utf8;
    QByteArray filter_utf8;
    QList<QByteArray> attributes; // empty list with all_attributes false: the server's default

    // NULL-terminated attribute list for libldap; valid while the request lives.
    std::vector<char*> attribute_pointers() const {
        std::vector<char*> pointers;
        pointers.reserve(size_t(attributes.size()) + 1);
        for (const QByteArray& name : attributes)
            pointers.push_back(const_cast<char*>(name.constData()));
        pointers.push_back(nullptr);
        return pointers;
    }
};

namespace ldap_client_detail {

// Failures that mean the connection can no longer be trusted: sending or receiving failed, the
// server went away, or no answer came within the time-out.
inline bool is_transport_error(int code) {
    return code == LDAP_SERVER_DOWN || code == LDAP_TIMEOUT || code == LDAP_CONNECT_ERROR ||
           code == LDAP_DECODING_ERROR || code == LDAP_ENCODING_ERROR;
}

// The diagnostic message libldap keeps for the handle's last error (empty when none).
QString handle_diagnostic(::ldap* ld);

// Frees an LDAPMessage chain when it goes out of scope.
class MessageGuard {
public:
    explicit MessageGuard(LDAPMessage* message) : m_message(message) {}
    ~MessageGuard() {
        if (m_message)
            ldap_msgfree(m_message);
    }
    MessageGuard(const MessageGuard&) = delete;
    MessageGuard& operator=(const MessageGuard&) = delete;

private:
    LDAPMessage* m_message;
};

} // namespace ldap_client_detail
