#include "ldap/dn.h"

DnSplit split_dn(const QString& dn) {
    for (qsizetype i = 0; i < dn.size(); ++i) {
        const QChar c = dn.at(i);
        if (c == u'\\') {
            ++i; // the next character is escaped, whatever it is
        } else if (c == u',') {
            return {dn.left(i), dn.mid(i + 1), true};
        }
    }
    return {dn, QString(), false};
}

QString escape_rdn_value(const QString& value) {
    QString out;
    out.reserve(value.size() + 8);
    for (qsizetype i = 0; i < value.size(); ++i) {
        const QChar c = value.at(i);
        switch (c.unicode()) {
        case u'"':
        case u'+':
        case u',':
        case u';':
        case u'<':
        case u'>':
        case u'\\':
            out += u'\\';
            out += c;
            break;
        case 0:
            out += QStringLiteral("\\00");
            break;
        default:
            if ((i == 0 && (c == u' ' || c == u'#')) || (i == value.size() - 1 && c == u' '))
                out += u'\\';
            out += c;
        }
    }
    return out;
}

QString escape_filter_value(const QString& value) {
    QString out;
    out.reserve(value.size() + 8);
    for (const QChar c : value) {
        switch (c.unicode()) {
        case u'*':
            out += QStringLiteral("\\2a");
            break;
        case u'(':
            out += QStringLiteral("\\28");
            break;
        case u')':
            out += QStringLiteral("\\29");
            break;
        case u'\\':
            out += QStringLiteral("\\5c");
            break;
        case 0:
            out += QStringLiteral("\\00");
            break;
        default:
            out += c;
        }
    }
    return out;
}
