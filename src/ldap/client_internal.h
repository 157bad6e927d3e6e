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
    int size_limit = LDAP_NO_LIMIT;
    EntryView view = EntryView::Followed;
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

// Frees an LDAPMessage chain when it goes out of scope.
class MessageGuard {
public:
    MessageGuard() = default;
    ~MessageGuard() { reset(); }
    MessageGuard(const MessageGuard&) = delete;
    MessageGuard& operator=(const MessageGuard&) = delete;

    LDAPMessage* get() const { return m_message; }
    void reset(LDAPMessage* message = nullptr) {
        if (m_message)
            ldap_msgfree(m_message);
        m_message = message;
    }

private:
    LDAPMessage* m_message = nullptr;
};

// RFC 3296's ManageDsaIT: the server treats referral objects as ordinary entries (reads them,
// writes to them) instead of answering with a referral. Not critical, so a server without it
// carries out the request all the same.
LDAPControl* manage_dsa_it_control();

// The bytes of a DN for a request. A DN that would not reach the server exactly as given (a NUL
// character, which the C API would cut the DN at, or broken UTF-16) raises LDAPError
// invalidDNSyntax instead of naming another entry.
QByteArray dn_for_request(const QString& dn);

// A DN as the server sent it. Bytes that are not UTF-8 are written as RFC 4514 hex escapes
// ("\ff"), which name the same bytes when the DN is sent back.
QString decode_dn(const char* data, size_t size);

// Text exactly as sent: valid UTF-8 becomes text (a leading byte order mark included), anything
// else stays bytes.
LdapValue text_or_bytes(const char* data, size_t size);

} // namespace ldap_client_detail
