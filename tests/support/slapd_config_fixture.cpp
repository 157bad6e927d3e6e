#include "support/slapd_config_fixture.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <QThread>

#include <csignal>
#include <sys/prctl.h>

namespace {
QString sbin(const QString& name) {
    QString path = QStandardPaths::findExecutable(name);
    if (path.isEmpty())
        path = QStandardPaths::findExecutable(name, {QStringLiteral("/usr/sbin"), QStringLiteral("/sbin")});
    return path;
}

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
    return !sbin(QStringLiteral("slapd")).isEmpty() && !sbin(QStringLiteral("slapadd")).isEmpty() &&
           !sbin(QStringLiteral("ldapsearch")).isEmpty() &&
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
    QProcess slapadd;
    slapadd.start(sbin(QStringLiteral("slapadd")),
                  {QStringLiteral("-n0"), QStringLiteral("-F"), dir + QStringLiteral("/slapd.d"),
                   QStringLiteral("-l"), ldif.fileName()});
    if (!slapadd.waitForFinished(30000) || slapadd.exitCode() != 0)
        return fail(
            QStringLiteral("slapadd: %1").arg(QString::fromLocal8Bit(slapadd.readAllStandardError())));

    m_process = std::make_unique<QProcess>();
    m_process->setProgram(sbin(QStringLiteral("slapd")));
    m_process->setArguments({QStringLiteral("-d"), QStringLiteral("0"), QStringLiteral("-F"),
                             dir + QStringLiteral("/slapd.d"), QStringLiteral("-h"), ldapi_uri()});
    m_process->setProcessChannelMode(QProcess::MergedChannels);
    m_process->setStandardOutputFile(dir + QStringLiteral("/slapd.log"));
    m_process->setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
    m_process->start();
    if (!m_process->waitForStarted(10000))
        return fail(QStringLiteral("slapd did not start"));
    QDeadlineTimer deadline(15000);
    while (!deadline.hasExpired()) {
        if (m_process->state() != QProcess::Running)
            return fail(QStringLiteral("slapd exited"));
        if (!search(QStringLiteral("cn=config"), QStringLiteral("cn")).isEmpty())
            return true;
        QThread::msleep(30);
    }
    return fail(QStringLiteral("slapd (cn=config) not ready after 15 s"));
}

QByteArray SlapdConfigFixture::search(const QString& base, const QString& attribute) {
    QProcess search;
    search.setStandardInputFile(QProcess::nullDevice());
    search.start(sbin(QStringLiteral("ldapsearch")),
                 {QStringLiteral("-Q"), QStringLiteral("-LLL"), QStringLiteral("-o"),
                  QStringLiteral("ldif-wrap=no"), QStringLiteral("-Y"), QStringLiteral("EXTERNAL"),
                  QStringLiteral("-H"), ldapi_uri(), QStringLiteral("-b"), base, QStringLiteral("-s"),
                  QStringLiteral("base"), attribute});
    if (!search.waitForFinished(10000) || search.exitCode() != 0)
        return {};
    return search.readAllStandardOutput();
}

void SlapdConfigFixture::stop() {
    if (m_process && m_process->state() != QProcess::NotRunning) {
        m_process->terminate();
        if (!m_process->waitForFinished(5000)) {
            m_process->kill();
            m_process->waitForFinished(5000);
        }
    }
    m_process.reset();
    m_dir.reset();
}
