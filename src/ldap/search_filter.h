#pragma once

// LDAP filters as the search dialog builds them: the simple form, the filter assistant's
// conditions and logic, and a syntax check that names what is wrong before anything is sent.
// Every value a user types is escaped by RFC 4515; a filter written by hand is used as written.

#include <QString>
#include <QStringList>

#include <optional>

namespace search_filter {

// The simple search form.
struct SimpleForm {
    QString name;
    QString name_attribute = QStringLiteral("cn");
    QString email;
    QString object_class; // empty or "*": any
    bool exact = false;
    bool case_sensitive = false;
};

// "(objectClass=*)" for an empty form, the one condition, or "(&...)" of all.
QString simple_filter(const SimpleForm& form);

// A filter field's text as a filter: trimmed, "(objectClass=*)" when empty, wrapped in one pair of
// parentheses unless it begins with "(" and ends with ")".
QString field_filter(const QString& text);

// The assistant's operators, in the order offered.
enum class Operator { Equals, NotEquals, Contains, BeginsWith, EndsWith, Present };
// "=", "≠", "enthält", "beginnt mit", "endet mit", "ist vorhanden".
QStringList operator_labels();

// One condition on attribute `attribute` (taken as typed) with the escaped value.
QString condition(const QString& attribute, Operator op, const QString& value);
// The field after adding a condition: the condition alone, or "(&F condition)".
QString add_condition(const QString& field_text, const QString& condition);

enum class Logic { And, Or, Not };
// "(&F)", "(|F)", "(!F)" of the whole field; "(&)", "(|)", "(!)" on an empty one.
QString apply_logic(const QString& field_text, Logic logic);

// What is wrong with a filter in the text form of RFC 4515 (in German), or no value when it is
// well formed. Lenient where the client library is: it never refuses what the library sends.
std::optional<QString> syntax_error(const QString& filter);

} // namespace search_filter
