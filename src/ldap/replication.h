#pragma once

// How an OpenLDAP server takes part in replication: its syncrepl settings (read from cn=config,
// with the replication password masked), its role, its context CSNs, and how far it and the
// providers it replicates from are apart.

#include "ldap/entry_record.h"

#include <QDateTime>
#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>
#include <stop_token>

class LDAPClient;

namespace replication {

// The replication types, in the order of the classing rules.
inline const QString TYPE_MULTI_MASTER = QStringLiteral("Multi-Master (Mirror Mode)");
inline const QString TYPE_PROVIDER = QStringLiteral("Provider (Master)");
// A replica that also runs the sync provider for further consumers: it refuses writes.
inline const QString TYPE_CASCADING = QStringLiteral("Consumer (kaskadierende Replica)");
inline const QString TYPE_CONSUMER = QStringLiteral("Consumer (Slave/Replica)");
// cn=config is hidden, but the context CSN carries changes of several server IDs.
inline const QString TYPE_REPLICATED_ROLE_UNKNOWN =
    QStringLiteral("Replikation erkannt, Rolle unbekannt (keine Rechte auf cn=config)");
inline const QString TYPE_STANDALONE_CSN = QStringLiteral("Standalone (mit CSN)");
inline const QString TYPE_STANDALONE = QStringLiteral("Standalone");
inline const QString TYPE_UNKNOWN = QStringLiteral("Unbekannt");

inline const QString CREDENTIALS_MASK = QStringLiteral("***");

struct SyncreplParameter {
    QString name;
    QString value;
};

// The olcSyncrepl value with the value of `credentials` (any case) replaced by "***". The value
// runs up to the next syncrepl keyword, so a password with blanks or double quotes (which slapd
// stores unescaped) is hidden whole.
QString mask_credentials(const QString& setting);

// Parameters name=value of one setting in the order in which the names first occur; a name met
// again takes the later value. A value is a double-quoted text of at least one character (given
// without the quotes) or a run of non-blank characters. `credentials` comes back masked.
QList<SyncreplParameter> parse_syncrepl(const QString& setting);

// The value of a parameter (name compared case-insensitively), or an empty text.
QString parameter(const QList<SyncreplParameter>& parameters, const QString& name);

// A context CSN split at "#": time stamp, change counter, server ID, modification number.
struct CsnParts {
    QString timestamp;
    QString counter;
    QString server_id;
    QString modification;
};
CsnParts split_csn(const QString& csn);
// "YYYY-MM-DD HH:MM:SS" when the first 14 characters read as YYYYMMDDHHMMSS, else as it came.
QString csn_timestamp_text(const QString& timestamp);
// The time of a CSN (UTC, with its microseconds), or no value when it does not read.
std::optional<QDateTime> csn_time(const QString& csn);

// How a syncrepl setting keeps up: "refreshAndPersist (laufend)" or "refreshOnly, alle 1 h".
QString sync_mode_text(const QList<SyncreplParameter>& setting);
// The pause of a refreshOnly setting between two refreshes (slapd's default: one day); no value
// for refreshAndPersist or an interval that does not read as dd:hh:mm:ss.
std::optional<qint64> refresh_interval_ms(const QList<SyncreplParameter>& setting);

// One provider named in an olcSyncrepl setting, as this program reached it.
struct PeerState {
    QString provider;    // URI from the setting
    QString search_base; // the replicated base (the setting's searchbase, else the base DN)
    bool reachable = false;
    QString error; // why it could not be read
    // As read by this load; for a provider not reached now, as last read (PeerMemory).
    QStringList context_csn;
    QDateTime read_at; // when context_csn was read (UTC); invalid when it never was
};

struct ReplicationStatus {
    QStringList context_csn;
    // Every olcSyncrepl value found, with the credentials masked.
    QStringList syncrepl_configs;
    std::optional<QString> server_id;
    bool is_provider = false;
    bool is_consumer = false;
    // olcMultiProvider (olcMirrorMode on older servers) of a database with syncrepl settings.
    bool is_multi_provider = false;
    // Where a replica sends writes: the olcUpdateRef values of its database, and whether the
    // chain overlay passes them on. Without either it refuses them.
    QStringList update_refs;
    bool chaining = false;
    // False when the bound user may not read cn=config: role and settings are then unknown.
    bool config_readable = true;
    QString replication_type = TYPE_UNKNOWN;
    QStringList errors;
    QList<PeerState> peers;
};

// The distinct server IDs of context CSNs, in order.
QStringList csn_server_ids(const QStringList& csns);

// The type by the first rule that holds: provider and consumer with multi-provider on → multi
// master; provider and consumer otherwise → cascading replica; provider; consumer; cn=config
// hidden and CSNs of several server IDs → replication with unknown role; a context CSN; else
// standalone.
QString classify(const ReplicationStatus& status);

// "Provider", "Consumer", both joined by ", ", "Standalone", or for a replicating server whose
// cn=config is hidden "Unbekannt (keine Rechte auf cn=config)".
QString role_text(const ReplicationStatus& status);

// The hints page as Markdown lines; ages of remembered CSNs counted up to `now`.
QStringList hints(const ReplicationStatus& status, const QDateTime& now = QDateTime::currentDateTimeUtc());

// The context CSNs of this server and of each provider side by side, one row per server ID.
// A provider's column holds what this load read from it, or what was last read when it could not
// be reached now (empty when nothing is known).
struct CsnComparison {
    struct Cell {
        QString csn;
        // How far this CSN lags behind the newest one of its server ID that any column knows.
        std::optional<qint64> behind_ms;
    };
    struct Row {
        QString server_id;
        QList<std::optional<Cell>> cells; // per column
    };
    struct Column {
        QString name;     // "Dieser Server" or the provider's URI
        int peer = -1;    // index into ReplicationStatus::peers; -1 for this server
        bool live = true; // read by this load
        // Read now or remembered; a provider never reached is not known, and lacks nothing.
        bool known = true;
        // The most by which one of its server IDs lags behind.
        std::optional<qint64> behind_ms;
        // A server ID that another column has is missing here.
        bool missing_server_id = false;
    };
    QList<Column> columns;
    QList<Row> rows;
};
CsnComparison compare_csns(const ReplicationStatus& status);

// Where a server stands against the others, for the "Stand" column and the hints.
struct ServerState {
    enum class Kind { Current, Behind, Unknown, Unreachable, NoComparison };
    QString name;
    QString search_base;
    Kind kind = Kind::NoComparison;
    QString text;
};
// This server first, then each provider in setting order.
QList<ServerState> server_states(const ReplicationStatus& status, const QString& base_dn,
                                 const QDateTime& now = QDateTime::currentDateTimeUtc());

inline const QString STATE_CURRENT = QStringLiteral("✅ aktuell");
inline const QString STATE_NO_PROVIDER_REACHABLE =
    QStringLiteral("❓ Stand unbekannt – kein Provider erreichbar");
inline const QString STATE_SOME_PROVIDER_UNREACHABLE =
    QStringLiteral("❓ Stand unvollständig – nicht alle Provider erreichbar");

// "< 1 s", "3 s", "2 min 5 s", "1 h 4 min", "2 Tage 3 h"; a zero last part is left out ("1 h").
QString duration_text(qint64 milliseconds);

// The providers' context CSNs as last read, so that a provider that can no longer be reached still
// shows where it stood and since when that is known. Kept per provider URI and search base.
class PeerMemory {
public:
    // Remembers what was read from reachable providers; gives the others what was read last.
    void update(ReplicationStatus& status);

private:
    struct Known {
        QStringList context_csn;
        QDateTime read_at;
    };
    QHash<QString, Known> m_known;
};

// Reads the context CSN of a provider's search base with `params`; never raises. A short test
// connection comes first, so that the reason of a failure is the real one (refused, no answer,
// TLS, login) and an unreachable provider costs one time-out, not the client's retries.
PeerState read_peer(const ConnectionParams& params, const QString& search_base);

using Progress = std::function<void(int percent, const QString& text)>;

// The whole load: the base entry's context CSN, the replication settings below cn=config, the
// role, and the context CSN of every provider named in the settings, each read with `peer` (the
// bound user's own credentials and a short time-out). Failures of single reads end up in
// `errors` or in the peer's state; a lost connection raises LDAPError.
ReplicationStatus load_replication_status(LDAPClient& client, const QString& base_dn,
                                          const Progress& progress, std::stop_token stop = {});

// Connection parameters for one provider: the client's own login, TLS when the client uses it or
// the setting asks for StartTLS, a short time-out.
ConnectionParams peer_params(const LDAPClient& client, const QList<SyncreplParameter>& setting);

inline constexpr int PEER_TIMEOUT_SECONDS = 3;

} // namespace replication
