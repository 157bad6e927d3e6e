/*
 * Reads a server's subschema entry with libldap's parser, copies the definitions into Qt types and
 * answers questions about them. Schema::parse fills the lists and the two lower-case name indexes
 * once and hands out a const object; the find functions return pointers into its lists, which
 * therefore must not outlive it. Value and input kinds follow one path: strip the options from the
 * attribute description, climb the supertypes to a syntax, then classify that syntax, with a fixed
 * list of names as fallback. The attributes allowed for an entry come from walking the
 * superclasses of its object classes.
 */
#include "ldap/schema.h"

#include <QSet>

#include <functional>

#include <ldap.h>
#include <ldap_schema.h>

namespace {

// A null pointer gives an empty text, which suits fields where absent and empty mean the same,
// such as an OID the parser was allowed to do without.
QString text(const char* s) {
    return QString::fromUtf8(s);
}

// Keeps an absent field apart from an empty one. effective_syntax depends on this: no value means
// that the supertype has to be asked.
std::optional<QString> optional_text(const char* s) {
    if (!s)
        return std::nullopt;
    return QString::fromUtf8(s);
}

// libldap ends its arrays with a null pointer and uses a null array for an absent list, which
// becomes an empty list here. The strings are deep copies, so the parsed structure can be freed
// afterwards.
QStringList text_list(char** list) {
    QStringList result;
    for (int i = 0; list && list[i]; ++i)
        result.append(QString::fromUtf8(list[i]));
    return result;
}

// True as soon as one value of the named extension reads TRUE, as in X-NOT-HUMAN-READABLE 'TRUE'.
// An extension that is present with another value, such as 'FALSE', does not count. Both
// comparisons ignore letter case.
bool has_true_extension(LDAPSchemaExtensionItem** extensions, const char* name) {
    for (int i = 0; extensions && extensions[i]; ++i) {
        const LDAPSchemaExtensionItem* item = extensions[i];
        if (item->lsei_name && qstricmp(item->lsei_name, name) == 0)
            for (int j = 0; item->lsei_values && item->lsei_values[j]; ++j)
                if (qstricmp(item->lsei_values[j], "TRUE") == 0)
                    return true;
    }
    return false;
}

// Schema names and OIDs are compared without regard to letter case (RFC 4512); where two
// definitions share a name, the first in schema order wins.
template <typename Definition>
void index_definition(QHash<QString, int>& index, const Definition& definition, int position) {
    QStringList keys = definition.names;
    if (!definition.oid.isEmpty())
        keys.append(definition.oid);
    for (const QString& key : std::as_const(keys))
        if (!index.contains(key.toLower()))
            index.insert(key.toLower(), position);
}

template <typename Definition>
const Definition* find_by_name(const QList<Definition>& list, const QHash<QString, int>& index,
                               const QString& name) {
    // The index must have been built for this very list, as its positions are used without a
    // further check. An unknown name gives a null pointer, so callers have to test the result.
    const auto it = index.constFind(name.toLower());
    return it == index.constEnd() ? nullptr : &list.at(*it);
}

// Adds the names not yet present (letter case ignored), keeping the first spelling.
void add_unique(QStringList& target, QSet<QString>& seen, const QStringList& names) {
    // The caller keeps `seen` next to `target` across several calls; it holds the lower-case forms
    // of what the list contains. After "cn", a later "CN" is dropped.
    for (const QString& name : names)
        if (!seen.contains(name.toLower())) {
            seen.insert(name.toLower());
            target.append(name);
        }
}

// An object class that states no kind is structural by RFC 4512, and the default branch gives the
// same answer for a value it does not know.
QString kind_name(int kind) {
    switch (kind) {
    case LDAP_SCHEMA_ABSTRACT:
        return QStringLiteral("ABSTRACT");
    case LDAP_SCHEMA_AUXILIARY:
        return QStringLiteral("AUXILIARY");
    default:
        return QStringLiteral("STRUCTURAL");
    }
}

} // namespace

namespace value_syntax {

// Expects a bare OID. A length bound in braces, as in "...121.1.40{128}", would not match;
// libldap's parser splits it off before the OID is stored.
bool is_binary(const QString& syntax_oid) {
    static const QSet<QString> binary = {
        QStringLiteral("1.3.6.1.4.1.1466.115.121.1.4"),   // Audio
        QStringLiteral("1.3.6.1.4.1.1466.115.121.1.5"),   // Binary
        QStringLiteral("1.3.6.1.4.1.1466.115.121.1.8"),   // Certificate
        QStringLiteral("1.3.6.1.4.1.1466.115.121.1.9"),   // Certificate List
        QStringLiteral("1.3.6.1.4.1.1466.115.121.1.10"),  // Certificate Pair
        QStringLiteral("1.3.6.1.4.1.1466.115.121.1.23"),  // G3 Fax
        QStringLiteral("1.3.6.1.4.1.1466.115.121.1.28"),  // JPEG
        QStringLiteral("1.3.6.1.4.1.1466.115.121.1.40"),  // Octet String
        QStringLiteral("1.3.6.1.4.1.1466.115.121.1.49"),  // Supported Algorithm
        QStringLiteral("1.3.6.1.4.1.4203.666.11.10.2.1"), // X.509 Attribute Certificate
        QStringLiteral("1.2.840.113549.1.8.1.1"),         // PKCS#8 PrivateKeyInfo
    };
    return binary.contains(syntax_oid);
}

// Recognises binary attributes by name where no syntax can be found. Entries of the set must be
// written in lower case, since the name is lowered before the lookup and a mixed-case entry would
// not be hit.
bool is_known_binary_attribute(const QString& name) {
    static const QSet<QString> names = {
        QStringLiteral("jpegphoto"),
        QStringLiteral("photo"),
        QStringLiteral("thumbnailphoto"),
        QStringLiteral("thumbnaillogo"),
        QStringLiteral("audio"),
        QStringLiteral("usercertificate"),
        QStringLiteral("cacertificate"),
        QStringLiteral("crosscertificatepair"),
        QStringLiteral("certificaterevocationlist"),
        QStringLiteral("authorityrevocationlist"),
        QStringLiteral("deltarevocationlist"),
        QStringLiteral("usersmimecertificate"),
        QStringLiteral("userpkcs12"),
        QStringLiteral("supportedalgorithms"),
        QStringLiteral("attributecertificateattribute"),
        QStringLiteral("objectguid"),
        QStringLiteral("objectsid"),
        QStringLiteral("sidhistory"),
        QStringLiteral("tokengroups"),
        QStringLiteral("ntsecuritydescriptor"),
        QStringLiteral("msexchmailboxguid"),
        QStringLiteral("msexchmailboxsecuritydescriptor"),
    };
    return names.contains(name.toLower());
}

} // namespace value_syntax

namespace {

// Splits an attribute description into its name and whether it carries the ";binary" option.
QString base_name(const QString& description, bool* binary_option) {
    // "userCertificate;binary" gives "userCertificate" and true, "cn;lang-de" gives "cn" and
    // false. The schema knows attributes without options, so a lookup with the full description
    // would fail.
    const qsizetype semicolon = description.indexOf(QLatin1Char(';'));
    if (semicolon < 0) {
        *binary_option = false;
        return description;
    }
    *binary_option = false;
    // Several options may follow one another in any order, so "userCertificate;lang-de;binary" has
    // to be split and searched instead of comparing the tail as a whole.
    const QStringList options = description.mid(semicolon + 1).split(QLatin1Char(';'));
    for (const QString& option : options)
        if (option.compare(QLatin1String("binary"), Qt::CaseInsensitive) == 0)
            *binary_option = true;
    return description.left(semicolon);
}

} // namespace

// Judges by the description alone, for use without a schema or for a type whose syntax is unknown.
// It answers Binary or Text but not Boolean, as a name does not reveal that.
ValueKind fallback_value_kind(const QString& attribute_description) {
    bool binary_option = false;
    const QString name = base_name(attribute_description, &binary_option);
    if (binary_option || value_syntax::is_known_binary_attribute(name))
        return ValueKind::Binary;
    return ValueKind::Text;
}

// A definition that cannot be parsed is noted in `errors`, if the caller passed a list, and
// skipped; the others are kept. The result is therefore not null even when the entry has no schema
// attributes, and lookups in it then find nothing.
std::shared_ptr<const Schema> Schema::parse(const EntryRecord& subschema, QStringList* errors) {
    auto schema = std::make_shared<Schema>();
    auto note = [errors](const QString& kind, const QString& value, int code) {
        // The schema value may contain percent signs of its own. Passing the three texts in one
        // arg() call keeps them from being taken for markers.
        if (errors)
            errors->append(QStringLiteral("%1 (%2): %3").arg(kind, text(ldap_scherr2str(code)), value));
    };
    // Makes the parser lenient, so that definitions departing from the strict grammar, for
    // instance without a numeric OID, are still accepted.
    const unsigned flags = LDAP_SCHEMA_ALLOW_ALL;

    if (const LdapValues* values = subschema.attributes.find_ci(QStringLiteral("ldapSyntaxes"))) {
        for (const LdapValue& value : *values) {
            // The bytes need a named variable: the parser reads through the raw pointer and may
            // set error_at to a place inside them, so they have to outlive the call.
            const QByteArray raw = value.to_bytes();
            int code = 0;
            const char* error_at = nullptr;
            LDAPSyntax* syntax = ldap_str2syntax(raw.constData(), &code, &error_at, flags);
            if (!syntax) {
                note(QStringLiteral("ldapSyntaxes"), value.to_text(), code);
                continue;
            }
            SyntaxDefinition definition;
            definition.oid = text(syntax->syn_oid);
            definition.description = optional_text(syntax->syn_desc);
            // Either extension marks the syntax as binary. value_kind uses this flag for syntaxes
            // missing from the fixed list in value_syntax::is_binary.
            definition.binary = has_true_extension(syntax->syn_extensions, "X-NOT-HUMAN-READABLE") ||
                                has_true_extension(syntax->syn_extensions, "X-BINARY-TRANSFER-REQUIRED");
            schema->m_syntaxes.append(std::move(definition));
            // The parsed structure belongs to this loop and is freed once its strings are copied.
            // The error branch above has nothing to free, because the parser returned null.
            ldap_syntax_free(syntax);
        }
    }
    if (const LdapValues* values = subschema.attributes.find_ci(QStringLiteral("matchingRules"))) {
        for (const LdapValue& value : *values) {
            const QByteArray raw = value.to_bytes();
            int code = 0;
            const char* error_at = nullptr;
            LDAPMatchingRule* rule = ldap_str2matchingrule(raw.constData(), &code, &error_at, flags);
            if (!rule) {
                note(QStringLiteral("matchingRules"), value.to_text(), code);
                continue;
            }
            MatchingRuleDefinition definition;
            definition.names = text_list(rule->mr_names);
            definition.oid = text(rule->mr_oid);
            definition.description = optional_text(rule->mr_desc);
            // Matching rules are stored in schema order without a name index, unlike attribute
            // types and object classes.
            definition.syntax = text(rule->mr_syntax_oid);
            definition.obsolete = rule->mr_obsolete != 0;
            schema->m_matching_rules.append(std::move(definition));
            ldap_matchingrule_free(rule);
        }
    }
    if (const LdapValues* values = subschema.attributes.find_ci(QStringLiteral("attributeTypes"))) {
        for (const LdapValue& value : *values) {
            const QByteArray raw = value.to_bytes();
            int code = 0;
            const char* error_at = nullptr;
            LDAPAttributeType* type = ldap_str2attributetype(raw.constData(), &code, &error_at, flags);
            if (!type) {
                note(QStringLiteral("attributeTypes"), value.to_text(), code);
                continue;
            }
            AttributeTypeDefinition definition;
            definition.names = text_list(type->at_names);
            definition.oid = text(type->at_oid);
            definition.description = optional_text(type->at_desc);
            // Stays without a value when the definition names no SYNTAX. An inherited syntax is
            // not filled in here, because the supertype may come later in the list;
            // effective_syntax resolves it on demand.
            definition.syntax = optional_text(type->at_syntax_oid);
            definition.single_value = type->at_single_value != 0;
            definition.no_user_modification = type->at_no_user_mod != 0;
            definition.collective = type->at_collective != 0;
            // Directory, distributed and DSA operation usages all count as operational. This is
            // independent of no_user_modification: usage and the right to modify are separate
            // parts of a definition.
            definition.operational = type->at_usage != LDAP_SCHEMA_USER_APPLICATIONS;
            definition.equality = optional_text(type->at_equality_oid);
            definition.ordering = optional_text(type->at_ordering_oid);
            definition.substr = optional_text(type->at_substr_oid);
            // An attribute type has at most one supertype, so this list holds one element or none,
            // and readers take first() after testing for empty.
            if (type->at_sup_oid)
                definition.superior.append(text(type->at_sup_oid));
            definition.obsolete = type->at_obsolete != 0;
            // Indexing has to come before the append: size() is still the position the definition
            // is about to take, and the move below empties the names that serve as keys.
            index_definition(schema->m_attribute_index, definition, int(schema->m_attribute_types.size()));
            schema->m_attribute_types.append(std::move(definition));
            ldap_attributetype_free(type);
        }
    }
    if (const LdapValues* values = subschema.attributes.find_ci(QStringLiteral("objectClasses"))) {
        for (const LdapValue& value : *values) {
            const QByteArray raw = value.to_bytes();
            int code = 0;
            const char* error_at = nullptr;
            LDAPObjectClass* oc = ldap_str2objectclass(raw.constData(), &code, &error_at, flags);
            if (!oc) {
                note(QStringLiteral("objectClasses"), value.to_text(), code);
                continue;
            }
            ObjectClassDefinition definition;
            definition.names = text_list(oc->oc_names);
            definition.oid = text(oc->oc_oid);
            definition.description = optional_text(oc->oc_desc);
            definition.kind = kind_name(oc->oc_kind);
            // Superclasses are kept as the server wrote them, by name or by OID, and looked up
            // when needed; a class may refer to one that is parsed later or is absent.
            definition.superior = text_list(oc->oc_sup_oids);
            definition.must_contain = text_list(oc->oc_at_oids_must);
            definition.may_contain = text_list(oc->oc_at_oids_may);
            definition.obsolete = oc->oc_obsolete != 0;
            // As with attribute types, the position is valid because the append follows directly.
            index_definition(schema->m_object_class_index, definition, int(schema->m_object_classes.size()));
            schema->m_object_classes.append(std::move(definition));
            ldap_objectclass_free(oc);
        }
    }
    return schema;
}

// Accepts a name or an OID in any letter case and gives null for an unknown class. The pointer
// stays valid as long as the schema does.
const ObjectClassDefinition* Schema::find_object_class(const QString& name) const {
    return find_by_name(m_object_classes, m_object_class_index, name);
}

const AttributeTypeDefinition* Schema::find_attribute_type(const QString& name) const {
    return find_by_name(m_attribute_types, m_attribute_index, name);
}

// A plain scan with an exact comparison. An OID that the server does not list under ldapSyntaxes
// gives null even if it is a standard one.
const SyntaxDefinition* Schema::find_syntax(const QString& oid) const {
    for (const SyntaxDefinition& definition : m_syntaxes)
        if (definition.oid == oid)
            return &definition;
    return nullptr;
}

// The must_attributes and may_attributes fields hold what the class itself declares, the all_
// fields also what it inherits. An attribute can be optional in one class and required in another
// and then stands in both all_ lists; allowed_attributes settles that.
ObjectClassInfo Schema::object_class_info(const ObjectClassDefinition& definition) const {
    ObjectClassInfo info;
    info.name = definition.name();
    info.oid = definition.oid;
    info.description = definition.description;
    info.kind = definition.kind.value_or(QStringLiteral("STRUCTURAL"));
    info.superior = definition.superior;
    info.must_attributes = definition.must_contain;
    info.may_attributes = definition.may_contain;
    info.obsolete = definition.obsolete;

    QSet<QString> seen_must;
    QSet<QString> seen_may;
    // Depth first over SUP, each class once: a class reached by a second path adds nothing new,
    // and visiting it again would make deep diamond-shaped hierarchies exponential (and a cyclic
    // schema endless).
    QSet<const ObjectClassDefinition*> visited{&definition};
    QSet<QString> listed;
    // A std::function is used because the lambda calls itself. Own attributes are added before
    // inherited ones. For inetOrgPerson the walk goes to organizationalPerson, person and top,
    // which is also the order of `superclasses`; sn and cn come from person and objectClass from
    // top into all_must_attributes.
    std::function<void(const ObjectClassDefinition&)> visit = [&](const ObjectClassDefinition& cls) {
        add_unique(info.all_must_attributes, seen_must, cls.must_contain);
        add_unique(info.all_may_attributes, seen_may, cls.may_contain);
        for (const QString& sup : cls.superior) {
            const ObjectClassDefinition* parent = find_object_class(sup);
            // A parent found in the schema is identified by OID and name, so two classes that
            // refer to it once by name and once by OID list it once, in the first spelling. An
            // unknown parent is still listed, by its text, but contributes no attributes.
            const QString key = parent ? parent->oid.toLower() + parent->name().toLower() : sup.toLower();
            if (!listed.contains(key)) {
                listed.insert(key);
                info.superclasses.append(sup);
            }
            // Being listed and being visited are tracked separately: an unknown superclass can be
            // listed but has no definition to descend into.
            if (parent && !visited.contains(parent)) {
                visited.insert(parent);
                visit(*parent);
            }
        }
    };
    visit(definition);
    return info;
}

AttributeTypeInfo Schema::attribute_type_info(const AttributeTypeDefinition& definition) const {
    AttributeTypeInfo info;
    info.name = definition.name();
    info.oid = definition.oid;
    info.description = definition.description;
    // Types like cn or sn name only their supertype; their syntax is the supertype's.
    info.syntax = definition.syntax;
    // The type's own syntax has priority; the chain is climbed only when it is absent.
    if (!info.syntax && !definition.superior.isEmpty())
        info.syntax = effective_syntax(definition.superior.first());
    // Remains "Unknown" when no syntax was found, when the server does not publish it, or when its
    // entry has no description.
    info.syntax_name = QStringLiteral("Unknown");
    if (info.syntax && !m_syntaxes.isEmpty())
        if (const SyntaxDefinition* syntax = find_syntax(*info.syntax); syntax && syntax->description)
            info.syntax_name = *syntax->description;
    info.single_value = definition.single_value;
    info.no_user_modification = definition.no_user_modification;
    info.collective = definition.collective;
    info.equality = definition.equality;
    info.ordering = definition.ordering;
    info.substring = definition.substr;
    if (!definition.superior.isEmpty())
        info.superior = definition.superior.first();
    info.obsolete = definition.obsolete;
    return info;
}

std::optional<QString> Schema::effective_syntax(const QString& attribute_name) const {
    // For sn, the first pass finds a definition without a syntax and moves on to its supertype
    // name; the second finds the syntax there. The result is empty if a type in the chain is
    // missing, if the chain ends without a syntax, or after 16 definitions.
    QString name = attribute_name.toLower();
    // SUP chains are short; the bound only protects against a cyclic schema.
    for (int depth = 0; depth < 16; ++depth) {
        const auto it = m_attribute_index.constFind(name);
        if (it == m_attribute_index.constEnd())
            return std::nullopt;
        const AttributeTypeDefinition& definition = m_attribute_types.at(*it);
        if (definition.syntax)
            return definition.syntax;
        if (definition.superior.isEmpty())
            return std::nullopt;
        name = definition.superior.first().toLower();
    }
    return std::nullopt;
}

// The tests run from the most specific evidence to the weakest: the option in the description, the
// syntax, and the attribute's name where no syntax is known. Whatever none of them marks is
// treated as text.
ValueKind Schema::value_kind(const QString& attribute_description) const {
    bool binary_option = false;
    const QString name = base_name(attribute_description, &binary_option);
    if (binary_option)
        return ValueKind::Binary;
    const std::optional<QString> syntax = effective_syntax(name);
    // Reached for attributes the schema does not define as well as for types whose supertypes lead
    // to no syntax.
    if (!syntax)
        return fallback_value_kind(name);
    if (*syntax == QLatin1String(value_syntax::BOOLEAN))
        return ValueKind::Boolean;
    if (value_syntax::is_binary(*syntax))
        return ValueKind::Binary;
    // Covers syntaxes outside the fixed list that the server itself flags as binary. A syntax it
    // does not publish cannot be recognised this way and ends up as text.
    if (const SyntaxDefinition* definition = find_syntax(*syntax); definition && definition->binary)
        return ValueKind::Binary;
    return ValueKind::Text;
}

// Refines value_kind for editing: binary and boolean are taken over as they are, and text is split
// further by syntax.
InputKind Schema::input_kind(const QString& attribute_description) const {
    switch (value_kind(attribute_description)) {
    case ValueKind::Binary:
        return InputKind::Binary;
    case ValueKind::Boolean:
        return InputKind::Boolean;
    case ValueKind::Text:
        break;
    }
    bool binary_option = false;
    // The syntax may be absent here, when the fallback by name answered Text. An empty optional
    // equals none of the constants below, so such an attribute gets the plain text input.
    const std::optional<QString> syntax = effective_syntax(base_name(attribute_description, &binary_option));
    if (syntax == QLatin1String(value_syntax::INTEGER))
        return InputKind::Integer;
    if (syntax == QLatin1String(value_syntax::GENERALIZED_TIME))
        return InputKind::GeneralizedTime;
    if (syntax == QLatin1String(value_syntax::DISTINGUISHED_NAME))
        return InputKind::DistinguishedName;
    return InputKind::Text;
}

// Merges the requirements of several object classes into one list, required attributes first. The
// order follows the classes given and, within one class, the walk in object_class_info.
QList<AllowedAttribute> Schema::allowed_attributes(const QStringList& object_classes) const {
    QStringList must;
    QStringList may;
    QSet<QString> seen_must;
    QSet<QString> seen_may;
    for (const QString& name : object_classes) {
        const ObjectClassDefinition* definition = find_object_class(name);
        // A class unknown to the schema adds nothing, so the list may be incomplete for an entry
        // that uses one.
        if (!definition)
            continue;
        const ObjectClassInfo info = object_class_info(*definition);
        add_unique(must, seen_must, info.all_must_attributes);
        add_unique(may, seen_may, info.all_may_attributes);
    }
    QList<AllowedAttribute> allowed;
    QSet<QString> listed;
    const auto add = [&](const QString& name, bool required) {
        const AttributeTypeDefinition* type = find_attribute_type(name);
        // Two classes may name the same attribute by different aliases, such as sn and surname.
        // Both are reduced to the name the definition gives, so it is listed once; a name without
        // a definition is kept as written.
        const QString primary = type ? type->name() : name;
        if (listed.contains(primary.toLower()))
            return;
        listed.insert(primary.toLower());
        allowed.append({primary, required});
    };
    // Required names have to go first: `add` ignores a name already listed, so an attribute that
    // one class requires and another merely allows stays required. In reverse order it would be
    // shown as optional.
    for (const QString& name : std::as_const(must))
        add(name, true);
    for (const QString& name : std::as_const(may))
        add(name, false);
    return allowed;
}

// An attribute unknown to the schema gives false, so false can also mean that nothing is known
// about it. Options such as ";binary" are removed before the lookup.
bool Schema::is_server_maintained(const QString& attribute_description) const {
    bool binary_option = false;
    const AttributeTypeDefinition* type =
        find_attribute_type(base_name(attribute_description, &binary_option));
    return type && type->no_user_modification;
}

// Reads the flag of the type itself, with no look at its supertype; unknown attributes count as
// user attributes.
bool Schema::is_operational(const QString& attribute_description) const {
    bool binary_option = false;
    const AttributeTypeDefinition* type =
        find_attribute_type(base_name(attribute_description, &binary_option));
    return type && type->operational;
}

// False for an unknown attribute, which is thereby treated as allowing several values.
bool Schema::is_single_valued(const QString& attribute_description) const {
    bool binary_option = false;
    const AttributeTypeDefinition* type =
        find_attribute_type(base_name(attribute_description, &binary_option));
    return type && type->single_value;
}

// Keeps the order and spelling of the entry. The names can go straight into
// Schema::allowed_attributes, whose lookup ignores letter case.
QStringList object_class_names(const AttributeMap& attributes) {
    QStringList names;
    for (const LdapValue& value : attributes.value_ci(QStringLiteral("objectClass")))
        names.append(value.to_text());
    return names;
}
