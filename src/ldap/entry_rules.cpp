/*
 * Works out what to show or store for one directory entry from its DN and attribute map, keeping
 * no state between calls. display_name(), entry_kind() and membership_change() share one path:
 * object_classes() collects the class values, lower() folds their case, and a chain of tests
 * against literals picks the result. An entry can have several classes, so the order of the tests
 * decides which one wins. Missing attributes lead to a fallback, often the first RDN's value, not
 * to an error.
 */
#include "ldap/entry_rules.h"

#include "ldap/dn.h"

#include <QHash>

namespace entry_rules {

namespace {

// contains() on the result compares exactly, so the literals tested against it have to be in lower
// case.
QStringList lower(const QStringList& names) {
    QStringList result;
    result.reserve(names.size());
    for (const QString& name : names)
        result.append(name.toLower());
    return result;
}

// An attribute as the server spells it, else in any letter case.
QString first_value(const AttributeMap& attributes, const QString& name) {
    // find_ci() runs when the exact spelling is absent, not when it is there without values. Both
    // an absent attribute and one without values give an empty string.
    const LdapValues* values = attributes.find(name);
    if (!values)
        values = attributes.find_ci(name);
    return values && !values->isEmpty() ? values->first().to_text() : QString();
}

} // namespace

QStringList object_classes(const AttributeMap& attributes) {
    static const QString name = QStringLiteral("objectClass");
    const LdapValues* values = attributes.find(name);
    if (!values)
        values = attributes.find_ci(name);
    QStringList classes;
    if (values) {
        classes.reserve(values->size());
        for (const LdapValue& value : *values)
            classes.append(value.to_text());
    }
    return classes;
}

QString display_name(const QString& dn, const AttributeMap& attributes) {
    const QString rdn = first_rdn(dn);
    const qsizetype equals = rdn.indexOf(QLatin1Char('='));
    if (equals < 0)
        return dn;
    const QStringView rdn_attribute = QStringView(rdn).left(equals);
    QString text = first_rdn_value(dn);

    const QStringList classes = lower(object_classes(attributes));
    const auto has = [&classes](const char* name) { return classes.contains(QLatin1String(name)); };
    // entry_kind() also counts a plain person as a user; here such an entry gets no user icon and
    // its uid is not looked up.
    const bool user = has("inetorgperson") || has("posixaccount");
    const QString uid = user ? first_value(attributes, QStringLiteral("uid")) : QString();
    if (!uid.isEmpty()) {
        // For cn=John Doe with uid jdoe the tree shows jdoe, and the description is not looked at.
        text = uid;
    } else if (rdn_attribute.compare(QLatin1String("ou"), Qt::CaseInsensitive) == 0 ||
               rdn_attribute.compare(QLatin1String("dc"), Qt::CaseInsensitive) == 0) {
        // ou=people with the description Staff becomes "people (Staff)". arg() with two texts
        // fills both places in one pass, so a "%2" inside the first is left alone.
        const QString description = first_value(attributes, QStringLiteral("description"));
        if (!description.isEmpty())
            text = QStringLiteral("%1 (%2)").arg(text, description);
    }

    // From here the first matching class gives the icon: an entry that is both organization and
    // dcObject gets 🏢, because organization is tested first.
    if (has("organizationalunit"))
        return QStringLiteral("📁 ") + text;
    if (has("posixgroup") || has("groupofnames") || has("groupofuniquenames"))
        return QStringLiteral("👥 ") + text;
    if (user)
        return QStringLiteral("👤 ") + text;
    if (has("organization"))
        return QStringLiteral("🏢 ") + text;
    if (has("dcobject") || has("domain"))
        return QStringLiteral("🌐 ") + text;
    if (has("simplesecurityobject"))
        return QStringLiteral("🔑 ") + text;
    return text;
}

QString entry_kind(const AttributeMap& attributes, bool with_containers) {
    const QStringList classes = lower(object_classes(attributes));
    const auto has = [&classes](const char* name) { return classes.contains(QLatin1String(name)); };
    if (has("inetorgperson") || has("posixaccount") || has("person"))
        return QStringLiteral("user");
    if (has("groupofnames") || has("groupofuniquenames") || has("posixgroup"))
        return QStringLiteral("group");
    if (with_containers && has("organizationalunit"))
        return QStringLiteral("ou");
    if (with_containers && (has("dcobject") || has("domain")))
        return QStringLiteral("dc");
    return QStringLiteral("entry");
}

QString entry_name(const QString& dn, const AttributeMap& attributes) {
    // The list order is the priority, so a user with cn John Doe and uid jdoe is "John Doe" here
    // but "jdoe" behind the icon in display_name().
    for (const char* attribute : {"cn", "uid", "ou", "dc", "displayName"})
        if (const LdapValues* values = attributes.find(QString::fromLatin1(attribute));
            values && !values->isEmpty())
            return values->first().to_text();
    return first_rdn_value(dn);
}

MembershipChange membership_change(const AttributeMap& group_attributes, const QString& user_dn,
                                   const QString& user_uid) {
    const QStringList classes = lower(object_classes(group_attributes));
    // Tested first, so a posixGroup that is also a groupOfNames still gets memberUid.
    if (classes.contains(QLatin1String("posixgroup"))) {
        if (!user_uid.isEmpty())
            return {QStringLiteral("memberUid"), user_uid};
        // Takes the first RDN's value whatever its attribute, so for a user named by cn the caller
        // has to pass user_uid.
        return {QStringLiteral("memberUid"), first_rdn_value(user_dn)};
    }
    if (classes.contains(QLatin1String("groupofuniquenames")))
        return {QStringLiteral("uniqueMember"), user_dn};
    return {QStringLiteral("member"), user_dn};
}

QStringList naming_contexts(const EntryRecord& root_dse) {
    const AttributeMap& attributes = root_dse.attributes;
    const LdapValues* values = attributes.find(QStringLiteral("namingContexts"));
    if (!values)
        values = attributes.find_ci(QStringLiteral("namingContexts"));
    QStringList contexts;
    if (values)
        for (const LdapValue& value : *values)
            if (const QString text = value.to_text(); !text.isEmpty())
                contexts.append(text);
    return contexts;
}

QString gecos_text(const QString& name) {
    static const QHash<QChar, QString> GERMAN = {
        {QChar(u'ä'), QStringLiteral("ae")}, {QChar(u'ö'), QStringLiteral("oe")},
        {QChar(u'ü'), QStringLiteral("ue")}, {QChar(u'Ä'), QStringLiteral("Ae")},
        {QChar(u'Ö'), QStringLiteral("Oe")}, {QChar(u'Ü'), QStringLiteral("Ue")},
        {QChar(u'ß'), QStringLiteral("ss")},
    };
    QString text;
    for (const QChar c : name) {
        // The table goes first, since decomposition alone would turn ö into o: "Jörg Groß" gives
        // "Joerg Gross".
        if (const auto found = GERMAN.constFind(c); found != GERMAN.constEnd()) {
            text += *found;
            continue;
        }
        // "é" decomposes into "e" and a combining accent, which is dropped.
        for (const QChar part : QString(c).normalized(QString::NormalizationForm_KD))
            if (part.unicode() >= 0x20 && part.unicode() < 0x7f)
                text += part;
    }
    // Dropped characters can leave blanks side by side or at an end: "A – B" becomes "A B".
    return text.simplified();
}

} // namespace entry_rules
