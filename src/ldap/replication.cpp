#include "ldap/replication.h"

#include "ldap/client.h"
#include "ldap/read_failure.h"

#include <QHash>
#include <QLoggingCategory>
#include <QRegularExpression>
#include <QSet>
#include <QTimeZone>

#include <ldap.h>

#include <algorithm>
#include <future>
#include <map>

namespace replication {

namespace {
Q_LOGGING_CATEGORY(lc, "ldap.replication")

const QString CONFIG_BASE = QStringLiteral("cn=config");

// The keywords of a syncrepl setting (slapd.conf(5)); a credentials value ends before the next one.
const QRegularExpression& next_keyword() {
    static const QRegularExpression expression(
        QStringLiteral(
            "\\s+(?:rid|provider|searchbase|type|interval|retry|filter|scope|attrs|exattrs|"
            "attrsonly|sizelimit|timelimit|schemachecking|network-timeout|timeout|bindmethod|"
            "binddn|saslmech|authcid|authzid|credentials|realm|secprops|keepalive|tcp-user-timeout|starttls|"
            "tls_cert|tls_key|tls_cacert|tls_cacertdir|tls_reqcert|tls_reqsan|tls_cipher_suite|"
            "tls_crlcheck|tls_crlfile|tls_protocol_min|tls_ecname|tls_peerkey_hash|"
            "suffixmassage|syncdata|logbase|logfilter|lazycommit|manageDSAit|strictrefresh)="),
        QRegularExpression::CaseInsensitiveOption);
    return expression;
}

// Names may carry a hyphen ("network-timeout"), which must not be read as a second "timeout".
const QRegularExpression& parameter_pattern() {
    static const QRegularExpression expression(QStringLiteral("([A-Za-z0-9_-]+)=(\"[^\"]+\"|\\S+)"));
    return expression;
}

bool is_true(const QString& value) {
    return value.compare(QLatin1String("TRUE"), Qt::CaseInsensitive) == 0;
}

} // namespace

QString mask_credentials(const QString& setting) {
    static const QRegularExpression credentials(QStringLiteral("(?:^|(?<=[\\s}]))credentials="),
                                                QRegularExpression::CaseInsensitiveOption);
    QString masked = setting;
    qsizetype from = 0;
    for (;;) {
        const QRegularExpressionMatch match = credentials.match(masked, from);
        if (!match.hasMatch())
            return masked;
        const qsizetype start = match.capturedEnd();
        const bool quoted = start < masked.size() && masked[start] == QLatin1Char('"');
        qsizetype end = masked.size();
        qsizetype first_keyword = -1;
        // A quoted password may itself hold " name=": its end is a keyword after a closing quote.
        QRegularExpressionMatchIterator keywords = next_keyword().globalMatch(masked, start);
        while (keywords.hasNext()) {
            const QRegularExpressionMatch keyword = keywords.next();
            if (first_keyword < 0)
                first_keyword = keyword.capturedStart();
            if (!quoted || (keyword.capturedStart() > start + 1 &&
                            masked[keyword.capturedStart() - 1] == QLatin1Char('"'))) {
                end = keyword.capturedStart();
                first_keyword = -1;
                break;
            }
        }
        if (first_keyword >= 0)
            end = first_keyword;
        masked.replace(start, end - start, CREDENTIALS_MASK);
        from = start + CREDENTIALS_MASK.size();
    }
}

QList<SyncreplParameter> parse_syncrepl(const QString& setting) {
    QList<SyncreplParameter> parameters;
    QHash<QString, qsizetype> position;
    QRegularExpressionMatchIterator matches = parameter_pattern().globalMatch(mask_credentials(setting));
    while (matches.hasNext()) {
        const QRegularExpressionMatch match = matches.next();
        const QString name = match.captured(1);
        QString value = match.captured(2);
        if (value.size() > 2 && value.startsWith(QLatin1Char('"')) && value.endsWith(QLatin1Char('"')))
            value = value.mid(1, value.size() - 2);
        if (name.compare(QLatin1String("credentials"), Qt::CaseInsensitive) == 0)
            value = CREDENTIALS_MASK;
        if (const auto known = position.constFind(name); known != position.constEnd()) {
            parameters[*known].value = value;
        } else {
            position.insert(name, parameters.size());
            parameters.append({name, value});
        }
    }
    return parameters;
}

QString parameter(const QList<SyncreplParameter>& parameters, const QString& name) {
    for (const SyncreplParameter& parameter : parameters)
        if (parameter.name.compare(name, Qt::CaseInsensitive) == 0)
            return parameter.value;
    return {};
}

CsnParts split_csn(const QString& csn) {
    const QStringList parts = csn.split(QLatin1Char('#'));
    CsnParts split;
    split.timestamp = parts.value(0);
    split.counter = parts.value(1);
    split.server_id = parts.value(2);
    split.modification = parts.value(3);
    return split;
}

namespace {
// YYYYMMDDHHMMSS at the start of a CSN time stamp, read as UTC.
std::optional<QDateTime> stamp_time(const QString& timestamp) {
    if (timestamp.size() < 14)
        return std::nullopt;
    const QDate date = QDate::fromString(timestamp.left(8), QStringLiteral("yyyyMMdd"));
    const QTime time = QTime::fromString(timestamp.mid(8, 6), QStringLiteral("HHmmss"));
    if (!date.isValid() || !time.isValid())
        return std::nullopt;
    return QDateTime(date, time, QTimeZone::utc());
}
} // namespace

QString csn_timestamp_text(const QString& timestamp) {
    const std::optional<QDateTime> time = stamp_time(timestamp);
    return time ? time->toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")) : timestamp;
}

std::optional<QDateTime> csn_time(const QString& csn) {
    const QString stamp = split_csn(csn).timestamp;
    std::optional<QDateTime> time = stamp_time(stamp);
    if (!time)
        return std::nullopt;
    // The fraction after the dot: microseconds, of which milliseconds count here.
    if (stamp.size() > 15 && stamp[14] == QLatin1Char('.')) {
        QString fraction;
        for (qsizetype i = 15; i < stamp.size() && stamp[i].isDigit(); ++i)
            fraction += stamp[i];
        if (!fraction.isEmpty())
            time = time->addMSecs(QString(fraction + QStringLiteral("000")).left(3).toInt());
    }
    return time;
}

QString classify(const ReplicationStatus& status) {
    if (status.is_provider && status.is_consumer)
        return status.is_multi_provider ? TYPE_MULTI_MASTER : TYPE_CASCADING;
    if (status.is_provider)
        return TYPE_PROVIDER;
    if (status.is_consumer)
        return TYPE_CONSUMER;
    if (!status.context_csn.isEmpty())
        return TYPE_STANDALONE_CSN;
    return TYPE_STANDALONE;
}

QString role_text(const ReplicationStatus& status) {
    QStringList roles;
    if (status.is_provider)
        roles << QStringLiteral("Provider");
    if (status.is_consumer)
        roles << QStringLiteral("Consumer");
    return roles.isEmpty() ? QStringLiteral("Standalone") : roles.join(QStringLiteral(", "));
}

QString duration_text(qint64 milliseconds) {
    const qint64 seconds = milliseconds / 1000;
    if (seconds < 1)
        return QStringLiteral("< 1 s");
    if (seconds < 60)
        return QStringLiteral("%1 s").arg(seconds);
    if (seconds < 3600)
        return QStringLiteral("%1 min %2 s").arg(seconds / 60).arg(seconds % 60);
    if (seconds < 86400)
        return QStringLiteral("%1 h %2 min").arg(seconds / 3600).arg(seconds % 3600 / 60);
    const qint64 days = seconds / 86400;
    return QStringLiteral("%1 %2 %3 h")
        .arg(days)
        .arg(days == 1 ? QStringLiteral("Tag") : QStringLiteral("Tage"))
        .arg(seconds % 86400 / 3600);
}

CsnComparison compare_csns(const ReplicationStatus& status) {
    CsnComparison comparison;
    QList<const QStringList*> sources{&status.context_csn};
    comparison.columns.append({QStringLiteral("Dieser Server"), 0, false});
    for (const PeerState& peer : status.peers) {
        if (!peer.reachable)
            continue;
        sources.append(&peer.context_csn);
        comparison.columns.append({peer.provider, 0, false});
    }
    // server ID -> per column the newest CSN of that server ID
    std::map<QString, QList<std::optional<QString>>> by_server;
    for (qsizetype column = 0; column < sources.size(); ++column) {
        for (const QString& csn : *sources[column]) {
            const QString sid = split_csn(csn).server_id;
            auto& cells = by_server[sid];
            cells.resize(sources.size());
            std::optional<QString>& cell = cells[column];
            if (!cell || csn_time(csn).value_or(QDateTime()) > csn_time(*cell).value_or(QDateTime()))
                cell = csn;
        }
    }
    for (auto& [sid, cells] : by_server) {
        cells.resize(sources.size());
        std::optional<QDateTime> newest;
        for (const std::optional<QString>& cell : cells)
            if (const std::optional<QDateTime> time = cell ? csn_time(*cell) : std::nullopt;
                time && (!newest || *time > *newest))
                newest = time;
        for (qsizetype column = 0; column < cells.size(); ++column) {
            CsnComparison::Column& state = comparison.columns[column];
            if (!cells[column]) {
                state.missing_server_id = true;
                continue;
            }
            if (const std::optional<QDateTime> time = csn_time(*cells[column]); time && newest)
                state.behind_ms = std::max(state.behind_ms, time->msecsTo(*newest));
        }
        comparison.rows.append({sid, cells});
    }
    return comparison;
}

QStringList hints(const ReplicationStatus& status) {
    QStringList lines;
    const QString& type = status.replication_type;
    if (type.contains(QLatin1String("Standalone"))) {
        lines << QStringLiteral("ℹ️ **Standalone-Server erkannt**") << QString()
              << QStringLiteral("Dieser Server scheint keine Replikation konfiguriert zu haben.") << QString()
              << QStringLiteral("**Empfehlungen für Hochverfügbarkeit:**")
              << QStringLiteral("- Konfigurieren Sie Syncrepl für automatische Replikation")
              << QStringLiteral("- Nutzen Sie Multi-Master (Mirror Mode) für Ausfallsicherheit")
              << QStringLiteral("- Erstellen Sie regelmäßige LDIF-Backups");
    } else if (type.contains(QLatin1String("Provider")) && !type.contains(QLatin1String("Consumer"))) {
        lines << QStringLiteral("✅ **Provider (Master) erkannt**") << QString()
              << QStringLiteral("Dieser Server ist als Replikations-Provider konfiguriert.")
              << QStringLiteral("Consumer-Server können sich mit diesem synchronisieren.") << QString()
              << QStringLiteral("**Prüfpunkte:**")
              << QStringLiteral("- Stellen Sie sicher, dass Consumer erreichbar sind")
              << QStringLiteral("- Überwachen Sie den contextCSN für Synchronisationsstatus")
              << QStringLiteral("- Prüfen Sie regelmäßig die Replikations-Logs");
    } else if (type.contains(QLatin1String("Consumer")) && !type.contains(QLatin1String("Provider"))) {
        lines << QStringLiteral("📥 **Consumer (Replica) erkannt**") << QString()
              << QStringLiteral("Dieser Server repliziert Daten von einem Provider.") << QString()
              << QStringLiteral("**Prüfpunkte:**")
              << QStringLiteral("- Vergleichen Sie contextCSN mit dem Provider")
              << QStringLiteral("- Bei Abweichungen: Prüfen Sie Netzwerkverbindung")
              << QStringLiteral("- Schreiboperationen werden zum Provider weitergeleitet");
        if (type == TYPE_CASCADING)
            lines << QStringLiteral("- Dieser Server gibt die replizierten Daten als Provider an weitere "
                                    "Consumer weiter (kaskadierende Replikation, kein Multi-Master)");
    } else if (type.contains(QLatin1String("Multi-Master"))) {
        lines << QStringLiteral("🔄 **Multi-Master (Mirror Mode) erkannt**") << QString()
              << QStringLiteral("Dieser Server ist Teil einer Multi-Master-Replikation.")
              << QStringLiteral("Änderungen können auf jedem Server vorgenommen werden.") << QString()
              << QStringLiteral("**Prüfpunkte:**")
              << QStringLiteral("- Alle contextCSN sollten synchron sein")
              << QStringLiteral("- Bei Konflikten: ältere Änderung gewinnt (First-Write-Wins)")
              << QStringLiteral("- Server-IDs müssen eindeutig sein");
        if (status.context_csn.size() > 1) {
            QSet<QString> stamps;
            for (const QString& csn : status.context_csn)
                stamps.insert(csn.section(QLatin1Char('#'), 0, 0));
            if (stamps.size() > 1)
                lines << QString()
                      << QStringLiteral("⚠️ **Warnung:** Unterschiedliche CSN-Zeitstempel erkannt!")
                      << QStringLiteral("Die Server könnten nicht vollständig synchronisiert sein.");
            else
                lines << QString() << QStringLiteral("✅ CSN-Zeitstempel sind synchron.");
        }
    }

    if (!status.peers.isEmpty()) {
        QStringList peer_lines;
        const CsnComparison comparison = compare_csns(status);
        for (const CsnComparison::Column& column : comparison.columns) {
            if (column.behind_ms >= 1000)
                peer_lines << QStringLiteral("- ⚠️ %1 liegt %2 zurück")
                                  .arg(column.name, duration_text(column.behind_ms));
            else if (column.missing_server_id)
                peer_lines
                    << QStringLiteral("- ⚠️ %1: Änderungen einer Server-ID fehlen").arg(column.name);
        }
        for (const PeerState& peer : status.peers)
            if (!peer.reachable)
                peer_lines << QStringLiteral("- ❌ %1 nicht erreichbar: %2").arg(peer.provider, peer.error);
        lines << QString() << QStringLiteral("---") << QString()
              << QStringLiteral("**Abgleich mit den Providern:**");
        if (peer_lines.isEmpty())
            lines << QStringLiteral("- ✅ Alle Server sind auf demselben Stand");
        lines << peer_lines;
    }

    if (!status.errors.isEmpty()) {
        lines << QString() << QStringLiteral("---") << QString()
              << QStringLiteral("⚠️ **Hinweise zu Fehlern:**");
        for (const QString& error : status.errors)
            lines << QStringLiteral("- %1").arg(error);
    }
    if (!status.config_readable)
        lines << QString() << QStringLiteral("---") << QString()
              << QStringLiteral(
                     "🔒 **Keine Leserechte auf cn=config:** Rolle und Syncrepl-Einstellungen "
                     "dieses Servers sind nicht sichtbar; der Typ beruht allein auf dem contextCSN.");
    if (status.syncrepl_configs.isEmpty() && !status.is_provider)
        lines << QString() << QStringLiteral("---") << QString()
              << QStringLiteral("💡 **Tipp:** Für vollständige Replikationsdetails benötigen Sie")
              << QStringLiteral("   Lesezugriff auf cn=config (z.B. als cn=admin,cn=config).");
    return lines;
}

ConnectionParams peer_params(const LDAPClient& client, const QList<SyncreplParameter>& setting) {
    ConnectionParams params;
    params.server = parameter(setting, QStringLiteral("provider"));
    params.username = client.username();
    params.password = client.password();
    params.base_dn = parameter(setting, QStringLiteral("searchbase"));
    params.timeout = PEER_TIMEOUT_SECONDS;
    const QString start_tls = parameter(setting, QStringLiteral("starttls")).toLower();
    const bool own_tls = client.use_tls() || client.server_info().ssl;
    // The login goes to the peer only as protected as it goes to this server.
    params.use_tls = params.server.startsWith(QLatin1String("ldap://"), Qt::CaseInsensitive) &&
                     (own_tls || start_tls == QLatin1String("yes") || start_tls == QLatin1String("critical"));
    params.verify_cert = true;
    // Peers of one topology usually carry certificates of the same private CA.
    if (const QString ca_file = client.certificate_check().ca_file; !ca_file.isEmpty())
        params.ca_cert_path = ca_file;
    return params;
}

PeerState read_peer(const ConnectionParams& params, const QString& search_base) {
    PeerState peer;
    peer.provider = params.server;
    peer.search_base = search_base;
    try {
        LDAPClient client(params);
        LdapResult outcome;
        const QList<EntryRecord> entries =
            client.search(search_base, QStringLiteral("(objectClass=*)"),
                          QStringList{QStringLiteral("contextCSN")}, QStringLiteral("base"), &outcome);
        if (outcome.code != LDAP_SUCCESS)
            throw LDAPError(outcome.code, outcome.description, outcome.message);
        for (const EntryRecord& entry : entries)
            peer.context_csn << entry.attributes.texts(QStringLiteral("contextCSN"));
        peer.reachable = true;
        client.disconnect();
    } catch (const LDAPAuthenticationError& error) {
        peer.error = error.message();
    } catch (const std::exception& error) {
        peer.error = read_failure_text(error);
    }
    // The connection errors carry advice paragraphs; one line for the side-by-side view.
    peer.error = peer.error.section(QStringLiteral("\n\n"), 0, 0).simplified();
    return peer;
}

ReplicationStatus load_replication_status(LDAPClient& client, const QString& base_dn,
                                          const Progress& progress, std::stop_token stop) {
    ReplicationStatus status;
    const auto is_transport = [](const LDAPError& error) { return error.code < 0; };

    progress(20, QStringLiteral("Lese contextCSN..."));
    try {
        LdapResult outcome;
        const QList<EntryRecord> entries =
            client.search(base_dn, QStringLiteral("(objectClass=*)"),
                          QStringList{QStringLiteral("contextCSN")}, QStringLiteral("base"), &outcome);
        if (outcome.code != LDAP_SUCCESS)
            throw LDAPError(outcome.code, outcome.description, outcome.message);
        for (const EntryRecord& entry : entries)
            status.context_csn << entry.attributes.texts(QStringLiteral("contextCSN"));
    } catch (const LDAPError& error) {
        if (is_transport(error))
            throw;
        qCDebug(lc).noquote() << QStringLiteral("Fehler beim Lesen von contextCSN: %1").arg(error.message());
        status.errors << QStringLiteral("contextCSN: %1").arg(read_failure_text(error));
    }

    // Searches below cn=config: noSuchObject or insufficientAccess mean the bound user may not
    // read it, which is no error of the load but leaves role and settings unknown.
    const auto config_search = [&](const QString& filter, const QStringList& attributes,
                                   const QString& failure) -> QList<EntryRecord> {
        LdapResult outcome;
        QList<EntryRecord> entries;
        try {
            entries = client.search(CONFIG_BASE, filter, attributes, QStringLiteral("subtree"), &outcome);
        } catch (const LDAPError& error) {
            if (is_transport(error))
                throw;
            outcome.code = error.code;
            outcome.description = error.result_name;
            outcome.message = error.diagnostic;
        }
        if (outcome.code == LDAP_NO_SUCH_OBJECT || outcome.code == LDAP_INSUFFICIENT_ACCESS) {
            status.config_readable = false;
            qCDebug(lc).noquote() << failure.arg(outcome.text());
        } else if (outcome.code != LDAP_SUCCESS) {
            qCDebug(lc).noquote() << failure.arg(outcome.text());
            status.errors << QStringLiteral("cn=config: %1").arg(outcome.text());
        }
        return entries;
    };

    progress(40, QStringLiteral("Prüfe Replikationskonfiguration..."));
    QList<QList<SyncreplParameter>> settings;
    const QList<EntryRecord> consumers =
        config_search(QStringLiteral("(olcSyncrepl=*)"),
                      {QStringLiteral("olcSyncrepl"), QStringLiteral("olcServerID"),
                       QStringLiteral("olcMultiProvider"), QStringLiteral("olcMirrorMode")},
                      QStringLiteral("cn=config nicht lesbar (normal bei eingeschränkten Rechten): %1"));
    for (const EntryRecord& entry : consumers) {
        status.is_consumer = true;
        for (const QString& value : entry.attributes.texts(QStringLiteral("olcSyncrepl"))) {
            status.syncrepl_configs << mask_credentials(value);
            settings << parse_syncrepl(value);
        }
        if (is_true(entry.attributes.first_text(QStringLiteral("olcMultiProvider"))) ||
            is_true(entry.attributes.first_text(QStringLiteral("olcMirrorMode"))))
            status.is_multi_provider = true;
    }
    if (status.config_readable) {
        for (const EntryRecord& entry :
             config_search(QStringLiteral("(olcServerID=*)"), {QStringLiteral("olcServerID")},
                           QStringLiteral("Server-ID nicht lesbar: %1"))) {
            const QString id = entry.attributes.first_text(QStringLiteral("olcServerID"));
            if (!id.isEmpty())
                status.server_id = id;
        }
        progress(60, QStringLiteral("Prüfe Provider-Status..."));
        status.is_provider =
            !config_search(QStringLiteral("(|(olcOverlay=syncprov)(objectClass=olcSyncProvConfig))"),
                           {QStringLiteral("olcOverlay"), QStringLiteral("olcSpCheckpoint"),
                            QStringLiteral("olcSpSessionlog")},
                           QStringLiteral("Provider-Status nicht prüfbar: %1"))
                 .isEmpty();
    } else {
        progress(60, QStringLiteral("Prüfe Provider-Status..."));
    }

    progress(80, QStringLiteral("Analysiere Replikationstyp..."));
    status.replication_type = classify(status);

    // Providers of every setting, each once, read side by side within the short time-out.
    QList<std::pair<ConnectionParams, QString>> providers;
    QSet<QString> seen;
    for (const QList<SyncreplParameter>& setting : settings) {
        ConnectionParams params = peer_params(client, setting);
        if (params.server.isEmpty())
            continue;
        const QString search_base = params.base_dn.isEmpty() ? base_dn : params.base_dn;
        if (seen.contains(params.server + QLatin1Char('\n') + search_base))
            continue;
        seen.insert(params.server + QLatin1Char('\n') + search_base);
        providers.append({params, search_base});
    }
    if (!providers.isEmpty() && !stop.stop_requested()) {
        progress(90, QStringLiteral("Lese contextCSN der Provider..."));
        std::vector<std::future<PeerState>> reads;
        for (const auto& [params, search_base] : providers)
            reads.push_back(std::async(std::launch::async, read_peer, params, search_base));
        for (std::future<PeerState>& read : reads)
            status.peers.append(read.get());
    }
    progress(100, QStringLiteral("Fertig"));
    return status;
}

} // namespace replication
