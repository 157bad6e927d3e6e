#pragma once

// The server schema as published by the subschema subentry (RFC 4512), parsed with libldap's own
// schema parser, and the lookups built on it: object classes with inherited attributes,
// attribute types with their syntax names, and how the values of an attribute are to be read.

#include "ldap/entry_record.h"

#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>

struct ObjectClassDefinition {
    QStringList names; // the first is the primary name
    QString oid;
    std::optional<QString> description;
    std::optional<QString> kind; // "STRUCTURAL", "AUXILIARY", "ABSTRACT"
    QStringList superior;
    QStringList must_contain;
    QStringList may_contain;
    bool obsolete = false;

    QString name() const { return names.isEmpty() ? oid : names.first(); }
};

struct AttributeTypeDefinition {
    QStringList names;
    QString oid;
    std::optional<QString> description;
    std::optional<QString> syntax; // syntax OID, without a length bound
    bool single_value = false;
    bool no_user_modification = false;
    bool collective = false;
    // USAGE other than userApplications (directoryOperation, distributedOperation, dSAOperation).
    bool operational = false;
    std::optional<QString> equality;
    std::optional<QString> ordering;
    std::optional<QString> substr;
    QStringList superior; // at most one name
    bool obsolete = false;

    QString name() const { return names.isEmpty() ? oid : names.first(); }
};

struct SyntaxDefinition {
    QString oid;
    std::optional<QString> description;
    // Marked X-NOT-HUMAN-READABLE or X-BINARY-TRANSFER-REQUIRED by the server.
    bool binary = false;
};

struct MatchingRuleDefinition {
    QStringList names;
    QString oid;
    std::optional<QString> description;
    QString syntax;
    bool obsolete = false;
};

// Details of one object class, its own and its inherited attributes.
struct ObjectClassInfo {
    QString name;
    QString oid;
    std::optional<QString> description;
    QString kind; // "STRUCTURAL" when the definition names no kind
    QStringList superior;
    QStringList must_attributes;
    QStringList may_attributes;
    QStringList all_must_attributes; // own and inherited, each once
    QStringList all_may_attributes;
    QStringList superclasses; // all ancestors, depth first, each once
    bool obsolete = false;
};

struct AttributeTypeInfo {
    QString name;
    QString oid;
    std::optional<QString> description;
    std::optional<QString> syntax; // own or, without one, the supertype's syntax OID
    QString syntax_name;           // the syntax description, or "Unknown"
    bool single_value = false;
    bool no_user_modification = false;
    bool collective = false;
    std::optional<QString> equality;
    std::optional<QString> ordering;
    std::optional<QString> substring;
    std::optional<QString> superior;
    bool obsolete = false;
};

namespace value_syntax {
inline constexpr const char* BOOLEAN = "1.3.6.1.4.1.1466.115.121.1.7";
inline constexpr const char* DISTINGUISHED_NAME = "1.3.6.1.4.1.1466.115.121.1.12";
inline constexpr const char* GENERALIZED_TIME = "1.3.6.1.4.1.1466.115.121.1.24";
inline constexpr const char* INTEGER = "1.3.6.1.4.1.1466.115.121.1.27";
// Syntaxes whose values are raw bytes rather than text.
bool is_binary(const QString& syntax_oid);
// Attribute names that hold binary data on common servers, for a server whose schema is unreadable.
bool is_known_binary_attribute(const QString& name);
} // namespace value_syntax

// How a value of an attribute is entered: typed text, a file, a choice of TRUE/FALSE, a whole
// number, a point in time, or the DN of another entry.
enum class InputKind { Text, Binary, Boolean, Integer, GeneralizedTime, DistinguishedName };

// An attribute that the object classes of an entry allow, MUST or MAY.
struct AllowedAttribute {
    QString name; // the primary name
    bool required = false;
};

class Schema {
public:
    // Parses the definitions of a subschema subentry read with the attributes objectClasses,
    // attributeTypes, ldapSyntaxes and matchingRules. Definitions that do not parse are left out
    // and named in `errors`.
    static std::shared_ptr<const Schema> parse(const EntryRecord& subschema, QStringList* errors = nullptr);

    const QList<ObjectClassDefinition>& object_classes() const { return m_object_classes; }
    const QList<AttributeTypeDefinition>& attribute_types() const { return m_attribute_types; }
    const QList<SyntaxDefinition>& syntaxes() const { return m_syntaxes; }
    const QList<MatchingRuleDefinition>& matching_rules() const { return m_matching_rules; }

    // By name or OID in any letter case (first match in schema order).
    const ObjectClassDefinition* find_object_class(const QString& name) const;
    const AttributeTypeDefinition* find_attribute_type(const QString& name) const;
    const SyntaxDefinition* find_syntax(const QString& oid) const;

    ObjectClassInfo object_class_info(const ObjectClassDefinition& definition) const;
    AttributeTypeInfo attribute_type_info(const AttributeTypeDefinition& definition) const;

    // The syntax OID of an attribute (name or OID, any letter case), following SUP when the
    // definition names no syntax of its own.
    std::optional<QString> effective_syntax(const QString& attribute_name) const;
    // Kind of an attribute description's values; options such as ";binary" make it binary.
    ValueKind value_kind(const QString& attribute_description) const;
    // How a value of the attribute is entered; Text for a name the schema does not know.
    InputKind input_kind(const QString& attribute_description) const;

    // The MUST and MAY attributes of the object classes and of all their superclasses, each once
    // under its primary name: MUST before MAY, each in the order the classes name them. Names of
    // classes the schema does not know add nothing.
    QList<AllowedAttribute> allowed_attributes(const QStringList& object_classes) const;
    // Kept by the server alone, NO-USER-MODIFICATION (entryDN, pwdChangedTime); false for a name
    // the schema does not know. Other operational attributes (pwdPolicySubentry) are the
    // administrator's to set.
    bool is_server_maintained(const QString& attribute_description) const;
    // A USAGE other than userApplications: not governed by the entry's object classes.
    bool is_operational(const QString& attribute_description) const;
    // SINGLE-VALUE; false for a name the schema does not know.
    bool is_single_valued(const QString& attribute_description) const;

private:
    QList<ObjectClassDefinition> m_object_classes;
    QList<AttributeTypeDefinition> m_attribute_types;
    QList<SyntaxDefinition> m_syntaxes;
    QList<MatchingRuleDefinition> m_matching_rules;
    // lower-cased name or OID -> index into m_object_classes / m_attribute_types
    QHash<QString, int> m_object_class_index;
    QHash<QString, int> m_attribute_index;
};

// The values of an entry's objectClass attribute (the name in any letter case) as text.
QStringList object_class_names(const AttributeMap& attributes);

// Kind of an attribute description's values when there is no schema (or it does not know the name).
ValueKind fallback_value_kind(const QString& attribute_description);
