#pragma once

// LDAPClient: the one object through which the program talks to a directory server (OpenLDAP's
// libldap underneath). It connects and binds in its constructor, reads the root DSE and the
// schema at every connect, and performs one operation at a time under its own lock, so the GUI
// thread and worker threads may share one client.

#include "ldap/audit_sink.h"
#include "ldap/entry_record.h"
#include "ldap/result.h"
#include "ldap/schema.h"
#include "utils/error.h"

#include <QRecursiveMutex>
#include <QString>
#include <QStringList>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <utility>

struct ldap;        // libldap's LDAP handle
struct ldapcontrol; // libldap's LDAPControl
struct ldapmsg;     // libldap's LDAPMessage
namespace ldap_client_detail {
class MessageGuard;
}
namespace ldap_transport {
class Interrupter;
}

// The connection cannot be opened or used.
class LDAPConnectionError : public QuorviaError {
public:
    using QuorviaError::QuorviaError;
};

// The connection cannot be opened within the time-out, or the server cannot be reached at all.
class LDAPTimeoutError : public LDAPConnectionError {
public:
    using LDAPConnectionError::LDAPConnectionError;
};

// The server refused the bind.
class LDAPAuthenticationError : public QuorviaError {
public:
    using QuorviaError::QuorviaError;
};

// An error of a directory request: an invalid filter, a request the connection could not carry,
// or a server error that a read passes on. `code` is the LDAP result code (negative for errors
// found by the client library itself), `result_name` its name ("noSuchObject", "serverDown"...).
class LDAPError : public QuorviaError {
public:
    LDAPError(int code, QString result_name, QString diagnostic);
    int code;
    QString result_name;
    QString diagnostic;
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

// Where the client's connection stands, for the status bar and the dashboard.
enum class ConnectionState {
    Connected,    // bound; requests go out
    Lost,         // a request found the connection broken, or a reconnect failed
    Reconnecting, // a request is opening a new connection
    Closed,       // disconnect(): final
};

// How long the client waits. The defaults come from the connection's time-out; tests shorten them.
struct ClientTiming {
    static constexpr int MAX_RETRIES = 3;
    static constexpr int RETRY_DELAY = 1; // seconds

    std::optional<std::chrono::milliseconds> timeout; // unset: ConnectionParams::timeout seconds
    int attempts = MAX_RETRIES;                       // of the connect loop
    std::chrono::milliseconds retry_delay = std::chrono::seconds(RETRY_DELAY);
};

// One write as it goes to the server, unaudited. The client's audited writes are made of these;
// the LDIF import sends its records as they are.
struct WriteRequest {
    enum class Kind { Add, Modify, Delete, Rename };
    Kind kind = Kind::Add;
    QString dn;
    AttributeMap attributes;             // Add
    QList<Change> changes;               // Modify
    QString new_rdn;                     // Rename
    std::optional<QString> new_superior; // Rename: a move
    bool delete_old_rdn = true;          // Rename

    // The DN the entry has once the request is applied.
    QString resulting_dn() const;
};

// A group that lists an entry as a member: the group, the attribute and the value that name it.
struct GroupMembership {
    QString group_dn;
    QString attribute; // "member", "uniqueMember" or "memberUid"
    QString value;     // the entry's DN, or its uid for memberUid
};

// The values an entry held before a write, as the server sent them: what reversing the write
// needs (the attributes a modify replaces or clears, all user attributes of a deleted entry).
struct PreRead {
    QStringList attributes; // asked for; empty: nothing is read
    bool done = false;      // the values below came back
    QList<std::pair<QString, QList<QByteArray>>> values;
    // Before a delete: the groups that listed the entry, which the server may take it out of
    // along with it. Not set: they could not be read.
    std::optional<QList<GroupMembership>> groups;
};

// The attributes whose values before `request` reversing it needs ("*": the whole entry; empty:
// none, the request itself says how to undo it).
QStringList reversal_attributes(const WriteRequest& request);

// The audit record of a write that went out to `server`, made by `user` (password values masked),
// with what undoes it when it succeeded (`pre_read`: the values before, where the reversal needs
// them).
AuditRecord audit_record(const WriteRequest& request, const LdapResult& result, const QString& user,
                         const PreRead& pre_read = {}, const QString& server = {});

// What a read sees of aliases and referral objects.
enum class EntryView {
    // As a search for people or groups wants it: an alias leads to its target, a referral object
    // is left out (the server answers with a reference).
    Followed,
    // Every entry as it is stored, aliases and referral objects among them (no dereferencing, the
    // ManageDsaIT control): for the tree, the export and every read before a write.
    Stored,
};

// What a move reports: "Eintrag erfolgreich verschoben nach:\n{new_dn}", a refusal as
// "Fehler: {result name}\n{message}", the client's own failure as "Fehler beim Verschieben: {message}".
QString move_result_text(const LdapResult& result, const QString& new_dn);

class LDAPClient {
public:
    static constexpr int MAX_RETRIES = ClientTiming::MAX_RETRIES;
    static constexpr int RETRY_DELAY = ClientTiming::RETRY_DELAY; // seconds

    // Connects and binds, or throws LDAPConnectionError, LDAPTimeoutError or LDAPAuthenticationError.
    // A stop request ends the connect loop at once (LDAPConnectionError).
    explicit LDAPClient(const ConnectionParams& params, const ClientTiming& timing = {},
                        std::stop_token stop = {});
    ~LDAPClient();
    LDAPClient(const LDAPClient&) = delete;
    LDAPClient& operator=(const LDAPClient&) = delete;

    // The connection's parameters, as given.
    QString server_uri() const { return m_params.server; }
    QString username() const { return m_params.username; }
    QString password() const { return m_params.password; }
    QString base_dn() const { return m_params.base_dn; }
    int timeout() const { return m_params.timeout; }
    bool use_tls() const { return m_params.use_tls; }
    const ConnectionParams& params() const { return m_params; }

    // Closes the connection and runs the connect loop again; throws what the loop throws.
    bool reconnect();
    // Reconnects (one attempt) when the connection is found broken; throws when that fails.
    void _ensure_connected();
    bool is_connected() const;
    bool is_authenticated() const;
    // Final and immediate, whatever another thread is waiting for: a pending request fails at
    // once, and every later operation raises LDAPConnectionError ("Nicht verbunden"). Companion
    // connections close with it.
    void disconnect();

    // Where the connection stands and why (the failure that lost it); never waits.
    ConnectionState state() const { return m_state.load(); }
    QString state_reason() const;
    // Notices a connection the server has closed while no request is running (a restarted
    // server), without sending anything and without waiting for a running request.
    void check_connection();

    // A second connection with the same parameters (one connect attempt), for work in the
    // background that must not make the user's requests wait for its turn. Closed with this one.
    std::shared_ptr<LDAPClient> open_companion(std::stop_token stop = {});

    // The result of the last request this thread made on this client: requests of other threads
    // (a worker's search while the GUI thread writes) do not replace it. For showing, not deciding.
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
                              const QString& scope = QStringLiteral("subtree"), LdapResult* outcome = nullptr,
                              EntryView view = EntryView::Followed);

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
                            std::stop_token stop = {}, EntryView view = EntryView::Followed);

    // The same search, each entry handed out undecoded as it arrives: on the searching thread and
    // under the client's lock (the callback must not use the client), returning false to stop.
    // `after_page` runs outside the lock after each page of the server (false stops).
    LdapResult search_paged_raw(const std::function<bool(const RawEntry&)>& on_entry,
                                const std::function<bool()>& after_page, const QString& base_dn,
                                const QString& filter_str, const std::optional<QStringList>& attributes,
                                const QString& scope, int page_size, std::stop_token stop = {},
                                EntryView view = EntryView::Followed);

    // The entry itself as stored (EntryView::Stored): an alias, not its target.
    std::optional<EntryRecord> get_entry(const QString& dn,
                                         const std::optional<QStringList>& attributes = std::nullopt,
                                         bool include_membership = true);
    QStringList get_group_memberships(const QString& user_dn);
    // Whether the entry exists (as stored: an alias or a referral object counts). Raises LDAPError
    // when the server cannot tell.
    bool entry_exists(const QString& dn);

    // ---- writes ----
    // Each returns the request's own result and is audited. A connection found broken is
    // reconnected before the request goes out. When the answer is lost after the request went out,
    // the entry is read back: an applied change is a success, one proven not applied is sent once
    // more, and otherwise the result is unconfirmed (ldap_code::UNCONFIRMED).
    [[nodiscard]] LdapResult add_entry(const QString& dn, const AttributeMap& attributes);
    [[nodiscard]] LdapResult modify_entry(const ChangeSet& change_set);
    [[nodiscard]] LdapResult delete_entry(const QString& dn);
    // `delete_old_rdn` false keeps the old RDN's value in the entry as an ordinary value.
    [[nodiscard]] LdapResult rename_entry(const QString& dn, const QString& new_rdn,
                                          bool delete_old_rdn = true);
    // Keeps the RDN unless a new one is given.
    [[nodiscard]] LdapResult move_entry(const QString& source_dn, const QString& new_parent_dn,
                                        const QString& new_rdn = {});
    // Any of them as a request, audited like them but without their log lines: for many writes
    // in a row (the LDIF import), whose caller reports them itself.
    [[nodiscard]] LdapResult write_quietly(const WriteRequest& request);
    // What reversing `request` needs, read before it is sent: the values reversal_attributes()
    // names and, for a delete, the groups that list the entry. Never raises: what cannot be read
    // is left unread (and logged).
    PreRead read_before(const WriteRequest& request);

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
    using Millis = std::chrono::milliseconds;

    // A request, or one page of a paged search, ends within this many time-outs, also when the
    // server keeps sending slowly.
    static constexpr int SEARCH_DEADLINE_TIMEOUTS = 4;

    // The connect loop (`attempts` attempts; the public reconnect and the constructor use all of
    // them, a reconnect inside a request one).
    void _connect_loop(int attempts);
    void _connect_once(ServerInfo& info);
    void _read_server_info(ServerInfo& info);
    void _drop_handle();
    // Drops the connection and runs the connect loop with `attempts` attempts (a reconnect inside
    // a request makes one); throws what the loop throws.
    void _reconnect(int attempts);
    void _set_state(ConnectionState state, const QString& reason = {});
    // The handle is not used for requests again; a reconnect or the destructor frees it.
    void _mark_lost(const QString& reason = {});
    // Raises LDAPConnectionError after disconnect().
    void _require_open() const;
    // Raises unless a bound handle is there to send a request on.
    void _require_handle();
    // The request time-out.
    Millis _timeout() const;

    // The one wait for the server: the next message of request `msgid` (LDAP_MSG_ONE) or its
    // whole answer (LDAP_MSG_ALL), within the time-out and before `deadline`. A time-out, a broken
    // connection or a message that cannot be read raise LDAPError and leave the connection marked
    // as lost; the deadline raises ldap_code::SEARCH_DEADLINE with the connection intact.
    // Returns the message type; the message belongs to `message`.
    int _next_message(
        int msgid, int all, MessageGuard& message,
        std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max());
    // Reads the result of a final message and makes it the last result.
    LdapResult _parse_result(ldapmsg* message, ldapcontrol*** response_controls = nullptr);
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
                             int page_size, std::stop_token stop, EntryView view,
                             const std::function<bool(EntryDecoder& decoder, ldapmsg* entry)>& on_entry,
                             const std::function<bool(bool has_more)>& after_page);
    QList<EntryRecord> _search_once(const SearchRequest& request, LdapResult* outcome = nullptr);
    SearchRequest _make_request(const QString& base_dn, const QString& filter_str,
                                const std::optional<QStringList>& attributes, const QString& scope) const;
    // One entry by its DN as stored (the root DSE for an empty DN), without reconnecting.
    std::optional<EntryRecord> _read_one(const QString& dn, const std::optional<QStringList>& attributes);
    // Reruns an idempotent read once on a new connection when the first try lost the connection.
    template <typename Read> auto _read_with_retry(Read&& read);

    // Sends the request and waits for its answer, without reconnecting: nullopt when the request
    // could not go out (nothing reached the server), else the answer's result. A lost answer
    // raises LDAPError.
    std::optional<LdapResult> _send_once(const WriteRequest& request, bool& sent, PreRead* pre_read);
    // After a lost answer: whether the server has applied the request, read back on a new
    // connection (nullopt: cannot tell).
    std::optional<bool> _applied(const WriteRequest& request);
    // A write, telling whether the request went out; with `pre_read`, the entry's values before the
    // change come back with the answer.
    LdapResult _write(const WriteRequest& request, bool& sent, PreRead* pre_read = nullptr);
    // _write and the audit record (when the request went out).
    LdapResult _audited_write(const WriteRequest& request, bool& sent);
    // The public writes: _audited_write and the log lines.
    LdapResult _logged_write(const WriteRequest& request);
    // Whether the server returns an entry's values before a change with the answer (RFC 4527).
    bool _supports_pre_read() const;
    void _log_write(const WriteRequest& request, const LdapResult& result, bool sent);
    // Makes the outcome this thread's last result of this client, and returns it.
    LdapResult _set_last_result(int code, const QString& diagnostic = {}, const QString& matched = {});

    const ConnectionParams m_params;
    const ClientTiming m_timing;
    const TlsSettings m_tls;
    // Ends every wait of the connection (and of the connect loop) at once; interrupted for good by
    // disconnect() or the constructor's stop request.
    const std::unique_ptr<ldap_transport::Interrupter> m_interrupter;
    // The operation lock: one request at a time on the connection.
    mutable QRecursiveMutex m_mutex;
    // Whose turn it is to run a paged search (no id: nobody's).
    std::mutex m_paged_turn_mutex;
    std::condition_variable_any m_paged_turn_changed;
    std::thread::id m_paged_turn;
    ::ldap* m_ld = nullptr; // under m_mutex
    std::atomic<bool> m_bound{false};
    std::atomic<bool> m_closed{false};
    std::atomic<ConnectionState> m_state{ConnectionState::Connected};
    // Guards what other threads read without waiting for a running request: the server
    // description, the reason of the state and the companions.
    mutable std::mutex m_info_mutex;
    ServerInfo m_server;
    QString m_state_reason;
    std::vector<std::weak_ptr<LDAPClient>> m_companions;
    // Tells this client's results apart from other clients' in a thread's memory of results.
    const quint64 m_serial;
};
