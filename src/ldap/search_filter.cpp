/*
 * Builds LDAP filter strings from form fields and assistant choices, and checks the syntax of a
 * filter text. The results nest: condition() makes one parenthesized term, add_condition() joins
 * it to the filter already in the field, and apply_logic() puts an operator around the whole. Only
 * values are escaped; attribute names and filter text typed by hand go in as they are. The checker
 * reads its text once from left to right, its methods sharing one position, and stops at the first
 * error.
 */
#include "ldap/search_filter.h"

#include "ldap/dn.h"

namespace search_filter {

namespace {
const QString ANY = QStringLiteral("(objectClass=*)");

// Looks at the first and last character only, so "(a=1)(b=2)" counts as wrapped; add_condition()
// then makes "(&(a=1)(b=2)(c=3))" of it.
bool is_wrapped(const QString& text) {
    return text.startsWith(u'(') && text.endsWith(u')');
}
QString wrapped(const QString& text) {
    return is_wrapped(text) ? text : u'(' + text + u')';
}
} // namespace

QString simple_filter(const SimpleForm& form) {
    QStringList conditions;
    const QString name = form.name.trimmed();
    if (!name.isEmpty()) {
        // Escaped before the wildcards are added, so a "*" typed by the user is searched for
        // literally. Name and value later go into one arg() call, which leaves a "%1" inside a
        // value alone.
        const QString value = escape_filter_value(name);
        // case_sensitive has an effect only together with exact. For "Ann" on cn the three forms
        // are "(cn=*Ann*)", "(cn:caseExactMatch:=Ann)" and "(cn=Ann)"; the last compares by the
        // attribute's own equality rule.
        if (!form.exact)
            conditions << QStringLiteral("(%1=*%2*)").arg(form.name_attribute, value);
        else if (form.case_sensitive)
            conditions << QStringLiteral("(%1:caseExactMatch:=%2)").arg(form.name_attribute, value);
        else
            conditions << QStringLiteral("(%1=%2)").arg(form.name_attribute, value);
    }
    const QString email = form.email.trimmed();
    if (!email.isEmpty()) {
        const QString value = escape_filter_value(email);
        conditions << (form.exact ? QStringLiteral("(mail=%1)") : QStringLiteral("(mail=*%1*)")).arg(value);
    }
    const QString object_class = form.object_class.trimmed();
    if (!object_class.isEmpty() && object_class != u"*")
        conditions << QStringLiteral("(objectClass=%1)").arg(escape_filter_value(object_class));
    if (conditions.isEmpty())
        return ANY;
    if (conditions.size() == 1)
        return conditions.first();
    return QStringLiteral("(&") + conditions.join(QString()) + u')';
}

QString field_filter(const QString& text) {
    const QString trimmed = text.trimmed();
    return trimmed.isEmpty() ? ANY : wrapped(trimmed);
}

// The labels stand in the order of the Operator enumerators; a change to one list needs the same
// change in the other.
QStringList operator_labels() {
    return {QStringLiteral("="),           QStringLiteral("≠"),         QStringLiteral("enthält"),
            QStringLiteral("beginnt mit"), QStringLiteral("endet mit"), QStringLiteral("ist vorhanden")};
}

QString condition(const QString& attribute, Operator op, const QString& value) {
    const QString v = escape_filter_value(value);
    switch (op) {
    case Operator::Equals:
        return QStringLiteral("(%1=%2)").arg(attribute, v);
    // The negation also matches entries that lack the attribute altogether, not just those with
    // another value.
    case Operator::NotEquals:
        return QStringLiteral("(!(%1=%2))").arg(attribute, v);
    case Operator::Contains:
        return QStringLiteral("(%1=*%2*)").arg(attribute, v);
    case Operator::BeginsWith:
        return QStringLiteral("(%1=%2*)").arg(attribute, v);
    case Operator::EndsWith:
        return QStringLiteral("(%1=*%2)").arg(attribute, v);
    case Operator::Present:
        break;
    }
    return QStringLiteral("(%1=*)").arg(attribute);
}

// `condition` must already be in parentheses, as condition() returns it. Each call nests one level
// deeper: "cn=a" plus "(sn=b)" gives "(&(cn=a)(sn=b))", and adding "(uid=c)" gives
// "(&(&(cn=a)(sn=b))(uid=c))".
QString add_condition(const QString& field_text, const QString& condition) {
    const QString current = field_text.trimmed();
    if (current.isEmpty())
        return condition;
    return QStringLiteral("(&") + wrapped(current) + condition + u')';
}

QString apply_logic(const QString& field_text, Logic logic) {
    const QString current = field_text.trimmed();
    const QString inner = current.isEmpty() ? QString() : wrapped(current);
    const QChar op = logic == Logic::And ? u'&' : logic == Logic::Or ? u'|' : u'!';
    return u'(' + QString(op) + inner + u')';
}

// --- syntax check ---

namespace {

// A recursive-descent reader of RFC 4515 filters, with a bound on the nesting.
class Checker {
public:
    explicit Checker(const QString& text) : m_text(text) {}

    std::optional<QString> run() {
        skip_spaces();
        if (at_end())
            return QStringLiteral("Der Filter ist leer");
        if (!filter(0))
            return m_error;
        skip_spaces();
        // Positions in messages count from 1. In "(cn=a))" the filter ends after six characters,
        // so the extra parenthesis is reported at position 7.
        if (!at_end())
            return QStringLiteral("Text nach dem Ende des Filters an Position %1: '%2'")
                .arg(m_pos + 1)
                .arg(m_text.mid(m_pos, 20));
        return std::nullopt;
    }

private:
    // filter() and filter_list() call each other, so the bound keeps a long run of "(" from
    // exhausting the call stack. The outermost filter is level 0.
    static constexpr int MAX_NESTING = 100;

    bool at_end() const { return m_pos >= m_text.size(); }
    // Past the end this is a null QChar, which equals none of the characters tested for, so
    // callers may compare without checking at_end() first.
    QChar peek() const { return at_end() ? QChar() : m_text[m_pos]; }
    void skip_spaces() {
        while (!at_end() && peek() == u' ')
            ++m_pos;
    }
    bool fail(const QString& reason) {
        m_error = reason;
        return false;
    }
    QString position() const { return QString::number(m_pos + 1); }

    bool filter(int nesting) {
        if (nesting > MAX_NESTING)
            return fail(QStringLiteral("Der Filter ist zu tief verschachtelt"));
        skip_spaces();
        if (peek() != u'(')
            return fail(at_end() ? QStringLiteral("Schließende Klammer fehlt")
                                 : QStringLiteral("'(' erwartet an Position %1").arg(position()));
        ++m_pos;
        skip_spaces();
        const QChar c = peek();
        bool ok;
        if (c == u'&' || c == u'|') {
            ++m_pos;
            ok = filter_list(nesting, false);
        } else if (c == u'!') {
            ++m_pos;
            ok = filter_list(nesting, true);
        } else {
            ok = item();
        }
        if (!ok)
            return false;
        skip_spaces();
        if (at_end())
            return fail(QStringLiteral("Schließende Klammer fehlt"));
        if (peek() != u')')
            return fail(QStringLiteral("')' erwartet an Position %1").arg(position()));
        ++m_pos;
        return true;
    }

    // "&" and "|" take any number of filters (none: absolute true/false), "!" exactly one.
    bool filter_list(int nesting, bool exactly_one) {
        int count = 0;
        for (;;) {
            skip_spaces();
            // Anything but "(" ends the list without an error here; filter() then insists on ")".
            // So "(&(a=1)x)" fails with "')' erwartet" at position 8.
            if (peek() != u'(')
                break;
            if (!filter(nesting + 1))
                return false;
            ++count;
        }
        if (exactly_one && count != 1)
            return fail(QStringLiteral("'!' verlangt genau eine Bedingung"));
        return true;
    }

    bool item() {
        const qsizetype start = m_pos;
        while (!at_end()) {
            const QChar c = peek();
            if (c == u'=' || c == u'~' || c == u'<' || c == u'>' || c == u'(' || c == u')')
                break;
            // A colon ends the description only as part of ":=", so "cn:caseExactMatch:=Ann" keeps
            // "cn:caseExactMatch" together.
            if (c == u':' && m_pos + 1 < m_text.size() && m_text[m_pos + 1] == u'=')
                break;
            ++m_pos;
        }
        const QString description = m_text.mid(start, m_pos - start).trimmed();
        if (at_end() || peek() == u'(' || peek() == u')')
            return fail(QStringLiteral("Bedingung ohne Vergleichsoperator: '%1'").arg(description));
        if (description.isEmpty())
            return fail(QStringLiteral("Attributname fehlt an Position %1").arg(start + 1));
        const QChar op = peek();
        if (op == u'=') {
            ++m_pos;
        } else if (m_pos + 1 < m_text.size() && m_text[m_pos + 1] == u'=') {
            m_pos += 2;
        } else {
            return fail(QStringLiteral("Ungültiger Vergleichsoperator an Position %1").arg(position()));
        }
        return value();
    }

    // Stops before the closing parenthesis, which filter() consumes; at the end of the text it
    // also succeeds and filter() reports the missing one. An empty value, as in "(cn=)", is
    // accepted.
    bool value() {
        while (!at_end()) {
            const QChar c = peek();
            if (c == u')')
                return true;
            if (c == u'(')
                return fail(QStringLiteral("Unmaskierte Klammer '(' im Wert an Position %1").arg(position()));
            if (c == u'\\') {
                const QString escape = m_text.mid(m_pos, 3);
                const bool hex = escape.size() == 3 && is_hex(escape[1]) && is_hex(escape[2]);
                if (!hex && !(escape.size() >= 2 && QStringLiteral("*()\\").contains(escape[1])))
                    return fail(QStringLiteral("Ungültige Escape-Sequenz '%1' an Position %2")
                                    .arg(escape, position()));
                m_pos += hex ? 3 : 2;
                continue;
            }
            ++m_pos;
        }
        return true;
    }

    static bool is_hex(QChar c) {
        return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F');
    }

    // A reference, not a copy: the text must outlive the checker, which holds in syntax_error()
    // because it builds and runs one in a single expression.
    const QString& m_text;
    qsizetype m_pos = 0;
    QString m_error;
};

} // namespace

std::optional<QString> syntax_error(const QString& filter) {
    return Checker(filter).run();
}

} // namespace search_filter
