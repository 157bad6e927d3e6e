#include "ldap/entry_record.h"

QString LdapValue::to_text() const {
    if (is_text())
        return text();
    if (is_bool())
        return boolean() ? QStringLiteral("TRUE") : QStringLiteral("FALSE");
    return QString::fromUtf8(bytes());
}

QByteArray LdapValue::to_bytes() const {
    if (is_bytes())
        return bytes();
    if (is_text())
        return text().toUtf8();
    return boolean() ? QByteArrayLiteral("TRUE") : QByteArrayLiteral("FALSE");
}

AttributeMap::AttributeMap(std::initializer_list<Item> items) {
    for (const auto& item : items)
        insert(item.first, item.second);
}

const LdapValues* AttributeMap::find(const QString& name) const {
    for (const auto& item : m_items)
        if (item.first == name)
            return &item.second;
    return nullptr;
}

const LdapValues* AttributeMap::find_ci(const QString& name) const {
    for (const auto& item : m_items)
        if (item.first.compare(name, Qt::CaseInsensitive) == 0)
            return &item.second;
    return nullptr;
}

LdapValues AttributeMap::value(const QString& name) const {
    const LdapValues* values = find(name);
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

void AttributeMap::insert(const QString& name, LdapValues values) {
    for (auto& item : m_items) {
        if (item.first == name) {
            item.second = std::move(values);
            return;
        }
    }
    m_items.emplace_back(name, std::move(values));
}

bool AttributeMap::remove(const QString& name) {
    for (auto it = m_items.begin(); it != m_items.end(); ++it) {
        if (it->first == name) {
            m_items.erase(it);
            return true;
        }
    }
    return false;
}

QStringList AttributeMap::keys() const {
    QStringList result;
    result.reserve(size());
    for (const auto& item : m_items)
        result.append(item.first);
    return result;
}

bool is_password_attribute(const QString& name) {
    static const QStringList names = {QStringLiteral("userPassword"), QStringLiteral("unicodePwd"),
                                      QStringLiteral("sambaNTPassword"), QStringLiteral("sambaLMPassword")};
    return names.contains(name, Qt::CaseInsensitive);
}
