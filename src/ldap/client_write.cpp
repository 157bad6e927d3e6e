// The writes of LDAPClient: add, modify, delete, rename and move, each reported to the audit log.

#include "ldap/client.h"

#include "ldap/audit_sink.h"
#include "ldap/client_internal.h"
#include "ldap/dn.h"
#include "ldap/transport.h"
#include "utils/error.h"

#include <QLoggingCategory>
#include <QMutexLocker>
#include <QStringEncoder>

#include <nlohmann/json.hpp>

#include <algorithm>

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
// Requests

namespace {

int ldap_operation(ChangeOperation operation) {
    switch (operation) {
    case ChangeOperation::Add:
        return LDAP_MOD_ADD;
    case ChangeOperation::Replace:
        return LDAP_MOD_REPLACE;
    case ChangeOperation::Delete:
        return LDAP_MOD_DELETE;
    case ChangeOperation::Increment:
        return LDAP_MOD_INCREMENT;
    }
    return LDAP_MOD_REPLACE;
}

int answer_type(WriteRequest::Kind kind) {
    switch (kind) {
    case WriteRequest::Kind::Add:
        return LDAP_RES_ADD;
    case WriteRequest::Kind::Modify:
        return LDAP_RES_MODIFY;
    case WriteRequest::Kind::Delete:
        return LDAP_RES_DELETE;
    case WriteRequest::Kind::Rename:
        return LDAP_RES_MODDN;
    }
    return LDAP_RES_ANY;
}

bool same_value(const LdapValue& sent, const LdapValue& stored) {
    if (sent.is_bytes() || stored.is_bytes())
        return sent.to_bytes() == stored.to_bytes();
    return sent.to_text().compare(stored.to_text(), Qt::CaseInsensitive) == 0;
}

bool holds(const LdapValues& values, const LdapValue& value) {
    return std::any_of(values.begin(), values.end(),
                       [&value](const LdapValue& stored) { return same_value(value, stored); });
}

// Whether the entry as read back shows what the change leaves behind.
bool shows(const LdapValues& stored, const Change& change) {
    switch (change.operation) {
    case ChangeOperation::Add:
        return std::all_of(change.values.begin(), change.values.end(),
                           [&stored](const LdapValue& value) { return holds(stored, value); });
    case ChangeOperation::Replace:
        return stored.size() == change.values.size() &&
               std::all_of(change.values.begin(), change.values.end(),
                           [&stored](const LdapValue& value) { return holds(stored, value); });
    case ChangeOperation::Delete:
        if (change.values.isEmpty())
            return stored.isEmpty();
        return std::none_of(change.values.begin(), change.values.end(),
                            [&stored](const LdapValue& value) { return holds(stored, value); });
    case ChangeOperation::Increment:
        break;
    }
    return false;
}

// What can be read back to tell whether a change was applied: not a password (the server may
// store a hash of it) and not an increment (the old value is unknown).
bool can_read_back(const QString& attribute, ChangeOperation operation) {
    return operation != ChangeOperation::Increment && !is_password_attribute(attribute);
}

} // namespace

QString move_result_text(const LdapResult& result, const QString& new_dn) {
    if (result.ok())
        return QStringLiteral("Eintrag erfolgreich verschoben nach:\n%1").arg(new_dn);
    // The client's own failures (no connection) are told apart from the server's refusals.
    if (result.code < 0 && !result.unconfirmed())
        return QStringLiteral("Fehler beim Verschieben: %1").arg(result.message);
    const QString description =
        result.description.isEmpty() ? QStringLiteral("Unbekannter Fehler") : result.description;
    return QStringLiteral("Fehler: %1\n%2").arg(description, result.message);
}

QString WriteRequest::resulting_dn() const {
    if (kind != Kind::Rename)
        return dn;
    if (new_superior)
        return new_superior->isEmpty() ? new_rdn : new_rdn + QLatin1Char(',') + *new_superior;
    const DnSplit split = split_dn(dn);
    // A DN without parent keeps no parent after the rename (no trailing comma).
    return split.has_parent ? new_rdn + QLatin1Char(',') + split.parent_dn : new_rdn;
}

std::optional<LdapResult> LDAPClient::_send_once(const WriteRequest& request, bool& sent) {
    _require_handle();
    const QByteArray target = dn_for_request(request.dn);
    int msgid = 0;
    int rc = LDAP_SUCCESS;
    switch (request.kind) {
    case WriteRequest::Kind::Add: {
        ModList mods;
        for (const auto& [name, values] : request.attributes)
            mods.add(LDAP_MOD_ADD, name, values);
        rc = ldap_add_ext(m_ld, target.constData(), mods.array(), nullptr, nullptr, &msgid);
        break;
    }
    case WriteRequest::Kind::Modify: {
        // Per attribute, in the order of first appearance, that attribute's changes in list order.
        QStringList order;
        for (const Change& change : request.changes)
            if (!order.contains(change.attribute))
                order.append(change.attribute);
        ModList mods;
        for (const QString& attribute : std::as_const(order))
            for (const Change& change : request.changes)
                if (change.attribute == attribute)
                    mods.add(ldap_operation(change.operation), attribute, change.values);
        rc = ldap_modify_ext(m_ld, target.constData(), mods.array(), nullptr, nullptr, &msgid);
        break;
    }
    case WriteRequest::Kind::Delete:
        rc = ldap_delete_ext(m_ld, target.constData(), nullptr, nullptr, &msgid);
        break;
    case WriteRequest::Kind::Rename: {
        const QByteArray rdn = dn_for_request(request.new_rdn);
        const QByteArray superior =
            request.new_superior ? dn_for_request(*request.new_superior) : QByteArray();
        rc = ldap_rename(m_ld, target.constData(), rdn.constData(),
                         request.new_superior ? superior.constData() : nullptr,
                         request.delete_old_rdn ? 1 : 0, nullptr, nullptr, &msgid);
        break;
    }
    }
    if (rc != LDAP_SUCCESS) {
        // A request that could not be written whole never reached the server as a request.
        if (is_transport_error(rc) && rc != LDAP_ENCODING_ERROR) {
            _mark_lost(ldap_transport::library_error(m_ld, rc));
            return std::nullopt;
        }
        _fail(rc, ldap_transport::diagnostic_of(m_ld));
    }
    sent = true;
    MessageGuard message;
    const int type = _next_message(msgid, LDAP_MSG_ALL, message);
    const int expected = answer_type(request.kind);
    if (type != expected) {
        _mark_lost(); // the answers no longer match the requests
        _fail(LDAP_PROTOCOL_ERROR,
              QStringLiteral("Unerwartete Antwort des Servers (Nachrichtentyp 0x%1 statt 0x%2)")
                  .arg(type, 0, 16)
                  .arg(expected, 0, 16));
    }
    return _parse_result(message.get());
}

std::optional<bool> LDAPClient::_applied(const WriteRequest& request) {
    try {
        _reconnect(1);
        const auto read = [this](const QString& dn, const QStringList& attributes) {
            return _read_one(dn, attributes);
        };
        const QStringList no_attributes{QStringLiteral("1.1")};
        switch (request.kind) {
        case WriteRequest::Kind::Delete:
            return !read(request.dn, no_attributes);
        case WriteRequest::Kind::Rename: {
            const QString new_dn = request.resulting_dn();
            if (new_dn.compare(request.dn, Qt::CaseInsensitive) == 0)
                return std::nullopt;
            const bool old_there = read(request.dn, no_attributes).has_value();
            const bool new_there = read(new_dn, no_attributes).has_value();
            if (old_there != new_there)
                return new_there;
            return std::nullopt;
        }
        case WriteRequest::Kind::Add: {
            const std::optional<EntryRecord> entry = read(request.dn, request.attributes.keys());
            if (!entry)
                return false;
            // An entry with other values was there before: this add was not the one applied.
            for (const auto& [name, values] : request.attributes)
                if (!is_password_attribute(name) &&
                    !shows(entry->attributes.value_ci(name), Change{ChangeOperation::Add, name, values}))
                    return false;
            return true;
        }
        case WriteRequest::Kind::Modify: {
            // A modify is applied whole or not at all, so any change that can be read back decides;
            // the last change of an attribute says what the attribute holds afterwards.
            QList<Change> checked;
            for (const Change& change : request.changes) {
                if (!can_read_back(change.attribute, change.operation))
                    continue;
                checked.removeIf([&change](const Change& earlier) {
                    return earlier.attribute.compare(change.attribute, Qt::CaseInsensitive) == 0;
                });
                checked.append(change);
            }
            if (checked.isEmpty())
                return std::nullopt;
            QStringList names;
            for (const Change& change : std::as_const(checked))
                names.append(change.attribute);
            const std::optional<EntryRecord> entry = read(request.dn, names);
            if (!entry)
                return false;
            return std::all_of(checked.begin(), checked.end(), [&entry](const Change& change) {
                return shows(entry->attributes.value_ci(change.attribute), change);
            });
        }
        }
    } catch (const std::exception& error) {
        qCWarning(lc).noquote()
            << QStringLiteral("Eintrag nicht zur Bestätigung lesbar: %1").arg(error_message(error));
    }
    return std::nullopt;
}

LdapResult LDAPClient::write_quietly(const WriteRequest& request) {
    bool sent = false;
    return _audited_write(request, sent);
}

LdapResult LDAPClient::_write(const WriteRequest& request, bool& sent) {
    QMutexLocker lock(&m_mutex);
    sent = false;
    try {
        // A connection found broken is replaced before anything is sent.
        _ensure_connected();
        std::optional<LdapResult> result = _send_once(request, sent);
        if (!result) {
            _reconnect(1);
            result = _send_once(request, sent);
        }
        if (!result)
            return _set_last_result(LDAP_SERVER_DOWN,
                                    QStringLiteral("Die Anfrage konnte nicht gesendet werden"));
        return *result;
    } catch (const LDAPError& error) {
        if (!sent || !is_transport_error(error.code) || m_closed)
            return _set_last_result(error.code, error.diagnostic);
        // The request went out and its answer was lost: the entry tells what became of it.
        qCWarning(lc).noquote()
            << QStringLiteral(
                   "Antwort auf die Änderung von '%1' verloren (%2); lese den Eintrag zur Bestätigung")
                   .arg(request.dn, error.message());
        const std::optional<bool> applied = _applied(request);
        if (applied == true)
            return _set_last_result(LDAP_SUCCESS,
                                    QStringLiteral("Antwort des Servers verloren; die Änderung ist "
                                                   "laut erneutem Lesen ausgeführt"));
        if (applied == false)
            return _set_last_result(error.code,
                                    QStringLiteral("Verbindung unterbrochen; die Änderung ist laut "
                                                   "erneutem Lesen nicht ausgeführt (%1)")
                                        .arg(error.diagnostic));
        return _set_last_result(ldap_code::UNCONFIRMED,
                                QStringLiteral("Verbindung unterbrochen, bevor der Server antwortete; ob die "
                                               "Änderung ausgeführt wurde, ist unbestätigt (%1)")
                                    .arg(error.diagnostic));
    } catch (const LDAPConnectionError& error) {
        // disconnect() while the answer was awaited: nobody can tell what became of the change.
        if (sent)
            return _set_last_result(ldap_code::UNCONFIRMED,
                                    QStringLiteral("Verbindung getrennt, bevor der Server antwortete; ob die "
                                                   "Änderung ausgeführt wurde, ist unbestätigt"));
        return _set_last_result(LDAP_SERVER_DOWN, error.message());
    } catch (const LDAPAuthenticationError& error) {
        return _set_last_result(LDAP_SERVER_DOWN, error.message());
    }
}

// ---------------------------------------------------------------------------------------------
// Audited writes

LdapResult LDAPClient::_audited_write(const WriteRequest& request, bool& sent) {
    const LdapResult result = _write(request, sent);
    // A request that never went out changed nothing and is not recorded.
    if (sent && audit_wanted())
        record_audit(audit_record(request, result, m_params.username));
    return result;
}

LdapResult LDAPClient::_logged_write(const WriteRequest& request) {
    bool sent = false;
    const LdapResult result = _audited_write(request, sent);
    _log_write(request, result, sent);
    return result;
}

AuditRecord audit_record(const WriteRequest& request, const LdapResult& result, const QString& user) {
    const bool success = result.ok();
    Json details = Json::object();
    QString operation;
    switch (request.kind) {
    case WriteRequest::Kind::Add: {
        operation = QStringLiteral("add");
        Json attributes = Json::object();
        for (const auto& [name, values] : request.attributes) {
            if (is_password_attribute(name)) {
                attributes[name.toStdString()] = PASSWORD_MASK.toStdString();
                continue;
            }
            Json list = Json::array();
            for (const LdapValue& value : values)
                list.push_back(audit_json(value));
            attributes[name.toStdString()] = std::move(list);
        }
        details["attributes"] = std::move(attributes);
        break;
    }
    case WriteRequest::Kind::Modify: {
        operation = QStringLiteral("modify");
        Json changes = Json::array();
        for (const Change& change : request.changes) {
            Json item = Json::object();
            item["operation"] = change_operation_name(change.operation).toLower().toStdString();
            item["attribute"] = change.attribute.toStdString();
            item["new_value"] =
                (is_password_attribute(change.attribute) ? PASSWORD_MASK : values_as_list_text(change.values))
                    .toStdString();
            changes.push_back(std::move(item));
        }
        details["changes"] = std::move(changes);
        break;
    }
    case WriteRequest::Kind::Delete:
        operation = QStringLiteral("delete");
        break;
    case WriteRequest::Kind::Rename:
        operation = QStringLiteral("move");
        details["old_dn"] = request.dn.toStdString();
        details["new_dn"] = request.resulting_dn().toStdString();
        break;
    }
    // An unconfirmed change is recorded as not succeeded, with the reason.
    return {operation, request.dn, user, details, success,
            success                ? QString()
            : result.unconfirmed() ? QStringLiteral("unbestätigt")
                                   : result.description};
}

void LDAPClient::_log_write(const WriteRequest& request, const LdapResult& result, bool sent) {
    const QString description =
        result.description.isEmpty() ? QStringLiteral("Unbekannter Fehler") : result.description;
    switch (request.kind) {
    case WriteRequest::Kind::Add:
        if (result.ok())
            qCInfo(lc).noquote()
                << QStringLiteral("Eintrag mit DN '%1' erfolgreich hinzugefügt").arg(request.dn);
        else
            qCCritical(lc).noquote() << QStringLiteral("Fehler beim Hinzufügen des Eintrags '%1': %2")
                                            .arg(request.dn, result.text());
        break;
    case WriteRequest::Kind::Modify:
        if (!result.ok())
            qCCritical(lc).noquote()
                << (sent ? QStringLiteral("LDAP modify Fehler: %1").arg(description)
                         : QStringLiteral("Exception bei modify_entry: %1").arg(result.message));
        break;
    case WriteRequest::Kind::Delete:
        if (result.ok())
            qCInfo(lc).noquote()
                << QStringLiteral("Eintrag mit DN '%1' erfolgreich gelöscht").arg(request.dn);
        else
            qCCritical(lc).noquote()
                << QStringLiteral("Fehler beim Löschen des Eintrags '%1': %2").arg(request.dn, result.text());
        break;
    case WriteRequest::Kind::Rename:
        if (request.new_superior) {
            if (result.ok())
                qCInfo(lc).noquote()
                    << QStringLiteral("Eintrag erfolgreich verschoben nach: %1").arg(request.resulting_dn());
            else if (sent)
                qCCritical(lc).noquote()
                    << QStringLiteral("Fehler beim Verschieben: %1 - %2").arg(description, result.message);
            else
                qCCritical(lc).noquote()
                    << QStringLiteral("Ausnahme beim Verschieben des Eintrags: %1").arg(result.message);
        } else if (result.ok()) {
            qCInfo(lc).noquote() << QStringLiteral("Eintrag erfolgreich umbenannt");
        } else {
            qCCritical(lc).noquote()
                << (sent ? QStringLiteral("Fehler beim Umbenennen: %1").arg(description)
                         : QStringLiteral("Ausnahme beim Umbenennen: %1").arg(result.message));
        }
        break;
    }
}

LdapResult LDAPClient::add_entry(const QString& dn, const AttributeMap& attributes) {
    qCInfo(lc).noquote() << QStringLiteral("Füge neuen LDAP-Eintrag mit DN '%1' hinzu").arg(dn);
    WriteRequest request;
    request.kind = WriteRequest::Kind::Add;
    request.dn = dn;
    request.attributes = attributes;
    return _logged_write(request);
}

LdapResult LDAPClient::modify_entry(const ChangeSet& change_set) {
    WriteRequest request;
    request.kind = WriteRequest::Kind::Modify;
    request.dn = change_set.dn;
    request.changes = change_set.changes;
    return _logged_write(request);
}

LdapResult LDAPClient::delete_entry(const QString& dn) {
    qCInfo(lc).noquote() << QStringLiteral("Lösche LDAP-Eintrag mit DN '%1'").arg(dn);
    WriteRequest request;
    request.kind = WriteRequest::Kind::Delete;
    request.dn = dn;
    return _logged_write(request);
}

LdapResult LDAPClient::rename_entry(const QString& dn, const QString& new_rdn) {
    qCInfo(lc).noquote() << QStringLiteral("Benenne Eintrag um: %1 -> %2").arg(dn, new_rdn);
    WriteRequest request;
    request.kind = WriteRequest::Kind::Rename;
    request.dn = dn;
    request.new_rdn = new_rdn;
    return _logged_write(request);
}

LdapResult LDAPClient::move_entry(const QString& source_dn, const QString& new_parent_dn,
                                  const QString& new_rdn) {
    WriteRequest request;
    request.kind = WriteRequest::Kind::Rename;
    request.dn = source_dn;
    request.new_rdn = new_rdn.isEmpty() ? first_rdn(source_dn) : new_rdn;
    request.new_superior = new_parent_dn;
    qCInfo(lc).noquote() << QStringLiteral("Verschiebe Eintrag: %1 -> %2").arg(source_dn, new_parent_dn);
    qCInfo(lc).noquote() << QStringLiteral("RDN: %1").arg(request.new_rdn);
    return _logged_write(request);
}
