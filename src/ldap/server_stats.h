#pragma once

// The figures of the dashboard and the server statistics: counts over the whole directory below
// the base DN, read page by page so that a server's size limit does not cut them silently, each
// count failing on its own.

#include <QList>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>
#include <stop_token>
#include <utility>

class LDAPClient;

// One count: a number, a lower bound when the server's size limit still cut it, or the failure
// of its read.
struct Figure {
    qint64 count = 0;
    bool size_limit_reached = false;
    std::optional<QString> error;

    // "1.234", "≥ 500" or "Fehler: {e}".
    QString text() const;
};

using LoadProgress = std::function<void(int percent, const QString& text)>;

// ---- dashboard ----

struct DashboardWarning {
    QString type;     // "locked", "password_expiring", "account_expired", "account_expiring"
    QString severity; // "high", "medium"
    QString user;     // first uid, else the DN
    QString message;
};

struct DashboardData {
    static constexpr int MAX_WARNINGS = 20;
    // A password older than this many days gets a warning.
    static constexpr qint64 PASSWORD_WARNING_AGE_DAYS = 85;

    QString server_status; // "online" or "offline"
    std::optional<double> latency_ms;
    QString error; // offline only
    Figure user_count;
    Figure group_count;
    Figure ou_count;
    Figure locked_count;
    QList<DashboardWarning> warnings; // the first MAX_WARNINGS
    double load_time_ms = 0;

    bool is_online() const { return server_status == QLatin1String("online"); }
    // Some count is only a lower bound.
    bool size_limit_reached() const;
};

// The dashboard's load. A server that does not answer gives an offline result; a lost connection
// after that raises (LDAPError / LDAPConnectionError); any other failure of a count is that
// count's error. Password ages are measured against account_rules::now().
DashboardData load_dashboard(LDAPClient& client, const QString& base_dn, const LoadProgress& progress,
                             std::stop_token stop = {});

// ---- server statistics ----

struct ServerFacts {
    QString vendor;
    QString version;
    int supported_controls = 0;
    QStringList supported_sasl;
};

struct ServerStats {
    static constexpr int TOP_OBJECT_CLASSES = 20;

    Figure total_entries;
    // Object class as the server spells it -> entries carrying it, in the order first met.
    QList<std::pair<QString, qint64>> object_types;
    Figure user_count;
    Figure group_count;
    Figure ou_count;
    // No value without a root DSE.
    std::optional<ServerFacts> server_info;

    // The TOP_OBJECT_CLASSES largest counts, largest first, ties in the order first met.
    QList<std::pair<QString, qint64>> top_object_types() const;
    bool size_limit_reached() const;
};

// The statistics' load; raises like load_dashboard for a lost connection.
ServerStats load_server_stats(LDAPClient& client, const QString& base_dn, const LoadProgress& progress,
                              std::stop_token stop = {});

// Root DSE facts (RFC 3045 vendorName/vendorVersion, else what cn=Monitor's monitoredInfo names,
// else "Unbekannt"); no value when the client read no root DSE.
std::optional<ServerFacts> server_facts(LDAPClient& client);
