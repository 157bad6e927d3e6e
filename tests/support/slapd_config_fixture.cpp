/*
 * Sets up a private slapd in a temporary directory: an LDIF is written out, slapadd turns it into
 * a slapd.d configuration, slapd is started on that, and ldapsearch is repeated until the server
 * answers. The order is fixed, since each step uses what the one before has made. When a step
 * fails, error() holds the reason and whatever was created stays until stop() or the destructor.
 */
#include "support/slapd_config_fixture.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QThread>

namespace {
// @DIR@ is replaced by the run directory before use. The olcAccess line gives manage rights to uid
// 0 with gid 0 on the ldapi socket and nothing to anyone else, so the searches need a test run as
// root.
const char* CONFIG_LDIF = R"(dn: cn=config
objectClass: olcGlobal
cn: config
olcPidFile: @DIR@/slapd.pid

dn: cn=schema,cn=config
objectClass: olcSchemaConfig
cn: schema

include: file:///etc/ldap/schema/core.ldif

dn: olcDatabase={-1}frontend,cn=config
objectClass: olcDatabaseConfig
objectClass: olcFrontendConfig
olcDatabase: {-1}frontend

dn: olcDatabase={0}config,cn=config
objectClass: olcDatabaseConfig
olcDatabase: {0}config
olcAccess: {0}to * by dn.exact=gidNumber=0+uidNumber=0,cn=peercred,cn=external,cn=auth manage by * none
)";
} // namespace

SlapdConfigFixture::~SlapdConfigFixture() {
    stop();
}

bool SlapdConfigFixture::available() {
    return !find_tool(QStringLiteral("slapd")).isEmpty() && !find_tool(QStringLiteral("slapadd")).isEmpty() &&
           !find_tool(QStringLiteral("ldapsearch")).isEmpty() &&
           QFile::exists(QStringLiteral("/etc/ldap/schema/core.ldif"));
}

bool SlapdConfigFixture::fail(const QString& message) {
    m_error = message;
    return false;
}

QString SlapdConfigFixture::ldapi_uri() const {
    return QStringLiteral("ldapi://") +
           QString(m_dir->path() + QStringLiteral("/ldapi")).replace(QLatin1Char('/'), QStringLiteral("%2F"));
}

bool SlapdConfigFixture::start() {
    // Short path: the socket path must fit into sun_path.
    m_dir = std::make_unique<QTemporaryDir>(QStringLiteral("/tmp/quorvia-cnconfig-XXXXXX"));
    if (!m_dir->isValid())
        return fail(QStringLiteral("no run directory"));
    const QString dir = m_dir->path();
    QDir(dir).mkpath(QStringLiteral("slapd.d"));
    QFile ldif(dir + QStringLiteral("/config.ldif"));
    if (!ldif.open(QIODevice::WriteOnly) ||
        ldif.write(QString::fromUtf8(CONFIG_LDIF).replace(QStringLiteral("@DIR@"), dir).toUtf8()) < 0)
        return fail(QStringLiteral("cannot write config.ldif"));
    ldif.close();
    // Database 0 is cn=config. slapadd writes into slapd.d directly, so it must be done before
    // slapd opens that directory.
    const ToolRun slapadd =
        run_tool(find_tool(QStringLiteral("slapadd")),
                 {QStringLiteral("-n0"), QStringLiteral("-F"), dir + QStringLiteral("/slapd.d"),
                  QStringLiteral("-l"), ldif.fileName()});
    if (!slapadd.ok)
        return fail(slapadd.failure());

    // Even at level 0, -d keeps slapd in the foreground; a daemon that forked away would escape
    // m_process.
    if (!m_process.start(find_tool(QStringLiteral("slapd")),
                         {QStringLiteral("-d"), QStringLiteral("0"), QStringLiteral("-F"),
                          dir + QStringLiteral("/slapd.d"), QStringLiteral("-h"), ldapi_uri()},
                         dir + QStringLiteral("/slapd.log")))
        return fail(m_process.error());
    QDeadlineTimer deadline(15000);
    while (!deadline.hasExpired()) {
        if (!m_process.is_running())
            return fail(QStringLiteral("slapd exited"));
        if (!search(QStringLiteral("cn=config"), QStringLiteral("cn")).isEmpty())
            return true;
        QThread::msleep(30);
    }
    return fail(QStringLiteral("slapd (cn=config) not ready after 15 s"));
}

QByteArray SlapdConfigFixture::search(const QString& base, const QString& attribute) {
    const ToolRun search = run_tool(
        find_tool(QStringLiteral("ldapsearch")),
        {QStringLiteral("-Q"), QStringLiteral("-LLL"), QStringLiteral("-o"), QStringLiteral("ldif-wrap=no"),
         QStringLiteral("-Y"), QStringLiteral("EXTERNAL"), QStringLiteral("-H"), ldapi_uri(),
         QStringLiteral("-b"), base, QStringLiteral("-s"), QStringLiteral("base"), attribute},
        {}, 10000);
    return search.ok ? search.output : QByteArray();
}

void SlapdConfigFixture::stop() {
    // slapd goes first, as it still uses the files that removing the directory deletes.
    m_process.stop();
    m_dir.reset();
}
