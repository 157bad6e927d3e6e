// The writes of LDAPClient: add, modify, delete, rename and move, each reported to the audit log.

#include "ldap/client.h"

#include "ldap/audit_sink.h"
#include "ldap/client_internal.h"
#include "ldap/dn.h"
#include "ldap/entry_rules.h"
#include "ldap/transport.h"
#include "utils/binary_detect.h"
#include "utils/error.h"

#include <QLoggingCategory>
#include <QMutexLocker>
#include <QStringEncoder>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>

namespace {
Q_LOGGING_CATEGORY(lc_client_write, "ldap.client")
}

using namespace ldap_client_detail;

namespace {

const QString PASSWORD_MASK = QStringLiteral("***");

// Byte strings (photos, certificates) would bloat the JSON audit file; they are recorded as a
// short marker with their size instead.
QString audit_text(const LdapValue& value) {
    if (value.is_bytes())
        return binary_placeholder(value.bytes().size());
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

// The order in which a modify's changes reach the server: per attribute, in the order of first
// appearance, that attribute's changes in list order.
QList<Change> wire_order(const QList<Change>& changes) {
    QStringList order;
    for (const Change& change : changes)
        if (!order.contains(change.attribute))
            order.append(change.attribute);
    QList<Change> ordered;
    ordered.reserve(changes.size());
    for (const QString& attribute : std::as_const(order))
        for (const Change& change : changes)
            if (change.attribute == attribute)
                ordered.append(change);
    return ordered;
}

// --- What reversing a write needs --------------------------------------------------------------
//
// A modify is reversed change by change where the change itself says what it did (values added
// or removed: the delta, not the attribute's whole list); an attribute that was replaced, cleared
// or changed more than once gets back the values it held before. A delete keeps the entry's user
// attributes, a rename both DNs. Password values are never kept: their changes are named as not
// reversible.

int changes_of(const QList<Change>& changes, const QString& attribute) {
    return int(std::count_if(changes.begin(), changes.end(), [&attribute](const Change& change) {
        return change.attribute.compare(attribute, Qt::CaseInsensitive) == 0;
    }));
}

bool reversed_by_its_values(const QList<Change>& changes, const Change& change) {
    if (changes_of(changes, change.attribute) != 1)
        return false;
    return change.operation == ChangeOperation::Add ||
           (change.operation == ChangeOperation::Delete && !change.values.isEmpty());
}

// Text as text; anything that is not UTF-8 (photos, certificates) byte-exact as base64.
Json raw_value_json(const QByteArray& bytes) {
    if (QUtf8StringView(bytes).isValidUtf8())
        return Json(bytes.toStdString());
    Json value = Json::object();
    value["base64"] = bytes.toBase64().toStdString();
    return value;
}

Json raw_values_json(const QList<QByteArray>& values) {
    Json list = Json::array();
    for (const QByteArray& value : values)
        list.push_back(raw_value_json(value));
    return list;
}

Json values_json(const LdapValues& values) {
    Json list = Json::array();
    for (const LdapValue& value : values)
        list.push_back(raw_value_json(value.to_bytes()));
    return list;
}

Json not_reversible(const QString& reason) {
    Json reverse = Json::object();
    reverse["operation"] = "none";
    reverse["reason"] = reason.toStdString();
    return reverse;
}

QList<QByteArray> values_before(const PreRead& before, const QString& attribute) {
    for (const auto& [name, values] : before.values)
        if (name.compare(attribute, Qt::CaseInsensitive) == 0)
            return values;
    return {};
}

// What the attribute holds once the changes are applied, for telling later whether it was changed
// again since; nothing when that cannot be known (an increment).
std::optional<QList<QByteArray>> values_after(QList<QByteArray> values, const QList<Change>& applied,
                                              const QString& attribute) {
    for (const Change& change : applied) {
        if (change.attribute.compare(attribute, Qt::CaseInsensitive) != 0)
            continue;
        QList<QByteArray> given;
        for (const LdapValue& value : change.values)
            given.append(value.to_bytes());
        switch (change.operation) {
        case ChangeOperation::Add:
            for (const QByteArray& value : std::as_const(given))
                if (!values.contains(value))
                    values.append(value);
            break;
        case ChangeOperation::Delete:
            if (given.isEmpty())
                values.clear();
            else
                values.removeIf([&given](const QByteArray& value) { return given.contains(value); });
            break;
        case ChangeOperation::Replace:
            values = given;
            break;
        case ChangeOperation::Increment:
            return std::nullopt;
        }
    }
    return values;
}

// Whether a rename or move gives the entry another RDN.
bool renames(const WriteRequest& request) {
    return comparable_dn(first_rdn(request.dn)) != comparable_dn(request.new_rdn);
}

// Whether the entry held any of the RDN's values before (compared ignoring letter case, as naming
// attributes mostly match).
bool new_rdn_was_held(const QString& rdn, const PreRead& before) {
    for (const auto& [type, value] : rdn_values(rdn))
        for (const QByteArray& held : values_before(before, type))
            if (QString::fromUtf8(held).compare(value, Qt::CaseInsensitive) == 0)
                return true;
    return false;
}

// The write that undoes `request`, as the audit record keeps it under "reverse".
Json reverse_of(const WriteRequest& request, const PreRead& before) {
    Json reverse = Json::object();
    switch (request.kind) {
    case WriteRequest::Kind::Add:
        reverse["operation"] = "delete";
        reverse["dn"] = request.dn.toStdString();
        break;
    case WriteRequest::Kind::Rename:
        reverse["operation"] = "move";
        reverse["dn"] = request.resulting_dn().toStdString();
        reverse["new_dn"] = request.dn.toStdString();
        // Renaming back removes the new name's value unless the entry held it before (a uid=... entry
        // renamed to its cn): unknown counts as held, so nothing is lost.
        if (renames(request) && (!before.done || new_rdn_was_held(request.new_rdn, before)))
            reverse["delete_old_rdn"] = false;
        break;
    case WriteRequest::Kind::Delete: {
        if (!before.done)
            return not_reversible(QStringLiteral("Der Eintrag war vor dem Löschen nicht lesbar"));
        Json attributes = Json::object();
        Json left_out = Json::array();
        for (const auto& [name, values] : before.values) {
            if (is_password_attribute(name))
                left_out.push_back(name.toStdString());
            else
                attributes[name.toStdString()] = raw_values_json(values);
        }
        reverse["operation"] = "add";
        reverse["dn"] = request.dn.toStdString();
        reverse["attributes"] = std::move(attributes);
        if (!left_out.empty())
            reverse["not_restored"] = std::move(left_out);
        if (before.groups) {
            Json groups = Json::array();
            for (const GroupMembership& membership : *before.groups)
                groups.push_back({{"dn", membership.group_dn.toStdString()},
                                  {"attribute", membership.attribute.toStdString()},
                                  {"value", membership.value.toStdString()}});
            reverse["groups"] = std::move(groups);
        }
        break;
    }
    case WriteRequest::Kind::Modify: {
        const QList<Change> applied = wire_order(request.changes);
        Json changes = Json::array();
        QStringList left_out;
        QStringList restored;
        // Newest first: the last change applied is the first one undone.
        for (auto it = applied.crbegin(); it != applied.crend(); ++it) {
            const Change& change = *it;
            Json item = Json::object();
            if (is_password_attribute(change.attribute)) {
                if (!left_out.contains(change.attribute, Qt::CaseInsensitive))
                    left_out.append(change.attribute);
                continue;
            }
            if (reversed_by_its_values(request.changes, change)) {
                item["operation"] = change.operation == ChangeOperation::Add ? "delete" : "add";
                item["attribute"] = change.attribute.toStdString();
                item["values"] = values_json(change.values);
            } else {
                if (restored.contains(change.attribute, Qt::CaseInsensitive))
                    continue;
                if (!before.done)
                    return not_reversible(QStringLiteral("Die Werte vor der Änderung waren nicht lesbar"));
                restored.append(change.attribute);
                const QList<QByteArray> earlier = values_before(before, change.attribute);
                item["operation"] = "replace";
                item["attribute"] = change.attribute.toStdString();
                item["values"] = raw_values_json(earlier);
                if (const auto later = values_after(earlier, applied, change.attribute))
                    item["after"] = raw_values_json(*later);
            }
            changes.push_back(std::move(item));
        }
        if (changes.empty())
            return not_reversible(
                QStringLiteral("Passwortänderungen können nicht rückgängig gemacht werden"));
        reverse["operation"] = "modify";
        reverse["dn"] = request.dn.toStdString();
        reverse["changes"] = std::move(changes);
        if (!left_out.isEmpty()) {
            Json names = Json::array();
            for (const QString& name : std::as_const(left_out))
                names.push_back(name.toStdString());
            reverse["not_restored"] = std::move(names);
        }
        break;
    }
    }
    return reverse;
}

// The kinds of group membership: a group of this class names its members in this attribute, by
// DN or (posixGroup) by uid.
struct MembershipKind {
    QString object_class;
    QString attribute;
    bool by_uid;
};
const std::array<MembershipKind, 3> MEMBERSHIP_KINDS{{
    {QStringLiteral("groupOfNames"), QStringLiteral("member"), false},
    {QStringLiteral("groupOfUniqueNames"), QStringLiteral("uniqueMember"), false},
    {QStringLiteral("posixGroup"), QStringLiteral("memberUid"), true},
}};

// The filter of groups that name the entry in the kind's attribute (nothing: it has no uid).
// memberUid is rarely indexed: limited to posix groups, the server need not scan every entry.
QString membership_filter(const MembershipKind& kind, const QString& dn, const QStringList& uids) {
    if (!kind.by_uid)
        return QStringLiteral("(%1=%2)").arg(kind.attribute, escape_filter_value(dn));
    QString terms;
    for (const QString& uid : uids)
        terms += QStringLiteral("(%1=%2)").arg(kind.attribute, escape_filter_value(uid));
    if (terms.isEmpty())
        return {};
    return QStringLiteral("(&(objectClass=%1)(|%2))").arg(kind.object_class, terms);
}

// The groups of the entry's naming context that list it, found with one search (and, for a group
// of several membership classes, a look at which attribute names it); not set when the search
// failed.
std::optional<QList<GroupMembership>> groups_listing(LDAPClient& client, const QString& dn,
                                                     const QStringList& uids) {
    QString base = client.base_dn();
    const QString entry = comparable_dn(dn);
    for (const QString& context : entry_rules::naming_contexts(client.root_dse())) {
        const QString suffix = comparable_dn(context);
        if (entry == suffix || entry.endsWith(QLatin1Char(',') + suffix)) {
            base = context;
            break;
        }
    }
    const auto value_of = [&](const MembershipKind& kind) { return kind.by_uid ? uids.value(0) : dn; };
    const auto unread = [&dn](const QString& reason) {
        qCWarning(lc_client_write).noquote()
            << QStringLiteral("Gruppen von '%1' vor dem Löschen nicht lesbar: %2").arg(dn, reason);
        return std::nullopt;
    };
    QString any;
    for (const MembershipKind& kind : MEMBERSHIP_KINDS)
        any += membership_filter(kind, dn, uids);
    try {
        LdapResult outcome;
        const QList<EntryRecord> groups =
            client.search(base, QStringLiteral("(|%1)").arg(any), QStringList{QStringLiteral("objectClass")},
                          QStringLiteral("subtree"), &outcome);
        // A search cut short would leave memberships out unnoticed.
        if (!outcome.ok())
            return unread(outcome.text());
        QList<GroupMembership> memberships;
        for (const EntryRecord& group : groups) {
            const QStringList classes = entry_rules::object_classes(group.attributes);
            QList<const MembershipKind*> kinds;
            for (const MembershipKind& kind : MEMBERSHIP_KINDS)
                if (classes.contains(kind.object_class, Qt::CaseInsensitive) &&
                    !membership_filter(kind, dn, uids).isEmpty())
                    kinds.append(&kind);
            if (kinds.size() != 1) {
                // Several ways (or none the classes tell) to name a member: ask the group itself.
                kinds.clear();
                for (const MembershipKind& kind : MEMBERSHIP_KINDS) {
                    const QString filter = membership_filter(kind, dn, uids);
                    if (!filter.isEmpty() &&
                        !client
                             .search(group.dn, filter, QStringList{QStringLiteral("1.1")},
                                     QStringLiteral("base"))
                             .isEmpty())
                        kinds.append(&kind);
                }
            }
            for (const MembershipKind* kind : std::as_const(kinds))
                memberships.append({group.dn, kind->attribute, value_of(*kind)});
        }
        return memberships;
    } catch (const std::exception& error) {
        return unread(error_message(error));
    }
}

// RFC 4527's pre-read request: the server answers with the entry's listed attributes as they
// were before the change. Not critical: a server without it changes the entry all the same.
struct ControlFree {
    void operator()(LDAPControl* control) const { ldap_control_free(control); }
};
using ControlPointer = std::unique_ptr<LDAPControl, ControlFree>;

ControlPointer pre_read_control(const QStringList& attributes) {
    BerElement* ber = ber_alloc_t(LBER_USE_DER);
    if (!ber)
        return nullptr;
    std::vector<QByteArray> names;
    names.reserve(size_t(attributes.size()));
    std::vector<char*> pointers;
    for (const QString& attribute : attributes)
        pointers.push_back(names.emplace_back(attribute.toUtf8()).data());
    pointers.push_back(nullptr);
    berval value{0, nullptr};
    LDAPControl* control = nullptr;
    if (ber_printf(ber, "{v}", pointers.data()) != -1 && ber_flatten2(ber, &value, 0) == 0)
        ldap_control_create(LDAP_CONTROL_PRE_READ, 0, &value, 1, &control);
    ber_free(ber, 1);
    return ControlPointer(control);
}

// Reads the pre-read answer (a search result entry) into `pre_read`; false when there is none.
bool read_pre_read(LDAPControl** controls, PreRead& pre_read) {
    LDAPControl* control = ldap_control_find(LDAP_CONTROL_PRE_READ, controls, nullptr);
    if (!control)
        return false;
    BerElement* ber = ber_init(&control->ldctl_value);
    if (!ber)
        return false;
    berval dn{0, nullptr};
    bool ok = ber_scanf(ber, "{m{", &dn) != LBER_ERROR;
    QList<std::pair<QString, QList<QByteArray>>> values;
    berval name{0, nullptr};
    ber_len_t length = 0;
    while (ok && ber_peek_tag(ber, &length) == LBER_SEQUENCE) {
        BerVarray list = nullptr;
        if (ber_scanf(ber, "{m[W]}", &name, &list) == LBER_ERROR) {
            ok = false;
            break;
        }
        QList<QByteArray> bytes;
        for (BerVarray value = list; value && value->bv_val; ++value)
            bytes.append(QByteArray(value->bv_val, qsizetype(value->bv_len)));
        ber_bvarray_free(list);
        values.append({QString::fromUtf8(name.bv_val, qsizetype(name.bv_len)), std::move(bytes)});
    }
    ber_free(ber, 1);
    if (!ok)
        return false;
    pre_read.values = std::move(values);
    pre_read.done = true;
    return true;
}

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

QStringList reversal_attributes(const WriteRequest& request) {
    if (request.kind == WriteRequest::Kind::Delete)
        return {QStringLiteral("*")};
    QStringList names;
    // A rename: whether the new name's values were there before decides what renaming back removes.
    if (request.kind == WriteRequest::Kind::Rename) {
        if (!renames(request))
            return names;
        for (const auto& [type, value] : rdn_values(request.new_rdn))
            if (!names.contains(type, Qt::CaseInsensitive))
                names.append(type);
        return names;
    }
    if (request.kind != WriteRequest::Kind::Modify)
        return names;
    for (const Change& change : request.changes) {
        if (is_password_attribute(change.attribute) || reversed_by_its_values(request.changes, change))
            continue;
        if (!names.contains(change.attribute, Qt::CaseInsensitive))
            names.append(change.attribute);
    }
    return names;
}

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

std::optional<LdapResult> LDAPClient::_send_once(const WriteRequest& request, bool& sent, PreRead* pre_read) {
    _require_handle();
    const QByteArray target = dn_for_request(request.dn);
    const ControlPointer pre_read_request =
        pre_read && !pre_read->attributes.isEmpty() ? pre_read_control(pre_read->attributes) : nullptr;
    // Referral objects are written as entries: deleting, moving or changing one is meant.
    LDAPControl* controls_array[] = {manage_dsa_it_control(), pre_read_request.get(), nullptr};
    LDAPControl** controls = controls_array;
    int msgid = 0;
    int rc = LDAP_SUCCESS;
    switch (request.kind) {
    case WriteRequest::Kind::Add: {
        ModList mods;
        for (const auto& [name, values] : request.attributes)
            mods.add(LDAP_MOD_ADD, name, values);
        rc = ldap_add_ext(m_ld, target.constData(), mods.array(), controls, nullptr, &msgid);
        break;
    }
    case WriteRequest::Kind::Modify: {
        ModList mods;
        for (const Change& change : wire_order(request.changes))
            mods.add(ldap_operation(change.operation), change.attribute, change.values);
        rc = ldap_modify_ext(m_ld, target.constData(), mods.array(), controls, nullptr, &msgid);
        break;
    }
    case WriteRequest::Kind::Delete:
        rc = ldap_delete_ext(m_ld, target.constData(), controls, nullptr, &msgid);
        break;
    case WriteRequest::Kind::Rename: {
        const QByteArray rdn = dn_for_request(request.new_rdn);
        const QByteArray superior =
            request.new_superior ? dn_for_request(*request.new_superior) : QByteArray();
        rc = ldap_rename(m_ld, target.constData(), rdn.constData(),
                         request.new_superior ? superior.constData() : nullptr,
                         request.delete_old_rdn ? 1 : 0, controls, nullptr, &msgid);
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
    LDAPControl** response_controls = nullptr;
    const LdapResult result = _parse_result(message.get(), pre_read_request ? &response_controls : nullptr);
    if (response_controls) {
        read_pre_read(response_controls, *pre_read);
        ldap_controls_free(response_controls);
    }
    return result;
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
        qCWarning(lc_client_write).noquote()
            << QStringLiteral("Eintrag nicht zur Bestätigung lesbar: %1").arg(error_message(error));
    }
    return std::nullopt;
}

LdapResult LDAPClient::write_quietly(const WriteRequest& request) {
    bool sent = false;
    return _audited_write(request, sent);
}

LdapResult LDAPClient::_write(const WriteRequest& request, bool& sent, PreRead* pre_read) {
    QMutexLocker lock(&m_mutex);
    sent = false;
    try {
        // A connection found broken is replaced before anything is sent.
        _ensure_connected();
        std::optional<LdapResult> result = _send_once(request, sent, pre_read);
        if (!result) {
            _reconnect(1);
            result = _send_once(request, sent, pre_read);
        }
        if (!result)
            return _set_last_result(LDAP_SERVER_DOWN,
                                    QStringLiteral("Die Anfrage konnte nicht gesendet werden"));
        return *result;
    } catch (const LDAPError& error) {
        if (!sent || !is_transport_error(error.code) || m_closed)
            return _set_last_result(error.code, error.diagnostic);
        // The request went out and its answer was lost: the entry tells what became of it.
        qCWarning(lc_client_write).noquote()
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

bool LDAPClient::_supports_pre_read() const {
    std::lock_guard lock(m_info_mutex);
    const LdapValues controls = m_server.root_dse.attributes.value_ci(QStringLiteral("supportedControl"));
    return std::any_of(controls.begin(), controls.end(), [](const LdapValue& control) {
        return control.to_text() == QLatin1String(LDAP_CONTROL_PRE_READ);
    });
}

PreRead LDAPClient::read_before(const WriteRequest& request) {
    PreRead pre_read;
    const QStringList attributes = reversal_attributes(request);
    if (attributes.isEmpty())
        return pre_read;
    try {
        if (const std::optional<EntryRecord> entry = get_entry(request.dn, attributes, false)) {
            for (const auto& [name, values] : entry->attributes) {
                QList<QByteArray> bytes;
                for (const LdapValue& value : values)
                    bytes.append(value.to_bytes());
                pre_read.values.append({name, std::move(bytes)});
            }
            pre_read.done = true;
        }
    } catch (const std::exception& error) {
        qCWarning(lc_client_write).noquote()
            << QStringLiteral("Werte vor der Änderung von '%1' nicht lesbar: %2")
                   .arg(request.dn, error_message(error));
    }
    if (request.kind == WriteRequest::Kind::Delete && pre_read.done) {
        QStringList uids;
        for (const QByteArray& uid : values_before(pre_read, QStringLiteral("uid")))
            uids.append(QString::fromUtf8(uid));
        pre_read.groups = groups_listing(*this, request.dn, uids);
    }
    return pre_read;
}

LdapResult LDAPClient::_audited_write(const WriteRequest& request, bool& sent) {
    // What reversing the write needs comes back with its answer where the server can send it
    // along, else it is read just before. A delete's groups are searched before it in any case:
    // the server may take the entry out of them with it.
    PreRead pre_read;
    if (audit_wanted()) {
        if (request.kind == WriteRequest::Kind::Modify && _supports_pre_read())
            pre_read.attributes = reversal_attributes(request);
        else
            pre_read = read_before(request);
    }
    const LdapResult result = _write(request, sent, &pre_read);
    // A request that never went out changed nothing and is not recorded.
    if (sent && audit_wanted())
        record_audit(audit_record(request, result, m_params.username, pre_read, m_params.server));
    return result;
}

LdapResult LDAPClient::_logged_write(const WriteRequest& request) {
    bool sent = false;
    const LdapResult result = _audited_write(request, sent);
    _log_write(request, result, sent);
    return result;
}

AuditRecord audit_record(const WriteRequest& request, const LdapResult& result, const QString& user,
                         const PreRead& pre_read, const QString& server) {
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
        if (!request.delete_old_rdn)
            details["delete_old_rdn"] = false;
        break;
    }
    // What undoes a change that was made; a refused one changed nothing. Undoing it on another
    // server would change the wrong directory: the reversal names the server it belongs to.
    if (success) {
        Json reverse = reverse_of(request, pre_read);
        if (!server.isEmpty() && reverse.value("operation", "") != "none")
            reverse["server"] = server.toStdString();
        details["reverse"] = std::move(reverse);
    }
    // An unconfirmed change is recorded as not succeeded, with the reason.
    return {operation,
            request.dn,
            user,
            details,
            success,
            success ? QString() : result.unconfirmed() ? QStringLiteral("unbestätigt") : result.description};
}

void LDAPClient::_log_write(const WriteRequest& request, const LdapResult& result, bool sent) {
    const QString description =
        result.description.isEmpty() ? QStringLiteral("Unbekannter Fehler") : result.description;
    switch (request.kind) {
    case WriteRequest::Kind::Add:
        if (result.ok())
            qCInfo(lc_client_write).noquote()
                << QStringLiteral("Eintrag mit DN '%1' erfolgreich hinzugefügt").arg(request.dn);
        else
            qCCritical(lc_client_write).noquote()
                << QStringLiteral("Fehler beim Hinzufügen des Eintrags '%1': %2")
                       .arg(request.dn, result.text());
        break;
    case WriteRequest::Kind::Modify:
        if (!result.ok())
            qCCritical(lc_client_write).noquote()
                << (sent ? QStringLiteral("LDAP modify Fehler: %1").arg(description)
                         : QStringLiteral("Exception bei modify_entry: %1").arg(result.message));
        break;
    case WriteRequest::Kind::Delete:
        if (result.ok())
            qCInfo(lc_client_write).noquote()
                << QStringLiteral("Eintrag mit DN '%1' erfolgreich gelöscht").arg(request.dn);
        else
            qCCritical(lc_client_write).noquote()
                << QStringLiteral("Fehler beim Löschen des Eintrags '%1': %2").arg(request.dn, result.text());
        break;
    case WriteRequest::Kind::Rename:
        if (request.new_superior) {
            if (result.ok())
                qCInfo(lc_client_write).noquote()
                    << QStringLiteral("Eintrag erfolgreich verschoben nach: %1").arg(request.resulting_dn());
            else if (sent)
                qCCritical(lc_client_write).noquote()
                    << QStringLiteral("Fehler beim Verschieben: %1 - %2").arg(description, result.message);
            else
                qCCritical(lc_client_write).noquote()
                    << QStringLiteral("Ausnahme beim Verschieben des Eintrags: %1").arg(result.message);
        } else if (result.ok()) {
            qCInfo(lc_client_write).noquote() << QStringLiteral("Eintrag erfolgreich umbenannt");
        } else {
            qCCritical(lc_client_write).noquote()
                << (sent ? QStringLiteral("Fehler beim Umbenennen: %1").arg(description)
                         : QStringLiteral("Ausnahme beim Umbenennen: %1").arg(result.message));
        }
        break;
    }
}

LdapResult LDAPClient::add_entry(const QString& dn, const AttributeMap& attributes) {
    qCInfo(lc_client_write).noquote() << QStringLiteral("Füge neuen LDAP-Eintrag mit DN '%1' hinzu").arg(dn);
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
    qCInfo(lc_client_write).noquote() << QStringLiteral("Lösche LDAP-Eintrag mit DN '%1'").arg(dn);
    WriteRequest request;
    request.kind = WriteRequest::Kind::Delete;
    request.dn = dn;
    return _logged_write(request);
}

LdapResult LDAPClient::rename_entry(const QString& dn, const QString& new_rdn, bool delete_old_rdn) {
    qCInfo(lc_client_write).noquote() << QStringLiteral("Benenne Eintrag um: %1 -> %2").arg(dn, new_rdn);
    WriteRequest request;
    request.kind = WriteRequest::Kind::Rename;
    request.dn = dn;
    request.new_rdn = new_rdn;
    request.delete_old_rdn = delete_old_rdn;
    return _logged_write(request);
}

LdapResult LDAPClient::move_entry(const QString& source_dn, const QString& new_parent_dn,
                                  const QString& new_rdn) {
    WriteRequest request;
    request.kind = WriteRequest::Kind::Rename;
    request.dn = source_dn;
    request.new_rdn = new_rdn.isEmpty() ? first_rdn(source_dn) : new_rdn;
    request.new_superior = new_parent_dn;
    qCInfo(lc_client_write).noquote()
        << QStringLiteral("Verschiebe Eintrag: %1 -> %2").arg(source_dn, new_parent_dn);
    qCInfo(lc_client_write).noquote() << QStringLiteral("RDN: %1").arg(request.new_rdn);
    return _logged_write(request);
}
