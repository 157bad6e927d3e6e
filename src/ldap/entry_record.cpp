/*
 * Implements the value and attribute containers that carry entries, along with the names of change
 * operations. An AttributeMap is a vector in arrival order, searched from the front, whose items
 * point to names kept once by intern(). Lookups compare the text of names, while comparing two
 * maps compares the pointers, which is right only as long as every stored name came from intern().
 * What find(), find_ci() and grouped() hand out refers into the map and must not be used after it
 * changes.
 */
#include "ldap/entry_record.h"

#include <QHash>
#include <QMutex>
#include <QMutexLocker>

#include <algorithm>
#include <deque>

QString LdapValue::to_text() const {
    if (is_text())
        return text();
    if (is_bool())
        return boolean() ? QStringLiteral("TRUE") : QStringLiteral("FALSE");
    return QString::fromUtf8(bytes());
}

// The last return relies on the variant having just three alternatives; with a fourth, boolean()
// would throw for it. to_text() ends on bytes() in the same way.
QByteArray LdapValue::to_bytes() const {
    if (is_bytes())
        return bytes();
    if (is_text())
        return text().toUtf8();
    return boolean() ? QByteArrayLiteral("TRUE") : QByteArrayLiteral("FALSE");
}

const QString* AttributeMap::intern(const QString& name) {
    // Never freed: the names of a directory are few, and records anywhere may point at them.
    static QMutex mutex;
    static QHash<QString, const QString*> index;
    // A deque keeps its elements in place when one is added at the end, so pointers handed out
    // earlier stay valid. A vector would move them as it grows.
    static std::deque<QString> names;
    // Covers both lookup and insertion; otherwise two threads could each store the same name and
    // equal names would have different pointers.
    QMutexLocker lock(&mutex);
    if (const QString* known = index.value(name, nullptr))
        return known;
    const QString* kept = &names.emplace_back(name);
    index.insert(*kept, kept);
    return kept;
}

// Going through insert() means that a repeated name keeps its first position and takes the last
// values: {cn: a}, {sn: b}, {cn: c} gives cn=c, sn=b.
AttributeMap::AttributeMap(std::initializer_list<Entry> items) {
    for (const Entry& item : items)
        insert(item.first, item.second);
}

const LdapValues* AttributeMap::find(const QString& name) const {
    for (const StoredItem& item : m_items)
        if (*item.name == name)
            return &item.values;
    return nullptr;
}

// When several spellings of a name are present, the one stored first wins.
const LdapValues* AttributeMap::find_ci(const QString& name) const {
    for (const StoredItem& item : m_items)
        if (item.name->compare(name, Qt::CaseInsensitive) == 0)
            return &item.values;
    return nullptr;
}

LdapValues AttributeMap::value(const QString& name) const {
    const LdapValues* values = find(name);
    // A missing attribute and one stored without values both come out as an empty list; find()
    // tells them apart.
    return values ? *values : LdapValues{};
}

LdapValues AttributeMap::value_ci(const QString& name) const {
    const LdapValues* values = find_ci(name);
    return values ? *values : LdapValues{};
}

QStringList AttributeMap::texts(const QString& name) const {
    QStringList result;
    if (const LdapValues* values = find(name)) {
        result.reserve(values->size());
        for (const auto& v : *values)
            result.append(v.to_text());
    }
    return result;
}

QString AttributeMap::first_text(const QString& name) const {
    const LdapValues* values = find(name);
    return values && !values->isEmpty() ? values->first().to_text() : QString();
}

// Overwriting in place keeps the attribute's position. Where append() has stored a name twice,
// only the first item is changed.
void AttributeMap::insert(const QString& name, LdapValues values) {
    for (StoredItem& item : m_items) {
        if (*item.name == name) {
            item.values = std::move(values);
            return;
        }
    }
    append(name, std::move(values));
}

bool AttributeMap::remove(const QString& name) {
    for (auto it = m_items.begin(); it != m_items.end(); ++it) {
        if (*it->name == name) {
            m_items.erase(it);
            // Returning at once matters, as erase() makes the iterator invalid. A second item of
            // the same name, possible after append(), stays.
            return true;
        }
    }
    return false;
}

QHash<QString, QList<AttributeMap::Item>>
AttributeMap::grouped(const std::function<QString(const QString&)>& group_of) const {
    // Positions are sorted rather than items, because an Item holds references and cannot be
    // assigned, which sorting needs. group_of is called once per item.
    QHash<QString, QList<qsizetype>> positions;
    for (qsizetype position = 0; position < size(); ++position)
        positions[group_of(*m_items[size_t(position)].name)].append(position);
    QHash<QString, QList<Item>> groups;
    for (auto it = positions.begin(); it != positions.end(); ++it) {
        QList<qsizetype>& order = it.value();
        std::stable_sort(order.begin(), order.end(), [this](qsizetype a, qsizetype b) {
            return m_items[size_t(a)].name->toLower() < m_items[size_t(b)].name->toLower();
        });
        QList<Item>& items = groups[it.key()];
        // The grouped items refer to names and values inside this map rather than copying them.
        for (const qsizetype position : std::as_const(order))
            items.append(at(position));
    }
    return groups;
}

QStringList AttributeMap::keys() const {
    QStringList result;
    result.reserve(size());
    for (const StoredItem& item : m_items)
        result.append(*item.name);
    return result;
}

bool is_password_attribute(const QString& name) {
    static const QStringList names = {QStringLiteral("userPassword"), QStringLiteral("unicodePwd"),
                                      QStringLiteral("sambaNTPassword"), QStringLiteral("sambaLMPassword")};
    return names.contains(name, Qt::CaseInsensitive);
}

namespace {
struct OperationName {
    ChangeOperation operation;
    QLatin1StringView name;
};
// Serves both directions, name from operation and operation from name. A new operation needs a row
// here, or its name comes back empty and its text is not recognised.
constexpr OperationName OPERATION_NAMES[] = {{ChangeOperation::Add, QLatin1StringView("ADD")},
                                             {ChangeOperation::Replace, QLatin1StringView("REPLACE")},
                                             {ChangeOperation::Delete, QLatin1StringView("DELETE")},
                                             {ChangeOperation::Increment, QLatin1StringView("INCREMENT")}};
} // namespace

QString change_operation_name(ChangeOperation operation) {
    for (const OperationName& known : OPERATION_NAMES)
        if (known.operation == operation)
            return known.name;
    return {};
}

std::optional<ChangeOperation> parse_change_operation(QStringView name) {
    for (const OperationName& known : OPERATION_NAMES)
        if (name.compare(known.name, Qt::CaseInsensitive) == 0)
            return known.operation;
    return std::nullopt;
}
