/*
 * Gathers how a server takes part in syncrepl replication and words the findings in German.
 * load_replication_status reads the context CSNs and cn=config through the caller's client,
 * classifies the server and then reads the providers' CSNs in parallel; everything travels on in
 * one ReplicationStatus. compare_csns turns that into a table of server IDs against servers, from
 * which server_states and hints derive their texts without touching the network.
 * PeerMemory::update belongs between loading and comparing, because it fills in the last known
 * CSNs of providers that did not answer. Settings pass through mask_credentials before they are
 * stored or parsed.
 */
#include "ldap/replication.h"

#include "ldap/client.h"
#include "ldap/connection_test.h"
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
Q_LOGGING_CATEGORY(lc_replication, "ldap.replication")

const QString CONFIG_BASE = QStringLiteral("cn=config");

// The keywords of a syncrepl setting (slapd.conf(5)); a credentials value ends before the next one.
const QRegularExpression& next_keyword() {
    // Each match begins at the white space before the keyword, so cutting there leaves the
    // separator in place. A keyword absent from this list does not end a credentials value, and
    // its parameter would vanish under the mask; new slapd keywords therefore have to be added
    // here.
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
    // The quoted alternative stands first so that a value with spaces stays whole: retry="60 +" is
    // captured as one value, quotes included, while an unquoted value ends at the next white
    // space.
    static const QRegularExpression expression(QStringLiteral("([A-Za-z0-9_-]+)=(\"[^\"]+\"|\\S+)"));
    return expression;
}

bool is_true(const QString& value) {
    return value.compare(QLatin1String("TRUE"), Qt::CaseInsensitive) == 0;
}

} // namespace

QString mask_credentials(const QString& setting) {
    // The lookbehind demands white space or a closing brace before the name without making it part
    // of the match. The brace admits an ordering prefix such as {0} directly before the keyword.
    static const QRegularExpression credentials(QStringLiteral("(?:^|(?<=[\\s}]))credentials="),
                                                QRegularExpression::CaseInsensitiveOption);
    QString masked = setting;
    qsizetype from = 0;
    // Each round masks one occurrence and resumes behind the inserted mask, so the mask itself is
    // not searched again and the loop ends once no further credentials parameter follows.
    for (;;) {
        const QRegularExpressionMatch match = credentials.match(masked, from);
        if (!match.hasMatch())
            return masked;
        const qsizetype start = match.capturedEnd();
        const bool quoted = start < masked.size() && masked[start] == QLatin1Char('"');
        // Without any keyword behind the value, everything up to the end of the text is masked.
        qsizetype end = masked.size();
        qsizetype first_keyword = -1;
        // A quoted password may itself hold " name=": its end is a keyword after a closing quote.
        QRegularExpressionMatchIterator keywords = next_keyword().globalMatch(masked, start);
        while (keywords.hasNext()) {
            const QRegularExpressionMatch keyword = keywords.next();
            if (first_keyword < 0)
                first_keyword = keyword.capturedStart();
            // An unquoted value ends at the first keyword. A quoted one ends at a keyword whose
            // white space directly follows a quote, and the bound start + 1 keeps the opening
            // quote from being taken for the closing one. In credentials="a type=b" rid=1 the
            // match at type= is passed over, because an a stands before it, and rid= ends the
            // value.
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
    // Masking has to come before matching: the pattern ends an unquoted value at white space, so
    // the rest of a password with spaces could otherwise turn up as parameters of its own.
    QRegularExpressionMatchIterator matches = parameter_pattern().globalMatch(mask_credentials(setting));
    while (matches.hasNext()) {
        const QRegularExpressionMatch match = matches.next();
        const QString name = match.captured(1);
        QString value = match.captured(2);
        // Removes the surrounding pair of quotes, so retry="60 +" is stored as 60 +.
        if (value.size() > 2 && value.startsWith(QLatin1Char('"')) && value.endsWith(QLatin1Char('"')))
            value = value.mid(1, value.size() - 2);
        // Set by name once more, so that the stored value is exactly the mask, however much of it
        // the pattern captured.
        if (name.compare(QLatin1String("credentials"), Qt::CaseInsensitive) == 0)
            value = CREDENTIALS_MASK;
        // A repeated name overwrites the earlier value but keeps its place: rid=1 type=a rid=2
        // yields rid=2 followed by type=a.
        if (const auto known = position.constFind(name); known != position.constEnd()) {
            parameters[*known].value = value;
        } else {
            position.insert(name, parameters.size());
            parameters.append({name, value});
        }
    }
    return parameters;
}

// Names are compared without regard to case. An absent parameter gives an empty text, so callers
// treat missing and empty alike.
QString parameter(const QList<SyncreplParameter>& parameters, const QString& name) {
    for (const SyncreplParameter& parameter : parameters)
        if (parameter.name.compare(name, Qt::CaseInsensitive) == 0)
            return parameter.value;
    return {};
}

// A CSN has four fields joined by #: 20240102030405.000000Z#000000#001#000000 gives server ID 001.
// value() returns an empty text for a field that is not there, so malformed input yields empty
// parts instead of an index error.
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
    // Fourteen characters are the date and time without fraction; whatever follows them is ignored
    // here and left to csn_time.
    if (timestamp.size() < 14)
        return std::nullopt;
    const QDate date = QDate::fromString(timestamp.left(8), QStringLiteral("yyyyMMdd"));
    const QTime time = QTime::fromString(timestamp.mid(8, 6), QStringLiteral("HHmmss"));
    // Digits that form no real date or time, such as month 13, end here as no value.
    if (!date.isValid() || !time.isValid())
        return std::nullopt;
    return QDateTime(date, time, QTimeZone::utc());
}
} // namespace

QString csn_timestamp_text(const QString& timestamp) {
    // A stamp that cannot be read is returned unchanged, so the view still shows what the server
    // sent.
    const std::optional<QDateTime> time = stamp_time(timestamp);
    // German form; the stamp is the server's UTC and is shown as such.
    return time ? time->toString(QStringLiteral("dd.MM.yyyy HH:mm:ss")) + QStringLiteral(" UTC") : timestamp;
}

std::optional<QDateTime> csn_time(const QString& csn) {
    const QString stamp = split_csn(csn).timestamp;
    std::optional<QDateTime> time = stamp_time(stamp);
    if (!time)
        return std::nullopt;
    // The fraction after the dot: microseconds, of which milliseconds count here.
    if (stamp.size() > 15 && stamp[14] == QLatin1Char('.')) {
        // Index 14 holds the dot, so the digits start at 15 and run up to the first other
        // character, normally the Z. Padding with zeros and cutting to three gives milliseconds: 5
        // becomes 500 and 123456 becomes 123.
        QString fraction;
        for (qsizetype i = 15; i < stamp.size() && stamp[i].isDigit(); ++i)
            fraction += stamp[i];
        if (!fraction.isEmpty())
            time = time->addMSecs(QString(fraction + QStringLiteral("000")).left(3).toInt());
    }
    return time;
}

// Keeps the order of first appearance and drops duplicates and CSNs without a server ID, so the
// size of the result is the number of distinct servers that made changes.
QStringList csn_server_ids(const QStringList& csns) {
    QStringList ids;
    for (const QString& csn : csns)
        if (const QString id = split_csn(csn).server_id; !id.isEmpty() && !ids.contains(id))
            ids << id;
    return ids;
}

namespace {
// Changes of several servers in the context CSN: this server replicates, whatever cn=config says.
bool replicates_without_config(const ReplicationStatus& status) {
    // One server ID alone proves nothing, since a server that only stamps its own changes has one
    // too. A role that was found before cn=config turned out unreadable takes precedence over this
    // guess.
    return !status.config_readable && !status.is_provider && !status.is_consumer &&
           csn_server_ids(status.context_csn).size() > 1;
}
} // namespace

QString classify(const ReplicationStatus& status) {
    // The combined case has to be tested before the single roles, which would otherwise hide it.
    // Holding both roles is not enough for multi-master: without the multi-provider setting the
    // server merely passes on what it receives.
    if (status.is_provider && status.is_consumer)
        return status.is_multi_provider ? TYPE_MULTI_MASTER : TYPE_CASCADING;
    if (status.is_provider)
        return TYPE_PROVIDER;
    if (status.is_consumer)
        return TYPE_CONSUMER;
    if (replicates_without_config(status))
        return TYPE_REPLICATED_ROLE_UNKNOWN;
    // Reached without any role and without the evidence of several server IDs under an unreadable
    // cn=config, so a context CSN alone still counts as standalone.
    if (!status.context_csn.isEmpty())
        return TYPE_STANDALONE_CSN;
    return TYPE_STANDALONE;
}

QString role_text(const ReplicationStatus& status) {
    // Tested first because both role flags are false in this case and the text would otherwise
    // claim a standalone server.
    if (replicates_without_config(status))
        return QStringLiteral("Unbekannt (keine Rechte auf cn=config)");
    QStringList roles;
    if (status.is_provider)
        roles << QStringLiteral("Provider");
    if (status.is_consumer)
        roles << QStringLiteral("Consumer");
    return roles.isEmpty() ? QStringLiteral("Standalone") : roles.join(QStringLiteral(", "));
}

// No value has two meanings: the setting keeps a persistent connection, or its interval cannot be
// read. Callers that must tell them apart check the type themselves, as sync_mode_text does.
std::optional<qint64> refresh_interval_ms(const QList<SyncreplParameter>& setting) {
    // slapd's default type is refreshOnly.
    if (parameter(setting, QStringLiteral("type"))
            .compare(QLatin1String("refreshAndPersist"), Qt::CaseInsensitive) == 0)
        return std::nullopt;
    const QString interval = parameter(setting, QStringLiteral("interval"));
    // Without an interval slapd refreshes once a day.
    if (interval.isEmpty())
        return qint64(86400) * 1000;
    const QStringList parts = interval.split(QLatin1Char(':'));
    if (parts.size() != 4)
        return std::nullopt;
    // The factors belong to the four fields days, hours, minutes and seconds, in that order.
    // 00:01:30:00 gives 3600 + 30 * 60 = 5400 seconds, returned as 5400000 ms.
    static constexpr qint64 UNIT_SECONDS[] = {86400, 3600, 60, 1};
    qint64 seconds = 0;
    for (qsizetype i = 0; i < parts.size(); ++i) {
        bool ok = false;
        const qint64 value = parts[i].toLongLong(&ok);
        if (!ok || value < 0)
            return std::nullopt;
        seconds += value * UNIT_SECONDS[i];
    }
    return seconds * 1000;
}

QString sync_mode_text(const QList<SyncreplParameter>& setting) {
    if (parameter(setting, QStringLiteral("type"))
            .compare(QLatin1String("refreshAndPersist"), Qt::CaseInsensitive) == 0)
        return QStringLiteral("refreshAndPersist (laufend)");
    if (const std::optional<qint64> interval = refresh_interval_ms(setting))
        return QStringLiteral("refreshOnly, alle %1").arg(duration_text(*interval));
    // Persistent settings have returned above, so no value here means an unreadable interval,
    // which is shown as it was written.
    return QStringLiteral("refreshOnly (Intervall %1)").arg(parameter(setting, QStringLiteral("interval")));
}

// Fractions of a second are cut off, and anything below one second, negative values included,
// reads as less than one second. At most two units are shown and the rest is dropped rather than
// rounded.
QString duration_text(qint64 milliseconds) {
    const qint64 seconds = milliseconds / 1000;
    // A larger unit and, when it is not zero, the next smaller one.
    const auto two_units = [](qint64 major, const QString& major_unit, qint64 minor,
                              const QString& minor_unit) {
        const QString text = QStringLiteral("%1 %2").arg(major).arg(major_unit);
        return minor ? QStringLiteral("%1 %2 %3").arg(text).arg(minor).arg(minor_unit) : text;
    };
    if (seconds < 1)
        return QStringLiteral("< 1 s");
    if (seconds < 60)
        return QStringLiteral("%1 s").arg(seconds);
    if (seconds < 3600)
        return two_units(seconds / 60, QStringLiteral("min"), seconds % 60, QStringLiteral("s"));
    // 3725 seconds give 1 h and 125 / 60 = 2 min; the remaining 5 seconds are not shown.
    if (seconds < 86400)
        return two_units(seconds / 3600, QStringLiteral("h"), seconds % 3600 / 60, QStringLiteral("min"));
    // 90000 seconds give one day with 3600 seconds left, hence the singular and "1 Tag 1 h".
    const qint64 days = seconds / 86400;
    return two_units(days, days == 1 ? QStringLiteral("Tag") : QStringLiteral("Tage"), seconds % 86400 / 3600,
                     QStringLiteral("h"));
}

CsnComparison compare_csns(const ReplicationStatus& status) {
    CsnComparison comparison;
    // sources and comparison.columns run in parallel: index 0 is this server and index i + 1 is
    // peer i. The pointers refer into status, which outlives them because they stay within this
    // call.
    QList<const QStringList*> sources{&status.context_csn};
    // This server carries peer index -1 and counts as live and known even without a single CSN, so
    // server IDs it lacks are held against it.
    comparison.columns.append({QStringLiteral("Dieser Server"), -1, true, true, std::nullopt, false});
    for (qsizetype i = 0; i < status.peers.size(); ++i) {
        const PeerState& peer = status.peers[i];
        sources.append(&peer.context_csn);
        // A peer is known when it answered now or when earlier CSNs were filled in for it. Live is
        // narrower and covers only an answer from this load.
        comparison.columns.append({peer.provider, int(i), peer.reachable,
                                   peer.reachable || !peer.context_csn.isEmpty(), std::nullopt, false});
    }
    // server ID -> per column the newest CSN of that server ID. CSNs of one server ID have one
    // fixed-width form, so their text order is their time order.
    std::map<QString, QList<std::optional<QString>>> by_server;
    for (qsizetype column = 0; column < sources.size(); ++column) {
        for (const QString& csn : *sources[column]) {
            QList<std::optional<QString>>& cells = by_server[split_csn(csn).server_id];
            // A row is created empty when its server ID first appears, and it needs one cell per
            // column before the index below is valid.
            cells.resize(sources.size());
            // Should one server list several CSNs for the same server ID, only the newest is
            // compared.
            if (!cells[column] || csn > *cells[column])
                cells[column] = csn;
        }
    }
    for (auto& [sid, cells] : by_server) {
        cells.resize(sources.size());
        std::optional<QString> newest;
        for (const std::optional<QString>& cell : cells)
            if (cell && (!newest || *cell > *newest))
                newest = cell;
        // Dereferencing is valid because a row exists only where the loop above stored at least
        // one CSN. The time itself may still be missing if the stamp cannot be read.
        const std::optional<QDateTime> newest_time = csn_time(*newest);
        CsnComparison::Row row{sid, {}};
        for (qsizetype column = 0; column < cells.size(); ++column) {
            CsnComparison::Column& state = comparison.columns[column];
            if (!cells[column]) {
                // An empty cell counts against a column only if its state is known; a peer that
                // was never read would otherwise appear to lack every server ID.
                state.missing_server_id = state.missing_server_id || state.known;
                row.cells.append(std::nullopt);
                continue;
            }
            CsnComparison::Cell cell{*cells[column], std::nullopt};
            // The text comparison decides whether a cell is behind, and the times only say by how
            // much. Two CSNs that differ just in their counter therefore give a lag of 0 ms, which
            // is still a value and still means behind.
            if (*cells[column] < *newest) {
                const std::optional<QDateTime> time = csn_time(*cells[column]);
                cell.behind_ms = time && newest_time ? std::max<qint64>(0, time->msecsTo(*newest_time)) : 0;
                // The column keeps its largest lag over all server IDs: 3000 ms for one and 500 ms
                // for another leave 3000. It stays without a value only if no cell is behind.
                state.behind_ms = std::max(state.behind_ms.value_or(0), *cell.behind_ms);
            }
            row.cells.append(cell);
        }
        comparison.rows.append(row);
    }
    return comparison;
}

namespace {
// Works on the stored, masked settings, which is enough because only type and interval matter.
// Persistent settings and unreadable intervals contribute nothing, so the result may have no
// value.
std::optional<qint64> longest_refresh_interval(const ReplicationStatus& status) {
    std::optional<qint64> longest;
    for (const QString& setting : status.syncrepl_configs)
        if (const std::optional<qint64> interval = refresh_interval_ms(parse_syncrepl(setting)))
            longest = std::max(longest.value_or(0), *interval);
    return longest;
}
} // namespace

// The first state is this server's, followed by one per peer in the order of status.peers. Reading
// times of silent peers are measured against now, which the caller supplies.
QList<ServerState> server_states(const ReplicationStatus& status, const QString& base_dn,
                                 const QDateTime& now) {
    using Kind = ServerState::Kind;
    const CsnComparison comparison = compare_csns(status);
    // Name and search base stay empty, as callers copy only kind and text. A measurable lag takes
    // precedence over a missing server ID, for which no duration can be given.
    const auto lag_state = [](const CsnComparison::Column& column) -> std::optional<ServerState> {
        if (column.behind_ms)
            return ServerState{{},
                               {},
                               Kind::Behind,
                               QStringLiteral("⚠️ %1 zurück").arg(duration_text(*column.behind_ms))};
        if (column.missing_server_id)
            return ServerState{
                {}, {}, Kind::Behind, QStringLiteral("⚠️ Änderungen einer Server-ID fehlen")};
        return std::nullopt;
    };
    qsizetype reachable = 0;
    for (const PeerState& peer : status.peers)
        reachable += peer.reachable ? 1 : 0;

    // compare_csns appends this server's column before any other, so first() is valid even without
    // peers.
    const CsnComparison::Column& own_column = comparison.columns.first();
    ServerState own{own_column.name, base_dn, Kind::NoComparison, {}};
    // The branches run from least to most evidence: nothing to compare with, no provider
    // answering, a proven lag, an incomplete comparison, and only then a current state.
    if (status.peers.isEmpty()) {
        own.text = status.config_readable
                       ? QStringLiteral("– kein Provider zum Vergleich")
                       : QStringLiteral("❓ Provider unbekannt (keine Rechte auf cn=config)");
    } else if (reachable == 0) {
        // What a provider said before it went away still shows a lag that has not been caught up.
        own.kind = Kind::Unknown;
        own.text = STATE_NO_PROVIDER_REACHABLE;
        if (own_column.behind_ms)
            own.text += QStringLiteral("; gegenüber dem letzten bekannten Stand %1 zurück")
                            .arg(duration_text(*own_column.behind_ms));
    } else if (const std::optional<ServerState> lag = lag_state(own_column)) {
        // A lag is reported even while another provider is silent, because one newer CSN elsewhere
        // is proof enough.
        own.kind = lag->kind;
        own.text = lag->text;
        // A replica that refreshes only now and then is expected to lag up to its interval.
        if (const std::optional<qint64> interval = longest_refresh_interval(status))
            own.text += QStringLiteral(" – Abgleich nur alle %1 (refreshOnly)").arg(duration_text(*interval));
    } else if (reachable < status.peers.size()) {
        // No lag was found, but the provider that did not answer may hold newer changes, so the
        // state cannot be called current.
        own.kind = Kind::Unknown;
        own.text = STATE_SOME_PROVIDER_UNREACHABLE;
    } else {
        own.kind = Kind::Current;
        own.text = STATE_CURRENT;
    }
    QList<ServerState> states{own};

    // mid(1) skips this server's column; for the others column.peer is a valid index into
    // status.peers.
    for (const CsnComparison::Column& column : comparison.columns.mid(1)) {
        const PeerState& peer = status.peers[column.peer];
        ServerState state{peer.provider, peer.search_base, Kind::Current, STATE_CURRENT};
        // Unreachability is tested before the lag: CSNs filled in from memory would otherwise be
        // judged as if they had just been read.
        if (!peer.reachable) {
            state.kind = Kind::Unreachable;
            state.text = QStringLiteral("❌ Nicht erreichbar: %1").arg(peer.error);
            // For a peer that failed, a valid time comes from PeerMemory, since read_peer sets it
            // only after a successful read.
            if (peer.read_at.isValid())
                state.text += QStringLiteral(" – letzter bekannter Stand vor %1 gelesen")
                                  .arg(duration_text(peer.read_at.msecsTo(now)));
        } else if (const std::optional<ServerState> lag = lag_state(column)) {
            state.kind = lag->kind;
            state.text = lag->text;
        }
        states << state;
    }
    return states;
}

namespace {

// The server IDs whose newest CSN differs between the servers read by this load; no value when
// fewer than two of them could be compared.
std::optional<QStringList> differing_server_ids(const CsnComparison& comparison) {
    // Only servers read by this load count; remembered CSNs may be outdated and would report
    // differences that are long gone.
    qsizetype live = 0;
    for (const CsnComparison::Column& column : comparison.columns)
        live += column.live ? 1 : 0;
    if (live < 2)
        return std::nullopt;
    QStringList differing;
    for (const CsnComparison::Row& row : comparison.rows) {
        // A live server without this server ID adds an empty text, so having a CSN and lacking it
        // count as different. If no live server has the ID, the set holds just that one empty text
        // and the row is not listed.
        QSet<QString> values;
        for (qsizetype column = 0; column < row.cells.size(); ++column)
            if (comparison.columns[column].live)
                values.insert(row.cells[column] ? row.cells[column]->csn : QString());
        if (values.size() > 1)
            differing << row.server_id;
    }
    return differing;
}

// What a replica does with a write it is sent.
QString write_handling(const ReplicationStatus& status) {
    // Chaining is tested first because the server then forwards writes itself and the client sees
    // no referral.
    if (status.chaining)
        return QStringLiteral(
            "- Schreiboperationen leitet dieser Server per Chaining an den Provider weiter");
    if (!status.update_refs.isEmpty())
        return QStringLiteral(
                   "- Schreiboperationen verweist dieser Server per Referral an %1 (olcUpdateRef); "
                   "der Client muss dem Verweis folgen")
            .arg(status.update_refs.join(QStringLiteral(", ")));
    return QStringLiteral(
        "- Schreiboperationen lehnt dieser Server ab (kein Update-Referral, kein Chaining): "
        "Änderungen auf dem Provider vornehmen");
}

} // namespace

QStringList hints(const ReplicationStatus& status, const QDateTime& now) {
    QStringList lines;
    // The branches look for words inside the type text that classify produced, so rewording one of
    // the TYPE constants can change which advice appears. The field has to be filled before this
    // call.
    const QString& type = status.replication_type;
    const CsnComparison comparison = compare_csns(status);
    if (type.contains(QLatin1String("Standalone"))) {
        lines << QStringLiteral("ℹ️ **Standalone-Server erkannt**") << QString()
              << QStringLiteral("Dieser Server scheint keine Replikation konfiguriert zu haben.") << QString()
              << QStringLiteral("**Empfehlungen für Hochverfügbarkeit:**")
              << QStringLiteral("- Konfigurieren Sie Syncrepl für automatische Replikation")
              << QStringLiteral("- Nutzen Sie Multi-Master (Mirror Mode) für Ausfallsicherheit")
              << QStringLiteral("- Erstellen Sie regelmäßige LDIF-Backups");
    } else if (type == TYPE_REPLICATED_ROLE_UNKNOWN) {
        const QStringList ids = csn_server_ids(status.context_csn);
        lines << QStringLiteral("🔄 **%1**").arg(type) << QString()
              << QStringLiteral("Der contextCSN enthält Änderungen von %1 Server-IDs (%2): dieser Server "
                                "nimmt an einer Replikation teil.")
                     .arg(ids.size())
                     .arg(ids.join(QStringLiteral(", ")))
              << QStringLiteral("Ob er Provider, Consumer oder beides ist, steht in cn=config, das der "
                                "angemeldete Benutzer nicht lesen darf.");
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
              << write_handling(status);
        if (type == TYPE_CASCADING)
            lines << QStringLiteral("- Dieser Server gibt die replizierten Daten als Provider an weitere "
                                    "Consumer weiter (kaskadierende Replikation, kein Multi-Master)");
    } else if (type.contains(QLatin1String("Multi-Master"))) {
        lines << QStringLiteral("🔄 **Multi-Master (Mirror Mode) erkannt**") << QString()
              << QStringLiteral("Dieser Server ist Teil einer Multi-Master-Replikation.")
              << QStringLiteral("Änderungen können auf jedem Server vorgenommen werden.") << QString()
              << QStringLiteral("**Prüfpunkte:**")
              << QStringLiteral("- Alle contextCSN sollten synchron sein")
              << QStringLiteral("- Bei Konflikten: neuere Änderung gewinnt (der höhere CSN)")
              << QStringLiteral("- Server-IDs müssen eindeutig sein");
        // Within one server's contextCSN the server IDs always carry different times; only the
        // same server ID on two servers tells whether they are in step.
        if (const std::optional<QStringList> differing = differing_server_ids(comparison)) {
            // An empty list means that the servers were compared and agree; no value at all means
            // that fewer than two answered.
            if (!differing->isEmpty())
                lines << QString()
                      << QStringLiteral("⚠️ **Warnung:** Unterschiedliche CSN-Zeitstempel erkannt!")
                      << QStringLiteral(
                             "Die Server könnten nicht vollständig synchronisiert sein (Server-ID %1).")
                             .arg(differing->join(QStringLiteral(", ")));
            else
                lines << QString() << QStringLiteral("✅ CSN-Zeitstempel sind synchron.");
        } else if (!status.peers.isEmpty()) {
            lines << QString() << QStringLiteral("❓ CSN-Abgleich nicht möglich: kein Provider erreichbar.");
        }
    }

    if (!status.peers.isEmpty()) {
        QStringList peer_lines;
        // The base DN stays empty because only name, kind and text of each state are used here.
        for (const ServerState& state : server_states(status, {}, now)) {
            if (state.kind == ServerState::Kind::Current || state.kind == ServerState::Kind::NoComparison)
                continue;
            peer_lines << QStringLiteral("- %1: %2").arg(state.name, state.text);
        }
        // A replica that refreshes only now and then is expected to lag up to its interval.
        if (comparison.columns.first().behind_ms) {
            // Each periodic setting gets its own line, since providers may be polled at different
            // intervals; persistent ones are skipped.
            for (const QString& setting : status.syncrepl_configs) {
                const QList<SyncreplParameter> parameters = parse_syncrepl(setting);
                if (const std::optional<qint64> interval = refresh_interval_ms(parameters))
                    peer_lines << QStringLiteral(
                                      "- ℹ️ Dieser Server gleicht sich nur alle %1 mit %2 ab "
                                      "(refreshOnly): ein Rückstand bis zu dieser Dauer ist normal")
                                      .arg(duration_text(*interval),
                                           parameter(parameters, QStringLiteral("provider")));
            }
        }
        lines << QString() << QStringLiteral("---") << QString()
              << QStringLiteral("**Abgleich mit den Providern:**");
        // No line means that every server is current: the state without comparison arises only
        // when there are no peers, which the surrounding condition rules out.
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
    // Also shown when the searches below cn=config succeeded but found neither role, because
    // access rules can hide entries without raising an error.
    if (status.syncrepl_configs.isEmpty() && !status.is_provider)
        lines << QString() << QStringLiteral("---") << QString()
              << QStringLiteral("💡 **Tipp:** Für vollständige Replikationsdetails benötigen Sie")
              << QStringLiteral("   Lesezugriff auf cn=config (z.B. als cn=admin,cn=config).");
    return lines;
}

// Works in both directions: a peer that answered refreshes the memory, one that did not gets its
// last CSNs and their reading time from it. Its reachable flag and error stay as they are, so it
// is still shown as unreachable. A peer that never answered remains without CSNs.
void PeerMemory::update(ReplicationStatus& status) {
    for (PeerState& peer : status.peers) {
        // The search base is part of the key because one provider may serve several bases, each
        // with its own context CSN. The line break keeps the two parts apart.
        const QString key = peer.provider + QLatin1Char('\n') + peer.search_base;
        if (peer.reachable) {
            m_known.insert(key, {peer.context_csn, peer.read_at});
        } else if (const auto known = m_known.constFind(key); known != m_known.constEnd()) {
            peer.context_csn = known->context_csn;
            peer.read_at = known->read_at;
        }
    }
}

// The peer is contacted with the login of the current client. The bind data of the setting cannot
// serve for this, as parse_syncrepl has replaced its credentials by the mask.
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
    ConnectionParams probe = params;
    probe.base_dn = search_base;
    // The test comes first: if it reports an error or a refused bind, the function returns with
    // that reason and without creating a client.
    const ConnectionTestResult test = run_connection_test(probe, PEER_TIMEOUT_SECONDS);
    if (test.outcome == ConnectionTestResult::Outcome::Error) {
        peer.error = test.error;
        return peer;
    }
    if (test.outcome == ConnectionTestResult::Outcome::BindRefused) {
        peer.error = test.result_name.isEmpty()
                         ? QStringLiteral("Anmeldung abgelehnt")
                         : QStringLiteral("Anmeldung abgelehnt (%1)").arg(test.result_name);
        return peer;
    }
    try {
        LDAPClient client(params);
        LdapResult outcome;
        const QList<EntryRecord> entries =
            client.search(search_base, QStringLiteral("(objectClass=*)"),
                          QStringList{QStringLiteral("contextCSN")}, QStringLiteral("base"), &outcome);
        // A failure reported through outcome is raised as an LDAPError, so it is worded by the
        // same handler as one thrown by the search.
        if (outcome.code != LDAP_SUCCESS)
            throw LDAPError(outcome.code, outcome.description, outcome.message);
        for (const EntryRecord& entry : entries)
            peer.context_csn << entry.attributes.texts(QStringLiteral("contextCSN"));
        // Set only after the search succeeded. A provider without any contextCSN still counts as
        // reachable, with an empty list.
        peer.reachable = true;
        peer.read_at = QDateTime::currentDateTimeUtc();
        client.disconnect();
    } catch (const LDAPAuthenticationError& error) {
        // This handler has to precede the general one, which would otherwise take the exception
        // and word it through read_failure_text.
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
    // Negative codes come from the LDAP client library, not from the server. They end the whole
    // load, because the later searches use the same connection; a server's result code only costs
    // the part that was asked for.
    const auto is_transport = [](const LDAPError& error) { return error.code < 0; };

    progress(20, QStringLiteral("Lese contextCSN..."));
    try {
        LdapResult outcome;
        const QList<EntryRecord> entries =
            client.search(base_dn, QStringLiteral("(objectClass=*)"),
                          QStringList{QStringLiteral("contextCSN")}, QStringLiteral("base"), &outcome);
        // Thrown into the handler just below, so that a code reported through outcome and one
        // raised by search take the same path.
        if (outcome.code != LDAP_SUCCESS)
            throw LDAPError(outcome.code, outcome.description, outcome.message);
        for (const EntryRecord& entry : entries)
            status.context_csn << entry.attributes.texts(QStringLiteral("contextCSN"));
    } catch (const LDAPError& error) {
        if (is_transport(error))
            throw;
        qCDebug(lc_replication).noquote()
            << QStringLiteral("Fehler beim Lesen von contextCSN: %1").arg(error.message());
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
            // Copies the exception into outcome, so the checks below judge both ways of failing
            // alike.
            outcome.code = error.code;
            outcome.description = error.result_name;
            outcome.message = error.diagnostic;
        }
        // The flag is changed as a side effect and affects the rest of the load: it decides
        // whether more searches follow and how classify and hints read absent roles.
        if (outcome.code == LDAP_NO_SUCH_OBJECT || outcome.code == LDAP_INSUFFICIENT_ACCESS) {
            status.config_readable = false;
            qCDebug(lc_replication).noquote() << failure.arg(outcome.text());
        } else if (outcome.code != LDAP_SUCCESS) {
            qCDebug(lc_replication).noquote() << failure.arg(outcome.text());
            status.errors << QStringLiteral("cn=config: %1").arg(outcome.text());
        }
        // Entries that arrived before another error are still returned, so a partial result can
        // establish a role while the error is listed.
        return entries;
    };

    progress(40, QStringLiteral("Prüfe Replikationskonfiguration..."));
    QList<QList<SyncreplParameter>> settings;
    const QList<EntryRecord> consumers = config_search(
        QStringLiteral("(olcSyncrepl=*)"),
        {QStringLiteral("olcSyncrepl"), QStringLiteral("olcServerID"), QStringLiteral("olcMultiProvider"),
         QStringLiteral("olcMirrorMode"), QStringLiteral("olcUpdateRef")},
        QStringLiteral("cn=config nicht lesbar (normal bei eingeschränkten Rechten): %1"));
    for (const EntryRecord& entry : consumers) {
        // The filter matches only entries that hold olcSyncrepl, so a single hit makes this server
        // a consumer.
        status.is_consumer = true;
        for (const QString& value : entry.attributes.texts(QStringLiteral("olcSyncrepl"))) {
            // The masked text goes into the status for display, while the parsed form stays local
            // and later yields the providers.
            status.syncrepl_configs << mask_credentials(value);
            settings << parse_syncrepl(value);
        }
        if (is_true(entry.attributes.first_text(QStringLiteral("olcMultiProvider"))) ||
            is_true(entry.attributes.first_text(QStringLiteral("olcMirrorMode"))))
            status.is_multi_provider = true;
        status.update_refs << entry.attributes.texts(QStringLiteral("olcUpdateRef"));
    }
    // Once the first search was refused, further ones below the same base are left out. The flag
    // may also turn false within this block; roles found by then are kept.
    if (status.config_readable) {
        for (const EntryRecord& entry :
             config_search(QStringLiteral("(olcServerID=*)"), {QStringLiteral("olcServerID")},
                           QStringLiteral("Server-ID nicht lesbar: %1"))) {
            const QString id = entry.attributes.first_text(QStringLiteral("olcServerID"));
            if (!id.isEmpty())
                status.server_id = id;
        }
        progress(60, QStringLiteral("Prüfe Provider-Status..."));
        // Either half of the filter is sufficient: an overlay entry is recognised by its name or
        // by its object class.
        status.is_provider =
            !config_search(QStringLiteral("(|(olcOverlay=syncprov)(objectClass=olcSyncProvConfig))"),
                           {QStringLiteral("olcOverlay"), QStringLiteral("olcSpCheckpoint"),
                            QStringLiteral("olcSpSessionlog")},
                           QStringLiteral("Provider-Status nicht prüfbar: %1"))
                 .isEmpty();
        // Looked up only for a consumer, since chaining serves to explain what a replica does with
        // writes.
        if (status.is_consumer)
            status.chaining =
                !config_search(QStringLiteral("(|(olcOverlay=chain)(objectClass=olcChainConfig))"),
                               {QStringLiteral("olcOverlay")}, QStringLiteral("Chaining nicht prüfbar: %1"))
                     .isEmpty();
    } else {
        progress(60, QStringLiteral("Prüfe Provider-Status..."));
    }

    progress(80, QStringLiteral("Analysiere Replikationstyp..."));
    // Needs only the flags and this server's own CSNs, so the type is settled before any provider
    // is contacted.
    status.replication_type = classify(status);

    // Providers of every setting, each once, read side by side within the short time-out.
    QList<std::pair<ConnectionParams, QString>> providers;
    QSet<QString> seen;
    for (const QList<SyncreplParameter>& setting : settings) {
        ConnectionParams params = peer_params(client, setting);
        if (params.server.isEmpty())
            continue;
        // A setting without a searchbase is read at the base DN of this load.
        const QString search_base = params.base_dn.isEmpty() ? base_dn : params.base_dn;
        // Settings that share provider and base are read once; the same provider with two bases
        // gives two peers, in line with the key in PeerMemory.
        if (seen.contains(params.server + QLatin1Char('\n') + search_base))
            continue;
        seen.insert(params.server + QLatin1Char('\n') + search_base);
        providers.append({params, search_base});
    }
    // The stop request is looked at only here. Once the reads have started, all of them are
    // awaited, and a stopped load still returns a status, just without peers.
    if (!providers.isEmpty() && !stop.stop_requested()) {
        progress(90, QStringLiteral("Lese contextCSN der Provider..."));
        // The futures keep the order of the providers, so status.peers has a stable order
        // whichever server answers first. The async policy makes the reads overlap; a deferred one
        // would run them one by one inside get(), adding up their waiting times.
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
