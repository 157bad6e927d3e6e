#pragma once

// The plain records that travel between the directory client, the stores and the UI.

#include <QByteArray>
#include <QByteArrayView>
#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>

#include <functional>
#include <iterator>
#include <optional>
#include <span>
#include <utility>
#include <variant>
#include <vector>

// One attribute value: text (UTF-8, generalized times and numbers stay text), a boolean
// (Boolean syntax) or raw bytes (binary syntaxes and anything that is not valid UTF-8).
class LdapValue {
public:
    LdapValue() = default;
    LdapValue(QString text) : m_value(std::move(text)) {}
    LdapValue(const char* text) : m_value(QString::fromUtf8(text)) {}
    LdapValue(bool flag) : m_value(flag) {}
    LdapValue(QByteArray bytes) : m_value(std::move(bytes)) {}

    bool is_text() const { return std::holds_alternative<QString>(m_value); }
    bool is_bool() const { return std::holds_alternative<bool>(m_value); }
    bool is_bytes() const { return std::holds_alternative<QByteArray>(m_value); }

    const QString& text() const { return std::get<QString>(m_value); }
    bool boolean() const { return std::get<bool>(m_value); }
    const QByteArray& bytes() const { return std::get<QByteArray>(m_value); }

    // Text form: booleans as "TRUE"/"FALSE", bytes decoded as UTF-8 (lossy).
    QString to_text() const;
    // Wire form: what is sent to the server for this value.
    QByteArray to_bytes() const;

    bool operator==(const LdapValue& other) const = default;

private:
    std::variant<QString, bool, QByteArray> m_value;
};

using LdapValues = QList<LdapValue>;

// Attribute name -> values, keeping the order in which the server sent the attributes.
// Lookups are case-sensitive; value_ci() and contains_ci() ignore letter case.
//
// A directory of 100,000 entries holds millions of attributes but only a few dozen names: each
// name is kept once for the whole program, and a record holds a pointer to it. Iterating yields
// items that refer into the map (valid while the map is unchanged).
class AttributeMap {
    struct StoredItem;

public:
    struct Item {
        const QString& first; // the name
        const LdapValues& second;
    };
    // An item to build a map from.
    using Entry = std::pair<QString, LdapValues>;

    class const_iterator {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = Item;
        using difference_type = std::ptrdiff_t;
        using pointer = void;
        using reference = Item;

        const_iterator() = default;
        Item operator*() const;
        const_iterator& operator++() {
            ++m_at;
            return *this;
        }
        const_iterator operator++(int) {
            const_iterator before = *this;
            ++m_at;
            return before;
        }
        bool operator==(const const_iterator& other) const = default;

    private:
        friend class AttributeMap;
        explicit const_iterator(const StoredItem* at) : m_at(at) {}
        const StoredItem* m_at = nullptr;
    };

    // The program's one copy of an attribute name.
    static const QString* intern(const QString& name);

    AttributeMap() = default;
    AttributeMap(std::initializer_list<Entry> items);

    bool contains(const QString& name) const { return find(name) != nullptr; }
    bool contains_ci(const QString& name) const { return find_ci(name) != nullptr; }
    // Values of the attribute, or an empty list when it is missing.
    LdapValues value(const QString& name) const;
    LdapValues value_ci(const QString& name) const;
    const LdapValues* find(const QString& name) const;
    const LdapValues* find_ci(const QString& name) const;
    // Text forms of the values (empty list when missing).
    QStringList texts(const QString& name) const;
    // First value as text, or an empty text.
    QString first_text(const QString& name) const;

    // Replaces the values of an existing attribute in place, or appends a new one.
    void insert(const QString& name, LdapValues values);
    // Appends without looking for an existing name; for building a record from a server answer.
    void append(const QString& name, LdapValues values) { append(intern(name), std::move(values)); }
    // The same with a name that intern() gave (a decoder interns each name once per search).
    void append(const QString* interned_name, LdapValues values) {
        m_items.push_back(StoredItem{interned_name, std::move(values)});
    }
    bool remove(const QString& name);

    QStringList keys() const;
    // The items grouped by `group_of(name)`, each group in the order of the names ignoring letter
    // case (equal names in the map's order).
    QHash<QString, QList<Item>> grouped(const std::function<QString(const QString&)>& group_of) const;
    qsizetype size() const { return qsizetype(m_items.size()); }
    bool isEmpty() const { return m_items.empty(); }
    void reserve(qsizetype n) { m_items.reserve(size_t(n)); }
    Item at(qsizetype index) const {
        const StoredItem& item = m_items[size_t(index)];
        return Item{*item.name, item.values};
    }
    const_iterator begin() const { return const_iterator(m_items.data()); }
    const_iterator end() const { return const_iterator(m_items.data() + m_items.size()); }

    bool operator==(const AttributeMap& other) const = default;

private:
    struct StoredItem {
        const QString* name; // interned: equal names are the same pointer
        LdapValues values;
        bool operator==(const StoredItem& other) const = default;
    };
    std::vector<StoredItem> m_items;
};

inline AttributeMap::Item AttributeMap::const_iterator::operator*() const {
    return Item{*m_at->name, m_at->values};
}

struct EntryRecord {
    QString dn;
    AttributeMap attributes;
};

// How the values of an attribute arrive in an EntryRecord.
enum class ValueKind { Text, Boolean, Binary };

// One entry as the server sent it, for reads that need no EntryRecord (a result table, an export):
// handed out while the search runs and valid only during that call.
struct RawEntry {
    struct Attribute {
        const QString* name = nullptr; // as the server spelled it (AttributeMap::intern)
        ValueKind kind = ValueKind::Text;
        qsizetype first = 0; // its values are values[first, first + count)
        qsizetype count = 0;
    };
    QByteArrayView dn; // as sent (UTF-8, or bytes that are not)
    std::vector<Attribute> attributes;
    std::vector<QByteArrayView> values;

    // The DN as text; bytes that are not UTF-8 as RFC 4514 hex escapes, as in a record.
    QString dn_text() const;
    std::span<const QByteArrayView> values_of(const Attribute& attribute) const {
        return std::span<const QByteArrayView>(values).subspan(size_t(attribute.first),
                                                               size_t(attribute.count));
    }
};

// What one step of a modification does with the attribute's values.
enum class ChangeOperation { Add, Replace, Delete, Increment };

// "ADD", "REPLACE", "DELETE", "INCREMENT".
QString change_operation_name(ChangeOperation operation);
// The operation named in any letter case ("add", "Replace"...); nullopt for anything else.
std::optional<ChangeOperation> parse_change_operation(QStringView name);

// One step of a modification (Increment: by the value).
struct Change {
    ChangeOperation operation = ChangeOperation::Replace;
    QString attribute;
    LdapValues values;
};

struct ChangeSet {
    QString dn;
    QList<Change> changes;
};

struct ConnectionParams {
    QString server;
    QString username;
    QString password;
    QString base_dn;
    int timeout = 30;
    bool use_tls = false;
    bool verify_cert = true;
    std::optional<QString> ca_cert_path;
};

// Password attributes, whose values are never logged, audited or shown.
bool is_password_attribute(const QString& name);
