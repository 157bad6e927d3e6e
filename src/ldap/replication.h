#pragma once

// How an OpenLDAP server takes part in replication: its syncrepl settings (read from cn=config,
// with the replication password masked), its role, its context CSNs, and how far it and the
// providers it replicates from are apart.

#include "ldap/entry_record.h"

#include <QDateTime>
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

// One provider named in an olcSyncrepl setting, as this program reached it.
struct PeerState {
    QString provider;    // URI from the setting
    QString search_base; // the replicated base (the setting's searchbase, else the base DN)
    bool reachable = false;
    QString error; // why it could not be read
    QStringList context_csn;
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
    // False when the bound user may not read cn=config: role and settings are then unknown.
    bool config_readable = true;
    QString replication_type = TYPE_UNKNOWN;
    QStringList errors;
    QList<PeerState> peers;
};

// The type by the first rule that holds: provider and consumer with multi-provider on → multi
// master; provider and consumer otherwise → cascading replica; provider; consumer; a context CSN;
// else standalone.
QString classify(const ReplicationStatus& status);

// "Provider", "Consumer", both joined by ", ", or "Standalone".
QString role_text(const ReplicationStatus& status);

// The hints page as Markdown lines.
QStringList hints(const ReplicationStatus& status);

// The context CSNs of this server and its providers side by side, one row per server ID.
struct CsnComparison {
    struct Row {
        QString server_id;
        QList<std::optional<QString>> csn; // per column: this server, then each reachable peer
    };
    struct Column {
        QString name; // "Dieser Server" or the provider's URI
        // Milliseconds by which this column lags behind the newest CSN of a server ID it has,
        // 0 when in step.
        qint64 behind_ms = 0;
        // A server ID that another column has is missing here.
        bool missing_server_id = false;
    };
    QList<Column> columns;
    QList<Row> rows;
};
CsnComparison compare_csns(const ReplicationStatus& status);

// "< 1 s", "3 s", "2 min 5 s", "1 h 4 min", "2 Tage 3 h".
QString duration_text(qint64 milliseconds);

// Connects to a provider with `params` and reads the context CSN of its search base; never raises.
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
