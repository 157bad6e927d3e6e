/*
 * Sets up one or two slapd processes in a temporary directory and lets replication carry the test
 * data from one to the other. start() fixes the directories and ports first, because a node's
 * configuration names its peer's address, then launches the node that takes the data, loads it,
 * and launches the second node and waits for the data there. The nodes are configured from one
 * template, and readiness is found by repeated ldapsearch calls. Failures end up in m_error, and
 * stop() takes everything down again, also after a start that failed halfway.
 */
#include "support/replication_fixture.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QThread>

namespace {

// slapd.conf splits its arguments at blanks, so a value with blanks needs the quotes, and a quote
// inside it a backslash: a"b c becomes "a\"b c". Backslashes in the text are left as they are.
QString quoted(const QString& text) {
    return QLatin1Char('"') + QString(text).replace(QLatin1Char('"'), QStringLiteral("\\\"")) +
           QLatin1Char('"');
}

// start() fills this by position, so the order of the fields matters. A server_id of 0 writes no
// serverID line, and refresh_only counts only together with a provider.
struct NodeConfig {
    int server_id = 0;
    QString provider; // syncrepl from here, when set
    bool refresh_only = false;
    bool syncprov = false;
    bool multiprovider = false;
};

QString node_conf(const QString& dir, const NodeConfig& config) {
    QString conf = QStringLiteral(R"(include /etc/ldap/schema/core.schema
include /etc/ldap/schema/cosine.schema
include /etc/ldap/schema/inetorgperson.schema
include /etc/ldap/schema/nis.schema
modulepath /usr/lib/ldap
moduleload back_mdb
moduleload syncprov
pidfile @DIR@/slapd.pid
argsfile @DIR@/slapd.args
loglevel none
)");
    if (config.server_id)
        conf += QStringLiteral("serverID %1\n").arg(config.server_id);
    // Directives belong to the database line above them, so the first access rule covers cn=config
    // and the later ones the data. Anonymous clients may use userPassword to bind but read
    // nothing, which is why wait_for_entry() binds.
    conf += QStringLiteral(R"(database config
access to * by dn.exact="@ADMIN@" read by * none
database mdb
suffix "@BASE@"
rootdn "@ADMIN@"
rootpw @PASSWORD@
directory @DIR@/db
maxsize 268435456
dbnosync
index objectClass eq
index entryCSN,entryUUID eq
access to attrs=userPassword by self write by anonymous auth by * none
access to * by users read by * none
)");
    if (!config.provider.isEmpty()) {
        // The consumer binds as the rootdn, which access rules do not limit, so userPassword is
        // replicated too and USER_DN can bind on either node.
        conf += QStringLiteral("syncrepl rid=001 provider=%1 bindmethod=simple binddn=\"@ADMIN@\" "
                               "credentials=@PASSWORD@ searchbase=\"@BASE@\" ")
                    .arg(config.provider);
        // The interval reads days:hours:minutes:seconds, here one hour.
        conf += config.refresh_only ? QStringLiteral("type=refreshOnly interval=00:01:00:00")
                                    : QStringLiteral("type=refreshAndPersist");
        // Retries every second without end. A MultiProvider node 0 starts before its peer is up
        // and depends on this to connect later.
        conf += QStringLiteral(" retry=\"1 +\" timeout=3 network-timeout=3\n");
    }
    if (config.multiprovider)
        conf += QStringLiteral("multiprovider on\n");
    // The checkpoint line is a setting of the overlay and must follow it; the overlay in turn
    // comes after the database's own directives.
    if (config.syncprov)
        conf += QStringLiteral("overlay syncprov\nsyncprov-checkpoint 1 1\n");
    return conf.replace(QStringLiteral("@DIR@"), dir)
        .replace(QStringLiteral("@BASE@"), ReplicationFixture::BASE_DN)
        .replace(QStringLiteral("@ADMIN@"), ReplicationFixture::ADMIN_DN)
        .replace(QStringLiteral("@PASSWORD@"), quoted(ReplicationFixture::ADMIN_PASSWORD));
}

// The parent entry has to come first, as an entry cannot be added below a missing one. The names
// and the password must match BASE_DN, USER_DN and USER_PASSWORD.
const char* BASE_DATA = R"(dn: dc=example,dc=org
objectClass: dcObject
objectClass: organization
dc: example
o: Example

dn: uid=reader,dc=example,dc=org
objectClass: inetOrgPerson
uid: reader
cn: Reader
sn: Reader
userPassword: readerpw
)";

} // namespace

ReplicationFixture::~ReplicationFixture() {
    stop();
}

bool ReplicationFixture::available() {
    for (const char* name : {"slapd", "slaptest", "ldapmodify", "ldapsearch"})
        if (find_tool(QString::fromLatin1(name)).isEmpty())
            return false;
    return QFile::exists(QStringLiteral("/usr/lib/ldap/syncprov.so")) ||
           QFile::exists(QStringLiteral("/usr/lib/ldap/syncprov.la"));
}

// Returns false so that callers can record the error and leave in one statement.
bool ReplicationFixture::fail(const QString& message) {
    m_error = message;
    qWarning("ReplicationFixture: %s", qPrintable(message));
    return false;
}

QString ReplicationFixture::uri(int node) const {
    // An index out of range gives a null node and so port 0, not a crash.
    return QStringLiteral("ldap://127.0.0.1:%1/").arg(m_nodes.value(node) ? m_nodes[node]->port : 0);
}

ConnectionParams ReplicationFixture::admin_params(int node) const {
    ConnectionParams params;
    params.server = uri(node);
    params.username = ADMIN_DN;
    params.password = ADMIN_PASSWORD;
    params.base_dn = BASE_DN;
    params.timeout = 5;
    return params;
}

ConnectionParams ReplicationFixture::user_params(int node) const {
    ConnectionParams params = admin_params(node);
    params.username = USER_DN;
    params.password = USER_PASSWORD;
    return params;
}

bool ReplicationFixture::start(Topology topology) {
    // A fixture can be started again: the earlier nodes and their directory go first.
    stop();
    m_error.clear();
    m_dir = std::make_unique<QTemporaryDir>(QStringLiteral("/tmp/quorvia-repl-XXXXXX"));
    if (!m_dir->isValid())
        return fail(QStringLiteral("no run directory"));
    const int nodes = topology == Topology::SingleProvider ? 1 : 2;
    for (int n = 0; n < nodes; ++n) {
        auto node = std::make_shared<Node>();
        node->dir = m_dir->filePath(QStringLiteral("n%1").arg(n));
        QDir().mkpath(node->dir + QStringLiteral("/db"));
        node->port = free_port();
        if (!node->port)
            return fail(QStringLiteral("no free port"));
        m_nodes.append(node);
    }
    // Neither port is bound yet at this point, so both calls of free_port() may have returned the
    // same one.
    if (nodes == 2 && m_nodes[0]->port == m_nodes[1]->port)
        return fail(QStringLiteral("port clash"));

    // viewed describes node 0 and provider node 1, whichever is launched first.
    NodeConfig viewed;
    NodeConfig provider{0, {}, false, true, false};
    switch (topology) {
    case Topology::MultiProvider:
        viewed = {1, uri(1), false, true, true};
        provider = {2, uri(0), false, true, true};
        break;
    case Topology::SingleProvider:
        viewed = {0, {}, false, true, false};
        break;
    case Topology::Cascading:
        viewed = {0, uri(1), false, true, false};
        break;
    case Topology::ConsumerOnly:
        viewed = {0, uri(1), true, false, false};
        break;
    }
    // The node that holds the data first: node 1 where node 0 replicates from it.
    const bool replica = topology == Topology::Cascading || topology == Topology::ConsumerOnly;
    // A ConsumerOnly node refreshes at its start and then after an hour, so its provider must
    // already hold the data by then. In the other topologies node 0 takes the data itself.
    const int first = replica ? 1 : 0;
    const NodeConfig first_config = first == 0 ? viewed : provider;
    if (!launch(first, node_conf(m_nodes[first]->dir, first_config)))
        return false;
    if (!ldap_add(first, QString::fromUtf8(BASE_DATA)))
        return false;
    if (nodes == 2) {
        const int second = 1 - first;
        if (!launch(second, node_conf(m_nodes[second]->dir, second == 0 ? viewed : provider)))
            return false;
        // USER_DN is the last entry loaded and lies below the base entry, so finding it shows that
        // both have arrived. wait_for_entry() leaves its last search failure in m_error, which
        // goes into this message.
        if (!wait_for_entry(second, USER_DN))
            return fail(QStringLiteral("node %1 did not replicate the data: %2").arg(second).arg(m_error));
    }
    return true;
}

bool ReplicationFixture::launch(int node, const QString& conf) {
    Node& n = *m_nodes[node];
    QFile file(n.dir + QStringLiteral("/slapd.conf"));
    if (!file.open(QIODevice::WriteOnly) || file.write(conf.toUtf8()) < 0)
        return fail(QStringLiteral("cannot write slapd.conf"));
    // Closing writes out the buffered text before slapd reads the file.
    file.close();
    // With -d, even at level 0, slapd stays in the foreground, so the process started here is the
    // server itself and can be watched and signalled.
    if (!n.process.start(find_tool(QStringLiteral("slapd")),
                         {QStringLiteral("-d"), QStringLiteral("0"), QStringLiteral("-f"), file.fileName(),
                          QStringLiteral("-h"), uri(node)},
                         n.dir + QStringLiteral("/slapd.log")))
        return fail(n.process.error());
    QDeadlineTimer deadline(15000);
    while (!deadline.hasExpired()) {
        // Checked before each search, so that a slapd that rejects its configuration is reported
        // at once with its log and does not use up the 15 seconds.
        if (!n.process.is_running()) {
            QFile log(n.dir + QStringLiteral("/slapd.log"));
            log.open(QIODevice::ReadOnly);
            return fail(QStringLiteral("slapd exited: %1").arg(QString::fromLocal8Bit(log.readAll())));
        }
        // A base search for no attributes (1.1) without a bind is enough to show that the server
        // answers, and it works before any data is loaded.
        if (run_tool(find_tool(QStringLiteral("ldapsearch")),
                     {QStringLiteral("-x"), QStringLiteral("-H"), uri(node), QStringLiteral("-b"), QString(),
                      QStringLiteral("-s"), QStringLiteral("base"), QStringLiteral("1.1")},
                     {}, 5000)
                .ok)
            return true;
        QThread::msleep(50);
    }
    return fail(QStringLiteral("slapd not ready after 15 s"));
}

bool ReplicationFixture::ldap_add(int node, const QString& ldif) {
    // Without -f, ldapmodify reads the LDIF from its standard input; -a makes records without a
    // changetype additions.
    const ToolRun run = run_tool(find_tool(QStringLiteral("ldapmodify")),
                                 {QStringLiteral("-x"), QStringLiteral("-a"), QStringLiteral("-H"), uri(node),
                                  QStringLiteral("-D"), ADMIN_DN, QStringLiteral("-w"), ADMIN_PASSWORD},
                                 ldif.toUtf8(), 30000);
    return run.ok || fail(run.failure());
}

bool ReplicationFixture::wait_for_entry(int node, const QString& dn, int timeout_ms) {
    QDeadlineTimer deadline(timeout_ms);
    while (!deadline.hasExpired()) {
        const ToolRun search =
            run_tool(find_tool(QStringLiteral("ldapsearch")),
                     {QStringLiteral("-x"), QStringLiteral("-H"), uri(node), QStringLiteral("-D"), ADMIN_DN,
                      QStringLiteral("-w"), ADMIN_PASSWORD, QStringLiteral("-b"), dn, QStringLiteral("-s"),
                      QStringLiteral("base"), QStringLiteral("1.1")},
                     {}, 5000);
        if (search.ok)
            return true;
        // Kept without a call to fail(), as misses are normal while replication catches up. The
        // text stays after a later success, so a filled error() alone does not mean failure.
        m_error = search.failure();
        QThread::msleep(50);
    }
    return false;
}

bool ReplicationFixture::kill_node(int node) {
    // The node stays in m_nodes, so its uri() and the indexes of the others remain valid. node
    // must not be negative; only the upper bound is checked.
    return node < m_nodes.size() && m_nodes[node]->process.kill();
}

bool ReplicationFixture::pause_node(int node) {
    return node < m_nodes.size() && m_nodes[node]->process.freeze();
}

bool ReplicationFixture::stop_node(int node) {
    if (node >= m_nodes.size())
        return false;
    m_nodes[node]->process.stop();
    // True means that the node exists; the outcome of the stop itself is not reported.
    return true;
}

void ReplicationFixture::stop() {
    // The servers have to stop before the directory with their databases and logs is removed. With
    // no nodes the loop does nothing, so repeated calls are fine.
    for (int node = 0; node < m_nodes.size(); ++node)
        stop_node(node);
    m_nodes.clear();
    m_dir.reset();
}
