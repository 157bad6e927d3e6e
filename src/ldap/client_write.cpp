// The writes of LDAPClient: add, modify, delete, rename and move, each reported to the audit log.

#include "ldap/client.h"

#include "ldap/audit_sink.h"
#include "ldap/client_internal.h"
#include "ldap/dn.h"
#include "ldap/transport.h"

#include <QLoggingCategory>
#include <QMutexLocker>

#include <deque>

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

// Owns the LDAPMod array handed to libldap, with every value as a berval (LDAP_MOD_BVALUES).
class ModList {
public:
    void add(int op, const QString& attribute, const LdapValues& values) {
        Mod& mod = m_mods.emplace_back();
        mod.name = attribute.toUtf8();
        for (const LdapValue& value : values)
            mod.data.append(value.to_bytes());
        for (const QByteArray& bytes : std::as_const(mod.data))
            mod.bervals.push_back(berval{ber_len_t(bytes.size()), const_cast<char*>(bytes.constData())});
        for (berval& bv : mod.bervals)
            mod.pointers.push_back(&bv);
        mod.pointers.push_back(nullptr);
        mod.mod.mod_op = op | LDAP_MOD_BVALUES;
        mod.mod.mod_type = mod.name.data();
        mod.mod.mod_bvalues = mod.pointers.data();
    }

    LDAPMod** array() {
        m_array.clear();
        for (Mod& mod : m_mods)
            m_array.push_back(&mod.mod);
        m_array.push_back(nullptr);
        return m_array.data();
    }

    bool empty() const { return m_mods.empty(); }

private:
    struct Mod {
        QByteArray name;
        QList<QByteArray> data;
        std::vector<berval> bervals;
        std::vector<berval*> pointers;
        LDAPMod mod{};
    };
    std::deque<Mod> m_mods; // stable addresses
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
