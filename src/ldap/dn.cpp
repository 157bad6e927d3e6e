/*
 * Takes DNs apart and escapes values for DNs and filters, on plain text and with no state kept
 * between calls. split_dn() is the base: comparable_dn() calls it again and again on the remaining
 * parent, and first_rdn_value() works on its first half. Values cut out of an RDN stay escaped
 * until unescape_rdn_value() resolves them. The cutting has to come first, because an unescaped
 * comma or plus sign inside a value would look like a separator.
 */
#include "ldap/dn.h"

#include <QByteArray>
#include <QStringList>

DnSplit split_dn(const QString& dn) {
    for (qsizetype i = 0; i < dn.size(); ++i) {
        const QChar c = dn.at(i);
        if (c == u'\\') {
            ++i; // the next character is escaped, whatever it is
        } else if (c == u',') {
            // The comma itself is dropped, but a space after it stays in the parent. "cn=a\,b,
            // dc=x" passes over the comma at index 5 and splits at index 7, into "cn=a\,b" and "
            // dc=x".
            return {dn.left(i), dn.mid(i + 1), true};
        }
    }
    return {dn, QString(), false};
}

QString comparable_dn(const QString& dn) {
    QStringList rdns;
    // Every round leaves a shorter rest, so the loop ends; an empty DN gives an empty text. "CN=A,
    // DC=X" becomes "cn=a,dc=x".
    for (QString rest = dn; !rest.isEmpty();) {
        const DnSplit split = split_dn(rest);
        rdns << split.first_rdn.trimmed().toLower();
        rest = split.parent_dn;
    }
    return rdns.join(QLatin1Char(','));
}

QString first_rdn_value(const QString& dn) {
    const QString rdn = first_rdn(dn);
    const qsizetype equals = rdn.indexOf(u'=');
    if (equals < 0)
        return dn;
    // The first value ends at the first "+" that is not escaped.
    qsizetype end = rdn.size();
    for (qsizetype i = equals + 1; i < rdn.size(); ++i) {
        if (rdn.at(i) == u'\\') {
            ++i;
        } else if (rdn.at(i) == u'+') {
            end = i;
            break;
        }
    }
    // For "cn=A+sn=B" equals is 2 and end is 4, so one character from index 3 is taken: "A".
    return unescape_rdn_value(rdn.mid(equals + 1, end - equals - 1));
}

QList<std::pair<QString, QString>> rdn_values(const QString& rdn) {
    QList<std::pair<QString, QString>> values;
    qsizetype start = 0;
    // i runs one past the last character so that the end of the text closes the last part just as
    // a "+" does. In "cn=A+sn=B" the parts close at 4 and at 9, the size.
    for (qsizetype i = 0; i <= rdn.size(); ++i) {
        if (i < rdn.size() && rdn.at(i) == u'\\') {
            ++i;
            continue;
        }
        if (i < rdn.size() && rdn.at(i) != u'+')
            continue;
        const QStringView part = QStringView(rdn).mid(start, i - start);
        start = i + 1;
        const qsizetype equals = part.indexOf(u'=');
        // A part without "=" or with nothing before it has no attribute type and is left out.
        if (equals > 0)
            values.append({part.left(equals).trimmed().toString(),
                           unescape_rdn_value(part.mid(equals + 1).toString())});
    }
    return values;
}

QString unescape_rdn_value(const QString& value) {
    if (!value.contains(u'\\'))
        return value;
    // Escaped bytes may form one UTF-8 character together, so the value is rebuilt as bytes.
    QByteArray bytes;
    const auto is_hex = [](QChar c) { return c.isDigit() || (c.toLower() >= u'a' && c.toLower() <= u'f'); };
    qsizetype i = 0;
    while (i < value.size()) {
        const qsizetype escape = value.indexOf(u'\\', i);
        const qsizetype run_end = escape < 0 ? value.size() : escape;
        bytes.append(QStringView(value).mid(i, run_end - i).toUtf8());
        if (escape < 0)
            break;
        if (escape + 1 >= value.size()) { // a lone "\" at the end stays as it is
            bytes.append('\\');
            break;
        }
        if (escape + 2 < value.size() && is_hex(value.at(escape + 1)) && is_hex(value.at(escape + 2))) {
            // Two hex digits stand for one byte, not one character: "\c3\a9" adds the bytes C3 and
            // A9, which only the final fromUtf8() joins into one letter.
            bytes.append(char(value.mid(escape + 1, 2).toInt(nullptr, 16)));
            i = escape + 3;
        } else {
            // "\" before a special character; a surrogate pair stays whole
            const qsizetype length = value.at(escape + 1).isHighSurrogate() ? 2 : 1;
            bytes.append(QStringView(value).mid(escape + 1, length).toUtf8());
            i = escape + 1 + length;
        }
    }
    return QString::fromUtf8(bytes);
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

// Filters take the hex form for special characters, unlike the backslash forms of a DN. One pass
// over the input means that the backslashes added here are not escaped again: "a*(b)" becomes
// "a\2a\28b\29".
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
