#pragma once

// LDAPClient: the one object through which the program talks to a directory server (OpenLDAP's
// libldap underneath). It connects and binds in its constructor, reads the root DSE and the
// schema at every connect, and performs one operation at a time under its own lock, so the GUI
// thread and worker threads may share one client.

#include "ldap/entry_record.h"
#include "ldap/schema.h"

#include <QRecursiveMutex>
#include <QString>
#include <QStringList>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <thread>
#include <utility>

struct ldap;        // libldap's LDAP handle
struct ldapcontrol; // libldap's LDAPControl
struct ldapmsg;     // libldap's LDAPMessage
namespace ldap_client_detail {
class MessageGuard;
}

// The connection cannot be opened or used.
class LDAPConnectionError : public std::runtime_error {
public:
    explicit LDAPConnectionError(const QString& msg);
    QString message() const;
};

// The connection cannot be opened within the time-out, or the server cannot be reached at all.
class LDAPTimeoutError : public LDAPConnectionError {
public:
    using LDAPConnectionError::LDAPConnectionError;
};

// The server refused the bind.
class LDAPAuthenticationError : public std::runtime_error {
public:
    explicit LDAPAuthenticationError(const QString& msg);
    QString message() const;
};

// An error of a directory request: an invalid filter, a request the connection could not carry,
// or a server error that a read passes on. `code` is the LDAP result code (negative for errors
// found by the client library itself), `result_name` its name ("noSuchObject", "serverDown"...).
class LDAPError : public std::runtime_error {
public:
    LDAPError(int code, QString result_name, QString diagnostic);
    int code;
    QString result_name;
    QString diagnostic;
    QString message() const;
};

// The outcome of the last request: description = LDAP result name ("success", "noSuchObject",
// "sizeLimitExceeded"...), message = the server's diagnostic text.
struct LdapResult {
    int code = 0;
    QString description;
    QString message;
    QString matched_dn;

    // "{description}" or "{description} - {message}".
    QString text() const;
};

// What the client learnt about the server at the last connect.
struct ServerInfo {
    QString uri; // "ldap://host:port", the text form of the server
    QString host;
    int port = 0;
    bool ssl = false;                     // TLS from the first byte (ldaps://)
    bool start_tls = false;               // ldap:// with TLS set up by StartTLS
    EntryRecord root_dse;                 // empty when the server did not let the client read it
    std::shared_ptr<const Schema> schema; // null when the subschema could not be read
};

// The LDAP result name of a result code (RFC 4511 names; client-side codes get names of their own).
QString ldap_result_name(int code);

class LDAPClient {
public:
    static constexpr int MAX_RETRIES = 3;
    static constexpr int RETRY_DELAY = 1; // seconds

    // Connects and binds, or throws LDAPConnectionError, LDAPTimeoutError or LDAPAuthenticationError.
    explicit LDAPClient(const ConnectionParams& params);
    ~LDAPClient();
    LDAPClient(const LDAPClient&) = delete;
    LDAPClient& operator=(const LDAPClient&) = delete;

    QString server_uri;
    QString username;
    QString password;
    QString base_dn;
    int timeout = 30;
    bool use_tls = false;

    // Closes the connection and runs the connect loop again; throws what the loop throws.
    bool reconnect();
    void _ensure_connected();
    bool is_connected() const;
    bool is_authenticated() const;
    // Final: every later operation raises LDAPConnectionError ("Nicht verbunden").
    void disconnect();

    // The result of the last request this thread made on this client: requests of other threads
    // (a worker's search while the GUI thread writes) do not replace it.
    LdapResult last_result() const;

    ServerInfo server_info() const;
    // "ldap://host:port"
    QString server_text() const;
    // The root DSE read at the last connect.
    EntryRecord root_dse() const;
    // The schema read at the last connect; null when the server hid it.
    std::shared_ptr<const Schema> schema() const;

    // ---- reads ----

    // The most entries one search() keeps; beyond it the search is abandoned and its result is
    // sizeLimitExceeded, so a server that floods entries cannot fill the memory.
    int max_search_entries = 2'000'000;

    // Returns what arrived, also when the server ended the search with an error; the search's own
    // final result goes to *outcome.
    QList<EntryRecord> search(const QString& base_dn = {},
                              const QString& filter_str = QStringLiteral("(objectClass=*)"),
                              const std::optional<QStringList>& attributes = std::nullopt,
                              const QString& scope = QStringLiteral("subtree"),
                              LdapResult* outcome = nullptr);

    struct SearchPage {
        QList<EntryRecord> entries;
        int page_number = 1;
        bool has_more = false;
    };
    // Pages are handed out while the search runs, outside the client's lock (the callback may use
    // the client, but not start another paged search: that raises LDAPError); the callback returns
    // false to stop early. A stop request is honoured between entries. Paged searches of several
    // threads take turns: a server keeps one paged search per connection, and a second one would
    // make the first one's next page request invalid. Returns the final result: success,
    // sizeLimitExceeded (the server's limit cut the result) or userCanceled (stopped, also while
    // waiting for its turn); any other result raises LDAPError.
    LdapResult search_paged(const std::function<bool(SearchPage&&)>& on_page, const QString& base_dn = {},
                            const QString& filter_str = QStringLiteral("(objectClass=*)"),
                            const std::optional<QStringList>& attributes = std::nullopt,
                            const QString& scope = QStringLiteral("subtree"), int page_size = 500,
                            std::stop_token stop = {});

    // The same search, each entry handed out undecoded as it arrives: on the searching thread and
    // under the client's lock (the callback must not use the client), returning false to stop.
    // `after_page` runs outside the lock after each page of the server (false stops).
    LdapResult search_paged_raw(const std::function<bool(const RawEntry&)>& on_entry,
                                const std::function<bool()>& after_page, const QString& base_dn,
                                const QString& filter_str, const std::optional<QStringList>& attributes,
                                const QString& scope, int page_size, std::stop_token stop = {});

    std::optional<EntryRecord> get_entry(const QString& dn,
                                         const std::optional<QStringList>& attributes = std::nullopt,
                                         bool include_membership = true);
    QStringList get_group_memberships(const QString& user_dn);

    // ---- writes (each audited) ----
    bool add_entry(const QString& dn, const AttributeMap& attributes);
    bool modify_entry(const ChangeSet& change_set);
    bool delete_entry(const QString& dn);
    bool rename_entry(const QString& dn, const QString& new_rdn);
    std::pair<bool, QString> move_entry(const QString& source_dn, const QString& new_parent_dn,
                                        const QString& new_rdn = {});

    // How the server's certificate is checked: verified or not, and against which CA file (empty:
    // the system's trust store). Tools that open a connection of their own (ldapmodify) use the same.
    struct CertificateCheck {
        bool verify = true;
        QString ca_file;
    };
    CertificateCheck certificate_check() const;

    // ---- schema queries (on the schema read at connect; never raise) ----
    QList<ObjectClassDefinition> get_object_classes() const;
    QList<AttributeTypeDefinition> get_attribute_types() const;
    std::optional<ObjectClassInfo> get_object_class_info(const QString& object_class_name) const;
    std::optional<AttributeTypeInfo> get_attribute_type_info(const QString& attribute_name) const;

private:
    struct TlsSettings {
        bool verify_cert = true;
        QString ca_cert_path;
    };
    struct SearchRequest;
    class EntryDecoder;
    using MessageGuard = ldap_client_detail::MessageGuard;

    void _connect_loop();
    void _connect_once(ServerInfo& info);
    void _read_server_info(ServerInfo& info);
    void _drop_handle();
    // Raises LDAPConnectionError after disconnect().
    void _require_open() const;
    // Raises unless a bound handle is there to send a request on.
    void _require_handle();

    // The one wait for the server: the next message of request `msgid` (LDAP_MSG_ONE) or its
    // whole answer (LDAP_MSG_ALL), within the time-out. A time-out, a broken connection or a
    // message that cannot be read raise LDAPError and leave the connection marked as lost.
    // Returns the message type; the message belongs to `message`.
    int _next_message(int msgid, int all, MessageGuard& message);
    // Reads the result of a final message and makes it the last result.
    LdapResult _parse_result(ldapmsg* message, ldapcontrol*** response_controls = nullptr);
    // Sends nothing more: waits for the answer to a write request of the given type.
    LdapResult _wait_result(int msgid, int expected_type);
    // Sets the last result and raises LDAPError; transport failures mark the connection as lost.
    [[noreturn]] void _fail(int code, const QString& diagnostic);

    // What a search does with each entry message (false stops the search).
    using EntrySink = std::function<bool(ldapmsg* entry)>;
    // Decodes each entry into a record for `on_record`, with the decoder given.
    EntrySink _records_to(EntryDecoder& decoder, const std::function<bool(EntryRecord&&)>& on_record);

    // Runs one search to its end, streaming each entry to `on_entry`. Returns the final result
    // (userCanceled when stopped early); raises LDAPError when the request cannot be sent or its
    // answer not received (an invalid filter included).
    LdapResult _run_search(const SearchRequest& request, ldapcontrol** server_controls,
                           const EntrySink& on_entry, ldapcontrol*** response_controls = nullptr);
    // Every page of a paged search, one paged search at a time: each entry message goes to
    // `on_entry` under the lock with the one decoder of the search, `after_page(has_more)` runs
    // outside it after each page of the server (false stops). Returns success, sizeLimitExceeded
    // or userCanceled; any other result raises LDAPError after `after_page(false)` had its turn.
    LdapResult _paged_search(const QString& base, const QString& filter_str,
                             const std::optional<QStringList>& attributes, const QString& scope,
                             int page_size, std::stop_token stop,
                             const std::function<bool(EntryDecoder& decoder, ldapmsg* entry)>& on_entry,
                             const std::function<bool(bool has_more)>& after_page);
    QList<EntryRecord> _search_once(const SearchRequest& request, LdapResult* outcome = nullptr);
    SearchRequest _make_request(const QString& base_dn, const QString& filter_str,
                                const std::optional<QStringList>& attributes, const QString& scope) const;

    // The raw writes: send one request and return its result. No logging, no audit. The LDIF
    // import sends its records through these.
    friend class LdifImporter;
    LdapResult _send_add(const QString& dn, const AttributeMap& attributes);
    LdapResult _send_modify(const ChangeSet& change_set);
    LdapResult _send_delete(const QString& dn);
    LdapResult _send_rename(const QString& dn, const QString& new_rdn, const QString* new_superior,
                            bool delete_old_rdn = true);
    // Makes the outcome this thread's last result of this client, and returns it.
    LdapResult _set_last_result(int code, const QString& diagnostic = {}, const QString& matched = {});

    mutable QRecursiveMutex m_mutex;
    // Whose turn it is to run a paged search (no id: nobody's).
    std::mutex m_paged_turn_mutex;
    std::condition_variable_any m_paged_turn_changed;
    std::thread::id m_paged_turn;
    TlsSettings m_tls;
    ::ldap* m_ld = nullptr;
    bool m_bound = false;
    bool m_closed = false;
    ServerInfo m_server;
    // Tells this client's results apart from other clients' in a thread's memory of results.
    const quint64 m_serial;
};
