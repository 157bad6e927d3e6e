/*
 * Gathers the figures of the dashboard and of the server statistics from an LDAP directory. Both
 * loads sort the entries of one streamed pass into counts of users, groups and OUs, and
 * class_figures() falls back to one search per kind when the server's size limit cut that pass.
 * read_figure() turns a failed read into an error text in its figure but throws a lost connection
 * on. The callbacks of a load share its counters by reference, so a repeated pass that uses them
 * has to reset them first. A stop request seen after the main pass makes a load return early.
 */
#include "ldap/server_stats.h"

#include "ldap/account_rules.h"
#include "ldap/client.h"
#include "ldap/paged_read.h"
#include "ldap/read_failure.h"
#include "utils/error.h"
#include "utils/number_format.h"

#include <QElapsedTimer>
#include <QHash>
#include <QLoggingCategory>
#include <QRegularExpression>

#include <ldap.h>

#include <algorithm>
#include <array>
#include <cmath>

namespace {
Q_LOGGING_CATEGORY(lc_server_stats, "ldap.server_stats")

// The classes that make an entry a user, a group or an organizational unit for the dashboard and the
// server statistics. Each figure comes from one pass over the directory: the entries are sorted
// into the figures by their classes, as the server would by these filters.
// The dashboard's user classes, in the order in which they rank a user among the others.
const QStringList USER_CLASSES{QStringLiteral("inetOrgPerson"), QStringLiteral("posixAccount"),
                               QStringLiteral("user"), QStringLiteral("organizationalPerson")};
const QStringList DASHBOARD_GROUP_CLASSES{QStringLiteral("groupOfNames"),
                                          QStringLiteral("groupOfUniqueNames"), QStringLiteral("posixGroup"),
                                          QStringLiteral("group")};
const QStringList STATS_USER_CLASSES{QStringLiteral("inetOrgPerson"), QStringLiteral("posixAccount")};
const QStringList STATS_GROUP_CLASSES{QStringLiteral("groupOfNames"), QStringLiteral("groupOfUniqueNames"),
                                      QStringLiteral("posixGroup")};
const QString OU_CLASS = QStringLiteral("organizationalUnit");

// "(|(objectClass=a)(objectClass=b)...)"
QString any_class_filter(const QStringList& classes) {
    // The names go in unescaped; callers pass the constant class lists above, which hold no
    // special characters.
    QString filter = QStringLiteral("(|");
    for (const QString& name : classes)
        filter += QStringLiteral("(objectClass=%1)").arg(name);
    return filter + QLatin1Char(')');
}

// Object class names are case-insensitive in LDAP, so an entry may spell them differently from the
// lists above.
bool has_any_class(const QStringList& classes, const QStringList& wanted) {
    return std::any_of(wanted.begin(), wanted.end(),
                       [&](const QString& name) { return classes.contains(name, Qt::CaseInsensitive); });
}

// A lost connection ends the whole load; every other failure is the failure of one figure.
bool ends_load(const std::exception& error) {
    // libldap gives its own client-side failures negative codes, such as LDAP_SERVER_DOWN (-1),
    // while the result codes a server sends are not negative. An LDAPError is judged by its code
    // alone and does not reach the type test below.
    if (const auto* ldap_error = dynamic_cast<const LDAPError*>(&error))
        return ldap_error->code < 0;
    return dynamic_cast<const LDAPConnectionError*>(&error) != nullptr;
}

// Runs `read` on a new Figure and returns it filled, or holding only an error text. Exceptions
// that end the load pass through, so callers must expect them.
template <typename Read> Figure read_figure(const QString& what, Read&& read) {
    Figure figure;
    try {
        read(figure);
    } catch (const std::exception& error) {
        if (ends_load(error))
            throw;
        qCDebug(lc_server_stats).noquote()
            << QStringLiteral("%1 fehlgeschlagen: %2").arg(what, error_message(error));
        // The read may have counted some entries before it failed; starting over drops that
        // partial count. Counters that `read` keeps outside the figure are not undone here.
        figure = Figure{};
        figure.error = read_failure_text(error);
    }
    return figure;
}

// A figure from a paged pass over the directory; each entry goes to `on_entry`, none is kept.
Figure pass_figure(LDAPClient& client, const QString& base_dn, const QString& filter,
                   const QStringList& attributes, const std::function<void(const EntryRecord&)>& on_entry,
                   std::stop_token stop) {
    // The filter doubles as the name of the figure in the log.
    return read_figure(filter, [&](Figure& figure) {
        const PagedCount visited =
            visit_all_pages(client, base_dn, filter, attributes, on_entry, QStringLiteral("subtree"), stop);
        figure.count = visited.count;
        figure.size_limit_reached = visited.size_limit_reached;
    });
}

// Users, groups and OUs as one pass over the directory counted them (`pass`: its outcome, `counts`:
// what it counted of each). When the server's size limit cut the pass, each figure is read on its
// own by `recount(kind)` (0 users, 1 groups, 2 OUs), which a limit per search may let through whole.
std::array<Figure, 3> class_figures(const Figure& pass, const std::array<qint64, 3>& counts,
                                    const std::function<Figure(int kind)>& recount) {
    std::array<Figure, 3> figures;
    for (int kind = 0; kind < 3; ++kind) {
        // The counts of a cut pass are too low by an unknown amount, so each kind is read again.
        // Otherwise the copy carries the error of the pass, if it has one, into all three figures.
        figures[kind] = pass.size_limit_reached && !pass.error ? recount(kind) : pass;
        // The copied count is that of the whole pass, say 130 entries for 100 users, 25 groups and
        // 5 OUs, and gives way to the count of the kind. After a cut pass the recount's own number
        // stands.
        if (!figures[kind].error && !pass.size_limit_reached)
            figures[kind].count = counts[kind];
    }
    return figures;
}

double rounded_ms(const QElapsedTimer& timer) {
    // Dividing by 100000 turns nanoseconds into tenths of a millisecond, which are rounded and
    // scaled back: 12345678 ns become 123.46, then 123, then 12.3 ms.
    return std::round(double(timer.nsecsElapsed()) / 100000.0) / 10.0;
}

// The order of USER_CLASSES decides, not that of the entry: one with posixAccount and
// inetOrgPerson ranks 0. Without any of the four classes the result is 4, one past the last rank,
// and warnings_by_rank has a list for that too.
int user_rank(const QStringList& classes) {
    for (qsizetype rank = 0; rank < USER_CLASSES.size(); ++rank)
        if (classes.contains(USER_CLASSES[rank], Qt::CaseInsensitive))
            return int(rank);
    return int(USER_CLASSES.size());
}

} // namespace

QString Figure::text() const {
    // The error goes first because the count of a failed figure is only its default, not a result.
    if (error)
        return QStringLiteral("Fehler: %1").arg(*error);
    return count_text(count, size_limit_reached);
}

bool DashboardData::size_limit_reached() const {
    return user_count.size_limit_reached || group_count.size_limit_reached || ou_count.size_limit_reached ||
           locked_count.size_limit_reached;
}

DashboardData load_dashboard(LDAPClient& client, const QString& base_dn, const LoadProgress& progress,
                             std::stop_token stop) {
    QElapsedTimer load_timer;
    load_timer.start();
    DashboardData data;

    progress(5, QStringLiteral("Prüfe Verbindung..."));
    try {
        QElapsedTimer ping;
        ping.start();
        // Any answer of the server counts: a missing base fails the counts, not the reachability.
        LdapResult outcome;
        // A base search touches one entry, so the latency is that of a single small request and
        // does not grow with the directory.
        client.search(base_dn, QStringLiteral("(objectClass=*)"), QStringList{QStringLiteral("objectClass")},
                      QStringLiteral("base"), &outcome);
        data.latency_ms = rounded_ms(ping);
        data.server_status = QStringLiteral("online");
    } catch (const std::exception& error) {
        // With no answer there is nothing to count, so the load ends here as "offline". Unlike a
        // connection lost during the later pass, this failure is reported in the data and not
        // thrown.
        const QString text = read_failure_text(error);
        qCWarning(lc_server_stats).noquote() << QStringLiteral("Server-Ping fehlgeschlagen: %1").arg(text);
        data.server_status = QStringLiteral("offline");
        data.error = text;
        return data;
    }

    progress(20, QStringLiteral("Zähle Benutzer..."));
    // The users are looked at page by page, not kept. Their warnings are listed as if the user
    // classes were read one after the other: one list per class rank, each as long as the most
    // that can be shown.
    std::vector<QList<DashboardWarning>> warnings_by_rank(USER_CLASSES.size() + 1);
    qint64 locked = 0;
    const QDateTime now = account_rules::now();
    const auto look_at_user = [&](const EntryRecord& user) {
        const QStringList classes = user.attributes.texts(QStringLiteral("objectClass"));
        QList<DashboardWarning>& warnings = warnings_by_rank[std::size_t(user_rank(classes))];
        const QString uid = user.attributes.first_text(QStringLiteral("uid"));
        const QString name = uid.isEmpty() ? user.dn : uid;
        if (!user.attributes.value(QStringLiteral("pwdAccountLockedTime")).isEmpty()) {
            // Counted before the limit on warnings is checked, so the number of locked accounts
            // goes on rising when the list is full.
            ++locked;
            if (warnings.size() < DashboardData::MAX_WARNINGS)
                warnings.append({QStringLiteral("locked"), QStringLiteral("high"), name,
                                 QStringLiteral("Konto gesperrt")});
        }
        // Expired and soon expiring accounts, as the account overview counts them.
        if (const std::optional<qint64> day = account_rules::shadow_expire_day(user.attributes);
            day && warnings.size() < DashboardData::MAX_WARNINGS) {
            const qint64 days = account_rules::days_until_shadow_expiry(*day, now);
            // A negative number of days lies in the past and is shown without its sign: -3 reads
            // "seit 3 Tagen". From 0 up to and including EXPIRY_WARNING_DAYS the account counts as
            // expiring.
            if (days < 0)
                warnings.append(
                    {QStringLiteral("account_expired"), QStringLiteral("high"), name,
                     QStringLiteral("Konto abgelaufen (seit %1 Tagen)").arg(german_number(-days))});
            else if (days <= account_rules::EXPIRY_WARNING_DAYS)
                warnings.append({QStringLiteral("account_expiring"), QStringLiteral("medium"), name,
                                 QStringLiteral("Konto läuft in %1 Tagen ab").arg(german_number(days))});
        }
        const QString changed = user.attributes.first_text(QStringLiteral("pwdChangedTime"));
        // A time needs the 14 digits of YYYYMMDDHHMMSS; whatever follows, a fraction or the zone,
        // is cut off before parsing. This is the last check on the user, so a full list can end
        // the function here.
        if (changed.size() < 14 || warnings.size() >= DashboardData::MAX_WARNINGS)
            return;
        const std::optional<QDateTime> when = account_rules::parse_generalized_time(changed.left(14));
        if (!when) {
            qCDebug(lc_server_stats).noquote()
                << QStringLiteral("Fehler beim Parsen von pwdChangedTime: %1").arg(changed);
            return;
        }
        const qint64 days = account_rules::whole_days_between(*when, now);
        if (days > DashboardData::PASSWORD_WARNING_AGE_DAYS)
            warnings.append({QStringLiteral("password_expiring"), QStringLiteral("medium"), name,
                             QStringLiteral("Passwort %1 Tage alt").arg(days)});
    };
    // Users, groups and OUs in one pass over the directory.
    const QStringList attributes{QStringLiteral("objectClass"), QStringLiteral("uid"),
                                 QStringLiteral("pwdAccountLockedTime"), QStringLiteral("pwdChangedTime"),
                                 QStringLiteral("shadowExpire")};
    const QString filters[] = {any_class_filter(USER_CLASSES), any_class_filter(DASHBOARD_GROUP_CLASSES),
                               QStringLiteral("(objectClass=%1)").arg(OU_CLASS)};
    std::array<qint64, 3> counts{};
    const auto sort_entry = [&](const EntryRecord& entry) {
        const QStringList classes = entry.attributes.texts(QStringLiteral("objectClass"));
        const bool ou = classes.contains(OU_CLASS, Qt::CaseInsensitive);
        // One entry can raise several counts, as true adds 1 and false 0: an inetOrgPerson that is
        // also a posixGroup is both a user and a group.
        counts[2] += ou;
        counts[1] += has_any_class(classes, DASHBOARD_GROUP_CLASSES);
        // An OU or container that carries a person class is no user.
        if (!has_any_class(classes, USER_CLASSES) || ou ||
            classes.contains(QStringLiteral("container"), Qt::CaseInsensitive))
            return;
        ++counts[0];
        look_at_user(entry);
    };
    // The three filters are joined by "or", so an entry matching more than one of them still
    // arrives only once.
    const Figure pass =
        pass_figure(client, base_dn, QStringLiteral("(|%1%2%3)").arg(filters[0], filters[1], filters[2]),
                    attributes, sort_entry, stop);
    // A stopped pass may have seen only part of the directory, so its counts are not handed out
    // and the figures keep their defaults.
    if (stop.stop_requested())
        return data;
    const std::array<Figure, 3> figures = class_figures(pass, counts, [&](int kind) {
        // The cut pass has already counted locked users and listed warnings; without this reset
        // the same users would be counted and listed twice.
        if (kind == 0) { // the users again, with their warnings
            locked = 0;
            for (QList<DashboardWarning>& warnings : warnings_by_rank)
                warnings.clear();
        }
        // class_figures() holds a reference to this array, but it reads the array only when the
        // pass was not cut, and then it makes no recount.
        counts = {};
        // Groups and OUs are only counted, so "1.1" asks the server for no attributes; users need
        // theirs for the class check and the warnings.
        Figure figure = pass_figure(
            client, base_dn, filters[kind], kind == 0 ? attributes : QStringList{QStringLiteral("1.1")},
            [&](const EntryRecord& entry) {
                if (kind == 0)
                    sort_entry(entry);
            },
            stop);
        // The filter also finds OUs and containers that carry a person class. sort_entry() leaves
        // them out, so its count replaces the number of entries found.
        if (kind == 0 && !figure.error)
            figure.count = counts[0];
        return figure;
    });
    data.user_count = figures[0];
    data.group_count = figures[1];
    data.ou_count = figures[2];
    // Here the three counts are already filled in, but the locked count, the warnings and the load
    // time are still missing.
    if (stop.stop_requested())
        return data;
    // Groups and OUs were counted together with the users, so these two steps only move the
    // progress on.
    progress(40, QStringLiteral("Zähle Gruppen..."));
    progress(60, QStringLiteral("Zähle OUs..."));

    progress(80, QStringLiteral("Analysiere Account-Status..."));
    // Locked accounts come from the same read as the users, so they share its error and its size
    // limit, and warnings from a failed read are dropped.
    if (data.user_count.error) {
        data.locked_count.error = data.user_count.error;
    } else {
        data.locked_count.count = locked;
        data.locked_count.size_limit_reached = data.user_count.size_limit_reached;
        // Takes the lists in rank order, each only up to the room still left. That room never
        // falls below 0, which matters because mid() reads a negative length as "to the end".
        for (const QList<DashboardWarning>& warnings : warnings_by_rank)
            data.warnings.append(warnings.mid(0, DashboardData::MAX_WARNINGS - data.warnings.size()));
    }
    progress(100, QStringLiteral("Fertig"));
    data.load_time_ms = rounded_ms(load_timer);
    return data;
}

QList<std::pair<QString, qint64>> ServerStats::top_object_types() const {
    // Sorts a copy, so object_types keeps its order. The sort is stable: classes with equal counts
    // stay in the order in which they were first met.
    QList<std::pair<QString, qint64>> top = object_types;
    std::stable_sort(top.begin(), top.end(),
                     [](const auto& a, const auto& b) { return a.second > b.second; });
    if (top.size() > TOP_OBJECT_CLASSES)
        top.resize(TOP_OBJECT_CLASSES);
    return top;
}

bool ServerStats::size_limit_reached() const {
    return total_entries.size_limit_reached || user_count.size_limit_reached ||
           group_count.size_limit_reached || ou_count.size_limit_reached;
}

std::optional<ServerFacts> server_facts(LDAPClient& client) {
    const EntryRecord root = client.root_dse();
    if (root.attributes.isEmpty())
        return std::nullopt;
    ServerFacts facts;
    facts.vendor = root.attributes.texts(QStringLiteral("vendorName")).join(QStringLiteral(", "));
    facts.version = root.attributes.texts(QStringLiteral("vendorVersion")).join(QStringLiteral(", "));
    // OpenLDAP publishes neither in its root DSE, but names itself in cn=Monitor (when readable):
    // "OpenLDAP: slapd 2.5.13+dfsg-5 (Feb  8 2023 01:56:12) $".
    if (facts.vendor.isEmpty() || facts.version.isEmpty()) {
        // Failing to read the monitor entry is no failure of the facts: the fields stay empty and
        // get the placeholder below.
        try {
            LdapResult outcome;
            const QList<EntryRecord> monitor =
                client.search(QStringLiteral("cn=Monitor"), QStringLiteral("(objectClass=*)"),
                              QStringList{QStringLiteral("monitoredInfo")}, QStringLiteral("base"), &outcome);
            const QString info = monitor.isEmpty()
                                     ? QString()
                                     : monitor.first().attributes.first_text(QStringLiteral("monitoredInfo"));
            // Group 1 is the text before the colon and group 2 the first word after the program
            // name that starts with a digit. The example above gives "OpenLDAP" and
            // "2.5.13+dfsg-5"; "slapd" is skipped.
            static const QRegularExpression NAMED(
                QStringLiteral("([A-Za-z][\\w .-]*?):\\s*\\S+\\s+(\\d\\S*)"));
            if (const QRegularExpressionMatch match = NAMED.match(info); match.hasMatch()) {
                // Only a field the root DSE left empty is filled, so a published vendor or version
                // is not overwritten.
                if (facts.vendor.isEmpty())
                    facts.vendor = match.captured(1).trimmed();
                if (facts.version.isEmpty())
                    facts.version = match.captured(2);
            }
        } catch (const std::exception& error) {
            qCDebug(lc_server_stats).noquote()
                << QStringLiteral("cn=Monitor nicht lesbar: %1").arg(read_failure_text(error));
        }
    }
    for (QString* fact : {&facts.vendor, &facts.version})
        if (fact->isEmpty())
            *fact = QStringLiteral("Unbekannt");
    facts.supported_controls = int(root.attributes.value(QStringLiteral("supportedControl")).size());
    facts.supported_sasl = root.attributes.texts(QStringLiteral("supportedSASLMechanisms"));
    return facts;
}

ServerStats load_server_stats(LDAPClient& client, const QString& base_dn, const LoadProgress& progress,
                              std::stop_token stop) {
    ServerStats stats;
    progress(10, QStringLiteral("Zähle Einträge..."));
    // Streamed page by page: only the tally is kept, not the entries.
    QHash<QString, qsizetype> position;
    // Users, groups and OUs are told by their classes in the same pass.
    std::array<qint64, 3> counts{};
    stats.total_entries = read_figure(QStringLiteral("(objectClass=*)"), [&](Figure& figure) {
        const LdapResult result = client.search_paged(
            [&](LDAPClient::SearchPage&& page) {
                figure.count += page.entries.size();
                for (const EntryRecord& entry : page.entries) {
                    const QStringList classes = entry.attributes.texts(QStringLiteral("objectClass"));
                    // Unlike on the dashboard, an OU with a person class counts as a user here
                    // too, so the two user numbers can differ.
                    counts[0] += has_any_class(classes, STATS_USER_CLASSES);
                    counts[1] += has_any_class(classes, STATS_GROUP_CLASSES);
                    counts[2] += classes.contains(OU_CLASS, Qt::CaseInsensitive);
                    for (const QString& name : classes) {
                        const auto known = position.constFind(name);
                        if (known != position.constEnd()) {
                            ++stats.object_types[*known].second;
                        } else {
                            // `position` holds the row of each class in object_types. The size is
                            // the index of the row about to be added, so it has to be read before
                            // the append.
                            position.insert(name, stats.object_types.size());
                            stats.object_types.append({name, 1});
                        }
                    }
                }
                return true;
            },
            base_dn, QStringLiteral("(objectClass=*)"), QStringList{QStringLiteral("objectClass")},
            QStringLiteral("subtree"), WHOLE_READ_PAGE_SIZE, stop);
        // Reaching the size limit is no error here: the entries counted so far stay in the figure,
        // and the flag makes class_figures() count each kind on its own.
        figure.size_limit_reached = result.code == LDAP_SIZELIMIT_EXCEEDED;
    });
    // The tally lies outside the figure, so read_figure() cannot reset it; what a failed pass had
    // gathered is dropped here.
    if (stats.total_entries.error)
        stats.object_types.clear();
    if (stop.stop_requested())
        return stats;

    progress(30, QStringLiteral("Analysiere Objekttypen..."));
    progress(50, QStringLiteral("Zähle Benutzer und Gruppen..."));
    const QString filters[] = {any_class_filter(STATS_USER_CLASSES), any_class_filter(STATS_GROUP_CLASSES),
                               QStringLiteral("(objectClass=%1)").arg(OU_CLASS)};
    // The callback does nothing, since pass_figure() already takes the number of visited entries
    // as the count and no entry is left out by class.
    const std::array<Figure, 3> figures = class_figures(stats.total_entries, counts, [&](int kind) {
        return pass_figure(
            client, base_dn, filters[kind], {QStringLiteral("1.1")}, [](const EntryRecord&) {}, stop);
    });
    stats.user_count = figures[0];
    stats.group_count = figures[1];
    stats.ou_count = figures[2];

    progress(70, QStringLiteral("Lade Server-Informationen..."));
    stats.server_info = server_facts(client);
    progress(100, QStringLiteral("Fertig"));
    return stats;
}
