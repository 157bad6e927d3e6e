// The reads of LDAPClient: search, paged search, single entries and group memberships, and the
// conversion of the server's entries into EntryRecords.

#include "ldap/client.h"

#include "ldap/client_internal.h"
#include "ldap/dn.h"
#include "ldap/transport.h"
#include "utils/error.h"

#include <QHash>
#include <QLoggingCategory>
#include <QMutexLocker>
#include <QScopeGuard>

#include <array>
#include <cstdint>
#include <cstring>
#include <deque>
#include <span>
#include <vector>

namespace {
Q_LOGGING_CATEGORY(lc_client_read, "ldap.client")
}

using namespace ldap_client_detail;

// ---------------------------------------------------------------------------------------------
// Entry conversion

QString RawEntry::dn_text() const {
    // The bytes in dn point into the server's message, so call this while that message still
    // exists. The returned text is independent of it.
    return decode_dn(dn.data(), size_t(dn.size()));
}

// Turns search result entries into EntryRecords. The entry's BER is read in place (no copy of a
// name or value before it becomes the record's own). The kind of an attribute's values is decided
// once per attribute name and search; records point at the program's one copy of the name. Value lists
// that repeat from entry to entry (object classes, creatorsName, hasSubordinates, ...) are shared
// between the records too (Qt's implicit sharing), which saves most allocations of a large search.
class LDAPClient::EntryDecoder {
public:
    // The schema may be null; lookup then takes the kind of an attribute from fallback_value_kind.
    explicit EntryDecoder(std::shared_ptr<const Schema> schema) : m_schema(std::move(schema)) {}

    // The entry as sent, without decoding a value: valid until the next read.
    const RawEntry& read(::ldap* ld, LDAPMessage* entry) {
        // ldap_get_dn_ber hands back the DN and a decoder placed at the start of the attribute
        // list. Both point into the message's own buffer, so nothing read here may outlive the
        // message.
        BerElement* ber = nullptr;
        berval dn{0, nullptr};
        if (ldap_get_dn_ber(ld, entry, &ber, &dn) != LDAP_SUCCESS)
            throw decoding_error(QStringLiteral("Eintrag in der Antwort des Servers nicht lesbar"));
        m_raw.dn = QByteArrayView(dn.bv_val, qsizetype(dn.bv_len));
        m_raw.attributes.clear();
        m_raw.values.clear();
        // m_read and m_raw.attributes grow together, one element per attribute, so the same index
        // in both names the same attribute. decode relies on this.
        m_read.clear();
        // PartialAttributeList ::= SEQUENCE OF SEQUENCE { type, vals SET OF value }
        bool ok = true;
        Attribute* previous = nullptr;
        ber_len_t length = 0;
        // At the end of the entry the peek finds no further SEQUENCE tag, which ends the loop
        // without an error. An entry without attributes skips the loop altogether.
        while (ok && ber_peek_tag(ber, &length) == LBER_SEQUENCE) {
            berval name{0, nullptr};
            if (ber_scanf(ber, "{m", &name) == LBER_ERROR) {
                ok = false;
                break;
            }
            Attribute& attribute = lookup(name, previous);
            previous = &attribute;
            RawEntry::Attribute& raw = m_raw.attributes.emplace_back();
            raw.name = attribute.name;
            raw.kind = attribute.kind;
            // The range is kept as an index and not as a pointer, since the value list may move in
            // memory while it grows. Example: after a first attribute with 2 values, a second with
            // 3 gets first = 2 and count = 5 - 2 = 3.
            raw.first = qsizetype(m_raw.values.size());
            char* last = nullptr;
            // An attribute with an empty value set yields LBER_DEFAULT at once and ends up with a
            // count of 0.
            for (ber_tag_t tag = ber_first_element(ber, &length, &last); tag != LBER_DEFAULT;
                 tag = ber_next_element(ber, &length, last)) {
                berval value{0, nullptr};
                if (ber_scanf(ber, "m", &value) == LBER_ERROR) {
                    ok = false;
                    break;
                }
                m_raw.values.emplace_back(value.bv_val, qsizetype(value.bv_len));
            }
            raw.count = qsizetype(m_raw.values.size()) - raw.first;
            m_read.push_back(&attribute);
        }
        // The 0 frees the decoder but leaves the buffer, which belongs to the message. The views
        // collected above therefore stay valid, and so does dn for the error text below. Freeing
        // comes before the throw so that a broken entry does not leak the decoder.
        ber_free(ber, 0);
        if (!ok)
            throw decoding_error(
                QStringLiteral("Attribute von '%1' nicht lesbar").arg(decode_dn(dn.bv_val, dn.bv_len)));
        return m_raw;
    }

    EntryRecord decode(::ldap* ld, LDAPMessage* entry) {
        read(ld, entry);
        EntryRecord record;
        record.dn = decode_dn(m_raw.dn.data(), size_t(m_raw.dn.size()));
        // A DN that is not UTF-8 gets hex escapes in record.dn, while an attribute value with the
        // same bytes would stay bytes. The text may stand in for the entryDN value only when the
        // DN is plain UTF-8.
        const bool dn_is_text = QUtf8StringView(m_raw.dn).isValidUtf8();
        m_items.clear();
        for (size_t i = 0; i < m_raw.attributes.size(); ++i) {
            Attribute& attribute = *m_read[i];
            const std::span<const QByteArrayView> values = m_raw.values_of(m_raw.attributes[i]);
            if (attribute.is_entry_dn && dn_is_text && values.size() == 1 && values[0] == m_raw.dn)
                m_items.emplace_back(attribute.name, LdapValues{LdapValue(record.dn)});
            else
                m_items.emplace_back(attribute.name, decode_values(attribute, values));
        }
        // Collected first and moved over, so the record's list has exactly the room it needs (a
        // growing list would keep up to twice the room for each of 100,000 entries) and comes
        // after the values in the heap.
        record.attributes.reserve(qsizetype(m_items.size()));
        for (auto& [name, values] : m_items)
            record.attributes.append(name, std::move(values));
        return record;
    }

private:
    // Sharing is tried on the first values of each attribute and kept only where most lists repeat:
    // attributes with a few thousand distinct values among 100,000 entries (surnames, streets,
    // descriptions) share, attributes with distinct values (uid, entryUUID) stop after the probe.
    static constexpr int SHARE_PROBE = 1024;
    // Once this many lists are kept, lookups can still hit them but no new list is added. The
    // table then has 16384 slots: 4097 lists need more than 8192, and 8192 lists fill exactly half
    // of 16384.
    static constexpr size_t SHARE_MAX_LISTS = 8192;
    // Counts the value bytes of the whole list, without the length prefixes. A longer list is
    // decoded afresh and does not count as a lookup, so it has no influence on whether sharing
    // goes on.
    static constexpr size_t SHARE_MAX_BYTES = 256;

    // A value list kept for sharing: its raw values (length-prefixed) and their decoded form.
    struct SharedList {
        // Kept beside the list so that growing the table needs no rehashing of the values, and so
        // that a probe can reject most other lists without comparing bytes.
        std::uint64_t hash = 0;
        QByteArray raw;
        LdapValues values;
    };

    // What the decoder has learned about one attribute name, as spelled by the server: two
    // spellings that differ in case get an object each. Other attributes and m_first hold pointers
    // to these objects, so they must not move while the decoder lives.
    struct Attribute {
        QByteArray raw_name;
        const QString* name = nullptr; // the program's copy (AttributeMap::intern)
        ValueKind kind = ValueKind::Text;
        bool sharing = true;
        bool is_entry_dn = false;       // its value is the entry's DN, whose text the record has already
        Attribute* successor = nullptr; // the attribute that followed this one last time
        int lookups = 0;
        int hits = 0;
        std::vector<SharedList> shared;
        // Open addressing over `shared` by hash, at most half full: index + 1, 0 for a free slot.
        std::vector<std::uint32_t> table = std::vector<std::uint32_t>(64, 0);
    };

    // Linear probing from the hash's low bits. The table size must be a power of two for the mask
    // to work, and at least one slot must be free or the loop would not end. Example: with 64
    // slots the mask is 63, so hash 130 starts at slot 2 and goes on to slot 3 if 2 is taken.
    static size_t free_slot_of(const std::vector<std::uint32_t>& table, std::uint64_t hash) {
        const size_t mask = table.size() - 1;
        size_t slot = hash & mask;
        while (table[slot] != 0)
            slot = (slot + 1) & mask;
        return slot;
    }

    // free_slot must come from a probe of the table as it is now, with no insertion in between.
    // When the table has to grow, the slot is worthless and every list, the new one included, is
    // placed again. Example: the 33rd list makes 66 > 64, so the table goes to 128 slots.
    static void keep_for_sharing(Attribute& attribute, SharedList&& kept, size_t free_slot) {
        attribute.shared.push_back(std::move(kept));
        if (attribute.shared.size() * 2 > attribute.table.size()) {
            attribute.table.assign(attribute.table.size() * 2, 0);
            for (size_t i = 0; i < attribute.shared.size(); ++i)
                attribute.table[free_slot_of(attribute.table, attribute.shared[i].hash)] =
                    std::uint32_t(i + 1);
        } else {
            attribute.table[free_slot] = std::uint32_t(attribute.shared.size());
        }
    }

    static LDAPError decoding_error(const QString& text) {
        return LDAPError(LDAP_DECODING_ERROR, ldap_result_name(LDAP_DECODING_ERROR), text);
    }

    // Entries of one search mostly list their attributes in the same order, so the attribute that
    // followed the previous one last time is tried before the hash (an optional attribute that one
    // entry lacks costs one miss, not a miss for every attribute after it).
    Attribute& lookup(const berval& name, Attribute* previous) {
        const QByteArrayView raw(name.bv_val, qsizetype(name.bv_len));
        // A reference to the pointer itself, so that the assignment at the end corrects the guess
        // in place: in the previous attribute, or in m_first for the first attribute of an entry.
        Attribute*& guess = previous ? previous->successor : m_first;
        if (guess && guess->raw_name == raw)
            return *guess;
        // fromRawData wraps the name without copying it, which is enough for a lookup. The key
        // stored further down is a real copy, because these bytes go away with the message.
        Attribute* attribute = m_attributes.value(QByteArray::fromRawData(raw.data(), raw.size()), nullptr);
        if (!attribute) {
            Attribute& created = m_storage.emplace_back();
            created.raw_name = raw.toByteArray();
            created.name = AttributeMap::intern(QString::fromUtf8(raw));
            // Looked up once per name and then used for every value of it, so all entries of a
            // search treat an attribute alike.
            created.kind =
                m_schema ? m_schema->value_kind(*created.name) : fallback_value_kind(*created.name);
            // Values of binary attributes are left out of sharing from the start, so they are not
            // hashed either.
            created.sharing = created.kind != ValueKind::Binary;
            created.is_entry_dn = created.name->compare(QLatin1String("entryDN"), Qt::CaseInsensitive) == 0;
            m_attributes.insert(created.raw_name, &created);
            attribute = &created;
        }
        guess = attribute;
        return *attribute;
    }

    // A hash of the current values for the sharing table (not Qt's seeded hash, which is slow on
    // CPUs without AES instructions and would cost more than the sharing saves).
    static std::uint64_t values_hash(std::span<const QByteArrayView> values) {
        std::uint64_t hash = 0x243F6A8885A308D3ULL;
        const auto mix = [&hash](std::uint64_t word) {
            hash ^= word;
            hash *= 0x9E3779B97F4A7C15ULL;
            hash ^= hash >> 29;
        };
        // The length goes in ahead of the bytes, so the lists "ab", "c" and "a", "bc" feed
        // different words into the hash. The order of the values counts as well: the same values
        // in another order are another list.
        for (const QByteArrayView value : values) {
            const char* data = value.data();
            size_t left = size_t(value.size());
            mix(left);
            for (; left >= 8; left -= 8, data += 8) {
                std::uint64_t word;
                std::memcpy(&word, data, 8);
                mix(word);
            }
            // The last 0 to 7 bytes are padded with zeros to a full word. A value of 10 bytes
            // gives its length, one word of 8 bytes and a tail holding 2.
            std::uint64_t tail = 0;
            std::memcpy(&tail, data, left);
            mix(tail);
        }
        return hash;
    }

    // Compares the values with the form that decode_values stores: for each value a 4-byte length
    // in the machine's byte order, then its bytes. "ab", "c" is kept as 4 + 2 + 4 + 1 = 11 bytes.
    // The bounds are checked before each read, so a longer list cannot run past the end of a kept
    // one.
    static bool same_values(std::span<const QByteArrayView> values, const QByteArray& raw) {
        qsizetype offset = 0;
        for (const QByteArrayView value : values) {
            quint32 length = 0;
            if (offset + qsizetype(sizeof length) > raw.size())
                return false;
            std::memcpy(&length, raw.constData() + offset, sizeof length);
            offset += qsizetype(sizeof length);
            if (length != quint32(value.size()) || offset + qsizetype(length) > raw.size() ||
                std::memcmp(raw.constData() + offset, value.data(), length) != 0)
                return false;
            offset += qsizetype(length);
        }
        // Bytes left over mean that the kept list has more values, of which these are just the
        // beginning. An empty list matches an empty raw form.
        return offset == raw.size();
    }

    // Returns the decoded values, from an earlier equal list if there is one. On a miss the list
    // is converted, and then either kept for later entries or, if the attribute repeats too
    // seldom, sharing is given up for the rest of the search.
    LdapValues decode_values(Attribute& attribute, std::span<const QByteArrayView> values) {
        size_t bytes = 0;
        for (const QByteArrayView value : values)
            bytes += size_t(value.size());
        const bool try_sharing = attribute.sharing && bytes <= SHARE_MAX_BYTES;
        std::uint64_t hash = 0;
        size_t free_slot = attribute.table.size();
        if (try_sharing) {
            hash = values_hash(values);
            ++attribute.lookups;
            const size_t mask = attribute.table.size() - 1;
            // Ends at the first free slot, which exists because at most half of the table is in
            // use. That slot is remembered, as it is where this list belongs if it is kept.
            for (size_t slot = hash & mask;; slot = (slot + 1) & mask) {
                const std::uint32_t index = attribute.table[slot];
                if (index == 0) {
                    free_slot = slot;
                    break;
                }
                const SharedList& candidate = attribute.shared[index - 1];
                // Equal hashes alone do not prove equal values, so the bytes decide. Without that
                // check a collision would put another entry's values into the record.
                if (candidate.hash == hash && same_values(values, candidate.raw)) {
                    ++attribute.hits;
                    return candidate.values;
                }
            }
        }
        LdapValues list;
        list.reserve(qsizetype(values.size()));
        for (const QByteArrayView value : values)
            list.append(convert(value, attribute.kind));
        if (try_sharing) {
            // Tested on each miss from the 1024th lookup on, so an attribute that starts well can
            // still lose its sharing later. With 1024 lookups, 511 hits (1022 < 1024) end it and
            // 512 keep it.
            if (attribute.lookups >= SHARE_PROBE && attribute.hits * 2 < attribute.lookups) {
                attribute.sharing = false; // mostly distinct values (uid, entryUUID...)
                attribute.shared = {};
                // An empty table must not be probed, as its mask would be invalid. Sharing being
                // off guarantees that for all later calls.
                attribute.table = {};
            } else if (attribute.shared.size() < SHARE_MAX_LISTS) {
                SharedList kept;
                kept.hash = hash;
                kept.raw.reserve(qsizetype(bytes + values.size() * sizeof(quint32)));
                for (const QByteArrayView value : values) {
                    const quint32 length = quint32(value.size());
                    kept.raw.append(reinterpret_cast<const char*>(&length), sizeof length);
                    kept.raw.append(value);
                }
                // The kept list and the one returned share their data, so the first record with
                // these values already takes part in the sharing.
                kept.values = list;
                keep_for_sharing(attribute, std::move(kept), free_slot);
            }
        }
        return list;
    }

    static LdapValue convert(QByteArrayView value, ValueKind kind) {
        const char* data = value.data();
        const size_t size = size_t(value.size());
        switch (kind) {
        case ValueKind::Binary:
            return LdapValue(QByteArray(data, qsizetype(size)));
        case ValueKind::Boolean:
            // The size is tested first because the bytes are not NUL-terminated and a shorter
            // value must not be read past its end. Just the exact upper-case spellings become
            // booleans; "true" stays text.
            if (size == 4 && std::memcmp(data, "TRUE", 4) == 0)
                return LdapValue(true);
            if (size == 5 && std::memcmp(data, "FALSE", 5) == 0)
                return LdapValue(false);
            return text_or_bytes(data, size);
        case ValueKind::Text:
            break;
        }
        return text_or_bytes(data, size);
    }

    std::shared_ptr<const Schema> m_schema; // the schema of the connection the search began on
    std::deque<Attribute> m_storage;        // stable addresses for the pointers below
    QHash<QByteArray, Attribute*> m_attributes;
    Attribute* m_first = nullptr;   // the first attribute of the previous entry
    RawEntry m_raw;                 // the entry read last, pointing into its message
    std::vector<Attribute*> m_read; // the attributes of m_raw, in its order
    std::vector<std::pair<const QString*, LdapValues>> m_items; // the record being decoded
};

// ---------------------------------------------------------------------------------------------
// Search machinery

LDAPClient::SearchRequest LDAPClient::_make_request(const QString& base, const QString& filter_str,
                                                    const std::optional<QStringList>& attributes,
                                                    const QString& scope) const {
    SearchRequest request;
    // An empty base means the configured base DN. A caller that wants the root DSE has to clear
    // the base afterwards, as _read_one does. The view is left at its default and is set by the
    // callers.
    request.base_dn = base.isEmpty() ? m_params.base_dn : base;
    request.filter = filter_str;
    request.scope_name = scope;
    if (scope == QLatin1String("base"))
        request.scope = LDAP_SCOPE_BASE;
    else if (scope == QLatin1String("onelevel"))
        request.scope = LDAP_SCOPE_ONELEVEL;
    else
        request.scope = LDAP_SCOPE_SUBTREE;
    // Done here, before anything is sent, so a DN that cannot be passed on unchanged raises its
    // error without any traffic.
    request.base_utf8 = dn_for_request(request.base_dn);
    // The C API would cut the filter at a NUL character and search for something else.
    if (filter_str.contains(QChar(0)))
        throw LDAPError(LDAP_FILTER_ERROR, ldap_result_name(LDAP_FILTER_ERROR),
                        QStringLiteral("Ungültiger Suchfilter: enthält ein NUL-Zeichen"));
    request.filter_utf8 = filter_str.toUtf8();
    if (attributes) {
        for (const QString& name : *attributes)
            request.attributes.append(name.toUtf8());
    } else {
        // Without a list from the caller, "*" asks for all user attributes and "+" for the
        // operational ones. A list that is given but empty stays empty and is not replaced by
        // these two.
        request.attributes = {QByteArrayLiteral("*"), QByteArrayLiteral("+")};
    }
    return request;
}

LDAPClient::EntrySink LDAPClient::_records_to(EntryDecoder& decoder,
                                              const std::function<bool(EntryRecord&&)>& on_record) {
    // The decoder is captured by reference and must outlive the sink. Decoding happens while the
    // message is still there, and on_record receives a record that owns its data. Its false ends
    // the search.
    return [this, &decoder, on_record](LDAPMessage* entry) { return on_record(decoder.decode(m_ld, entry)); };
}

LdapResult LDAPClient::_run_search(const SearchRequest& request, LDAPControl** server_controls,
                                   const EntrySink& on_entry, LDAPControl*** response_controls) {
    // Callers such as search and get_entry hold m_mutex already, so it has to be a recursive
    // mutex. It stays locked until the last answer is read, which also means that on_entry runs
    // under it.
    QMutexLocker lock(&m_mutex);
    _require_handle();
    std::vector<char*> attrs = request.attribute_pointers();
    const bool stored = request.view == EntryView::Stored;
    int deref = stored ? LDAP_DEREF_NEVER : LDAP_DEREF_ALWAYS;
    // The option belongs to the handle and outlasts this search, so it is set on each run.
    // Otherwise a Stored read would leave the next Followed search without alias resolution.
    ldap_set_option(m_ld, LDAP_OPT_DEREF, &deref);
    std::vector<LDAPControl*> controls;
    for (LDAPControl** control = server_controls; control && *control; ++control)
        controls.push_back(*control);
    if (stored)
        controls.push_back(manage_dsa_it_control());
    controls.push_back(nullptr);
    // Computed once, ahead of the loop: the same point in time is passed for every message, and
    // time spent in on_entry counts towards it.
    const auto deadline = std::chrono::steady_clock::now() + _timeout() * SEARCH_DEADLINE_TIMEOUTS;
    int msgid = 0;
    const int rc =
        ldap_search_ext(m_ld, request.base_utf8.constData(), request.scope, request.filter_utf8.constData(),
                        attrs.data(), 0, controls.data(), nullptr, nullptr, request.size_limit, &msgid);
    if (rc == LDAP_FILTER_ERROR)
        _fail(rc, QStringLiteral("Ungültiger Suchfilter: %1").arg(request.filter));
    if (rc != LDAP_SUCCESS)
        _fail(rc, ldap_transport::diagnostic_of(m_ld));

    for (;;) {
        // Declared inside the loop, so each message is freed before the next one is fetched. A
        // sink must copy whatever it wants to keep.
        MessageGuard message;
        const int type = _next_message(msgid, LDAP_MSG_ONE, message, deadline);
        // The one path that passes response_controls on. If the sink ends the search early, the
        // caller's pointer stays as it was, so it should start as null.
        if (type == LDAP_RES_SEARCH_RESULT)
            return _parse_result(message.get(), response_controls);
        if (type == LDAP_RES_SEARCH_REFERENCE)
            continue; // references are not returned
        if (type != LDAP_RES_SEARCH_ENTRY) {
            ldap_abandon_ext(m_ld, msgid, nullptr, nullptr);
            _mark_lost(); // the answers no longer match the requests
            _fail(LDAP_PROTOCOL_ERROR,
                  QStringLiteral("Unerwartete Antwort des Servers auf eine Suche (Nachrichtentyp 0x%1)")
                      .arg(type, 0, 16));
        }
        bool go_on;
        try {
            go_on = on_entry(message.get());
        } catch (...) {
            // The rest of the answer is no longer wanted. Abandoning the request tells the server
            // so and leaves the connection usable for the next one, while the sink's exception
            // goes on to the caller.
            ldap_abandon_ext(m_ld, msgid, nullptr, nullptr);
            throw;
        }
        if (!go_on) {
            // The caller has enough: tell the server and leave the rest unread.
            ldap_abandon_ext(m_ld, msgid, nullptr, nullptr);
            return _set_last_result(LDAP_USER_CANCELLED);
        }
    }
}

QList<EntryRecord> LDAPClient::_search_once(const SearchRequest& request, LdapResult* outcome) {
    QList<EntryRecord> results;
    // A max_search_entries of 0 or less counts as 1.
    const qsizetype limit = std::max(1, max_search_entries);
    EntryDecoder decoder(m_server.schema);
    LdapResult result =
        _run_search(request, nullptr, _records_to(decoder, [&results, limit](EntryRecord&& record) {
                        results.append(std::move(record));
                        return results.size() < limit;
                    }));
    // Here the code can come only from the sink above having reached the limit. It is turned into
    // the code a server uses for its own size limit, so callers have one case for a truncated
    // list. The entries collected so far are still returned.
    if (result.code == LDAP_USER_CANCELLED) {
        result =
            _set_last_result(LDAP_SIZELIMIT_EXCEEDED,
                             QStringLiteral("Mehr als %1 Einträge: Suche vom Programm beendet").arg(limit));
    }
    if (outcome)
        *outcome = result;
    return results;
}

// ---------------------------------------------------------------------------------------------
// Public reads

template <typename Read> auto LDAPClient::_read_with_retry(Read&& read) {
    // Runs the read, and after a transport error once more on a new connection; a second failure
    // goes to the caller. The read must therefore start from scratch each time, with its own
    // result list and decoder, or entries from the broken attempt would appear twice.
    _ensure_connected();
    try {
        return read();
    } catch (const LDAPError& error) {
        // Errors reported by the server would come back the same, so they are not retried. A
        // client that has been closed is not to be reconnected by a read.
        if (!is_transport_error(error.code) || m_closed)
            throw;
        qCWarning(lc_client_read).noquote()
            << QStringLiteral("Timeout bei Suche, versuche Reconnect: %1").arg(error.message());
        _reconnect(1);
        return read();
    }
}

QList<EntryRecord> LDAPClient::search(const QString& base, const QString& filter_str,
                                      const std::optional<QStringList>& attributes, const QString& scope,
                                      LdapResult* outcome, EntryView view) {
    QMutexLocker lock(&m_mutex);
    SearchRequest request = _make_request(base, filter_str, attributes, scope);
    request.view = view;
    qCInfo(lc_client_read).noquote() << QStringLiteral(
                                            "Suche im LDAP mit Basis-DN '%1', Filter '%2' und Bereich '%3'")
                                            .arg(request.base_dn, filter_str, scope);
    QList<EntryRecord> results = _read_with_retry([&] { return _search_once(request, outcome); });
    qCInfo(lc_client_read).noquote() << QStringLiteral("%1 Ergebnisse gefunden").arg(results.size());
    return results;
}

bool LDAPClient::entry_exists(const QString& dn) {
    QMutexLocker lock(&m_mutex);
    // "1.1" asks for no attributes at all, so the answer carries just the DN. An empty dn is
    // replaced by the configured base here, as _make_request does it.
    SearchRequest request = _make_request(dn, QStringLiteral("(objectClass=*)"),
                                          QStringList{QStringLiteral("1.1")}, QStringLiteral("base"));
    // Stored looks at the object itself: an alias counts as existing even if its target does not,
    // and a referral object is not answered with a referral.
    request.view = EntryView::Stored;
    LdapResult outcome;
    const QList<EntryRecord> found = _read_with_retry([&] { return _search_once(request, &outcome); });
    // Checked before the outcome, since an entry that arrived settles the question whatever the
    // code. With max_search_entries at 1, for example, the first entry already ends the search
    // with LDAP_SIZELIMIT_EXCEEDED.
    if (!found.isEmpty())
        return true;
    if (outcome.ok() || outcome.code == LDAP_NO_SUCH_OBJECT)
        return false;
    // Any other code means that the question could not be answered. Returning false would pass
    // that off as a missing entry.
    throw LDAPError(outcome.code, outcome.description, outcome.message);
}

LdapResult LDAPClient::_paged_search(const QString& base, const QString& filter_str,
                                     const std::optional<QStringList>& attributes, const QString& scope,
                                     int page_size, std::stop_token stop, EntryView view,
                                     const std::function<bool(EntryDecoder&, LDAPMessage*)>& on_entry,
                                     const std::function<bool(bool)>& after_page) {
    // Paged searches on one connection take turns, and the turn is held across all pages. m_mutex,
    // in contrast, is taken page by page, so other requests can run between two pages and
    // after_page is called without this function holding it.
    page_size = std::max(1, page_size);
    {
        std::unique_lock turn(m_paged_turn_mutex);
        // A callback that starts another paged search on the same connection would wait for a turn
        // its own thread holds, and would never get it. This is an error instead.
        if (m_paged_turn == std::this_thread::get_id())
            throw LDAPError(LDAP_OTHER, ldap_result_name(LDAP_OTHER),
                            QStringLiteral("Auf dieser Verbindung läuft bereits eine seitenweise Suche"));
        // The wait returns false just when the stop was requested while the turn was still taken.
        // Closing the client wakes it as well, which is why _require_open follows before the turn
        // is claimed.
        if (!m_paged_turn_changed.wait(turn, stop,
                                       [this] { return m_closed || m_paged_turn == std::thread::id(); }))
            return _set_last_result(LDAP_USER_CANCELLED);
        _require_open();
        m_paged_turn = std::this_thread::get_id();
    }
    // Set up right after the turn is taken, so every way out, exceptions from the callbacks
    // included, lets the next search go ahead. A default thread id stands for a free turn.
    const auto end_turn = qScopeGuard([this] {
        {
            std::lock_guard turn(m_paged_turn_mutex);
            m_paged_turn = std::thread::id();
        }
        m_paged_turn_changed.notify_all();
    });

    SearchRequest request;
    std::optional<EntryDecoder> decoder; // one for all pages: what it learns holds for the whole search
    {
        QMutexLocker lock(&m_mutex);
        _ensure_connected();
        request = _make_request(base, filter_str, attributes, scope);
        request.view = view;
        decoder.emplace(m_server.schema);
        qCInfo(lc_client_read).noquote()
            << QStringLiteral("Paginierte Suche mit Basis-DN '%1', Filter '%2', Page-Size %3")
                   .arg(request.base_dn, filter_str)
                   .arg(page_size);
    }

    QByteArray cookie;
    LdapResult result;
    for (bool first_page = true;;) {
        // A server that ignores the page size is stopped before it fills the memory.
        const qsizetype flood_limit = qsizetype(page_size) * 10 + 1000;
        // Example for the limit: a page size of 500 allows 6000 entries, and the 6001st ends the
        // search. Since both that and a caller's wish to stop come back as LDAP_USER_CANCELLED,
        // arrived and stopped tell them apart.
        qsizetype arrived = 0;
        bool stopped = false;
        {
            QMutexLocker lock(&m_mutex);
            _require_open(); // a page callback may have disconnected
            berval cookie_value{ber_len_t(cookie.size()), cookie.data()};
            LDAPControl* page_control = nullptr;
            // The paging control is not critical, so a server without paging may send everything
            // in one go. The first page has no cookie; each later one sends back the cookie of the
            // page before.
            int rc = ldap_create_page_control(m_ld, ber_int_t(page_size),
                                              cookie.isEmpty() ? nullptr : &cookie_value, 0, &page_control);
            if (rc != LDAP_SUCCESS)
                throw LDAPError(rc, ldap_result_name(rc), QStringLiteral("Paging-Control nicht erstellbar"));
            std::unique_ptr<LDAPControl, decltype(&ldap_control_free)> control_guard(page_control,
                                                                                     &ldap_control_free);
            LDAPControl* controls[] = {page_control, nullptr};
            LDAPControl** response = nullptr;
            result = _run_search(
                request, controls,
                [&](LDAPMessage* entry) {
                    // The stop is checked first, so no further entry is decoded once it is
                    // requested.
                    if (stop.stop_requested() || !on_entry(*decoder, entry)) {
                        stopped = true;
                        return false;
                    }
                    return ++arrived <= flood_limit;
                },
                &response);
            // Emptied before the answer is examined. If the server sent no paging control, the old
            // cookie would otherwise request the same page again without end.
            cookie.clear();
            if (LDAPControl* control = ldap_control_find(LDAP_CONTROL_PAGEDRESULTS, response, nullptr)) {
                ber_int_t estimate = 0;
                berval next{0, nullptr};
                if (ldap_parse_pageresponse_control(m_ld, control, &estimate, &next) == LDAP_SUCCESS) {
                    // An empty cookie is the server's sign for the last page. The bytes are copied
                    // because the parsed value is allocated by libldap and freed on the next line.
                    cookie = QByteArray(next.bv_val, qsizetype(next.bv_len));
                    ber_memfree(next.bv_val);
                }
            }
            ldap_controls_free(response);
        }
        if (arrived > flood_limit)
            throw LDAPError(LDAP_ADMINLIMIT_EXCEEDED, ldap_result_name(LDAP_ADMINLIMIT_EXCEEDED),
                            QStringLiteral("Der Server hält die Seitengröße %1 nicht ein").arg(page_size));
        // A server that caps the page size (slapd's size.pr) refuses a larger one before it sends
        // anything: the search starts again with a tenth of it.
        if (first_page && arrived == 0 && result.code == LDAP_ADMINLIMIT_EXCEEDED && page_size > 1) {
            // first_page stays true and the cookie is empty, so the loop begins anew. A refused
            // 5000 goes to 500, 50, 5 and finally 1, where the refusal is reported. Since no entry
            // had arrived, on_entry sees none twice.
            page_size = std::max(1, page_size / 10);
            continue;
        }
        first_page = false;
        const bool has_more = !stopped && result.code == LDAP_SUCCESS && !cookie.isEmpty();
        // after_page is also called, with false, when the server ended with an error, so the
        // entries received until then are handed out before the exception below. A stop requested
        // during the last page still counts as cancelled.
        if (stopped || !after_page(has_more) || stop.stop_requested()) {
            QMutexLocker lock(&m_mutex);
            return _set_last_result(LDAP_USER_CANCELLED);
        }
        if (!has_more)
            break;
    }
    // A size limit is returned as a result, not thrown: the entries are good, just not complete.
    if (result.code != LDAP_SUCCESS && result.code != LDAP_SIZELIMIT_EXCEEDED)
        throw LDAPError(result.code, result.description, result.message);
    return result;
}

LdapResult LDAPClient::search_paged(const std::function<bool(SearchPage&&)>& on_page, const QString& base,
                                    const QString& filter_str, const std::optional<QStringList>& attributes,
                                    const QString& scope, int page_size, std::stop_token stop,
                                    EntryView view) {
    // Clamped here too, because this value cuts the program's pages. _paged_search may reduce its
    // own copy for the server; the pages handed out keep the size asked for.
    page_size = std::max(1, page_size);
    // The entries of the server's current page; the program's pages are cut from them.
    QList<EntryRecord> pending;
    int page_number = 1;
    // Makes sure that a search without any result still delivers one page, empty and with has_more
    // false.
    bool handed_out = false;
    const auto hand_out = [&](qsizetype count, bool has_more) {
        SearchPage page;
        page.page_number = page_number++;
        page.has_more = has_more;
        // When everything goes out, the whole list is moved at once. Otherwise the first count
        // entries are moved over one by one and their emptied places removed from the front.
        if (count == pending.size()) {
            page.entries = std::move(pending);
            pending = {};
        } else {
            page.entries.reserve(count);
            for (qsizetype i = 0; i < count; ++i)
                page.entries.append(std::move(pending[i]));
            pending.remove(0, count);
        }
        handed_out = true;
        return on_page(std::move(page));
    };
    // Full pages go out as soon as they are full, the rest with the last page.
    const auto hand_out_pages = [&](bool has_more) {
        // Example with a page size of 1000 and 2500 entries left at the end: two pages of 1000
        // with has_more true, then 500 with has_more false. If exactly 1000 are left, that page
        // itself is the last one.
        while (pending.size() >= page_size)
            if (!hand_out(page_size, has_more || pending.size() > page_size))
                return false;
        if (!has_more && (!pending.isEmpty() || !handed_out))
            return hand_out(pending.size(), false);
        return true;
    };
    try {
        return _paged_search(
            base, filter_str, attributes, scope, page_size, stop, view,
            [&](EntryDecoder& decoder, LDAPMessage* entry) {
                // Entries are just collected here; on_page is called between the server's pages. A
                // false from it thus takes effect after the current server page has been read in
                // full.
                pending.append(decoder.decode(m_ld, entry));
                return true;
            },
            hand_out_pages);
    } catch (const LDAPError&) {
        // The page callback's answer is ignored, as the search is over anyway. If _paged_search
        // has already handed out the rest before it threw, pending is empty and nothing is
        // delivered twice.
        hand_out_pages(false); // what arrived before the failure is not lost
        throw;
    }
}

LdapResult LDAPClient::search_paged_raw(const std::function<bool(const RawEntry&)>& on_entry,
                                        const std::function<bool()>& after_page, const QString& base,
                                        const QString& filter_str,
                                        const std::optional<QStringList>& attributes, const QString& scope,
                                        int page_size, std::stop_token stop, EntryView view) {
    // on_entry gets the decoder's one RawEntry, which the next entry overwrites and which points
    // into the current message. It must copy what it keeps, and it runs while m_mutex is held.
    return _paged_search(
        base, filter_str, attributes, scope, page_size, stop, view,
        [&](EntryDecoder& decoder, LDAPMessage* entry) { return on_entry(decoder.read(m_ld, entry)); },
        [&](bool) { return after_page(); });
}

std::optional<EntryRecord> LDAPClient::_read_one(const QString& dn,
                                                 const std::optional<QStringList>& attributes) {
    SearchRequest request =
        _make_request(dn, QStringLiteral("(objectClass=*)"), attributes, QStringLiteral("base"));
    request.view = EntryView::Stored;
    // An empty DN names the root DSE, not the client's base.
    if (dn.isEmpty()) {
        // _make_request has put the configured base in place of the empty DN. Both forms are
        // cleared again: base_utf8 is what gets sent, base_dn the text that goes with it.
        request.base_dn.clear();
        request.base_utf8.clear();
    }
    std::optional<EntryRecord> found;
    EntryDecoder decoder(m_server.schema);
    _run_search(request, nullptr, _records_to(decoder, [&found](EntryRecord&& entry) {
                    // The first entry is kept and the reading goes on, so the search ends with the
                    // server's own result and not with an abandoned request.
                    if (!found)
                        found = std::move(entry);
                    return true;
                }));
    return found;
}

std::optional<EntryRecord> LDAPClient::get_entry(const QString& dn,
                                                 const std::optional<QStringList>& attributes,
                                                 bool include_membership) {
    QMutexLocker lock(&m_mutex);
    qCInfo(lc_client_read).noquote() << QStringLiteral("Rufe LDAP-Eintrag mit DN '%1' ab").arg(dn);
    std::optional<EntryRecord> record = _read_with_retry([&] { return _read_one(dn, attributes); });
    if (!record) {
        qCWarning(lc_client_read).noquote() << QStringLiteral("Eintrag mit DN '%1' nicht gefunden").arg(dn);
        return std::nullopt;
    }
    // The extra group search is made just when the server did not deliver memberOf itself. It also
    // needs objectClass in the record: if the caller's attribute list leaves that out, is_person
    // stays false and no groups are added.
    if (include_membership && !record->attributes.contains_ci(QStringLiteral("memberOf"))) {
        static const QStringList person_classes = {QStringLiteral("inetOrgPerson"), QStringLiteral("person"),
                                                   QStringLiteral("posixAccount"),
                                                   QStringLiteral("organizationalPerson")};
        bool is_person = false;
        if (const LdapValues* classes = record->attributes.find_ci(QStringLiteral("objectClass")))
            for (const LdapValue& value : *classes)
                if (person_classes.contains(value.to_text()))
                    is_person = true;
        if (is_person) {
            const QStringList groups = get_group_memberships(dn);
            // Without groups the attribute is left out, not added with an empty value list.
            if (!groups.isEmpty()) {
                LdapValues values;
                values.reserve(groups.size());
                for (const QString& group : groups)
                    values.append(LdapValue(group));
                record->attributes.append(QStringLiteral("memberOf"), std::move(values));
            }
        }
    }
    return record;
}

// Gives the DNs of the groups that list user_dn as a member. An empty list can mean no groups or a
// failed search: errors are logged and not passed on, so get_entry still returns its record when
// this part fails. There is no reconnect here either.
QStringList LDAPClient::get_group_memberships(const QString& user_dn) {
    QMutexLocker lock(&m_mutex);
    qCInfo(lc_client_read).noquote() << QStringLiteral("Suche Gruppenmitgliedschaften für '%1'").arg(user_dn);
    QStringList groups;
    try {
        // A DN may contain characters that have a meaning in a filter, such as parentheses or "*".
        // Unescaped, they would break the filter or match other groups.
        const QString escaped = escape_filter_value(user_dn);
        const SearchRequest request =
            _make_request(m_params.base_dn, QStringLiteral("(|(member=%1)(uniqueMember=%1))").arg(escaped),
                          QStringList{QStringLiteral("cn")}, QStringLiteral("subtree"));
        EntryDecoder decoder(m_server.schema);
        _run_search(request, nullptr, [this, &decoder, &groups](LDAPMessage* entry) {
            // Just the DN is needed, so read is enough and no value is decoded. dn_text makes its
            // own copy before the message is freed.
            groups.append(decoder.read(m_ld, entry).dn_text());
            return true;
        });
    } catch (const std::exception& error) {
        qCWarning(lc_client_read).noquote()
            << QStringLiteral("Fehler beim Suchen der Gruppenmitgliedschaften: %1").arg(error_message(error));
        return {};
    }
    qCInfo(lc_client_read).noquote()
        << QStringLiteral("Gefunden: %1 Gruppenmitgliedschaften").arg(groups.size());
    return groups;
}
