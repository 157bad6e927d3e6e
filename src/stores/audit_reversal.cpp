/*
 * Undoes recorded directory changes: it turns audit records into the requests that reverse them,
 * compares these with the present state of the directory, and previews or sends them. The plan's
 * constructor sorts the records newest first and gives every record an item, holding either a
 * request or the reason it is blocked. check_reversal then fills in each item's conflict, a
 * reduced request for overwriting and the group memberships still to restore, so it belongs
 * between building the plan and showing or applying it. Counting, preview and sending all ask
 * ReversalItem::to_send what goes out, which keeps the three in agreement. The item order matters
 * throughout, because an older reversal may depend on the state a newer one leaves.
 */
#include "stores/audit_reversal.h"

#include "ldap/dn.h"
#include "ldap/ldif.h"
#include "utils/json_file.h"
#include "utils/number_format.h"

#include <QLoggingCategory>
#include <QRegularExpression>
#include <QSet>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <stdexcept>

namespace {
Q_LOGGING_CATEGORY(lc_audit_reversal, "stores.audit_reversal")

const QString PASSWORD_REASON = QStringLiteral("Passwortänderungen können nicht rückgängig gemacht werden");

// Throws for a missing key and for a value that is not a string; find also yields end() when
// `object` is no JSON object, so a stray number or string in a list ends here too. item_of catches
// the exception and blocks the item.
QString text_of(const Json& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string())
        throw std::invalid_argument(key);
    return json_file::to_qstring(*it);
}

// A recorded value: text as it is, anything else as {"base64": ...}.
QByteArray value_bytes(const Json& value) {
    if (value.is_string())
        return QByteArray::fromStdString(value.get<std::string>());
    const auto encoded = value.is_object() ? value.find("base64") : value.end();
    if (encoded != value.end() && encoded->is_string()) {
        // Without the abort flag Qt skips invalid characters and returns other bytes than those
        // recorded. With it a damaged value fails to decode and falls through to the throw below.
        auto decoded = QByteArray::fromBase64Encoding(QByteArray::fromStdString(encoded->get<std::string>()),
                                                      QByteArray::AbortOnBase64DecodingErrors);
        if (decoded)
            return *decoded;
    }
    throw std::invalid_argument("value");
}

// An empty array is valid and gives an empty list, which for a replace means that the attribute
// had no values. Anything that is not an array throws.
QList<QByteArray> values_of(const Json& list) {
    if (!list.is_array())
        throw std::invalid_argument("values");
    QList<QByteArray> values;
    for (const Json& value : list)
        values.append(value_bytes(value));
    return values;
}

LdapValues ldap_values(const QList<QByteArray>& values) {
    LdapValues result;
    result.reserve(values.size());
    for (const QByteArray& value : values) {
        // Bytes that are not valid UTF-8 stay bytes: turned into a QString, a byte such as 0xFF
        // would become a replacement character and the original value would be lost.
        if (QUtf8StringView(value).isValidUtf8())
            result.append(LdapValue(QString::fromUtf8(value)));
        else
            result.append(LdapValue(value));
    }
    return result;
}

// The form in which values are compared: recorded and present values both become raw bytes,
// whether an LdapValue was made from text or from binary data.
QList<QByteArray> bytes_of(const LdapValues& values) {
    QList<QByteArray> result;
    result.reserve(values.size());
    for (const LdapValue& value : values)
        result.append(value.to_bytes());
    return result;
}

// A value as the user reads it in a list of conflicts.
QString shown_value(const QByteArray& value) {
    if (!QUtf8StringView(value).isValidUtf8())
        return QStringLiteral("<Binärdaten: %1 Bytes>").arg(value.size());
    const QString text = QString::fromUtf8(value);
    // Keeps the result within 60 characters: a text of 60 is shown whole, one of 61 is cut to 57
    // plus the three dots.
    return text.size() > 60 ? text.left(57) + QStringLiteral("...") : text;
}

QString shown_values(const QList<QByteArray>& values) {
    QStringList shown;
    for (const QByteArray& value : values)
        shown.append(QLatin1Char('"') + shown_value(value) + QLatin1Char('"'));
    return shown.join(QStringLiteral(", "));
}

// Keys of ReversalItem::after are stored and looked up in lower case, since LDAP attribute names
// ignore case and the record may spell them differently from one place to another.
QString key_of(const QString& attribute) {
    return attribute.toLower();
}

// The request that `reverse` (the record's details.reverse) asks for; fills what the item needs to
// check it later. Throws std::invalid_argument for an incomplete description.
WriteRequest request_of(const Json& reverse, ReversalItem& item) {
    const QString operation = text_of(reverse, "operation");
    WriteRequest request;
    request.dn = text_of(reverse, "dn");
    if (operation == u"delete") {
        request.kind = WriteRequest::Kind::Delete;
    } else if (operation == u"add") {
        request.kind = WriteRequest::Kind::Add;
        const auto attributes = reverse.find("attributes");
        // An entry cannot be added without attributes, so a missing or empty object counts as an
        // incomplete description.
        if (attributes == reverse.end() || !attributes->is_object() || attributes->empty())
            throw std::invalid_argument("attributes");
        for (auto it = attributes->begin(); it != attributes->end(); ++it)
            request.attributes.append(QString::fromStdString(it.key()), ldap_values(values_of(*it)));
    } else if (operation == u"move") {
        request.kind = WriteRequest::Kind::Rename;
        const QString new_dn = text_of(reverse, "new_dn");
        const DnSplit target = split_dn(new_dn);
        request.new_rdn = target.first_rdn;
        // A missing flag means true. A value of another type makes the JSON library throw its own
        // exception, which is not an invalid_argument; item_of therefore catches std::exception.
        request.delete_old_rdn = reverse.value("delete_old_rdn", true);
        // The new parent is set only for a real move, with both parents compared in normalised
        // form. Going from cn=b,ou=x,dc=t to cn=a,ou=x,dc=t sends just the new RDN cn=a; going to
        // cn=a,ou=y,dc=t also sends ou=y,dc=t.
        if (comparable_dn(parent_dn(request.dn)) != comparable_dn(target.parent_dn))
            request.new_superior = target.parent_dn;
    } else if (operation == u"modify") {
        request.kind = WriteRequest::Kind::Modify;
        const auto changes = reverse.find("changes");
        if (changes == reverse.end() || !changes->is_array() || changes->empty())
            throw std::invalid_argument("changes");
        for (const Json& change : *changes) {
            const std::optional<ChangeOperation> kind = parse_change_operation(text_of(change, "operation"));
            // Increment is refused along with unknown names, because check_modify can only judge
            // values that are replaced, added or taken away.
            if (!kind || *kind == ChangeOperation::Increment)
                throw std::invalid_argument("operation");
            const QString attribute = text_of(change, "attribute");
            // Missing values become an empty list, which has a meaning in LDAP: a replace or
            // delete without values removes the whole attribute.
            request.changes.append(
                {*kind, attribute, ldap_values(values_of(change.value("values", Json::array())))});
            // The values the recorded change left behind. They are optional, and check_modify uses
            // them for a replace to see whether somebody has changed the attribute since.
            if (const auto after = change.find("after"); after != change.end())
                item.after.insert(key_of(attribute), values_of(*after));
        }
    } else {
        throw std::invalid_argument("operation");
    }
    if (const auto server = reverse.find("server"); server != reverse.end() && server->is_string())
        item.server = json_file::to_qstring(*server);
    QStringList notes;
    if (const auto left_out = reverse.find("not_restored");
        left_out != reverse.end() && left_out->is_array()) {
        QStringList names;
        // Names that are not strings are passed over instead of failing the item, because this
        // list only feeds the note shown to the user.
        for (const Json& name : *left_out)
            if (name.is_string())
                names.append(json_file::to_qstring(name));
        if (!names.isEmpty())
            notes.append(QStringLiteral("Nicht wiederhergestellt: %1 (Passwörter werden nicht aufgezeichnet)")
                             .arg(names.join(QStringLiteral(", "))));
    }
    if (request.kind == WriteRequest::Kind::Add) {
        const auto groups = reverse.find("groups");
        // A missing list and an empty one differ: missing means that memberships were not recorded
        // and the user is told so, while empty means that there were none and needs no note.
        if (groups == reverse.end()) {
            notes.append(QStringLiteral("Gruppenmitgliedschaften sind nicht aufgezeichnet und werden nicht "
                                        "wiederhergestellt"));
        } else {
            if (!groups->is_array())
                throw std::invalid_argument("groups");
            // The attribute goes into a search filter when the reversal is checked: a name only.
            static const QRegularExpression ATTRIBUTE_NAME(QStringLiteral("^[A-Za-z][A-Za-z0-9-]*$"));
            for (const Json& group : *groups) {
                const QString attribute = text_of(group, "attribute");
                if (!ATTRIBUTE_NAME.match(attribute).hasMatch())
                    throw std::invalid_argument("attribute");
                item.memberships.append({text_of(group, "dn"), attribute, text_of(group, "value")});
            }
            // Until check_reversal has looked at the groups, all recorded memberships count as
            // still to be restored.
            item.memberships_to_send = item.memberships;
        }
    }
    item.note = notes.join(QStringLiteral("; "));
    return request;
}

// The values an add recorded (details.attributes), where they are kept as they were sent: not the
// masked passwords nor the size markers of binary values.
void note_added_values(const Json& details, ReversalItem& item) {
    const auto attributes = details.find("attributes");
    if (attributes == details.end() || !attributes->is_object())
        return;
    for (auto it = attributes->begin(); it != attributes->end(); ++it) {
        // An attribute recorded in another form than a list has no values to compare, so it is
        // left out of the later check.
        if (!it->is_array())
            continue;
        QList<QByteArray> values;
        for (const Json& value : *it) {
            // One value that is not plain text drops the whole attribute. same_values compares
            // complete lists, so keeping only the readable ones would report a change on an
            // untouched entry.
            if (!value.is_string() || value.get<std::string>().starts_with("<Binärdaten: ")) {
                values.clear();
                break;
            }
            values.append(QByteArray::fromStdString(value.get<std::string>()));
        }
        if (!values.isEmpty())
            item.after.insert(key_of(QString::fromStdString(it.key())), values);
    }
}

// Builds the item for one record. The tests run from the plainest reason to the most detailed, and
// the first that applies is the one shown; each of them returns with `blocked` set and no request,
// so check_reversal and to_send pass the item over.
ReversalItem item_of(const AuditEntry& record) {
    ReversalItem item;
    item.record = record;
    if (!record.reversed_by.isEmpty()) {
        item.blocked = QStringLiteral("Bereits rückgängig gemacht (am %1)")
                           .arg(AuditEntry::shown_time(record.reversed_by));
        return item;
    }
    if (!record.success) {
        item.blocked = QStringLiteral("Die Änderung ist fehlgeschlagen; es gibt nichts rückgängig zu machen");
        return item;
    }
    if (record.operation == u"password") {
        item.blocked = PASSWORD_REASON;
        return item;
    }
    const Json& details = *record.details;
    const auto reverse = details.is_object() ? details.find("reverse") : details.end();
    if (!details.is_object() || reverse == details.end()) {
        item.blocked =
            QStringLiteral("Für diese Änderung ist nicht aufgezeichnet, wie sie rückgängig zu machen "
                           "ist (Aufzeichnung einer älteren Version)");
        return item;
    }
    try {
        // The record itself can say that its change is not reversible, by the operation "none"
        // with an optional reason. This is tested before request_of, which would reject "none" as
        // an unknown operation and hide the reason.
        if (reverse->is_object() && reverse->value("operation", "") == "none") {
            const QString reason = reverse->contains("reason") && (*reverse)["reason"].is_string()
                                       ? json_file::to_qstring((*reverse)["reason"])
                                       : QString();
            item.blocked = reason.isEmpty()
                               ? QStringLiteral("Diese Änderung kann nicht rückgängig gemacht werden")
                               : reason;
            return item;
        }
        if (!reverse->is_object())
            throw std::invalid_argument("reverse");
        item.request = request_of(*reverse, item);
        // Only the reversal of an add needs the values that were sent: check_item compares them
        // with the entry before it is deleted. request_of leaves `after` empty for a delete, so
        // nothing is overwritten here.
        if (record.operation == u"add" && item.request->kind == WriteRequest::Kind::Delete)
            note_added_values(details, item);
    } catch (const std::exception&) {
        // request_of may have stored some `after` values before it threw, so the half-filled parts
        // are cleared and the item is left blocked without a request.
        item.request.reset();
        item.after.clear();
        item.blocked = QStringLiteral("Die Angaben zum Rückgängigmachen sind unvollständig");
    }
    return item;
}

// --- LDIF of the requests ---

// Readable rather than portable: text with umlauts stays plain, only what is not text is Base64.
const ldif::WriteOptions PREVIEW_OPTIONS{.fold = false, .base64 = false, .changetype_add = false};

void append_line(QByteArray& out, const char* name, const QString& value) {
    ldif::append_value_line(out, name, value.toUtf8(), PREVIEW_OPTIONS);
}

void append_values(QByteArray& out, const QString& attribute, const LdapValues& values) {
    const QByteArray name = attribute.toUtf8();
    for (const LdapValue& value : values)
        ldif::append_value_line(out, name, value.to_bytes(), PREVIEW_OPTIONS);
}

// Appends one LDIF record, closed by an empty line. The text is for the preview only;
// apply_reversal sends the WriteRequest itself.
void append_request(QByteArray& out, const WriteRequest& request) {
    append_line(out, "dn", request.dn);
    switch (request.kind) {
    case WriteRequest::Kind::Add:
        out += "changetype: add\n";
        for (const auto& [name, values] : request.attributes)
            append_values(out, name, values);
        break;
    case WriteRequest::Kind::Delete:
        out += "changetype: delete\n";
        break;
    case WriteRequest::Kind::Rename:
        out += "changetype: modrdn\n";
        append_line(out, "newrdn", request.new_rdn);
        out += request.delete_old_rdn ? "deleteoldrdn: 1\n" : "deleteoldrdn: 0\n";
        if (request.new_superior)
            append_line(out, "newsuperior", *request.new_superior);
        break;
    case WriteRequest::Kind::Modify:
        out += "changetype: modify\n";
        for (const Change& change : request.changes) {
            // Writes the line that opens a change, such as "replace: mail"; the values follow and
            // a line with "-" closes it. The temporary byte array behind constData() lives until
            // the call returns, so the pointer stays valid for append_line.
            append_line(out, change_operation_name(change.operation).toLower().toUtf8().constData(),
                        change.attribute);
            append_values(out, change.attribute, change.values);
            out += "-\n";
        }
        break;
    }
    out += '\n';
}

// --- Checking the present state ---

bool holds(const QList<QByteArray>& values, const QByteArray& value) {
    return values.contains(value);
}

// The order of values in an LDAP attribute means nothing, so both lists are taken by value and
// sorted before comparing. The comparison is by exact bytes, so "Anna" and "anna" differ, and a
// repeated value counts as often as it occurs.
bool same_values(QList<QByteArray> a, QList<QByteArray> b) {
    std::sort(a.begin(), a.end());
    std::sort(b.begin(), b.end());
    return a == b;
}

// The LDAP selector for "no attributes": such a read tells whether an entry exists, or matches a
// filter, without fetching its contents.
const QStringList NO_ATTRIBUTES{QStringLiteral("1.1")};

// Compares what a modify is about to change with the entry's present values. It collects the
// problems in `conflict` and, where single values no longer fit, builds a reduced request for the
// case that the user chooses to overwrite.
void check_modify(LDAPClient& client, ReversalItem& item) {
    const WriteRequest& request = *item.request;
    QStringList names;
    for (const Change& change : request.changes)
        if (!names.contains(change.attribute, Qt::CaseInsensitive))
            names.append(change.attribute);
    const std::optional<EntryRecord> entry = client.get_entry(request.dn, names, false);
    if (!entry) {
        item.conflict = QStringLiteral("Der Eintrag existiert nicht mehr (gelöscht oder verschoben)");
        // Without an entry there is nothing to modify, so choosing to overwrite does not help
        // either.
        item.overwritable = false;
        return;
    }
    QStringList problems;
    // Starts as a copy to keep the kind and DN; the changes are then taken over one by one,
    // leaving out what no longer applies.
    WriteRequest adjusted = request;
    adjusted.changes.clear();
    bool values_adjusted = false;
    for (const Change& change : request.changes) {
        const QList<QByteArray> present = bytes_of(entry->attributes.value_ci(change.attribute));
        const QList<QByteArray> wanted = bytes_of(change.values);
        Change kept = change;
        // A replace sets the whole attribute whatever it holds now, so even with a conflict it
        // goes into the adjusted request unaltered. Without recorded `after` values there is
        // nothing to compare and no conflict is reported.
        if (change.operation == ChangeOperation::Replace) {
            const auto after = item.after.constFind(key_of(change.attribute));
            if (after != item.after.constEnd() && !same_values(present, *after))
                problems.append(QStringLiteral("%1 wurde seither geändert").arg(change.attribute));
        } else if (!wanted.isEmpty()) {
            // Undoing an add takes the values away again, undoing a delete puts them back: those
            // already gone, or already back, were changed since.
            const bool taking_away = change.operation == ChangeOperation::Delete;
            QList<QByteArray> changed;
            LdapValues still;
            for (qsizetype i = 0; i < wanted.size(); ++i) {
                // Taking away needs the value to be present, putting back needs it absent. For a
                // delete of "a" and "b" where only "b" is left, "a" goes to `changed` and "b" to
                // `still`, so overwriting deletes just "b".
                if (holds(present, wanted[i]) != taking_away)
                    changed.append(wanted[i]);
                else
                    still.append(change.values[i]);
            }
            if (!changed.isEmpty()) {
                problems.append((taking_away ? QStringLiteral("%1: %2 ist nicht mehr vorhanden")
                                             : QStringLiteral("%1: %2 ist wieder vorhanden"))
                                    .arg(change.attribute, shown_values(changed)));
                values_adjusted = true;
                // The change must be dropped here: sent with an empty list, a delete would remove
                // the whole attribute, including values the recorded change had nothing to do
                // with.
                if (still.isEmpty())
                    continue;
                kept.values = still;
            }
        }
        adjusted.changes.append(kept);
    }
    item.conflict = problems.join(QStringLiteral("; "));
    // Set only when values were dropped. With nothing but replace conflicts, to_send falls back to
    // the original request, which already says the right thing.
    if (values_adjusted)
        item.overwrite_request = adjusted;
}

// Whether a group as a reversal adds it back lists the member already.
bool lists(const WriteRequest& group, const GroupMembership& membership) {
    // memberUid holds plain user names, which are compared as text; values of other membership
    // attributes are compared as DNs, so a different spelling of the same DN still counts as
    // listed.
    const LdapValues values = group.attributes.value_ci(membership.attribute);
    const bool by_dn = membership.attribute.compare(QLatin1String("memberUid"), Qt::CaseInsensitive) != 0;
    return std::any_of(values.begin(), values.end(), [&](const LdapValue& value) {
        return by_dn ? comparable_dn(value.to_text()) == comparable_dn(membership.value)
                     : value.to_text() == membership.value;
    });
}

// Which of a deleted entry's groups still need it listed again: not those that list it already
// (the server kept it), nor those gone since. A group that a newer reversal of the plan adds back
// (`restored`) is not there yet: it gets the member unless it comes back with it.
void check_memberships(LDAPClient& client, ReversalItem& item,
                       const QHash<QString, const WriteRequest*>& restored) {
    // The list is rebuilt from the full `memberships`, so an earlier check does not narrow a later
    // one.
    item.memberships_to_send.clear();
    for (const GroupMembership& membership : std::as_const(item.memberships)) {
        // Asking the server would report this group as missing, since it is added back only when
        // the plan is applied. The recorded content of the group answers the question instead.
        if (const auto group = restored.constFind(comparable_dn(membership.group_dn));
            group != restored.constEnd()) {
            if (!lists(**group, membership))
                item.memberships_to_send.append(membership);
            continue;
        }
        LdapResult outcome;
        // A base search reads the group alone, and the filter lets it through only if it lists the
        // member: any result means listed, none means not listed or not found, which the result
        // code tells apart.
        const bool listed = !client
                                 .search(membership.group_dn,
                                         QStringLiteral("(%1=%2)").arg(membership.attribute,
                                                                       escape_filter_value(membership.value)),
                                         NO_ATTRIBUTES, QStringLiteral("base"), &outcome)
                                 .isEmpty();
        // Any other failed search leaves `listed` false, so the membership is still sent;
        // apply_reversal accepts the answer that the value already exists.
        if (outcome.code == ldap_code::NO_SUCH_OBJECT)
            item.membership_notes.append(
                QStringLiteral(
                    "Die Gruppe %1 existiert nicht mehr; die Mitgliedschaft wird nicht wiederhergestellt")
                    .arg(membership.group_dn));
        else if (!listed)
            item.memberships_to_send.append(membership);
    }
}

// Looks up the present state for one item and records what stands in its way. It needs
// item.request to be set, and expects `conflict` and `overwritable` freshly reset, as
// check_reversal does, because it only writes them when it finds a problem.
void check_item(LDAPClient& client, ReversalItem& item, const QHash<QString, const WriteRequest*>& restored) {
    const WriteRequest& request = *item.request;
    switch (request.kind) {
    case WriteRequest::Kind::Modify:
        check_modify(client, item);
        return;
    case WriteRequest::Kind::Delete: {
        // Changed since it was added: a value differs from what the add sent, or the server says
        // it was modified (a change within the same second shows only in the values).
        const QString created = QStringLiteral("createTimestamp");
        const QString modified = QStringLiteral("modifyTimestamp");
        QStringList names{created, modified};
        names.append(item.after.keys());
        const std::optional<EntryRecord> entry = client.get_entry(request.dn, names, false);
        if (!entry) {
            item.conflict = QStringLiteral("Der Eintrag existiert nicht mehr (gelöscht oder verschoben)");
            item.overwritable = false;
            return;
        }
        // The time stamps are compared first, and the values only while no change has been found.
        // `overwritable` stays true in this case: the user may still delete an entry that was
        // changed after it was added.
        bool changed = entry->attributes.first_text(modified) != entry->attributes.first_text(created);
        for (auto it = item.after.cbegin(); !changed && it != item.after.cend(); ++it)
            changed = !same_values(bytes_of(entry->attributes.value_ci(it.key())), it.value());
        if (changed)
            item.conflict = QStringLiteral("Der Eintrag wurde nach dem Anlegen geändert");
        return;
    }
    case WriteRequest::Kind::Add:
        // The add would be refused while the DN is taken, so overwriting is ruled out and the
        // groups need no checking.
        if (client.get_entry(request.dn, NO_ATTRIBUTES, false)) {
            item.conflict = QStringLiteral("Ein Eintrag mit diesem DN existiert bereits");
            item.overwritable = false;
            return;
        }
        check_memberships(client, item, restored);
        return;
    case WriteRequest::Kind::Rename: {
        const QString target = request.resulting_dn();
        // The entry must still be at the old name and the target must be free. The target is not
        // looked up when both names are the same DN in another spelling, such as cn=anna to
        // cn=Anna, because the lookup would find the entry itself.
        if (!client.get_entry(request.dn, NO_ATTRIBUTES, false)) {
            item.conflict = QStringLiteral("Der Eintrag ist nicht mehr unter %1 (gelöscht oder verschoben)")
                                .arg(request.dn);
            item.overwritable = false;
        } else if (comparable_dn(target) != comparable_dn(request.dn) &&
                   client.get_entry(target, NO_ATTRIBUTES, false)) {
            item.conflict = QStringLiteral("Unter %1 gibt es bereits einen Eintrag").arg(target);
            item.overwritable = false;
        }
        return;
    }
    }
}

} // namespace

// --- ReversalItem ---

WriteRequest membership_request(const GroupMembership& membership) {
    // Adds a single value and leaves the group's other members alone. The preview and
    // apply_reversal both build the request here, so what is shown is what is sent.
    WriteRequest request;
    request.kind = WriteRequest::Kind::Modify;
    request.dn = membership.group_dn;
    request.changes = {{ChangeOperation::Add, membership.attribute, {LdapValue(membership.value)}}};
    return request;
}

// Decides what is sent for an item, with null for nothing. Without a conflict it is the plain
// request; with one, something goes out only if the user overwrites and the item allows it,
// preferring the adjusted request. The pointer leads into the item, so it is valid only as long as
// the item exists and is not checked again.
const WriteRequest* ReversalItem::to_send(bool overwrite) const {
    if (!request)
        return nullptr;
    if (conflict.isEmpty())
        return &*request;
    if (!overwrite || !overwritable)
        return nullptr;
    if (!overwrite_request)
        return &*request;
    // Every value already stands as the reversal would leave it: nothing to send.
    if (overwrite_request->kind == WriteRequest::Kind::Modify && overwrite_request->changes.isEmpty())
        return nullptr;
    return &*overwrite_request;
}

// --- ReversalPlan ---

ReversalPlan::ReversalPlan(QList<AuditEntry> records) {
    // The stored form of a time stamp sorts as text; a later change is undone first.
    std::stable_sort(records.begin(), records.end(),
                     [](const AuditEntry& a, const AuditEntry& b) { return a.timestamp > b.timestamp; });
    // Items keep the sorted order, newest first, and check_reversal and apply_reversal both walk
    // them that way. Records with equal time stamps stay in the order in which they were passed
    // in.
    items.reserve(records.size());
    for (const AuditEntry& record : std::as_const(records))
        items.append(item_of(record));
}

// Counts changes, not requests: the group memberships restored along with an entry are not
// included.
int ReversalPlan::sendable(bool overwrite) const {
    return int(std::count_if(items.begin(), items.end(), [overwrite](const ReversalItem& item) {
        return item.to_send(overwrite) != nullptr;
    }));
}

bool ReversalPlan::has_conflicts() const {
    return std::any_of(items.begin(), items.end(),
                       [](const ReversalItem& item) { return !item.conflict.isEmpty(); });
}

QString ReversalPlan::ldif(bool overwrite, int max_lines) const {
    QByteArray out;
    qsizetype lines = 0;
    for (qsizetype i = 0; i < items.size(); ++i) {
        const ReversalItem& item = items[i];
        const WriteRequest* request = item.to_send(overwrite);
        if (!request)
            continue;
        QByteArray part = "# Macht rückgängig: " + item.record.operation_label().toUtf8() + " " +
                          item.record.dn.toUtf8() + " (" +
                          AuditEntry::shown_time(item.record.timestamp).toUtf8() + ")\n";
        if (!item.note.isEmpty())
            part += "# " + item.note.toUtf8() + '\n';
        append_request(part, *request);
        for (const GroupMembership& membership : item.memberships_to_send) {
            part += "# Wieder Mitglied der Gruppe " + membership.group_dn.toUtf8() + '\n';
            append_request(part, membership_request(membership));
        }
        // Changes are taken in whole while they fit; a limit of 0 or less means no limit. Comments
        // and the closing empty line count as lines too.
        const qsizetype part_lines = part.count('\n');
        if (max_lines <= 0 || lines + part_lines <= max_lines) {
            out += part;
            lines += part_lines;
            continue;
        }
        // Cut at a line: the changes not shown whole are counted instead.
        qsizetype end = 0;
        // Moves `end` past one line for each line still free. With a limit of 10, 8 lines used and
        // a part of 5, the loop runs twice and two lines of the part are kept; with no line free
        // `end` stays 0 and nothing is added.
        for (qsizetype shown = lines; shown < max_lines; ++shown)
            end = part.indexOf('\n', end) + 1;
        out += part.left(end);
        // Counting starts at the current item, so a change shown only in part is included in the
        // number. The line that reports it comes on top of the limit.
        const qsizetype left =
            std::count_if(items.begin() + i, items.end(), [overwrite](const ReversalItem& rest) {
                return rest.to_send(overwrite) != nullptr;
            });
        out += "# ... " +
               german_count(left, QStringLiteral("weitere Änderung wird"),
                            QStringLiteral("weitere Änderungen werden"))
                   .toUtf8() +
               " ebenfalls gesendet (in der Vorschau nicht gezeigt)\n";
        break;
    }
    return QString::fromUtf8(out);
}

QStringList ReversalPlan::problems() const {
    QStringList lines;
    for (const ReversalItem& item : items) {
        // A blocked item has no request and so gets no conflict from the check; one line per item
        // covers both cases. Notes about missing groups follow separately, as they do not keep the
        // item from being sent.
        if (!item.blocked.isEmpty())
            lines.append(QStringLiteral("%1: %2").arg(item.record.dn, item.blocked));
        else if (!item.conflict.isEmpty())
            lines.append(QStringLiteral("%1: %2%3")
                             .arg(item.record.dn, item.conflict,
                                  item.overwritable ? QString() : QStringLiteral(" (wird nicht gesendet)")));
        for (const QString& note : item.membership_notes)
            lines.append(QStringLiteral("%1: %2").arg(item.record.dn, note));
    }
    return lines;
}

// --- Checking and applying ---

bool check_reversal(LDAPClient& client, ReversalPlan& plan, std::stop_token stop,
                    const std::function<void(int, int)>& progress) {
    // Normalised DNs that newer items of the plan act on. An older item on the same DN is not
    // compared with the server, because the newer reversals will have changed that state by the
    // time its turn comes.
    QSet<QString> touched;
    // The entries that newer reversals of the plan add back, by DN.
    QHash<QString, const WriteRequest*> restored;
    const int total = int(plan.items.size());
    for (int i = 0; i < total; ++i) {
        // Items from here on have not been checked in this run, so a false result means the plan
        // is only partly up to date.
        if (stop.stop_requested())
            return false;
        ReversalItem& item = plan.items[i];
        // Clears the findings of an earlier check, so the same plan can be checked again, for
        // example after the directory has changed.
        item.conflict.clear();
        item.overwritable = true;
        item.overwrite_request.reset();
        item.memberships_to_send = item.memberships;
        item.membership_notes.clear();
        if (item.request) {
            // A rename touches two names, the one it leaves and the one it creates, and an older
            // item may refer to either.
            QStringList names{comparable_dn(item.request->dn)};
            if (item.request->kind == WriteRequest::Kind::Rename)
                names.append(comparable_dn(item.request->resulting_dn()));
            // Worked out before the item's own names are added, otherwise each item would find
            // itself. If a plan undoes a modify of an entry and then its add, the modify is
            // checked and the older delete is not.
            const bool after_newer = std::any_of(names.begin(), names.end(), [&touched](const QString& name) {
                return touched.contains(name);
            });
            for (const QString& name : std::as_const(names))
                touched.insert(name);
            // On another server the entries say nothing about the state the record left.
            if (!item.server.isEmpty() && item.server != client.server_uri())
                item.conflict = QStringLiteral("Die Änderung wurde auf %1 gemacht, verbunden ist %2")
                                    .arg(item.server, client.server_uri());
            else if (!after_newer)
                check_item(client, item, restored);
            // Registered after the item's own check, for the older items that follow. A group
            // deleted later than its member comes earlier in the plan, so it is known here when
            // the member's turn comes. The pointers stay valid because the list of items does not
            // change size during the loop.
            if (item.request->kind == WriteRequest::Kind::Add)
                restored.insert(comparable_dn(item.request->dn), &*item.request);
        }
        if (progress)
            progress(i + 1, total);
    }
    return true;
}

QString ReversalOutcome::summary() const {
    QString text = QStringLiteral("Rückgängig gemacht: %1\nFehlgeschlagen: %2").arg(reversed).arg(failed);
    if (skipped > 0)
        text += QStringLiteral("\nÜbersprungen: %1").arg(skipped);
    if (not_processed > 0)
        text += QStringLiteral("\nNicht ausgeführt: %1").arg(not_processed);
    if (!failures.isEmpty()) {
        // Limits the message to 20 failures: of 23, the first 20 are listed and the last line
        // speaks of 3 more.
        constexpr int SHOWN = 20;
        text += QStringLiteral("\n\nFehler-Details:\n") + failures.mid(0, SHOWN).join(u'\n');
        if (failures.size() > SHOWN)
            text += QStringLiteral("\n... und %1 weitere Fehler").arg(failures.size() - SHOWN);
    }
    if (!lost_at.isEmpty())
        text += QStringLiteral("\n\nVerbindung zum Server verloren bei:\n%1\n%2").arg(lost_at, lost_reason);
    return text;
}

ReversalOutcome apply_reversal(LDAPClient& client, const ReversalPlan& plan, bool overwrite,
                               std::stop_token stop,
                               const std::function<void(int, int, const QString&)>& progress) {
    ReversalOutcome outcome;
    const int total = int(plan.items.size());
    // Counts the items from `from` on that would really be sent; blocked or conflicting ones are
    // left out, so they do not appear as work left undone.
    const auto still_to_send = [&](int from) {
        int count = 0;
        for (int j = from; j < total; ++j)
            count += plan.items[j].to_send(overwrite) ? 1 : 0;
        return count;
    };
    // The reversals form one run of the audit log, which the file takes in together.
    AuditBatch batch(get_audit_logger());
    // Sends one request that undoes `item`; false when the connection is lost (or the answer with
    // it), after which every further request would fail alike.
    const auto send = [&](const ReversalItem& item, const WriteRequest& request, int tolerated) {
        LdapResult result;
        {
            // The scope ends right after the write, so only this request is recorded with the link
            // to the record it reverses. The link is what lets the log show that record as undone.
            // Writes that restore memberships carry it as well.
            Json link = Json::object();
            link["reverses"] = item.record.reference();
            const AuditDetailsScope reversing(link);
            result = client.write_quietly(request);
        }
        // `tolerated` is a result code that counts as done although it is no success, used for a
        // member the group already lists. Callers with no such case pass SUCCESS.
        if (result.ok() || result.code == tolerated)
            return true;
        const QString reason =
            result.unconfirmed() ? result.message : german_reason(result.code, result.message);
        qCWarning(lc_audit_reversal).noquote()
            << QStringLiteral("Rückgängigmachen von '%1' fehlgeschlagen: %2").arg(request.dn, reason);
        // A request that surely did not get through is not counted as failed; the caller adds it
        // to those not processed.
        if (!result.unconfirmed() && is_transport_error(result.code)) {
            outcome.lost_at = request.dn;
            outcome.lost_reason = reason;
            return false;
        }
        // From here on the request counts as failed. If the server clearly refused it, the
        // connection still works and true lets the remaining items go on.
        ++outcome.failed;
        if (!result.unconfirmed()) {
            outcome.failures.append(QStringLiteral("%1: %2").arg(request.dn, reason));
            return true;
        }
        // An unconfirmed one may have been applied: it counts as failed, not as still to do.
        outcome.failures.append(QStringLiteral("%1: Unbestätigt: %2").arg(request.dn, reason));
        outcome.lost_at = request.dn;
        outcome.lost_reason = reason;
        return false;
    };
    for (int i = 0; i < total; ++i) {
        const ReversalItem& item = plan.items[i];
        const WriteRequest* request = item.to_send(overwrite);
        if (!request) {
            // Nothing is sent for blocked items, for conflicts the user did not choose to
            // overwrite, or where nothing is left to change.
            ++outcome.skipped;
            continue;
        }
        // A stop takes effect between items, so an entry just brought back still gets its group
        // memberships. The current item has not been sent and is part of the count.
        if (stop.stop_requested()) {
            outcome.not_processed = still_to_send(i);
            break;
        }
        if (progress)
            progress(i, total, request->dn);
        // `send` also returns true for a refused request, since the run may continue; comparing
        // the failure count before and after tells a refusal from a success.
        const int failed_before = outcome.failed;
        if (!send(item, *request, ldap_code::SUCCESS)) {
            // An unconfirmed request is already in `failed`, so counting starts behind it; one
            // that was not sent is counted itself. With 5 sendable items and the connection lost
            // at the third, that gives 2 not processed after an unconfirmed answer and 3
            // otherwise.
            outcome.not_processed = still_to_send(outcome.failed > failed_before ? i + 1 : i);
            break;
        }
        if (outcome.failed > failed_before)
            continue;
        ++outcome.reversed;
        // The entry is back: its groups list it again. One that lists it already (the server kept
        // it, or a group brought back with it) is as wanted.
        bool connected = true;
        // A refused membership does not end the loop; it adds to `failed` although the item is
        // already in `reversed`, so the two can add up to more than the number of items. Only a
        // lost connection breaks off.
        for (const GroupMembership& membership : item.memberships_to_send)
            if (!(connected =
                      send(item, membership_request(membership), ldap_code::ATTRIBUTE_OR_VALUE_EXISTS)))
                break;
        if (!connected) {
            // The item itself has been reversed and counted, so the rest starts at the next one.
            outcome.not_processed = still_to_send(i + 1);
            break;
        }
    }
    qCInfo(lc_audit_reversal).noquote()
        << QStringLiteral("Rückgängig gemacht: %1, fehlgeschlagen: %2, nicht ausgeführt: %3")
               .arg(outcome.reversed)
               .arg(outcome.failed)
               .arg(outcome.not_processed);
    return outcome;
}
