// The writes of LDAPClient: add, modify, delete, rename and move, each reported to the audit log.

#include "ldap/client.h"

#include "ldap/audit_sink.h"
#include "ldap/client_internal.h"
#include "ldap/dn.h"
#include "ldap/transport.h"

#include <QLoggingCategory>
#include <QMutexLocker>
#include <QStringEncoder>

namespace {
Q_LOGGING_CATEGORY(lc, "ldap.client")
}

using namespace ldap_client_detail;

namespace {

const QString PASSWORD_MASK = QStringLiteral("***");

// Byte strings (photos, certificates) would bloat the JSON audit file; they are recorded as a
// short marker with their size instead.
QString audit_text(const LdapValue& value) {
    if (value.is_bytes())
        return QStringLiteral("<Binärdaten: %1 Bytes>").arg(value.bytes().size());
    return value.to_text();
}

using Json = nlohmann::ordered_json;

Json audit_json(const LdapValue& value) {
    return Json(audit_text(value).toStdString());
}

// "['first', 'second']", or empty text without values.
QString values_as_list_text(const LdapValues& values) {
    if (values.isEmpty())
        return {};
    QStringList quoted;
    quoted.reserve(values.size());
    for (const LdapValue& value : values)
        quoted.append(QLatin1Char('\'') + audit_text(value) + QLatin1Char('\''));
    return QLatin1Char('[') + quoted.join(QStringLiteral(", ")) + QLatin1Char(']');
}

// Builds the LDAPMod array handed to libldap (LDAP_MOD_BVALUES). Names and values are written
// once, in their wire form, into one buffer; the array is laid over it when the request goes out.
class ModList {
public:
    void add(int op, const QString& attribute, const LdapValues& values) {
        m_mods.push_back({op, _append(attribute, true), m_values.size(), size_t(values.size())});
        for (const LdapValue& value : values) {
            if (value.is_bytes())
                m_values.push_back(_append(value.bytes()));
            else if (value.is_text())
                m_values.push_back(_append(value.text(), false));
            else
                m_values.push_back(_append(value.to_bytes()));
        }
    }

    LDAPMod** array() {
        m_bervals.clear();
        m_value_pointers.clear();
        m_ldap_mods.clear();
        m_array.clear();
        m_bervals.reserve(m_values.size());
        m_value_pointers.reserve(m_values.size() + m_mods.size());
        m_ldap_mods.reserve(m_mods.size());
        m_array.reserve(m_mods.size() + 1);
        char* const base = m_bytes.data();
        for (const Span& value : m_values)
            m_bervals.push_back(berval{ber_len_t(value.size), base + value.offset});
        for (const Mod& mod : m_mods) {
            LDAPMod& ldap_mod = m_ldap_mods.emplace_back();
            ldap_mod.mod_op = mod.op | LDAP_MOD_BVALUES;
            ldap_mod.mod_type = base + mod.name.offset;
            ldap_mod.mod_bvalues = m_value_pointers.data() + m_value_pointers.size();
            for (size_t i = 0; i < mod.value_count; ++i)
                m_value_pointers.push_back(&m_bervals[mod.first_value + i]);
            m_value_pointers.push_back(nullptr);
            m_array.push_back(&ldap_mod);
        }
        m_array.push_back(nullptr);
        return m_array.data();
    }

    bool empty() const { return m_mods.empty(); }

private:
    struct Span {
        qsizetype offset = 0;
        qsizetype size = 0;
    };
    struct Mod {
        int op = 0;
        Span name; // NUL-terminated
        size_t first_value = 0;
        size_t value_count = 0;
    };

    Span _append(QByteArrayView bytes) {
        const Span span{m_bytes.size(), bytes.size()};
        m_bytes.append(bytes);
        return span;
    }
    Span _append(const QString& text, bool terminated) {
        const qsizetype offset = m_bytes.size();
        QStringEncoder encoder(QStringConverter::Utf8, QStringConverter::Flag::Stateless);
        m_bytes.resize(offset + encoder.requiredSpace(text.size()) + 1);
        char* const end = encoder.appendToBuffer(m_bytes.data() + offset, text);
        const qsizetype size = end - (m_bytes.constData() + offset);
        m_bytes.resize(offset + size + (terminated ? 1 : 0));
        if (terminated)
            m_bytes[offset + size] = '\0';
        return {offset, size};
    }

    QByteArray m_bytes;
    std::vector<Mod> m_mods;
    std::vector<Span> m_values;
    // Laid over m_bytes by array().
    std::vector<berval> m_bervals;
    std::vector<berval*> m_value_pointers;
    std::vector<LDAPMod> m_ldap_mods;
    std::vector<LDAPMod*> m_array;
};

} // namespace

// ---------------------------------------------------------------------------------------------
// Raw requests

LdapResult LDAPClient::_send_add(const QString& dn, const AttributeMap& attributes) {
    QMutexLocker lock(&m_mutex);
    _require_handle();
    const QByteArray target = dn_for_request(dn);
    ModList mods;
    for (const auto& [name, values] : attributes)
        mods.add(LDAP_MOD_ADD, name, values);
    int msgid = 0;
    const int rc = ldap_add_ext(m_ld, target.constData(), mods.array(), nullptr, nullptr, &msgid);
    if (rc != LDAP_SUCCESS)
        _fail(rc, ldap_transport::diagnostic_of(m_ld));
    return _wait_result(msgid, LDAP_RES_ADD);
}

LdapResult LDAPClient::_send_modify(const ChangeSet& change_set) {
    QMutexLocker lock(&m_mutex);
    _require_handle();
    const QByteArray target = dn_for_request(change_set.dn);
    // Per attribute, in the order of first appearance, that attribute's changes in list order.
    QStringList order;
    for (const Change& change : change_set.changes)
        if (!order.contains(change.attribute))
            order.append(change.attribute);
    ModList mods;
    for (const QString& attribute : std::as_const(order)) {
        for (const Change& change : change_set.changes) {
            if (change.attribute != attribute)
                continue;
            if (change.operation == QLatin1String("ADD"))
                mods.add(LDAP_MOD_ADD, attribute, change.values);
            else if (change.operation == QLatin1String("REPLACE"))
                mods.add(LDAP_MOD_REPLACE, attribute, change.values);
            else if (change.operation == QLatin1String("DELETE"))
                mods.add(LDAP_MOD_DELETE, attribute, change.values);
            else if (change.operation == QLatin1String("INCREMENT"))
                mods.add(LDAP_MOD_INCREMENT, attribute, change.values);
        }
    }
    int msgid = 0;
    const int rc = ldap_modify_ext(m_ld, target.constData(), mods.array(), nullptr, nullptr, &msgid);
    if (rc != LDAP_SUCCESS)
        _fail(rc, ldap_transport::diagnostic_of(m_ld));
    return _wait_result(msgid, LDAP_RES_MODIFY);
}

LdapResult LDAPClient::_send_delete(const QString& dn) {
    QMutexLocker lock(&m_mutex);
    _require_handle();
    const QByteArray target = dn_for_request(dn);
    int msgid = 0;
    const int rc = ldap_delete_ext(m_ld, target.constData(), nullptr, nullptr, &msgid);
    if (rc != LDAP_SUCCESS)
        _fail(rc, ldap_transport::diagnostic_of(m_ld));
    return _wait_result(msgid, LDAP_RES_DELETE);
}

LdapResult LDAPClient::_send_rename(const QString& dn, const QString& new_rdn, const QString* new_superior,
                                    bool delete_old_rdn) {
    QMutexLocker lock(&m_mutex);
    _require_handle();
    const QByteArray target = dn_for_request(dn);
    const QByteArray rdn = dn_for_request(new_rdn);
    const QByteArray superior = new_superior ? dn_for_request(*new_superior) : QByteArray();
    int msgid = 0;
    const int rc =
        ldap_rename(m_ld, target.constData(), rdn.constData(), new_superior ? superior.constData() : nullptr,
                    delete_old_rdn ? 1 : 0, nullptr, nullptr, &msgid);
    if (rc != LDAP_SUCCESS)
        _fail(rc, ldap_transport::diagnostic_of(m_ld));
    return _wait_result(msgid, LDAP_RES_MODDN);
}

// ---------------------------------------------------------------------------------------------
// Public writes

bool LDAPClient::add_entry(const QString& dn, const AttributeMap& attributes) {
    qCInfo(lc).noquote() << QStringLiteral("Füge neuen LDAP-Eintrag mit DN '%1' hinzu").arg(dn);
    const LdapResult result = _send_add(dn, attributes);
    const bool success = result.code == LDAP_SUCCESS;

    if (audit_wanted()) {
        Json details_attributes = Json::object();
        for (const auto& [name, values] : attributes) {
            if (is_password_attribute(name)) {
                details_attributes[name.toStdString()] = PASSWORD_MASK.toStdString();
                continue;
            }
            Json list = Json::array();
            for (const LdapValue& value : values)
                list.push_back(audit_json(value));
            details_attributes[name.toStdString()] = std::move(list);
        }
        Json details = Json::object();
        details["attributes"] = std::move(details_attributes);
        record_audit({QStringLiteral("add"), dn, username, details, success,
                      success ? QString() : result.description});
    }

    if (success)
        qCInfo(lc).noquote() << QStringLiteral("Eintrag mit DN '%1' erfolgreich hinzugefügt").arg(dn);
    else
        qCCritical(lc).noquote()
            << QStringLiteral("Fehler beim Hinzufügen des Eintrags '%1': %2").arg(dn, result.text());
    return success;
}

bool LDAPClient::modify_entry(const ChangeSet& change_set) {
    try {
        const LdapResult result = _send_modify(change_set);
        const bool success = result.code == LDAP_SUCCESS;

        if (audit_wanted()) {
            Json changes = Json::array();
            for (const Change& change : change_set.changes) {
                Json item = Json::object();
                item["operation"] = change.operation.toLower().toStdString();
                item["attribute"] = change.attribute.toStdString();
                item["new_value"] =
                    (is_password_attribute(change.attribute) ? PASSWORD_MASK
                                                             : values_as_list_text(change.values))
                        .toStdString();
                changes.push_back(std::move(item));
            }
            Json details = Json::object();
            details["changes"] = std::move(changes);
            record_audit({QStringLiteral("modify"), change_set.dn, username, details, success,
                          success ? QString() : result.description});
        }

        if (!success) {
            qCCritical(lc).noquote() << QStringLiteral("LDAP modify Fehler: %1").arg(result.description);
            return false;
        }
        return true;
    } catch (const std::exception& error) {
        qCCritical(lc).noquote()
            << QStringLiteral("Exception bei modify_entry: %1").arg(QString::fromUtf8(error.what()));
        throw;
    }
}

bool LDAPClient::delete_entry(const QString& dn) {
    qCInfo(lc).noquote() << QStringLiteral("Lösche LDAP-Eintrag mit DN '%1'").arg(dn);
    const LdapResult result = _send_delete(dn);
    const bool success = result.code == LDAP_SUCCESS;
    record_audit({QStringLiteral("delete"), dn, username, Json::object(), success,
                  success ? QString() : result.description});
    if (success)
        qCInfo(lc).noquote() << QStringLiteral("Eintrag mit DN '%1' erfolgreich gelöscht").arg(dn);
    else
        qCCritical(lc).noquote()
            << QStringLiteral("Fehler beim Löschen des Eintrags '%1': %2").arg(dn, result.text());
    return success;
}

bool LDAPClient::rename_entry(const QString& dn, const QString& new_rdn) {
    try {
        qCInfo(lc).noquote() << QStringLiteral("Benenne Eintrag um: %1 -> %2").arg(dn, new_rdn);
        const LdapResult result = _send_rename(dn, new_rdn, nullptr);
        const bool success = result.code == LDAP_SUCCESS;
        const DnSplit split = split_dn(dn);
        // A DN without parent keeps no parent after the rename (no trailing comma).
        const QString new_dn = split.has_parent ? new_rdn + QLatin1Char(',') + split.parent_dn : new_rdn;
        Json details = Json::object();
        details["old_dn"] = dn.toStdString();
        details["new_dn"] = new_dn.toStdString();
        record_audit({QStringLiteral("move"), dn, username, details, success,
                      success ? QString() : result.description});
        if (success) {
            qCInfo(lc).noquote() << QStringLiteral("Eintrag erfolgreich umbenannt");
            return true;
        }
        qCCritical(lc).noquote() << QStringLiteral("Fehler beim Umbenennen: %1")
                                        .arg(result.description.isEmpty()
                                                 ? QStringLiteral("Unbekannter Fehler")
                                                 : result.description);
        return false;
    } catch (const std::exception& error) {
        qCCritical(lc).noquote()
            << QStringLiteral("Ausnahme beim Umbenennen: %1").arg(QString::fromUtf8(error.what()));
        return false;
    }
}

std::pair<bool, QString> LDAPClient::move_entry(const QString& source_dn, const QString& new_parent_dn,
                                                const QString& new_rdn) {
    try {
        const QString rdn = new_rdn.isEmpty() ? first_rdn(source_dn) : new_rdn;
        qCInfo(lc).noquote() << QStringLiteral("Verschiebe Eintrag: %1 -> %2").arg(source_dn, new_parent_dn);
        qCInfo(lc).noquote() << QStringLiteral("RDN: %1").arg(rdn);
        const LdapResult result = _send_rename(source_dn, rdn, &new_parent_dn);
        const bool success = result.code == LDAP_SUCCESS;
        const QString new_dn = new_parent_dn.isEmpty() ? rdn : rdn + QLatin1Char(',') + new_parent_dn;
        Json details = Json::object();
        details["old_dn"] = source_dn.toStdString();
        details["new_dn"] = new_dn.toStdString();
        record_audit({QStringLiteral("move"), source_dn, username, details, success,
                      success ? QString() : result.description});
        if (success) {
            qCInfo(lc).noquote() << QStringLiteral("Eintrag erfolgreich verschoben nach: %1").arg(new_dn);
            return {true, QStringLiteral("Eintrag erfolgreich verschoben nach:\n%1").arg(new_dn)};
        }
        const QString description =
            result.description.isEmpty() ? QStringLiteral("Unbekannter Fehler") : result.description;
        qCCritical(lc).noquote()
            << QStringLiteral("Fehler beim Verschieben: %1 - %2").arg(description, result.message);
        return {false, QStringLiteral("Fehler: %1\n%2").arg(description, result.message)};
    } catch (const std::exception& error) {
        const QString text = QString::fromUtf8(error.what());
        qCCritical(lc).noquote() << QStringLiteral("Ausnahme beim Verschieben des Eintrags: %1").arg(text);
        return {false, QStringLiteral("Fehler beim Verschieben: %1").arg(text)};
    }
}
