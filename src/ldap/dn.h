#pragma once

// DN handling used across the program: the split into first RDN and parent DN, and the
// escaping of user-typed values for DNs (RFC 4514) and filters (RFC 4515).

#include <QList>
#include <QString>

#include <utility>

struct DnSplit {
    QString first_rdn; // the whole DN when there is no parent
    QString parent_dn; // empty when there is no parent
    bool has_parent = false;
};

// Splits at the first comma that is not escaped by a backslash.
DnSplit split_dn(const QString& dn);
inline QString first_rdn(const QString& dn) {
    return split_dn(dn).first_rdn;
}
inline QString parent_dn(const QString& dn) {
    return split_dn(dn).parent_dn;
}

// The DN in a form in which two spellings of one entry are equal: RDNs trimmed, lower case.
QString comparable_dn(const QString& dn);

// The value of the DN's first RDN, unescaped (for a multi-valued RDN, the first value); the whole
// DN when its first RDN has no "=".
QString first_rdn_value(const QString& dn);
// The attribute types and unescaped values of an RDN ("cn=A+sn=B" gives {cn, A}, {sn, B}).
QList<std::pair<QString, QString>> rdn_values(const QString& rdn);
// RFC 4514 escapes resolved: "\," to ",", "\c3\a9" to "é".
QString unescape_rdn_value(const QString& value);

// RFC 4514: a value to be placed into a DN as an RDN value.
QString escape_rdn_value(const QString& value);
// RFC 4515: a value to be placed into a filter as an assertion value.
QString escape_filter_value(const QString& value);
