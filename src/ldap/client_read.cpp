// The reads of LDAPClient: search, paged search, single entries and group memberships, and the
// conversion of the server's entries into EntryRecords.

#include "ldap/client.h"

#include "ldap/client_internal.h"
#include "ldap/dn.h"

#include <QHash>
#include <QLoggingCategory>
#include <QMutexLocker>
#include <QUtf8StringView>

#include <cstdint>
#include <cstring>
#include <deque>
#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

namespace {
Q_LOGGING_CATEGORY(lc, "ldap.client")
}

using namespace ldap_client_detail;

// ---------------------------------------------------------------------------------------------
// Entry conversion

namespace {

bool is_ascii(const char* data, size_t size) {
    std::uint64_t bits = 0;
    size_t i = 0;
    for (; i + 8 <= size; i += 8) {
        std::uint64_t word;
        std::memcpy(&word, data + i, 8);
        bits |= word;
    }
    for (; i < size; ++i)
        bits |= std::uint8_t(data[i]);
    return (bits & 0x8080808080808080ULL) == 0;
}

LdapValue text_or_bytes(const char* data, size_t size) {
    const qsizetype n = qsizetype(size);
    if (is_ascii(data, size))
        return LdapValue(QString::fromLatin1(data, n));
    if (QUtf8StringView(data, n).isValidUtf8())
        return LdapValue(QString::fromUtf8(data, n));
    return LdapValue(QByteArray(data, n));
}

} // namespace

// Turns search result entries into EntryRecords. The entry's BER is read in place (no copy of a
// name or value before it becomes the record's own). The kind of an attribute's values is decided
// once per attribute name and search; the name's QString is shared by all entries. Value lists
// that repeat from entry to entry (object classes, creatorsName, hasSubordinates, ...) are shared
// between the records too (Qt's implicit sharing), which saves most allocations of a large search.
class LDAPClient::EntryDecoder {
public:
    explicit EntryDecoder(const Schema* schema) : m_schema(schema) {}

    EntryRecord decode(::ldap* ld, LDAPMessage* entry) {
        EntryRecord record;
        BerElement* ber = nullptr;
        berval dn{0, nullptr};
        if (ldap_get_dn_ber(ld, entry, &ber, &dn) != LDAP_SUCCESS)
            throw decoding_error(QStringLiteral("Eintrag in der Antwort des Servers nicht lesbar"));
        record.dn = QString::fromUtf8(dn.bv_val, qsizetype(dn.bv_len));
        record.attributes.reserve(m_last_count);
        // PartialAttributeList ::= SEQUENCE OF SEQUENCE { type, vals SET OF value }
        bool ok = true;
        qsizetype position = 0;
        ber_len_t length = 0;
        while (ber_peek_tag(ber, &length) == LBER_SEQUENCE) {
            berval name{0, nullptr};
            if (ber_scanf(ber, "{m", &name) == LBER_ERROR) {
                ok = false;
                break;
            }
            m_values.clear();
            char* last = nullptr;
            for (ber_tag_t tag = ber_first_element(ber, &length, &last); tag != LBER_DEFAULT;
                 tag = ber_next_element(ber, &length, last)) {
                berval value{0, nullptr};
                if (ber_scanf(ber, "m", &value) == LBER_ERROR) {
                    ok = false;
                    break;
                }
                m_values.push_back(value);
            }
            if (!ok)
                break;
            Attribute& attribute = lookup(name, position++);
            record.attributes.append(attribute.name, decode_values(attribute));
        }
        ber_free(ber, 0);
        if (!ok)
            throw decoding_error(QStringLiteral("Attribute von '%1' nicht lesbar").arg(record.dn));
        m_last_count = record.attributes.size();
        return record;
    }

private:
    // Sharing is tried on the first values of each attribute and kept only where it pays.
    static constexpr int SHARE_PROBE = 256;
    static constexpr qsizetype SHARE_MAX_LISTS = 64;
    static constexpr size_t SHARE_MAX_BYTES = 256;

    struct Attribute {
        QByteArray raw_name;
        QString name;
        ValueKind kind = ValueKind::Text;
        bool sharing = true;
        int lookups = 0;
        int hits = 0;
        QHash<QByteArray, LdapValues> shared; // raw values (length-prefixed) -> decoded list
    };

    static LDAPError decoding_error(const QString& text) {
        return LDAPError(LDAP_DECODING_ERROR, ldap_result_name(LDAP_DECODING_ERROR), text);
    }

    // Entries of one search mostly list their attributes in the same order, so the attribute seen
    // at this position in the previous entry is tried before the hash.
    Attribute& lookup(const berval& name, qsizetype position) {
        const QByteArrayView raw(name.bv_val, qsizetype(name.bv_len));
        if (position < qsizetype(m_by_position.size())) {
            Attribute* guess = m_by_position[size_t(position)];
            if (guess->raw_name == raw)
                return *guess;
        }
        Attribute* attribute = m_attributes.value(QByteArray::fromRawData(raw.data(), raw.size()), nullptr);
        if (!attribute) {
            Attribute& created = m_storage.emplace_back();
            created.raw_name = raw.toByteArray();
            created.name = QString::fromUtf8(raw);
            created.kind = m_schema ? m_schema->value_kind(created.name) : fallback_value_kind(created.name);
            created.sharing = created.kind != ValueKind::Binary;
            m_attributes.insert(created.raw_name, &created);
            attribute = &created;
        }
        if (position < qsizetype(m_by_position.size()))
            m_by_position[size_t(position)] = attribute;
        else
            m_by_position.push_back(attribute);
        return *attribute;
    }

    LdapValues decode_values(Attribute& attribute) {
        size_t bytes = 0;
        for (const berval& value : m_values)
            bytes += value.bv_len;
        const bool try_sharing = attribute.sharing && bytes <= SHARE_MAX_BYTES;
        if (try_sharing) {
            m_key.resize(0);
            for (const berval& value : m_values) {
                const quint32 length = quint32(value.bv_len);
                m_key.append(reinterpret_cast<const char*>(&length), sizeof length);
                m_key.append(value.bv_val, qsizetype(value.bv_len));
            }
            ++attribute.lookups;
            const auto it =
                attribute.shared.constFind(QByteArray::fromRawData(m_key.constData(), m_key.size()));
            if (it != attribute.shared.constEnd()) {
                ++attribute.hits;
                return *it;
            }
        }
        LdapValues list;
        list.reserve(qsizetype(m_values.size()));
        for (const berval& value : m_values)
            list.append(convert(value, attribute.kind));
        if (try_sharing) {
            if (attribute.lookups >= SHARE_PROBE && attribute.hits * 2 < attribute.lookups) {
                attribute.sharing = false; // mostly distinct values (uid, entryUUID...)
                attribute.shared.clear();
            } else if (attribute.shared.size() < SHARE_MAX_LISTS) {
                attribute.shared.insert(QByteArray(m_key.constData(), m_key.size()), list);
            }
        }
        return list;
    }

    static LdapValue convert(const berval& value, ValueKind kind) {
        const char* data = value.bv_val;
        const size_t size = value.bv_len;
        switch (kind) {
        case ValueKind::Binary:
            return LdapValue(QByteArray(data, qsizetype(size)));
        case ValueKind::Boolean:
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

    const Schema* m_schema;
    std::deque<Attribute> m_storage; // stable addresses for the pointers below
    QHash<QByteArray, Attribute*> m_attributes;
    std::vector<Attribute*> m_by_position;
    std::vector<berval> m_values; // the current attribute's values, pointing into the message
    QByteArray m_key;
    qsizetype m_last_count = 8;
};

namespace {

// A search that keeps its results fills hundreds of MB of small records on the heap. Letting the
// heap grow in large steps and marking each new step for transparent huge pages before it is
// touched lets the kernel map it 2 MB at a time instead of faulting in every 4 KB page, which is
// otherwise what such a search spends much of its time on. Only the main heap (sbrk) is covered;
// that is where the GUI thread's tree load allocates.
class HeapGrowthAdvisor {
public:
    HeapGrowthAdvisor() {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
        ::mallopt(M_TOP_PAD, int(STEP));
        m_end = std::uintptr_t(::sbrk(0));
#endif
    }
    ~HeapGrowthAdvisor() {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
        ::mallopt(M_TOP_PAD, DEFAULT_TOP_PAD);
#endif
    }
    HeapGrowthAdvisor(const HeapGrowthAdvisor&) = delete;
    HeapGrowthAdvisor& operator=(const HeapGrowthAdvisor&) = delete;

    // Called after each entry: glibc's sbrk(0) only reads a variable.
    void check() {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
        const std::uintptr_t end = std::uintptr_t(::sbrk(0));
        if (end == std::uintptr_t(-1) || end <= m_end)
            return;
        const std::uintptr_t from = (m_end + HUGE_PAGE - 1) & ~(HUGE_PAGE - 1);
        const std::uintptr_t to = end & ~(HUGE_PAGE - 1);
        if (to > from)
            ::madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
        m_end = end;
#endif
    }

private:
    static constexpr std::uintptr_t STEP = 64u << 20;
    static constexpr std::uintptr_t HUGE_PAGE = 2u << 20;
    static constexpr int DEFAULT_TOP_PAD = 128 * 1024;
    std::uintptr_t m_end = 0;
};

} // namespace

// ---------------------------------------------------------------------------------------------
// Search machinery

LDAPClient::SearchRequest LDAPClient::_make_request(const QString& base, const QString& filter_str,
                                                    const std::optional<QStringList>& attributes,
                                                    const QString& scope) const {
    SearchRequest request;
    request.base_dn = base.isEmpty() ? base_dn : base;
    request.filter = filter_str;
    request.scope_name = scope;
    if (scope == QLatin1String("base"))
        request.scope = LDAP_SCOPE_BASE;
    else if (scope == QLatin1String("onelevel"))
        request.scope = LDAP_SCOPE_ONELEVEL;
    else
        request.scope = LDAP_SCOPE_SUBTREE;
    request.base_utf8 = request.base_dn.toUtf8();
    request.filter_utf8 = filter_str.toUtf8();
    if (attributes) {
        for (const QString& name : *attributes)
            request.attributes.append(name.toUtf8());
    } else {
        request.attributes = {QByteArrayLiteral("*"), QByteArrayLiteral("+")};
    }
    return request;
}

int LDAPClient::_run_search(const SearchRequest& request, LDAPControl** server_controls,
                            const std::function<bool(EntryRecord&&)>& on_entry,
                            LDAPControl*** response_controls) {
    QMutexLocker lock(&m_mutex);
    if (!m_ld || !m_bound) {
        _set_last_result(LDAP_SERVER_DOWN, QStringLiteral("Keine Verbindung zum Server"));
        throw LDAPError(LDAP_SERVER_DOWN, ldap_result_name(LDAP_SERVER_DOWN),
                        QStringLiteral("Keine Verbindung zum Server"));
    }
    std::vector<char*> attrs = request.attribute_pointers();
    int msgid = 0;
    int rc =
        ldap_search_ext(m_ld, request.base_utf8.constData(), request.scope, request.filter_utf8.constData(),
                        attrs.data(), 0, server_controls, nullptr, nullptr, LDAP_NO_LIMIT, &msgid);
    if (rc != LDAP_SUCCESS) {
        if (rc == LDAP_FILTER_ERROR) {
            const QString diagnostic = QStringLiteral("Ungültiger Suchfilter: %1").arg(request.filter);
            _set_last_result(rc, diagnostic);
            throw LDAPError(rc, ldap_result_name(rc), diagnostic);
        }
        const QString diagnostic = handle_diagnostic(m_ld);
        _set_last_result(rc, diagnostic);
        if (is_transport_error(rc))
            _note_transport_failure(rc);
        throw LDAPError(rc, ldap_result_name(rc),
                        diagnostic.isEmpty() ? QString::fromUtf8(ldap_err2string(rc)) : diagnostic);
    }

    EntryDecoder decoder(m_server.schema.get());
    HeapGrowthAdvisor heap;
    for (;;) {
        timeval tv{std::max(1, timeout), 0};
        LDAPMessage* message = nullptr;
        const int type = ldap_result(m_ld, msgid, LDAP_MSG_ONE, &tv, &message);
        MessageGuard guard(message);
        if (type == 0) {
            ldap_abandon_ext(m_ld, msgid, nullptr, nullptr);
            const QString diagnostic = QStringLiteral("Keine Antwort vom Server innerhalb von %1 Sekunden")
                                           .arg(std::max(1, timeout));
            _set_last_result(LDAP_TIMEOUT, diagnostic);
            _note_transport_failure(LDAP_TIMEOUT);
            throw LDAPError(LDAP_TIMEOUT, ldap_result_name(LDAP_TIMEOUT), diagnostic);
        }
        if (type < 0) {
            int error = LDAP_SERVER_DOWN;
            ldap_get_option(m_ld, LDAP_OPT_RESULT_CODE, &error);
            if (error == LDAP_SUCCESS)
                error = LDAP_SERVER_DOWN;
            const QString diagnostic = handle_diagnostic(m_ld);
            _set_last_result(error, diagnostic);
            if (is_transport_error(error))
                _note_transport_failure(error);
            throw LDAPError(error, ldap_result_name(error),
                            diagnostic.isEmpty() ? QString::fromUtf8(ldap_err2string(error)) : diagnostic);
        }
        if (type == LDAP_RES_SEARCH_ENTRY) {
            bool go_on;
            try {
                go_on = on_entry(decoder.decode(m_ld, message));
                heap.check();
            } catch (...) {
                ldap_abandon_ext(m_ld, msgid, nullptr, nullptr);
                throw;
            }
            if (!go_on) {
                // The caller has enough: tell the server and leave the rest unread.
                ldap_abandon_ext(m_ld, msgid, nullptr, nullptr);
                _set_last_result(LDAP_SUCCESS);
                return LDAP_SUCCESS;
            }
        } else if (type == LDAP_RES_SEARCH_RESULT) {
            int result = LDAP_SUCCESS;
            char* matched = nullptr;
            char* diagnostic = nullptr;
            rc = ldap_parse_result(m_ld, message, &result, &matched, &diagnostic, nullptr, response_controls,
                                   0);
            if (rc != LDAP_SUCCESS)
                result = rc;
            _set_last_result(result, QString::fromUtf8(diagnostic), QString::fromUtf8(matched));
            ldap_memfree(matched);
            ldap_memfree(diagnostic);
            return result;
        }
        // Search references are not returned.
    }
}

QList<EntryRecord> LDAPClient::_search_once(const SearchRequest& request) {
    QList<EntryRecord> results;
    _run_search(request, nullptr, [&results](EntryRecord&& record) {
        results.append(std::move(record));
        return true;
    });
    return results;
}

// ---------------------------------------------------------------------------------------------
// Public reads

QList<EntryRecord> LDAPClient::search(const QString& base, const QString& filter_str,
                                      const std::optional<QStringList>& attributes, const QString& scope) {
    QMutexLocker lock(&m_mutex);
    _ensure_connected();
    const SearchRequest request = _make_request(base, filter_str, attributes, scope);
    qCInfo(lc).noquote() << QStringLiteral("Suche im LDAP mit Basis-DN '%1', Filter '%2' und Bereich '%3'")
                                .arg(request.base_dn, filter_str, scope);
    QList<EntryRecord> results;
    try {
        results = _search_once(request);
    } catch (const LDAPError& error) {
        if (!is_transport_error(error.code))
            throw;
        qCWarning(lc).noquote()
            << QStringLiteral("Timeout bei Suche, versuche Reconnect: %1").arg(error.message());
        reconnect();
        results = _search_once(request);
    }
    qCInfo(lc).noquote() << QStringLiteral("%1 Ergebnisse gefunden").arg(results.size());
    return results;
}

void LDAPClient::search_paged(const std::function<bool(SearchPage&&)>& on_page, const QString& base,
                              const QString& filter_str, const std::optional<QStringList>& attributes,
                              const QString& scope, int page_size) {
    QMutexLocker lock(&m_mutex);
    _ensure_connected();
    page_size = std::max(1, page_size);
    const SearchRequest request = _make_request(base, filter_str, attributes, scope);
    qCInfo(lc).noquote() << QStringLiteral("Paginierte Suche mit Basis-DN '%1', Filter '%2', Page-Size %3")
                                .arg(request.base_dn, filter_str)
                                .arg(page_size);

    SearchPage page;
    page.page_number = 1;
    bool handed_out = false;
    bool stop = false;
    auto on_entry = [&](EntryRecord&& record) {
        page.entries.append(std::move(record));
        if (page.entries.size() < page_size)
            return true;
        SearchPage full;
        full.entries = std::move(page.entries);
        full.page_number = page.page_number;
        full.has_more = true;
        page = SearchPage{};
        page.page_number = full.page_number + 1;
        handed_out = true;
        stop = !on_page(std::move(full));
        return !stop;
    };

    berval cookie{0, nullptr};
    auto free_cookie = [&cookie] {
        ber_memfree(cookie.bv_val);
        cookie = {0, nullptr};
    };
    do {
        LDAPControl* page_control = nullptr;
        int rc = ldap_create_page_control(m_ld, ber_int_t(page_size), cookie.bv_val ? &cookie : nullptr, 0,
                                          &page_control);
        if (rc != LDAP_SUCCESS) {
            free_cookie();
            throw LDAPError(rc, ldap_result_name(rc), QStringLiteral("Paging-Control nicht erstellbar"));
        }
        LDAPControl* controls[] = {page_control, nullptr};
        LDAPControl** response = nullptr;
        int result;
        try {
            result = _run_search(request, controls, on_entry, &response);
        } catch (...) {
            ldap_control_free(page_control);
            free_cookie();
            throw;
        }
        ldap_control_free(page_control);
        free_cookie();
        if (LDAPControl* control = ldap_control_find(LDAP_CONTROL_PAGEDRESULTS, response, nullptr)) {
            ber_int_t estimate = 0;
            ldap_parse_pageresponse_control(m_ld, control, &estimate, &cookie);
        }
        ldap_controls_free(response);
        if (stop)
            break;
        if (result != LDAP_SUCCESS && result != LDAP_SIZELIMIT_EXCEEDED &&
            result != LDAP_TIMELIMIT_EXCEEDED && result != LDAP_NO_SUCH_OBJECT) {
            free_cookie();
            const LdapResult last = m_last_result;
            throw LDAPError(result, last.description, last.message);
        }
        if (result != LDAP_SUCCESS)
            break;
    } while (cookie.bv_len > 0);

    free_cookie();
    if (stop)
        return;
    if (!page.entries.isEmpty() || !handed_out) {
        page.has_more = false;
        on_page(std::move(page));
    }
}

std::optional<EntryRecord> LDAPClient::get_entry(const QString& dn,
                                                 const std::optional<QStringList>& attributes,
                                                 bool include_membership) {
    QMutexLocker lock(&m_mutex);
    qCInfo(lc).noquote() << QStringLiteral("Rufe LDAP-Eintrag mit DN '%1' ab").arg(dn);
    SearchRequest request =
        _make_request(dn, QStringLiteral("(objectClass=*)"), attributes, QStringLiteral("base"));
    // An empty DN names the root DSE, not the client's base.
    if (dn.isEmpty()) {
        request.base_dn.clear();
        request.base_utf8.clear();
    }
    std::optional<EntryRecord> record;
    _run_search(request, nullptr, [&record](EntryRecord&& entry) {
        if (!record)
            record = std::move(entry);
        return true;
    });
    if (!record) {
        qCWarning(lc).noquote() << QStringLiteral("Eintrag mit DN '%1' nicht gefunden").arg(dn);
        return std::nullopt;
    }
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

QStringList LDAPClient::get_group_memberships(const QString& user_dn) {
    QMutexLocker lock(&m_mutex);
    qCInfo(lc).noquote() << QStringLiteral("Suche Gruppenmitgliedschaften für '%1'").arg(user_dn);
    QStringList groups;
    try {
        const QString escaped = escape_filter_value(user_dn);
        const SearchRequest request =
            _make_request(base_dn, QStringLiteral("(|(member=%1)(uniqueMember=%1))").arg(escaped),
                          QStringList{QStringLiteral("cn")}, QStringLiteral("subtree"));
        _run_search(request, nullptr, [&groups](EntryRecord&& entry) {
            groups.append(entry.dn);
            return true;
        });
    } catch (const std::exception& error) {
        qCWarning(lc).noquote() << QStringLiteral("Fehler beim Suchen der Gruppenmitgliedschaften: %1")
                                       .arg(QString::fromUtf8(error.what()));
        return {};
    }
    qCInfo(lc).noquote() << QStringLiteral("Gefunden: %1 Gruppenmitgliedschaften").arg(groups.size());
    return groups;
}
